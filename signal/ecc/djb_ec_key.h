#ifndef RW_SIGNAL_ECC_DJB_EC_KEY_H_
#define RW_SIGNAL_ECC_DJB_EC_KEY_H_

#include <array>
#include <cstdint>
#include <optional>

#include "common/bytes.h"

namespace rw::signal::ecc {

// The key-type byte in front of every serialised Curve25519 public key.
inline constexpr std::uint8_t kDjbType = 0x05;

inline constexpr std::size_t kKeySize = 32;

using KeyBytes = std::array<std::uint8_t, kKeySize>;

// A Curve25519 public key: the 32-byte Montgomery u-coordinate. A plain value.
class DjbECPublicKey {
 public:
  DjbECPublicKey() = default;
  explicit DjbECPublicKey(const KeyBytes& key) : key_(key) {}

  // The bare 32 key bytes.
  const KeyBytes& PublicKey() const { return key_; }
  // The 33-byte form: the type byte, then the key.
  Bytes Serialize() const;
  std::uint8_t Type() const { return kDjbType; }

  friend bool operator==(const DjbECPublicKey&, const DjbECPublicKey&) = default;

 private:
  KeyBytes key_{};
};

// A clamped Curve25519 scalar. The bytes are wiped when the key dies.
class DjbECPrivateKey {
 public:
  DjbECPrivateKey() = default;
  explicit DjbECPrivateKey(const KeyBytes& key) : key_(key) {}
  DjbECPrivateKey(const DjbECPrivateKey&) = default;
  DjbECPrivateKey& operator=(const DjbECPrivateKey&) = default;
  ~DjbECPrivateKey() { SecureWipe(key_.data(), key_.size()); }

  const KeyBytes& PrivateKey() const { return key_; }
  // The 32 bytes, no type byte.
  Bytes Serialize() const { return Bytes(key_.begin(), key_.end()); }
  std::uint8_t Type() const { return kDjbType; }

  friend bool operator==(const DjbECPrivateKey&, const DjbECPrivateKey&) = default;

 private:
  KeyBytes key_{};
};

// Djb keys are the only public and private key kinds there are, so the abstract
// key names stand for them rather than for a virtual base.
using ECPublicKeyable = DjbECPublicKey;
using ECPrivateKeyable = DjbECPrivateKey;

// A public key and, for our own pairs, the private key. Receiver chains carry
// only the peer's public key.
class ECKeyPair {
 public:
  ECKeyPair() = default;
  ECKeyPair(DjbECPublicKey pub, std::optional<DjbECPrivateKey> priv)
      : public_key_(pub), private_key_(std::move(priv)) {}

  const DjbECPublicKey& PublicKey() const { return public_key_; }
  // Absent for a pair that only carries a peer's public key.
  const std::optional<DjbECPrivateKey>& PrivateKey() const { return private_key_; }

  friend bool operator==(const ECKeyPair&, const ECKeyPair&) = default;

 private:
  DjbECPublicKey public_key_;
  std::optional<DjbECPrivateKey> private_key_;
};

// Clamps 32 random bytes into a Curve25519 scalar.
void Clamp(KeyBytes& scalar);

// The X25519 base-point multiple of `private_key`. The bytes are used as given:
// the multiplication clamps its own copy, as RFC 7748 says.
KeyBytes PublicFromPrivate(const KeyBytes& private_key);

// Reads a serialised public key at `offset`: the type byte must be 5, the key is
// the up to 32 bytes after it with a missing tail zero-filled. Errors: "bad key
// type <n>" for another type byte, kErrEmptyKey when nothing is at the offset.
Result<DjbECPublicKey> DecodePoint(ByteView bytes, std::size_t offset = 0);

// A fresh key pair from the system's cryptographic random source. A failure of
// the random source is returned.
Result<ECKeyPair> GenerateKeyPair();

}  // namespace rw::signal::ecc

#endif  // RW_SIGNAL_ECC_DJB_EC_KEY_H_
