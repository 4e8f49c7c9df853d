/*
 * Generates Curve25519 key pairs, rebuilds them from stored private keys, and signs prekeys over
 * their serialised public key.
 */
#include "client/util/keys.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "signal/ecc/djb_ec_key.h"

namespace rw::client::keys {

KeyPair NewKeyPair() {
  KeyBytes priv{};
  // RAND_bytes returns 1 only on success; with anything else the buffer must not become a key.
  if (RAND_bytes(priv.data(), static_cast<int>(priv.size())) != 1) {
    std::fputs("fatal: failed to read random bytes for a new key pair\n", stderr);
    std::abort();
  }
  signal::ecc::Clamp(priv);
  KeyPair pair(signal::ecc::PublicFromPrivate(priv), priv);
  // The pair's destructor wipes the pair's own copy, not this local one.
  SecureWipe(priv.data(), priv.size());
  return pair;
}

std::vector<KeyPair> NewKeyPairs(std::size_t n) {
  std::vector<KeyPair> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(NewKeyPair());
  return out;
}

KeyPair NewKeyPairFromPrivateKey(const KeyBytes& priv) {
  return KeyPair(signal::ecc::PublicFromPrivate(priv), priv);
}

Signature KeyPair::Sign(const PreKey& prekey) const {
  signal::ecc::DjbECPublicKey pub_key(prekey.pub);
  return signal::ecc::CalculateSignature(signal::ecc::DjbECPrivateKey(priv),
                                         pub_key.Serialize());
}

PreKey KeyPair::CreateSignedPreKey(std::uint32_t key_id) const {
  PreKey prekey(NewKeyPair(), key_id);
  // Sign reads only the public key, so the signature can still be empty here.
  prekey.signature = Sign(prekey);
  return prekey;
}

}  // namespace rw::client::keys
