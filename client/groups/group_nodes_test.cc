// The pure halves of groups: the metadata parser, the notification parser
// (every change kind, and malformed parts), what a group teaches about its
// members, and the bounded metadata cache.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "client/groups/group_nodes.h"

namespace rw::client {
namespace {

using binary::Node;
using binary::Nodes;
using Time = std::chrono::system_clock::time_point;

// A text that does not parse is reported as a failure with the text in the message, but the test
// goes on with an empty JID.
JID J(std::string_view text) {
  Result<JID> jid = ParseJID(text);
  EXPECT_TRUE(jid) << text;
  return jid ? *jid : JID{};
}

// Gives content as bytes, so the text fields in these tests go through the byte branch of
// TextContent.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Counts from the clock's epoch, so it matches the Unix seconds written in the `t`, `s_t` and
// `creation` attributes.
Time Secs(std::int64_t s) { return Time(std::chrono::seconds(s)); }

// Keeps each line written to it whatever its level, so that tests can look for warnings and debug
// lines alike. Sub() gives no logger, so it suits code that logs directly to the one it was
// handed, as the parsers here do.
class LinesLogger : public Logger {
 public:
  std::shared_ptr<Logger> Sub(std::string_view) override { return nullptr; }
  bool Enabled(LogLevel) const override { return true; }
  void Write(LogLevel, std::string_view line) override { lines.emplace_back(line); }
  bool Has(std::string_view part) const {
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

// The content is replaced only when there are children, so a plain participant has the same
// default content as other childless nodes.
Node Participant(binary::Attrs attrs, Nodes children = {}) {
  Node n{"participant", std::move(attrs), {}};
  if (!children.empty()) n.content = std::move(children);
  return n;
}

// Holds each child kind that ParseGroupNode knows, one unknown child, and five participants chosen
// to differ: a LID superadmin with a phone number and names, a phone-number admin with a LID, a
// LID member without a phone number, one with an error and its add_request, and one without an
// address. The metadata and create tests rely on the counts that follow from it: 4 participants, 2
// LID pairs, 1 redacted phone, 2 usernames.
Node FullGroup() {
  return Node{"group",
              {{"id", "120363001"},
               {"creator", J("111@s.whatsapp.net")},
               {"creator_pn", J("111@s.whatsapp.net")},
               {"subject", "Harbour crew"},
               {"s_t", "1700000000"},
               {"s_o", J("222@lid")},
               {"s_o_pn", J("222@s.whatsapp.net")},
               {"creation", "1600000000"},
               {"creator_country_code", "31"},
               {"a_v_id", "av1"},
               {"p_v_id", "pv9"},
               {"size", "4"},
               {"addressing_mode", "lid"}},
              Nodes{
                  Participant({{"jid", J("222@lid")},
                               {"type", "superadmin"},
                               {"phone_number", J("222@s.whatsapp.net")},
                               {"display_name", "+31 6•••22"},
                               {"username", "captain"}}),
                  Participant({{"jid", J("333@s.whatsapp.net")}, {"type", "admin"}, {"lid", J("333@lid")}}),
                  Participant({{"jid", J("444@lid")}, {"username", "deckhand"}}),
                  Participant({{"jid", J("555@s.whatsapp.net")}, {"error", "403"}},
                              Nodes{Node{"add_request", {{"code", "AbC"}, {"expiration", "1800000000"}}, {}}}),
                  Participant({{"type", "admin"}}),  // no jid: logged and left out
                  Node{"description",
                       {{"id", "topic7"}, {"participant", J("222@lid")},
                        {"participant_pn", J("222@s.whatsapp.net")}, {"t", "1700000100"}},
                       Nodes{Node{"body", {}, B("Ropes and knots")}}},
                  Node{"announcement", {}, {}},
                  Node{"locked", {}, {}},
                  Node{"ephemeral", {{"expiration", "604800"}}, {}},
                  Node{"incognito", {}, {}},
                  Node{"parent", {{"default_membership_approval_mode", "request_required"}}, {}},
                  Node{"linked_parent", {{"jid", J("120363999@g.us")}}, {}},
                  Node{"default_sub_group", {}, {}},
                  Node{"membership_approval_mode", {}, {}},
                  Node{"member_add_mode", {}, B("admin_add")},
                  Node{"suspended", {}, {}},
                  Node{"mystery", {}, {}},
              }};
}

// Runs one node through the parser, then hands the result to FactsOfGroup and CacheEntryOf, so the
// later expectations also depend on what the parser filled in.
TEST(GroupNodesTest, AGroupNodeGivesEveryFieldInBothAddressingModes) {
  LinesLogger log;
  ParsedGroup parsed = ParseGroupNode(FullGroup(), log);
  // The participant without a `jid` and the unknown child are logged and do not show up here,
  // since `error` covers the group node's own attributes.
  EXPECT_FALSE(parsed.error) << parsed.error.Text();
  const GroupInfo& g = parsed.info;
  // The bare id 120363001 has gained the group server.
  EXPECT_EQ(g.jid, J("120363001@g.us"));
  EXPECT_EQ(g.owner_jid, J("111@s.whatsapp.net"));
  EXPECT_EQ(g.owner_pn, J("111@s.whatsapp.net"));
  EXPECT_EQ(g.name, (GroupName{"Harbour crew", Secs(1700000000), J("222@lid"), J("222@s.whatsapp.net")}));
  EXPECT_EQ(g.topic, (GroupTopic{"Ropes and knots", "topic7", Secs(1700000100), J("222@lid"),
                                 J("222@s.whatsapp.net"), false}));
  EXPECT_TRUE(g.announce.is_announce);
  EXPECT_EQ(g.announce.announce_version_id, "av1");
  EXPECT_TRUE(g.locked.is_locked);
  EXPECT_EQ(g.ephemeral, (GroupEphemeral{true, 604800}));
  EXPECT_TRUE(g.incognito.is_incognito);
  EXPECT_EQ(g.parent, (GroupParent{true, "request_required"}));
  EXPECT_EQ(g.linked_parent.linked_parent_jid, J("120363999@g.us"));
  EXPECT_TRUE(g.is_default_sub.is_default_sub_group);
  EXPECT_TRUE(g.membership_approval_mode.is_join_approval_required);
  EXPECT_EQ(g.addressing_mode, "lid");
  EXPECT_EQ(g.group_created, Secs(1600000000));
  EXPECT_EQ(g.creator_country_code, "31");
  EXPECT_EQ(g.participant_version_id, "pv9");
  // Read from the `size` attribute. That it equals the number of parsed participants comes from
  // how the node was built.
  EXPECT_EQ(g.participant_count, 4);
  EXPECT_EQ(g.member_add_mode, "admin_add");
  EXPECT_TRUE(g.suspended);

  // Five participant nodes, less the one without an address. The assertion is fatal because the
  // elements are indexed below.
  ASSERT_EQ(g.participants.size(), 4u);
  // A LID member: the phone number is the optional attribute.
  EXPECT_EQ(g.participants[0], (GroupParticipant{.jid = J("222@lid"),
                                                 .phone_number = J("222@s.whatsapp.net"),
                                                 .lid = J("222@lid"),
                                                 .username = "captain",
                                                 .is_admin = true,
                                                 .is_super_admin = true,
                                                 .display_name = "+31 6•••22"}));
  // A phone-number member: the LID is the optional attribute.
  EXPECT_EQ(g.participants[1], (GroupParticipant{.jid = J("333@s.whatsapp.net"),
                                                 .phone_number = J("333@s.whatsapp.net"),
                                                 .lid = J("333@lid"),
                                                 .is_admin = true}));
  EXPECT_EQ(g.participants[2].phone_number, JID{});
  EXPECT_FALSE(g.participants[2].is_admin);
  // The non-zero error is what makes the parser look for the add_request child.
  EXPECT_EQ(g.participants[3].error, 403);
  ASSERT_TRUE(g.participants[3].add_request);
  EXPECT_EQ(*g.participants[3].add_request, (GroupParticipantAddRequest{"AbC", Secs(1800000000)}));
  EXPECT_TRUE(log.Has("Possibly failed to parse participant element in group node"));
  EXPECT_TRUE(log.Has("Unknown element in group node 120363001@g.us: <mystery"));

  GroupFacts facts = FactsOfGroup(g);
  // Each pair is LID first, phone number second, whichever of the two was the `jid`: 222 is listed
  // by its LID and 333 by its phone number. 444 has no phone number and 555 no LID, so neither
  // appears.
  EXPECT_EQ(facts.lid_mappings, (std::vector<store::LIDMapping>{{J("222@lid"), J("222@s.whatsapp.net")},
                                                                {J("333@lid"), J("333@s.whatsapp.net")}}));
  ASSERT_EQ(facts.redacted_phones.size(), 1u);
  EXPECT_EQ(facts.redacted_phones[0].jid, J("222@lid"));
  EXPECT_EQ(facts.redacted_phones[0].redacted_phone, "+31 6•••22");
  ASSERT_EQ(facts.usernames.size(), 2u);
  EXPECT_EQ(facts.usernames[0].jid, J("222@lid"));
  // This member sent no `lid` attribute; the key is its own `jid`, which the parser copied into
  // `lid`.
  EXPECT_EQ(facts.usernames[1].jid, J("444@lid"));
  EXPECT_EQ(facts.usernames[1].username, "deckhand");

  GroupMetaCacheEntry entry = CacheEntryOf(g);
  EXPECT_EQ(entry.addressing_mode, "lid");
  // True because the node has both `announcement` and `default_sub_group`; one alone would not do.
  EXPECT_TRUE(entry.community_announcement_group);
  EXPECT_EQ(entry.members, (std::vector<JID>{J("222@lid"), J("333@s.whatsapp.net"), J("444@lid"),
                                             J("555@s.whatsapp.net")}));
}

// Shows two levels of failure apart: the missing group id ends up in `error`, while broken
// children just leave log lines.
TEST(GroupNodesTest, MalformedGroupPartsAreLoggedAndTheRestIsKept) {
  LinesLogger log;
  Node group{"group",
             {{"subject", "No id"}},
             Nodes{Node{"ephemeral", {}, {}}, Node{"description", {}, {}},
                   Participant({{"jid", J("1@s.whatsapp.net")}})}};
  ParsedGroup parsed = ParseGroupNode(group, log);
  EXPECT_TRUE(parsed.error);
  EXPECT_EQ(parsed.info.name.name, "No id");
  EXPECT_EQ(parsed.info.participants.size(), 1u);
  EXPECT_TRUE(log.Has("Possibly failed to parse ephemeral element in group node"));
  EXPECT_TRUE(log.Has("Possibly failed to parse description element in group node"));
}

TEST(GroupNodesTest, JoinedGroupsAnswerAndInviteLink) {
  LinesLogger log;
  auto missing = ParseJoinedGroups(Node{"iq", {}, {}}, log);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "missing <groups> element in response to group list query");

  Node answer{"iq", {}, Nodes{Node{"groups", {}, Nodes{
      Node{"group", {{"id", "1"}, {"subject", "one"}}, {}},
      Node{"group", {{"subject", "broken"}}, {}},  // no id
      Node{"stray", {}, {}},
      Node{"group", {{"id", "3"}, {"subject", "three"}}, {}}}}}};
  auto groups = ParseJoinedGroups(answer, log);
  ASSERT_TRUE(groups) << groups.error().Text();
  // Four children, three results: the stray element is dropped, but the group without an id keeps
  // its place with what could be read.
  ASSERT_EQ(groups->size(), 3u);
  EXPECT_EQ((*groups)[0].jid, J("1@g.us"));
  EXPECT_EQ((*groups)[1].name.name, "broken");
  EXPECT_EQ((*groups)[2].name.name, "three");
  EXPECT_TRUE(log.Has("Error parsing group"));
  EXPECT_TRUE(log.Has("Unexpected child in group list response: <stray"));

  auto link = ParseInviteLink(Node{"iq", {}, Nodes{Node{"invite", {{"code", "Zx12"}}, {}}}});
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, "https://chat.whatsapp.com/Zx12");
  // The element is there but has no code, which must give the error and not a link made of the
  // prefix alone.
  auto none = ParseInviteLink(Node{"iq", {}, Nodes{Node{"invite", {}, {}}}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "didn't find invite code in response");
}

// Wraps change elements in a complete notification, so a case needs to state just its own child.
// Attributes in `extra` are set last and override the defaults; the bad-time case uses this to put
// "soon" in place of the usual `t`.
Node Change(Nodes children, binary::Attrs extra = {}) {
  Node n{"notification",
         {{"from", J("120363001@g.us")}, {"type", "w:gp2"}, {"t", "1700000500"},
          {"participant", J("222@lid")}, {"participant_pn", J("222@s.whatsapp.net")}, {"notify", "Cap"}},
         std::move(children)};
  for (const auto& [k, v] : extra) n.attrs.Set(k, v);
  return n;
}

// Parses a notification that is expected to succeed as a change. Failures are recorded without
// ending the test, and an empty event is returned so that the caller's expectations can still run.
events::GroupInfo ParseChange(const Node& n, GroupFacts* facts = nullptr) {
  LinesLogger log;
  auto parsed = ParseGroupNotification(n, log);
  // The streamed error() is evaluated only when the expectation fails, that is, when there is an
  // error to read.
  EXPECT_TRUE(parsed) << parsed.error().Text();
  if (!parsed) return {};
  // Null when the notification became a JoinedGroup, which would mean that ParseGroupNotification
  // took its other branch.
  auto* info = std::get_if<events::GroupInfo>(&parsed->event);
  EXPECT_NE(info, nullptr);
  if (facts) *facts = parsed->facts;
  return info ? *info : events::GroupInfo{};
}

// One row of the table: `child` is wrapped by Change and parsed, and the resulting event is passed
// to `check`. `name` labels failures.
struct ChangeCase {
  const char* name;
  Node child;
  std::function<void(const events::GroupInfo&)> check;
};

TEST(GroupNodesTest, EveryChangeKindFillsItsField) {
  // Kept outside the table because the combined notification at the end of the test uses it again.
  // One member is listed by LID and one by phone number, each with the other address as an
  // attribute.
  Node participants_two{"add", {{"reason", "invite"}, {"prev_v_id", "p1"}, {"v_id", "p2"}},
                        Nodes{Participant({{"jid", J("777@lid")}, {"phone_number", J("777@s.whatsapp.net")}}),
                              Participant({{"jid", J("888@s.whatsapp.net")}, {"lid", J("888@lid")},
                                           {"username", "bosun"}})}};
  std::vector<ChangeCase> cases = {
      {"add", participants_two,
       [](const events::GroupInfo& e) {
         EXPECT_EQ(e.join, (std::vector<JID>{J("777@lid"), J("888@s.whatsapp.net")}));
         EXPECT_EQ(e.join_reason, "invite");
         EXPECT_EQ(e.prev_participant_version_id, "p1");
         EXPECT_EQ(e.participant_version_id, "p2");
       }},
      {"remove", Node{"remove", {{"v_id", "p3"}}, Nodes{Participant({{"jid", J("777@lid")}})}},
       [](const events::GroupInfo& e) {
         EXPECT_EQ(e.leave, std::vector<JID>{J("777@lid")});
         // `prev_v_id` is absent here, which is no error since both version ids are optional.
         EXPECT_EQ(e.participant_version_id, "p3");
       }},
      {"promote", Node{"promote", {}, Nodes{Participant({{"jid", J("777@lid")}})}},
       [](const events::GroupInfo& e) { EXPECT_EQ(e.promote, std::vector<JID>{J("777@lid")}); }},
      {"demote", Node{"demote", {}, Nodes{Participant({{"jid", J("777@lid")}})}},
       [](const events::GroupInfo& e) { EXPECT_EQ(e.demote, std::vector<JID>{J("777@lid")}); }},
      {"subject",
       Node{"subject", {{"subject", "New name"}, {"s_t", "1700000400"}, {"s_o", J("222@lid")}}, {}},
       [](const events::GroupInfo& e) {
         ASSERT_TRUE(e.name);
         EXPECT_EQ(*e.name, (GroupName{"New name", Secs(1700000400), J("222@lid"), JID{}}));
       }},
      {"description", Node{"description", {{"id", "d1"}}, Nodes{Node{"body", {}, B("Fresh topic")}}},
       [](const events::GroupInfo& e) {
         ASSERT_TRUE(e.topic);
         // The time 1700000500 and the author 222@lid are those of the notification, since the
         // element itself carries just an id.
         EXPECT_EQ(*e.topic, (GroupTopic{"Fresh topic", "d1", Secs(1700000500), J("222@lid"), JID{}, false}));
       }},
      {"description deleted",
       Node{"description", {{"id", "d2"}}, Nodes{Node{"delete", {}, {}}, Node{"body", {}, B("old")}}},
       [](const events::GroupInfo& e) {
         ASSERT_TRUE(e.topic);
         // The body "old" is sent along with `delete` and must be ignored.
         EXPECT_EQ(e.topic->topic, "");
         EXPECT_TRUE(e.topic->topic_deleted);
       }},
      {"locked", Node{"locked", {}, {}},
       [](const events::GroupInfo& e) { EXPECT_EQ(e.locked, GroupLocked{true}); }},
      {"unlocked", Node{"unlocked", {}, {}},
       [](const events::GroupInfo& e) { EXPECT_EQ(e.locked, GroupLocked{false}); }},
      {"announcement", Node{"announcement", {{"v_id", "a1"}}, {}},
       [](const events::GroupInfo& e) { EXPECT_EQ(e.announce, (GroupAnnounce{true, "a1"})); }},
      {"not_announcement", Node{"not_announcement", {{"v_id", "a2"}}, {}},
       [](const events::GroupInfo& e) { EXPECT_EQ(e.announce, (GroupAnnounce{false, "a2"})); }},
      {"ephemeral", Node{"ephemeral", {{"expiration", "86400"}}, {}},
       [](const events::GroupInfo& e) { EXPECT_EQ(e.ephemeral, (GroupEphemeral{true, 86400})); }},
      {"not_ephemeral", Node{"not_ephemeral", {}, {}},
       [](const events::GroupInfo& e) { EXPECT_EQ(e.ephemeral, (GroupEphemeral{false, 0})); }},
      {"membership_approval_mode", Node{"membership_approval_mode", {}, {}},
       [](const events::GroupInfo& e) {
         EXPECT_EQ(e.membership_approval_mode, GroupMembershipApprovalMode{true});
       }},
      {"delete", Node{"delete", {{"reason", "admin"}}, {}},
       [](const events::GroupInfo& e) { EXPECT_EQ(e.delete_, (GroupDelete{true, "admin"})); }},
      {"link",
       Node{"link", {{"link_type", "sub_group"}},
            Nodes{Node{"group", {{"id", "120363555"}, {"subject", "Sub"}, {"s_t", "1700000300"}},
                       Nodes{Node{"default_sub_group", {}, {}}}}}},
       [](const events::GroupInfo& e) {
         ASSERT_TRUE(e.link);
         EXPECT_EQ(e.link->type, "sub_group");
         // Built from the bare `id` plus the group server. The unlink row gives a full `jid`
         // instead, so the two rows cover both ways of addressing the target.
         EXPECT_EQ(e.link->group.jid, J("120363555@g.us"));
         EXPECT_EQ(e.link->group.name.name, "Sub");
         EXPECT_EQ(e.link->group.name.name_set_at, Secs(1700000300));
         EXPECT_TRUE(e.link->group.is_default_sub.is_default_sub_group);
       }},
      {"unlink",
       Node{"unlink", {{"unlink_type", "sub_group"}, {"unlink_reason", "delete_parent"}},
            Nodes{Node{"group", {{"jid", J("120363556@g.us")}}, {}}}},
       [](const events::GroupInfo& e) {
         ASSERT_TRUE(e.unlink);
         EXPECT_EQ(e.unlink->unlink_reason, "delete_parent");
         EXPECT_EQ(e.unlink->group.jid, J("120363556@g.us"));
         EXPECT_FALSE(e.unlink->group.is_default_sub.is_default_sub_group);
       }},
      {"invite", Node{"invite", {{"code", "Qq9"}}, {}},
       [](const events::GroupInfo& e) { EXPECT_EQ(e.new_invite_link, "https://chat.whatsapp.com/Qq9"); }},
      {"suspended", Node{"suspended", {}, {}},
       [](const events::GroupInfo& e) { EXPECT_TRUE(e.suspended); }},
      {"unsuspended", Node{"unsuspended", {}, {}},
       [](const events::GroupInfo& e) { EXPECT_TRUE(e.unsuspended); }},
      {"unknown", Node{"brand_new_thing", {{"x", "1"}}, {}},
       [](const events::GroupInfo& e) {
         ASSERT_EQ(e.unknown_changes.size(), 1u);
         EXPECT_EQ(e.unknown_changes[0].tag, "brand_new_thing");
       }},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    events::GroupInfo e = ParseChange(Change(Nodes{c.child}));
    // These fields come from the notification around the child, which is the same in each row, so
    // one set of checks serves all kinds of change.
    EXPECT_EQ(e.jid, J("120363001@g.us"));
    EXPECT_EQ(e.timestamp, Secs(1700000500));
    EXPECT_EQ(e.sender, J("222@lid"));
    EXPECT_EQ(e.sender_pn, J("222@s.whatsapp.net"));
    EXPECT_EQ(e.notify, "Cap");
    c.check(e);
  }

  // Several changes in one notification: one event with all of them.
  GroupFacts facts;
  events::GroupInfo both = ParseChange(
      Change(Nodes{participants_two, Node{"subject", {{"subject", "Both"}, {"s_t", "1"}}, {}}}), &facts);
  EXPECT_EQ(both.join.size(), 2u);
  ASSERT_TRUE(both.name);
  EXPECT_EQ(both.name->name, "Both");
  EXPECT_EQ(facts.lid_mappings, (std::vector<store::LIDMapping>{{J("777@lid"), J("777@s.whatsapp.net")},
                                                                {J("888@lid"), J("888@s.whatsapp.net")}}));
  // Just 888 has a username, and the key is its `lid` attribute because its `jid` is a phone
  // number.
  ASSERT_EQ(facts.usernames.size(), 1u);
  EXPECT_EQ(facts.usernames[0].jid, J("888@lid"));
  EXPECT_TRUE(facts.redacted_phones.empty());
}

TEST(GroupNodesTest, ACreateNotificationIsAJoinedGroup) {
  Node group = FullGroup();
  // FullGroup says "lid", which would win over the notification. Blanking it lets the "pn" on the
  // notification be used and shows that an empty attribute counts like a missing one.
  group.attrs.Set("addressing_mode", "");
  Node n{"notification",
         {{"from", J("120363001@g.us")}, {"type", "w:gp2"}, {"t", "1700000500"},
          {"participant", J("222@lid")}, {"notify", "Cap"}, {"addressing_mode", "pn"}},
         Nodes{Node{"create", {{"reason", "invite"}, {"key", "ck1"}, {"type", "new"}}, Nodes{group}}}};
  LinesLogger log;
  auto parsed = ParseGroupNotification(n, log);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  auto* joined = std::get_if<events::JoinedGroup>(&parsed->event);
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(joined->reason, "invite");
  EXPECT_EQ(joined->create_key, "ck1");
  EXPECT_EQ(joined->type, "new");
  EXPECT_EQ(joined->sender, J("222@lid"));
  // `participant_pn` was left off the notification, which gives an unset optional and not an empty
  // JID.
  EXPECT_EQ(joined->sender_pn, std::nullopt);
  EXPECT_EQ(joined->notify, "Cap");
  EXPECT_EQ(joined->group_info.jid, J("120363001@g.us"));
  EXPECT_EQ(joined->group_info.addressing_mode, "pn");  // from the notification
  // Four of five participants again: the one without an address is left out and, being a child's
  // failure, does not reject the create.
  EXPECT_EQ(joined->group_info.participants.size(), 4u);
  EXPECT_EQ(parsed->facts.lid_mappings.size(), 2u);
  EXPECT_EQ(parsed->facts.redacted_phones.size(), 1u);
  EXPECT_EQ(parsed->facts.usernames.size(), 2u);
}

TEST(GroupNodesTest, MalformedNotificationsFailWithTheirReason) {
  // `text` is the expected start of the error and need not be all of it.
  struct Case {
    const char* name;
    Node node;
    std::string text;
  };
  // The whole attribute set is replaced, leaving a valid `t`, so that the missing `from` is the
  // cause of the failure.
  Node no_from = Change({});
  no_from.attrs = binary::Attrs{{"type", "w:gp2"}, {"t", "1"}};
  // `t` is present but is not a number, so this covers a value that cannot be read, as against one
  // that is absent.
  Node bad_time = Change({}, {{"t", "soon"}});
  // The order of checks shows in some rows: the unlink without a reason has no group either, and
  // the attribute error comes first. The create rows have no `t` and still reach their own errors,
  // because the create path does not ask for it.
  std::vector<Case> cases = {
      {"create without group",
       Node{"notification", {{"from", J("1@g.us")}}, Nodes{Node{"create", {}, {}}}},
       "group create notification didn't contain group info"},
      {"create with broken group",
       Node{"notification", {{"from", J("1@g.us")}}, Nodes{Node{"create", {}, Nodes{Node{"group", {}, {}}}}}},
       "failed to parse group info in create notification: "},
      {"no from", no_from, "group change doesn't contain required attributes: "},
      {"bad time", bad_time, "group change doesn't contain required attributes: "},
      {"subject without time", Change(Nodes{Node{"subject", {{"subject", "x"}}, {}}}),
       "group change subject element doesn't contain required attributes: "},
      {"description without id", Change(Nodes{Node{"description", {}, {}}}),
       "group change description element doesn't contain required attributes: "},
      {"description with a node body",
       Change(Nodes{Node{"description", {{"id", "1"}}, Nodes{Node{"body", {}, Nodes{Node{"x", {}, {}}}}}}}),
       "group change description has unexpected body: "},
      {"announcement without version", Change(Nodes{Node{"announcement", {}, {}}}),
       "group change announcement element doesn't contain required attributes: "},
      {"ephemeral without expiration", Change(Nodes{Node{"ephemeral", {}, {}}}),
       "group change ephemeral element doesn't contain required attributes: "},
      {"delete without reason", Change(Nodes{Node{"delete", {}, {}}}),
       "group change delete element doesn't contain required attributes: "},
      {"link without group", Change(Nodes{Node{"link", {{"link_type", "sub"}}, {}}}),
       "missing <group> element in group link"},
      {"unlink without group",
       Change(Nodes{Node{"unlink", {{"unlink_type", "sub"}, {"unlink_reason", "r"}}, {}}}),
       "missing <group> element in group unlink"},
      {"unlink without reason", Change(Nodes{Node{"unlink", {{"unlink_type", "sub"}}, {}}}),
       "group change unlink element doesn't contain required attributes: "},
      {"link target without address",
       Change(Nodes{Node{"link", {{"link_type", "sub"}}, Nodes{Node{"group", {}, {}}}}}),
       "failed to parse group link node in group change: "},
      {"invite without code", Change(Nodes{Node{"invite", {}, {}}}),
       "group change invite element doesn't contain required attributes: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinesLogger log;
    auto parsed = ParseGroupNotification(c.node, log);
    ASSERT_FALSE(parsed);
    // Compares the beginning alone, because the wording of a wrapped error may follow the colon.
    // An error shorter than expected is no problem for substr and simply fails to match.
    EXPECT_EQ(parsed.error().Text().substr(0, c.text.size()), c.text) << parsed.error().Text();
  }
}

TEST(GroupNodesTest, TheCacheHoldsEightGroupsAndFollowsMemberChanges) {
  GroupCache cache;
  // Nine groups go into a cache of eight, so the ninth Put evicts one. Which one is not specified,
  // so the test looks at the size and at the newest group, which cannot have been evicted.
  for (int i = 0; i < 9; ++i) {
    cache.Put(NewJID(std::to_string(i), kGroupChatServer), GroupMetaCacheEntry{.addressing_mode = "pn"});
  }
  EXPECT_EQ(cache.size(), 8u);
  EXPECT_NE(cache.Find(NewJID("8", kGroupChatServer)), nullptr);
  // Replacing a cached group evicts nothing.
  cache.Put(NewJID("8", kGroupChatServer), GroupMetaCacheEntry{.addressing_mode = "lid"});
  EXPECT_EQ(cache.size(), 8u);

  JID g = NewJID("8", kGroupChatServer);
  cache.Put(g, GroupMetaCacheEntry{.members = {J("1@lid"), J("2@lid"), J("3@lid")}});
  // 2@lid is there already and is not added again; 4@lid is appended, giving [1, 2, 3, 4]. Then
  // 1@lid leaves and the last member takes its slot, giving [4, 2, 3]. The comparison below is
  // sensitive to order, so it pins this replacement down.
  cache.ApplyChange(g, {J("2@lid"), J("4@lid")}, {J("1@lid")});
  EXPECT_EQ(cache.Find(g)->members, (std::vector<JID>{J("4@lid"), J("2@lid"), J("3@lid")}));
  // A group that is not cached is not created by a change.
  cache.ApplyChange(J("99@g.us"), {J("1@lid")}, {});
  EXPECT_EQ(cache.Find(J("99@g.us")), nullptr);
  // The first call finds the group and the second does not, so the result tells whether something
  // was removed.
  EXPECT_TRUE(cache.Erase(g));
  EXPECT_FALSE(cache.Erase(g));
}

}  // namespace
}  // namespace rw::client
