// Bot sessions through the real executable against the simulated chat
// service: connection events, their order against the database, states and
// the close reasons a host sees.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "client/binary/attr_utility.h"
#include "client/socket/peers.h"
#include "sidecar/auth_storage.h"
#include "testing/fakeservice/chat_server.h"
#include "testing/fakeservice/directory.h"
#include "testing/fakeservice/groups.h"
#include "testing/fakeservice/phone.h"
#include "testing/harness/paired_device.h"
#include "testing/harness/sidecar_process.h"
#include "testing/harness/sqlite_shell.h"

namespace rw {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using client::binary::Node;
using client::binary::Nodes;
using fakeservice::ChatServer;
using fakeservice::LoginAnswer;
using testing::SidecarProcess;
using namespace std::chrono_literals;

// Longest wait for one event. It bounds each call to Event, not a whole test, so a test that reads
// several events can wait several times this long before it ends.
constexpr auto kEventWait = 15s;

// Holds what must outlive a sidecar process: the directory, the database path and the simulated
// server. The process itself is a local of each test body, so a test can start a second one on the
// same database, and it is gone before TearDown removes the files.
class BotSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test runs that go on side by side out of each other's
    // database.
    dir_ = fs::temp_directory_path() / ("rw-bots-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left behind under the same name would bring its old auth.db and so its old
    // pairings. Removing a path that does not exist is not an error.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Only the path is fixed here. PairBot is the first to open the file in most tests; where a
    // test starts with an unpaired bot, the sidecar is.
    db_ = (dir_ / "auth.db").string();
    // The lid carries a device part, 7, which the events leave out: the host is told "8800@lid".
    auto server = ChatServer::Start({.login = {.lid = "8800:7@lid"}});
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
  }
  // Runs also when an assertion in SetUp failed, so server_ may still be null here; reset accepts
  // that.
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  // A device as pairing leaves it, bound to `bot`.
  void PairBot(std::int64_t bot, std::string_view jid) {
    // Writes through the same storage class as the sidecar but from the test process. The storage
    // is closed again before this returns, so the sidecar can find the finished pairing in the
    // file. A failed ASSERT only leaves this helper, and the test body goes on.
    auto storage = sidecar::AuthStorage::Open(Ctx::Background(), db_);
    ASSERT_TRUE(storage) << storage.error().Text();
    auto device = testing::SavePairedDevice(*(*storage)->Store(), jid);
    ASSERT_TRUE(device) << device.error().Text();
    // These calls return an error that tests true when something went wrong, so ASSERT_FALSE means
    // success. The same holds for Close, Send, Reply, Scan and StreamError in the tests below.
    ASSERT_FALSE((*storage)->BindBot(Ctx::Background(), bot, **device));
    ASSERT_FALSE((*storage)->Close());
  }

  // Starts the real executable on this test's database and server. It throws where other helpers
  // assert, because the ASSERT macros need a function that returns void; gtest reports the
  // exception as a failure of the test.
  SidecarProcess StartSidecar() {
    std::string key;
    // Two digits for each byte with a leading zero, so 10 becomes "0a". Without the padding the
    // text would be shorter and its digits would pair up wrongly.
    for (std::uint8_t b : server_->RootKey()) key += fmt::format("{:02x}", b);
    auto p = SidecarProcess::Start(
        {"--serve", "--database", db_, "--chat-url", server_->URL(), "--noise-root-key", key});
    if (!p) throw std::runtime_error(p.error().Text());
    return std::move(*p);
  }

  // Gives the next event of one bot. When none comes in time it records a failure with the
  // process's stderr and returns an empty object, so a following check of Type fails on "(none)"
  // and loops that run while the type is "qr" come to an end.
  static json::object Event(SidecarProcess& p, std::int64_t bot) {
    auto event = p.NextEvent(bot, kEventWait);
    EXPECT_TRUE(event) << event.error().Text() << "\n" << p.Stderr();
    return event ? *event : json::object{};
  }

  // The event's "type", for messages.
  static std::string Type(const json::object& e) {
    // An object without a type, such as the empty one Event returns on a timeout, gives "(none)",
    // which equals no real type and reads well in a failure message.
    return e.contains("type") ? std::string(e.at("type").as_string()) : "(none)";
  }

  // For calls that must succeed: an "error" key in the reply is recorded as a failure. A reply
  // without "result" gives null, as does no reply at all. Tests that expect an error use p.Call
  // and read the reply themselves.
  static json::value Result(SidecarProcess& p, std::string_view method, std::int64_t bot) {
    auto r = p.Call(method, bot);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return nullptr;
    EXPECT_FALSE(r->as_object().contains("error")) << json::serialize(*r);
    return r->as_object().contains("result") ? r->as_object().at("result") : json::value(nullptr);
  }

  // Runs the query from outside the sidecar, often while it has the database open. The answer is
  // the shell's text, one line for each row, hence the "\n" in the expected values.
  std::string Rows(const std::string& sql) { return testing::RunSqliteShell(db_, sql); }

  fs::path dir_;
  std::string db_;
  std::unique_ptr<ChatServer> server_;
};

TEST_F(BotSessionTest, APairedBotConnectsReportsItsUserAndLogsInAgainAfterARestart) {
  // Paired once, before the loop, so the second run can only log in with what the first process
  // left in the database.
  PairBot(1, "5511999:7@s.whatsapp.net");
  for (int run = 0; run < 2; ++run) {
    SidecarProcess p = StartSidecar();
    auto started = p.Call("start", 1, json::object{});
    ASSERT_TRUE(started) << started.error().Text();
    EXPECT_FALSE(started->as_object().contains("error")) << json::serialize(*started);

    // A paired device never shows a code: the login clears any, then opens.
    json::object clear = Event(p, 1);
    // Comparing the serialized text checks the exact set of keys and their order too, since a
    // boost::json object keeps its insertion order.
    EXPECT_EQ(json::serialize(clear), R"({"loginStarted":false,"qr":"","type":"qr"})");
    json::object open = Event(p, 1);
    ASSERT_EQ(Type(open), "connection_open") << json::serialize(open);
    EXPECT_EQ(open.at("pairedFromQr"), false);
    // A reference into `open`, which has to stay alive and unchanged until the comparison with
    // get_current_user below.
    const json::object& user = open.at("user").as_object();
    EXPECT_EQ(json::serialize(user.at("address")), R"({"kind":"phone","value":"5511999@s.whatsapp.net"})");
    EXPECT_EQ(user.at("canonicalPhoneE164"), "+5511999");
    EXPECT_EQ(user.at("lid"), "8800@lid");
    // The mapping row is there once the host hears of the connection.
    EXPECT_EQ(Rows("SELECT bot_id FROM mossharbor_ravenwire_sessions;"), "1\n");

    EXPECT_EQ(Result(p, "get_state", 1), "connected");
    // The call must return the same object as the event, so a host may use either source.
    EXPECT_EQ(Result(p, "get_current_user", 1), json::value(user));
    // The database stays readable by another process while the bot runs.
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM quillwork_device;"), "1\n");

    // End of input stops every bot and ends the process.
    p.CloseInput();
    // The next run opens the same database, so this process has to be gone first. The status must
    // be 0: end of input is a normal way to stop.
    auto status = p.Wait(5000ms);
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(*status, 0) << p.Stderr();
  }
  // One login in each run makes two. More are allowed, because a reconnect would count as well.
  EXPECT_GE(server_->connections(), 2);
}

