#include "signal/ecc/djb_ec_key.h"

#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "signal/errors.h"
#include "signal/internal/openssl_util.h"

namespace rw::signal::ecc {

Bytes DjbECPublicKey::Serialize() const {
  Bytes out;
  out.reserve(1 + kKeySize);
  out.push_back(kDjbType);
  out.insert(out.end(), key_.begin(), key_.end());
  return out;
}

void Clamp(KeyBytes& scalar) {
  scalar[0] &= 0xF8;
  scalar[31] &= 0x7F;
  scalar[31] |= 0x40;
}

KeyBytes PublicFromPrivate(const KeyBytes& private_key) {
  // libsodium rather than an OpenSSL key object: building an EVP_PKEY per key
  // cost more than the multiplication itself, and a first prekey upload makes
  // hundreds of them. Both clamp the scalar the same way (RFC 7748), so a
  // stored key gives the same public key as before.
  static const bool sodium_ready = sodium_init() >= 0;
  if (!sodium_ready) std::abort();
  KeyBytes pub{};
  if (crypto_scalarmult_curve25519_base(pub.data(), private_key.data()) != 0) std::abort();
  return pub;
}

Result<DjbECPublicKey> DecodePoint(ByteView bytes, std::size_t offset) {
  if (offset >= bytes.size()) return Unexpected(kErrEmptyKey);
  std::uint8_t type = bytes[offset];
  if (type != kDjbType) return Unexpected(Errorf("{} {}", kErrBadKeyType, type));
  KeyBytes key{};
  ByteView rest = bytes.subspan(offset + 1);
  std::copy_n(rest.begin(), std::min(rest.size(), key.size()), key.begin());
  return DjbECPublicKey(key);
}

Result<ECKeyPair> GenerateKeyPair() {
  KeyBytes priv{};
  if (RAND_bytes(priv.data(), static_cast<int>(priv.size())) != 1) {
    return Unexpected(Errorf("read random bytes: {}", internal::TakeOpenSSLError()));
  }
  Clamp(priv);
  // libsodium's base-point multiplication runs on precomputed Edwards tables,
  // about twice as fast as a ladder; it clamps, which leaves this clamped
  // scalar as it is.
  static const bool sodium_ready = sodium_init() >= 0;
  if (!sodium_ready) std::abort();
  KeyBytes pub{};
  if (crypto_scalarmult_curve25519_base(pub.data(), priv.data()) != 0) {
    return Unexpected(Error::New("generate key pair: base-point multiplication failed"));
  }
  ECKeyPair pair{DjbECPublicKey(pub), DjbECPrivateKey(priv)};
  SecureWipe(priv.data(), priv.size());
  return pair;
}

}  // namespace rw::signal::ecc
