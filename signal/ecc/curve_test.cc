/*
 * Checks X25519 agreement, public key decoding, key generation, the Montgomery-to-Edwards map and
 * signing against fixed vectors and against OpenSSL and libsodium used as second implementations.
 * Signatures are crossed in both directions: ours must pass a plain Ed25519 verifier, and plain
 * Ed25519 signatures must pass VerifySignature. The two forms differ in the top bit of byte 63,
 * which here carries the sign of the signer's Edwards key, so the tests clear or set that bit
 * whenever a signature crosses over. The remaining signature tests change one input at a time and
 * expect false, next to a genuine signature that verifies.
 */
#include "signal/ecc/curve.h"

#define OPENSSL_SUPPRESS_DEPRECATED  // RAND_METHOD, to make the random source fail
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <memory>
#include <string>

#include "signal/ecc/djb_ec_key.h"
#include "signal/errors.h"
#include "signal/kdf/hkdf.h"

namespace rw::signal::ecc {
namespace {

// Needs at least 64 hex digits: exactly 32 bytes are copied whatever the decoded length, and a
// failed EXPECT does not stop the function.
KeyBytes Key(std::string_view hex) {
  auto bytes = HexDecode(hex);
  EXPECT_TRUE(bytes.has_value());
  KeyBytes k{};
  std::copy_n(bytes->begin(), k.size(), k.begin());
  return k;
}

std::string Hex(ByteView b) { return HexEncode(b); }

// Uses EXPECT because the fatal ASSERT macros only work in functions returning void.
ECKeyPair NewPair() {
  auto pair = GenerateKeyPair();
  EXPECT_TRUE(pair.has_value());
  return *pair;
}

// Standard Ed25519 verification (RFC 8032) through OpenSSL, independent of the
// code under test.
bool OpenSSLEd25519Verify(const KeyBytes& edwards_public, ByteView message, const Signature& sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, edwards_public.data(), 32),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own SHA-512 hashing; the message then
  // has to be given in one EVP_DigestVerify call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

// The first scalar is not clamped (its first byte 0xa5 clamps to 0xa0), and the second u has bit
// 255 set (last byte 0x93). Those rows therefore pass only if the agreement clamps the scalar and
// ignores the top bit of u.
TEST(X25519Test, Rfc7748Vectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  } cases[] = {
      // Section 5.2.
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Section 5.2, one iteration from the base point.
      {"0900000000000000000000000000000000000000000000000000000000000000",
       "0900000000000000000000000000000000000000000000000000000000000000",
       "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"},
      // Section 6.1: Alice's private key with Bob's public key.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      // Section 6.1: Bob's private key with Alice's public key.
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const Case& c : cases) {
    // The peer's public key is the first argument and our scalar the second, the reverse of the
    // column order in the table.
    EXPECT_EQ(Hex(kdf::CalculateSharedSecret(Key(c.u), Key(c.scalar))), c.out) << c.scalar;
  }
  // Section 6.1 public keys.
  EXPECT_EQ(Hex(PublicFromPrivate(
                Key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex(PublicFromPrivate(
                Key("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"))),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
}

// A clamped scalar is a multiple of 8, so it sends these small-order points to the identity, which
// encodes as zeros. The contract pinned here is that the zero secret is returned as a value rather
// than reported as an error.
TEST(X25519Test, SmallOrderPeerKeyGivesZeroSecret) {
  ECKeyPair ours = NewPair();
  for (const char* u : {"0000000000000000000000000000000000000000000000000000000000000000",
                        "0100000000000000000000000000000000000000000000000000000000000000"}) {
    EXPECT_EQ(kdf::CalculateSharedSecret(Key(u), ours.PrivateKey()->PrivateKey()), KeyBytes{});
  }
}

TEST(X25519Test, AgreementIsSymmetric) {
  ECKeyPair a = NewPair(), b = NewPair();
  EXPECT_EQ(kdf::CalculateSharedSecret(a.PublicKey(), *b.PrivateKey()),
            kdf::CalculateSharedSecret(b.PublicKey(), *a.PrivateKey()));
}

TEST(DecodePointTest, Table) {
  Bytes key33 = {kDjbType};
  // Key bytes 1 to 32 are all different, so a shifted or truncated copy cannot compare equal by
  // accident.
  for (int i = 1; i <= 32; ++i) key33.push_back(static_cast<std::uint8_t>(i));
  KeyBytes expected{};
  for (int i = 0; i < 32; ++i) expected[i] = static_cast<std::uint8_t>(i + 1);

  auto ok = DecodePoint(key33);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->PublicKey(), expected);
  EXPECT_EQ(ok->Serialize(), key33);

  Bytes wrong_type = key33;
  wrong_type[0] = 6;
  auto bad = DecodePoint(wrong_type);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(kErrBadKeyType));
  EXPECT_EQ(bad.error().Text(), "bad key type 6");

  // 20 bytes: the 19 key bytes, then 13 zeros.
  auto short_key = DecodePoint(ByteView(key33).first(20));
  ASSERT_TRUE(short_key.has_value());
  KeyBytes padded{};
  std::copy_n(expected.begin(), 19, padded.begin());
  EXPECT_EQ(short_key->PublicKey(), padded);

  // The type byte alone is a key of zeros.
  auto type_only = DecodePoint(ByteView(key33).first(1));
  ASSERT_TRUE(type_only.has_value());
  EXPECT_EQ(type_only->PublicKey(), KeyBytes{});

  // At an offset.
  Bytes prefixed = {0xAA, 0xBB};
  prefixed.insert(prefixed.end(), key33.begin(), key33.end());
  auto at_offset = DecodePoint(prefixed, 2);
  ASSERT_TRUE(at_offset.has_value());
  EXPECT_EQ(at_offset->PublicKey(), expected);

  // Offset 33 is the first one past the 33-byte key, the boundary of the offset check; 1000 lies
  // far beyond it, and the empty input fails already at offset 0.
  for (auto [bytes, offset] : {std::pair{Bytes{}, std::size_t{0}}, {key33, std::size_t{33}},
                               {key33, std::size_t{1000}}}) {
    auto empty = DecodePoint(bytes, offset);
    ASSERT_FALSE(empty.has_value());
    EXPECT_TRUE(empty.error().Is(kErrEmptyKey));
  }
}

TEST(GenerateKeyPairTest, ClampedAndConsistent) {
  for (int i = 0; i < 16; ++i) {
    ECKeyPair pair = NewPair();
    const KeyBytes& k = pair.PrivateKey()->PrivateKey();
    // Clamping clears the low three bits of byte 0, clears bit 255 and sets bit 254; masking byte
    // 31 with 0xC0 looks at the last two together.
    EXPECT_EQ(k[0] & 0x07, 0);
    EXPECT_EQ(k[31] & 0xC0, 0x40);
    EXPECT_EQ(pair.PublicKey().PublicKey(), PublicFromPrivate(k));
  }
  // Guards against a generator that yields a constant key, which every check in the loop above
  // would accept.
  EXPECT_NE(NewPair().PublicKey(), NewPair().PublicKey());
}

TEST(MontgomeryToEdwardsTest, InvertsTheLibraryMap) {
  ASSERT_GE(sodium_init(), 0);
  for (int i = 0; i < 64; ++i) {
    unsigned char pk[32], sk[64];
    crypto_sign_ed25519_keypair(pk, sk);
    KeyBytes u{};
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(u.data(), pk), 0);
    KeyBytes y = MontgomeryToEdwards(u);
    // The u-coordinate does not record the sign of x, so the way back can only restore y. The sign
    // bit of the original key is dropped before comparing.
    pk[31] &= 0x7F;
    EXPECT_EQ(Hex(y), Hex(ByteView(pk, 32)));
  }
}

TEST(MontgomeryToEdwardsTest, EdgeValues) {
  // p - 1 = -1 maps through 1/0; the inverse of 0 is taken as 0, so y = 0.
  const char* p_minus_1 = "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
  const char* p = "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
  const char* zero = "0000000000000000000000000000000000000000000000000000000000000000";
  const char* one = "0100000000000000000000000000000000000000000000000000000000000000";
  // The expected value comes from the function itself, so the row that uses it shows only that
  // 2^255 - 1 and 18 are treated as the same field element, not that 17 / 19 is computed
  // correctly.
  const std::string eighteen = Hex(
      MontgomeryToEdwards(Key("1200000000000000000000000000000000000000000000000000000000000000")));
  struct Case {
    const char* u;
    std::string y;
  } cases[] = {
      {zero, p_minus_1},  // (0 - 1) / (0 + 1) = -1
      {one, zero},        // 0 / 2
      {p_minus_1, zero},  // -2 / 0
      {p, p_minus_1},     // p is 0
      // The top bit is ignored.
      {"0000000000000000000000000000000000000000000000000000000000000080", p_minus_1},
      // 2^255 - 1 = p + 18 is 18: 17 / 19.
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", eighteen},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(MontgomeryToEdwards(Key(c.u))), c.y) << c.u;
}

TEST(SignatureTest, OursIsStandardEd25519UnderTheEdwardsKey) {
  ASSERT_GE(sodium_init(), 0);
  for (int i = 0; i < 32; ++i) {
    ECKeyPair pair = NewPair();
    Bytes message = ToBytes("message " + std::to_string(i));
    Signature sig = CalculateSignature(*pair.PrivateKey(), message);

    // The Edwards public key of the clamped scalar, computed independently.
    KeyBytes edwards{};
    // This libsodium call clamps its scalar, which changes nothing for a key from GenerateKeyPair,
    // and it yields the full Edwards encoding including the sign bit.
    ASSERT_EQ(crypto_scalarmult_ed25519_base(edwards.data(), pair.PrivateKey()->PrivateKey().data()), 0);
    EXPECT_EQ(sig[63] & 0x80, edwards[31] & 0x80);
    Signature standard = sig;
    // A standard verifier reads bytes 32 to 63 as the scalar s and requires s < L, so a carried
    // sign bit of 1 would make the signature look out of range.
    standard[63] &= 0x7F;
    EXPECT_TRUE(OpenSSLEd25519Verify(edwards, message, standard));
    EXPECT_TRUE(VerifySignature(pair.PublicKey(), message, sig));
  }
}

TEST(SignatureTest, StandardEd25519VerifiesWithSignBitMoved) {
  for (int i = 0; i < 32; ++i) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen_init(kctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_keygen(kctx.get(), &raw), 1);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw, &EVP_PKEY_free);
    KeyBytes edwards{};
    // Both this length and sig_len below are read as the buffer capacity and then overwritten with
    // the size written.
    std::size_t len = 32;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(pkey.get(), edwards.data(), &len), 1);

