// Users, devices, presence, privacy, tokens, calls and notifications of a
// logged-in Client against the simulated chat service and its user
// directory, over a real loopback WebSocket.
//
// The client runs on an io thread of its own, the service on its thread; the
// test's thread drives both and waits, always with a limit.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <source_location>
#include <thread>

#include "client/binary/attr_utility.h"
#include "client/client.h"
#include "client/users/presence.h"
#include "client/users/tokens.h"
#include "client/store/device.h"
#include "client/users/users.h"
#include "testing/fakeservice/chat_server.h"
#include "testing/fakeservice/directory.h"
#include "testing/harness/client_rig.h"

namespace rw::client {
namespace {

using binary::Node;
using binary::Nodes;
using fakeservice::ChatConnection;
using fakeservice::DirectoryUser;
using fakeservice::UserDirectory;
using namespace std::chrono_literals;

// A malformed literal is recorded as a failure at this point and yields an empty JID, so the test
// goes on without dereferencing a failed result.
JID J(std::string_view text) {
  Result<JID> jid = ParseJID(text);
  EXPECT_TRUE(jid) << text;
  return jid ? *jid : JID{};
}

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One line per event: its type name and the fields the tests look at.
std::string Summarize(const events::Event& e) {
  // Cuts the first seven characters off the type name, so a line starts with the bare event name,
  // such as "Presence", which the tests use as a prefix to wait for.
  std::string line(e.TypeName().substr(7));
  if (auto* p = events::As<events::Picture>(e)) {
    line += " " + p->jid.String() + (p->remove ? " remove" : " " + p->picture_id);
  }
  if (auto* a = events::As<events::UserAbout>(e)) line += " " + a->status;
  if (auto* b = events::As<events::Blocklist>(e)) {
    line += fmt::format(" {} {}", b->dhash, b->changes.size());
  }
  if (auto* r = events::As<events::NotifyAccountReachoutTimelock>(e)) {
    line += fmt::format(" {}", r->is_active);
  }
  if (auto* c = events::As<events::CallOffer>(e)) line += " " + c->meta.call_id;
  if (auto* p = events::As<events::Presence>(e)) {
    line += fmt::format(" {} {}", p->from.String(), p->unavailable);
  }
  if (auto* c = events::As<events::ChatPresence>(e)) line += " " + c->state;
  if (auto* s = events::As<events::PrivacySettings>(e)) {
    // Reports whether the read-receipt setting changed, not its new value; the tests fetch the
    // settings to see that.
    line += fmt::format(" rr={}", s->read_receipts_changed);
  }
  if (auto* i = events::As<events::IdentityChange>(e)) {
    // Whole seconds since the epoch, so that the line can be compared with the t attribute of the
    // notification.
    auto at = std::chrono::duration_cast<std::chrono::seconds>(i->timestamp.time_since_epoch());
    line += fmt::format(" {} t={} implicit={}", i->jid.String(), at.count(), i->implicit);
  }
  return line;
}

// Holds a logged-in client, its device store, the server's end of the connection and the user
// directory. The client runs on another thread, so tests reach its state through OnIo for plain
// functions and Await for coroutines, both of which block the test's thread up to a limit.
class UsersTest : public ::testing::Test {
 protected:
  // The default argument is evaluated at the call, so the rig receives the position of the test
  // line and not of this wrapper.
  template <class F>
  auto OnIo(F f, std::source_location where = std::source_location::current()) {
    return rig_.OnIo(std::move(f), 10s, where);
  }

  // Takes a callable that makes the coroutine, not a coroutine that already exists; the rig gets
  // the callable and the time limit.
  template <class F>
  auto Await(F make, std::chrono::seconds limit = 20s,
             std::source_location where = std::source_location::current()) {
    return rig_.Await(std::move(make), limit, where);
  }

  // Closes the rig while the fixture's members still exist, before they are destroyed.
  void TearDown() override { rig_.Close(); }

  // The count is a running total of matching lines, not the number of new ones. A test that
  // expects one more event passes the earlier count plus one.
  bool WaitEvent(std::string_view prefix, int count = 1, std::chrono::milliseconds limit = 5s) {
    return rig_.events().Wait(prefix, count, limit);
  }
  int CountEvents(std::string_view prefix) { return rig_.events().Count(prefix); }

