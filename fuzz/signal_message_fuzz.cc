// Normal pairwise messages (the stanza's "msg") come from any peer: reading
// must fail cleanly, what reads must write back to the same message, and
// decrypting against a session with held-back keys must either succeed or
// leave the record exactly as it was.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/log.h"
#include "signal/logger/logger.h"
#include "signal/protocol/signal_message.h"
#include "signal/session/session_cipher.h"
#include "signal/testing/fixed_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rw::signal;
  static const record::Session bob = [] {
    logger::Install(rw::NoopLogger());
    return testing::FixedBob().LoadSession(rw::Ctx::Background(), testing::kAliceAddress).value();
  }();
  static const rw::Bytes bob_stored = bob.Serialize();

  auto message = protocol::NewSignalMessageFromBytes(rw::ByteView(data, size));
  if (!message) return 0;
  auto again = protocol::NewSignalMessageFromBytes(message->Serialize());
  if (!again || !(*again == *message)) std::abort();

  record::Session copy = bob;
  auto decrypted = session::Cipher::DecryptWithRecord(copy, *message);
  if (!decrypted && copy.Serialize() != bob_stored) std::abort();
  return 0;
}
