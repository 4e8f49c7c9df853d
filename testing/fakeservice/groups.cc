// The simulated service's group registry (see groups.h).

#include "testing/fakeservice/groups.h"

#include <atomic>

#include "client/binary/attr_utility.h"

namespace rw::fakeservice {

using client::JID;
using client::binary::Node;
using client::binary::Nodes;

namespace {

Node IQResult(const Node& request, const JID& from, Nodes children) {
  Node answer{"iq", {{"type", "result"}, {"from", from}}, {}};
  // Echoes the request's id so the sender can match the answer to it; a request without an id gets
  // an answer without one.
  if (const auto* id = request.attrs.Find("id")) answer.attrs.Set("id", *id);
  if (!children.empty()) answer.content = std::move(children);
  return answer;
}

Node ErrorAnswer(const Node& request, const JID& from, int code) {
  static const std::map<int, std::string> kTexts = {
      {401, "not-authorized"}, {403, "forbidden"}, {404, "item-not-found"}};
  auto text = kTexts.find(code);
  // Starts from the result answer to keep its id and sender, then turns it into an error. Code 404
  // gives the text "item-not-found"; a code outside the table gives "internal-server-error".
  Node answer = IQResult(request, from, {});
  answer.attrs.Set("type", "error");
  answer.content = Nodes{Node{"error",
                              {{"code", code},
                               {"text", text == kTexts.end() ? "internal-server-error" : text->second}},
                              {}}};
  return answer;
}

std::string NotificationID() {
  // One counter for the whole process, so ids stay distinct across registries: "gp2-1", then
  // "gp2-2". It is atomic because the callers hold no lock.
  static std::atomic<int> next{1};
  return "gp2-" + std::to_string(next++);
}

}  // namespace

std::shared_ptr<GroupRegistry> GroupRegistry::Install(ChatServer& server) {
  auto registry = std::make_shared<GroupRegistry>();
  // The handler keeps only a weak pointer, so the returned shared_ptr decides how long the
  // registry lives. Once it is gone the handler returns false, as Handle does for stanzas it does
  // not take.
  std::weak_ptr<GroupRegistry> weak = registry;
  server.AddStanzaHandler(
      [weak](std::shared_ptr<ChatConnection> conn, const Node& node) -> awaitable<bool> {
        auto self = weak.lock();
        if (!self) co_return false;
        co_return co_await self->Handle(std::move(conn), node);
      });
  return registry;
}

void GroupRegistry::Put(Node group, bool joined) {
  JID jid = client::NewJID(group.AttrGetter().OptionalString("id"), client::kGroupChatServer);
  std::lock_guard lock(mu_);
  // Putting a known group again replaces its node and joined flag but keeps its invite code and
  // its place in the list.
  auto [it, added] = groups_.try_emplace(jid.String());
  if (added) {
    order_.push_back(jid);
    it->second.invite_code = "code" + std::to_string(++codes_);
  }
  it->second.node = std::move(group);
  it->second.joined = joined;
}

void GroupRegistry::SetJoined(const JID& group, bool joined) {
  std::lock_guard lock(mu_);
  auto it = groups_.find(group.String());
  // An unknown group is ignored. A group that was left stays in `order_`, so rejoining brings it
  // back at its old place.
  if (it != groups_.end()) it->second.joined = joined;
}

void GroupRegistry::FailNext(int code) {
  std::lock_guard lock(mu_);
  // Holds for one request only; a second call before that request replaces the code, and 0 cancels
  // it.
  fail_next_ = code;
}

int GroupRegistry::list_queries() const {
  std::lock_guard lock(mu_);
  return list_queries_;
}
int GroupRegistry::info_queries() const {
  std::lock_guard lock(mu_);
  return info_queries_;
}
int GroupRegistry::invite_queries() const {
  std::lock_guard lock(mu_);
  return invite_queries_;
}

std::string GroupRegistry::InviteCode(const JID& group) const {
  std::lock_guard lock(mu_);
  auto it = groups_.find(group.String());
  // An unknown group gives an empty string.
  return it == groups_.end() ? "" : it->second.invite_code;
}

awaitable<bool> GroupRegistry::Handle(std::shared_ptr<ChatConnection> conn, const Node& node) {
  if (node.tag != "iq" || node.AttrGetter().OptionalString("xmlns") != "w:g2") co_return false;
  // Answer takes and releases the mutex itself, so it is not held while the send below is
  // suspended.
  Node answer = Answer(node);
  (void)co_await conn->SendAsync(answer);
  co_return true;
}

Node GroupRegistry::Answer(const Node& request) {
  auto ag = request.AttrGetter();
  JID to = ag.OptionalJIDOrEmpty("to");
  std::string type = ag.OptionalString("type");
  const Nodes& children = request.GetChildren();
  std::string what = children.empty() ? "" : children.front().tag;
  std::lock_guard lock(mu_);
  // Counted before the injected failure is applied, so queries that are made to fail still show up
  // in the totals.
  if (what == "participating") ++list_queries_;
  if (what == "query") ++info_queries_;
  if (what == "invite") ++invite_queries_;
  // Reads and clears the code in one step: after FailNext(403) the next request gets 403 and the
  // one after it a normal answer.
  if (int fail = std::exchange(fail_next_, 0)) return ErrorAnswer(request, to, fail);

  if (what == "participating") {
    Nodes groups;
    for (const JID& jid : order_) {
      // The lookup cannot miss, because Put adds each group to both containers and neither is ever
      // reduced here.
      const Entry& e = groups_.at(jid.String());
      if (e.joined) groups.push_back(e.node);
    }
    return IQResult(request, to, Nodes{Node{"groups", {}, std::move(groups)}});
  }
  auto it = groups_.find(to.String());
  // Unknown groups are told apart from groups that were left: 404 for the first, 403 for the
  // second.
  if (it == groups_.end()) return ErrorAnswer(request, to, 404);
  Entry& e = it->second;
  if (!e.joined) return ErrorAnswer(request, to, 403);
  if (what == "query") return IQResult(request, to, Nodes{e.node});
  if (what == "invite") {
    // Codes come from one counter for all groups: with "code1" and "code2" given out, resetting
    // the first group's invite yields "code3". Any other type just reads the current code.
    if (type == "set") e.invite_code = "code" + std::to_string(++codes_);
    return IQResult(request, to, Nodes{Node{"invite", {{"code", e.invite_code}}, {}}});
  }
  return ErrorAnswer(request, to, 400);
}

Node GroupRegistry::ParticipantNode(const GroupMember& m) {
  // Only the jid is written unconditionally; an empty member field leaves its attribute out
  // instead of sending it blank.
  Node p{"participant", {{"jid", m.jid}}, {}};
  if (!m.type.empty()) p.attrs.Set("type", m.type);
  if (!m.phone_number.IsEmpty()) p.attrs.Set("phone_number", m.phone_number);
  if (!m.lid.IsEmpty()) p.attrs.Set("lid", m.lid);
  if (!m.display_name.empty()) p.attrs.Set("display_name", m.display_name);
  if (!m.username.empty()) p.attrs.Set("username", m.username);
  return p;
}

Node GroupRegistry::GroupNode(const JID& group, std::string subject, std::vector<GroupMember> members,
                              std::string addressing_mode, std::uint32_t ephemeral, bool announce) {
  Nodes children;
  for (const GroupMember& m : members) children.push_back(ParticipantNode(m));
  if (ephemeral != 0) children.push_back(Node{"ephemeral", {{"expiration", std::to_string(ephemeral)}}, {}});
  if (announce) children.push_back(Node{"announcement", {}, {}});
  return Node{"group",
              {{"id", group.user},
               {"subject", std::move(subject)},
               {"s_t", "1700000000"},
               {"creation", "1600000000"},
               {"size", std::to_string(members.size())},
               {"addressing_mode", std::move(addressing_mode)}},
              std::move(children)};
}

Node GroupRegistry::Members(std::string action, const std::vector<GroupMember>& members) {
  Nodes children;
  // The action becomes the tag of a single node, with one participant child per member in the
  // order given.
  for (const GroupMember& m : members) children.push_back(ParticipantNode(m));
  return Node{std::move(action), {}, std::move(children)};
}

Node GroupRegistry::Change(const JID& group, const JID& sender, Nodes changes) {
  // The timestamp is fixed, so two calls with the same input differ only in their id.
  return Node{"notification",
              {{"from", group},
               {"type", "w:gp2"},
               {"id", NotificationID()},
               {"t", "1700000500"},
               {"participant", sender},
               {"notify", "Admin"}},
              std::move(changes)};
}

Node GroupRegistry::Create(const Node& group, const JID& sender) {
  // Derives the address from the group's id just as Put does, so both name the same group. The
  // registry itself is not changed; that still takes a Put.
  JID jid = client::NewJID(group.AttrGetter().OptionalString("id"), client::kGroupChatServer);
  return Node{"notification",
              {{"from", jid},
               {"type", "w:gp2"},
               {"id", NotificationID()},
               {"t", "1700000500"},
               {"participant", sender},
               {"notify", "Admin"}},
              Nodes{Node{"create", {{"reason", "invite"}, {"type", "new"}, {"key", "ck"}}, Nodes{group}}}};
}

}  // namespace rw::fakeservice
