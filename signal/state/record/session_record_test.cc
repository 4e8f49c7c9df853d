/*
 * Checks the limits and ordering of session records and states, and what their methods do when the
 * wanted chain or key is absent. Keys and states are built from one repeated byte, the tag, so a
 * test can tell by tag which entry was kept, moved or dropped. Archive tests mostly start from
 * StoredRecord, because a fresh record would skip archiving. No store is needed: the values are
 * filled in directly and compared whole or by tag.
 */
#include "signal/state/record/session_record.h"

#include <gtest/gtest.h>

#include "signal/ecc/djb_ec_key.h"
#include "signal/state/store/signal_protocol_store.h"

namespace rw::signal::record {
namespace {

// The store interfaces compile with the sender-key record still incomplete.
static_assert(std::is_abstract_v<store::SignalProtocol>);

ecc::DjbECPublicKey PublicKey(std::uint8_t tag) {
  ecc::KeyBytes k{};
  k.fill(tag);
  return ecc::DjbECPublicKey(k);
}

// Tag and index are set separately, so a test can change the position in a chain while the key
// bytes stay the same, or change both.
keys::ChainKey ChainKeyAt(std::uint8_t tag, std::uint32_t index) {
  keys::ChainKey::KeyBytes k{};
  k.fill(tag);
  return keys::ChainKey(k, index);
}

// The index tells these keys apart, not the cipher key: the cast keeps only the low byte, so index
// 700 fills with 188, the same as index 188.
keys::MessageKeys MessageKeysAt(std::uint32_t index) {
  keys::MessageKeys m;
  m.cipher_key.fill(static_cast<std::uint8_t>(index));
  m.index = index;
  return m;
}

// A state told apart by its sender base key.
State StateTagged(std::uint8_t tag) {
  State s;
  s.SetSessionVersion(kCurrentSessionVersion);
  s.SetSenderBaseKey(PublicKey(tag));
  return s;
}

Session StoredRecord(State current, std::vector<State> previous = {}) {
  return Session::FromStored(std::move(current), std::move(previous));
}

TEST(SessionRecordTest, ArchiveKeepsAtMostFortyStates) {
  std::vector<State> previous;
  // Tags run from 1 to 40 with the most recent first, so tag 40 is the oldest and the next to go.
  for (int i = 0; i < 40; ++i) previous.push_back(StateTagged(static_cast<std::uint8_t>(i + 1)));
  Session record = StoredRecord(StateTagged(100), previous);
  record.ArchiveCurrentState();
  ASSERT_EQ(record.PreviousSessionStates().size(), 40u);
  EXPECT_EQ(record.PreviousSessionStates().front().SenderBaseKey(), PublicKey(100));
  // The list was 1 to 40; with 100 put in front it would hold 41, so 40 falls off and 39 is last.
  EXPECT_EQ(record.PreviousSessionStates().back().SenderBaseKey(), PublicKey(39));
  EXPECT_EQ(record.SessionState(), State());
}

TEST(SessionRecordTest, ArchiveOfStoredAndFreshRecords) {
  Session stored = StoredRecord(StateTagged(1));
  EXPECT_FALSE(stored.IsFresh());
  stored.ArchiveCurrentState();
  ASSERT_EQ(stored.PreviousSessionStates().size(), 1u);
  EXPECT_EQ(stored.PreviousSessionStates()[0], StateTagged(1));

  Session fresh;
  EXPECT_TRUE(fresh.IsFresh());
  // Data in the current state does not end freshness; only the way the record was made decides it,
  // so the archive call below must leave the 42 where it is.
  fresh.SessionState().SetRemoteRegistrationID(42);  // filled in place
  fresh.ArchiveCurrentState();
  EXPECT_TRUE(fresh.PreviousSessionStates().empty());
  EXPECT_EQ(fresh.SessionState().RemoteRegistrationID(), 42u);
}

TEST(SessionRecordTest, PromoteState) {
  std::vector<State> previous;
  for (int i = 0; i < 40; ++i) previous.push_back(StateTagged(static_cast<std::uint8_t>(i + 1)));
  Session record = StoredRecord(StateTagged(100), previous);
  // Promote the third archived state, as the cipher does after it decrypts.
  State promoted = record.PreviousSessionStates()[2];
  // Taking out tag 3 leaves 39 archived states. Promoting then archives tag 100, which makes
  // exactly 40, so nothing is dropped and tag 40 is still last.
  record.PreviousSessionStates().erase(record.PreviousSessionStates().begin() + 2);
  record.PromoteState(promoted);
  EXPECT_EQ(record.SessionState().SenderBaseKey(), PublicKey(3));
  ASSERT_EQ(record.PreviousSessionStates().size(), 40u);
  EXPECT_EQ(record.PreviousSessionStates()[0].SenderBaseKey(), PublicKey(100));
  EXPECT_EQ(record.PreviousSessionStates().back().SenderBaseKey(), PublicKey(40));
}

TEST(SessionRecordTest, HasSessionState) {
  // Tag 2 exists only under version 2, so the lookups below show that version and key must match
  // in the same state.
  State old_version = StateTagged(2);
  old_version.SetSessionVersion(2);
  Session record = StoredRecord(StateTagged(1), {StateTagged(3), old_version});
  EXPECT_TRUE(record.HasSessionState(3, PublicKey(1).Serialize()));
  EXPECT_TRUE(record.HasSessionState(3, PublicKey(3).Serialize()));
  EXPECT_FALSE(record.HasSessionState(3, PublicKey(2).Serialize()));  // wrong version
  EXPECT_TRUE(record.HasSessionState(2, PublicKey(2).Serialize()));
  EXPECT_FALSE(record.HasSessionState(3, PublicKey(4).Serialize()));
  // The 33-byte form is compared, not the bare key.
  const ecc::KeyBytes key = PublicKey(1).PublicKey();
  Bytes bare(key.begin(), key.end());
  EXPECT_FALSE(record.HasSessionState(3, bare));
  // The empty state has version 0, so the version matches here and only the missing base key makes
  // the answer false.
  EXPECT_FALSE(Session().HasSessionState(0, {}));
}

TEST(SessionStateTest, SixthReceiverChainDropsTheOldest) {
  State s;
  // Tag 1 is dropped when the sixth chain arrives. Tags 2 to 6 remain at positions 0 to 4, which
  // the position checks below rely on.
  for (std::uint8_t i = 1; i <= 6; ++i) s.AddReceiverChain(PublicKey(i), ChainKeyAt(i, i));
  ASSERT_EQ(s.ReceiverChains().size(), kMaxReceiverChains);
  EXPECT_EQ(s.ReceiverChain(PublicKey(1)).first, nullptr);
  EXPECT_EQ(s.ReceiverChain(PublicKey(1)).second, -1);
  EXPECT_FALSE(s.ReceiverChainKey(PublicKey(1)).has_value());
  auto [chain, index] = s.ReceiverChain(PublicKey(2));
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(s.ReceiverChain(PublicKey(6)).second, 4);
  // Only the peer's public half is known for a receiver chain.
  EXPECT_FALSE(chain->sender_ratchet_key_pair.PrivateKey().has_value());
  EXPECT_EQ(s.ReceiverChainKey(PublicKey(6)), ChainKeyAt(6, 6));

  // Replaces the chain key in place; the chain keeps its ratchet key, so it is still found under
  // tag 6.
  s.SetReceiverChainKey(PublicKey(6), ChainKeyAt(9, 10));
  EXPECT_EQ(s.ReceiverChainKey(PublicKey(6)), ChainKeyAt(9, 10));
  s.SetReceiverChainKey(PublicKey(1), ChainKeyAt(9, 10));  // no such chain: nothing
  EXPECT_EQ(s.ReceiverChains().size(), kMaxReceiverChains);
}

TEST(SessionStateTest, HeldBackKeysAreBoundedOldestFirst) {
  State s;
  s.AddReceiverChain(PublicKey(1), ChainKeyAt(1, 0));
  // The bound is inclusive, so 2001 keys go in with indexes 0 to 2000. One more than the limit
  // pushes out index 0 and leaves index 1 at the front.
  for (std::uint32_t i = 0; i <= kMaxMessageKeys; ++i) s.SetMessageKeys(PublicKey(1), MessageKeysAt(i));
  const Chain& chain = *s.ReceiverChain(PublicKey(1)).first;
  ASSERT_EQ(chain.message_keys.size(), kMaxMessageKeys);
  EXPECT_EQ(chain.message_keys.front().index, 1u);
  EXPECT_FALSE(s.HasMessageKeys(PublicKey(1), 0));
  EXPECT_TRUE(s.HasMessageKeys(PublicKey(1), 2000));

  auto removed = s.RemoveMessageKeys(PublicKey(1), 700);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, MessageKeysAt(700));
  EXPECT_FALSE(s.HasMessageKeys(PublicKey(1), 700));
  // Held-back keys can be taken once; a second request for the same counter finds nothing.
  EXPECT_FALSE(s.RemoveMessageKeys(PublicKey(1), 700).has_value());
  EXPECT_EQ(s.ReceiverChain(PublicKey(1)).first->message_keys.size(), kMaxMessageKeys - 1);

