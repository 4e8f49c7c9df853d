// Prekey messages (the stanza's "pkmsg") come from any peer and may build a
// session: reading must fail cleanly, what reads must write back to the same
// message, and a decryption that fails must store no session and remove no
// prekey.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/log.h"
#include "signal/logger/logger.h"
#include "signal/protocol/prekey_signal_message.h"
#include "signal/session/session_cipher.h"
#include "signal/testing/fixed_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rw::signal;
  static const store::MemoryStore bob = [] {
    logger::Install(rw::NoopLogger());
    return testing::FixedBob();
  }();

  auto message = protocol::NewPreKeySignalMessageFromBytes(rw::ByteView(data, size));
  if (!message) return 0;
  auto again = protocol::NewPreKeySignalMessageFromBytes(message->Serialize());
  if (!again || !(*again == *message)) std::abort();

  store::MemoryStore copy = bob;
  auto decrypted = session::Cipher(session::Builder(copy, testing::kAliceAddress))
                       .DecryptMessageReturnKey(rw::Ctx::Background(), *message);
  if (!decrypted && (copy.session_writes != 0 || !copy.removed_pre_keys.empty())) std::abort();
  return 0;
}
