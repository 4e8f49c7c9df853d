#ifndef RW_SIGNAL_PROTOCOL_CIPHERTEXT_MESSAGE_H_
#define RW_SIGNAL_PROTOCOL_CIPHERTEXT_MESSAGE_H_

#include <variant>

#include "signal/protocol/prekey_signal_message.h"
#include "signal/protocol/signal_message.h"

namespace rw::signal::protocol {

// What the session cipher's Encrypt produces: a prekey message while the
// session waits for the peer's first answer, a normal message afterwards.
class CiphertextMessage {
 public:
  explicit CiphertextMessage(SignalMessage message) : message_(std::move(message)) {}
  explicit CiphertextMessage(PreKeySignalMessage message) : message_(std::move(message)) {}

  // kWhisperType or kPreKeyType.
  int Type() const {
    return std::holds_alternative<SignalMessage>(message_) ? kWhisperType : kPreKeyType;
  }
  // The wire form.
  const Bytes& Serialize() const {
    return std::visit([](const auto& m) -> const Bytes& { return m.Serialize(); }, message_);
  }
  // Nullptr when the message is of the other type.
  const SignalMessage* AsSignalMessage() const { return std::get_if<SignalMessage>(&message_); }
  const PreKeySignalMessage* AsPreKeySignalMessage() const {
    return std::get_if<PreKeySignalMessage>(&message_);
  }

 private:
  std::variant<SignalMessage, PreKeySignalMessage> message_;
};

}  // namespace rw::signal::protocol

#endif  // RW_SIGNAL_PROTOCOL_CIPHERTEXT_MESSAGE_H_
