/*
 * Checks key derivation from the bottom up: HKDF and HMAC against published vectors, then the
 * root-key and chain-key steps built on them. The vectors pin exact bytes, while the ratchet and
 * chain tests compare results with each other, so a change that alters both sides alike would pass
 * them.
 */
#include "signal/kdf/hkdf.h"

#include <gtest/gtest.h>

#include "signal/ecc/djb_ec_key.h"
#include "signal/keys/root_key.h"

namespace rw::signal::kdf {
namespace {

// Half-open: Range(0x00, 0x0d) gives the 13 bytes 00 to 0c. The bounds are int so that 0x100 can
// be passed to end at ff.
Bytes Range(int from, int to) {
  Bytes out;
  for (int i = from; i < to; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

TEST(DeriveSecretsTest, Rfc5869Sha256Vectors) {
  struct Case {
    Bytes ikm, salt, info;
    std::size_t length;
    const char* okm;
  } cases[] = {
      {Bytes(22, 0x0b), Range(0x00, 0x0d), Range(0xf0, 0xfa), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {Range(0x00, 0x50), Range(0x60, 0xb0), Range(0xb0, 0x100), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e"
       "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      // No salt and no info.
      {Bytes(22, 0x0b), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  // 42 bytes take two HMAC blocks (32 + 10) and 82 take three (32 + 32 + 18), so both the chaining
  // of blocks and the cut last one are covered.
  for (const Case& c : cases) {
    auto okm = DeriveSecrets(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm.has_value()) << okm.error().Text();
    EXPECT_EQ(HexEncode(*okm), c.okm);
  }
}

TEST(DeriveSecretsTest, AbsentSaltIsThirtyTwoZeros) {
  Bytes ikm = ToBytes("input key material");
  auto absent = DeriveSecrets(ikm, {}, AsBytes("info"), 64);
  auto zeros = DeriveSecrets(ikm, Bytes(32, 0), AsBytes("info"), 64);
  ASSERT_TRUE(absent.has_value() && zeros.has_value());
  EXPECT_EQ(*absent, *zeros);
}

TEST(DeriveSecretsTest, Lengths) {
  Bytes ikm(32, 1);
  // Length 0 is a success with no output, not an error.
  auto empty = DeriveSecrets(ikm, {}, {}, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // 8160 bytes use up the one-byte block counter, which ends at 255; one byte more has to be
  // refused.
  auto max = DeriveSecrets(ikm, {}, {}, 255 * 32);
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->size(), 255u * 32);
  EXPECT_FALSE(DeriveSecrets(ikm, {}, {}, 255 * 32 + 1).has_value());
  // A prefix of a longer output.
  auto short_out = DeriveSecrets(ikm, {}, {}, 10);
  ASSERT_TRUE(short_out.has_value());
  // The length is not hashed in, so requests that differ only in length share their leading bytes.
  EXPECT_TRUE(std::equal(short_out->begin(), short_out->end(), max->begin()));
}

TEST(HmacSha256Test, Rfc4231Case2) {
  EXPECT_EQ(HexEncode(HmacSha256(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(RootKeyTest, BothSidesOfARatchetStepAgree) {
  auto a = ecc::GenerateKeyPair();
  auto b = ecc::GenerateKeyPair();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Sets byte 0 to 7 and the other 31 to zero. Both sides need the same root, as it salts the
  // HKDF.
  keys::RootKey root(keys::RootKey::KeyBytes{7});
  // Each side pairs its own private key with the other's public key; Diffie-Hellman gives both the
  // same secret.
  auto ours = root.CreateChain(b->PublicKey(), *a);
  auto theirs = root.CreateChain(a->PublicKey(), *b);
  ASSERT_TRUE(ours.has_value() && theirs.has_value());
  EXPECT_EQ(ours->first, theirs->first);
  EXPECT_EQ(ours->second, theirs->second);
  EXPECT_EQ(ours->second.Index(), 0u);
  EXPECT_NE(ours->first, root);

  // A pair without private key cannot ratchet.
  EXPECT_FALSE(root.CreateChain(b->PublicKey(), ecc::ECKeyPair(a->PublicKey(), std::nullopt))
                   .has_value());
}

TEST(ChainKeyTest, StepsAreDistinct) {
  keys::ChainKey k0(keys::ChainKey::KeyBytes{1, 2, 3}, 0);
  keys::ChainKey k1 = k0.NextKey();
  EXPECT_EQ(k1.Index(), 1u);
  EXPECT_NE(k1.Key(), k0.Key());
  keys::MessageKeys m0 = k0.MessageKeys(), m1 = k1.MessageKeys();
  EXPECT_EQ(m0.index, 0u);
  EXPECT_EQ(m1.index, 1u);
  EXPECT_NE(m0.cipher_key, m1.cipher_key);
  // Both keys are cut from one HKDF output, so this would catch the same range being copied twice.
  EXPECT_NE(m0.cipher_key, m0.mac_key);
  // Deterministic.
  EXPECT_EQ(k0.MessageKeys(), m0);
  EXPECT_EQ(k0.NextKey(), k1);
}

}  // namespace
}  // namespace rw::signal::kdf
