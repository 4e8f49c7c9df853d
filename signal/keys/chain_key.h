#ifndef RW_SIGNAL_KEYS_CHAIN_KEY_H_
#define RW_SIGNAL_KEYS_CHAIN_KEY_H_

#include <array>
#include <cstdint>

#include "common/bytes.h"
#include "signal/keys/message_keys.h"

namespace rw::signal::keys {

inline constexpr std::size_t kChainKeySize = 32;

// One step of a ratchet chain: the 32-byte key and the counter of the next
// message key it yields. A plain value, wiped when it dies.
class ChainKey {
 public:
  using KeyBytes = std::array<std::uint8_t, kChainKeySize>;

  ChainKey() = default;
  ChainKey(const KeyBytes& key, std::uint32_t index) : key_(key), index_(index) {}
  ChainKey(const ChainKey&) = default;
  ChainKey& operator=(const ChainKey&) = default;
  ~ChainKey() { SecureWipe(key_.data(), key_.size()); }

  const KeyBytes& Key() const { return key_; }
  std::uint32_t Index() const { return index_; }

  // The next chain key: HMAC-SHA256(key, 0x02), index + 1.
  ChainKey NextKey() const;
  // The message keys of counter Index(): HKDF of HMAC-SHA256(key, 0x01) with
  // info "WhisperMessageKeys", split 32 / 32 / 16.
  keys::MessageKeys MessageKeys() const;

  friend bool operator==(const ChainKey&, const ChainKey&) = default;

 private:
  KeyBytes key_{};
  std::uint32_t index_ = 0;
};

}  // namespace rw::signal::keys

#endif  // RW_SIGNAL_KEYS_CHAIN_KEY_H_
