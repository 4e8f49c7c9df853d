#ifndef RW_SIGNAL_KEYS_ROOT_KEY_H_
#define RW_SIGNAL_KEYS_ROOT_KEY_H_

#include <array>
#include <cstdint>
#include <utility>

#include "common/bytes.h"
#include "signal/ecc/djb_ec_key.h"
#include "signal/keys/chain_key.h"

namespace rw::signal::keys {

inline constexpr std::size_t kRootKeySize = 32;

// The root of a session's ratchet. A plain value, wiped when it dies.
class RootKey {
 public:
  using KeyBytes = std::array<std::uint8_t, kRootKeySize>;

  RootKey() = default;
  explicit RootKey(const KeyBytes& key) : key_(key) {}
  RootKey(const RootKey&) = default;
  RootKey& operator=(const RootKey&) = default;
  ~RootKey() { SecureWipe(key_.data(), key_.size()); }

  const KeyBytes& Key() const { return key_; }

  // One Diffie-Hellman ratchet step: HKDF of DH(our private, their public) with
  // this key as salt and info "WhisperRatchet" gives the next root key and a
  // chain key with index 0.
  // Fails when our_ratchet_key has no private key.
  Result<std::pair<RootKey, ChainKey>> CreateChain(const ecc::DjbECPublicKey& their_ratchet_key,
                                                   const ecc::ECKeyPair& our_ratchet_key) const;

  friend bool operator==(const RootKey&, const RootKey&) = default;

 private:
  KeyBytes key_{};
};

}  // namespace rw::signal::keys

#endif  // RW_SIGNAL_KEYS_ROOT_KEY_H_
