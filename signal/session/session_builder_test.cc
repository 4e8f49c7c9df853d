/*
 * Tests session building from both ends with Conversation, which holds Alice as initiator, Bob as
 * responder and their in-memory stores. The first test recomputes a whole agreement with separate
 * reference crypto and compares keys and message bytes. The others damage a bundle or a prekey
 * message, or repeat one, and then look at the returned error, the record, and the store's write
 * counter and list of removed prekeys. Cases that would leave traces in a store get a fresh
 * Conversation.
 */
#include "signal/session/session_builder.h"

#include <gtest/gtest.h>

#include "signal/errors.h"
#include "signal/logger/logger.h"
#include "signal/serialize/session_json.h"
#include "signal/session/session_test_util.h"
#include "signal/testing/reference_crypto.h"

namespace rw::signal::session {
namespace {

using signal::testing::Cat;
using signal::testing::RefAesCbcEncrypt;
using signal::testing::RefHkdfSha256;
using signal::testing::RefHmacSha256;
using signal::testing::RefX25519;
using signal::testing::Slice;
using testing::Conversation;

// Copies a fixed-size key array into Bytes, so it can be compared with the reference results.
template <class Array>
Bytes B(const Array& a) {
  return Bytes(a.begin(), a.end());
}
Bytes Priv(const ecc::ECKeyPair& pair) { return pair.PrivateKey()->Serialize(); }
// The bare 32 bytes that X25519 works on. Where the type byte is needed, as in messages and the
// MAC, the tests call Serialize instead.
Bytes Pub(const ecc::DjbECPublicKey& key) { return B(key.PublicKey()); }

class SessionBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override { logger::Install(NoopLogger()); }
  void TearDown() override { logger::Install(nullptr); }

