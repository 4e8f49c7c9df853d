/*
 * Drives NoiseHandshake states through Start, encryption, decryption and key mixing, and compares
 * their hash, counter and keys with values worked out separately through OpenSSL. The model keeps
 * its own salt and key, and replaces both after a mix just as the state under test should. Another
 * test runs two states as the two ends of an XX exchange, where one call out of step would make
 * hashes and keys differ. The rest cover the nonce bytes, a ciphertext that does not open and key
 * agreement inputs that must be refused.
 */
#include "client/socket/noise_handshake.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include <string>

#include "client/util/gcmutil.h"

namespace rw::client::socket {
namespace {

// Hashes a and b as one joined message, which is how the handshake hash moves on: new hash =
// SHA-256(old hash, data). Without b it is a plain digest.
Bytes Sha256(ByteView a, ByteView b = {}) {
  Bytes joined(a.begin(), a.end());
  joined.insert(joined.end(), b.begin(), b.end());
  Bytes out(32);
  SHA256(joined.data(), joined.size(), out.data());
  return out;
}

// HKDF through OpenSSL's own KDF, to check the hand-written one and the key
// layout independently.
Bytes Hkdf64(ByteView salt, ByteView ikm) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  // Two SHA-256 blocks of output: callers take bytes 0 to 31 and 32 to 63 as separate values. No
  // info is set, so the expansion runs with an empty one.
  Bytes out(64);
  std::size_t len = out.size();
  // An empty view may carry a null pointer. The address of this byte is passed instead, with
  // length 0, so its value never enters the result.
  const std::uint8_t dummy = 0;
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.empty() ? &dummy : ikm.data(),
                                       static_cast<int>(ikm.size())),
            1);
  EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &len), 1);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

struct KeyPair {
  Bytes priv, pub;
};
KeyPair NewKeyPair() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key);
  KeyPair kp{Bytes(32), Bytes(32)};
  // OpenSSL reads the buffer size from len and writes back the length it used, so len is set again
  // before the second call.
  std::size_t len = 32;
  EVP_PKEY_get_raw_private_key(key, kp.priv.data(), &len);
  len = 32;
  EVP_PKEY_get_raw_public_key(key, kp.pub.data(), &len);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  return kp;
}

// Start hashes these bytes, so two states can only agree when both were given the same header.
const Bytes kHeader{'W', 'A', 6, 3};

TEST(NoiseHandshake, PatternOf32BytesIsTheInitialHash) {
  NoiseHandshake hs;
  hs.Start(AsBytes(kNoiseStartPattern), kHeader);
  EXPECT_EQ(Bytes(hs.hash().begin(), hs.hash().end()), Sha256(AsBytes(kNoiseStartPattern), kHeader));

  NoiseHandshake other;
  // 28 bytes rather than 32, so the expected starting hash is the digest of the pattern, and the
  // header is hashed on top of that.
  const std::string_view short_pattern = "Noise_XX_25519_AESGCM_SHA256";
  other.Start(AsBytes(short_pattern), kHeader);
  EXPECT_EQ(Bytes(other.hash().begin(), other.hash().end()),
            Sha256(Sha256(AsBytes(short_pattern)), kHeader));
}

TEST(NoiseHandshake, NoncesCountPerPhaseAndRestartAfterMix) {
  NoiseHandshake hs;
  hs.Start(AsBytes(kNoiseStartPattern), kHeader);
  // Before any mixing, the key is the initial hash: the pattern itself.
  Bytes key(kNoiseStartPattern.begin(), kNoiseStartPattern.end());
  // Salt and key start out equal and part at the first mix, when each takes its own half of the
  // HKDF output.
  Bytes salt = key;
  for (int phase = 0; phase < 2; ++phase) {
    for (std::uint32_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(testing::Message() << "phase " << phase << " message " << i);
      // The hash as it stands before the call is the additional data of the message. It is copied
      // here because Encrypt moves the hash on.
      Bytes ad(hs.hash().begin(), hs.hash().end());
      Bytes plaintext = ToBytes("message " + std::to_string(i));
      Result<Bytes> ciphertext = hs.Encrypt(plaintext);
      ASSERT_TRUE(ciphertext);
      auto iv = NonceFromCounter(i);
      EXPECT_EQ(gcmutil::Decrypt(key, iv, *ciphertext, ad).value(), plaintext);
      // The hash absorbs the ciphertext, not the plaintext, so a receiver can follow it from the
      // wire bytes.
      EXPECT_EQ(Bytes(hs.hash().begin(), hs.hash().end()), Sha256(ad, *ciphertext));
    }
    Bytes input = ToBytes("shared secret");
    ASSERT_FALSE(hs.MixIntoKey(input));
    EXPECT_EQ(hs.counter(), 0u);
    // The salt chains the phases: phase 1 derives from the salt left by phase 0, so a mistake in
    // one mix shows in all later keys.
    Bytes derived = Hkdf64(salt, input);
    salt.assign(derived.begin(), derived.begin() + 32);
    key.assign(derived.begin() + 32, derived.end());
  }
  Result<TransportKeys> keys = hs.FinishKeys();
  ASSERT_TRUE(keys);
  // The final split feeds an empty input into the last salt. The first half is the write key, the
  // second the read key.
  Bytes final = Hkdf64(salt, {});
  EXPECT_EQ(keys->write_key, Bytes(final.begin(), final.begin() + 32));
  EXPECT_EQ(keys->read_key, Bytes(final.begin() + 32, final.end()));
}

