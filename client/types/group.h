/*
 * Models a group's state as small value structs, mostly one per setting, which GroupInfo gathers
 * into a full snapshot and GroupLinkTarget reuses in part. Default-built values are empty, false
 * or zero, and equality is memberwise, so two snapshots match only when their nested fields do.
 * Nothing here validates or links the fields: code that fills them has to keep related ones in
 * step, and code that reads them has to check the flags.
 */
#ifndef RW_CLIENT_TYPES_GROUP_H_
#define RW_CLIENT_TYPES_GROUP_H_

// Group metadata as the server describes it: the group's settings and its
// members. Plain values, filled by the group queries and notifications
// (client/groups/groups.h) and carried by the JoinedGroup event.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/types/jid.h"

namespace rw::client {

using GroupTime = std::chrono::system_clock::time_point;

// Equality covers who set the name and when, so setting the same text again at a later time
// compares as a change. An unfilled `name_set_at` is the clock's epoch, not a separate "unknown"
// state.
struct GroupName {
  std::string name{};
  GroupTime name_set_at{};
  JID name_set_by{};
  JID name_set_by_pn{};
  friend bool operator==(const GroupName&, const GroupName&) = default;
};

struct GroupTopic {
  std::string topic{};
  std::string topic_id{};
  GroupTime topic_set_at{};
  JID topic_set_by{};
  JID topic_set_by_pn{};
  // Independent of `topic`: setting the flag does not clear the text, so a reader should check
  // both.
  bool topic_deleted = false;
  friend bool operator==(const GroupTopic&, const GroupTopic&) = default;
};

struct GroupLocked {
  bool is_locked = false;
  friend bool operator==(const GroupLocked&, const GroupLocked&) = default;
};

struct GroupAnnounce {
  bool is_announce = false;
  // Takes part in ==, so a new version id with the same flag still counts as a difference.
  std::string announce_version_id{};
  friend bool operator==(const GroupAnnounce&, const GroupAnnounce&) = default;
};

struct GroupEphemeral {
  bool is_ephemeral = false;
  // Not tied to `is_ephemeral`, so read the flag first. Seven days is 7 * 86400 = 604800, far
  // below the 32-bit limit.
  std::uint32_t disappearing_timer = 0;  // seconds
  friend bool operator==(const GroupEphemeral&, const GroupEphemeral&) = default;
};

struct GroupIncognito {
  bool is_incognito = false;
  friend bool operator==(const GroupIncognito&, const GroupIncognito&) = default;
};

struct GroupParent {
  bool is_parent = false;
  std::string default_membership_approval_mode{};
  friend bool operator==(const GroupParent&, const GroupParent&) = default;
};

struct GroupLinkedParent {
  // A default JID has an empty server, so IsEmpty() tells whether a parent was filled in.
  JID linked_parent_jid{};
  friend bool operator==(const GroupLinkedParent&, const GroupLinkedParent&) = default;
};

struct GroupIsDefaultSub {
  bool is_default_sub_group = false;
  friend bool operator==(const GroupIsDefaultSub&, const GroupIsDefaultSub&) = default;
};

struct GroupMembershipApprovalMode {
  bool is_join_approval_required = false;
  friend bool operator==(const GroupMembershipApprovalMode&, const GroupMembershipApprovalMode&) = default;
};

// A pending request to add someone who could not be added directly.
struct GroupParticipantAddRequest {
  std::string code{};
  GroupTime expiration{};
  friend bool operator==(const GroupParticipantAddRequest&, const GroupParticipantAddRequest&) = default;
};

// Match members by `jid`, not with ==: a later copy that has merely gained a `phone_number` or
// `display_name` is already unequal.
struct GroupParticipant {
  JID jid{};           // as the group addresses the member (LID or phone number)
  JID phone_number{};  // empty when unknown
  JID lid{};           // empty when unknown
  std::string username{};
  // The two admin flags are stored separately, and neither implies the other here.
  bool is_admin = false;
  bool is_super_admin = false;
  std::string display_name{};
  int error = 0;
  // An absent request is nullopt, which differs from a present one whose `code` is empty.
  std::optional<GroupParticipantAddRequest> add_request{};
  friend bool operator==(const GroupParticipant&, const GroupParticipant&) = default;
};

// The two values of GroupInfo::addressing_mode. A default-built GroupInfo has an empty mode and
// matches neither.
inline constexpr std::string_view kGroupAddressingPN = "pn";
inline constexpr std::string_view kGroupAddressingLID = "lid";

struct GroupInfo {
  JID jid{};  // on kGroupChatServer
  JID owner_jid{};
  JID owner_pn{};

  GroupName name{};
  GroupTopic topic{};
  GroupLocked locked{};
  GroupAnnounce announce{};
  GroupEphemeral ephemeral{};
  GroupIncognito incognito{};
  GroupParent parent{};
  GroupLinkedParent linked_parent{};
  GroupIsDefaultSub is_default_sub{};
  GroupMembershipApprovalMode membership_approval_mode{};

  std::string addressing_mode{};  // "pn" or "lid"
  GroupTime group_created{};
  std::string creator_country_code{};
  std::string participant_version_id{};

  // Compared element by element in order, so the same members listed in another order make two
  // GroupInfo values unequal.
  std::vector<GroupParticipant> participants{};
  // A stored number, not derived from `participants.size()`; changing the list does not update it.
  int participant_count = 0;
  std::string member_add_mode{};
  bool suspended = false;
  friend bool operator==(const GroupInfo&, const GroupInfo&) = default;
};

// A group named by a link or unlink change (a community's sub-group).
struct GroupLinkTarget {
  JID jid{};
  GroupName name{};
  GroupIsDefaultSub is_default_sub{};
  friend bool operator==(const GroupLinkTarget&, const GroupLinkTarget&) = default;
};

struct GroupLinkChange {
  std::string type{};
  std::string unlink_reason{};
  // Carries only the address, name and default-sub flag, so other settings of that group have to
  // come from a GroupInfo.
  GroupLinkTarget group{};
  friend bool operator==(const GroupLinkChange&, const GroupLinkChange&) = default;
};

struct GroupDelete {
  bool deleted = false;
  std::string delete_reason{};
  friend bool operator==(const GroupDelete&, const GroupDelete&) = default;
};

}  // namespace rw::client

#endif  // RW_CLIENT_TYPES_GROUP_H_
