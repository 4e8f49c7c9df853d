#ifndef RW_SIGNAL_PROTOCOL_SENDER_KEY_MESSAGE_H_
#define RW_SIGNAL_PROTOCOL_SENDER_KEY_MESSAGE_H_

#include <array>
#include <cstdint>

#include "common/bytes.h"
#include "signal/ecc/curve.h"
#include "signal/ecc/djb_ec_key.h"
#include "signal/keys/chain_key.h"
#include "signal/protocol/message_version.h"

namespace rw::signal::protocol {

// A group message (wire type 4, the content of an "skmsg" node). Wire form:
//
//   1 byte      version byte (0x33)
//   n - 65      protobuf SenderKeyMessage:
//                 id = 1 (uint32, key ID), iteration = 2 (uint32), ciphertext = 3 (bytes)
//   64 bytes    signature (CalculateSignature) by the sender's signing key over
//               the bytes before it
//
// A parsed message has version 2 or 3 and a ciphertext. A plain value.
class SenderKeyMessage {
 public:
  int MessageVersion() const { return version_; }
  std::uint32_t KeyID() const { return key_id_; }
  std::uint32_t Iteration() const { return iteration_; }
  const Bytes& Ciphertext() const { return ciphertext_; }
  const ecc::Signature& Signature() const { return signature_; }

  // True when the signature verifies under `signing_key` over the version byte
  // of the parsed version and a re-encoding of the parsed fields.
  bool VerifySignature(const ecc::DjbECPublicKey& signing_key) const;

  // The wire form, signature included.
  const Bytes& SignedSerialize() const { return serialized_; }
  int Type() const { return kSenderKeyType; }

  friend bool operator==(const SenderKeyMessage&, const SenderKeyMessage&) = default;

 private:
  friend Result<SenderKeyMessage> NewSenderKeyMessageFromBytes(ByteView serialized);
  friend SenderKeyMessage NewSenderKeyMessage(std::uint32_t key_id, std::uint32_t iteration,
                                              ByteView ciphertext,
                                              const ecc::DjbECPrivateKey& signing_key);

  int version_ = 0;
  std::uint32_t key_id_ = 0;
  std::uint32_t iteration_ = 0;
  Bytes ciphertext_;
  ecc::Signature signature_{};
  Bytes serialized_;
};

// Reads the wire form. Errors: kErrInputTooSmall ("Input too small: " and the
// input) below 65 bytes; kErrInvalidProtobuf; the version errors with
// "(sender key message)"; "incomplete message (sender key message)" without
// ciphertext.
Result<SenderKeyMessage> NewSenderKeyMessageFromBytes(ByteView serialized);

// A version-3 message signed with `signing_key`.
SenderKeyMessage NewSenderKeyMessage(std::uint32_t key_id, std::uint32_t iteration,
                                     ByteView ciphertext, const ecc::DjbECPrivateKey& signing_key);

// A sender's key for a group as handed to each recipient inside a pairwise
// message. Wire form, without signature:
//
//   1 byte      version byte (0x33)
//   rest        protobuf SenderKeyDistributionMessage:
//                 id = 1 (uint32), iteration = 2 (uint32), chainKey = 3 (bytes, 32),
//                 signingKey = 4 (bytes, the 33-byte public key)
//
// A plain value.
class SenderKeyDistributionMessage {
 public:
  int MessageVersion() const { return version_; }
  std::uint32_t ID() const { return id_; }
  std::uint32_t Iteration() const { return iteration_; }
  const keys::ChainKey::KeyBytes& ChainKey() const { return chain_key_; }
  const ecc::DjbECPublicKey& SignatureKey() const { return signing_key_; }

  const Bytes& Serialize() const { return serialized_; }

  friend bool operator==(const SenderKeyDistributionMessage&,
                         const SenderKeyDistributionMessage&) = default;

 private:
  friend Result<SenderKeyDistributionMessage> NewSenderKeyDistributionMessageFromBytes(
      ByteView serialized);
  friend SenderKeyDistributionMessage NewSenderKeyDistributionMessage(
      std::uint32_t id, std::uint32_t iteration, const keys::ChainKey::KeyBytes& chain_key,
      const ecc::DjbECPublicKey& signing_key);

  int version_ = 0;
  std::uint32_t id_ = 0;
  std::uint32_t iteration_ = 0;
  keys::ChainKey::KeyBytes chain_key_{};
  ecc::DjbECPublicKey signing_key_;
  Bytes serialized_;
};

// Reads the wire form. Errors: kErrDistributionMessageTooShort below 2 bytes;
// kErrInvalidProtobuf; the version errors with "(sender key distribution)";
// "incomplete message (sender key distribution)" without chain key or signing
// key; kErrBadKeyLength for a chain key that is not 32 bytes; DecodePoint's
// errors for the signing key.
Result<SenderKeyDistributionMessage> NewSenderKeyDistributionMessageFromBytes(ByteView serialized);

// A version-3 distribution message.
SenderKeyDistributionMessage NewSenderKeyDistributionMessage(
    std::uint32_t id, std::uint32_t iteration, const keys::ChainKey::KeyBytes& chain_key,
    const ecc::DjbECPublicKey& signing_key);

}  // namespace rw::signal::protocol

#endif  // RW_SIGNAL_PROTOCOL_SENDER_KEY_MESSAGE_H_
