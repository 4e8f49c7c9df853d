#ifndef RW_TESTING_FAKESERVICE_DIRECTORY_H_
#define RW_TESTING_FAKESERVICE_DIRECTORY_H_

// The simulated service's user directory: the users it knows (phone number,
// LID, devices, about text, picture, username, verified business name) and
// the account's privacy settings. Installed on a ChatServer, it answers:
//
//   <iq xmlns="usync" type="get"><usync ...><query>...</query><list><user jid/>...</list></usync></iq>
//       one <user jid> per known user asked for, with a child per query node:
//       <devices><device-list><device id/>...</device-list></devices>, <lid val/>,
//       <status>text</status>, <picture id/>, <business><verified_name>cert</verified_name></business>,
//       <username>name</username>. Users it does not know are left out, so that
//       a partial answer can be tested.
//   <iq xmlns="fbid:devices"><users><user jid/>...</users></iq>
//       <users><user jid><devices dhash><device id/>...</devices></user>...</users>
//   <iq xmlns="privacy" type="get"><privacy/></iq>   <privacy><category name value/>...</privacy>
//   <iq xmlns="privacy" type="set"><tokens><token jid t type/></tokens></iq>   recorded, empty result
//   <iq xmlns="status" type="get"><privacy/></iq>    the status lists, or a 404 when none are set
//
// and records the `presence` stanzas the client sends. Stanzas that the
// directory does not know pass on to the test.
//
// Notifications the service pushes are built by the free functions below and
// sent with ChatConnection::Send:
//
//   auto n = ReachoutTimelockNotification("n1", {.active = true, .enforcement_ends = 1800000000});
//   conn->Send(n);   // the client acknowledges it with <ack class="notification">
//
// Threads: the answers run on the service's thread; the setters and
// readers are for the test's thread. One mutex guards the data (test code).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/binary/node.h"
#include "client/types/jid.h"
#include "common/bytes.h"
#include "testing/fakeservice/chat_server.h"

namespace rw::fakeservice {

// One simulated user.
struct DirectoryUser {
  client::JID pn{};   // user@s.whatsapp.net (or a messenger user@msgr)
  client::JID lid{};  // user@lid; empty when the service gives none
  std::vector<int> devices{0};
  std::vector<int> hosted_devices{};  // listed with is_hosted="true"
  std::string status{};
  std::string picture_id{};
  std::string username{};
  Bytes verified_name{};  // a serialised certificate; empty: none
  std::string verified_level{};
};

struct IssuedToken {
  client::JID jid;
  std::string t;
  std::string type;
};

class UserDirectory {
 public:
  using Node = client::binary::Node;

  // Creates the directory and adds its stanza handler to `server`.
  static std::shared_ptr<UserDirectory> Install(ChatServer& server);

  void AddUser(DirectoryUser user);
  // The user with this phone number or LID (any device part).
  std::optional<DirectoryUser> Find(const client::JID& jid) const;
  // Replaces the device numbers of the user with phone number `pn`.
  void SetDevices(const client::JID& pn, std::vector<int> devices);
  void SetPrivacy(std::map<std::string, std::string> categories);
  // (type, default, users); none: the status query is answered with 404.
  struct StatusList {
    std::string type;
    bool is_default = false;
    std::vector<client::JID> users;
  };
  void SetStatusPrivacy(std::vector<StatusList> lists);
  // The next usync answer is an error with this code (0: none).
  void FailNextUsync(int code);

  int usync_queries() const;
  int fbid_queries() const;
  // The `user` count of each usync query so far.
  std::vector<std::size_t> usync_sizes() const;
  std::vector<IssuedToken> issued_tokens() const;
  std::vector<Node> presences() const;
  std::vector<Node> usync_requests() const;

  // The answer to a usync query for the current data (also used by the
  // benchmark to measure the bare encode/decode of the same answer).
  Node AnswerUsync(const Node& request) const;

 private:
  awaitable<bool> Handle(std::shared_ptr<ChatConnection> conn, const Node& node);
  const DirectoryUser* FindLocked(const client::JID& jid) const;

  mutable std::mutex mu_;
  std::vector<DirectoryUser> users_;
  // Phone number and LID -> the first user in users_ with it, so that an
  // answer for many users costs the client's work, not a scan per user.
  std::unordered_map<client::JID, std::size_t, client::JIDHash> index_;
  std::map<std::string, std::string> privacy_;
  std::vector<StatusList> status_lists_;
  int fail_next_usync_ = 0;
  int usync_queries_ = 0;
  int fbid_queries_ = 0;
  std::vector<std::size_t> usync_sizes_;
  std::vector<IssuedToken> issued_;
  std::vector<Node> presences_;
  std::vector<Node> usync_requests_;
};

// The account's reach-out time lock as the service announces it.
struct ReachoutTimelock {
  bool active = false;
  std::int64_t enforcement_ends = 0;  // Unix seconds; 0: the field is left out
  std::string enforcement_type{};     // empty: the field is left out
};

// <notification id type="mex" from="s.whatsapp.net" t>
//   <update op_name="NotificationAccountReachoutTimelock">{"data":
//     {"xwa2_notify_account_reachout_timelock":{"is_active":..,
//      "time_enforcement_ends":"<seconds>","enforcement_type":".."}}}</update>
// </notification>, the end time as a decimal string as the service sends it.
client::binary::Node ReachoutTimelockNotification(std::string id, const ReachoutTimelock& lock);

}  // namespace rw::fakeservice

#endif  // RW_TESTING_FAKESERVICE_DIRECTORY_H_
