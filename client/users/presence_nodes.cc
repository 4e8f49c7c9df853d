// The pure halves of presence, privacy settings and calls (see
// presence_nodes.h).

#include <algorithm>

#include "client/binary/attr_utility.h"
#include "client/core/errors.h"
#include "client/users/presence_nodes.h"

namespace rw::client {

using binary::Node;
using binary::Nodes;

// The empty list does not mean an empty audience: for "contacts", GetStatusBroadcastRecipients
// ignores the list and takes the named contacts from the store.
std::vector<StatusPrivacy> DefaultStatusPrivacy() {
  return {StatusPrivacy{.type = "contacts", .list = {}, .is_default = true}};
}

Node BuildPresenceNode(std::string_view state, std::string_view push_name) {
  return Node{"presence", {{"type", state}, {"name", push_name}}, {}};
}

// Both words are checked before building, since the state becomes the tag of the child node.
// "composing" with "audio" gives a chatstate node addressed to the chat, holding one composing
// child whose media attribute is "audio".
Result<Node> BuildChatStateNode(const JID& to, std::string_view state, std::string_view media) {
  if (state != "composing" && state != "paused") {
    return Unexpected(
        Errorf("unknown chat state \"{}\" (want \"composing\" or \"paused\")", state));
  }
  if (!media.empty() && media != "audio") {
    return Unexpected(Errorf("unknown chat state media \"{}\" (want \"audio\" or none)", media));
  }
  binary::Attrs attrs;
  // With no media the attribute is left out, not sent as an empty string.
  if (!media.empty()) attrs.Set("media", std::string(media));
  return Node{"chatstate", {{"to", to}}, Nodes{Node{std::string(state), std::move(attrs), {}}}};
}

// Reads the attributes first and checks the getter once at the end, so a bad sender or a bad time
// rejects the whole stanza and the half-filled event is dropped.
Result<events::Presence> ParsePresence(const Node& node, Logger& log) {
  auto ag = node.AttrGetter();
  events::Presence event;
  event.from = ag.JID("from");
  std::string type = ag.OptionalString("type");
  // A missing type means the contact is available, which is the event's state when nothing is set
  // here.
  if (type == "unavailable") {
    event.unavailable = true;
  } else if (!type.empty()) {
    log.Warnf("Unrecognized presence type '{}' in presence event from {}", type, event.from.String());
  }
  std::string last = ag.OptionalString("last");
  // "deny" stands in place of a time, so it must be kept from UnixTime, which would record a parse
  // error and fail the stanza. In that case, as with no value, last_seen keeps its default.
  if (!last.empty() && last != "deny") event.last_seen = ag.UnixTime("last");
  if (!ag.OK()) return Unexpected(ag.Error());
  return event;
}

namespace {

bool IsGroupLike(const JID& jid) {
  return jid.server == kGroupChatServer || jid.server == kBroadcastListServer;
}

// Maps a hosted server name to its ordinary counterpart and leaves the other parts of the address
// alone. Works on its own copy, so the caller has to assign the result.
JID Unhosted(JID jid) {
  if (jid.server == kHostedPhoneServer) jid.server = kPhoneServer;
  if (jid.server == kHostedLidServer) jid.server = kLidServer;
  return jid;
}

// The addressing of a chat-state stanza, read as messages read theirs, with
// the sender required.
Result<MessageSource> ParseChatStateSource(const Node& node, const JID& own_pn, const JID& own_lid) {
  // Without an own address the test for the account's own user below would have nothing to compare
  // with.
  if (own_pn.IsEmpty()) return Unexpected(kErrNoDeviceJID);
  auto ag = node.AttrGetter();
  MessageSource source;
  JID from = ag.JID("from");
  source.addressing_mode = ag.OptionalString("addressing_mode");
  // Matches on the user part, so another device of this account counts as the account itself. The
  // emptiness test keeps an unset own LID from matching an address whose user is empty.
  auto is_own_user = [&](const JID& j) {
    return j.user == own_pn.user || (!own_lid.IsEmpty() && j.user == own_lid.user);
  };
  // The sender address decides the branch, so it has to be valid before any branch looks at it.
  if (!ag.OK()) return Unexpected(ag.Error());
  // The order of the branches matters: groups, broadcast lists and channels are recognised by
  // server first, then the own account, then bots, and what is left is a direct chat with a
  // contact.
  if (IsGroupLike(from)) {
    source.is_group = true;
    source.chat = from;
    source.sender = ag.JID("participant");
    // The alternative address is the one of the other kind: with "lid" addressing the participant
    // is a LID and its phone number is looked up, otherwise the reverse.
    source.sender_alt = source.addressing_mode == "lid" ? ag.OptionalJIDOrEmpty("participant_pn")
                                                        : ag.OptionalJIDOrEmpty("participant_lid");
    source.is_from_me = is_own_user(source.sender);
    if (from.server == kBroadcastListServer) {
      source.broadcast_list_owner = ag.OptionalJIDOrEmpty("recipient");
    }
  } else if (from.server == kChannelServer) {
    source.chat = from;
    source.sender = from;
  } else if (is_own_user(from)) {
    from = Unhosted(from);
    source.is_from_me = true;
    source.sender = from;
    JID recipient = ag.OptionalJIDOrEmpty("recipient");
    // For typing on another device of this account, the chat is the one typed in, not the sender.
    // Without a recipient it is the account's chat with itself.
    source.chat = recipient.IsEmpty() ? from.ToNonAD() : recipient;
    source.recipient_alt = (source.chat.server == kLidServer || source.chat.server == kHostedLidServer)
                               ? ag.OptionalJIDOrEmpty("peer_recipient_pn")
                               : ag.OptionalJIDOrEmpty("peer_recipient_lid");
  } else if (from.IsBot()) {
    source.sender = from;
    source.chat = from;
    if (auto [meta, ok] = node.GetOptionalChildByTag("meta"); ok) {
      JID target = meta.AttrGetter().OptionalJIDOrEmpty("target_chat_jid");
      // The bot may be answering inside another chat; the typing state then belongs to that chat
      // while the bot stays the sender.
      if (!target.IsEmpty()) source.chat = target.ToNonAD();
    }
  } else {
    // Normalised before use, so that a hosted contact lands in the same chat as its ordinary
    // address and the LID comparison below needs one server name.
    from = Unhosted(from);
    source.chat = from.ToNonAD();
    source.sender = from;
    source.sender_alt = from.server == kLidServer ? ag.OptionalJIDOrEmpty("sender_pn")
                                                  : ag.OptionalJIDOrEmpty("sender_lid");
  }
  // An alternative address without a device takes the sender's: sender device 5 and alternative
  // device 0 give alternative device 5. A device already present is kept.
  if (!source.sender_alt.IsEmpty() && source.sender_alt.device == 0) {
    source.sender_alt.device = source.sender.device;
  }
  // A second check, since the branches read further attributes after the first one. This is what
  // rejects a group stanza without a participant.
  if (!ag.OK()) return Unexpected(ag.Error());
  return source;
}

}  // namespace

Result<events::ChatPresence> ParseChatState(const Node& node, const JID& own_pn, const JID& own_lid,
                                            Logger& log) {
  // Addressing is settled first, so its error is the one reported when the children are wrong too.
  Result<MessageSource> source = ParseChatStateSource(node, own_pn, own_lid);
  if (!source) return Unexpected(source.error());
  const Nodes& children = node.GetChildren();
  if (children.size() != 1) {
    return Unexpected(
        Errorf("unexpected number of children in element ({})", children.size()));
  }
  const Node& child = children.front();
  if (child.tag != "composing" && child.tag != "paused") {
    log.Warnf("Unrecognized chat presence state {}", child.tag);
  }
  events::ChatPresence event;
  event.source = std::move(*source);
  event.state = child.tag;
  event.media = child.AttrGetter().OptionalString("media");
  return event;
}

// Changes the given settings in place and returns flags telling which were written. A flag means
// present, not different: last "all" over an existing "all" still sets last_seen_changed. A
// category named twice ends with its later value.
events::PrivacySettings ApplyPrivacySettings(const Node& privacy, PrivacySettings& settings) {
  events::PrivacySettings changed;
  for (const Node& category : privacy.GetChildren()) {
    if (category.tag != "category") continue;
    // The getter belongs to one category, so a missing attribute skips that category without
    // affecting the others.
    auto ag = category.AttrGetter();
    std::string name = ag.String("name");
    std::string value = ag.String("value");
    if (!ag.OK()) continue;
    struct Row {
      std::string_view name;
      std::string PrivacySettings::*field;
      bool events::PrivacySettings::*flag;
    };
    // Ties a category's name to the setting it fills and the flag it raises through member
    // pointers. A new setting needs a field in both structs and a row here; a name without a row
    // changes nothing.
    static constexpr Row kRows[] = {
        {"groupadd", &PrivacySettings::group_add, &events::PrivacySettings::group_add_changed},
        {"last", &PrivacySettings::last_seen, &events::PrivacySettings::last_seen_changed},
        {"status", &PrivacySettings::status, &events::PrivacySettings::status_changed},
        {"profile", &PrivacySettings::profile, &events::PrivacySettings::profile_changed},
        {"readreceipts", &PrivacySettings::read_receipts,
         &events::PrivacySettings::read_receipts_changed},
        {"calladd", &PrivacySettings::call_add, &events::PrivacySettings::call_add_changed},
        {"online", &PrivacySettings::online, &events::PrivacySettings::online_changed},
        {"messages", &PrivacySettings::messages, &events::PrivacySettings::messages_changed},
        {"defense", &PrivacySettings::defense, &events::PrivacySettings::defense_changed},
        {"stickers", &PrivacySettings::stickers, &events::PrivacySettings::stickers_changed},
    };
    for (const Row& row : kRows) {
      if (row.name != name) continue;
      settings.*row.field = value;
      changed.*row.flag = true;
    }
  }
  return changed;
}

// Stricter than ApplyPrivacySettings: one bad list or user fails the whole answer, so a recipient
// list is not built from a partly read one.
Result<std::vector<StatusPrivacy>> ParseStatusPrivacy(const Node& answer) {
  auto [privacy, ok] = answer.GetOptionalChildByTag("privacy");
  std::vector<StatusPrivacy> out;
  if (!ok) return DefaultStatusPrivacy();
  for (const Node& list : privacy.GetChildren()) {
    if (list.tag != "list") continue;
    auto ag = list.AttrGetter();
    StatusPrivacy entry;
    entry.type = ag.String("type");
    entry.is_default = ag.OptionalBool("default");
    if (!ag.OK()) return Unexpected(ag.Error());
    for (const Node& user : list.GetChildren()) {
      if (user.tag != "user") continue;
      auto uag = user.AttrGetter();
      JID jid = uag.JID("jid");
      if (!uag.OK()) return Unexpected(uag.Error());
      entry.list.push_back(std::move(jid));
    }
    out.push_back(std::move(entry));
  }
  // Keeps the result non-empty, which GetStatusBroadcastRecipients relies on when it takes the
  // first entry.
  if (out.empty()) return DefaultStatusPrivacy();
  auto def = std::find_if(out.begin(), out.end(), [](const StatusPrivacy& s) { return s.is_default; });
  // Swaps instead of rotating: whitelist, blacklist, contacts with contacts as default becomes
  // contacts, blacklist, whitelist. With no entry marked default the server's order stands.
  if (def != out.end() && def != out.begin()) std::iter_swap(out.begin(), def);
  return out;
}

namespace {

// For call stanzas that also describe the caller's client: platform and version are read from the
// outer call node, while the data kept is the child.
template <class T>
std::shared_ptr<events::Event> WithRemote(events::BasicCallMeta meta, const Node& node,
                                          const Node& child) {
  auto e = std::make_shared<T>();
  e->meta = std::move(meta);
  auto ag = node.AttrGetter();
  e->remote.remote_platform = ag.OptionalString("platform");
  e->remote.remote_version = ag.OptionalString("version");
  e->data = child;
  return e;
}

template <class T>
std::shared_ptr<events::Event> Plain(events::BasicCallMeta meta, const Node& child) {
  auto e = std::make_shared<T>();
  e->meta = std::move(meta);
  e->data = child;
  return e;
}

}  // namespace

// Does not fail: what cannot be classified comes back as UnknownCallEvent with the whole stanza,
// so the caller can raise the result without a check.
std::shared_ptr<events::Event> ParseCallEvent(const Node& node) {
  const Nodes& children = node.GetChildren();
  if (children.size() != 1) {
    auto e = std::make_shared<events::UnknownCallEvent>();
    e->node = node;
    return e;
  }
  const Node& child = children.front();
  // Missing or malformed attributes read as empty values: a call event is
  // raised either way.
  auto ag = node.AttrGetter();
  // Sender and time sit on the outer node, the call's identity on the child, hence two getters.
  auto cag = child.AttrGetter();
  events::BasicCallMeta meta;
  meta.from = ag.OptionalJIDOrEmpty("from");
  meta.timestamp = ag.OptionalUnixTime("t");
  meta.call_creator = cag.OptionalJIDOrEmpty("call-creator");
  meta.call_id = cag.OptionalString("call-id");
  meta.group_jid = cag.OptionalJIDOrEmpty("group-jid");
  // The creator's other address: a LID creator is paired with the phone number, a phone number
  // creator with the LID.
  meta.call_creator_alt = meta.call_creator.server == kLidServer
                              ? cag.OptionalJIDOrEmpty("caller_pn")
                              : cag.OptionalJIDOrEmpty("caller_lid");
  // Moving the metadata in these lines is sound because each of them returns; a tag that does not
  // match leaves it untouched for the next test.
  if (child.tag == "offer") return WithRemote<events::CallOffer>(std::move(meta), node, child);
  if (child.tag == "preaccept") return WithRemote<events::CallPreAccept>(std::move(meta), node, child);
  if (child.tag == "accept") return WithRemote<events::CallAccept>(std::move(meta), node, child);
  if (child.tag == "transport") return WithRemote<events::CallTransport>(std::move(meta), node, child);
  if (child.tag == "relaylatency") return Plain<events::CallRelayLatency>(std::move(meta), child);
  if (child.tag == "reject") return Plain<events::CallReject>(std::move(meta), child);
  if (child.tag == "offer_notice") {
    auto e = std::make_shared<events::CallOfferNotice>();
    e->meta = std::move(meta);
    e->media = cag.OptionalString("media");
    e->type = cag.OptionalString("type");
    e->data = child;
    return e;
  }
  if (child.tag == "terminate") {
    auto e = std::make_shared<events::CallTerminate>();
    e->meta = std::move(meta);
    e->reason = cag.OptionalString("reason");
    e->data = child;
    return e;
  }
  // An unknown tag hands on the full node, so the metadata read above is not part of this event.
  auto e = std::make_shared<events::UnknownCallEvent>();
  e->node = node;
  return e;
}

}  // namespace rw::client