    Bytes message = ToBytes("standard " + std::to_string(i));
    Signature sig{};
    std::size_t sig_len = sig.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()), 1);
    ASSERT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &sig_len, message.data(), message.size()), 1);

    KeyBytes u{};
    // Moves the Ed25519 public key to its Montgomery form, the only form DjbECPublicKey holds. The
    // sign is lost here, which is why the signature has to bring it along.
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(u.data(), edwards.data()), 0);
    // A standard s is below L, so its top bit is zero and OR alone is enough to place the sign.
    sig[63] |= edwards[31] & 0x80;
    EXPECT_TRUE(VerifySignature(DjbECPublicKey(u), message, sig));
  }
}

// Regression: a failed random read used to be ignored, so the signature's
// nonce was hidden by whatever the stack held. It is fatal now.
TEST(SignatureTest, AFailingRandomSourceIsFatal) {
  // The pair is made before the random source is replaced, since GenerateKeyPair draws from
  // RAND_bytes too and would return an error.
  auto pair = GenerateKeyPair();
  ASSERT_TRUE(pair);
  auto sign_without_randomness = [&] {
    // OpenSSL keeps the pointer it is given, so the method table must outlive the call; hence
    // static.
    static RAND_METHOD failing{};
    failing.bytes = [](unsigned char*, int) { return 0; };
    failing.pseudorand = [](unsigned char*, int) { return 0; };
    RAND_set_rand_method(&failing);
    const std::uint8_t message[] = {1, 2, 3};
    (void)CalculateSignature(*pair->PrivateKey(), ByteView(message, sizeof message));
  };
  // The statement runs in a child process, so the replaced random source does not reach the tests
  // that follow in this one.
  EXPECT_DEATH(sign_without_randomness(), "failed to read random bytes for a signature");
}

