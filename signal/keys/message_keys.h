#ifndef RW_SIGNAL_KEYS_MESSAGE_KEYS_H_
#define RW_SIGNAL_KEYS_MESSAGE_KEYS_H_

#include <array>
#include <cstdint>

#include "common/bytes.h"

namespace rw::signal::keys {

inline constexpr std::size_t kCipherKeySize = 32;
inline constexpr std::size_t kMacKeySize = 32;
inline constexpr std::size_t kIVSize = 16;

// The keys of one message: AES-256-CBC key, HMAC key and IV, and the counter of
// the message they belong to. Wiped when they die.
struct MessageKeys {
  std::array<std::uint8_t, kCipherKeySize> cipher_key{};
  std::array<std::uint8_t, kMacKeySize> mac_key{};
  std::array<std::uint8_t, kIVSize> iv{};
  std::uint32_t index = 0;

  MessageKeys() = default;
  MessageKeys(const MessageKeys&) = default;
  MessageKeys& operator=(const MessageKeys&) = default;
  ~MessageKeys() {
    SecureWipe(cipher_key.data(), cipher_key.size());
    SecureWipe(mac_key.data(), mac_key.size());
    SecureWipe(iv.data(), iv.size());
  }

  friend bool operator==(const MessageKeys&, const MessageKeys&) = default;
};

}  // namespace rw::signal::keys

#endif  // RW_SIGNAL_KEYS_MESSAGE_KEYS_H_