  // The test framework makes a new fixture object for each test, so no session or store content
  // carries over.
  Conversation c;
};

// One whole agreement, recomputed here from Bob's private keys and the public
// values Alice's state and her first message carry, with OpenSSL and libsodium
// only: the initial secrets, the first ratchet step, the message keys, and the
// exact bytes of the prekey message with its inner message and MAC.
TEST_F(SessionBuilderTest, AgreementAndFirstMessageMatchReference) {
  c.Start(100);
  record::State alice = c.AliceRecord().SessionState();
  const ecc::DjbECPublicKey base_key = *alice.SenderBaseKey();
  const ecc::ECKeyPair& spk = c.bob.signed_pre_key;

  // Five blocks of 32 bytes, 160 in all, whose order is part of the agreement. X25519 gives the
  // same result from either side, so Bob's private keys with Alice's public ones reproduce what
  // she computed with hers.
  Bytes secrets = Cat({Bytes(32, 0xFF), RefX25519(Priv(spk), Pub(c.alice.identity.PublicKey())),
                       RefX25519(Priv(c.bob.identity), Pub(base_key)),
                       RefX25519(Priv(spk), Pub(base_key)),
                       RefX25519(Priv(c.bob.OneTimePreKey(100)), Pub(base_key))});
  Bytes initial = RefHkdfSha256(secrets, {}, "WhisperText", 64);
  // The 64 derived bytes split into the root key, then the chain key.
  Bytes rk0 = Slice(initial, 0, 32), ck0 = Slice(initial, 32, 64);

  // Alice's receiver chain on Bob's signed prekey is the initial chain key; her
  // sending chain and root key come from one ratchet step on it.
  ASSERT_EQ(alice.ReceiverChains().size(), 1u);
  EXPECT_EQ(alice.ReceiverChains()[0].sender_ratchet_key_pair.PublicKey(), spk.PublicKey());
  EXPECT_EQ(B(alice.ReceiverChains()[0].chain_key.Key()), ck0);
  ecc::ECKeyPair r1 = alice.SenderRatchetKeyPair();
  // The ratchet step feeds the shared secret of Alice's new ratchet key and Bob's signed prekey
  // into HKDF with the previous root key as salt. The first half is the new root key, the second
  // her sending chain key.
  Bytes step = RefHkdfSha256(RefX25519(Priv(r1), Pub(spk.PublicKey())), rk0, "WhisperRatchet", 64);
  EXPECT_EQ(B(alice.RootKey()->Key()), Slice(step, 0, 32));
  EXPECT_EQ(B(alice.SenderChainKey().Key()), Slice(step, 32, 64));
  EXPECT_EQ(alice.SenderChainKey().Index(), 0u);
  EXPECT_EQ(alice.SessionVersion(), 3);
  EXPECT_EQ(alice.RemoteRegistrationID(), 0x42u);
  EXPECT_EQ(alice.LocalRegistrationID(), 0x41u);

  // The first message under that sending chain.
  const std::uint8_t one = 0x01;
  // HMAC of the chain key over the byte 0x01 gives the seed for this message's keys; over 0x02,
  // further down, it gives the next chain key.
  Bytes seed = RefHmacSha256(Slice(step, 32, 64), ByteView(&one, 1));
  Bytes keys = RefHkdfSha256(seed, {}, "WhisperMessageKeys", 80);
  const std::string text = "the first message";
  // The 80 bytes divide into the cipher key (0 to 32), the MAC key (32 to 64) and the IV (64 to
  // 80).
  Bytes ciphertext = RefAesCbcEncrypt(Slice(keys, 0, 32), Slice(keys, 64, 80), AsBytes(text));
  // The text has 17 bytes, which CBC padding fills up to two blocks of 16. The length byte 0x20 in
  // the body below depends on this.
  ASSERT_EQ(ciphertext.size(), 32u);
  Bytes r1_33 = r1.PublicKey().Serialize();
  // In the literal bytes, 0x21 is the length of the 33-byte ratchet key and 0x20 that of the
  // ciphertext. The two zeros are the counter and the previous counter of a first message.
  Bytes body = Cat({Bytes{0x33, 0x0A, 0x21}, r1_33, Bytes{0x10, 0x00, 0x18, 0x00, 0x22, 0x20},
                    ciphertext});
  Bytes alice_identity33 = c.alice.identity.PublicKey().Serialize();
  Bytes bob_identity33 = c.bob.identity.PublicKey().Serialize();
  // The MAC covers the sender's identity key, the receiver's, then the body, and is cut to 8
  // bytes. Swapping the two identities would give a different MAC.
  Bytes mac = Slice(RefHmacSha256(Slice(keys, 32, 64), Cat({alice_identity33, bob_identity33, body})),
                    0, 8);
  Bytes inner = Cat({body, mac});
  // The inner message has 3 + 33 + 6 + 32 bytes of body and 8 of MAC, 82 in all. That is below
  // 128, so its length fits the single byte written here. The fields that vary are the one-time
  // prekey ID 100, Alice's registration ID 0x41 and the signed prekey ID 1.
  Bytes outer = Cat({Bytes{0x33, 0x08, 100, 0x12, 0x21}, base_key.Serialize(), Bytes{0x1A, 0x21},
                     alice_identity33, Bytes{0x22, static_cast<std::uint8_t>(inner.size())}, inner,
                     Bytes{0x28, 0x41, 0x30, 0x01}});

  protocol::CiphertextMessage sent = Conversation::Send(c.AliceToBob(), text);
  ASSERT_EQ(sent.Type(), protocol::kPreKeyType);
  EXPECT_EQ(HexEncode(sent.Serialize()), HexEncode(outer));

  // Bob's side reaches the same keys: the message decrypts, and his new receiver
  // chain for Alice's ratchet key stands one past the message.
  ASSERT_EQ(*c.ToBob(sent), text);
  record::State bob = c.BobRecord().SessionState();
  const record::Chain* chain = bob.ReceiverChain(r1.PublicKey()).first;
  ASSERT_NE(chain, nullptr);
  const std::uint8_t two = 0x02;
  // Reading message 0 moved the chain on by one, so it holds the next chain key, with index 1.
  EXPECT_EQ(B(chain->chain_key.Key()), RefHmacSha256(Slice(step, 32, 64), ByteView(&two, 1)));
  EXPECT_EQ(chain->chain_key.Index(), 1u);
  EXPECT_EQ(bob.SenderBaseKey(), base_key);
  EXPECT_EQ(bob.RemoteRegistrationID(), 0x41u);
}

TEST_F(SessionBuilderTest, BundleErrorsStoreNothing) {
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers. Each one alters
    // either the bundle or Alice's store.
    void (*damage)(prekey::Bundle&, store::MemoryStore&);
    const Error* error;
  } cases[] = {
      {"untrusted", [](prekey::Bundle&, store::MemoryStore& s) { s.distrust_all = true; },
       &kErrUntrustedIdentity},
      {"no signed prekey",
       [](prekey::Bundle& b, store::MemoryStore&) { b.signed_pre_key_public.reset(); },
       &kErrNoSignedPreKey},
      {"signature bit",
       [](prekey::Bundle& b, store::MemoryStore&) { b.signed_pre_key_signature[10] ^= 0x04; },
       &kErrInvalidSignature},
      {"signature length",
       [](prekey::Bundle& b, store::MemoryStore&) { b.signed_pre_key_signature.pop_back(); },
       &kErrInvalidSignature},
      {"signed by another key",
       [](prekey::Bundle& b, store::MemoryStore&) {
         b.identity_key = identity::Key(signal::testing::PairFromSeed(99).PublicKey());
       },
       &kErrInvalidSignature},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh pair per case, because distrust_all and the write counter live in the store and
    // would carry over.
    Conversation fresh;
    prekey::Bundle bundle = fresh.bob.BundleWith(100);
    k.damage(bundle, *fresh.alice.store);
    Error err = Builder(*fresh.alice.store, fresh.bob.address).ProcessBundle(fresh.ctx, bundle);
    EXPECT_TRUE(err.Is(*k.error)) << err.Text();
    // Neither the session nor the remote identity may have been saved, whichever check failed.
    EXPECT_EQ(fresh.alice.store->session_writes, 0);
    EXPECT_FALSE(fresh.alice.store->Identity(fresh.bob.address).has_value());
  }
}

