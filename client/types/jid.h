#ifndef RW_CLIENT_TYPES_JID_H_
#define RW_CLIENT_TYPES_JID_H_

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"
#include "signal/protocol/signal_address.h"

namespace rw::client {

// Server parts the system knows, each compared as an exact, case-sensitive string.
inline constexpr std::string_view kPhoneServer = "s.whatsapp.net";
inline constexpr std::string_view kLidServer = "lid";
inline constexpr std::string_view kGroupChatServer = "g.us";
inline constexpr std::string_view kBroadcastListServer = "broadcast";
inline constexpr std::string_view kChannelServer = "newsletter";
inline constexpr std::string_view kBotUserServer = "bot";
inline constexpr std::string_view kMessengerUserServer = "msgr";
inline constexpr std::string_view kInteropUserServer = "interop";
inline constexpr std::string_view kHostedPhoneServer = "hosted";
inline constexpr std::string_view kHostedLidServer = "hosted.lid";
// Legacy spelling of the phone server, accepted where user ids are read.
inline constexpr std::string_view kLegacyPhoneServer = "c.us";

// Agent (domain) numbers of the device-address wire form.
inline constexpr std::uint8_t kAgentPhone = 0;
inline constexpr std::uint8_t kAgentLid = 1;
inline constexpr std::uint8_t kAgentHosted = 128;
inline constexpr std::uint8_t kAgentHostedLid = 129;

inline const Error kErrJIDDots = Error::New("unexpected number of dots in JID");
inline const Error kErrJIDColons = Error::New("unexpected number of colons in JID");

// The address of a user, one device of a user, a group, a broadcast list, a
// channel, a bot or the server. A plain value: compared, ordered and hashed over
// all five fields, so two addresses that differ only in `integrator` are
// different keys. An empty `server` is the zero value ("no address").
struct JID {
  std::string user{};
  std::uint8_t raw_agent = 0;
  std::uint16_t device = 0;
  std::uint16_t integrator = 0;  // interop addresses only; never part of the text form
  std::string server{};

  // The canonical text form: "" for the zero value, "user.agent:device@server"
  // when the agent is set, "user:device@server" when the device is set, the bare
  // server when there is no user, else "user@server".
  std::string String() const;
  // Always "user.agent:device@server"; a stable per-device string for hashing.
  std::string ADString() const;
  // The account address of a device address (agent and device cleared).
  JID ToNonAD() const;
  // `user` as an unsigned decimal number; 0 when it does not parse.
  std::uint64_t UserInt() const;
  // The agent implied by the server; `raw_agent` for servers without a fixed one.
  std::uint8_t ActualAgent() const;
  // The name under which Signal sessions and identities of this account are
  // stored: `user`, or "user_agent" when the actual agent is not 0.
  std::string SignalAddressUser() const;
  // The Signal protocol address of this device: SignalAddressUser() and `device`.
  signal::protocol::SignalAddress SignalAddress() const {
    return signal::protocol::SignalAddress(SignalAddressUser(), device);
  }
  // Its text form: SignalAddressUser(), ':' and the device number.
  std::string SignalAddressString() const;
  bool IsBot() const;
  bool IsEmpty() const { return server.empty(); }

  friend bool operator==(const JID&, const JID&) = default;
  friend std::strong_ordering operator<=>(const JID& a, const JID& b);
};

// A JID with only user and server set.
JID NewJID(std::string_view user, std::string_view server);

// The address of one device, from the numbers carried by the device-address wire
// form: agent 0, 1, 128 and 129 select the phone, LID, hosted and hosted-LID
// servers (with `raw_agent` 0); any other agent gives an empty server and keeps
// the agent in `raw_agent`.
JID NewADJID(std::string_view user, std::uint8_t agent, std::uint16_t device);

// Parses the text form. A text without '@' is a bare server address. Fails with
// kErrJIDDots, kErrJIDColons, or "failed to parse device from JID: ..." when the
// agent or device is not a decimal number or does not fit its field (8 bits for
// the agent, 16 for the device; kErrNumberRange).
Result<JID> ParseJID(std::string_view text);

// Fixed addresses.
inline const JID kServerAddress = NewJID("", kPhoneServer);
inline const JID kGroupServerAddress = NewJID("", kGroupChatServer);
inline const JID kStatusBroadcastAddress = NewJID("status", kBroadcastListServer);
inline const JID kServiceAnnouncementAddress = NewJID("0", kPhoneServer);

struct JIDHash {
  std::size_t operator()(const JID& jid) const noexcept;
};

// Bot address -> phone address, used when acknowledging messages sent to a bot.
// Built once; read-only.
const std::unordered_map<JID, JID, JIDHash>& BotPhoneMap();


}  // namespace rw::client

template <>
struct std::hash<rw::client::JID> : rw::client::JIDHash {};

template <>
struct fmt::formatter<rw::client::JID> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const rw::client::JID& jid, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(jid.String(), ctx);
  }
};

#endif  // RW_CLIENT_TYPES_JID_H_
