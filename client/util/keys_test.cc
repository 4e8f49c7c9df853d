/*
 * Checks that new private keys are clamped, that a prekey signature covers the type byte plus the
 * public key, and that a stored private key is kept unchanged.
 */
#include "client/util/keys.h"

#include <gtest/gtest.h>

#include "signal/ecc/curve.h"
#include "signal/ecc/djb_ec_key.h"

namespace rw::client::keys {
namespace {

TEST(KeysTest, NewKeyPairIsClampedAndMatchesItsPrivateKey) {
  KeyPair a = NewKeyPair(), b = NewKeyPair();
  EXPECT_NE(a.priv, b.priv);
  EXPECT_EQ(a.priv[0] & 0x07, 0);
  // Under the mask 0xC0 the top bit must be clear and the next one set, which leaves 0x40.
  EXPECT_EQ(a.priv[31] & 0xC0, 0x40);
  // Equality compares both halves, so this also proves that the public key was derived from the
  // clamped private key.
  EXPECT_EQ(NewKeyPairFromPrivateKey(a.priv), a);
}

TEST(KeysTest, SignedPreKeyCoversTypeByteAndPublicKey) {
  KeyPair identity = NewKeyPair();
  PreKey signed_prekey = identity.CreateSignedPreKey(7);
  EXPECT_EQ(signed_prekey.key_id, 7u);
  ASSERT_TRUE(signed_prekey.signature.has_value());
  EXPECT_NE(signed_prekey.pub, identity.pub);

  signal::ecc::DjbECPublicKey identity_key(identity.pub);
  Bytes signed_bytes = {0x05};
  signed_bytes.insert(signed_bytes.end(), signed_prekey.pub.begin(), signed_prekey.pub.end());
  ASSERT_EQ(signed_bytes.size(), 33u);
  EXPECT_TRUE(signal::ecc::VerifySignature(identity_key, signed_bytes, *signed_prekey.signature));
  // Not the bare 32 bytes.
  EXPECT_FALSE(signal::ecc::VerifySignature(identity_key, signed_prekey.pub,
                                            *signed_prekey.signature));
  // Sign of the same prekey again verifies too (fresh randomness, new bytes).
  Signature again = identity.Sign(signed_prekey);
  EXPECT_NE(again, *signed_prekey.signature);
  EXPECT_TRUE(signal::ecc::VerifySignature(identity_key, signed_bytes, again));
}

TEST(KeysTest, StoredPrivateKeyIsUsedAsGiven) {
  KeyBytes raw{};
  // Clamping would turn the first byte into 0xF8 and the last into 0x7F, so a clamped copy could
  // not equal this value.
  raw.fill(0xFF);  // not clamped
  KeyPair pair = NewKeyPairFromPrivateKey(raw);
  EXPECT_EQ(pair.priv, raw);
  KeyBytes clamped = raw;
  signal::ecc::Clamp(clamped);
  // X25519 itself clamps, so both give the same public key.
  EXPECT_EQ(pair.pub, signal::ecc::PublicFromPrivate(clamped));
}

}  // namespace
}  // namespace rw::client::keys