// A prekey message like Alice's first one, with other prekey IDs.
protocol::PreKeySignalMessage WithIDs(const protocol::PreKeySignalMessage& m,
                                      std::optional<std::uint32_t> one_time,
                                      std::uint32_t signed_id) {
  // Keeps the base key, identity and inner message and changes the two IDs. The inner MAC does not
  // cover them, so the message can still decrypt if the keys used stay the same.
  return protocol::NewPreKeySignalMessage(m.MessageVersion(), m.RegistrationID(), one_time,
                                          signed_id, m.BaseKey(), m.IdentityKey(),
                                          m.WhisperMessage())
      .value();
}

TEST_F(SessionBuilderTest, PreKeyMessageErrorsChangeNothing) {
  c.Start(100);
  protocol::PreKeySignalMessage first =
      *Conversation::Send(c.AliceToBob(), "hello").AsPreKeySignalMessage();

  struct Case {
    const char* name;
    protocol::PreKeySignalMessage message;
    bool distrust;
    const Error* error;
    const char* text;
  } cases[] = {
      {"untrusted", first, true, &kErrUntrustedIdentity, "untrusted identity"},
      {"unknown signed prekey", WithIDs(first, 100, 7), false, &kErrNoSignedPreKey,
       "no signed prekey found in bundle with ID 7"},
      {"unknown one-time prekey", WithIDs(first, 555, 1), false, &kErrNoOneTimePreKey,
       "prekey store didn't return one-time key with ID 555"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Set for each case in both directions, since the cases share one store and the first one
    // turns trust off.
    c.bob.store->distrust_all = k.distrust;
    record::Session record;
    Result<std::optional<std::uint32_t>> consumed =
        Builder(*c.bob.store, c.alice.address).Process(c.ctx, record, k.message);
    ASSERT_FALSE(consumed.has_value());
    EXPECT_TRUE(consumed.error().Is(*k.error));
    EXPECT_EQ(consumed.error().Text(), k.text);
    // The record started out empty and must still equal an empty one, so no half-built state was
    // left in it.
    EXPECT_EQ(record, record::Session());
    // The same message through the cipher must bring up the same error. The counters checked below
    // add up over the cases, so they also show that no earlier case wrote a session or removed a
    // prekey.
    auto decrypted = c.BobToAlice().DecryptMessageReturnKey(c.ctx, k.message);
    ASSERT_FALSE(decrypted.has_value());
    EXPECT_TRUE(decrypted.error().Is(*k.error));
    EXPECT_EQ(c.bob.store->session_writes, 0);
    EXPECT_TRUE(c.bob.store->removed_pre_keys.empty());
  }
}

TEST_F(SessionBuilderTest, ConsumedOneTimePreKeys) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> bundle_id;   // the one-time prekey Alice used
    std::optional<std::uint32_t> message_id;  // what her message says, when rewritten
    std::optional<std::uint32_t> consumed;
  } cases[] = {
      {"one-time prekey", 100, std::nullopt, 100},
      {"none", std::nullopt, std::nullopt, std::nullopt},
      // Zero on the wire reads as no one-time prekey.
      {"zero", std::nullopt, 0, std::nullopt},
      // Used for the agreement, never reported as consumed.
      {"unreported", kUnreportedPreKeyID, std::nullopt, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Conversation fresh;
    fresh.Start(k.bundle_id);
    protocol::CiphertextMessage sent = Conversation::Send(fresh.AliceToBob(), "hello");
    // Parsed again from bytes, because an ID of zero turns into an absent one on the way through
    // the wire form.
    auto m = protocol::NewPreKeySignalMessageFromBytes(
        k.message_id ? WithIDs(*sent.AsPreKeySignalMessage(), k.message_id, 1).Serialize()
                     : sent.Serialize());
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->PreKeyID(), k.bundle_id);

    record::Session record;
    // This record is thrown away and not stored. Process does not remove the prekey either, so the
    // decryption below can build the session from the start with the same message.
    auto consumed = Builder(*fresh.bob.store, fresh.alice.address).Process(fresh.ctx, record, *m);
    ASSERT_TRUE(consumed.has_value()) << consumed.error().Text();
    EXPECT_EQ(*consumed, k.consumed);

    auto decrypted = fresh.BobToAlice().DecryptMessageReturnKey(fresh.ctx, *m);
    ASSERT_TRUE(decrypted.has_value()) << decrypted.error().Text();
    std::vector<std::uint32_t> removed;
    if (k.consumed) removed.push_back(*k.consumed);
    // Decryption must remove the reported prekey and nothing else; where none was reported, the
    // list stays empty.
    EXPECT_EQ(fresh.bob.store->removed_pre_keys, removed);
  }
}

