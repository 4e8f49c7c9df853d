/*
 * Keeps the symmetric state of a Noise handshake and derives keys from it. Start() sets hash, salt
 * and cipher key from the pattern; each mixing step then replaces salt and key through HKDF, while
 * Authenticate() folds every header and ciphertext into the hash. Encrypt() and Decrypt() bind
 * each message to that hash, so both ends must make matching calls in the same order or the next
 * open fails. FinishKeys() turns the last salt into the two transport keys.
 */
#include "client/socket/noise_handshake.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <stdexcept>

namespace rw::client::socket {

std::array<std::uint8_t, 12> NonceFromCounter(std::uint32_t counter) {
  std::array<std::uint8_t, 12> iv{};
  // For example, counter 258 (0x0102) gives iv[10] = 1 and iv[11] = 2, with the other bytes zero.
  iv[8] = static_cast<std::uint8_t>(counter >> 24);
  iv[9] = static_cast<std::uint8_t>(counter >> 16);
  iv[10] = static_cast<std::uint8_t>(counter >> 8);
  iv[11] = static_cast<std::uint8_t>(counter);
  return iv;
}

namespace {

bool HmacSHA256(ByteView key, ByteView data, std::uint8_t out[32]) {
  unsigned int len = 0;
  // OpenSSL wants a non-null key pointer even for an empty key.
  static const std::uint8_t kEmpty = 0;
  return HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
              data.data(), data.size(), out, &len) != nullptr &&
         len == 32;
}

Result<Bytes> X25519(ByteView private_key, ByteView public_key) {
  // crypto_scalarmult takes bare pointers and reads 32 bytes from each, so the lengths must be
  // checked here.
  if (private_key.size() != 32 || public_key.size() != 32) {
    return Unexpected(Errorf("bad key length (private {}, public {})", private_key.size(),
                             public_key.size()));
  }
  // libsodium's X25519 skips the public-key computation that loading a raw
  // private key into OpenSSL performs (half the cost of an agreement), and like
  // OpenSSL it refuses an all-zero result (a low-order public key).
  static const bool sodium_ready = sodium_init() >= 0;
  Bytes secret(32);
  if (!sodium_ready || crypto_scalarmult(secret.data(), private_key.data(), public_key.data()) != 0) {
    SecureWipe(secret.data(), secret.size());
    return Unexpected(Error::New("bad input point: low order point"));
  }
  return secret;
}

}  // namespace

Result<KeyPair32> ExtractAndExpand(ByteView salt, ByteView input) {
  // HKDF (RFC 5869) written out: PRK = HMAC(salt, input); T1 = HMAC(PRK, 0x01);
  // T2 = HMAC(PRK, T1 ‖ 0x02).
  std::uint8_t prk[32], t1[32], t2[32];
  if (!HmacSHA256(salt, input, prk)) return Unexpected(Error::New("failed to read write key: hkdf"));
  const std::uint8_t one = 0x01;
  if (!HmacSHA256(ByteView(prk, 32), ByteView(&one, 1), t1)) {
    SecureWipe(prk, sizeof(prk));
    return Unexpected(Error::New("failed to read write key: hkdf"));
  }
  // T1 and the block number: 32 + 1 = 33 bytes. The first block has no predecessor, so its input
  // was the single byte 0x01.
  std::uint8_t block[33];
  std::copy(t1, t1 + 32, block);
  block[32] = 0x02;
  bool ok = HmacSHA256(ByteView(prk, 32), ByteView(block, 33), t2);
  KeyPair32 out{Bytes(t1, t1 + 32), Bytes(t2, t2 + 32)};
  // `out` already holds its own copies. The result of the last HMAC is tested only after the
  // wipes, so they run on failure too.
  SecureWipe(prk, sizeof(prk));
  SecureWipe(t1, sizeof(t1));
  SecureWipe(t2, sizeof(t2));
  SecureWipe(block, sizeof(block));
  if (!ok) return Unexpected(Error::New("failed to read read key: hkdf"));
  return out;
}

NoiseHandshake::~NoiseHandshake() {
  // The salt is the one input FinishKeys() needs to derive both transport keys.
  SecureWipe(salt_.data(), salt_.size());
}

