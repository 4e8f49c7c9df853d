/*
 * Steps a ratchet chain and derives the keys of the message at its current index. Neither method
 * changes the object, so the caller has to store what NextKey() returns to advance.
 */
#include "signal/keys/chain_key.h"

#include <algorithm>

#include "signal/kdf/hkdf.h"

namespace rw::signal::keys {

namespace {

constexpr std::uint8_t kMessageKeySeed = 0x01;
// Must differ from the message seed: otherwise the next chain key would equal the HKDF input of
// this message's keys.
constexpr std::uint8_t kChainKeySeed = 0x02;
constexpr std::string_view kMessageKeysInfo = "WhisperMessageKeys";

}  // namespace

ChainKey ChainKey::NextKey() const {
  std::array<std::uint8_t, 32> next = kdf::HmacSha256(key_, ByteView(&kChainKeySeed, 1));
  ChainKey out(next, index_ + 1);
  SecureWipe(next.data(), next.size());
  return out;
}

keys::MessageKeys ChainKey::MessageKeys() const {
  std::array<std::uint8_t, 32> seed = kdf::HmacSha256(key_, ByteView(&kMessageKeySeed, 1));
  constexpr std::size_t kTotal = kCipherKeySize + kMacKeySize + kIVSize;
  // 80 bytes of HKDF cannot fail: the limit is 8160.
  Bytes derived = kdf::DeriveSecrets(seed, {}, AsBytes(kMessageKeysInfo), kTotal).value();
  keys::MessageKeys out;
  // Bytes 0-31 are the cipher key, 32-63 the MAC key, 64-79 the IV; both ends must cut alike.
  auto at = derived.begin();
  std::copy_n(at, kCipherKeySize, out.cipher_key.begin());
  at += kCipherKeySize;
  std::copy_n(at, kMacKeySize, out.mac_key.begin());
  at += kMacKeySize;
  std::copy_n(at, kIVSize, out.iv.begin());
  out.index = index_;
  SecureWipe(seed.data(), seed.size());
  SecureWipe(derived.data(), derived.size());
  return out;
}

}  // namespace rw::signal::keys
