#ifndef RW_FUZZ_CERT_CHAIN_KEYS_H_
#define RW_FUZZ_CERT_CHAIN_KEYS_H_

// What cert_chain_fuzz and its seed generator agree on, so that the chains the
// generator signs verify in the target: the certificate authority's key pairs
// (made from fixed private keys), the server static key the leaf must carry and
// the time of the check.

#include <cstdint>

#include "client/util/keys.h"
#include "signal/ecc/djb_ec_key.h"

namespace rw::fuzz {

inline constexpr std::uint64_t kCertCheckUnixTime = 1'700'000'000;

// A clamped private key made from one byte pattern.
inline client::keys::KeyPair FixedKeyPair(std::uint8_t first) {
  client::keys::KeyBytes priv{};
  for (std::size_t i = 0; i < priv.size(); ++i) priv[i] = static_cast<std::uint8_t>(first + 7 * i);
  signal::ecc::Clamp(priv);
  return client::keys::NewKeyPairFromPrivateKey(priv);
}

inline client::keys::KeyPair CertRootKeyPair() { return FixedKeyPair(0x11); }
inline client::keys::KeyPair CertIntermediateKeyPair() { return FixedKeyPair(0x22); }
inline client::keys::KeyBytes CertServerStatic() { return FixedKeyPair(0x33).pub; }

}  // namespace rw::fuzz

#endif  // RW_FUZZ_CERT_CHAIN_KEYS_H_