Error NoiseHandshake::SetKey(ByteView key) {
  Result<gcmutil::AESGCM> gcm = gcmutil::Prepare(key);
  if (!gcm) return gcm.error();
  // Reached only with a working cipher; a key that is refused leaves the previous one in place.
  key_.emplace(std::move(*gcm));
  return {};
}

void NoiseHandshake::Start(ByteView pattern, ByteView header) {
  if (pattern.size() == 32) {
    std::copy(pattern.begin(), pattern.end(), hash_.begin());
  } else {
    SHA256(pattern.data(), pattern.size(), hash_.data());
  }
  // Salt and key take the hash as it is before the header is mixed in, so Authenticate() has to
  // come last.
  salt_ = hash_;
  counter_ = 0;
  // A 32-byte key is always accepted; a failure here is a broken build.
  if (Error err = SetKey(hash_)) throw std::logic_error("noise start: " + err.Text());
  Authenticate(header);
}

void NoiseHandshake::Authenticate(ByteView data) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned int len = 0;
  // The old hash is read in full before the final call overwrites it. The chain stops at the first
  // failure, and freeing a null context is harmless.
  bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(md, hash_.data(), hash_.size()) == 1 &&
            EVP_DigestUpdate(md, data.data(), data.size()) == 1 &&
            EVP_DigestFinal_ex(md, hash_.data(), &len) == 1;
  EVP_MD_CTX_free(md);
  // Only an allocation failure gets here; there is no way to go on safely.
  if (!ok) throw std::runtime_error("noise authenticate: sha-256 failed");
}

Result<Bytes> NoiseHandshake::Encrypt(ByteView plaintext) {
  if (!key_) throw std::logic_error("noise handshake used before Start");
  // fetch_add returns the old value, so the first message under a key uses nonce 0.
  auto iv = NonceFromCounter(counter_.fetch_add(1));
  Result<Bytes> ciphertext = key_->Seal(iv, plaintext, hash_);
  if (!ciphertext) return ciphertext;
  // Comes after Seal, which needs the hash from before this message; the peer opens with that same
  // value.
  Authenticate(*ciphertext);
  return ciphertext;
}

Result<Bytes> NoiseHandshake::Decrypt(ByteView ciphertext) {
  if (!key_) throw std::logic_error("noise handshake used before Start");
  auto iv = NonceFromCounter(counter_.fetch_add(1));
  // Uses the hash from before this ciphertext, matching what the sender sealed with.
  Result<Bytes> plaintext = key_->Open(iv, ciphertext, hash_);
  if (plaintext) Authenticate(ciphertext);
  return plaintext;
}

Error NoiseHandshake::MixSharedSecretIntoKey(ByteView private_key, ByteView public_key) {
  Result<Bytes> secret = X25519(private_key, public_key);
  if (!secret) return Errorf("failed to do x25519 scalar multiplication: {}", secret.error());
  Error err = MixIntoKey(*secret);
  // Wiped before the error is looked at, so the shared secret is cleared whether or not the mixing
  // worked.
  SecureWipe(secret->data(), secret->size());
  return err;
}

Error NoiseHandshake::MixIntoKey(ByteView data) {
  // Nonces count per key, and the key set below is a new one.
  counter_ = 0;
  Result<KeyPair32> keys = ExtractAndExpand(salt_, data);
  if (!keys) return Errorf("failed to extract keys for mixing: {}", keys.error());
  // The first half becomes the next salt and the second the cipher key, so each mix depends on all
  // the earlier ones.
  std::copy(keys->first.begin(), keys->first.end(), salt_.begin());
  Error err = SetKey(keys->second);
  SecureWipe(keys->first.data(), keys->first.size());
  SecureWipe(keys->second.data(), keys->second.size());
  if (err) return Errorf("failed to create new cipher while mixing keys: {}", err);
  return {};
}

Result<TransportKeys> NoiseHandshake::FinishKeys() const {
  // Changes no state, so calling it again before another mix gives the same pair.
  Result<KeyPair32> keys = ExtractAndExpand(salt_, {});
  if (!keys) return Unexpected(Errorf("failed to extract final keys: {}", keys.error()));
  return TransportKeys{std::move(keys->first), std::move(keys->second)};
}

}  // namespace rw::client::socket