TEST_F(SessionBuilderTest, RepeatedPreKeyMessageBuildsNothing) {
  c.Start(100);
  protocol::CiphertextMessage first = Conversation::Send(c.AliceToBob(), "hello");
  ASSERT_TRUE(c.ToBob(first).has_value());
  record::Session record = c.BobRecord();
  const record::Session before = record;
  // Bob's decryption has already used up one-time prekey 100. Process succeeds all the same, since
  // it finds the base key in the record and does not load the prekey.
  auto consumed = Builder(*c.bob.store, c.alice.address)
                      .Process(c.ctx, record, *first.AsPreKeySignalMessage());
  ASSERT_TRUE(consumed.has_value());
  EXPECT_EQ(*consumed, std::nullopt);
  EXPECT_EQ(record.Serialize(), before.Serialize());
  // Delivered twice, it is an old message.
  auto again = c.ToBob(first);
  ASSERT_FALSE(again.has_value());
  // The session still recognises the message, but its counter 0 has been used, so it is refused as
  // old.
  EXPECT_TRUE(again.error().Is(kErrOldCounter));
}

TEST_F(SessionBuilderTest, RebuildingKeepsFortyArchivedStates) {
  c.Start();
  Builder builder(*c.alice.store, c.bob.address);
  // Start made one state and these builds add 41, which leaves 41 former states for 40 places, so
  // the list is already full. The bundle may name prekey 100 each time because Alice reads only
  // its public part, and each build has its own base key.
  for (int i = 0; i < 41; ++i) ASSERT_FALSE(builder.ProcessBundle(c.ctx, c.bob.BundleWith(100)));
  record::Session before = c.AliceRecord();
  ASSERT_EQ(before.PreviousSessionStates().size(), 40u);
  // A bundle without a one-time prekey marks the newest state, so the last check can tell it from
  // the earlier ones.
  ASSERT_FALSE(builder.ProcessBundle(c.ctx, c.bob.BundleWith(std::nullopt)));
  record::Session after = c.AliceRecord();
  ASSERT_EQ(after.PreviousSessionStates().size(), 40u);
  EXPECT_EQ(after.PreviousSessionStates()[0], before.SessionState());
  // One more build shifts the list by one place: the former current state comes first, the former
  // entry 38 becomes 39, and the old entry 39 drops out.
  EXPECT_EQ(after.PreviousSessionStates()[39], before.PreviousSessionStates()[38]);
  EXPECT_FALSE(after.SessionState().UnackPreKeyMessageItems().pre_key_id.has_value());
}

}  // namespace
}  // namespace rw::signal::session
