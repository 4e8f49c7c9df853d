/*
 * These tests run the sender-key path end to end against in-memory stores: SessionBuilder makes
 * and spreads Alice's key, GroupCipher encrypts with it, and the receivers decrypt in various
 * orders. The key derivations are checked apart from that against reference HMAC and HKDF code,
 * and the record's JSON form against literal text. Failure cases match errors with Is and, where
 * nothing may change, compare the stored record's bytes before and after. In the group tests
 * Distribute has to run before Send, Forge or a successful Receive, because it creates Alice's
 * state and gives it to the receivers.
 */
#include "signal/groups/group_cipher.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "signal/cipher/cbc.h"
#include "signal/errors.h"
#include "signal/groups/group_session_builder.h"
#include "signal/groups/sender_key_record.h"
#include "signal/serialize/json_reader.h"
#include "signal/testing/parties.h"
#include "signal/testing/reference_crypto.h"

namespace rw::signal::groups {
namespace {

using protocol::SenderKeyDistributionMessage;
using protocol::SenderKeyMessage;
using signal::testing::PairFromSeed;

// Turns a fixed-size array into Bytes, so that EXPECT_EQ can compare it with the reference
// functions' output.
template <class Array>
Bytes B(const Array& a) {
  return Bytes(a.begin(), a.end());
}

TEST(SenderChainKeyTest, DerivationsMatchReference) {
  KeyBytes raw{};
  // Distinct byte values, so that a swapped or shifted byte in a derivation changes the result.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(0x10 + i);
  SenderChainKey chain(41, raw);
  const std::uint8_t one = 0x01, two = 0x02;
  // The chain key is the HMAC key in both derivations and only the one-byte input differs: 0x01
  // gives the message seed, 0x02 the next chain key. The seed is then stretched to 48 bytes, of
  // which the first 16 are the IV and the other 32 the cipher key.
  Bytes seed = signal::testing::RefHmacSha256(raw, ByteView(&one, 1));
  Bytes derived = signal::testing::RefHkdfSha256(seed, {}, "WhisperGroup", 48);
  SenderMessageKey key = chain.MessageKey();
  EXPECT_EQ(key.iteration, 41u);
  EXPECT_EQ(B(key.seed), seed);
  EXPECT_EQ(B(key.iv), signal::testing::Slice(derived, 0, 16));
  EXPECT_EQ(B(key.cipher_key), signal::testing::Slice(derived, 16, 48));
  SenderChainKey next = chain.Next();
  EXPECT_EQ(next.Iteration(), 42u);
  EXPECT_EQ(B(next.ChainKey()), signal::testing::RefHmacSha256(raw, ByteView(&two, 1)));
}

// Alice sends to a group; three receivers hold her sender key.
class GroupTest : public ::testing::Test {
 protected:
  // The receivers use seeds 10, 11 and 12, apart from Alice's seed 1, so no two parties share an
  // identity.
  GroupTest() {
    for (int i = 0; i < 3; ++i) {
      receivers.push_back(std::make_unique<store::MemoryStore>(
          signal::testing::IdentityOf(PairFromSeed(static_cast<std::uint8_t>(10 + i))), 10 + i));
    }
  }

  // Gives every receiver the same parsed message. The helpers throw on failure because gtest's
  // ASSERT macros work only in functions returning void; the exception fails the running test.
  SenderKeyDistributionMessage Distribute() {
    auto dist = SessionBuilder(alice).Create(ctx, name);
    if (!dist) throw std::runtime_error(dist.error().Text());
    // Through the wire form, as the receivers get it.
    auto parsed = protocol::NewSenderKeyDistributionMessageFromBytes(dist->Serialize());
    if (!parsed) throw std::runtime_error(parsed.error().Text());
    for (auto& r : receivers) {
      if (Error err = SessionBuilder(*r).Process(ctx, name, *parsed)) throw std::runtime_error(err.Text());
    }
    return *parsed;
  }

  // Each call moves Alice's stored chain on by one, so the first message after a fresh Distribute
  // has iteration 0. Nothing is delivered here; the test chooses who receives the message and
  // when.
  SenderKeyMessage Send(std::string_view text) {
    auto m = GroupCipher(name, alice).Encrypt(ctx, AsBytes(text));
    if (!m) throw std::runtime_error(m.error().Text());
    auto parsed = protocol::NewSenderKeyMessageFromBytes(m->SignedSerialize());
    if (!parsed) throw std::runtime_error(parsed.error().Text());
    return *parsed;
  }

