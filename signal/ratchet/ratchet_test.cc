/*
 * Checks chain key steps, root key steps and the session agreement by repeating each derivation
 * with independent reference functions and comparing the results byte for byte. Key pairs come
 * from fixed seeds, and small helpers turn the library's key types into plain byte strings that
 * the reference functions accept. The last test covers the refusals when a private key is missing.
 */
#include "signal/ratchet/ratchet.h"

#include <gtest/gtest.h>

#include "signal/keys/chain_key.h"
#include "signal/keys/root_key.h"
#include "signal/testing/parties.h"
#include "signal/testing/reference_crypto.h"

// The ratchet's derivations against values computed here from OpenSSL's HMAC
// and HKDF and libsodium's X25519, with the labels and the discontinuity
// prefix written out, so that a wrong label, order or split shows up.
namespace rw::signal::ratchet {
namespace {

using testing::Cat;
using testing::PairFromSeed;
using testing::RefHkdfSha256;
using testing::RefHmacSha256;
using testing::RefX25519;
using testing::Slice;

// Needs a pair that holds a private key, as the optional is dereferenced unchecked.
Bytes Priv(const ecc::ECKeyPair& pair) { return pair.PrivateKey()->Serialize(); }
// Gives the bare key without the type byte that Serialize puts in front, because X25519 takes just
// the 32 bytes.
Bytes Pub(const ecc::ECKeyPair& pair) {
  const ecc::KeyBytes& k = pair.PublicKey().PublicKey();
  return Bytes(k.begin(), k.end());
}
template <class Array>
Bytes B(const Array& a) {
  return Bytes(a.begin(), a.end());
}

TEST(ChainKeyTest, DerivationsMatchReference) {
  keys::ChainKey::KeyBytes raw{};
  // The bytes run from 0xA0 to 0xBF and are all different, so reordered or shifted input would
  // change the result.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(0xA0 + i);
  keys::ChainKey chain(raw, 7);

  const std::uint8_t one = 0x01, two = 0x02;
  Bytes seed = RefHmacSha256(raw, ByteView(&one, 1));
  // The 80 bytes split into a 32-byte cipher key, a 32-byte MAC key and a 16-byte IV. The HKDF
  // input is not the chain key itself but its HMAC over the byte 0x01.
  Bytes derived = RefHkdfSha256(seed, {}, "WhisperMessageKeys", 80);
  keys::MessageKeys m = chain.MessageKeys();
  EXPECT_EQ(B(m.cipher_key), Slice(derived, 0, 32));
  EXPECT_EQ(B(m.mac_key), Slice(derived, 32, 64));
  EXPECT_EQ(B(m.iv), Slice(derived, 64, 80));
  EXPECT_EQ(m.index, 7u);

  keys::ChainKey next = chain.NextKey();
  // The next chain key is the HMAC over 0x02 under the same key. The differing input byte keeps it
  // apart from the message key seed.
  EXPECT_EQ(B(next.Key()), RefHmacSha256(raw, ByteView(&two, 1)));
  EXPECT_EQ(next.Index(), 8u);
}

TEST(RootKeyTest, CreateChainMatchesReference) {
  keys::RootKey::KeyBytes raw{};
  raw.fill(0x5C);
  ecc::ECKeyPair ours = PairFromSeed(1), theirs = PairFromSeed(2);
  auto step = keys::RootKey(raw).CreateChain(theirs.PublicKey(), ours);
  ASSERT_TRUE(step.has_value());

  // The old root key serves as the HKDF salt and the shared secret as input. The first half is the
  // next root key, the second the new chain key, whose index restarts at 0.
  Bytes derived = RefHkdfSha256(RefX25519(Priv(ours), Pub(theirs)), raw, "WhisperRatchet", 64);
  EXPECT_EQ(B(step->first.Key()), Slice(derived, 0, 32));
  EXPECT_EQ(B(step->second.Key()), Slice(derived, 32, 64));
  EXPECT_EQ(step->second.Index(), 0u);
}

TEST(X3DHTest, BothSidesMatchReference) {
  ecc::ECKeyPair alice_identity = PairFromSeed(10), alice_base = PairFromSeed(11);
  ecc::ECKeyPair bob_identity = PairFromSeed(20), bob_signed = PairFromSeed(21),
                 bob_one_time = PairFromSeed(22);

  for (bool with_one_time : {false, true}) {
    SCOPED_TRACE(with_one_time ? "with one-time prekey" : "without one-time prekey");
    // The reference uses Alice's private keys throughout, so the receiver can match it only if its
    // mirrored agreements give the same secrets in the same order.
    Bytes secrets = Cat({Bytes(32, 0xFF), RefX25519(Priv(alice_identity), Pub(bob_signed)),
                         RefX25519(Priv(alice_base), Pub(bob_identity)),
                         RefX25519(Priv(alice_base), Pub(bob_signed))});
    if (with_one_time) secrets = Cat({secrets, RefX25519(Priv(alice_base), Pub(bob_one_time))});
    // Five blocks of 32 bytes with a one-time prekey, four without.
    EXPECT_EQ(secrets.size(), with_one_time ? 160u : 128u);
    Bytes expected = RefHkdfSha256(secrets, {}, "WhisperText", 64);

    SenderParameters sender{
        .our_identity_key = testing::IdentityOf(alice_identity),
        .our_base_key = alice_base,
        .their_identity_key = identity::Key(bob_identity.PublicKey()),
        .their_signed_pre_key = bob_signed.PublicKey(),
        .their_one_time_pre_key =
            with_one_time ? std::optional(bob_one_time.PublicKey()) : std::nullopt,
        .their_ratchet_key = bob_signed.PublicKey(),
    };
    ReceiverParameters receiver{
        .our_identity_key_pair = testing::IdentityOf(bob_identity),
        .our_signed_pre_key = bob_signed,
        .our_one_time_pre_key = with_one_time ? std::optional(bob_one_time) : std::nullopt,
        .our_ratchet_key = bob_signed,
        .their_base_key = alice_base.PublicKey(),
        .their_identity_key = identity::Key(alice_identity.PublicKey()),
    };
    // Both sides are held against the same expected bytes, which also proves them equal to each
    // other.
    for (auto keys : {CalculateSenderSession(sender), CalculateReceiverSession(receiver)}) {
      ASSERT_TRUE(keys.has_value()) << keys.error().Text();
      EXPECT_EQ(B(keys->root_key.Key()), Slice(expected, 0, 32));
      EXPECT_EQ(B(keys->chain_key.Key()), Slice(expected, 32, 64));
      EXPECT_EQ(keys->chain_key.Index(), 0u);
    }
  }
}

TEST(X3DHTest, KeyPairsWithoutPrivateKeyFail) {
  ecc::ECKeyPair a = PairFromSeed(1), b = PairFromSeed(2);
  ecc::ECKeyPair public_only(a.PublicKey(), std::nullopt);
  SenderParameters sender{testing::IdentityOf(a), public_only, identity::Key(b.PublicKey()),
                          b.PublicKey(), std::nullopt, b.PublicKey()};
  EXPECT_FALSE(CalculateSenderSession(sender).has_value());
  ReceiverParameters receiver{testing::IdentityOf(a), public_only, std::nullopt, public_only,
                              b.PublicKey(), identity::Key(b.PublicKey())};
  EXPECT_FALSE(CalculateReceiverSession(receiver).has_value());
  // The signed prekey has its private half here, so the call gets past the first check and fails
  // on the one-time prekey.
  ReceiverParameters no_one_time_private{testing::IdentityOf(a), a, public_only, a,
                                         b.PublicKey(), identity::Key(b.PublicKey())};
  EXPECT_FALSE(CalculateReceiverSession(no_one_time_private).has_value());
}

}  // namespace
}  // namespace rw::signal::ratchet
