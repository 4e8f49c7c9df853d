// Groups of a logged-in Client against the simulated chat service and its
// group registry: the queries and their errors, the metadata cache the send
// path reads, the stores fed from members, and group notifications.
//
// The client runs on an io thread of its own, the service on its thread; the
// test's thread drives both and waits, always with a limit.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <source_location>

#include "client/binary/attr_utility.h"
#include "client/client.h"
#include "client/core/errors.h"
#include "client/groups/groups.h"
#include "client/store/device.h"
#include "testing/fakeservice/chat_server.h"
#include "testing/fakeservice/groups.h"
#include "testing/harness/client_rig.h"

namespace rw::client {
namespace {

using binary::Node;
using binary::Nodes;
using fakeservice::ChatConnection;
using fakeservice::GroupMember;
using fakeservice::GroupRegistry;
using namespace std::chrono_literals;

// A text that does not parse records a test failure and yields an empty JID, so a mistyped
// constant shows up as a failed expectation instead of a dereferenced error.
JID J(std::string_view text) {
  Result<JID> jid = ParseJID(text);
  EXPECT_TRUE(jid) << text;
  return jid ? *jid : JID{};
}

const JID kCrew = J("120363001@g.us");
const JID kDeck = J("120363002@g.us");

// The fixture fills the registry, starts the client and records its group events. Tests call the
// client through OnIo, for plain code that must run on its io thread, or Await, for coroutines,
// and compare the result with the registry's query counters.
class GroupsTest : public ::testing::Test {
 protected:
  // The default argument is evaluated where OnIo is called, so passing `where` on explicitly
  // reports the caller's line rather than this wrapper's.
  template <class F>
  auto OnIo(F f, std::source_location where = std::source_location::current()) {
    return rig_.OnIo(std::move(f), 10s, where);
  }
  // Takes a callable that makes the awaitable. A coroutine lambda reads its captures from the
  // closure and not from its own frame, so the closure has to live until the coroutine ends;
  // moving it into the rig hands that duty over.
  template <class F>
  auto Await(F make, std::chrono::seconds limit = 20s,
             std::source_location where = std::source_location::current()) {
    return rig_.Await(std::move(make), limit, where);
  }

  // The registry is filled before StartClient, so both groups exist by the time the client logs
  // in. The rig is built with start_client off to leave room for this step.
  void SetUp() override {
    // A phone-number group whose members carry their LIDs, and a LID group
    // whose members carry phone numbers, redacted numbers and usernames.
    registry_->Put(GroupRegistry::GroupNode(
        kCrew, "Crew",
        {GroupMember{.jid = J("111@s.whatsapp.net"), .type = "superadmin", .lid = J("1110@lid")},
         GroupMember{.jid = J("222@s.whatsapp.net"), .lid = J("2220@lid")}},
        "pn"));
    // The first member carries every optional field and the second none, which exercises both
    // forms. 86400 comes back later as the group's disappearing timer.
    registry_->Put(GroupRegistry::GroupNode(
        kDeck, "Deck",
        {GroupMember{.jid = J("3330@lid"), .type = "admin", .phone_number = J("333@s.whatsapp.net"),
                     .display_name = "+1 555•••33", .username = "bosun"},
         GroupMember{.jid = J("4440@lid")}},
        "lid", 86400, true));
    // The handler is added through the tune hook and copies each matching event under mu_, because
    // it runs on the client's side while the test's thread reads the vectors.
    client_ = rig_.StartClient({.tune = [this](Client& c) {
      c.AddEventHandler([this](const events::Event& e) {
        std::lock_guard lock(mu_);
        if (auto* g = events::As<events::GroupInfo>(e)) changes_.push_back(*g);
        if (auto* j = events::As<events::JoinedGroup>(e)) joins_.push_back(*j);
      });
    }});
    conn_ = rig_.conn();
  }

  // The event handler holds `this` and locks mu_. Members are destroyed in reverse order, so mu_
  // and the vectors go before rig_; closing the rig here happens while they still exist.
  void TearDown() override { rig_.Close(); }

