// Group messages (the content of an "skmsg" node) come from any group member:
// reading must fail cleanly, what reads must write back to the same message,
// and decrypting against a sender key with held-back keys must either succeed
// or store nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "signal/groups/group_cipher.h"
#include "signal/protocol/sender_key_message.h"
#include "signal/testing/fixed_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rw::signal;
  static const store::MemoryStore receiver = testing::FixedGroupReceiver();

  auto message = protocol::NewSenderKeyMessageFromBytes(rw::ByteView(data, size));
  if (!message) return 0;
  auto again = protocol::NewSenderKeyMessageFromBytes(message->SignedSerialize());
  if (!again || !(*again == *message)) std::abort();

  store::MemoryStore copy = receiver;
  auto decrypted =
      groups::GroupCipher(testing::kGroupName, copy).Decrypt(rw::Ctx::Background(), *message);
  if (!decrypted && copy.sender_key_writes != 0) std::abort();
  return 0;
}
