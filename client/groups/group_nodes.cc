// The pure halves of groups (see client/group_nodes.h).

#include "client/groups/group_nodes.h"

#include <algorithm>

#include "client/binary/attr_utility.h"
#include "client/binary/errors.h"

namespace rw::client {

using binary::Node;
using binary::Nodes;

// Appends each of the other's lists behind this one's, keeping order and duplicates, so a pair
// seen twice stays twice. The argument is taken by value, so appending a GroupFacts to itself
// reads from a separate copy and not from the vectors being grown.
void GroupFacts::Append(GroupFacts other) {
  lid_mappings.insert(lid_mappings.end(), other.lid_mappings.begin(), other.lid_mappings.end());
  redacted_phones.insert(redacted_phones.end(), other.redacted_phones.begin(),
                         other.redacted_phones.end());
  usernames.insert(usernames.end(), other.usernames.begin(), other.usernames.end());
}

Node BuildJoinedGroupsQuery() {
  return Node{"participating", {}, Nodes{Node{"participants", {}, {}}, Node{"description", {}, {}}}};
}

Node BuildGroupInfoQuery() { return Node{"query", {{"request", "interactive"}}, {}}; }

Node BuildInviteQuery() { return Node{"invite", {}, {}}; }

namespace {

// Text content, whether the decoder gave it as bytes or as a packed string.
std::optional<std::string> TextContent(const Node& node) {
  // Either form is copied out, so the result does not depend on the node's lifetime. Content of
  // another kind, such as child nodes, gives nullopt, and the caller decides what that means:
  // ParseGroupNode takes it as empty text, ParseGroupChange rejects the notification.
  if (const Bytes* b = node.ContentBytes()) return std::string(b->begin(), b->end());
  if (const auto* s = std::get_if<std::string>(&node.content)) return *s;
  return std::nullopt;
}

// The username key of a participant: its LID, or its JID when that is a LID.
JID UsernameKey(const GroupParticipant& p) {
  // ParseGroupParticipant already copies a LID `jid` into `lid`, so the second test matters for
  // participants filled in some other way. An empty JID means there is no key, and callers must
  // drop the username then.
  if (!p.lid.IsEmpty()) return p.lid;
  if (p.jid.server == kLidServer) return p.jid;
  return JID{};
}

}  // namespace

Result<GroupParticipant> ParseGroupParticipant(const Node& node) {
  auto ag = node.AttrGetter();
  GroupParticipant p;
  std::string type = ag.OptionalString("type");
  // "superadmin" sets both flags, so a test of is_admin covers both ranks. Another type, or none,
  // leaves both false.
  p.is_admin = type == "admin" || type == "superadmin";
  p.is_super_admin = type == "superadmin";
  p.jid = ag.JID("jid");
  p.display_name = ag.OptionalString("display_name");
  p.username = ag.OptionalString("username");
  if (p.jid.server == kLidServer) {
    p.lid = p.jid;
    p.phone_number = ag.OptionalJIDOrEmpty("phone_number");
  } else if (p.jid.server == kPhoneServer) {
    p.phone_number = p.jid;
    p.lid = ag.OptionalJIDOrEmpty("lid");
  }
  std::int64_t error = ag.OptionalInt("error");
  if (error != 0) {
    p.error = static_cast<int>(error);
    auto [request, has_request] = node.GetOptionalChildByTag("add_request");
    if (has_request) {
      auto rag = request.AttrGetter();
      p.add_request = GroupParticipantAddRequest{.code = rag.String("code"),
                                                 .expiration = rag.UnixTime("expiration")};
      // A broken add_request fails the participant as a whole, so a request without its code or
      // expiration is not handed on half filled.
      if (!rag.OK()) return Unexpected(rag.Error());
    }
  }
  if (!ag.OK()) return Unexpected(ag.Error());
  return p;
}

ParsedGroup ParseGroupNode(const Node& node, Logger& log) {
  ParsedGroup out;
  GroupInfo& g = out.info;
  auto ag = node.AttrGetter();
  g.jid = NewJID(ag.String("id"), kGroupChatServer);
  g.owner_jid = ag.OptionalJIDOrEmpty("creator");
  g.owner_pn = ag.OptionalJIDOrEmpty("creator_pn");
  g.name.name = ag.OptionalString("subject");
  g.name.name_set_at = ag.OptionalUnixTime("s_t");
  g.name.name_set_by = ag.OptionalJIDOrEmpty("s_o");
  g.name.name_set_by_pn = ag.OptionalJIDOrEmpty("s_o_pn");
  g.group_created = ag.OptionalUnixTime("creation");
  g.creator_country_code = ag.OptionalString("creator_country_code");
  g.announce.announce_version_id = ag.OptionalString("a_v_id");
  g.participant_version_id = ag.OptionalString("p_v_id");
  // The count is the server's own figure and is not checked against the participants parsed below,
  // which may be fewer when some were skipped.
  g.participant_count = static_cast<int>(ag.OptionalInt("size"));
  g.addressing_mode = ag.OptionalString("addressing_mode");

  for (const Node& child : node.GetChildren()) {
    auto cag = child.AttrGetter();
    const std::string& tag = child.tag;
    if (tag == "participant") {
      Result<GroupParticipant> p = ParseGroupParticipant(child);
      if (!p) {
        // A member without an address cannot be listed or sent to.
        log.Warnf("Possibly failed to parse {} element in group node: {}", tag, p.error());
        continue;
      }
      g.participants.push_back(std::move(*p));
      continue;
    }
    if (tag == "description") {
      auto [body, has_body] = child.GetOptionalChildByTag("body");
      // A missing body, or one that holds no text, leaves the topic empty without a failure; `id`
      // and `t` below are the required parts.
      if (has_body) g.topic.topic = TextContent(body).value_or("");
      g.topic.topic_id = cag.String("id");
      g.topic.topic_set_by = cag.OptionalJIDOrEmpty("participant");
      g.topic.topic_set_by_pn = cag.OptionalJIDOrEmpty("participant_pn");
      g.topic.topic_set_at = cag.UnixTime("t");
    } else if (tag == "announcement") {
      g.announce.is_announce = true;
    } else if (tag == "locked") {
      g.locked.is_locked = true;
    } else if (tag == "ephemeral") {
      g.ephemeral.is_ephemeral = true;
      g.ephemeral.disappearing_timer = static_cast<std::uint32_t>(cag.Uint64("expiration"));
    } else if (tag == "incognito") {
      g.incognito.is_incognito = true;
    } else if (tag == "parent") {
      g.parent.is_parent = true;
      g.parent.default_membership_approval_mode =
          cag.OptionalString("default_membership_approval_mode");
    } else if (tag == "linked_parent") {
      g.linked_parent.linked_parent_jid = cag.JID("jid");
    } else if (tag == "default_sub_group") {
      g.is_default_sub.is_default_sub_group = true;
    } else if (tag == "membership_approval_mode") {
      g.membership_approval_mode.is_join_approval_required = true;
    } else if (tag == "member_add_mode") {
      g.member_add_mode = TextContent(child).value_or("");
    } else if (tag == "suspended") {
      g.suspended = true;
    } else {
      log.Debugf("Unknown element in group node {}: {}", g.jid.String(), child.String());
    }
    // Covers the attributes the branch above has read. A child's failure goes to the log and not
    // into `out.error`, which speaks for the group node's own attributes alone. What the branch
    // has already stored stays stored.
    if (!cag.OK()) log.Warnf("Possibly failed to parse {} element in group node: {}", tag, cag.Error());
  }
  if (!ag.OK()) out.error = ag.Error();
  return out;
}

GroupFacts FactsOfGroup(const GroupInfo& info) {
  GroupFacts facts;
  for (const GroupParticipant& p : info.participants) {
    if (!p.lid.IsEmpty() && !p.phone_number.IsEmpty()) {
      facts.lid_mappings.push_back(store::LIDMapping{p.lid, p.phone_number});
    }
    if (!p.display_name.empty() && !p.lid.IsEmpty()) {
      facts.redacted_phones.push_back(store::RedactedPhoneEntry{p.lid, p.display_name});
    }
    if (!p.username.empty()) {
      JID key = UsernameKey(p);
      if (!key.IsEmpty()) facts.usernames.push_back(store::ContactUsernameEntry{key, p.username});
    }
  }
  return facts;
}

Result<std::vector<GroupInfo>> ParseJoinedGroups(const Node& answer, Logger& log) {
  auto [groups, ok] = answer.GetOptionalChildByTag("groups");
  // An answer without `groups` is an error, while an empty `groups` gives an empty list, so
  // callers can tell a bad answer from having no groups.
  if (!ok) return Unexpected(binary::MakeElementMissingError("groups", "response to group list query"));
  std::vector<GroupInfo> out;
  for (const Node& child : groups.GetChildren()) {
    if (child.tag != "group") {
      log.Debugf("Unexpected child in group list response: {}", child.String());
      continue;
    }
    ParsedGroup parsed = ParseGroupNode(child, log);
    if (parsed.error) log.Warnf("Error parsing group {}: {}", parsed.info.jid.String(), parsed.error);
    out.push_back(std::move(parsed.info));
  }
  return out;
}

Result<std::string> ParseInviteLink(const Node& answer) {
  auto [invite, ok] = answer.GetOptionalChildByTag("invite");
  std::string code = ok ? invite.AttrGetter().OptionalString("code") : std::string();
  // A missing `invite` element and a missing or empty code end in the same error, which keeps a
  // bare prefix from being returned as a link.
  if (code.empty()) return Unexpected(kErrInviteCodeMissing);
  return std::string(kInviteLinkPrefix) + code;
}

namespace {

Result<ParsedGroupNotification> ParseGroupCreate(const Node& node, const Node& create, Logger& log) {
  auto [group, has_group] = create.GetOptionalChildByTag("group");
  if (!has_group) return Unexpected(Error::New("group create notification didn't contain group info"));
  events::JoinedGroup joined;
  auto cag = create.AttrGetter();
  joined.reason = cag.OptionalString("reason");
  joined.create_key = cag.OptionalString("key");
  joined.type = cag.OptionalString("type");
  auto ag = node.AttrGetter();
  // The attributes of the notification are read as optional and `ag` is not checked, so a create
  // without a sender still gives an event, with the sender unset.
  joined.sender = ag.OptionalJID("participant");
  joined.sender_pn = ag.OptionalJID("participant_pn");
  joined.notify = ag.OptionalString("notify");
  ParsedGroup parsed = ParseGroupNode(group, log);
  if (parsed.error) return Unexpected(Errorf("failed to parse group info in create notification: {}", parsed.error));
  joined.group_info = std::move(parsed.info);
  // The group node's own addressing mode wins; the one on the notification fills in when the node
  // has none or an empty one.
  if (joined.group_info.addressing_mode.empty()) {
    joined.group_info.addressing_mode = ag.OptionalString("addressing_mode");
  }
  ParsedGroupNotification out;
  // Must come before the next line, which moves `joined` away and with it the participants the
  // facts are drawn from.
  out.facts = FactsOfGroup(joined.group_info);
  out.event = std::move(joined);
  return out;
}

// The members of an add/remove/promote/demote child, with the LID pairs and
// usernames they carry.
std::vector<JID> ParseParticipantList(const Node& list, GroupFacts& facts) {
  // `facts` is appended to, so the lists of several children in one notification add up. Display
  // names are not collected here, unlike in FactsOfGroup.
  std::vector<JID> out;
  for (const Node& child : list.GetChildren()) {
    // Members that cannot be parsed are left out silently and do not fail the notification; no
    // logger is passed in. Testing for the attribute first skips children without an address
    // before any parsing.
    if (child.tag != "participant" || child.attrs.Find("jid") == nullptr) continue;
    Result<GroupParticipant> p = ParseGroupParticipant(child);
    if (!p || p->jid.IsEmpty()) continue;
    out.push_back(p->jid);
    if (!p->lid.IsEmpty() && !p->phone_number.IsEmpty()) {
      facts.lid_mappings.push_back(store::LIDMapping{p->lid, p->phone_number});
    }
    if (!p->username.empty()) {
      JID key = UsernameKey(*p);
      if (!key.IsEmpty()) facts.usernames.push_back(store::ContactUsernameEntry{key, p->username});
    }
  }
  return out;
}

Result<GroupLinkTarget> ParseLinkTarget(const Node& group) {
  auto ag = group.AttrGetter();
  GroupLinkTarget target;
  if (std::optional<JID> jid = ag.OptionalJID("jid")) {
    target.jid = *jid;
  } else {
    target.jid = NewJID(ag.String("id"), kGroupChatServer);
  }
  target.name.name = ag.OptionalString("subject");
  target.name.name_set_at = ag.OptionalUnixTime("s_t");
  const Nodes& children = group.GetChildren();
  // Looks at the first child alone, so the marker counts just in that place. The emptiness test
  // must come first, because front() on an empty vector is undefined.
  target.is_default_sub.is_default_sub_group =
      !children.empty() && children.front().tag == "default_sub_group";
  if (!ag.OK()) return Unexpected(ag.Error());
  return target;
}

Result<GroupLinkChange> ParseLinkChange(const Node& child, bool unlink) {
  auto cag = child.AttrGetter();
  GroupLinkChange change;
  if (unlink) {
    change.type = cag.String("unlink_type");
    change.unlink_reason = cag.String("unlink_reason");
  } else {
    change.type = cag.String("link_type");
  }
  // Checked before the group is looked for, so an unlink lacking both its reason and its group
  // reports the missing attribute.
  if (!cag.OK()) {
    return Unexpected(Errorf("group change {} element doesn't contain required attributes: {}",
                             child.tag, cag.Error()));
  }
  auto [group, has_group] = child.GetOptionalChildByTag("group");
  if (!has_group) {
    return Unexpected(binary::MakeElementMissingError("group", unlink ? "group unlink" : "group link"));
  }
  Result<GroupLinkTarget> target = ParseLinkTarget(group);
  if (!target) {
    return Unexpected(unlink ? Errorf("failed to parse group unlink node in group change: {}", target.error())
                             : Errorf("failed to parse group link node in group change: {}", target.error()));
  }
  change.group = std::move(*target);
  return change;
}

Result<ParsedGroupNotification> ParseGroupChange(const Node& node) {
  events::GroupInfo evt;
  ParsedGroupNotification out;
  auto ag = node.AttrGetter();
  evt.jid = ag.JID("from");
  evt.notify = ag.OptionalString("notify");
  evt.sender = ag.OptionalJID("participant");
  evt.sender_pn = ag.OptionalJID("participant_pn");
  evt.timestamp = ag.UnixTime("t");
  // Checked before the children because they borrow from these values: a description takes its
  // time and author from the notification. From here on, a child that fails its check rejects the
  // whole event, including changes already read.
  if (!ag.OK()) return Unexpected(Errorf("group change doesn't contain required attributes: {}", ag.Error()));

  for (const Node& child : node.GetChildren()) {
    auto cag = child.AttrGetter();
    const std::string& tag = child.tag;
    if (tag == "add" || tag == "remove" || tag == "promote" || tag == "demote") {
      evt.prev_participant_version_id = cag.OptionalString("prev_v_id");
      evt.participant_version_id = cag.OptionalString("v_id");
    }
    if (tag == "add") {
      evt.join_reason = cag.OptionalString("reason");
      evt.join = ParseParticipantList(child, out.facts);
    } else if (tag == "remove") {
      evt.leave = ParseParticipantList(child, out.facts);
    } else if (tag == "promote") {
      evt.promote = ParseParticipantList(child, out.facts);
    } else if (tag == "demote") {
      evt.demote = ParseParticipantList(child, out.facts);
    } else if (tag == "subject") {
      evt.name = GroupName{.name = cag.String("subject"),
                           .name_set_at = cag.UnixTime("s_t"),
                           .name_set_by = cag.OptionalJIDOrEmpty("s_o"),
                           .name_set_by_pn = cag.OptionalJIDOrEmpty("s_o_pn")};
    } else if (tag == "description") {
      GroupTopic topic;
      // A `delete` child outweighs a body: the text is then neither read nor checked, and the
      // topic stays empty with topic_deleted set.
      bool deleted = child.GetOptionalChildByTag("delete").found;
      auto [body, has_body] = child.GetOptionalChildByTag("body");
      if (has_body && !deleted) {
        std::optional<std::string> text = TextContent(body);
        if (!text) {
          return Unexpected(Errorf("group change description has unexpected body: {}", body.String()));
        }
        topic.topic = std::move(*text);
      }
      // The id is required of the element itself, while time and author are those of the
      // notification. Without a sender the author is an empty JID.
      topic.topic_id = cag.String("id");
      topic.topic_set_at = evt.timestamp;
      topic.topic_set_by = evt.sender.value_or(JID{});
      topic.topic_deleted = deleted;
      evt.topic = std::move(topic);
    } else if (tag == "locked" || tag == "unlocked") {
      // Both tags fill the same field and its flag tells the direction, so `unlocked` is stored as
      // false. The announcement and ephemeral pairs below work alike.
      evt.locked = GroupLocked{.is_locked = tag == "locked"};
    } else if (tag == "announcement" || tag == "not_announcement") {
      evt.announce = GroupAnnounce{.is_announce = tag == "announcement",
                                   .announce_version_id = cag.String("v_id")};
    } else if (tag == "ephemeral") {
      evt.ephemeral = GroupEphemeral{
          .is_ephemeral = true,
          .disappearing_timer = static_cast<std::uint32_t>(cag.Uint64("expiration"))};
    } else if (tag == "not_ephemeral") {
      evt.ephemeral = GroupEphemeral{.is_ephemeral = false};
    } else if (tag == "membership_approval_mode") {
      evt.membership_approval_mode = GroupMembershipApprovalMode{.is_join_approval_required = true};
    } else if (tag == "delete") {
      evt.delete_ = GroupDelete{.deleted = true, .delete_reason = cag.String("reason")};
    } else if (tag == "link" || tag == "unlink") {
      Result<GroupLinkChange> change = ParseLinkChange(child, tag == "unlink");
      if (!change) return Unexpected(change.error());
      (tag == "link" ? evt.link : evt.unlink) = std::move(*change);
    } else if (tag == "invite") {
      // Without a code this builds a link that must not get out; the check below returns an error
      // before the event is handed on.
      evt.new_invite_link = std::string(kInviteLinkPrefix) + cag.String("code");
    } else if (tag == "suspended") {
      evt.suspended = true;
    } else if (tag == "unsuspended") {
      evt.unsuspended = true;
    } else {
      evt.unknown_changes.push_back(child);
    }
    // Runs once the branch has read what it needs, since a required attribute becomes a failure
    // only when it is asked for.
    if (!cag.OK()) {
      return Unexpected(Errorf("group change {} element doesn't contain required attributes: {}", tag,
                               cag.Error()));
    }
  }
  out.event = std::move(evt);
  return out;
}

}  // namespace

Result<ParsedGroupNotification> ParseGroupNotification(const Node& node, Logger& log) {
  const Nodes& children = node.GetChildren();
  // A `create` that has siblings goes the other way, and ParseGroupChange, which has no branch for
  // it, lists it among the unknown changes.
  if (children.size() == 1 && children.front().tag == "create") {
    return ParseGroupCreate(node, children.front(), log);
  }
  return ParseGroupChange(node);
}

// --- cache ---

GroupMetaCacheEntry CacheEntryOf(const GroupInfo& info) {
  GroupMetaCacheEntry entry;
  entry.addressing_mode = info.addressing_mode;
  entry.community_announcement_group =
      info.announce.is_announce && info.is_default_sub.is_default_sub_group;
  entry.members.reserve(info.participants.size());
  for (const GroupParticipant& p : info.participants) entry.members.push_back(p.jid);
  return entry;
}

const GroupMetaCacheEntry* GroupCache::Find(const JID& group) const {
  auto it = entries_.find(group);
  // The pointer refers to the entry inside the map. It dangles once that group is erased, or
  // evicted by a later Put, so use it up before the cache changes. Inserting other groups without
  // an eviction leaves it valid.
  return it == entries_.end() ? nullptr : &it->second;
}

void GroupCache::Put(const JID& group, GroupMetaCacheEntry entry) {
  // Eviction comes before the insertion, so the size stays within kLimit and the new entry cannot
  // be the victim. With 8 groups cached, a ninth drops whichever stands first in the map's
  // unspecified order, while a Put for a group already there replaces it and drops none.
  if (entries_.size() >= kLimit && !entries_.contains(group)) entries_.erase(entries_.begin());
  entries_[group] = std::move(entry);
}

bool GroupCache::Erase(const JID& group) { return entries_.erase(group) > 0; }

void GroupCache::ApplyChange(const JID& group, const std::vector<JID>& join,
                             const std::vector<JID>& leave) {
  auto it = entries_.find(group);
  if (it == entries_.end()) return;
  std::vector<JID>& members = it->second.members;
  for (const JID& jid : join) {
    if (std::find(members.begin(), members.end(), jid) == members.end()) members.push_back(jid);
  }
  // Leaves are handled after joins, so a member in both lists ends up absent.
  for (const JID& jid : leave) {
    // The gap is filled from the back, which avoids shifting the rest but changes the order:
    // taking 1 out of [1, 2, 3, 4] gives [4, 2, 3]. When the member is itself the last, it is
    // copied onto itself and pop_back drops it.
    auto m = std::find(members.begin(), members.end(), jid);
    if (m == members.end()) continue;
    *m = members.back();
    members.pop_back();
  }
}

}  // namespace rw::client
