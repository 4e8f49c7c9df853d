/*
 * Checks that messages made from fixed keys decrypt against the prepared pairwise and group
 * receivers, both for a skipped message and for the one that comes next.
 */
#include "signal/testing/fixed_session.h"

#include <gtest/gtest.h>

// The fixtures the fuzz targets start from must hold what their seeds rely on.
namespace rw::signal::testing {
namespace {

TEST(FixedSessionTest, SeedsDecryptAgainstTheFixtures) {
  Ctx ctx = Ctx::Background();
  std::vector<protocol::PreKeySignalMessage> sent = FixedAliceMessages(5);
  EXPECT_EQ(FixedAliceMessages(5)[4].Serialize(), sent[4].Serialize());  // same bytes every time

  store::MemoryStore bob = FixedBob();
  // Bob has already handled messages 0, 2 and 3, so message 1 needs the key kept when the chain
  // stepped past it.
  auto held = session::Cipher(session::Builder(bob, kAliceAddress))
                  .DecryptAndGetKey(ctx, sent[1].WhisperMessage());
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  EXPECT_EQ(AsString(held->plaintext), "message 1");
  auto next = session::Cipher(session::Builder(bob, kAliceAddress)).DecryptMessageReturnKey(ctx, sent[4]);
  ASSERT_TRUE(next.has_value()) << next.error().Text();

  store::MemoryStore receiver = FixedGroupReceiver();
  std::vector<protocol::SenderKeyMessage> group = FixedGroupMessages(5);
  // Index 1 was skipped and index 4 follows the last one handled.
  for (int i : {1, 4}) {
    auto out = groups::GroupCipher(kGroupName, receiver).Decrypt(ctx, group[i]);
    ASSERT_TRUE(out.has_value()) << i << ": " << out.error().Text();
  }
}

}  // namespace
}  // namespace rw::signal::testing