// Each way a server ends or refuses a login, with the event and the state it
// leaves; the bot stays registered unless the server logged it out.
TEST_F(BotSessionTest, LoginFailuresAndStreamErrorsGiveTheirCloseEvents) {
  // A row works in one of two ways. Either `login` refuses the bot and `stream_error` is null, or
  // the login succeeds and the server then ends the stream. An empty `stream_error` is not null:
  // "replaced" still sends a stream error, with no code and only the conflict. A null `want`
  // selects the checks made field by field.
  struct Case {
    const char* name;
    LoginAnswer login;
    const char* stream_error;  // sent after a successful login instead
    const char* conflict;
    const char* want;          // the connection_close object
    const char* state;
  } cases[] = {
      {"failure 405", {.kind = LoginAnswer::Kind::kFailure, .failure_reason = 405}, nullptr, nullptr,
       R"({"kind":"critical","message":"Ravenwire client version is outdated","reason":"client_outdated","reconnectDelayMs":null,"statusCode":405,"type":"connection_close","willReconnect":false})",
       "disconnected"},
      {"failure 402", {.kind = LoginAnswer::Kind::kFailure, .failure_reason = 402, .failure_attrs = {{"code", "101"}, {"expire", "3600"}}},
       nullptr, nullptr, nullptr, "disconnected"},
      {"failure 409", {.kind = LoginAnswer::Kind::kFailure, .failure_reason = 409, .failure_attrs = {{"message", "rejected"}}},
       nullptr, nullptr,
       R"({"kind":"critical","message":"rejected","reason":"409: client user agent was rejected","reconnectDelayMs":null,"statusCode":409,"type":"connection_close","willReconnect":false})",
       "disconnected"},
      {"replaced", {}, "", "replaced",
       R"({"kind":"critical","message":"Ravenwire stream was replaced","reason":"stream_replaced","reconnectDelayMs":null,"statusCode":null,"type":"connection_close","willReconnect":false})",
       "disconnected"},
      {"503", {}, "503", nullptr,
       R"({"kind":"transient","message":"Ravenwire transport disconnected","reason":"transport_disconnected","reconnectDelayMs":0,"statusCode":null,"type":"connection_close","willReconnect":true})",
       "disconnected"},
  };
  // One pairing and one process serve all rows, so each row also shows that the bot can be started
  // again after the close of the row before.
  PairBot(1, "5511999:7@s.whatsapp.net");
  SidecarProcess p = StartSidecar();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the start, since the bot connects as a result of it and the server must already
    // know its answer.
    server_->SetLogin(c.login);
    ASSERT_TRUE(p.Call("start", 1, json::object{}));
    // Taken in every row, even where the row does not use it. Otherwise a later row would be
    // handed a connection left over from an earlier one and send its stream error there.
    auto conn = server_->NextConnection();
    ASSERT_TRUE(conn) << conn.error().Text();
    if (c.stream_error) {
      // Only a login that succeeds gives these two events. After a refused one the close is the
      // first event the host gets, with no "qr" before it.
      ASSERT_EQ(Type(Event(p, 1)), "qr");
      ASSERT_EQ(Type(Event(p, 1)), "connection_open");
      EXPECT_FALSE((*conn)->StreamError(c.stream_error, c.conflict ? c.conflict : ""));
    }
    json::object close = Event(p, 1);
    ASSERT_EQ(Type(close), "connection_close") << json::serialize(close);
    // The full texts also pin where the message comes from: row 409 passes on the server's
    // "rejected", while row 405, whose answer has no message attribute, gets a fixed sentence.
    if (c.want) {
      EXPECT_EQ(json::serialize(close), c.want);
    } else {
      // A temporary ban: its own text, and a state that does not stay "connecting".
      EXPECT_EQ(close.at("kind"), "critical");
      EXPECT_EQ(close.at("statusCode"), 402);
      EXPECT_EQ(close.at("reason"), "temporary_ban");
      EXPECT_EQ(close.at("willReconnect"), false);
    }
    EXPECT_EQ(Result(p, "get_state", 1), c.state);
    // The 503 row promises a reconnect, so the bot has to be stopped before the next row changes
    // the login answer and starts it again.
    ASSERT_TRUE(p.Call("stop", 1));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM mossharbor_ravenwire_sessions;"), "1\n");
  }
}

// The row counts are read straight after the close event, with no wait or retry. They hold only if
// the sidecar deletes first and reports afterwards, which lets a host that hears "logged_out" pair
// the bot anew at once.
TEST_F(BotSessionTest, AServerLogoutDeletesTheRowsBeforeTheCloseEvent) {
  PairBot(1, "5511999:7@s.whatsapp.net");
  SidecarProcess p = StartSidecar();
  ASSERT_TRUE(p.Call("start", 1, json::object{}));
  ASSERT_EQ(Type(Event(p, 1)), "qr");
  ASSERT_EQ(Type(Event(p, 1)), "connection_open");
  // The connection was made before the events above were read; the server keeps it until the test
  // asks for it.
  auto conn = server_->NextConnection();
  ASSERT_TRUE(conn) << conn.error().Text();
  // The same call as in the 503 case, but code 401 with this conflict ends the pairing and not
  // just the connection.
  EXPECT_FALSE((*conn)->StreamError("401", "device_removed"));
  json::object close = Event(p, 1);
  EXPECT_EQ(json::serialize(close),
            R"({"kind":"logged_out","message":"401: logged out from another device","reason":"logged_out","reconnectDelayMs":null,"statusCode":401,"type":"connection_close","willReconnect":false})");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM mossharbor_ravenwire_sessions;"), "0\n");
  // Both tables have to be empty: the row that ties the bot to a device, and the device itself.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM quillwork_device;"), "0\n");
  // The bot is still known by its last state here, whereas after a `logout` call it reads
  // "disconnected".
  EXPECT_EQ(Result(p, "get_state", 1), "logged_out");
}

