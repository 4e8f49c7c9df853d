#ifndef RW_CLIENT_GROUPS_GROUP_NODES_H_
#define RW_CLIENT_GROUPS_GROUP_NODES_H_

// Groups: the pure halves. The `w:g2` query stanzas, the parsers of group
// metadata and of `w:gp2` notifications, what a group tells us about its
// members (LID pairs, redacted phone numbers, usernames) and the bounded
// metadata cache the send path reads. Nothing here waits or touches a store;
// client/groups.cc does both.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "client/binary/node.h"
#include "client/core/events.h"
#include "client/store/store.h"
#include "client/types/group.h"
#include "client/types/jid.h"
#include "common/log.h"
#include "common/result.h"

namespace rw::client {

// Invite codes become links under this prefix.
inline constexpr std::string_view kInviteLinkPrefix = "https://chat.whatsapp.com/";

inline const Error kErrGroupNotFound = Error::New("that group does not exist");
inline const Error kErrNotInGroup = Error::New("you're not participating in that group");
inline const Error kErrInviteLinkUnauthorized =
    Error::New("you don't have the permission to get the group's invite link");
inline const Error kErrInviteCodeMissing = Error::New("didn't find invite code in response");

// What the client learns about members from one group or notification.
struct GroupFacts {
  std::vector<store::LIDMapping> lid_mappings;
  std::vector<store::RedactedPhoneEntry> redacted_phones;
  std::vector<store::ContactUsernameEntry> usernames;
  void Append(GroupFacts other);
};

// --- queries ---

// <participating><participants/><description/></participating>, to the group server.
binary::Node BuildJoinedGroupsQuery();
// <query request="interactive"/>, to the group.
binary::Node BuildGroupInfoQuery();
// <invite/>, type "set" to reset the link, "get" otherwise.
binary::Node BuildInviteQuery();

// --- metadata ---

// One `participant` child of a group node. Errors: the attribute errors
// (`jid` is required).
Result<GroupParticipant> ParseGroupParticipant(const binary::Node& node);

// A `group` node. The partial result comes back even when the node's own
// required attributes fail (`error` then holds the attribute errors);
// children that fail are logged and skipped.
struct ParsedGroup {
  GroupInfo info;
  Error error;
};
ParsedGroup ParseGroupNode(const binary::Node& node, Logger& log);

// LID pairs for members with both addresses, redacted phones for members
// with a display name and a LID, usernames keyed by the LID (or by a LID
// `jid` when no LID is set).
GroupFacts FactsOfGroup(const GroupInfo& info);

// The groups of a joined-groups answer (<iq><groups><group/>...</groups></iq>):
// a group that fails to parse is logged and kept as parsed so far. Error: the
// element-missing error for "groups" in "response to group list query".
Result<std::vector<GroupInfo>> ParseJoinedGroups(const binary::Node& answer, Logger& log);

// The link of an invite answer (<iq><invite code/></iq>). Error: kErrInviteCodeMissing.
Result<std::string> ParseInviteLink(const binary::Node& answer);

// --- notifications ---

// A `w:gp2` notification: a JoinedGroup when its only child is `create`,
// a GroupInfo change otherwise; with what it tells about members.
struct ParsedGroupNotification {
  std::variant<events::JoinedGroup, events::GroupInfo> event;
  GroupFacts facts;
};
// Errors: "group create notification didn't contain group info", "failed to
// parse group info in create notification: ...", "group change doesn't
// contain required attributes: ...", "group change <tag> element doesn't
// contain required attributes: ...", the element-missing error for a link
// without its group, "failed to parse group link node in group change: ...",
// "failed to parse group unlink node in group change: ...", "group change
// description has unexpected body: ...".
// Children of a created group's node that fail are logged to `log`.
Result<ParsedGroupNotification> ParseGroupNotification(const binary::Node& node, Logger& log);

// --- cache ---

// What the send path needs of a group without asking the server.
struct GroupMetaCacheEntry {
  std::string addressing_mode{};  // "pn" or "lid"
  // An announcement group that is its community's default sub-group.
  bool community_announcement_group = false;
  std::vector<JID> members{};  // the participants' JIDs, in the server's order
  friend bool operator==(const GroupMetaCacheEntry&, const GroupMetaCacheEntry&) = default;
};

GroupMetaCacheEntry CacheEntryOf(const GroupInfo& info);

// Group JID -> entry, at most kLimit groups: a new group in a full cache
// first evicts one arbitrary entry. Not locked itself; Groups guards it.
class GroupCache {
 public:
  static constexpr std::size_t kLimit = 8;

  const GroupMetaCacheEntry* Find(const JID& group) const;
  void Put(const JID& group, GroupMetaCacheEntry entry);
  bool Erase(const JID& group);
  // Joined members not yet present are appended; each member that left is
  // replaced by the last one. Nothing when the group is not cached.
  void ApplyChange(const JID& group, const std::vector<JID>& join, const std::vector<JID>& leave);
  std::size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<JID, GroupMetaCacheEntry, JIDHash> entries_;
};

}  // namespace rw::client

#endif  // RW_CLIENT_GROUPS_GROUP_NODES_H_