TEST(NoiseHandshake, NonceLayout) {
  // The counter fills the last four of the twelve bytes, big-endian, behind eight zero bytes.
  auto iv = NonceFromCounter(0x01020304);
  EXPECT_EQ(HexEncode(iv), "000000000000000001020304");
}

// Both ends of an XX handshake drive the same symmetric state and must agree
// on every hash and on the transport keys.
TEST(NoiseHandshake, BothEndsOfXXAgree) {
  KeyPair client_eph = NewKeyPair(), server_eph = NewKeyPair();
  KeyPair client_static = NewKeyPair(), server_static = NewKeyPair();
  NoiseHandshake client, server;
  client.Start(AsBytes(kNoiseStartPattern), kHeader);
  server.Start(AsBytes(kNoiseStartPattern), kHeader);

  // -> e
  client.Authenticate(client_eph.pub);
  // Public keys sent in the clear are hashed by both ends, at the same place in the sequence.
  server.Authenticate(client_eph.pub);
  // <- e, ee, s, es, payload
  server.Authenticate(server_eph.pub);
  // The server's private key with the client's public key gives the same secret as the client's
  // later call with the roles swapped.
  ASSERT_FALSE(server.MixSharedSecretIntoKey(server_eph.priv, client_eph.pub));
  Bytes enc_static = server.Encrypt(server_static.pub).value();
  ASSERT_FALSE(server.MixSharedSecretIntoKey(server_static.priv, client_eph.pub));
  Bytes enc_cert = server.Encrypt(AsBytes("certificate")).value();

  client.Authenticate(server_eph.pub);
  ASSERT_FALSE(client.MixSharedSecretIntoKey(client_eph.priv, server_eph.pub));
  EXPECT_EQ(client.Decrypt(enc_static).value(), server_static.pub);
  ASSERT_FALSE(client.MixSharedSecretIntoKey(client_eph.priv, server_static.pub));
  EXPECT_EQ(AsString(client.Decrypt(enc_cert).value()), "certificate");
  // -> s, se, payload
  Bytes enc_client_static = client.Encrypt(client_static.pub).value();
  // The client's static key went out under the same key as the certificate. This mix changes the
  // key, so the payload opens only for a server that has mixed the same secret.
  ASSERT_FALSE(client.MixSharedSecretIntoKey(client_static.priv, server_eph.pub));
  Bytes enc_payload = client.Encrypt(AsBytes("client payload")).value();

  EXPECT_EQ(server.Decrypt(enc_client_static).value(), client_static.pub);
  ASSERT_FALSE(server.MixSharedSecretIntoKey(server_eph.priv, client_static.pub));
  EXPECT_EQ(AsString(server.Decrypt(enc_payload).value()), "client payload");

  EXPECT_EQ(Bytes(client.hash().begin(), client.hash().end()),
            Bytes(server.hash().begin(), server.hash().end()));
  TransportKeys ck = client.FinishKeys().value(), sk = server.FinishKeys().value();
  // FinishKeys does not know which end it serves: both get the same pair in the same order, so one
  // side has to use it crossed.
  EXPECT_EQ(ck.write_key, sk.write_key);
  EXPECT_EQ(ck.read_key, sk.read_key);
  EXPECT_NE(ck.write_key, ck.read_key);
}

TEST(NoiseHandshake, FailedDecryptKeepsHashButUsesNonce) {
  NoiseHandshake a, b;
  a.Start(AsBytes(kNoiseStartPattern), kHeader);
  b.Start(AsBytes(kNoiseStartPattern), kHeader);
  Bytes c0 = a.Encrypt(AsBytes("zero")).value();
  Bytes damaged = c0;
  // One flipped bit is enough for the authentication tag not to match.
  damaged[0] ^= 1;
  Bytes before(b.hash().begin(), b.hash().end());
  Result<Bytes> opened = b.Decrypt(damaged);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Is(gcmutil::kErrOpenFailed));
  EXPECT_EQ(Bytes(b.hash().begin(), b.hash().end()), before);
  EXPECT_EQ(b.counter(), 1u);
  // The nonce is spent, so even the intact ciphertext no longer opens.
  EXPECT_FALSE(b.Decrypt(c0).has_value());
}

TEST(NoiseHandshake, MixSharedSecretErrors) {
  KeyPair kp = NewKeyPair();
  struct Case {
    const char* name;
    Bytes priv, pub;
  };
  const Case cases[] = {
      {"short private key", Bytes(31, 1), kp.pub},
      {"short public key", kp.priv, Bytes(31, 1)},
      {"low-order public key", kp.priv, Bytes(32, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoiseHandshake hs;
    hs.Start(AsBytes(kNoiseStartPattern), kHeader);
    Error err = hs.MixSharedSecretIntoKey(c.priv, c.pub);
    ASSERT_TRUE(err);
    // A wrong length and a refused multiplication both have to surface under this one prefix.
    EXPECT_TRUE(err.Text().starts_with("failed to do x25519 scalar multiplication: ")) << err.Text();
  }
}

}  // namespace
}  // namespace rw::client::socket