  Result<GroupInfo> Info(JID group) {
    return Await([this, group]() -> awaitable<Result<GroupInfo>> {
      co_return co_await client_->groups().GetGroupInfo(Ctx::Background(), group);
    });
  }
  // This is the lookup the send path uses. It answers from the cache when it can and otherwise
  // queries the server, so a call may raise info_queries; CacheEntry looks without asking.
  Result<GroupMetaCacheEntry> Cached(JID group) {
    return Await([this, group]() -> awaitable<Result<GroupMetaCacheEntry>> {
      co_return co_await client_->groups().GroupParticipantsForSend(Ctx::Background(), group);
    });
  }
  Result<std::string> Invite(JID group, bool reset) {
    return Await([this, group, reset]() -> awaitable<Result<std::string>> {
      co_return co_await client_->groups().GetGroupInviteLink(Ctx::Background(), group, reset);
    });
  }
  std::size_t CacheSize() {
    return OnIo([this] { return client_->groups().cache().size(); });
  }
  // Copies the entry while still on the io thread. Find returns a pointer into the cache, which
  // later changes on that thread could invalidate; null becomes nullopt.
  std::optional<GroupMetaCacheEntry> CacheEntry(JID group) {
    return OnIo([this, group]() -> std::optional<GroupMetaCacheEntry> {
      const GroupMetaCacheEntry* e = client_->groups().cache().Find(group);
      return e ? std::optional(*e) : std::nullopt;
    });
  }

  // Sends `node` from the server and waits for the client's ack of it.
  void PushAndAck(const Node& node) {
    // Send returns an Error, which is false on success. A failed ASSERT in this void helper leaves
    // the helper but not the calling test, which goes on with its next line.
    ASSERT_FALSE(conn_->Send(node));
    Result<Node> ack = conn_->NextNodeWith("ack");
    ASSERT_TRUE(ack) << node.String();
    // Comparing ids ties the ack to this node rather than to some other one the client
    // acknowledged.
    EXPECT_EQ(ack->AttrGetter().OptionalString("id"), node.AttrGetter().OptionalString("id"));
  }

  // The predicate runs with mu_ held, so it may read changes_ and joins_ directly but must not
  // lock mu_ itself, and the caller must not hold it either: std::mutex is not recursive.
  template <class Pred>
  bool WaitFor(Pred pred) {
    return rig_.WaitUntil("the group events awaited", [&] {
      std::lock_guard lock(mu_);
      return pred();
    }, 5s);
  }

  // Declared first because registry_ and device_ are initialised from it, and members are
  // initialised in order of declaration. The client's own LID user is 777, the member that the
  // newly created group contains further down.
  testing::ClientRig rig_{{.groups = true, .lid = "777:7@lid", .start_client = false}};
  std::shared_ptr<GroupRegistry> registry_ = rig_.groups();
  std::shared_ptr<store::Device> device_ = rig_.device();
  std::shared_ptr<Client> client_;
  std::shared_ptr<ChatConnection> conn_;

  // Guards changes_ and joins_.
  std::mutex mu_;
  std::vector<events::GroupInfo> changes_;
  std::vector<events::JoinedGroup> joins_;
};

TEST_F(GroupsTest, JoinedGroupsAreCachedAndTeachTheStoresAboutMembers) {
  auto groups = Await([this]() -> awaitable<Result<std::vector<GroupInfo>>> {
    co_return co_await client_->groups().GetJoinedGroups(Ctx::Background());
  });
  ASSERT_TRUE(groups) << groups.error().Text();
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].jid, kCrew);
  EXPECT_EQ((*groups)[0].name.name, "Crew");
  EXPECT_TRUE((*groups)[0].participants[0].is_super_admin);
  EXPECT_EQ((*groups)[1].addressing_mode, "lid");
  EXPECT_EQ((*groups)[1].ephemeral.disappearing_timer, 86400u);
  // One list query brought both groups. Together with the zero info queries checked below, it
  // shows that the two send lookups were answered from what this list left in the cache.
  EXPECT_EQ(registry_->list_queries(), 1);

  // Both groups are cached: the send path asks the server nothing.
  auto crew = Cached(kCrew);
  ASSERT_TRUE(crew) << crew.error().Text();
  EXPECT_EQ(crew->addressing_mode, "pn");
  EXPECT_EQ(crew->members, (std::vector<JID>{J("111@s.whatsapp.net"), J("222@s.whatsapp.net")}));
  auto deck = Cached(kDeck);
  ASSERT_TRUE(deck);
  EXPECT_EQ(deck->addressing_mode, "lid");
  EXPECT_EQ(registry_->info_queries(), 0);

  // LID pairs from both addressing modes, the redacted number and the username.
  OnIo([this] {
    // The stores are read on the client's io thread, the one that filled them.
    Ctx ctx = Ctx::Background();
    // Crew is addressed by phone number, so its pairs come from each member's extra LID. Deck is
    // the reverse: 3330 is the member's address and 333 the attached phone number. Both forms must
    // land in the same mapping.
    EXPECT_EQ(*device_->lids->GetPNForLID(ctx, J("1110@lid")), J("111@s.whatsapp.net"));
    EXPECT_EQ(*device_->lids->GetPNForLID(ctx, J("2220@lid")), J("222@s.whatsapp.net"));
    EXPECT_EQ(*device_->lids->GetLIDForPN(ctx, J("333@s.whatsapp.net")), J("3330@lid"));
    // The contact is looked up by LID, the address under which the member appears in Deck.
    auto contact = device_->contacts->GetContact(ctx, J("3330@lid"));
    EXPECT_TRUE(contact);
    EXPECT_EQ(contact->redacted_phone, "+1 555•••33");
    EXPECT_EQ(contact->username, "bosun");
    return 0;
  });
}

