#ifndef RW_SIGNAL_PROTOCOL_PREKEY_SIGNAL_MESSAGE_H_
#define RW_SIGNAL_PROTOCOL_PREKEY_SIGNAL_MESSAGE_H_

#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "signal/ecc/djb_ec_key.h"
#include "signal/keys/identity.h"
#include "signal/protocol/signal_message.h"

namespace rw::signal::protocol {

// A prekey message (wire type 3, the stanza's "pkmsg"): what an initiator sends
// until the peer answers, a normal message plus what the peer needs to build
// the session. Wire form (no MAC of its own; the inner message has one):
//
//   1 byte      version byte (0x33)
//   rest        protobuf PreKeySignalMessage:
//                 preKeyId = 1 (uint32, only when there is one), baseKey = 2 (bytes, 33),
//                 identityKey = 3 (bytes, 33), message = 4 (bytes, a whole SignalMessage),
//                 registrationId = 5 (uint32), signedPreKeyId = 6 (uint32)
//
// An absent or zero preKeyId means no one-time prekey. A plain value.
class PreKeySignalMessage {
 public:
  int MessageVersion() const { return version_; }
  std::uint32_t RegistrationID() const { return registration_id_; }
  // Absent when the message names no one-time prekey.
  std::optional<std::uint32_t> PreKeyID() const { return pre_key_id_; }
  std::uint32_t SignedPreKeyID() const { return signed_pre_key_id_; }
  const ecc::DjbECPublicKey& BaseKey() const { return base_key_; }
  const identity::Key& IdentityKey() const { return identity_key_; }
  const SignalMessage& WhisperMessage() const { return message_; }

  const Bytes& Serialize() const { return serialized_; }
  int Type() const { return kPreKeyType; }

  friend bool operator==(const PreKeySignalMessage&, const PreKeySignalMessage&) = default;

 private:
  friend Result<PreKeySignalMessage> NewPreKeySignalMessageFromBytes(ByteView serialized);
  friend Result<PreKeySignalMessage> NewPreKeySignalMessage(
      int version, std::uint32_t registration_id, std::optional<std::uint32_t> pre_key_id,
      std::uint32_t signed_pre_key_id, const ecc::DjbECPublicKey& base_key,
      const identity::Key& identity_key, const SignalMessage& message);

  int version_ = 0;
  std::uint32_t registration_id_ = 0;
  std::optional<std::uint32_t> pre_key_id_;
  std::uint32_t signed_pre_key_id_ = 0;
  ecc::DjbECPublicKey base_key_;
  identity::Key identity_key_;
  SignalMessage message_;
  Bytes serialized_;
};

// Reads the wire form. Errors: kErrPreKeyMessageTooShort below 2 bytes;
// kErrInvalidProtobuf; the version errors with "(prekey message)";
// kErrIncompleteMessage ("incomplete message (prekey message)") without base
// key, identity key or inner message; DecodePoint's errors; any error of
// reading the inner message.
Result<PreKeySignalMessage> NewPreKeySignalMessageFromBytes(ByteView serialized);

// Wraps a normal message. `pre_key_id` is written only when present. Fails only
// for a version that could not be read back.
Result<PreKeySignalMessage> NewPreKeySignalMessage(int version, std::uint32_t registration_id,
                                                   std::optional<std::uint32_t> pre_key_id,
                                                   std::uint32_t signed_pre_key_id,
                                                   const ecc::DjbECPublicKey& base_key,
                                                   const identity::Key& identity_key,
                                                   const SignalMessage& message);

}  // namespace rw::signal::protocol

#endif  // RW_SIGNAL_PROTOCOL_PREKEY_SIGNAL_MESSAGE_H_
