#ifndef RW_SIGNAL_RATCHET_RATCHET_H_
#define RW_SIGNAL_RATCHET_RATCHET_H_

#include <optional>

#include "common/result.h"
#include "signal/ecc/djb_ec_key.h"
#include "signal/keys/chain_key.h"
#include "signal/keys/identity.h"
#include "signal/keys/root_key.h"

// The X3DH agreement that starts a session. Both sides derive the same root
// and chain key from
//
//   32 bytes 0xFF || DH(IKa, SPKb) || DH(EKa, IKb) || DH(EKa, SPKb) [|| DH(EKa, OPKb)]
//
// (a the initiator, b the responder; IK identity, EK base, SPK signed prekey,
// OPK the optional one-time prekey) through HKDF-SHA256 without salt, info
// "WhisperText", 64 bytes: root key, then chain key with index 0.
namespace rw::signal::ratchet {

// The initiator's side (ours from a prekey bundle).
struct SenderParameters {
  identity::KeyPair our_identity_key;
  ecc::ECKeyPair our_base_key;
  identity::Key their_identity_key;
  ecc::DjbECPublicKey their_signed_pre_key;
  std::optional<ecc::DjbECPublicKey> their_one_time_pre_key;
  ecc::DjbECPublicKey their_ratchet_key;
};

// The responder's side (ours from a prekey message).
struct ReceiverParameters {
  identity::KeyPair our_identity_key_pair;
  ecc::ECKeyPair our_signed_pre_key;
  std::optional<ecc::ECKeyPair> our_one_time_pre_key;
  ecc::ECKeyPair our_ratchet_key;
  ecc::DjbECPublicKey their_base_key;
  identity::Key their_identity_key;
};

struct SessionKeys {
  keys::RootKey root_key;
  keys::ChainKey chain_key;
};

// Fail only when a key pair of ours lacks its private key.
Result<SessionKeys> CalculateSenderSession(const SenderParameters& parameters);
Result<SessionKeys> CalculateReceiverSession(const ReceiverParameters& parameters);

}  // namespace rw::signal::ratchet

#endif  // RW_SIGNAL_RATCHET_RATCHET_H_
