// The simulated service's user directory (see directory.h).

#include "testing/fakeservice/directory.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>

#include "client/binary/attr_utility.h"

namespace rw::fakeservice {

using client::JID;
using client::binary::Node;
using client::binary::Nodes;

namespace {

// The id is copied so that the client can match the answer to its query; a request without one
// gets an answer without one. With no children the content stays unset.
Node Result(const Node& request, Nodes children) {
  Node answer{"iq", {{"type", "result"}, {"from", client::kServerAddress}}, {}};
  if (const auto* id = request.attrs.Find("id")) answer.attrs.Set("id", *id);
  if (!children.empty()) answer.content = std::move(children);
  return answer;
}

// Takes the sender and the id from Result, then turns the type to error, so both kinds of answer
// are addressed alike. Code 404 gives <iq type="error"> around <error code="404" text="..."/>.
Node ErrorAnswer(const Node& request, int code, std::string text) {
  Node answer = Result(request, {});
  answer.attrs.Set("type", "error");
  answer.content = Nodes{Node{"error", {{"code", code}, {"text", std::move(text)}}, {}}};
  return answer;
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

std::shared_ptr<UserDirectory> UserDirectory::Install(ChatServer& server) {
  auto dir = std::make_shared<UserDirectory>();
  // The handler holds only a weak pointer, so the server does not keep the directory alive. Once
  // the last owner lets go, the handler declines each stanza and it passes on; while a stanza is
  // being handled, self keeps the directory alive across the suspension.
  std::weak_ptr<UserDirectory> weak = dir;
  server.AddStanzaHandler(
      [weak](std::shared_ptr<ChatConnection> conn, const Node& node) -> awaitable<bool> {
        auto self = weak.lock();
        if (!self) co_return false;
        co_return co_await self->Handle(std::move(conn), node);
      });
  return dir;
}

void UserDirectory::AddUser(DirectoryUser user) {
  std::lock_guard lock(mu_);
  // The index stores positions, not pointers, because users_ may move its elements as it grows.
  // The position is read before push_back, so the first user gets 0. Lookups strip the device
  // part, so pn and lid must be given without one to be found.
  std::size_t at = users_.size();
  // emplace keeps an earlier user's entry: the first match wins, as it did
  // in a scan.
  index_.emplace(user.pn, at);
  if (!user.lid.IsEmpty()) index_.emplace(user.lid, at);
  users_.push_back(std::move(user));
}

void UserDirectory::SetDevices(const JID& pn, std::vector<int> devices) {
  std::lock_guard lock(mu_);
  // Changes every user with this number, which is why the list is copied and not moved. Positions
  // stay the same, so index_ needs no update; an unknown number changes nothing, and
  // hosted_devices are left alone.
  for (DirectoryUser& u : users_) {
    if (u.pn == pn) u.devices = devices;
  }
}

void UserDirectory::SetPrivacy(std::map<std::string, std::string> categories) {
  std::lock_guard lock(mu_);
  privacy_ = std::move(categories);
}

void UserDirectory::SetStatusPrivacy(std::vector<StatusList> lists) {
  std::lock_guard lock(mu_);
  status_lists_ = std::move(lists);
}

void UserDirectory::FailNextUsync(int code) {
  std::lock_guard lock(mu_);
  fail_next_usync_ = code;
}

int UserDirectory::usync_queries() const {
  std::lock_guard lock(mu_);
  return usync_queries_;
}
int UserDirectory::fbid_queries() const {
  std::lock_guard lock(mu_);
  return fbid_queries_;
}
std::vector<std::size_t> UserDirectory::usync_sizes() const {
  std::lock_guard lock(mu_);
  return usync_sizes_;
}
std::vector<IssuedToken> UserDirectory::issued_tokens() const {
  std::lock_guard lock(mu_);
  return issued_;
}
std::vector<Node> UserDirectory::presences() const {
  std::lock_guard lock(mu_);
  return presences_;
}
std::vector<Node> UserDirectory::usync_requests() const {
  std::lock_guard lock(mu_);
  return usync_requests_;
}

std::optional<DirectoryUser> UserDirectory::Find(const JID& jid) const {
  std::lock_guard lock(mu_);
  const DirectoryUser* u = FindLocked(jid);
  // Hands out a copy, which stays valid after the lock is released and users_ grows.
  return u ? std::optional<DirectoryUser>(*u) : std::nullopt;
}

const DirectoryUser* UserDirectory::FindLocked(const JID& jid) const {
  auto it = index_.find(jid.ToNonAD());
  return it == index_.end() ? nullptr : &users_[it->second];
}

Node UserDirectory::AnswerUsync(const Node& request) const {
  auto [query, has_query] = request.GetOptionalChildByTag({"usync", "query"});
  auto [list, has_list] = request.GetOptionalChildByTag({"usync", "list"});
  Nodes users;
  // Locks mu_ itself, so a caller must not hold it: the mutex is not recursive.
  std::lock_guard lock(mu_);
  for (const Node& asked : list.GetChildren()) {
    JID jid = asked.AttrGetter().OptionalJIDOrEmpty("jid");
    const DirectoryUser* u = FindLocked(jid);
    if (u == nullptr) continue;
    // Asked by LID: the devices are the LID's.
    const JID& base = jid.server == client::kLidServer ? u->lid : u->pn;
    Nodes children;
    // Children come in the order of the query nodes. Devices and status are answered even when
    // empty, and picture then lacks its id; lid, username and business are left out when the user
    // has none. Devices {0, 3} with hosted {99} give the ids 0, 3 and then 99 marked is_hosted.
    for (const Node& q : query.GetChildren()) {
      if (q.tag == "devices") {
        Nodes devices;
        for (int d : u->devices) devices.push_back(Node{"device", {{"id", std::to_string(d)}}, {}});
        for (int d : u->hosted_devices) {
          devices.push_back(Node{"device", {{"id", std::to_string(d)}, {"is_hosted", "true"}}, {}});
        }
        children.push_back(Node{"devices", {}, Nodes{Node{"device-list", {}, std::move(devices)}}});
      } else if (q.tag == "lid" && !u->lid.IsEmpty()) {
        children.push_back(Node{"lid", {{"val", u->lid}}, {}});
      } else if (q.tag == "status") {
        children.push_back(Node{"status", {}, Text(u->status)});
      } else if (q.tag == "picture") {
        Node picture{"picture", {}, {}};
        if (!u->picture_id.empty()) picture.attrs.Set("id", u->picture_id);
        children.push_back(std::move(picture));
      } else if (q.tag == "username" && !u->username.empty()) {
        children.push_back(Node{"username", {}, Text(u->username)});
      } else if (q.tag == "business" && !u->verified_name.empty()) {
        Node vn{"verified_name", {{"v", "2"}}, u->verified_name};
        if (!u->verified_level.empty()) vn.attrs.Set("verified_level", u->verified_level);
        children.push_back(Node{"business", {}, Nodes{std::move(vn)}});
      }
    }
    users.push_back(Node{"user", {{"jid", base}}, std::move(children)});
  }
  (void)has_query;
  (void)has_list;
  Node usync{"usync", {}, Nodes{Node{"list", {}, std::move(users)}}};
  return Result(request, Nodes{std::move(usync)});
}

// Returning true ends the stanza's way: no later handler and no NextNode sees it. Presences are
// taken and recorded without an answer, and queries outside the branches below are declined.
awaitable<bool> UserDirectory::Handle(std::shared_ptr<ChatConnection> conn, const Node& node) {
  if (node.tag == "presence") {
    {
      std::lock_guard lock(mu_);
      presences_.push_back(node);
    }
    co_return true;
  }
  if (node.tag != "iq") co_return false;
  auto ag = node.AttrGetter();
  std::string xmlns = ag.OptionalString("xmlns");
  std::string type = ag.OptionalString("type");
  Node answer;
  if (xmlns == "usync") {
    int fail = 0;
    {
      // This block must end before AnswerUsync, which takes the same mutex. The query is recorded
      // even when it is about to fail, and a missing list counts as size 0, so entry i of
      // usync_sizes_ belongs to entry i of usync_requests_.
      std::lock_guard lock(mu_);
      ++usync_queries_;
      usync_requests_.push_back(node);
      auto [list, ok] = node.GetOptionalChildByTag({"usync", "list"});
      usync_sizes_.push_back(ok ? list.GetChildren().size() : 0);
      // Reading the code also clears it: after FailNextUsync(500) this query gets the 500 and the
      // next one a normal answer.
      fail = std::exchange(fail_next_usync_, 0);
    }
    answer = fail != 0 ? ErrorAnswer(node, fail, "internal-server-error") : AnswerUsync(node);
  } else if (xmlns == "fbid:devices") {
    std::lock_guard lock(mu_);
    ++fbid_queries_;
    auto [list, ok] = node.GetOptionalChildByTag("users");
    Nodes users;
    for (const Node& asked : list.GetChildren()) {
      JID jid = asked.AttrGetter().OptionalJIDOrEmpty("jid");
      const DirectoryUser* u = FindLocked(jid);
      if (u == nullptr) continue;
      Nodes devices;
      for (int d : u->devices) devices.push_back(Node{"device", {{"id", std::to_string(d)}}, {}});
      // The answer names the phone number even when the user was asked for by LID, unlike usync,
      // and hosted devices are not listed. The dhash is the same fixed text for every user.
      users.push_back(Node{"user", {{"jid", u->pn}},
                           Nodes{Node{"devices", {{"dhash", "fb-hash"}}, std::move(devices)}}});
    }
    answer = Result(node, Nodes{Node{"users", {}, std::move(users)}});
  } else if (xmlns == "privacy" && type == "get") {
    std::lock_guard lock(mu_);
    Nodes categories;
    for (const auto& c : privacy_) {
      categories.push_back(Node{"category", {{"name", c.first}, {"value", c.second}}, {}});
    }
    answer = Result(node, Nodes{Node{"privacy", {}, std::move(categories)}});
  } else if (xmlns == "privacy" && type == "set") {
    // A set only appends the tokens, repeated ones included; the categories that a get returns
    // change through SetPrivacy alone.
    std::lock_guard lock(mu_);
    auto [tokens, ok] = node.GetOptionalChildByTag("tokens");
    for (const Node& t : tokens.GetChildren()) {
      auto tag = t.AttrGetter();
      issued_.push_back(IssuedToken{tag.OptionalJIDOrEmpty("jid"), tag.OptionalString("t"),
                                    tag.OptionalString("type")});
    }
    answer = Result(node, {});
  } else if (xmlns == "status" && type == "get") {
    std::lock_guard lock(mu_);
    if (status_lists_.empty()) {
      answer = ErrorAnswer(node, 404, "item-not-found");
    } else {
      Nodes lists;
      for (const StatusList& l : status_lists_) {
        Nodes users;
        for (const JID& u : l.users) users.push_back(Node{"user", {{"jid", u}}, {}});
        Node list{"list", {{"type", l.type}}, std::move(users)};
        if (l.is_default) list.attrs.Set("default", "true");
        lists.push_back(std::move(list));
      }
      answer = Result(node, Nodes{Node{"privacy", {}, std::move(lists)}});
    }
  } else {
    co_return false;
  }
  (void)co_await conn->SendAsync(answer);
  co_return true;
}

Node ReachoutTimelockNotification(std::string id, const ReachoutTimelock& lock) {
  namespace json = boost::json;
  json::object fields{{"is_active", lock.active}};
  // The end time goes out as a string, so 1800000000 becomes "1800000000" in quotes. is_active is
  // present in both states, while the other two fields appear only when set.
  if (lock.enforcement_ends != 0) fields["time_enforcement_ends"] = std::to_string(lock.enforcement_ends);
  if (!lock.enforcement_type.empty()) fields["enforcement_type"] = lock.enforcement_type;
  json::object data{{"xwa2_notify_account_reachout_timelock", std::move(fields)}};
  std::string text = json::serialize(json::object{{"data", std::move(data)}});
  // The t attribute is the wall-clock time of building the notification in Unix seconds,
  // independent of when the lock ends.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return Node{"notification",
              {{"id", std::move(id)},
               {"type", "mex"},
               {"from", client::kServerAddress},
               {"t", std::to_string(now)}},
              Nodes{Node{"update", {{"op_name", "NotificationAccountReachoutTimelock"}},
                         Bytes(text.begin(), text.end())}}};
}

}  // namespace rw::fakeservice
