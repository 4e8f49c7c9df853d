#ifndef RW_SIGNAL_GROUPS_SENDER_KEY_STATE_H_
#define RW_SIGNAL_GROUPS_SENDER_KEY_STATE_H_

#include <array>
#include <cstdint>
#include <deque>
#include <optional>

#include "common/bytes.h"
#include "signal/ecc/djb_ec_key.h"

namespace rw::signal::groups {

// Held-back message keys per sender-key state; beyond this the oldest go.
inline constexpr std::size_t kMaxMessageKeys = 2000;

using KeyBytes = std::array<std::uint8_t, 32>;

// The keys of one group message: AES-256-CBC IV and key, derived from `seed`.
// Wiped when they die.
struct SenderMessageKey {
  std::uint32_t iteration = 0;
  std::array<std::uint8_t, 16> iv{};
  KeyBytes cipher_key{};
  KeyBytes seed{};

  SenderMessageKey() = default;
  SenderMessageKey(const SenderMessageKey&) = default;
  SenderMessageKey& operator=(const SenderMessageKey&) = default;
  ~SenderMessageKey();

  friend bool operator==(const SenderMessageKey&, const SenderMessageKey&) = default;
};

// One step of a sender's chain. A plain value, wiped when it dies.
class SenderChainKey {
 public:
  SenderChainKey() = default;
  SenderChainKey(std::uint32_t iteration, const KeyBytes& chain_key)
      : iteration_(iteration), chain_key_(chain_key) {}
  SenderChainKey(const SenderChainKey&) = default;
  SenderChainKey& operator=(const SenderChainKey&) = default;
  ~SenderChainKey() { SecureWipe(chain_key_.data(), chain_key_.size()); }

  std::uint32_t Iteration() const { return iteration_; }
  const KeyBytes& ChainKey() const { return chain_key_; }

  // seed = HMAC-SHA256(chain key, 0x01); HKDF of the seed without salt, info
  // "WhisperGroup", 48 bytes: IV (16), then cipher key (32). Iteration as ours.
  SenderMessageKey MessageKey() const;
  // HMAC-SHA256(chain key, 0x02), iteration + 1.
  SenderChainKey Next() const;

  friend bool operator==(const SenderChainKey&, const SenderChainKey&) = default;

 private:
  std::uint32_t iteration_ = 0;
  KeyBytes chain_key_{};
};

// One sender's key for one group: its chain, the public half of its signing
// key (and the private half for our own), and the keys held back for skipped
// iterations, oldest first. A plain value; not thread-safe.
class SenderKeyState {
 public:
  SenderKeyState() = default;
  SenderKeyState(std::uint32_t key_id, const SenderChainKey& chain_key,
                 const ecc::ECKeyPair& signing_key)
      : key_id_(key_id), chain_key_(chain_key), signing_key_(signing_key) {}
  // Another sender's state: only the public half of its signing key.
  SenderKeyState(std::uint32_t key_id, const SenderChainKey& chain_key,
                 const ecc::DjbECPublicKey& signing_public)
      : key_id_(key_id), chain_key_(chain_key), signing_key_(signing_public, std::nullopt) {}

  std::uint32_t KeyID() const { return key_id_; }
  const SenderChainKey& ChainKey() const { return chain_key_; }
  void SetChainKey(const SenderChainKey& chain_key) { chain_key_ = chain_key; }
  const ecc::ECKeyPair& SigningKey() const { return signing_key_; }

  const std::deque<SenderMessageKey>& MessageKeys() const { return message_keys_; }
  // Nullptr when no key of that iteration is held back.
  const SenderMessageKey* FindMessageKey(std::uint32_t iteration) const;
  // Appends; the oldest goes when there are then more than kMaxMessageKeys.
  void AddMessageKey(const SenderMessageKey& key);
  // Removes the held-back key of that iteration, if any.
  void RemoveMessageKey(std::uint32_t iteration);

  friend bool operator==(const SenderKeyState&, const SenderKeyState&) = default;

 private:
  std::uint32_t key_id_ = 0;
  SenderChainKey chain_key_;
  ecc::ECKeyPair signing_key_;
  std::deque<SenderMessageKey> message_keys_;
};

}  // namespace rw::signal::groups

#endif  // RW_SIGNAL_GROUPS_SENDER_KEY_STATE_H_
