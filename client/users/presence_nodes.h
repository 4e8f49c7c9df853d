#ifndef RW_CLIENT_USERS_PRESENCE_NODES_H_
#define RW_CLIENT_USERS_PRESENCE_NODES_H_

// Presence, chat state, privacy settings, status privacy and calls: the pure
// halves. Stanzas in, events and values out; client/presence.cc sends, caches
// and raises.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/binary/node.h"
#include "client/core/events.h"
#include "client/types/jid.h"
#include "client/types/message.h"
#include "common/log.h"
#include "common/result.h"

namespace rw::client {

// The account's privacy settings, each the text value the server sends
// ("all", "contacts", "none", ...); empty when unknown.
struct PrivacySettings {
  std::string group_add;
  std::string last_seen;
  std::string status;
  std::string profile;
  std::string read_receipts;
  std::string call_add;
  std::string online;
  std::string messages;
  std::string defense;
  std::string stickers;
  friend bool operator==(const PrivacySettings&, const PrivacySettings&) = default;
};

// Who sees the account's status updates.
struct StatusPrivacy {
  std::string type;  // "contacts", "whitelist" or "blacklist"
  std::vector<JID> list;
  bool is_default = false;
  friend bool operator==(const StatusPrivacy&, const StatusPrivacy&) = default;
};

// The built-in answer when the server has none: contacts, marked default.
std::vector<StatusPrivacy> DefaultStatusPrivacy();

// <presence type=<state> name=<push name>/>
binary::Node BuildPresenceNode(std::string_view state, std::string_view push_name);

// <chatstate to><composing|paused [media="audio"]/></chatstate>: our typing
// state in a chat. Errors: "unknown chat state %q (want \"composing\" or
// \"paused\")", "unknown chat state media %q (want \"audio\" or none)".
Result<binary::Node> BuildChatStateNode(const JID& to, std::string_view state,
                                        std::string_view media);

// <presence from [type="unavailable"] [last=<unix seconds>|"deny"]/>. Errors:
// the attribute errors (a missing or malformed `from`). Another non-empty
// type is logged and read as available.
Result<events::Presence> ParsePresence(const binary::Node& node, Logger& log);

// <chatstate from [participant]><composing|paused [media]/></chatstate>.
// Errors: the addressing errors, "unexpected number of children in element
// (<n>)". An unknown child tag is logged and passed on.
Result<events::ChatPresence> ParseChatState(const binary::Node& node, const JID& own_pn,
                                            const JID& own_lid, Logger& log);

// Applies the `category` children (name, value) of a `privacy` node to
// `settings`; the event's flags name the categories that were present.
// Unknown names and children without both attributes are skipped.
events::PrivacySettings ApplyPrivacySettings(const binary::Node& privacy, PrivacySettings& settings);

// The status privacy lists of an answer: <iq><privacy><list type [default]><user jid/>...</list>
// ...</privacy></iq>. The default entry comes first; no entries give the
// built-in default. Errors: the attribute errors of a list.
Result<std::vector<StatusPrivacy>> ParseStatusPrivacy(const binary::Node& answer);

// The call event of a `call` stanza; UnknownCallEvent for anything other than
// one child with a known tag.
std::shared_ptr<events::Event> ParseCallEvent(const binary::Node& node);

}  // namespace rw::client

#endif  // RW_CLIENT_USERS_PRESENCE_NODES_H_