TEST_F(BotSessionTest, LogoutTellsTheServerAndDeletesTheBot) {
  PairBot(1, "5511999:7@s.whatsapp.net");
  SidecarProcess p = StartSidecar();
  ASSERT_TRUE(p.Call("start", 1, json::object{}));
  ASSERT_EQ(Type(Event(p, 1)), "qr");
  ASSERT_EQ(Type(Event(p, 1)), "connection_open");
  auto next = server_->NextConnection();
  ASSERT_TRUE(next) << next.error().Text();
  // A shared pointer of its own, named before the thread starts, because the lambda captures it by
  // reference and uses it until the join.
  std::shared_ptr<fakeservice::ChatConnection> conn = *next;
  // The server answers the removal request the test sees.
  std::thread answer([&] {
    // Runs beside the logout call below, which is answered only after the server had its say. On
    // one thread the test would wait for the reply to the call while nobody replied to the bot.
    auto iq = conn->NextNodeWith("iq", "md");
    EXPECT_TRUE(iq) << iq.error().Text();
    // Without a request there is nothing to reply to; the failure is already recorded, and the
    // thread must still end so that the join returns.
    if (iq) {
      EXPECT_EQ(iq->GetChildren().at(0).tag, "remove-companion-device");
      EXPECT_FALSE(conn->Reply(*iq));
    }
  });
  auto r = p.Call("logout", 1);
  // Joined before the reply is asserted. A failing ASSERT returns from the test, and destroying a
  // thread that is still joinable would terminate the whole test program.
  answer.join();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->as_object().contains("error")) << json::serialize(*r);
  // The session leaves the table with its rows.
  EXPECT_EQ(Result(p, "get_state", 1), "disconnected");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM mossharbor_ravenwire_sessions;"), "0\n");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM quillwork_device;"), "0\n");
}

// The service's reach-out time lock reaches the host as its
// "reachout_restriction" event, and the notification is acknowledged.
TEST_F(BotSessionTest, TheReachOutTimeLockBecomesAReachoutRestrictionEvent) {
  // The rows differ in what the service leaves out. With no type the host gets null, as in lock2
  // and lock3, and with no end time it gets "0". The end time is passed as a string: 1800000000
  // becomes "1800000000".
  struct Case {
    const char* id;
    fakeservice::ReachoutTimelock lock;
    const char* want;
  } cases[] = {
      {"lock1", {.active = true, .enforcement_ends = 1800000000, .enforcement_type = "BIZ_REACHOUT"},
       R"({"active":true,"enforcementEnds":"1800000000","enforcementType":"BIZ_REACHOUT","type":"reachout_restriction"})"},
      {"lock2", {.active = false},
       R"({"active":false,"enforcementEnds":"0","enforcementType":null,"type":"reachout_restriction"})"},
      {"lock3", {.active = true, .enforcement_ends = 1700000123},
       R"({"active":true,"enforcementEnds":"1700000123","enforcementType":null,"type":"reachout_restriction"})"},
  };
  PairBot(1, "5511999:7@s.whatsapp.net");
  SidecarProcess p = StartSidecar();
  ASSERT_TRUE(p.Call("start", 1, json::object{}));
  ASSERT_EQ(Type(Event(p, 1)), "qr");
  ASSERT_EQ(Type(Event(p, 1)), "connection_open");
  auto conn = server_->NextConnection();
  ASSERT_TRUE(conn) << conn.error().Text();
  for (const Case& c : cases) {
    ASSERT_FALSE((*conn)->Send(fakeservice::ReachoutTimelockNotification(c.id, c.lock))) << c.id;
    json::object event;
    // Other events may come first, so up to ten are read. `event` starts empty and its type is
    // "(none)", so at least one is read. If nothing comes at all, the loop gives up after ten
    // waits of 15 s, 150 s in all.
    for (int i = 0; i < 10 && Type(event) != "reachout_restriction"; ++i) event = Event(p, 1);
    EXPECT_EQ(json::serialize(event), c.want) << c.id;
    // Each row takes its own acknowledgement off the connection. Left there, it would be found by
    // the search of the next row, whose id check would then fail.
    auto ack = (*conn)->NextNodeWith("ack", {}, 10s);
    ASSERT_TRUE(ack) << c.id << ": " << ack.error().Text();
    EXPECT_EQ(ack->AttrGetter().OptionalString("id"), c.id);
    EXPECT_EQ(ack->AttrGetter().OptionalString("class"), "notification");
  }
  // An active time lock, as the last row sends, restricts the bot but does not change its
  // connection state.
  EXPECT_EQ(Result(p, "get_state", 1), "connected");
}

