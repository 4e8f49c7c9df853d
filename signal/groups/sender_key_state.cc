/*
 * Derives per-message keys from a sender's chain key and keeps the keys of skipped iterations. Two
 * HMACs of one chain key, with different one-byte inputs, give the seed of this iteration's
 * message key and the chain key of the next. MessageKey() has to be taken before the state moves
 * on to Next(), since the HMAC cannot be run backwards.
 */
#include "signal/groups/sender_key_state.h"

#include <algorithm>

#include "signal/kdf/hkdf.h"

namespace rw::signal::groups {

namespace {

constexpr std::uint8_t kMessageKeySeed = 0x01;
constexpr std::uint8_t kChainKeySeed = 0x02;
constexpr std::string_view kGroupInfo = "WhisperGroup";

}  // namespace

SenderMessageKey::~SenderMessageKey() {
  SecureWipe(iv.data(), iv.size());
  SecureWipe(cipher_key.data(), cipher_key.size());
  SecureWipe(seed.data(), seed.size());
}

SenderMessageKey SenderChainKey::MessageKey() const {
  SenderMessageKey out;
  out.iteration = iteration_;
  out.seed = kdf::HmacSha256(chain_key_, ByteView(&kMessageKeySeed, 1));
  // 48 bytes of HKDF cannot fail: the limit is 8160.
  Bytes derived =
      kdf::DeriveSecrets(out.seed, {}, AsBytes(kGroupInfo), out.iv.size() + out.cipher_key.size())
          .value();
  // Bytes 0-15 are the IV and 16-47 the cipher key; the pairwise chain in keys/chain_key.cc puts
  // its cipher key first.
  std::copy_n(derived.begin(), out.iv.size(), out.iv.begin());
  std::copy_n(derived.begin() + out.iv.size(), out.cipher_key.size(), out.cipher_key.begin());
  SecureWipe(derived.data(), derived.size());
  return out;
}

SenderChainKey SenderChainKey::Next() const {
  KeyBytes next = kdf::HmacSha256(chain_key_, ByteView(&kChainKeySeed, 1));
  SenderChainKey out(iteration_ + 1, next);
  SecureWipe(next.data(), next.size());
  return out;
}

const SenderMessageKey* SenderKeyState::FindMessageKey(std::uint32_t iteration) const {
  auto it = std::find_if(message_keys_.begin(), message_keys_.end(),
                         [&](const SenderMessageKey& k) { return k.iteration == iteration; });
  // Points into the deque: copy the key before RemoveMessageKey erases it.
  return it == message_keys_.end() ? nullptr : &*it;
}

void SenderKeyState::AddMessageKey(const SenderMessageKey& key) {
  // Duplicates are not checked; lookup and removal both act on the oldest match.
  message_keys_.push_back(key);
  while (message_keys_.size() > kMaxMessageKeys) message_keys_.pop_front();
}

void SenderKeyState::RemoveMessageKey(std::uint32_t iteration) {
  auto it = std::find_if(message_keys_.begin(), message_keys_.end(),
                         [&](const SenderMessageKey& k) { return k.iteration == iteration; });
  if (it != message_keys_.end()) message_keys_.erase(it);
}

}  // namespace rw::signal::groups
