#ifndef RW_SIGNAL_PROTOCOL_SIGNAL_ADDRESS_H_
#define RW_SIGNAL_PROTOCOL_SIGNAL_ADDRESS_H_

#include <cstdint>
#include <string>

namespace rw::signal::protocol {

// The address of one remote device: a name (derived by the client from a JID)
// and a device ID. Its text form keys sessions and identities in the store.
class SignalAddress {
 public:
  SignalAddress() = default;
  SignalAddress(std::string name, std::uint32_t device_id)
      : name_(std::move(name)), device_id_(device_id) {}

  const std::string& Name() const { return name_; }
  std::uint32_t DeviceID() const { return device_id_; }
  // "name:device", the device ID in decimal ("123:0", "456_1:2").
  std::string String() const;

  friend bool operator==(const SignalAddress&, const SignalAddress&) = default;

 private:
  std::string name_;
  std::uint32_t device_id_ = 0;
};

// The key of one sender's sender-key record in one group.
class SenderKeyName {
 public:
  SenderKeyName() = default;
  SenderKeyName(std::string group_id, SignalAddress sender)
      : group_id_(std::move(group_id)), sender_(std::move(sender)) {}

  // The group JID text.
  const std::string& GroupID() const { return group_id_; }
  const SignalAddress& Sender() const { return sender_; }

  friend bool operator==(const SenderKeyName&, const SenderKeyName&) = default;

 private:
  std::string group_id_;
  SignalAddress sender_;
};

}  // namespace rw::signal::protocol

#endif  // RW_SIGNAL_PROTOCOL_SIGNAL_ADDRESS_H_