  // Hands errors back instead of throwing, since many tests expect the decryption to fail and look
  // at the reason.
  Result<std::string> Receive(store::MemoryStore& r, const SenderKeyMessage& m) {
    auto out = GroupCipher(name, r).Decrypt(ctx, m);
    if (!out) return Unexpected(out.error());
    return std::string(AsString(*out));
  }

  // A message of Alice's current state at `iteration`, made here from her chain
  // so that far-ahead iterations need no thousands of signatures.
  SenderKeyMessage Forge(std::uint32_t iteration, std::string_view text) {
    // Works on a loaded record and never stores it, so Alice's own position stays put and one
    // iteration can be made repeatedly. The iteration must not lie behind her chain: the loop
    // would not run, and the message would carry a key that does not belong to its number.
    SenderKeyRecord record = alice.LoadSenderKey(ctx, name).value();
    const SenderKeyState& state = record.States().front();
    SenderChainKey chain = state.ChainKey();
    while (chain.Iteration() < iteration) chain = chain.Next();
    SenderMessageKey key = chain.MessageKey();
    Bytes ciphertext = cipher::EncryptCbc(key.iv, key.cipher_key, AsBytes(text));
    return protocol::NewSenderKeyMessage(state.KeyID(), iteration, ciphertext,
                                         *state.SigningKey().PrivateKey());
  }

  Ctx ctx = Ctx::Background();
  protocol::SenderKeyName name{"120363@g.us", protocol::SignalAddress("alice", 1)};
  store::MemoryStore alice{signal::testing::IdentityOf(PairFromSeed(1)), 1};
  std::vector<std::unique_ptr<store::MemoryStore>> receivers;
};

TEST_F(GroupTest, OneSenderThreeReceivers) {
  Distribute();
  std::vector<SenderKeyMessage> m;
  for (int i = 0; i < 6; ++i) m.push_back(Send("m" + std::to_string(i)));
  // In order, reversed and mixed. The last order takes both paths in turn: 2 holds back 0 and 1,
  // which are then used up; 5 holds back 3 and 4, which follow. Each order must end with no
  // held-back keys and the chain at 6.
  const std::vector<std::vector<int>> orders = {
      {0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}, {2, 0, 1, 5, 3, 4}};
  for (std::size_t r = 0; r < receivers.size(); ++r) {
    for (int i : orders[r]) {
      auto text = Receive(*receivers[r], m[i]);
      ASSERT_TRUE(text.has_value()) << r << "/" << i << ": " << text.error().Text();
      EXPECT_EQ(*text, "m" + std::to_string(i));
    }
    SenderKeyRecord record = receivers[r]->LoadSenderKey(ctx, name).value();
    EXPECT_TRUE(record.States().front().MessageKeys().empty());
    EXPECT_EQ(record.States().front().ChainKey().Iteration(), 6u);

    // Comparing the stored bytes shows that a refused replay leaves the whole record as it was,
    // not just the chain position.
    Bytes before = receivers[r]->SenderKeyBytes(name);
    auto replay = Receive(*receivers[r], m[3]);
    ASSERT_FALSE(replay.has_value());
    EXPECT_TRUE(replay.error().Is(kErrOldCounter));
    EXPECT_EQ(replay.error().Text(), "received message with old counter (current: 6, received: 3)");
    EXPECT_EQ(receivers[r]->SenderKeyBytes(name), before);
  }
}

TEST_F(GroupTest, HeldBackKeysAndTheLimit) {
  Distribute();
  store::MemoryStore& bob = *receivers[0];
  // Jumping straight to 5 from a chain at 0 holds back the keys of 0 to 4, five in all.
  ASSERT_EQ(*Receive(bob, Forge(5, "five")), "five");
  EXPECT_EQ(bob.LoadSenderKey(ctx, name)->States().front().MessageKeys().size(), 5u);
  // Held-back keys can be used in any order. Using all five also empties the list, which the count
  // of 2000 further down relies on.
  for (std::uint32_t i : {3u, 0u, 4u, 1u, 2u}) {
    EXPECT_EQ(*Receive(bob, Forge(i, "held")), "held") << i;
  }
  auto again = Receive(bob, Forge(3, "held"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(kErrOldCounter));

  // The chain now stands at 6: 2006 is 2000 ahead, 2007 one too many.
  Bytes before = bob.SenderKeyBytes(name);
  auto too_far = Receive(bob, Forge(2007, "x"));
  ASSERT_FALSE(too_far.has_value());
  EXPECT_TRUE(too_far.error().Is(kErrTooFarIntoFuture));
  EXPECT_EQ(bob.SenderKeyBytes(name), before);
  // Skipping from 6 to 2006 holds back 6 to 2005, exactly kMaxMessageKeys keys. The list is full
  // but nothing has been pushed out, so the oldest key, 6, must still decrypt below.
  ASSERT_EQ(*Receive(bob, Forge(2006, "far")), "far");
  SenderKeyRecord record = bob.LoadSenderKey(ctx, name).value();
  EXPECT_EQ(record.States().front().MessageKeys().size(), kMaxMessageKeys);
  EXPECT_EQ(*Receive(bob, Forge(6, "oldest held")), "oldest held");
}

TEST_F(GroupTest, TamperedMessagesFailVerificationAndChangeNothing) {
  Distribute();
  store::MemoryStore& bob = *receivers[0];
  const Bytes wire = Send("signed").SignedSerialize();
  Bytes before = bob.SenderKeyBytes(name);
  // Counted from the end of the wire form: 1 and 30 fall in the 64-byte signature, 65 and 70 in
  // front of it. The text "signed" pads to a single 16-byte block, so both of those land in the
  // ciphertext and the message still parses.
  for (std::size_t from_end : {1u, 30u, 65u, 70u}) {  // signature, then the ciphertext
    Bytes tampered = wire;
    tampered[tampered.size() - from_end] ^= 0x01;
    auto parsed = protocol::NewSenderKeyMessageFromBytes(tampered);
    ASSERT_TRUE(parsed.has_value());
    auto out = Receive(bob, *parsed);
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().Is(kErrSenderKeyVerification)) << out.error().Text();
  }
  // The same message signed by another key.
  auto parsed = protocol::NewSenderKeyMessageFromBytes(wire);
  // The signature is well formed and covers the same content, so only the check against the
  // state's own public key can refuse it.
  SenderKeyMessage other = protocol::NewSenderKeyMessage(
      parsed->KeyID(), parsed->Iteration(), parsed->Ciphertext(), *PairFromSeed(99).PrivateKey());
  auto out = Receive(bob, other);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(kErrSenderKeyVerification));
  EXPECT_EQ(bob.SenderKeyBytes(name), before);
  // The genuine message still decrypts, so none of the refused attempts used up its key or moved
  // the chain.
  EXPECT_EQ(*Receive(bob, *parsed), "signed");
}

TEST_F(GroupTest, MissingKeys) {
  store::MemoryStore& bob = *receivers[0];
  // Used twice: first against an empty record, then against one that has a state but not ID 7. The
  // second case also shows that the ID is looked up before the signature is verified, as this
  // signing key is not the one Alice distributes.
  SenderKeyMessage m = protocol::NewSenderKeyMessage(7, 0, Bytes(16, 0), *PairFromSeed(1).PrivateKey());
  auto none = Receive(bob, m);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(kErrNoSenderKey));
  EXPECT_EQ(none.error().Text(), "no sender key for alice:1 in 120363@g.us");