  // A chain that does not exist: nothing found, nothing changed.
  EXPECT_FALSE(s.HasMessageKeys(PublicKey(2), 1));
  EXPECT_FALSE(s.RemoveMessageKeys(PublicKey(2), 1).has_value());
  // Must not create a chain for the unknown key, hence the count of one below.
  s.SetMessageKeys(PublicKey(2), MessageKeysAt(1));
  EXPECT_EQ(s.ReceiverChains().size(), 1u);
}

TEST(SessionStateTest, SenderChainAndPendingPreKey) {
  State s;
  EXPECT_FALSE(s.HasSenderChain());
  EXPECT_EQ(s.SenderChainKey(), keys::ChainKey());
  s.SetSenderChainKey(ChainKeyAt(1, 1));  // no chain: nothing
  EXPECT_FALSE(s.HasSenderChain());

  ecc::KeyBytes priv{};
  priv.fill(9);
  // The pair is only stored and compared here, so both halves can be plain filled bytes.
  ecc::ECKeyPair pair(PublicKey(7), ecc::DjbECPrivateKey(priv));
  s.SetSenderChain(pair, ChainKeyAt(2, 0));
  EXPECT_EQ(s.SenderRatchetKey(), PublicKey(7));
  EXPECT_EQ(s.SenderRatchetKeyPair(), pair);
  // Moves the chain key from index 0 to 5 without starting a new chain.
  s.SetSenderChainKey(ChainKeyAt(2, 5));
  EXPECT_EQ(s.SenderChainKey(), ChainKeyAt(2, 5));

  EXPECT_FALSE(s.HasUnacknowledgedPreKeyMessage());
  // No one-time prekey was used, which must stay distinct from a prekey with id 0.
  s.SetUnacknowledgedPreKeyMessage(std::nullopt, 3, PublicKey(4));
  ASSERT_TRUE(s.HasUnacknowledgedPreKeyMessage());
  // The items are a copy, so clearing the pending prekey afterwards does not affect them.
  UnackPreKeyMessageItems items = s.UnackPreKeyMessageItems();
  EXPECT_FALSE(items.pre_key_id.has_value());
  EXPECT_EQ(items.signed_pre_key_id, 3u);
  EXPECT_EQ(items.base_key, PublicKey(4));
  s.ClearUnackPreKeyMessage();
  EXPECT_FALSE(s.HasUnacknowledgedPreKeyMessage());
}

}  // namespace
}  // namespace rw::signal::record
