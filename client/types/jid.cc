/*
 * Converts addresses between their text, numeric and struct forms and derives the names used for
 * Signal sessions, hashing and bot checks. ParseJID cuts the text with Split and passes the agent
 * and device through ParseJIDNumber; String writes the same form back, leaving out numbers that
 * are zero where it can. NewADJID and ActualAgent read one agent-to-server table in opposite
 * directions, so a change to one needs the matching change in the other.
 */
#include "client/types/jid.h"

#include <cstdint>
#include <vector>

#include "client/types/number.h"

namespace rw::client {

namespace {

// The parts are views into `text`, whose buffer must outlive them. There is at least one part,
// even for empty text, so callers may read index 0 unchecked; "a@" gives "a" and "".
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// An agent or device number that fits its field (0..max). A value outside it
// is refused rather than truncated: "1:65537" must not name device 1.
Result<std::int64_t> ParseJIDNumber(std::string_view text, std::int64_t max) {
  // Parsed as signed 64-bit so that "-1" and "65537" come through as numbers and get the range
  // error below, not a syntax error.
  auto n = ParseInt64(text);
  if (!n.has_value()) {
    return Unexpected(Errorf("failed to parse device from JID: {}", n.error()));
  }
  if (*n < 0 || *n > max) {
    return Unexpected(Errorf("failed to parse device from JID: parsing \"{}\": {}", text, kErrNumberRange));
  }
  return *n;
}

// "^1313555\d{4}$|^131655500\d{2}$" without a regex engine.
bool MatchesBotNumber(std::string_view user) {
  auto digits_only = [](std::string_view s) {
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  // Both patterns are 11 characters long (7 + 4 and 9 + 2), so this one check fixes the digit
  // counts and the tails need only consist of digits.
  if (user.size() != 11) return false;
  if (user.starts_with("1313555")) return digits_only(user.substr(7));
  if (user.starts_with("131655500")) return digits_only(user.substr(9));
  return false;
}

}  // namespace

std::string JID::String() const {
  // Comes first, so an address with a user but no server, such as NewADJID gives for an unknown
  // agent, also prints as "".
  if (server.empty()) return {};
  // With an agent set, the device is written even when 0: agent 2 and device 0 give "1.2:0@...".
  if (raw_agent != 0) return fmt::format("{}.{}:{}@{}", user, raw_agent, device, server);
  if (device != 0) return fmt::format("{}:{}@{}", user, device, server);
  if (user.empty()) return server;
  std::string out;
  out.reserve(user.size() + 1 + server.size());
  out.append(user).push_back('@');
  out.append(server);
  return out;
}

std::string JID::ADString() const {
  return fmt::format("{}.{}:{}@{}", user, raw_agent, device, server);
}

JID JID::ToNonAD() const {
  JID out;
  out.user = user;
  // Kept, so accounts that differ only in `integrator` stay different keys.
  out.integrator = integrator;
  out.server = server;
  return out;
}

// A result of 0 is ambiguous: the user "0" gives it too.
std::uint64_t JID::UserInt() const { return ParseUint64(user).value_or(0); }

// A server with a fixed agent overrides `raw_agent`: agent 7 on the phone server yields 0, while
// on "g.us" it yields 7.
std::uint8_t JID::ActualAgent() const {
  if (server == kPhoneServer) return kAgentPhone;
  if (server == kLidServer) return kAgentLid;
  if (server == kHostedPhoneServer) return kAgentHosted;
  if (server == kHostedLidServer) return kAgentHostedLid;
  return raw_agent;
}

std::string JID::SignalAddressUser() const {
  std::uint8_t agent = ActualAgent();
  // Phone accounts keep the bare user, while "5" on the LID server becomes "5_1", so the same
  // digits on both servers do not share a session name.
  if (agent == 0) return user;
  return fmt::format("{}_{}", user, agent);
}

std::string JID::SignalAddressString() const {
  return fmt::format("{}:{}", SignalAddressUser(), device);
}

bool JID::IsBot() const {
  if (server == kBotUserServer) return true;
  // A number marks a bot only as an account address; the same number with a device set does not
  // count.
  return server == kPhoneServer && device == 0 && MatchesBotNumber(user);
}

// Must cover the same five fields as the defaulted ==, or an ordered map would merge addresses
// that == tells apart. Users compare as text, so "10" sorts before "9".
std::strong_ordering operator<=>(const JID& a, const JID& b) {
  if (auto c = a.server <=> b.server; c != 0) return c;
  if (auto c = a.user <=> b.user; c != 0) return c;
  if (auto c = a.raw_agent <=> b.raw_agent; c != 0) return c;
  if (auto c = a.device <=> b.device; c != 0) return c;
  return a.integrator <=> b.integrator;
}

std::size_t JIDHash::operator()(const JID& jid) const noexcept {
  std::size_t h = std::hash<std::string>{}(jid.user);
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(jid.server));
  // Packs the numbers without overlap: integrator in bits 0 to 15, device in 16 to 31, agent from
  // 32. Agent 1, device 2, integrator 3 give 0x100020003. The shift by 32 relies on a 64-bit
  // std::size_t.
  mix((std::size_t{jid.raw_agent} << 32) | (std::size_t{jid.device} << 16) | jid.integrator);
  return h;
}

JID NewJID(std::string_view user, std::string_view server) {
  JID jid;
  jid.user = user;
  jid.server = server;
  return jid;
}

JID NewADJID(std::string_view user, std::uint8_t agent, std::uint16_t device) {
  JID jid;
  jid.user = user;
  jid.device = device;
  switch (agent) {
    case kAgentPhone:
      jid.server = kPhoneServer;
      break;
    case kAgentLid:
      jid.server = kLidServer;
      break;
    case kAgentHosted:
      jid.server = kHostedPhoneServer;
      break;
    case kAgentHostedLid:
      jid.server = kHostedLidServer;
      break;
    default:
      // An agent we have no server for: keep the number, leave no address.
      jid.raw_agent = agent;
      break;
  }
  return jid;
}

Result<JID> ParseJID(std::string_view text) {
  std::vector<std::string_view> parts = Split(text, '@');
  if (parts.size() == 1) return NewJID("", text);
  JID jid;
  // Parts after a second '@' are ignored: "a@b@c" is user "a" on server "b".
  jid.server = parts[1];
  std::string_view user = parts[0];
  // Tested before the colon, because "user.agent:device" contains both and its colon belongs to
  // the half after the dot.
  if (user.find('.') != std::string_view::npos) {
    std::vector<std::string_view> dots = Split(user, '.');
    if (dots.size() != 2) return Unexpected(kErrJIDDots);
    user = dots[0];
    std::vector<std::string_view> colons = Split(dots[1], ':');
    if (colons.size() > 2) return Unexpected(kErrJIDColons);
    auto agent = ParseJIDNumber(colons[0], UINT8_MAX);
    if (!agent.has_value()) return Unexpected(agent.error());
    // Kept as written even where the server implies an agent: "123.1:4@lid" has `raw_agent` 1 and
    // so differs from NewADJID("123", 1, 4), which leaves it 0.
    jid.raw_agent = static_cast<std::uint8_t>(*agent);
    if (colons.size() == 2) {
      auto device = ParseJIDNumber(colons[1], UINT16_MAX);
      if (!device.has_value()) return Unexpected(device.error());
      jid.device = static_cast<std::uint16_t>(*device);
    }
  } else if (user.find(':') != std::string_view::npos) {
    std::vector<std::string_view> colons = Split(user, ':');
    if (colons.size() != 2) return Unexpected(kErrJIDColons);
    user = colons[0];
    auto device = ParseJIDNumber(colons[1], UINT16_MAX);
    if (!device.has_value()) return Unexpected(device.error());
    jid.device = static_cast<std::uint16_t>(*device);
  }
  jid.user = user;
  return jid;
}

const std::unordered_map<JID, JID, JIDHash>& BotPhoneMap() {
  // Only the pairs we know; the service keeps the full list.
  static const std::unordered_map<JID, JID, JIDHash> map = {
      {NewJID("867051314767696", kBotUserServer), NewJID("13135550002", kPhoneServer)},
      {NewJID("1061492271844689", kBotUserServer), NewJID("13135550005", kPhoneServer)},
      {NewJID("491811473512352", kBotUserServer), NewJID("13165550064", kPhoneServer)},
  };
  return map;
}

}  // namespace rw::client