// Connections that close before the login answer: each close reports a
// reconnect that waits 2 s longer than the one before.
TEST_F(BotSessionTest, ATransportLossReconnectsWithGrowingDelays) {
  PairBot(1, "5511999:7@s.whatsapp.net");
  SidecarProcess p = StartSidecar();
  ASSERT_TRUE(p.Call("start", 1, json::object{}));
  ASSERT_EQ(Type(Event(p, 1)), "qr");
  ASSERT_EQ(Type(Event(p, 1)), "connection_open");
  auto first = server_->NextConnection();
  ASSERT_TRUE(first) << first.error().Text();
  // Has to come before the drop. The first reconnect has a delay of 0, and if it still found the
  // normal login answer the bot would connect again and the delays would not grow.
  server_->SetLogin({.kind = LoginAnswer::Kind::kNothing});
  (*first)->Drop();
  // Dropping the logged-in connection gives the close with 0. The second connection arrives at
  // once and its drop gives 2000; the third arrives after 2 s and its drop gives 4000; the fourth
  // arrives after 4 s. The 10 s allowed for each connection therefore has to stay above the
  // longest delay in this list.
  for (std::int64_t want : {0, 2000, 4000}) {
    json::object close = Event(p, 1);
    ASSERT_EQ(Type(close), "connection_close") << json::serialize(close);
    EXPECT_EQ(close.at("kind"), "transient");
    EXPECT_EQ(close.at("willReconnect"), true);
    EXPECT_EQ(close.at("reconnectDelayMs"), want);
    EXPECT_EQ(Result(p, "get_state", 1), "disconnected");
    // The next attempt reaches the server and is dropped before its login.
    auto next = server_->NextConnection(10s);
    ASSERT_TRUE(next) << next.error().Text();
    (*next)->Drop();
  }
  // The last drop leaves the bot still trying, so from here an attempt is answered with a login
  // again.
  server_->SetLogin({.lid = "8800:7@lid"});
}

TEST_F(BotSessionTest, TwoBotsOnTwoAccountsInOneProcess) {
  // Different phone numbers and devices, in one database. The server gives both the same lid, so
  // the phone address is what tells the two users apart below.
  PairBot(1, "5511001:7@s.whatsapp.net");
  PairBot(2, "5511002:9@s.whatsapp.net");
  SidecarProcess p = StartSidecar();
  ASSERT_TRUE(p.Call("start", 1, json::object{}));
  ASSERT_TRUE(p.Call("start", 2, json::object{}));
  // Both bots are already running, so their events can arrive mixed. Event asks for those of one
  // bot, which lets the test read each bot's pair in order.
  for (std::int64_t bot : {1, 2}) {
    ASSERT_EQ(Type(Event(p, bot)), "qr");
    json::object open = Event(p, bot);
    ASSERT_EQ(Type(open), "connection_open");
    EXPECT_EQ(open.at("user").at("address").at("value"),
              bot == 1 ? "5511001@s.whatsapp.net" : "5511002@s.whatsapp.net");
  }
  ASSERT_TRUE(p.Call("stop", 1));
  EXPECT_EQ(Result(p, "get_state", 1), "disconnected");
  // Stopping one bot must leave the connection of the other alone.
  EXPECT_EQ(Result(p, "get_state", 2), "connected");
  // Takes no bot number: it ends the whole process, here with bot 2 still connected, and must give
  // the same clean status as closing the input.
  auto shutdown = p.Call("shutdown");
  ASSERT_TRUE(shutdown);
  auto status = p.Wait(5000ms);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(*status, 0);
}

