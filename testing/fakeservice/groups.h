#ifndef RW_TESTING_FAKESERVICE_GROUPS_H_
#define RW_TESTING_FAKESERVICE_GROUPS_H_

// The simulated service's group registry: the groups it knows, described by
// the `group` node the service answers with, whether the account is in each,
// and each group's invite code. Installed on a ChatServer, it answers:
//
//   <iq xmlns="w:g2" type="get" to="@g.us"><participating><participants/><description/></participating></iq>
//       <groups><group .../>...</groups>: every group the account is in, in the order added
//   <iq xmlns="w:g2" type="get" to=group><query request="interactive"/></iq>
//       <group .../>; 404 for an unknown group, 403 for one the account left
//   <iq xmlns="w:g2" type="get"|"set" to=group><invite/></iq>
//       <invite code/>; "set" first replaces the code (revoking the old link)
//
// and builds the `w:gp2` notifications a test pushes to a connection:
//
//   auto n = GroupRegistry::Change(group, sender, Nodes{GroupRegistry::Members("add", {jid})});
//   conn->Send(n);
//
// Stanzas that the registry does not know pass on to the test.
//
// Threads: the answers run on the service's thread; the setters and readers
// are for the test's thread. One mutex guards the data (test code).

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/binary/node.h"
#include "client/types/jid.h"
#include "testing/fakeservice/chat_server.h"

namespace rw::fakeservice {

// One member as the service lists it. A LID member may carry its phone
// number, a phone-number member its LID.
struct GroupMember {
  client::JID jid{};
  std::string type{};  // "", "admin" or "superadmin"
  client::JID phone_number{};
  client::JID lid{};
  std::string display_name{};
  std::string username{};
};

class GroupRegistry {
 public:
  using Node = client::binary::Node;
  using Nodes = client::binary::Nodes;

  static std::shared_ptr<GroupRegistry> Install(ChatServer& server);

  // Adds or replaces a group; `group` is its `group` node (GroupNode below,
  // or any node a test writes), whose `id` names it.
  void Put(Node group, bool joined = true);
  // The account left (or was removed from) the group: info queries get 403
  // and the group is not listed.
  void SetJoined(const client::JID& group, bool joined);
  // The next group query of any kind is answered with this error code (0: none).
  void FailNext(int code);

  int list_queries() const;
  int info_queries() const;
  int invite_queries() const;
  // The current invite code of a group ("" when unknown).
  std::string InviteCode(const client::JID& group) const;

  // --- builders ---
  // <group id subject s_t s_o creation size addressing_mode>participants [<ephemeral expiration/>] [<announcement/>]</group>
  static Node GroupNode(const client::JID& group, std::string subject, std::vector<GroupMember> members,
                        std::string addressing_mode = "pn", std::uint32_t ephemeral = 0,
                        bool announce = false);
  static Node ParticipantNode(const GroupMember& member);
  // <add|remove|promote|demote><participant jid/>...</...>
  static Node Members(std::string action, const std::vector<GroupMember>& members);
  // <notification from=group type="w:gp2" id t participant notify>changes</notification>
  static Node Change(const client::JID& group, const client::JID& sender, Nodes changes);
  // <notification from=group type="w:gp2" ...><create reason type key>group</create></notification>
  static Node Create(const Node& group, const client::JID& sender);

 private:
  struct Entry {
    Node node;
    bool joined = true;
    std::string invite_code;
  };
  awaitable<bool> Handle(std::shared_ptr<ChatConnection> conn, const Node& node);
  Node Answer(const Node& request);

  mutable std::mutex mu_;
  std::vector<client::JID> order_;
  std::map<std::string, Entry> groups_;  // by group JID text
  int fail_next_ = 0;
  int list_queries_ = 0;
  int info_queries_ = 0;
  int invite_queries_ = 0;
  int codes_ = 0;
};

}  // namespace rw::fakeservice

#endif  // RW_TESTING_FAKESERVICE_GROUPS_H_
