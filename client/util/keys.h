#ifndef RW_CLIENT_UTIL_KEYS_H_
#define RW_CLIENT_UTIL_KEYS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "signal/ecc/curve.h"

// The client's plain Curve25519 key pairs: the device's identity, Noise and
// prekeys, the Noise ephemeral key and the pairing signatures. Signatures are
// the Signal library's, so both sides of the code sign alike.
namespace rw::client::keys {

using KeyBytes = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

struct PreKey;

// A Curve25519 key pair. The private half is wiped when the pair dies.
struct KeyPair {
  KeyBytes pub{};
  KeyBytes priv{};

  KeyPair() = default;
  KeyPair(const KeyBytes& pub_key, const KeyBytes& priv_key) : pub(pub_key), priv(priv_key) {}
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair() { SecureWipe(priv.data(), priv.size()); }

  // Signs 0x05 followed by the prekey's 32-byte public key (its serialised
  // form) with this pair's private key.
  Signature Sign(const PreKey& prekey) const;
  // A fresh key pair with this key ID, signed by this pair.
  PreKey CreateSignedPreKey(std::uint32_t key_id) const;

  friend bool operator==(const KeyPair&, const KeyPair&) = default;
};

// A prekey: a key pair, its ID and, for a signed prekey, the signature by the
// identity key (absent for one-time prekeys).
struct PreKey : KeyPair {
  std::uint32_t key_id = 0;
  std::optional<Signature> signature;

  PreKey() = default;
  PreKey(KeyPair pair, std::uint32_t id, std::optional<Signature> sig = std::nullopt)
      : KeyPair(std::move(pair)), key_id(id), signature(sig) {}

  friend bool operator==(const PreKey&, const PreKey&) = default;
};

// 32 random bytes, clamped. A failure of the random source ends the process:
// no caller could go on without keys.
KeyPair NewKeyPair();

// `n` fresh key pairs. Pure CPU (about 25 µs a pair): a large batch belongs on
// a worker thread, not on the io thread.
std::vector<KeyPair> NewKeyPairs(std::size_t n);

// The pair of a stored private key; the key is used as given, without clamping.
KeyPair NewKeyPairFromPrivateKey(const KeyBytes& priv);

}  // namespace rw::client::keys

#endif  // RW_CLIENT_UTIL_KEYS_H_