  // Encrypt tells an empty record apart by its missing current state, so its error differs from
  // the one Decrypt gives for the same record.
  auto encrypt = GroupCipher(name, bob).Encrypt(ctx, AsBytes("x"));
  ASSERT_FALSE(encrypt.has_value());
  EXPECT_TRUE(encrypt.error().Is(kErrNoSenderKeyStates));

  Distribute();
  auto unknown_id = Receive(bob, m);
  ASSERT_FALSE(unknown_id.has_value());
  EXPECT_TRUE(unknown_id.error().Is(kErrNoSenderKeyStateForID));
  EXPECT_EQ(unknown_id.error().Text(), "no sender key state for key ID 7");

  // A receiver's state carries no private signing key to sign with.
  store::MemoryStore objects(signal::testing::IdentityOf(PairFromSeed(5)), 5, true);
  SenderKeyRecord record;
  // Built from a public key alone. The private key must still be absent when Encrypt loads the
  // record; a pass through the JSON form would bring one back as present, as StoredForm shows, and
  // the check for a missing key would not trigger.
  record.AddState(SenderKeyState(1, SenderChainKey(0, KeyBytes{}), PairFromSeed(6).PublicKey()));
  ASSERT_FALSE(objects.StoreSenderKey(ctx, name, record));
  auto unsigned_encrypt = GroupCipher(name, objects).Encrypt(ctx, AsBytes("x"));
  ASSERT_FALSE(unsigned_encrypt.has_value());
  EXPECT_TRUE(unsigned_encrypt.error().Is(kErrNilSignature));
}