// The proxy of `start` carries the bot's connections: through a SOCKS5 proxy
// the bot connects, through a dead one it never reaches the service, and a
// proxy it cannot use fails the start.
TEST_F(BotSessionTest, TheProxyOfStartCarriesTheConnection) {
  namespace peers = client::socket::testing;
  PairBot(1, "5511999:7@s.whatsapp.net");
  PairBot(2, "5511998:7@s.whatsapp.net");
  int port = peers::FreePort();
  // The proxy has to be listening before bot 1 is started with it, so a failure to start it ends
  // the test here.
  auto socks = peers::PeerProcess::Start(
      {peers::RequireProgram("/usr/bin/microsocks"), "-i", "127.0.0.1", "-p", std::to_string(port)}, false, port);
  ASSERT_TRUE(socks) << socks.error().Text();
  SidecarProcess p = StartSidecar();

  // The scheme is checked within the call, so the error is in the reply itself. Bot 1 is started
  // again below with a usable proxy, which requires that the refused start left nothing behind
  // that blocks a new one.
  auto bad = p.Call("start", 1, json::object{{"proxy", "ftp://127.0.0.1:1"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->at("error"), "configure Ravenwire proxy: unsupported proxy scheme \"ftp\"");

  // Nothing listens on this port. The start still succeeds, because its reply covers the
  // configuration and not the outcome of the connection. It comes before the good start so that
  // bot 2 has had time to try once bot 1 is connected.
  auto dead = p.Call("start", 2, json::object{{"proxy", fmt::format("socks5://127.0.0.1:{}", peers::FreePort())}});
  ASSERT_TRUE(dead);
  EXPECT_FALSE(dead->as_object().contains("error")) << json::serialize(*dead);

  auto good = p.Call("start", 1, json::object{{"proxy", fmt::format("socks5://127.0.0.1:{}", port)}});
  ASSERT_TRUE(good);
  EXPECT_FALSE(good->as_object().contains("error")) << json::serialize(*good);
  ASSERT_EQ(Type(Event(p, 1)), "qr");
  ASSERT_EQ(Type(Event(p, 1)), "connection_open");
  // Exactly one, and that is bot 1. If bot 2 fell back to a direct connection when its proxy
  // failed, the server would count a second.
  EXPECT_EQ(server_->connections(), 1);
  // Only "connected" is ruled out; which other state the bot is in is left open.
  EXPECT_NE(Result(p, "get_state", 2), "connected");
}

// A new bot: a code, the phone's scan, the QR-clear events and a connection
// opened from the pairing; after a restart it logs in without a code.
TEST_F(BotSessionTest, ANewBotPairsByQRAndLogsInWithoutItAfterARestart) {
  // Stands for the phone that scans the code. It lives outside the loop, but only the first run
  // uses it.
  auto phone = fakeservice::Phone::Attach(*server_, {});
  for (int run = 0; run < 2; ++run) {
    SidecarProcess p = StartSidecar();
    ASSERT_TRUE(p.Call("start", 7, json::object{}));
    json::object e = Event(p, 7);
    ASSERT_EQ(Type(e), "qr") << json::serialize(e);
    if (run == 0) {
      // This first "qr" event carries a code; the one in the second run is the clearing event with
      // an empty text.
      EXPECT_EQ(e.at("loginStarted"), false);
      std::string code(e.at("qr").as_string());
      EXPECT_TRUE(code.starts_with("https://wa.me/settings/linked_devices#")) << code;
      EXPECT_EQ(Result(p, "get_state", 7), "connecting");
      // The phone gets the text exactly as the host would draw it, so the code's format is tested
      // from end to end.
      ASSERT_FALSE(phone->Scan(code));
      // The scan, the pairing and the login after the 515 reconnect each
      // clear the code.
      int clears = 0;
      // The condition reads the next event into `e` each time, so the first one that is not "qr"
      // is still there for the connection_open check below. A timeout ends the loop as well, as
      // "(none)". A fresh code after the scan would fail the empty-text check.
      while (Type(e = Event(p, 7)) == "qr") {
        EXPECT_EQ(e.at("qr"), "");
        ++clears;
      }
      // A lower bound, so the test accepts two clearing events as well as the three named above.
      EXPECT_GE(clears, 2);
    } else {
      EXPECT_EQ(e.at("qr"), "");
      e = Event(p, 7);
    }
    ASSERT_EQ(Type(e), "connection_open") << json::serialize(e);
    // True only for the connection that follows the scan. In the second run the device comes from
    // the database, so the same bot reports false.
    EXPECT_EQ(e.at("pairedFromQr"), run == 0);
    // No number is passed to Attach, so this is the one the simulated phone has by default. It
    // must be the same in both runs.
    EXPECT_EQ(e.at("user").at("address").at("value"), "5511987654321@s.whatsapp.net");
    EXPECT_EQ(Rows("SELECT bot_id FROM mossharbor_ravenwire_sessions;"), "7\n");
    p.CloseInput();
    auto status = p.Wait(5000ms);
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(*status, 0);
  }
}

// A new bot whose connection is lost before the scan: the pairing window is
// over (the bot is logged out), and the transport loss does not promise a
// reconnect that an unpaired client never makes.
TEST_F(BotSessionTest, AConnectionLostBeforeTheScanEndsTheQRWindow) {
  auto phone = fakeservice::Phone::Attach(*server_, {});
  SidecarProcess p = StartSidecar();
  ASSERT_TRUE(p.Call("start", 3, json::object{}));
  ASSERT_EQ(Type(Event(p, 3)), "qr");
  auto conn = server_->NextConnection();
  ASSERT_TRUE(conn) << conn.error().Text();
  (*conn)->Drop();
  // The drop leads to two closes, one for the pairing window and one for the transport, and their
  // order is not fixed. Both are collected and sorted as text: they first differ at the kind,
  // where "qr_expired" comes before "transient".
  std::vector<std::string> closes;
  for (int i = 0; i < 2; ++i) {
    json::object e = Event(p, 3);
    ASSERT_EQ(Type(e), "connection_close") << json::serialize(e);
    closes.push_back(json::serialize(e));
  }
  std::sort(closes.begin(), closes.end());
  EXPECT_EQ(closes[0], R"({"kind":"qr_expired","message":"Ravenwire QR login window expired","reason":"qr_timeout","reconnectDelayMs":null,"statusCode":null,"type":"connection_close","willReconnect":false})");
  // The same reason as in the 503 row of the login test, but there the paired bot had a delay of 0
  // and willReconnect true. Here the delay is null and willReconnect false.
  EXPECT_EQ(closes[1], R"({"kind":"transient","message":"Ravenwire transport disconnected","reason":"transport_disconnected","reconnectDelayMs":null,"statusCode":null,"type":"connection_close","willReconnect":false})");
  EXPECT_EQ(Result(p, "get_state", 3), "logged_out");
}

// Pairing notifications while a new bot shows QR codes: each row gets its
// acknowledgement; the phone-code registration and a prologue from anyone but
// the server change nothing; the server's prologue replaces the secret the
// codes carry, so the code shown before it no longer pairs; a continuation
// ends the QR window with its failure. A new start pairs with its own codes.
TEST_F(BotSessionTest, PairingNotificationsWhileQRCodesShow) {
  auto phone = fakeservice::Phone::Attach(*server_, {});
  SidecarProcess p = StartSidecar();
  ASSERT_TRUE(p.Call("start", 7, json::object{}));
  json::object first = Event(p, 7);
  ASSERT_EQ(Type(first), "qr") << json::serialize(first);
  // Kept as a copy, because it is scanned only after the prologue below has made it outdated.
  const std::string code(first.at("qr").as_string());
  auto conn = server_->NextConnection();
  ASSERT_TRUE(conn) << conn.error().Text();

  // Sends a notification; the client's answer to it: "ack <id> <type>".
  auto notify = [&](std::string id, std::string type, std::string_view from, Nodes children) {
    // The sender is part of the case: the same prologue is ignored or obeyed depending on `from`.
    Node n{"notification", {{"id", id}, {"type", type}, {"from", *client::ParseJID(from)}},
           std::move(children)};
    EXPECT_FALSE((*conn)->Send(n));
    // Other nodes and acknowledgements of other ids are passed over, so a request the bot sends
    // meanwhile does no harm. The 5 s apply to each node and not to the loop. When nothing more
    // comes the result is "none", which fails the comparison.
    for (;;) {
      auto answer = (*conn)->NextNode(5s);
      if (!answer) return std::string("none");
      if (answer->tag != "ack") continue;
      client::binary::AttrUtility ag = answer->AttrGetter();
      if (ag.OptionalString("id") != id) continue;
      return "ack " + ag.OptionalString("id") + " " + ag.OptionalString("type");
    }
  };
  const std::string options =
      R"({"challenge":"AAEC","timeout":60000,"rpId":"example.test","userVerification":"required"})";
  // Builds new nodes for each call, since notify takes its children by value and moves them into
  // the notification.
  auto options_node = [&] {
    return Nodes{Node{"passkey_request_options", {}, Bytes(options.begin(), options.end())}};
  };
  EXPECT_EQ(notify("N1", "link_code_companion_reg", "s.whatsapp.net",
                   Nodes{Node{"link_code_companion_reg", {}, {}}}),
            "ack N1 link_code_companion_reg");
  EXPECT_EQ(notify("N2", "passkey_prologue_request", "123@s.whatsapp.net", options_node()),
            "ack N2 passkey_prologue_request");
  // Still "connecting" after both notifications: the pairing window is open and no close was
  // reported.
  EXPECT_EQ(Result(p, "get_state", 7), "connecting");

  // The server's prologue: the host sees nothing, and the code shown before
  // it fails the pair-success's HMAC check.
  EXPECT_EQ(notify("N3", "passkey_prologue_request", "s.whatsapp.net", options_node()),
            "ack N3 passkey_prologue_request");
  // The scan itself succeeds, as the phone cannot tell that the code is old. The mismatch is found
  // by the client and shows up as the close event below.
  ASSERT_FALSE(phone->Scan(code));
  json::object close = Event(p, 7);
  while (Type(close) == "qr") close = Event(p, 7);
  ASSERT_EQ(Type(close), "connection_close") << json::serialize(close);
  EXPECT_EQ(close.at("kind"), "critical");
  EXPECT_EQ(close.at("reason"), "error");
  // Only the word is looked for, so the rest of the message may change.
  EXPECT_NE(std::string(close.at("message").as_string()).find("HMAC"), std::string::npos)
      << json::serialize(close);
  // The failed pairing must not leave a session row behind for bot 7.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM mossharbor_ravenwire_sessions;"), "0\n");

  // A continuation ends the next QR window with its failure.
  ASSERT_TRUE(p.Call("start", 8, json::object{}));
  // A new bot number gets its own client and QR window, in the process that has just failed a
  // pairing.
  ASSERT_EQ(Type(Event(p, 8)), "qr");
  auto conn8 = server_->NextConnection();
  ASSERT_TRUE(conn8) << conn8.error().Text();
  // notify captured `conn` by reference, so this assignment is what sends the next notification to
  // bot 8. Without it N4 would go to the connection of bot 7.
  conn = std::move(conn8);
  EXPECT_EQ(notify("N4", "crsc_continuation", "s.whatsapp.net", {}), "ack N4 crsc_continuation");
  close = Event(p, 8);
  while (Type(close) == "qr") close = Event(p, 8);
  ASSERT_EQ(Type(close), "connection_close") << json::serialize(close);
  EXPECT_EQ(close.at("kind"), "critical");
  EXPECT_EQ(close.at("message"), "received passkey continuation notification without a linking cache");

  // A new start shows codes made with its own secret, and one of them pairs.
  ASSERT_TRUE(p.Call("start", 9, json::object{}));
  json::object shown = Event(p, 9);
  ASSERT_EQ(Type(shown), "qr");
  // The replaced secret belonged to bot 7 alone: a code of bot 9 pairs through the same phone and
  // process.
  ASSERT_FALSE(phone->Scan(std::string(shown.at("qr").as_string())));
  json::object e;
  while (Type(e = Event(p, 9)) == "qr") {
  }
  EXPECT_EQ(Type(e), "connection_open") << json::serialize(e);
  p.CloseInput();
  // A wait that fails gives -1, so a process that does not end in time fails the comparison and no
  // empty result is read.
  EXPECT_EQ(p.Wait(5000ms).value_or(-1), 0) << p.Stderr();
}

// --- groups ---

client::JID GJ(std::string_view text) { return *client::ParseJID(text); }

// Adds two groups that differ in every way the snapshots show. Crew is addressed by phone number,
// with no timer and open to all senders; Deck is addressed by lid, with a timer, announcements on
// and a member with a username.
class BotGroupsTest : public BotSessionTest {
 protected:
  void SetUp() override {
    // Comes first, because the registry is installed on the server that the base class starts.
    BotSessionTest::SetUp();
    registry_ = fakeservice::GroupRegistry::Install(*server_);
    using fakeservice::GroupMember;
    using fakeservice::GroupRegistry;
    // The second member has no lid, which gives the null lid and empty alias list in
    // kCrewSnapshot. The timer and announcement arguments are left at their defaults and appear
    // there as null and false.
    registry_->Put(GroupRegistry::GroupNode(
        GJ("120363001@g.us"), "Crew",
        {GroupMember{.jid = GJ("111@s.whatsapp.net"), .type = "superadmin", .lid = GJ("1110@lid")},
         GroupMember{.jid = GJ("222@s.whatsapp.net")}},
        "pn"));
    // The last two arguments come back in kDeckSnapshot as "ephemeralDuration":86400 and
    // "announce":true.
    registry_->Put(GroupRegistry::GroupNode(
        GJ("120363002@g.us"), "Deck",
        {GroupMember{.jid = GJ("3330@lid"), .type = "admin", .phone_number = GJ("333@s.whatsapp.net"),
                     .username = "bosun"}},
        "lid", 86400, true));
  }

  // A paired bot 1, connected; the server side of its connection.
  std::shared_ptr<fakeservice::ChatConnection> StartBot(SidecarProcess& p) {
    // The sidecar is already running when the pairing is written, so `start` has to look the bot
    // up in the database at the time of the call and not rely on what was there at launch.
    PairBot(1, "5511999:7@s.whatsapp.net");
    auto started = p.Call("start", 1, json::object{});
    EXPECT_TRUE(started) << started.error().Text();
    EXPECT_EQ(Type(Event(p, 1)), "qr");
    EXPECT_EQ(Type(Event(p, 1)), "connection_open");
    auto conn = server_->NextConnection();
    EXPECT_TRUE(conn) << conn.error().Text();
    // A function with a result cannot use ASSERT, so the failures above are only recorded. Callers
    // have to check for null before they use the connection.
    return conn ? *conn : nullptr;
  }

  static std::string Serialized(const json::value& v) { return json::serialize(v); }

  // Shared with the tests, which change the service's groups through it and read how many list
  // queries reached the server.
  std::shared_ptr<fakeservice::GroupRegistry> registry_;
};

// The main address is the phone number and the lid becomes an alias. The queries and the update
// events must give this same text, so a change to the snapshot format has to be made here once.
constexpr std::string_view kCrewSnapshot =
    R"({"id":"120363001@g.us","subject":"Crew","size":2,"announce":false,"ephemeralDuration":null,"participants":[)"
    R"({"address":{"kind":"phone","value":"111@s.whatsapp.net"},"canonicalPhoneE164":"+111","lid":"1110@lid","username":null,"aliases":[{"kind":"lid","value":"1110@lid"}],"admin":"superadmin"},)"
    R"({"address":{"kind":"phone","value":"222@s.whatsapp.net"},"canonicalPhoneE164":"+222","lid":null,"username":null,"aliases":[],"admin":null}]})";
// The reverse of Crew: the lid is the main address, repeated under "lid", and the phone number is
// the alias. The canonical number still comes from the phone address.
constexpr std::string_view kDeckSnapshot =
    R"({"id":"120363002@g.us","subject":"Deck","size":1,"announce":true,"ephemeralDuration":86400,"participants":[)"
    R"({"address":{"kind":"lid","value":"3330@lid"},"canonicalPhoneE164":"+333","lid":"3330@lid","username":"bosun","aliases":[{"kind":"phone","value":"333@s.whatsapp.net"}],"admin":"admin"}]})";
// What comes with an error in place of a group. "announce" and "participants" are null and not
// false or an empty list, so it cannot be taken for a real group without members.
constexpr std::string_view kEmptySnapshot =
    R"({"id":"","subject":"","size":0,"announce":null,"ephemeralDuration":null,"participants":null})";

TEST_F(BotGroupsTest, GroupQueriesGiveSnapshotsInvitesAndTheirErrors) {
  SidecarProcess p = StartSidecar();
  ASSERT_TRUE(StartBot(p));

  EXPECT_EQ(Serialized(Result(p, "list_groups", 1)),
            "[" + std::string(kCrewSnapshot) + "," + std::string(kDeckSnapshot) + "]");
  auto deck = p.Call("get_group", 1, json::object{{"groupId", "120363002@g.us"}});
  ASSERT_TRUE(deck);
  // Looks for the key in the text, so even an "error" that is null would fail.
  EXPECT_EQ(Serialized(*deck).find(R"("error")"), std::string::npos) << Serialized(*deck);
  EXPECT_EQ(Serialized(deck->at("result")), kDeckSnapshot);

  auto unknown = p.Call("get_group", 1, json::object{{"groupId", "999@g.us"}});
  ASSERT_TRUE(unknown);
  // A failed query still has a result next to its error, so a host has to look at "error" first.
  EXPECT_EQ(Serialized(unknown->at("result")), kEmptySnapshot);
  EXPECT_EQ(unknown->at("error"), "that group does not exist");

  auto invite = p.Call("get_group_invite", 1, json::object{{"groupId", "120363002@g.us"}});
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->at("result"),
            json::value("https://chat.whatsapp.com/" + registry_->InviteCode(GJ("120363002@g.us"))));
  // Done only after the list and snapshot checks, as it changes the registry for the rest of the
  // test.
  registry_->SetJoined(GJ("120363001@g.us"), false);
  auto refused = p.Call("get_group_invite", 1, json::object{{"groupId", "120363001@g.us"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at("result"), "");
  EXPECT_EQ(refused->at("error"), "you're not participating in that group");

  // The address names a group, so the answer is the timer given to Deck in SetUp.
  auto duration = p.Call("fetch_disappearing_duration", 1,
                         json::object{{"address", json::object{{"kind", "group"}, {"value", "120363002@g.us"}}}});
  ASSERT_TRUE(duration);
  EXPECT_EQ(duration->at("result"), 86400);

  // A bot that shows a QR code is not logged in: nothing is asked.
  int lists = registry_->list_queries();
  auto phone = fakeservice::Phone::Attach(*server_, {});
  ASSERT_TRUE(p.Call("start", 3, json::object{}));
  ASSERT_EQ(Type(Event(p, 3)), "qr");
  auto list3 = p.Call("list_groups", 3);
  ASSERT_TRUE(list3);
  EXPECT_EQ(Serialized(*list3).find(R"("result":null)") != std::string::npos, true) << Serialized(*list3);
  EXPECT_EQ(list3->at("error"), "Ravenwire client is not connected");
  auto group3 = p.Call("get_group", 3, json::object{{"groupId", "120363002@g.us"}});
  ASSERT_TRUE(group3);
  EXPECT_EQ(Serialized(group3->at("result")), kEmptySnapshot);
  EXPECT_EQ(group3->at("error"), "Ravenwire client is not connected");
  auto invite3 = p.Call("get_group_invite", 3, json::object{{"groupId", "120363002@g.us"}});
  ASSERT_TRUE(invite3);
  // Here the result is left out altogether, while the refusal by the service above came with an
  // empty string.
  EXPECT_FALSE(invite3->as_object().contains("result")) << Serialized(*invite3);
  EXPECT_EQ(invite3->at("error"), "Ravenwire client is not connected");
  EXPECT_EQ(registry_->list_queries(), lists);
}

// Every kind of group notification and the event objects the host receives
// for it, in order.
TEST_F(BotGroupsTest, EveryGroupNotificationKindBecomesItsEvents) {
  using fakeservice::GroupMember;
  using fakeservice::GroupRegistry;
  using client::binary::Node;
  using client::binary::Nodes;
  SidecarProcess p = StartSidecar();
  auto conn = StartBot(p);
  ASSERT_TRUE(conn);
  const client::JID crew = GJ("120363001@g.us");
  const client::JID admin = GJ("111@s.whatsapp.net");
  // All changes are made to Crew by its superadmin, so the rows differ only in their children.
  auto change = [&](Nodes children) { return GroupRegistry::Change(crew, admin, std::move(children)); };
  GroupMember newcomer{.jid = GJ("555@s.whatsapp.net"), .lid = GJ("5550@lid")};
  // Stops right after "admin": so that each check can add the role it expects: null after an add,
  // "admin" after a promote.
  const std::string newcomer_json =
      R"({"address":{"kind":"phone","value":"555@s.whatsapp.net"},"canonicalPhoneE164":"+555","lid":"5550@lid","username":null,"aliases":[{"kind":"lid","value":"5550@lid"}],"admin":)";

  // `types` lists the events in the order they must arrive, and its length decides how many are
  // read for the row.
  struct Case {
    const char* name;
    Node notification;
    std::vector<std::string> types;
  };
  const std::vector<std::string> update_only = {"groups_update"};
  std::vector<Case> cases = {
      {"create",
       GroupRegistry::Create(GroupRegistry::GroupNode(GJ("120363003@g.us"), "Fresh",
                                                      {GroupMember{.jid = GJ("777@lid")}}, "lid"),
                             admin),
       {"groups_upsert"}},
      {"add", change(Nodes{GroupRegistry::Members("add", {newcomer})}),
       {"groups_update", "group_participants_update"}},
      {"remove", change(Nodes{GroupRegistry::Members("remove", {newcomer})}),
       {"groups_update", "group_participants_update"}},
      {"promote", change(Nodes{GroupRegistry::Members("promote", {newcomer})}),
       {"groups_update", "group_participants_update"}},
      {"demote", change(Nodes{GroupRegistry::Members("demote", {newcomer})}),
       {"groups_update", "group_participants_update"}},
      {"ephemeral", change(Nodes{Node{"ephemeral", {{"expiration", "604800"}}, {}}}),
       {"groups_update", "chat_ephemeral_update"}},
      {"not_ephemeral", change(Nodes{Node{"not_ephemeral", {}, {}}}),
       {"groups_update", "chat_ephemeral_update"}},
      {"subject", change(Nodes{Node{"subject", {{"subject", "New"}, {"s_t", "1700000600"}}, {}}}), update_only},
      {"description",
       change(Nodes{Node{"description", {{"id", "d1"}}, Nodes{Node{"body", {}, Bytes{'h', 'i'}}}}}),
       update_only},
      {"locked", change(Nodes{Node{"locked", {}, {}}}), update_only},
      {"unlocked", change(Nodes{Node{"unlocked", {}, {}}}), update_only},
      {"announcement", change(Nodes{Node{"announcement", {{"v_id", "1"}}, {}}}), update_only},
      {"not_announcement", change(Nodes{Node{"not_announcement", {{"v_id", "2"}}, {}}}), update_only},
      {"membership_approval_mode", change(Nodes{Node{"membership_approval_mode", {}, {}}}), update_only},
      {"delete", change(Nodes{Node{"delete", {{"reason", "admin"}}, {}}}), update_only},
      {"link",
       change(Nodes{Node{"link", {{"link_type", "sub"}}, Nodes{Node{"group", {{"id", "120363009"}}, {}}}}}),
       update_only},
      {"unlink",
       change(Nodes{Node{"unlink", {{"unlink_type", "sub"}, {"unlink_reason", "r"}},
                         Nodes{Node{"group", {{"id", "120363009"}}, {}}}}}),
       update_only},
      {"invite", change(Nodes{Node{"invite", {{"code", "Zz"}}, {}}}), update_only},
      {"suspended", change(Nodes{Node{"suspended", {}, {}}}), update_only},
      {"unsuspended", change(Nodes{Node{"unsuspended", {}, {}}}), update_only},
      {"unknown", change(Nodes{Node{"brand_new", {}, {}}}), update_only},
      // Several changes in one notification: the snapshot, then add, then
      // promote, then the timer.
      {"add and promote",
       change(Nodes{GroupRegistry::Members("add", {newcomer}), GroupRegistry::Members("promote", {newcomer}),
                    Node{"ephemeral", {{"expiration", "86400"}}, {}}}),
       {"groups_update", "group_participants_update", "group_participants_update", "chat_ephemeral_update"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(conn->Send(c.notification));
    std::vector<json::object> got;
    // Reads exactly as many events as the row names. One too many from the bot would be taken for
    // the first event of the next row and fail there.
    for (std::size_t i = 0; i < c.types.size(); ++i) got.push_back(Event(p, 1));
    std::vector<std::string> types;
    for (const json::object& e : got) types.push_back(Type(e));
    // Has to be an ASSERT: the checks below index into `got`, and only matching lists make sure
    // those entries exist.
    ASSERT_EQ(types, c.types);
    // A std::string, so that the comparisons below compare the text and not pointers.
    std::string name = c.name;
    if (name == "create") {
      EXPECT_EQ(Serialized(got[0]),
                R"({"groups":[{"id":"120363003@g.us","subject":"Fresh","size":1,"announce":false,"ephemeralDuration":null,"participants":[)"
                R"({"address":{"kind":"lid","value":"777@lid"},"canonicalPhoneE164":null,"lid":"777@lid","username":null,"aliases":[],"admin":null}]}],"type":"groups_upsert"})");
    } else {
      // The snapshot is Crew as the registry has it, not as the notification describes it. Even
      // the "subject" row, which sends "New", must report "Crew", because these notifications do
      // not alter the registry.
      EXPECT_EQ(Serialized(got[0]), R"({"groups":[)" + std::string(kCrewSnapshot) + R"(],"type":"groups_update"})");
    }
    if (name == "add") {
      EXPECT_EQ(Serialized(got[1]),
                R"({"type":"group_participants_update","update":{"action":"add","groupId":"120363001@g.us","participants":[)" +
                    newcomer_json + R"(null}]}})");
    }
    // For these two rows the row's name is also the action the host must see.
    if (name == "remove" || name == "demote") {
      EXPECT_EQ(got[1].at("update").at("action"), json::value(name));
    }
    if (name == "ephemeral") {
      EXPECT_EQ(Serialized(got[1]),
                R"({"chat":{"kind":"group","value":"120363001@g.us"},"duration":604800,"type":"chat_ephemeral_update"})");
    }
    if (name == "not_ephemeral") {
      // The notification carries no expiration; turning the timer off is reported as 0 and not as
      // null.
      EXPECT_EQ(got[1].at("duration"), 0);
    }
    if (name == "add and promote") {
      EXPECT_EQ(got[1].at("update").at("action"), "add");
      // The same member appears twice, with the role that fits each change: the add comes first,
      // and the promote already shows "admin".
      EXPECT_EQ(Serialized(got[2]),
                R"({"type":"group_participants_update","update":{"action":"promote","groupId":"120363001@g.us","participants":[)" +
                    newcomer_json + R"("admin"}]}})");
      EXPECT_EQ(got[3].at("duration"), 86400);
    }
  }

  // Malformed notifications give nothing, and the bot carries on.
  ASSERT_FALSE(conn->Send(Node{"notification", {{"type", "w:gp2"}, {"id", "bad"}, {"from", crew}}, Nodes{}}));
  // Has no s_t, the time that the accepted "subject" row carried as 1700000600.
  ASSERT_FALSE(conn->Send(change(Nodes{Node{"subject", {{"subject", "no time"}}, {}}})));
  // A well-formed change comes last, so there is an event to wait for and the test need not wait
  // out a silence.
  ASSERT_FALSE(conn->Send(change(Nodes{Node{"locked", {}, {}}})));
  EXPECT_EQ(Type(Event(p, 1)), "groups_update");
  EXPECT_EQ(Result(p, "get_state", 1), "connected");
}

}  // namespace
}  // namespace rw
