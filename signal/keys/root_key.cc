/*
 * Mixes a new Diffie-Hellman secret into the current root key, so that the result depends on both.
 * The object stays as it was; the caller has to keep the returned root for the following step.
 */
#include "signal/keys/root_key.h"

#include <algorithm>

#include "signal/kdf/hkdf.h"

namespace rw::signal::keys {

namespace {

constexpr std::string_view kRatchetInfo = "WhisperRatchet";

}  // namespace

Result<std::pair<RootKey, ChainKey>> RootKey::CreateChain(
    const ecc::DjbECPublicKey& their_ratchet_key, const ecc::ECKeyPair& our_ratchet_key) const {
  if (!our_ratchet_key.PrivateKey()) {
    return Unexpected(Error::New("create chain: our ratchet key pair has no private key"));
  }
  ecc::KeyBytes shared =
      kdf::CalculateSharedSecret(their_ratchet_key, *our_ratchet_key.PrivateKey());
  auto derived = kdf::DeriveSecrets(shared, key_, AsBytes(kRatchetInfo),
                                    kRootKeySize + kChainKeySize);
  // Wiped ahead of the error check so that both paths clear it.
  SecureWipe(shared.data(), shared.size());
  if (!derived) return Unexpected(Errorf("create chain: {}", derived.error()));
  RootKey::KeyBytes root{};
  ChainKey::KeyBytes chain{};
  std::copy_n(derived->begin(), kRootKeySize, root.begin());
  // Of the 64 bytes, 0-31 became the root and 32-63 start the chain.
  std::copy_n(derived->begin() + kRootKeySize, kChainKeySize, chain.begin());
  SecureWipe(derived->data(), derived->size());
  std::pair<RootKey, ChainKey> out{RootKey(root), ChainKey(chain, 0)};
  // The returned pair holds its own copies, so these can go.
  SecureWipe(root.data(), root.size());
  SecureWipe(chain.data(), chain.size());
  return out;
}

}  // namespace rw::signal::keys