TEST_F(GroupTest, CreateKeepsTheCurrentState) {
  SenderKeyDistributionMessage first = Distribute();
  EXPECT_EQ(first.Iteration(), 0u);
  // The write count shows that a second Create only reads: a new state or a needless store would
  // raise it.
  int writes = alice.sender_key_writes;
  auto again = SessionBuilder(alice).Create(ctx, name);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Serialize(), first.Serialize());
  EXPECT_EQ(alice.sender_key_writes, writes);
  // One message moves the chain from 0 to 1. A distribution made now starts there, under the same
  // ID and signing key, so whoever joins with it can read from the second message on.
  Send("one");
  auto later = SessionBuilder(alice).Create(ctx, name);
  EXPECT_EQ(later->ID(), first.ID());
  EXPECT_EQ(later->Iteration(), 1u);
  EXPECT_EQ(later->SignatureKey(), first.SignatureKey());
}

TEST_F(GroupTest, SixDistributionsKeepFive) {
  store::MemoryStore& bob = *receivers[0];
  // Process puts each new ID in front. After six of them, 6 is first, 2 is last, and 1 has been
  // dropped to stay within kMaxSenderKeyStates.
  for (std::uint32_t id = 1; id <= 6; ++id) {
    ASSERT_FALSE(SessionBuilder(bob).Process(
        ctx, name,
        protocol::NewSenderKeyDistributionMessage(id, 0, KeyBytes{}, PairFromSeed(7).PublicKey())));
  }
  SenderKeyRecord record = bob.LoadSenderKey(ctx, name).value();
  ASSERT_EQ(record.States().size(), kMaxSenderKeyStates);
  EXPECT_EQ(record.States().front().KeyID(), 6u);
  EXPECT_EQ(record.States().back().KeyID(), 2u);
  EXPECT_EQ(record.StateByID(1), nullptr);
}

// A distribution message for a chain the receiver has already moved past (sent
// again, or delayed) must not rewind it.
TEST_F(GroupTest, StaleDistributionDoesNotRewind) {
  SenderKeyDistributionMessage dist = Distribute();
  store::MemoryStore& bob = *receivers[0];
  SenderKeyMessage m0 = Send("m0"), m1 = Send("m1"), m2 = Send("m2");
  ASSERT_EQ(*Receive(bob, m0), "m0");
  ASSERT_EQ(*Receive(bob, m2), "m2");  // holds m1 back

  Bytes before = bob.SenderKeyBytes(name);
  // An empty Error means success: a stale distribution is ignored quietly, not reported. Bob's
  // chain is at 3 and the message offers 0.
  ASSERT_FALSE(SessionBuilder(bob).Process(ctx, name, dist));
  EXPECT_EQ(bob.SenderKeyBytes(name), before);
  auto replay = Receive(bob, m0);
  ASSERT_FALSE(replay.has_value());
  EXPECT_TRUE(replay.error().Is(kErrOldCounter)) << replay.error().Text();
  // The held-back key of m1 has survived; a rewound state placed in front would have hidden it.
  EXPECT_EQ(*Receive(bob, m1), "m1");

  // A new key ID, or a new signing key under the same ID, is a new state.
  for (const SenderKeyDistributionMessage& fresh :
       {protocol::NewSenderKeyDistributionMessage(dist.ID() + 1, 0, dist.ChainKey(),
                                                  dist.SignatureKey()),
        protocol::NewSenderKeyDistributionMessage(dist.ID(), 0, dist.ChainKey(),
                                                  PairFromSeed(42).PublicKey())}) {
    // Both offer iteration 0, which is behind Bob's chain, so it is the changed ID or signing key
    // alone that gets them accepted.
    ASSERT_FALSE(SessionBuilder(bob).Process(ctx, name, fresh));
    SenderKeyRecord record = bob.LoadSenderKey(ctx, name).value();
    EXPECT_EQ(record.States().front().KeyID(), fresh.ID());
    EXPECT_EQ(record.States().front().SigningKey().PublicKey(), fresh.SignatureKey());
  }
  // The original state plus the two fresh ones. Two of the three share an ID, so a state is not
  // replaced just because its ID comes again.
  EXPECT_EQ(bob.LoadSenderKey(ctx, name)->States().size(), 3u);
}

