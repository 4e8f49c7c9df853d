#ifndef RW_SIGNAL_PROTOCOL_SIGNAL_MESSAGE_H_
#define RW_SIGNAL_PROTOCOL_SIGNAL_MESSAGE_H_

#include <array>
#include <cstdint>

#include "common/bytes.h"
#include "signal/ecc/djb_ec_key.h"
#include "signal/keys/identity.h"
#include "signal/keys/message_keys.h"
#include "signal/protocol/message_version.h"

namespace rw::signal::protocol {

inline constexpr std::size_t kMacSize = 8;

using MacKey = std::array<std::uint8_t, keys::kMacKeySize>;

// A normal pairwise message (wire type 2, the stanza's "msg"). Wire form:
//
//   1 byte      version byte (0x33)
//   n - 9       protobuf SignalMessage:
//                 ratchetKey = 1 (bytes, 33), counter = 2 (uint32),
//                 previousCounter = 3 (uint32), ciphertext = 4 (bytes)
//   8 bytes     MAC: HMAC-SHA256 under the message's MAC key of
//               sender identity (33) || receiver identity (33) || the bytes
//               before it, truncated to 8 bytes
//
// A parsed message is valid: version 2 or 3, ratchet key and ciphertext
// present, ratchet key decodable. A plain value.
class SignalMessage {
 public:
  int MessageVersion() const { return version_; }
  const ecc::DjbECPublicKey& SenderRatchetKey() const { return sender_ratchet_key_; }
  std::uint32_t Counter() const { return counter_; }
  std::uint32_t PreviousCounter() const { return previous_counter_; }
  const Bytes& Ciphertext() const { return ciphertext_; }

  // Recomputes the MAC over the version byte of the parsed version and a
  // canonical re-encoding of the parsed fields, and compares it with the
  // received one in constant time. Fails with kErrMismatchingMac.
  Error VerifyMac(const identity::Key& sender_identity, const identity::Key& receiver_identity,
                  const MacKey& mac_key) const;

  // The wire form, MAC included.
  const Bytes& Serialize() const { return serialized_; }
  int Type() const { return kWhisperType; }

  friend bool operator==(const SignalMessage&, const SignalMessage&) = default;

 private:
  friend Result<SignalMessage> NewSignalMessageFromBytes(ByteView serialized);
  friend Result<SignalMessage> NewSignalMessage(int version, std::uint32_t counter,
                                                std::uint32_t previous_counter,
                                                const MacKey& mac_key,
                                                const ecc::DjbECPublicKey& sender_ratchet_key,
                                                ByteView ciphertext,
                                                const identity::Key& sender_identity,
                                                const identity::Key& receiver_identity);

  int version_ = 0;
  Bytes ratchet_key_field_;  // as received: the MAC covers these bytes
  ecc::DjbECPublicKey sender_ratchet_key_;
  std::uint32_t counter_ = 0;
  std::uint32_t previous_counter_ = 0;
  Bytes ciphertext_;
  std::array<std::uint8_t, kMacSize> mac_{};
  Bytes serialized_;
};

// Reads the wire form. Errors: kErrInputTooSmall ("Input too small: " and the
// input) below 9 bytes; kErrInvalidProtobuf; kErrTooOldMessageVersion or
// kErrUnknownMessageVersion ("... <v> (normal message)"); kErrIncompleteMessage
// ("incomplete message (normal message)") without ratchet key or ciphertext;
// the key decoding errors of DecodePoint.
Result<SignalMessage> NewSignalMessageFromBytes(ByteView serialized);

// Builds and MACs a message. Fails only for a version that could not be read
// back.
Result<SignalMessage> NewSignalMessage(int version, std::uint32_t counter,
                                       std::uint32_t previous_counter, const MacKey& mac_key,
                                       const ecc::DjbECPublicKey& sender_ratchet_key,
                                       ByteView ciphertext, const identity::Key& sender_identity,
                                       const identity::Key& receiver_identity);

}  // namespace rw::signal::protocol

#endif  // RW_SIGNAL_PROTOCOL_SIGNAL_MESSAGE_H_