TEST_F(GroupsTest, TheSendPathQueriesAnUncachedGroupOnceAndAgainAfterItIsForgotten) {
  // Two sends at once to an uncached group: one query.
  auto both = Await([this]() -> awaitable<int> {
    auto a = client_->groups().GroupParticipantsForSend(Ctx::Background(), kDeck);
    auto b = client_->groups().GroupParticipantsForSend(Ctx::Background(), kDeck);
    auto ex = co_await asio::this_coro::executor;
    auto fa = asio::co_spawn(ex, std::move(a), asio::use_awaitable);
    Result<GroupMetaCacheEntry> rb = co_await std::move(b);
    Result<GroupMetaCacheEntry> ra = co_await std::move(fa);
    // The value 2 means that both lookups succeeded and returned equal entries; a failure of
    // either, or a difference between them, gives 0.
    co_return (ra && rb && *ra == *rb) ? 2 : 0;
  });
  EXPECT_EQ(both, 2);
  EXPECT_EQ(registry_->info_queries(), 1);
  // A further lookup must leave the counter at 1, as the entry is now cached.
  ASSERT_TRUE(Cached(kDeck));
  EXPECT_EQ(registry_->info_queries(), 1);

  // Forgetting drops the cached entry, so the next lookup has to go back to the server and the
  // counter moves from 1 to 2.
  Await([this]() -> awaitable<int> {
    co_await client_->groups().ForgetGroup(kDeck);
    co_return 0;
  });
  auto again = Cached(kDeck);
  ASSERT_TRUE(again);
  // Members are listed by their LIDs, even 3330, whose phone number is known, because the group's
  // addressing mode is lid.
  EXPECT_EQ(again->members, (std::vector<JID>{J("3330@lid"), J("4440@lid")}));
  EXPECT_EQ(registry_->info_queries(), 2);
}

TEST_F(GroupsTest, QueryErrorsAreNamedAndKeepTheServersError) {
  auto unknown = Info(J("999@g.us"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "that group does not exist");
  // The readable text, the named error and the server's IQError are all reachable from one error:
  // Is matches the name, and As digs out the reply with its code, here 404.
  EXPECT_TRUE(unknown.error().Is(kErrGroupNotFound));
  ASSERT_NE(unknown.error().As<IQError>(), nullptr);
  EXPECT_EQ(unknown.error().As<IQError>()->code, 404);

  // The group still exists but the client is no longer in it, which the service answers with 403
  // instead of 404, and the client gives that its own text.
  registry_->SetJoined(kCrew, false);
  auto left = Info(kCrew);
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().Text(), "you're not participating in that group");
  EXPECT_EQ(left.error().As<IQError>()->code, 403);
  // The send path must fail as well, rather than hand out an empty member list.
  EXPECT_FALSE(Cached(kCrew));

  // The failure applies to the next query alone: the same Invite call right after it succeeds.
  registry_->FailNext(401);
  auto refused = Invite(kDeck, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "you don't have the permission to get the group's invite link");

  auto link = Invite(kDeck, false);
  ASSERT_TRUE(link) << link.error().Text();
  EXPECT_EQ(*link, "https://chat.whatsapp.com/" + registry_->InviteCode(kDeck));
  // Without reset the code stays as it is, so asking again gives an equal link. With reset the
  // link has to differ from the old one and match the code the registry holds afterwards.
  auto same = Invite(kDeck, false);
  EXPECT_EQ(*same, *link);
  auto reset = Invite(kDeck, true);
  ASSERT_TRUE(reset);
  EXPECT_NE(*reset, *link);
  EXPECT_EQ(*reset, "https://chat.whatsapp.com/" + registry_->InviteCode(kDeck));
}

