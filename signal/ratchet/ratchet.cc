/*
 * Computes the first root and chain key of a session for either side. Each entry point checks that
 * the private keys it needs exist, collects the shared secrets behind a fixed prefix, and hands
 * the buffer to Derive, which turns it into keys and wipes it. Both functions must append in the
 * same order, since the derivation depends on each byte's position.
 */
#include "signal/ratchet/ratchet.h"

#include <algorithm>

#include "signal/kdf/hkdf.h"

namespace rw::signal::ratchet {

namespace {

constexpr std::string_view kInitialInfo = "WhisperText";
constexpr std::size_t kDiscontinuitySize = 32;

// Appends DH(private, public) to the secrets.
void Agree(Bytes& secrets, const ecc::DjbECPrivateKey& ours, const ecc::DjbECPublicKey& theirs) {
  ecc::KeyBytes shared = kdf::CalculateSharedSecret(theirs, ours);
  secrets.insert(secrets.end(), shared.begin(), shared.end());
  SecureWipe(shared.data(), shared.size());
}

// Consumes secrets: the buffer is wiped before the result is checked, so it is cleared on failure
// as well. Of the 64 derived bytes, 0 to 31 become the root key and 32 to 63 the chain key.
Result<SessionKeys> Derive(Bytes& secrets) {
  auto derived = kdf::DeriveSecrets(secrets, {}, AsBytes(kInitialInfo),
                                    keys::kRootKeySize + keys::kChainKeySize);
  SecureWipe(secrets.data(), secrets.size());
  if (!derived) return Unexpected(derived.error());
  keys::RootKey::KeyBytes root{};
  keys::ChainKey::KeyBytes chain{};
  std::copy_n(derived->begin(), root.size(), root.begin());
  std::copy_n(derived->begin() + root.size(), chain.size(), chain.begin());
  SecureWipe(derived->data(), derived->size());
  SessionKeys out{keys::RootKey(root), keys::ChainKey(chain, 0)};
  SecureWipe(root.data(), root.size());
  SecureWipe(chain.data(), chain.size());
  return out;
}

Error NoPrivateKey(std::string_view which) {
  return Errorf("calculate session: our {} has no private key", which);
}

}  // namespace

Result<SessionKeys> CalculateSenderSession(const SenderParameters& p) {
  if (!p.our_base_key.PrivateKey()) return Unexpected(NoPrivateKey("base key"));
  const ecc::DjbECPrivateKey& base = *p.our_base_key.PrivateKey();
  Bytes secrets(kDiscontinuitySize, 0xFF);
  // Space for all four agreements up front keeps the appends from reallocating, which would leave
  // unwiped copies of secrets in freed memory.
  secrets.reserve(kDiscontinuitySize + 4 * ecc::kKeySize);
  Agree(secrets, p.our_identity_key.PrivateKey(), p.their_signed_pre_key);
  Agree(secrets, base, p.their_identity_key.PublicKey());
  Agree(secrets, base, p.their_signed_pre_key);
  if (p.their_one_time_pre_key) Agree(secrets, base, *p.their_one_time_pre_key);
  return Derive(secrets);
}

Result<SessionKeys> CalculateReceiverSession(const ReceiverParameters& p) {
  if (!p.our_signed_pre_key.PrivateKey()) return Unexpected(NoPrivateKey("signed prekey"));
  // A missing one-time prekey is fine, but one given without its private half is an error;
  // skipping it would derive keys that differ from the initiator's.
  if (p.our_one_time_pre_key && !p.our_one_time_pre_key->PrivateKey()) {
    return Unexpected(NoPrivateKey("one-time prekey"));
  }
  const ecc::DjbECPrivateKey& signed_pre_key = *p.our_signed_pre_key.PrivateKey();
  Bytes secrets(kDiscontinuitySize, 0xFF);
  secrets.reserve(kDiscontinuitySize + 4 * ecc::kKeySize);
  // Mirrors the sender line by line with private and public halves exchanged; X25519 gives the
  // same secret from either end.
  Agree(secrets, signed_pre_key, p.their_identity_key.PublicKey());
  Agree(secrets, p.our_identity_key_pair.PrivateKey(), p.their_base_key);
  Agree(secrets, signed_pre_key, p.their_base_key);
  if (p.our_one_time_pre_key) Agree(secrets, *p.our_one_time_pre_key->PrivateKey(), p.their_base_key);
  return Derive(secrets);
}

}  // namespace rw::signal::ratchet