TEST(SenderKeyRecordTest, StoredForm) {
  KeyBytes chain{};
  chain.fill(0x01);
  SenderKeyState state(7, SenderChainKey(2, chain), PairFromSeed(3).PublicKey());
  // Derived from the same bytes as the chain at 2, so it is not a real predecessor; only the
  // written form matters here.
  SenderMessageKey held = SenderChainKey(1, chain).MessageKey();
  state.AddMessageKey(held);
  SenderKeyRecord record;
  record.AddState(state);

  std::string pub = Base64Encode(PairFromSeed(3).PublicKey().Serialize());
  // The text is compared whole, so field names, their order and the null private key are all
  // fixed. A change to any of them alters what is written to stores.
  std::string expected =
      "{\"SenderKeyStates\":[{\"Keys\":[{\"Iteration\":1,\"IV\":\"" + Base64Encode(held.iv) +
      "\",\"CipherKey\":\"" + Base64Encode(held.cipher_key) + "\",\"Seed\":\"" +
      Base64Encode(held.seed) + "\"}],\"KeyID\":7,\"SenderChainKey\":{\"Iteration\":2," +
      "\"ChainKey\":\"" + Base64Encode(chain) + "\"},\"SigningKeyPrivate\":null," +
      "\"SigningKeyPublic\":\"" + pub + "\"}]}";
  EXPECT_EQ(AsString(record.Serialize()), expected);

  // Read back, the state has an all-zero private key, which is then written.
  auto back = NewSenderKeyRecordFromBytes(record.Serialize());
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  ASSERT_TRUE(back->States().front().SigningKey().PrivateKey().has_value());
  std::string rewritten(AsString(back->Serialize()));
  EXPECT_NE(rewritten.find("\"SigningKeyPrivate\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\""),
            std::string::npos);
  EXPECT_EQ(back->States().front().MessageKeys().front(), held);
  EXPECT_EQ(AsString(SenderKeyRecord().Serialize()), "{\"SenderKeyStates\":[]}");
  // A missing state list reads as an empty record, not as damage.
  auto empty = NewSenderKeyRecordFromBytes(AsBytes("{}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->IsEmpty());
}

TEST(SenderKeyRecordTest, DamagedRecordsAreRejected) {
  std::string pub = Base64Encode(PairFromSeed(3).PublicKey().Serialize());
  Bytes bad_type = PairFromSeed(3).PublicKey().Serialize();
  // The first byte of a serialised key is its type, and 5 is the accepted one.
  bad_type[0] = 6;
  std::string chain = Base64Encode(Bytes(32, 1));
  // Builds a one-state record from two Base64 fields, so a case can damage one of them and keep
  // the other valid.
  auto state = [&](const std::string& chain_key, const std::string& signing) {
    return "{\"SenderKeyStates\":[{\"KeyID\":1,\"SenderChainKey\":{\"Iteration\":0,\"ChainKey\":\"" +
           chain_key + "\"},\"SigningKeyPublic\":\"" + signing + "\"}]}";
  };
  struct Case {
    const char* name;
    std::string text;
    const Error* error;
  } cases[] = {
      {"not JSON", "{\"SenderKeyStates\":[", &serialize::kErrJsonType},
      {"not an object", "[]", &serialize::kErrJsonType},
      {"states not an array", "{\"SenderKeyStates\":7}", &serialize::kErrJsonType},
      {"bad signing key type", state(chain, Base64Encode(bad_type)), &kErrBadKeyType},
      {"no signing key", "{\"SenderKeyStates\":[{\"KeyID\":1,\"SenderChainKey\":{\"ChainKey\":\"" +
                             chain + "\"}}]}",
       &kErrEmptyKey},
      {"short chain key", state(Base64Encode(Bytes(31, 1)), pub), &kErrBadKeyLength},
      {"no chain key object", "{\"SenderKeyStates\":[{\"SigningKeyPublic\":\"" + pub + "\"}]}",
       &kErrIncompleteRecord},
      {"bad held-back key",
       "{\"SenderKeyStates\":[{\"Keys\":[{\"IV\":\"AAAA\"}],\"SenderChainKey\":{\"ChainKey\":\"" +
           chain + "\"},\"SigningKeyPublic\":\"" + pub + "\"}]}",
       &kErrBadKeyLength},
  };
  // Every case must fail with its own error, so a record refused for some other reason does not
  // pass. In the last one, for example, "AAAA" decodes to a 3-byte IV where 16 bytes are needed.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto record = NewSenderKeyRecordFromBytes(AsBytes(k.text));
    ASSERT_FALSE(record.has_value());
    EXPECT_TRUE(record.error().Is(*k.error)) << record.error().Text();
  }
  // The counterpart to the cases above: with both fields valid the same template is accepted, so
  // it was the damage that got them refused.
  EXPECT_TRUE(NewSenderKeyRecordFromBytes(AsBytes(state(chain, pub))).has_value());
}

}  // namespace
}  // namespace rw::signal::groups