TEST_F(GroupsTest, NotificationsRaiseEventsFollowTheCacheAndBadOnesAreOnlyAcknowledged) {
  // Puts Crew in the cache first, so that the change below has an entry to update.
  ASSERT_TRUE(Cached(kCrew));

  // A change with a join, a leave and a new name: one event, members updated.
  PushAndAck(GroupRegistry::Change(
      kCrew, J("111@s.whatsapp.net"),
      Nodes{GroupRegistry::Members("add", {GroupMember{.jid = J("555@s.whatsapp.net"), .lid = J("5550@lid")},
                                           GroupMember{.jid = J("666@s.whatsapp.net")}}),
            GroupRegistry::Members("remove", {GroupMember{.jid = J("111@s.whatsapp.net")}}),
            Node{"subject", {{"subject", "Crew 2"}, {"s_t", "1700000600"}}, {}}}));
  // The ack and the event are separate outcomes, so the event gets a wait of its own before the
  // vector is read.
  ASSERT_TRUE(WaitFor([&] { return changes_.size() == 1; }));
  {
    // The inner scope frees mu_ before the next WaitFor, which locks it on this same thread and
    // would otherwise deadlock.
    std::lock_guard lock(mu_);
    EXPECT_EQ(changes_[0].join.size(), 2u);
    EXPECT_EQ(changes_[0].leave, std::vector<JID>{J("111@s.whatsapp.net")});
    ASSERT_TRUE(changes_[0].name);
    EXPECT_EQ(changes_[0].name->name, "Crew 2");
  }
  // The order shows how the update works. Adding gives 111, 222, 555, 666; removing 111 puts the
  // last member, 666, in its place, which leaves 666, 222, 555.
  EXPECT_EQ(CacheEntry(kCrew)->members, (std::vector<JID>{J("666@s.whatsapp.net"), J("222@s.whatsapp.net"),
                                                          J("555@s.whatsapp.net")}));
  // A notification feeds the LID store just as a list query does: 555 joined with its LID
  // attached.
  OnIo([this] {
    EXPECT_EQ(*device_->lids->GetPNForLID(Ctx::Background(), J("5550@lid")), J("555@s.whatsapp.net"));
    return 0;
  });

  // A group created with us in it: JoinedGroup, and the group is cached.
  JID fresh = J("120363003@g.us");
  PushAndAck(GroupRegistry::Create(
      GroupRegistry::GroupNode(fresh, "Fresh", {GroupMember{.jid = J("777@lid")}}, "lid"),
      J("222@s.whatsapp.net")));
  ASSERT_TRUE(WaitFor([&] { return joins_.size() == 1; }));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(joins_[0].group_info.jid, fresh);
    EXPECT_EQ(joins_[0].group_info.name.name, "Fresh");
  }
  // CacheEntry asks the server nothing, so the entry found here must come from the notification
  // itself.
  ASSERT_TRUE(CacheEntry(fresh));
  EXPECT_EQ(CacheEntry(fresh)->addressing_mode, "lid");

  // Malformed: acknowledged, no event, and the connection carries on.
  PushAndAck(Node{"notification", {{"type", "w:gp2"}, {"id", "bad1"}, {"from", kCrew}}, Nodes{}});
  PushAndAck(GroupRegistry::Change(kCrew, J("111@s.whatsapp.net"),
                                   Nodes{Node{"link", {{"link_type", "sub"}}, {}}}));
  // A full query and answer after the malformed notifications shows that the connection still
  // works, and it gives the client one more exchange before the events are counted.
  auto info = Info(kCrew);
  ASSERT_TRUE(info) << info.error().Text();
  // The counts are those from before the malformed notifications, so neither of them raised an
  // event.
  std::lock_guard lock(mu_);
  EXPECT_EQ(changes_.size(), 1u);
  EXPECT_EQ(joins_.size(), 1u);
}

// With synchronous acks, a group notification whose event handler fails is
// not acknowledged; the next one is.
TEST_F(GroupsTest, AFailingHandlerWithholdsTheSynchronousAck) {
  // Atomic because the test's thread clears it while the handler reads it on the client's side.
  std::atomic<bool> fail{true};
  // The options and the handler list belong to the running client, so they are changed on its io
  // thread.
  OnIo([this, &fail] {
    client_->options().synchronous_ack = true;
    client_->AddEventHandlerWithSuccessStatus([&fail](const events::Event& e) {
      // Reports failure for a GroupInfo event while `fail` is set, and success for any other
      // event, so unrelated traffic is acknowledged as usual.
      return !(events::As<events::GroupInfo>(e) && fail.load());
    });
    return 0;
  });
  Node locked = GroupRegistry::Change(kCrew, J("111@s.whatsapp.net"), Nodes{Node{"locked", {}, {}}});
  // Sent directly, since PushAndAck would insist on the ack that must be missing here.
  ASSERT_FALSE(conn_->Send(locked));
  // The recording handler from SetUp sees the event too. Waiting for it proves that the
  // notification was dispatched, so the silence checked next is not just a client that has yet to
  // read it.
  ASSERT_TRUE(WaitFor([&] { return changes_.size() == 1; }));
  // Success here costs the full second, as only the timeout can show that no ack came.
  EXPECT_FALSE(conn_->NextNodeWith("ack", {}, 1000ms));
  fail = false;
  PushAndAck(GroupRegistry::Change(kCrew, J("111@s.whatsapp.net"), Nodes{Node{"unlocked", {}, {}}}));
}

}  // namespace
}  // namespace rw::client