  // Blocking form of the device lookup. The list is captured by value, so the coroutine does not
  // depend on the caller's argument.
  Result<std::vector<JID>> Devices(std::vector<JID> jids) {
    return Await([this, jids]() -> awaitable<Result<std::vector<JID>>> {
      Result<std::vector<JID>> out = co_await client_->users().GetUserDevices(Ctx::Background(), jids);
      co_return out;
    });
  }

  // Sends `node` from the server and waits for the client's ack of it.
  Node PushAndAck(const Node& node) {
    // A failed send or a missing ack is recorded as a failure. The empty node returned then lacks
    // the attributes that callers compare, so their checks fail too instead of reading an invalid
    // result.
    EXPECT_FALSE(conn_->Send(node));
    Result<Node> ack = conn_->NextNodeWith("ack");
    EXPECT_TRUE(ack) << node.String();
    return ack ? *ack : Node{};
  }

  // Has to stay the first of these members: they are initialized in the order of declaration, and
  // the ones below are taken from the rig.
  testing::ClientRig rig_{{.directory = true, .lid = "777:7@lid", .push_name = "Harbor Bot",
                           .summarize = Summarize}};
  std::shared_ptr<UserDirectory> directory_ = rig_.directory();
  std::shared_ptr<ChatConnection> conn_ = rig_.conn();
  std::shared_ptr<store::Device> device_ = rig_.device();
  std::shared_ptr<Client> client_ = rig_.client();
};

std::vector<std::string> Texts(const std::vector<JID>& jids) {
  std::vector<std::string> out;
  for (const JID& j : jids) out.push_back(j.String());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(UsersTest, DevicesAreQueriedOnceCachedAndInvalidatedByNotifications) {
  // Device 0 is the account's main device and appears in results as the JID without a device
  // number. The user with a hosted device is there to show that it comes back on the hosted
  // server, as 333:9@hosted.
  directory_->AddUser(DirectoryUser{.pn = J("111@s.whatsapp.net"), .lid = J("1110@lid"), .devices = {0, 1, 2}});
  directory_->AddUser(DirectoryUser{.pn = J("222@s.whatsapp.net"), .lid = {}, .devices = {0, 5}});
  directory_->AddUser(DirectoryUser{.pn = J("333@s.whatsapp.net"), .lid = {}, .devices = {0}, .hosted_devices = {9}});
  // Two inputs are special. 222:4 names a device that the directory does not list; the lookup goes
  // by user and returns the real devices 0 and 5. 13135550002 is not in the directory at all and
  // comes back unchanged.
  std::vector<JID> users{J("111@s.whatsapp.net"), J("222:4@s.whatsapp.net"), J("333@s.whatsapp.net"),
                         J("13135550002@s.whatsapp.net")};
  Result<std::vector<JID>> first = Devices(users);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(Texts(*first), (std::vector<std::string>{
                               "111:1@s.whatsapp.net", "111:2@s.whatsapp.net", "111@s.whatsapp.net",
                               "13135550002@s.whatsapp.net", "222:5@s.whatsapp.net", "222@s.whatsapp.net",
                               "333:9@hosted", "333@s.whatsapp.net"}));
  EXPECT_EQ(directory_->usync_queries(), 1);
  // Four users were passed but three were asked for, so 13135550002 was answered without the
  // service.
  EXPECT_EQ(directory_->usync_sizes(), std::vector<std::size_t>{3});

  // Second call: all from the cache.
  Result<std::vector<JID>> second = Devices(users);
  ASSERT_TRUE(second);
  EXPECT_EQ(Texts(*second), Texts(*first));
  EXPECT_EQ(directory_->usync_queries(), 1);

  // A device added with the matching hash updates the cache in place.
  std::vector<JID> after{J("222@s.whatsapp.net"), J("222:5@s.whatsapp.net"), J("222:6@s.whatsapp.net")};
  // The hash is computed over the list as it should be after the change: devices 0 and 5 plus the
  // new 6. The client can apply the addition to its cached list and use the hash to confirm that
  // it arrived at the same devices.
  PushAndAck(Node{"notification", {{"id", "d1"}, {"type", "devices"}, {"from", J("222@s.whatsapp.net")}},
                  Nodes{Node{"add", {{"device_hash", ParticipantListHashV2(after)}},
                             Nodes{Node{"device", {{"jid", J("222:6@s.whatsapp.net")}}, {}}}}}});
  Result<std::vector<JID>> third = Devices({J("222@s.whatsapp.net")});
  ASSERT_TRUE(third);
  EXPECT_EQ(Texts(*third), Texts(after));
  // Still one query, so the new device came from the notification and not from a second lookup.
  EXPECT_EQ(directory_->usync_queries(), 1);

  // A stale hash drops the entry: the next call asks the server for that user only.
  PushAndAck(Node{"notification", {{"id", "d2"}, {"type", "devices"}, {"from", J("111@s.whatsapp.net")}},
                  Nodes{Node{"remove", {{"device_hash", "2:AAAAAAAA"}},
                             Nodes{Node{"device", {{"jid", J("111:2@s.whatsapp.net")}}, {}}}}}});
  // The directory changes as well, so the refreshed answer differs from the cached one and stale
  // data would show up in the last check.
  directory_->SetDevices(J("111@s.whatsapp.net"), {0, 1});
  Result<std::vector<JID>> fourth = Devices(users);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(directory_->usync_queries(), 2);
  // The users 222 and 333 are still in the cache; the second query holds 111 alone.
  EXPECT_EQ(directory_->usync_sizes().back(), 1u);
  EXPECT_EQ(std::count(fourth->begin(), fourth->end(), J("111:2@s.whatsapp.net")), 0);
}

TEST_F(UsersTest, FailedAndPartialUsyncAnswers) {
  directory_->AddUser(DirectoryUser{.pn = J("111@s.whatsapp.net"), .devices = {0, 3}});
  // Affects the next query only; the lookup after it goes through to the directory.
  directory_->FailNextUsync(500);
  Result<std::vector<JID>> failed = Devices({J("111@s.whatsapp.net")});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("failed to send usync query: ")) << failed.error().Text();
  // 999 is unknown to the service: the answer holds 111 only, which is cached.
  Result<std::vector<JID>> partial = Devices({J("111@s.whatsapp.net"), J("999@s.whatsapp.net")});
  ASSERT_TRUE(partial);
  EXPECT_EQ(Texts(*partial), (std::vector<std::string>{"111:3@s.whatsapp.net", "111@s.whatsapp.net"}));
  // The cache belongs to the client, so it is read on the client's thread. Finding the entry shows
  // that an answer with a user missing still counts for the users it does contain.
  EXPECT_TRUE(OnIo([this] { return client_->users().device_cache().Find(J("111@s.whatsapp.net")) != nullptr; }));
  // Neither the server error nor the incomplete answer may cost the connection.
  EXPECT_TRUE(client_->IsConnected());
}

TEST_F(UsersTest, ResolveLIDUsesTheServiceOnceThenTheLIDMap) {
  directory_->AddUser(DirectoryUser{.pn = J("111@s.whatsapp.net"), .lid = J("1110@lid"), .username = "alice"});
  auto resolve = [this](JID jid) {
    return Await([this, jid]() -> awaitable<Result<JID>> {
      Result<JID> out = co_await client_->users().ResolveLID(Ctx::Background(), jid);
      co_return out;
    });
  };
  Result<JID> lid = resolve(J("111:4@s.whatsapp.net"));
  ASSERT_TRUE(lid) << lid.error().Text();
  // The service knows the mapping of the user, 111 to 1110. The device number 4 is carried over
  // from the question to the answer.
  EXPECT_EQ(*lid, J("1110:4@lid"));
  EXPECT_EQ(directory_->usync_queries(), 1);
  lid = resolve(J("111@s.whatsapp.net"));
  ASSERT_TRUE(lid);
  EXPECT_EQ(*lid, J("1110@lid"));
  // The second lookup has another device number but the same user, so the mapping stored by the
  // first one is enough and the count stays at 1.
  EXPECT_EQ(directory_->usync_queries(), 1);
  Result<JID> group = resolve(J("123-456@g.us"));
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().Text(), "cannot resolve non-PN JID 123-456@g.us to LID");
  // A group JID is refused before anything is sent.
  EXPECT_EQ(directory_->usync_queries(), 1);
  // This one does reach the service, which has no such user; the missing LID turns into an error
  // and not into an empty JID.
  Result<JID> unknown = resolve(J("555@s.whatsapp.net"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "USync returned no LID for 555@s.whatsapp.net");
}

TEST_F(UsersTest, PresenceAndPrivacyRoundTrips) {
  Error err = Await([this]() -> awaitable<Error> {
    co_return co_await client_->presence().SendPresence(Ctx::Background(), "available");
  });
  ASSERT_FALSE(err) << err.Text();
  // The send can complete before the service's thread has recorded the node. Polls for up to a
  // second (50 times 20 ms) and leaves the verdict to the assertion below.
  for (int i = 0; i < 50 && directory_->presences().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(directory_->presences().size(), 1u);
  // The name attribute is the push name given to the rig; the client adds it to the type that the
  // caller asked for.
  EXPECT_EQ(directory_->presences()[0].String(),
            Node({"presence", {{"type", "available"}, {"name", "Harbor Bot"}}, {}}).String());
  // Announcing the client as available also switches on active receipts.
  EXPECT_TRUE(OnIo([this] { return client_->presence().send_active_receipts(); }));

  // Changed on the client's thread, which also uses the device. The 0 is just a value for OnIo to
  // hand back.
  OnIo([this] {
    device_->push_name.clear();
    return 0;
  });
  err = Await([this]() -> awaitable<Error> {
    co_return co_await client_->presence().SendPresence(Ctx::Background(), "unavailable");
  });
  EXPECT_EQ(err.Text(), "can't send presence without PushName set");
  // The refused call asked for "unavailable". It fails before it changes any state, so the flag
  // from the earlier call is still set.
  EXPECT_TRUE(OnIo([this] { return client_->presence().send_active_receipts(); }));

  directory_->SetPrivacy({{"readreceipts", "all"}, {"last", "contacts"}});
  // The flag is handed to TryFetchPrivacySettings unchanged. The calls here pass false, which
  // allows a cached answer.
  auto fetch = [this](bool ignore) {
    return Await([this, ignore]() -> awaitable<Result<PrivacySettings>> {
      Result<PrivacySettings> out = co_await client_->presence().TryFetchPrivacySettings(Ctx::Background(), ignore);
      co_return out;
    });
  };
  Result<PrivacySettings> settings = fetch(false);
  ASSERT_TRUE(settings) << settings.error().Text();
  EXPECT_EQ(settings->read_receipts, "all");
  // Changes the server's copy without telling the client, so the next fetch can tell a cached
  // answer from a fresh one.
  directory_->SetPrivacy({{"readreceipts", "none"}});
  EXPECT_EQ(fetch(false)->read_receipts, "all");  // cached
  // The change notification updates the cache and raises the event.
  PushAndAck(Node{"notification", {{"id", "p1"}, {"type", "account_sync"}, {"from", J("5511999@s.whatsapp.net")}},
                  Nodes{Node{"privacy", {}, Nodes{Node{"category", {{"name", "readreceipts"}, {"value", "none"}}, {}}}}}});
  // Waiting for the event first makes sure that the notification has been processed before the
  // settings are fetched again.
  ASSERT_TRUE(WaitEvent("PrivacySettings rr=true"));
  EXPECT_EQ(fetch(false)->read_receipts, "none");

  auto status = Await([this]() -> awaitable<Result<std::vector<StatusPrivacy>>> {
    Result<std::vector<StatusPrivacy>> out = co_await client_->presence().GetStatusPrivacy(Ctx::Background());
    co_return out;
  });
  ASSERT_TRUE(status) << status.error().Text();
  // The test sets no status privacy in the directory, and the result has to equal the client's
  // default list.
  EXPECT_EQ(*status, DefaultStatusPrivacy());

  // Incoming presence and chat state.
  ASSERT_FALSE(conn_->Send(Node{"presence", {{"from", J("111@s.whatsapp.net")}, {"type", "unavailable"}}, {}}));
  ASSERT_TRUE(WaitEvent("Presence 111@s.whatsapp.net true"));
  ASSERT_FALSE(conn_->Send(Node{"chatstate", {{"from", J("111@s.whatsapp.net")}}, Nodes{Node{"composing", {}, {}}}}));
  ASSERT_TRUE(WaitEvent("ChatPresence composing"));
}

// Read receipts follow the account's read-receipt setting: with "none" the
// sender is not told that its message was read.
TEST_F(UsersTest, ReadReceiptsFollowTheReadReceiptSetting) {
  // Set before the first receipt, so the client finds "none" when it first needs the setting.
  directory_->SetPrivacy({{"readreceipts", "none"}});
  const JID chat = J("111@s.whatsapp.net");
  // Marks one message as read and returns the id and type of the receipt that the server gets,
  // such as "R1 read-self". Capturing by reference is fine here because Await blocks until the
  // coroutine has finished.
  auto mark = [&](std::string id) {
    Error err = Await([&]() -> awaitable<Error> {
      // Arguments as locals: GCC 12 destroys temporaries of a co_await's
      // expression twice.
      std::vector<std::string> ids{id};
      // Left empty, since the chat is with one person and needs no separate sender.
      JID sender;
      Error sent = co_await client_->MarkRead(Ctx::Background(), std::move(ids),
                                              std::chrono::system_clock::now(), chat, sender);
      co_return sent;
    });
    EXPECT_FALSE(err) << err.Text();
    Result<Node> receipt = conn_->NextNodeWith("receipt");
    EXPECT_TRUE(receipt) << id;
    // Without a receipt the result is an empty string, which matches none of the expected values.
    return receipt ? receipt->AttrGetter().OptionalString("id") + " " +
                         receipt->AttrGetter().OptionalString("type")
                   : std::string();
  };
  // The receipt is still sent, but with the type read-self in place of read.
  EXPECT_EQ(mark("R1"), "R1 read-self");
  // "played" is not a read receipt: the setting does not change it.
  Error played = Await([&]() -> awaitable<Error> {
    std::vector<std::string> ids{"V1"};
    // Named explicitly; the calls in mark leave this argument out and get the default type.
    std::vector<ReceiptType> types{ReceiptType{"played"}};
    JID sender;
    Error sent = co_await client_->MarkRead(Ctx::Background(), std::move(ids),
                                            std::chrono::system_clock::now(), chat, sender, std::move(types));
    co_return sent;
  });
  ASSERT_FALSE(played) << played.Text();
  Result<Node> played_receipt = conn_->NextNodeWith("receipt");
  ASSERT_TRUE(played_receipt);
  EXPECT_EQ(played_receipt->AttrGetter().OptionalString("type"), "played");

  // The owner turns read receipts on again: the change notification updates
  // the cached setting, and the next receipt tells the sender.
  PushAndAck(Node{"notification", {{"id", "p2"}, {"type", "account_sync"}, {"from", J("5511999@s.whatsapp.net")}},
                  Nodes{Node{"privacy", {}, Nodes{Node{"category", {{"name", "readreceipts"}, {"value", "all"}}, {}}}}}});
  // The next receipt depends on the updated setting, so the test has to see the event before it
  // marks another message.
  ASSERT_TRUE(WaitEvent("PrivacySettings rr=true"));
  EXPECT_EQ(mark("R2"), "R2 read");
}

TEST_F(UsersTest, CallOfferRaisesItsEventAndIsAcknowledged) {
  // Two ids on purpose: CALL1 belongs to the stanza and X1 to the call inside it. The ack has to
  // repeat the first, the event has to carry the second.
  Node offer{"call", {{"id", "CALL1"}, {"from", J("111@s.whatsapp.net")}, {"t", "1700000000"}},
             Nodes{Node{"offer", {{"call-creator", J("111@s.whatsapp.net")}, {"call-id", "X1"}}, {}}}};
  Node ack = PushAndAck(offer);
  EXPECT_EQ(ack.AttrGetter().OptionalString("class"), "call");
  EXPECT_EQ(ack.AttrGetter().OptionalString("id"), "CALL1");
  ASSERT_TRUE(WaitEvent("CallOffer X1"));
}

// Sends the rows one after another over the same connection. Each must be acknowledged with its
// own id, known or not, well formed or not, and rows with an event text must raise that event too.
TEST_F(UsersTest, EachNotificationRowIsAcknowledgedAndRouted) {
  struct Row {
    const char* name;
    Node node;
    std::string event;  // empty: acknowledged only
  };
  // The client's own phone number, the sender that account_sync notifications carry here.
  JID own = J("5511999@s.whatsapp.net");
  std::vector<Row> rows = {
      {"picture", Node{"notification", {{"id", "n1"}, {"type", "picture"}, {"from", J("111@s.whatsapp.net")}, {"t", "5"}},
                       Nodes{Node{"set", {{"jid", J("111@s.whatsapp.net")}, {"id", "42"}}, {}}}},
       "Picture 111@s.whatsapp.net 42"},
      {"status", Node{"notification", {{"id", "n2"}, {"type", "status"}, {"from", J("111@s.whatsapp.net")}, {"t", "5"}},
                      Nodes{Node{"set", {}, B("at sea")}}},
       "UserAbout at sea"},
      {"blocklist", Node{"notification", {{"id", "n3"}, {"type", "account_sync"}, {"from", own}},
                         Nodes{Node{"blocklist", {{"dhash", "bh"}}, Nodes{Node{"item", {{"jid", J("9@s.whatsapp.net")}, {"action", "block"}}, {}}}}}},
       "Blocklist bh 1"},
      {"account picture", Node{"notification", {{"id", "n4"}, {"type", "account_sync"}, {"from", own}, {"t", "9"}},
                               Nodes{Node{"picture", {}, {}}}},
       "Picture 5511999@s.whatsapp.net "},
      {"reach-out lock", Node{"notification", {{"id", "n5"}, {"type", "mex"}, {"from", J("s.whatsapp.net")}, {"t", "9"}},
                              Nodes{Node{"update", {{"op_name", "x"}}, B(R"({"data":{"xwa2_notify_account_reachout_timelock":{"is_active":true,"time_enforcement_ends":"1800000000"}}})")}}},
       "NotifyAccountReachoutTimelock true"},
      {"newsletter", Node{"notification", {{"id", "n6"}, {"type", "newsletter"}, {"from", J("123@newsletter")}, {"t", "9"}},
                          Nodes{Node{"live_updates", {}, Nodes{Node{"message", {{"server_id", "3"}}, {}}}}}},
       "NewsletterLiveUpdate"},
      {"business", Node{"notification", {{"id", "n7"}, {"type", "business"}, {"from", J("111@s.whatsapp.net")}}, {}}, ""},
      {"unknown type", Node{"notification", {{"id", "n8"}, {"type", "nobody-knows"}, {"from", J("111@s.whatsapp.net")}}, {}}, ""},
      {"no type", Node{"notification", {{"id", "n9"}, {"from", J("111@s.whatsapp.net")}}, {}}, ""},
      {"group change (later feature)", Node{"notification", {{"id", "n10"}, {"type", "w:gp2"}, {"from", J("123-456@g.us")}}, {}}, ""},
      {"malformed devices", Node{"notification", {{"id", "n11"}, {"type", "devices"}}, Nodes{Node{"add", {}, {}}}}, ""},
      {"malformed status", Node{"notification", {{"id", "n12"}, {"type", "status"}, {"from", J("1@s.whatsapp.net")}}, B("x")}, ""},
      {"encrypt count", Node{"notification", {{"id", "n13"}, {"type", "encrypt"}, {"from", J("s.whatsapp.net")}},
                             Nodes{Node{"count", {{"value", "4"}}, {}}}},
       ""},
      // Malformed parts are logged and acknowledged; none ends the connection.
      {"encrypt with a bad sender", Node{"notification", {{"id", "n14"}, {"type", "encrypt"}, {"from", "not@@a@jid"}},
                                         Nodes{Node{"identity", {}, {}}}},
       ""},
      {"privacy_token without tokens", Node{"notification", {{"id", "n15"}, {"type", "privacy_token"}, {"from", J("111@s.whatsapp.net")}}, {}}, ""},
      {"mex with bad JSON", Node{"notification", {{"id", "n16"}, {"type", "mex"}, {"from", J("s.whatsapp.net")}},
                                 Nodes{Node{"update", {{"op_name", "x"}}, B("{not json")}}},
       ""},
      {"picture without children", Node{"notification", {{"id", "n17"}, {"type", "picture"}, {"from", J("111@s.whatsapp.net")}}, {}}, ""},
      {"blocklist with bad items", Node{"notification", {{"id", "n18"}, {"type", "account_sync"}, {"from", own}},
                                        Nodes{Node{"blocklist", {}, Nodes{Node{"item", {{"jid", "@@"}}, B("x")}}}}},
       ""},
  };
  for (const Row& row : rows) {
    // Lines from earlier rows stay in the log, so the number of matches so far is the base for the
    // wait below. Rows without an event skip this, as an empty prefix would match any line.
    int before = row.event.empty() ? 0 : CountEvents(row.event);
    Node ack = PushAndAck(row.node);
    // Comparing ids makes sure that this is the ack of this row and not a late one from the row
    // before.
    EXPECT_EQ(ack.AttrGetter().OptionalString("id"), row.node.AttrGetter().OptionalString("id")) << row.name;
    EXPECT_EQ(ack.AttrGetter().OptionalString("class"), "notification") << row.name;
    if (!row.event.empty()) {
      EXPECT_TRUE(WaitEvent(row.event, before + 1)) << row.name;
    }
  }
  // Checked once after all rows: none of the malformed notifications has closed the connection.
  EXPECT_TRUE(client_->IsConnected());
}

// A contact's identity changed: every session and identity of the person
// goes, under its phone number and under its LID, and the event names the
// notification's sender and time.
TEST_F(UsersTest, AnIdentityChangeNotificationNamesWhoAndWhenAndForgetsTheirKeys) {
  const JID pn = J("111@s.whatsapp.net");
  const JID lid = J("1110@lid");
  // Two addresses belong to the phone number 111 and three to the LID 1110, with different
  // suffixes and device numbers. Removing a single address, or one of the two users, would leave
  // some of them behind.
  const std::vector<std::string> addresses = {"111:0", "111_128:0", "1110_1:0", "1110_1:3",
                                              "1110_129:0"};
  // Another contact, whose session must survive; it catches a cleanup that deletes too much.
  const std::string stranger = "222:0";
  OnIo([&] {
    Ctx ctx = Ctx::Background();
    // The notification names the phone number alone. This mapping is what lets the client find the
    // LID that belongs to it.
    EXPECT_FALSE(device_->lids->PutLIDMapping(ctx, lid, pn));
    for (const std::string& a : addresses) {
      EXPECT_FALSE(device_->sessions->PutSession(ctx, a, B("session")));
      EXPECT_FALSE(device_->identities->PutIdentity(ctx, a, store::Key32{1}));
    }
    EXPECT_FALSE(device_->sessions->PutSession(ctx, stranger, B("session")));
    return 0;
  });
  Node ack = PushAndAck(Node{
      "notification", {{"id", "ic1"}, {"type", "encrypt"}, {"from", pn}, {"t", "1765000000"}},
      Nodes{Node{"identity", {}, {}}}});
  EXPECT_EQ(ack.AttrGetter().OptionalString("id"), "ic1");
  ASSERT_TRUE(WaitEvent("IdentityChange"));
  // The wait above matches the event name alone; this compares the full last line, with sender,
  // time and the implicit flag.
  EXPECT_EQ(rig_.events().Lines().back(),
            "IdentityChange 111@s.whatsapp.net t=1765000000 implicit=false");
  OnIo([&] {
    Ctx ctx = Ctx::Background();
    for (const std::string& a : addresses) {
      // A lookup that fails counts as a session that is still there, so an error in the store
      // cannot pass for a deletion.
      EXPECT_EQ(device_->sessions->HasSession(ctx, a).value_or(true), false) << a;
      // Asks about key 2 while key 1 was stored. With the old identity still in place the answer
      // would be false.
      EXPECT_EQ(device_->identities->IsTrustedIdentity(ctx, a, store::Key32{2}).value_or(false),
                true)
          << a << ": no identity is stored any more, so any key is trusted";
    }
    EXPECT_EQ(device_->sessions->HasSession(ctx, stranger).value_or(false), true);
    return 0;
  });
}

// Follows a token in both directions: one received from a contact is stored and attached to
// queries, and the client's own is issued to the contact at most once per time bucket. The clock
// is replaced, so the test can move to the next bucket at once.
TEST_F(UsersTest, PrivacyTokensStoredAttachedAndIssuedOncePerWeek) {
  using std::chrono::seconds;
  const std::int64_t week = kTCTokenBucketSeconds;
  // Starts 100 seconds into bucket 3000. The value is atomic because the test's thread sets it
  // while the client's thread reads it, and shared because the client keeps the clock function
  // until TearDown, after the locals of this test are gone.
  auto now = std::make_shared<std::atomic<std::int64_t>>(3000 * week + 100);
  OnIo([this, now] {
    client_->tokens().now = [now] { return TokenTime(seconds(now->load())); };
    return 0;
  });
  directory_->AddUser(DirectoryUser{.pn = J("111@s.whatsapp.net"), .lid = J("1110@lid")});
  OnIo([this] {
    // Needed before the token arrives: the notification names the phone number, and this mapping
    // leads to the LID.
    EXPECT_FALSE(device_->lids->PutLIDMapping(Ctx::Background(), J("1110@lid"), J("111@s.whatsapp.net")));
    return 0;
  });
  // The contact's token arrives and is stored under its LID.
  PushAndAck(Node{"notification", {{"id", "t1"}, {"type", "privacy_token"}, {"from", J("111@s.whatsapp.net")}},
                  Nodes{Node{"tokens", {}, Nodes{Node{"token", {{"type", "trusted_contact"}, {"t", std::to_string(3000 * week)}}, B("TOKEN")}}}}});
  Result<Bytes> token;
  // The ack does not promise that the token is stored already, so the lookup is repeated, up to 50
  // times with 20 ms between tries.
  for (int i = 0; i < 50; ++i) {
    token = Await([this]() -> awaitable<Result<Bytes>> {
      Result<Bytes> out = co_await client_->tokens().EnsureTCToken(Ctx::Background(), J("111@s.whatsapp.net"));
      co_return out;
    });
    if (token && !token->empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, B("TOKEN"));
  // Attached to user-info queries.
  Await([this]() -> awaitable<int> {
    std::vector<JID> one{J("111@s.whatsapp.net")};
    (void)co_await client_->users().GetUserInfo(Ctx::Background(), one);
    co_return 0;
  });
  // Calling back() on an empty vector is undefined, so this has to stop the test first.
  ASSERT_FALSE(directory_->usync_requests().empty());
  EXPECT_NE(directory_->usync_requests().back().String().find("tctoken"), std::string::npos);

  auto send = [this] {
    Await([this]() -> awaitable<int> {
      co_await client_->tokens().AfterDirectSend(Ctx::Background(), J("111@s.whatsapp.net"));
      co_return 0;
    });
  };
  // Waits up to two seconds for n issued tokens, then returns the actual number, so a shortfall
  // shows up in the caller's comparison.
  auto wait_issued = [this](std::size_t n) {
    for (int i = 0; i < 100 && directory_->issued_tokens().size() < n; ++i) std::this_thread::sleep_for(20ms);
    return directory_->issued_tokens().size();
  };
  send();
  // A second send in the same bucket, which must not issue another token.
  send();
  EXPECT_EQ(wait_issued(1), 1u);
  // A surplus token would arrive late and unannounced, so the test gives it time before counting
  // again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(directory_->issued_tokens().size(), 1u);
  // The send named the phone number, yet the token goes to the LID.
  EXPECT_EQ(directory_->issued_tokens()[0].jid, J("1110@lid"));
  EXPECT_EQ(directory_->issued_tokens()[0].type, "trusted_contact");
  // Moves from second 100 of bucket 3000 to second 1 of bucket 3001. That is 99 seconds short of a
  // full bucket length, so the crossing of the boundary decides and not the time since the last
  // token.
  now->store(3001 * week + 1);
  send();
  EXPECT_EQ(wait_issued(2), 2u);
  // Never for user "0" or a bot.
  Await([this]() -> awaitable<int> {
    co_await client_->tokens().AfterDirectSend(Ctx::Background(), J("0@s.whatsapp.net"));
    co_await client_->tokens().AfterDirectSend(Ctx::Background(), J("13135550002@s.whatsapp.net"));
    co_return 0;
  });
  // Again time for an unwanted token to show up; the count must stay at the two from before.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(directory_->issued_tokens().size(), 2u);
}

}  // namespace
}  // namespace rw::client