TEST(SignatureTest, TamperingFails) {
  ECKeyPair pair = NewPair();
  const Bytes message = ToBytes("the quick brown fox");
  const Signature sig = CalculateSignature(*pair.PrivateKey(), message);
  ASSERT_TRUE(VerifySignature(pair.PublicKey(), message, sig));

  // Steps of 7, 5 and 3 share no factor with 8, so the flips in these loops visit every bit
  // position within a byte while testing only a fraction of the bits: 22 of the 152 message bits
  // here.
  for (std::size_t bit = 0; bit < message.size() * 8; bit += 7) {
    Bytes m = message;
    m[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(VerifySignature(pair.PublicKey(), m, sig)) << "message bit " << bit;
  }
  // Covers both halves, R in bytes 0 to 31 and s in bytes 32 to 63.
  for (std::size_t bit = 0; bit < 512; bit += 5) {
    Signature s = sig;
    s[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(VerifySignature(pair.PublicKey(), message, s)) << "signature bit " << bit;
  }
  // Bit 511 is not a multiple of 5, so the loop above misses it. Flipping it selects the negated
  // Edwards key, under which the signature must fail.
  Signature sign_bit = sig;
  sign_bit[63] ^= 0x80;
  EXPECT_FALSE(VerifySignature(pair.PublicKey(), message, sign_bit));
  // The bound matters: 255 is a multiple of 3, and bit 255 of a Montgomery key is ignored, so a
  // flip there would still verify.
  for (std::size_t bit = 0; bit < 255; bit += 3) {
    KeyBytes k = pair.PublicKey().PublicKey();
    k[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(VerifySignature(DjbECPublicKey(k), message, sig)) << "key bit " << bit;
  }
  // Another key.
  EXPECT_FALSE(VerifySignature(NewPair().PublicKey(), message, sig));
}

TEST(SignatureTest, MalformedInputsAreRejected) {
  ASSERT_GE(sodium_init(), 0);
  ECKeyPair pair = NewPair();
  const Bytes message = ToBytes("payload");
  const Signature sig = CalculateSignature(*pair.PrivateKey(), message);

  // Wrong lengths.
  for (std::size_t len : {0, 1, 63, 65, 128}) {
    Bytes s(sig.begin(), sig.end());
    // For 65 and 128 the genuine signature is followed by zeros, so only the length check can
    // reject it.
    s.resize(len);
    EXPECT_FALSE(VerifySignature(pair.PublicKey(), message, ByteView(s))) << len;
  }
  EXPECT_TRUE(VerifySignature(pair.PublicKey(), message, ByteView(sig)));

  // A non-canonical scalar: s + L has the same value modulo L.
  static const std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                      0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                      0,    0,    0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds L to s as a little-endian number, with the sign bit lifted out first. Since s < L, the
  // sum stays below 2L < 2^254: nothing carries out of byte 63, and its top bit is free to take
  // the sign again. The verification equation would still hold for this s, so the rejection has to
  // come from the range check.
  Signature big = sig;
  std::uint8_t sign = big[63] & 0x80;
  big[63] &= 0x7F;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = big[32 + i] + kL[i] + carry;
    big[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  big[63] |= sign;
  EXPECT_FALSE(VerifySignature(pair.PublicKey(), message, big));

  // Keys that are not on the curve (their Edwards y has no x), and small-order
  // keys: never a crash, always false.
  int off_curve = 0;
  // Starts at 2 because u = 0 and u = 1 are small-order points, handled below.
  for (int u = 2; u < 64 && off_curve < 4; ++u) {
    KeyBytes k{};
    k[0] = static_cast<std::uint8_t>(u);
    KeyBytes y = MontgomeryToEdwards(k);
    // The libsodium check also refuses points outside the prime-order subgroup, so off_curve can
    // count those as well; such keys must fail here too.
    if (crypto_core_ed25519_is_valid_point(y.data())) continue;
    ++off_curve;
    EXPECT_FALSE(VerifySignature(DjbECPublicKey(k), message, sig));
  }
  // Without this, the loop could skip every candidate and the test would pass having checked
  // nothing.
  EXPECT_GT(off_curve, 0);
  // These u values map to y = -1, 0 and 0. The zero signature has s = 0, which removes the base
  // point from the equation and leaves only R and the key.
  for (const char* u : {"0000000000000000000000000000000000000000000000000000000000000000",
                        "0100000000000000000000000000000000000000000000000000000000000000",
                        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    EXPECT_FALSE(VerifySignature(DjbECPublicKey(Key(u)), message, sig));
    EXPECT_FALSE(VerifySignature(DjbECPublicKey(Key(u)), message, Signature{}));
  }
}

// Once the sign bit is cleared, a random s has 255 bits and falls below L, about 2^252, roughly
// one time in eight. About 250 of the 2000 rounds thus have a scalar in range and test more than
// the range check.
TEST(SignatureTest, RandomGarbageNeverVerifies) {
  ASSERT_GE(sodium_init(), 0);
  const Bytes message = ToBytes("m");
  for (int i = 0; i < 2000; ++i) {
    KeyBytes k;
    Signature s;
    randombytes_buf(k.data(), k.size());
    randombytes_buf(s.data(), s.size());
    EXPECT_FALSE(VerifySignature(DjbECPublicKey(k), message, s));
  }
}

TEST(SignatureTest, FreshRandomnessPerSignature) {
  ECKeyPair pair = NewPair();
  for (const Bytes& message : {Bytes{}, ToBytes("same message")}) {
    Signature a = CalculateSignature(*pair.PrivateKey(), message);
    Signature b = CalculateSignature(*pair.PrivateKey(), message);
    // A nonce derived from the key and message alone would make these two equal.
    EXPECT_NE(a, b);
    EXPECT_TRUE(VerifySignature(pair.PublicKey(), message, a));
    EXPECT_TRUE(VerifySignature(pair.PublicKey(), message, b));
  }
}

TEST(SignatureTest, UnclampedStoredKeySignsAsItsClampedScalar) {
  // Private keys loaded from storage are used as stored; signing clamps a copy,
  // so the signature verifies under the public key of the clamped scalar.
  KeyBytes raw{};
  // Fills 0xFF down to 0xE0, so clamping changes both ends: byte 0 goes from 0xFF to 0xF8 and byte
  // 31 from 0xE0 to 0x60.
  for (int i = 0; i < 32; ++i) raw[i] = static_cast<std::uint8_t>(0xFF - i);
  DjbECPrivateKey key(raw);
  KeyBytes clamped = raw;
  Clamp(clamped);
  Bytes message = ToBytes("m");
  EXPECT_TRUE(VerifySignature(DjbECPublicKey(PublicFromPrivate(clamped)), message,
                              CalculateSignature(key, message)));
}

TEST(SignatureTest, AlternatingKeysEachSignAsThemselves) {
  // Signing keeps the last key's Edwards scalar; a change of key must not sign
  // with the previous one.
  ECKeyPair a = NewPair(), b = NewPair();
  Bytes message = ToBytes("group message");
  // The order covers a change of key in both directions and one immediate repeat (a, a), where the
  // kept scalar is reused. All signing happens on one thread, as the kept scalar is per thread.
  for (const ECKeyPair* pair : {&a, &b, &a, &a, &b}) {
    const ECKeyPair* other = pair == &a ? &b : &a;
    Signature sig = CalculateSignature(*pair->PrivateKey(), message);
    EXPECT_TRUE(VerifySignature(pair->PublicKey(), message, sig));
    // Tells a signature made with the stale key apart from one that is merely broken.
    EXPECT_FALSE(VerifySignature(other->PublicKey(), message, sig));
  }
}

}  // namespace
}  // namespace rw::signal::ecc
