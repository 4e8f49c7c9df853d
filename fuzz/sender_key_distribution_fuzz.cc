// Sender-key distribution messages arrive inside pairwise messages from group
// members: reading must fail cleanly, what reads must write back to the same
// message, and processing it must keep the record within its limits and
// readable from its stored form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "signal/groups/group_session_builder.h"
#include "signal/groups/sender_key_record.h"
#include "signal/protocol/sender_key_message.h"
#include "signal/testing/fixed_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rw::signal;
  static const store::MemoryStore receiver = testing::FixedGroupReceiver();

  auto message = protocol::NewSenderKeyDistributionMessageFromBytes(rw::ByteView(data, size));
  if (!message) return 0;
  auto again = protocol::NewSenderKeyDistributionMessageFromBytes(message->Serialize());
  if (!again || !(*again == *message)) std::abort();

  rw::Ctx ctx = rw::Ctx::Background();
  store::MemoryStore copy = receiver;
  if (groups::SessionBuilder(copy).Process(ctx, testing::kGroupName, *message)) std::abort();
  auto record = copy.LoadSenderKey(ctx, testing::kGroupName);
  if (!record || record->States().size() > groups::kMaxSenderKeyStates) std::abort();
  // Read back, a public-only state gains an all-zero private key; from then on
  // the stored form is stable.
  auto stored = groups::NewSenderKeyRecordFromBytes(record->Serialize());
  if (!stored || stored->States().size() != record->States().size()) std::abort();
  auto again_stored = groups::NewSenderKeyRecordFromBytes(stored->Serialize());
  if (!again_stored || again_stored->Serialize() != stored->Serialize()) std::abort();
  return 0;
}
