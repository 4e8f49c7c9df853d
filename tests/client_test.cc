// The Client against the simulated chat service over a real loopback
// WebSocket: login, the server's refusals and stream errors, reconnection,
// requests interrupted by a drop, keepalive, and the handler queue's limit.
//
// The client runs on an io thread of its own, the service on its thread; the
// test's thread drives both and waits, always with a limit.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <future>
#include <optional>
#include <ostream>
#include <source_location>
#include <thread>

#include "client/binary/attr_utility.h"
#include "client/client.h"
#include "client/media/media.h"
#include "client/store/device.h"
#include "testing/fakeservice/chat_server.h"
#include "testing/fakeservice/media_host.h"
#include "testing/harness/client_rig.h"

namespace rw::client {
namespace {

using binary::Node;
using binary::Nodes;
using fakeservice::ChatConnection;
using fakeservice::ChatServer;
using fakeservice::LoginAnswer;
using fakeservice::MediaFault;
using fakeservice::MediaHost;
using namespace std::chrono_literals;

// What the event handler saw, as one line per event.
std::string Summarize(const events::Event& e) {
  std::string out(e.TypeName().substr(7));  // without "events."
  if (auto* f = events::As<events::ConnectFailure>(e)) out += " " + f->reason.String();
  if (auto* l = events::As<events::LoggedOut>(e)) {
    out += fmt::format(" on_connect={} {}", l->on_connect, l->reason.code);
  }
  if (auto* s = events::As<events::StreamError>(e)) out += " " + s->code;
  if (auto* m = events::As<events::MediaRetry>(e)) {
    out += fmt::format(" {} {} {}", m->message_id, m->chat_id.String(), m->error_code.value_or(0));
  }
  if (auto* k = events::As<events::KeepAliveTimeout>(e)) out += fmt::format(" {}", k->error_count);
  if (auto* b = events::As<events::TemporaryBan>(e)) out += " " + b->String();
  return out;
}

class ClientTest : public ::testing::Test {
 protected:
  template <class F>
  auto OnIo(F f, std::source_location where = std::source_location::current()) {
    return rig_->OnIo(std::move(f), 10s, where);
  }

  template <class F>
  auto Await(F make, std::chrono::seconds limit = 15s,
             std::source_location where = std::source_location::current()) {
    return rig_->Await(std::move(make), limit, where);
  }

  void TearDown() override {
    if (rig_) rig_->Close();
  }

  // The service (with the media host when `media_listeners` > 0); every
  // client logs into log_.
  void StartServer(ChatServer::Options options = {}, int media_listeners = 0) {
    rig_.emplace(testing::ClientRig::Options{.server = std::move(options),
                                             .media_listeners = media_listeners,
                                             .start_client = false,
                                             .summarize = Summarize,
                                             .capture_log = true});
    server_ = rig_->server();
    log_ = rig_->log();
  }

  // A client for a paired device (or a new one), on the io thread.
  void StartClient(bool paired = true, std::function<void(Client&)> tune = {}) {
    client_ = rig_->StartClient({.device = paired ? rig_->device() : rig_->NewDevice(),
                                 .configure = configure_,
                                 .tune = std::move(tune),
                                 .connect = false});
    device_ = client_->device_ptr();
  }

  // A request the service does not know ("test"), sent from the io thread.
  std::future<Result<Node>> SendTestIQ(std::chrono::milliseconds timeout = 0ms) {
    return asio::co_spawn(
        rig_->io(),
        [this, timeout]() -> awaitable<Result<Node>> {
          // A local first: GCC 12 destroys a braced temporary inside co_await twice.
          InfoQuery q{.ns = "test", .type = "get", .to = kServerAddress, .timeout = timeout};
          Result<Node> answer = co_await client_->core().SendIQ(Ctx::Background(), std::move(q));
          co_return answer;
        },
        asio::use_future);
  }

  Error Connect() { return rig_->Connect(); }

  // Waits until an event whose summary starts with `prefix` was seen `count`
  // times.
  bool WaitEvent(std::string_view prefix, int count = 1, std::chrono::milliseconds limit = 5s) {
    return rig_->events().Wait(prefix, count, limit);
  }
  int CountEvents(std::string_view prefix) { return rig_->events().Count(prefix); }
  std::vector<std::string> Events() { return rig_->events().Lines(); }

  std::shared_ptr<ChatConnection> NextConnection() {
    auto conn = server_->NextConnection();
    EXPECT_TRUE(conn) << conn.error().Text();
    return conn ? *conn : nullptr;
  }

  bool LoggedIn() {
    return OnIo([this] { return client_->IsConnected() && client_->IsLoggedIn(); });
  }

  std::optional<testing::ClientRig> rig_;
  ChatServer* server_ = nullptr;
  std::shared_ptr<store::Device> device_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<testing::LogCapture> log_;
  // Applied to the configuration of the next StartClient.
  std::function<void(ClientConfig&)> configure_;
};

TEST_F(ClientTest, LoginSuccessSendsActiveThenConnected) {
  StartServer({.login = {.lid = "8800:7@lid"}});
  StartClient();
  ASSERT_FALSE(Connect());
  auto conn = NextConnection();
  ASSERT_TRUE(conn);
  // A paired device logs in as its user and device.
  EXPECT_EQ(conn->payload().username(), 5511999u);
  EXPECT_EQ(conn->payload().device(), 7u);
  auto passive = conn->NextNodeWith("iq", "passive");
  ASSERT_TRUE(passive) << passive.error().Text();
  EXPECT_EQ(passive->GetChildren().at(0).tag, "active");
  ASSERT_TRUE(WaitEvent("Connected"));
  EXPECT_TRUE(LoggedIn());
  // The LID of <success> is stored with the device and in the LID map.
  EXPECT_EQ(OnIo([this] { return device_->lid.String(); }), "8800:7@lid");
  auto mapped = OnIo([this] {
    return device_->lids->GetLIDForPN(Ctx::Background(), *ParseJID("5511999@s.whatsapp.net"));
  });
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->user, "8800");
  EXPECT_EQ(CountEvents("Disconnected"), 0);
  // A second connect while connected is refused.
  EXPECT_TRUE(Connect().Is(kErrWebsocketAlreadyConnected));
}

TEST_F(ClientTest, ThePlaceholderRootKeyRefusesToConnectBeforeDialling) {
  StartServer();
  StartClient(true);
  // A client built with the defaults has the placeholder key.
  auto err = Await([this]() -> awaitable<Error> {
    ClientConfig config;
    config.chat_url = server_->URL();
    auto placeholder = Client::New(rig_->io().get_executor(), device_, config);
    co_return co_await placeholder->Connect(Ctx::Background());
  });
  EXPECT_TRUE(err.Is(kErrNoiseRootKeyPlaceholder));
  EXPECT_NE(err.Text().find("--noise-root-key"), std::string::npos) << err.Text();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server_->connections(), 0);
}

// Each refusal of the login: its event, and whether the client comes back.
struct FailureCase {
  int reason;
  binary::Attrs attrs;
  std::string event;  // empty: none
  bool reconnects;
  bool device_deleted;
};
// "reason 402 (code=101 expire=86400): TemporaryBan ..., no reconnect": how a
// case reads in the test list and in failure messages.
void PrintTo(const FailureCase& c, std::ostream* os) {
  std::string attrs;
  for (const auto& [key, value] : c.attrs) {
    attrs += fmt::format("{}{}={}", attrs.empty() ? "" : " ", key, value.ToString());
  }
  *os << fmt::format("reason {}{}: {}, {}{}", c.reason, attrs.empty() ? "" : " (" + attrs + ")",
                     c.event.empty() ? "no event" : c.event,
                     c.reconnects ? "reconnects" : "no reconnect",
                     c.device_deleted ? ", device deleted" : "");
}

class LoginFailureTest : public ClientTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LoginFailureTest, GivesItsEventAndReconnectDecision) {
  const FailureCase& c = GetParam();
  StartServer({.login = {.kind = LoginAnswer::Kind::kFailure, .failure_reason = c.reason,
                         .failure_attrs = c.attrs}});
  StartClient();
  ASSERT_FALSE(Connect());
  ASSERT_TRUE(NextConnection());
  if (!c.event.empty()) {
    EXPECT_TRUE(WaitEvent(c.event)) << ::testing::PrintToString(Events());
  }
  if (c.reconnects) {
    // A transient refusal: the close counts as unexpected, and the first
    // attempt waits 0 s.
    server_->SetLogin({});
    EXPECT_TRUE(WaitEvent("Disconnected"));
    EXPECT_TRUE(WaitEvent("Connected"));
    EXPECT_EQ(server_->connections(), 2);
  } else {
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(server_->connections(), 1);
    EXPECT_EQ(CountEvents("Disconnected"), 0);
  }
  EXPECT_EQ(OnIo([this] { return device_->deleted; }), c.device_deleted);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, LoginFailureTest,
    ::testing::Values(
        FailureCase{401, {}, "LoggedOut on_connect=true 401", false, true},
        FailureCase{403, {}, "LoggedOut on_connect=true 403", false, true},
        FailureCase{409, {}, "ConnectFailure 409: client user agent was rejected", false, false},
        FailureCase{402, {{"code", 101}, {"expire", 86400}},
                    "TemporaryBan You've been temporarily banned: 101: you sent too many messages "
                    "to people who don't have you in their address books. The ban expires in 24h0m0s",
                    false, false},
        FailureCase{405, {}, "ClientOutdated", false, false},
        FailureCase{503, {}, "", true, false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return "Reason" + std::to_string(info.param.reason); });

// Each stream error: its event, and whether the client comes back.
struct StreamErrorCase {
  std::string code, conflict;
  std::string event;  // empty: none
  bool disconnected_event;
  bool reconnects;
};
// "code 401, conflict device_removed: LoggedOut ..., no reconnect".
void PrintTo(const StreamErrorCase& c, std::ostream* os) {
  *os << fmt::format("code {}{}: {}{}, {}", c.code.empty() ? "none" : c.code,
                     c.conflict.empty() ? "" : ", conflict " + c.conflict,
                     c.event.empty() ? "no event" : c.event,
                     c.disconnected_event ? " and Disconnected" : "",
                     c.reconnects ? "reconnects" : "no reconnect");
}

class StreamErrorTest : public ClientTest, public ::testing::WithParamInterface<StreamErrorCase> {};

TEST_P(StreamErrorTest, GivesItsEventAndReconnectDecision) {
  const StreamErrorCase& c = GetParam();
  StartServer();
  StartClient();
  ASSERT_FALSE(Connect());
  auto conn = NextConnection();
  ASSERT_TRUE(WaitEvent("Connected"));
  ASSERT_FALSE(conn->StreamError(c.code, c.conflict));
  if (!c.event.empty()) {
    EXPECT_TRUE(WaitEvent(c.event)) << ::testing::PrintToString(Events());
  }
  if (c.reconnects) {
    EXPECT_TRUE(WaitEvent("Connected", 2)) << ::testing::PrintToString(Events());
    EXPECT_EQ(server_->connections(), 2);
  } else {
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(server_->connections(), 1);
  }
  EXPECT_EQ(CountEvents("Disconnected"), c.disconnected_event ? 1 : 0)
      << ::testing::PrintToString(Events());
}

INSTANTIATE_TEST_SUITE_P(
    Codes, StreamErrorTest,
    ::testing::Values(
        // The fresh login after pairing: straight back, no Disconnected.
        StreamErrorCase{"515", "", "", false, true},
        StreamErrorCase{"", "replaced", "StreamReplaced", false, false},
        StreamErrorCase{"401", "device_removed", "LoggedOut on_connect=false 401", false, false},
        StreamErrorCase{"503", "", "", true, true},
        StreamErrorCase{"999", "", "StreamError 999", true, true}),
    [](const ::testing::TestParamInfo<StreamErrorCase>& info) {
      return (info.param.code.empty() ? std::string("NoCode") : "Code" + info.param.code) +
             (info.param.conflict.empty() ? "" : "_" + info.param.conflict);
    });

// A request cut off by a drop is sent again, once, under the same id, as soon
// as the client is back; one cut off by a logout-like error is not.
TEST_F(ClientTest, AnInterruptedRequestIsSentAgainAfterTheReconnect) {
  StartServer();
  StartClient();
  ASSERT_FALSE(Connect());
  auto first = NextConnection();
  ASSERT_TRUE(WaitEvent("Connected"));
  auto answer = SendTestIQ();
  auto sent = first->NextNodeWith("iq", "test");
  ASSERT_TRUE(sent);
  first->Drop();
  auto second = NextConnection();
  ASSERT_TRUE(second);
  auto again = second->NextNodeWith("iq", "test");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again->attrs.Find("id"), *sent->attrs.Find("id"));
  ASSERT_FALSE(second->Reply(*again, {Node{"pong", {}, {}}}));
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  Result<Node> got = answer.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->GetChildren().at(0).tag, "pong");

  // A 401 stream error is not a blip: the request fails at once.
  ASSERT_TRUE(WaitEvent("Connected", 2));
  auto failing = SendTestIQ();
  ASSERT_TRUE(second->NextNodeWith("iq", "test"));
  ASSERT_FALSE(second->StreamError("401"));
  ASSERT_EQ(failing.wait_for(5s), std::future_status::ready);
  Result<Node> refused = failing.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "websocket disconnected before info query returned response");
  EXPECT_TRUE(refused.error().Is(MakeDisconnectedError("info query", Node{})));
}

// Answers: an error answer matches the fixed value of its code; a late answer
// after the time limit is consumed silently.
TEST_F(ClientTest, ErrorAnswersAndLateAnswers) {
  StartServer();
  StartClient();
  ASSERT_FALSE(Connect());
  auto conn = NextConnection();
  ASSERT_TRUE(WaitEvent("Connected"));
  auto not_found = SendTestIQ();
  auto request = conn->NextNodeWith("iq", "test");
  ASSERT_TRUE(request);
  ASSERT_FALSE(conn->ReplyError(*request, 404, "item-not-found"));
  ASSERT_EQ(not_found.wait_for(5s), std::future_status::ready);
  Result<Node> err = not_found.get();
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Is(kErrIQItemNotFound));
  EXPECT_FALSE(err.error().Is(kErrIQForbidden));
  EXPECT_EQ(err.error().Text(), "info query returned status 404: item-not-found");

  auto timed_out = SendTestIQ(100ms);
  auto slow = conn->NextNodeWith("iq", "test");
  ASSERT_TRUE(slow);
  ASSERT_EQ(timed_out.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(timed_out.get().error().Is(kErrInfoQueryTimedOut));
  // The late answer meets no waiter and is dropped without reaching a handler.
  ASSERT_FALSE(conn->Reply(*slow));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log_->Count("No handler for iq"), 0);
  EXPECT_TRUE(LoggedIn());
}

TEST_F(ClientTest, KeepaliveTimeoutsThenRestoreThenAForcedReconnect) {
  StartServer();
  StartClient(true, [](Client& c) {
    c.timings().keepalive_min = 30ms;
    c.timings().keepalive_max = 40ms;
    c.timings().keepalive_answer = 50ms;
    c.timings().keepalive_force_reconnect = 10s;
  });
  ASSERT_FALSE(Connect());
  auto conn = NextConnection();
  ASSERT_TRUE(WaitEvent("Connected"));
  server_->SetAnswerPings(false);
  ASSERT_TRUE(WaitEvent("KeepAliveTimeout 4")) << ::testing::PrintToString(Events());
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(CountEvents(fmt::format("KeepAliveTimeout {}", n)), 1);
  server_->SetAnswerPings(true);
  ASSERT_TRUE(WaitEvent("KeepAliveRestored"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(CountEvents("KeepAliveRestored"), 1);
  EXPECT_EQ(server_->connections(), 1);

  // Silence longer than the limit: a new connection, without a Disconnected.
  OnIo([this] {
    client_->timings().keepalive_force_reconnect = 150ms;
    return 0;
  });
  server_->SetAnswerPings(false);
  ASSERT_TRUE(WaitEvent("Connected", 2, 5s)) << ::testing::PrintToString(Events());
  EXPECT_EQ(CountEvents("Disconnected"), 0);
  EXPECT_GE(log_->Count("Forcing reconnect due to keepalive failure"), 1);
}

// Stanzas beyond the queue's 256 while the handler is stuck: the connection
// is reset once, and the client comes back.
TEST_F(ClientTest, AFullHandlerQueueResetsTheConnectionOnce) {
  StartServer();
  auto release = std::make_shared<ParkedWaiter>(rig_->io().get_executor());
  StartClient(true, [release](Client& c) {
    c.core().SetNodeHandler("notification", [release](Node) -> awaitable<void> {
      (void)co_await Park(Ctx::Background().WithTimeout(10s), release);
    });
    // The handler gets unstuck as the reset happens, so that the queue,
    // which outlives the connection, has room for the next login.
    c.AddEventHandler([release](const events::Event& e) {
      if (events::As<events::Disconnected>(e)) release->Wake();
    });
  });
  ASSERT_FALSE(Connect());
  auto conn = NextConnection();
  ASSERT_TRUE(WaitEvent("Connected"));
  // The client may drop the connection before the last of them is sent.
  int sent = 0;
  for (; sent < 300; ++sent) {
    if (conn->Send(Node{"notification", {{"id", std::to_string(sent)}, {"type", "test"}}, {}})) break;
  }
  EXPECT_GT(sent, static_cast<int>(kHandlerQueueSize));
  ASSERT_TRUE(WaitEvent("Connected", 2)) << ::testing::PrintToString(Events());
  EXPECT_EQ(log_->Count("Handler queue is full, resetting connection"), 1);
  EXPECT_EQ(CountEvents("Disconnected"), 1);
  EXPECT_EQ(server_->connections(), 2);
}

// Whatever the server sends, the client logs and drops or handles it; the
// connection stays.
TEST_F(ClientTest, MalformedStanzasNeverEndTheConnection) {
  StartServer();
  StartClient();
  ASSERT_FALSE(Connect());
  auto conn = NextConnection();
  ASSERT_TRUE(WaitEvent("Connected"));
  const Node odd[] = {
      Node{"iq", {{"id", "no-such-request"}, {"type", "result"}}, {}},
      Node{"ack", {{"id", "nobody"}}, {}},
      Node{"unknown-tag", {}, {}},
      Node{"success", {{"t", "not-a-number"}, {"lid", "x"}}, {}},
      Node{"failure", {{"reason", "abc"}}, {}},
      Node{"ib", {}, Nodes{Node{"offline", {{"count", "many"}}, {}}, Node{"dirty", {}, {}}}},
      Node{"iq", {}, Bytes{1, 2, 3}},
  };
  for (const Node& n : odd) ASSERT_FALSE(conn->Send(n)) << n.String();
  ASSERT_FALSE(conn->session().Send(Bytes{0x02, 0xff, 0x00}));  // compressed garbage
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_->connections(), 1);
  EXPECT_EQ(CountEvents("Disconnected"), 0);
  EXPECT_GE(log_->Count("Didn't handle WhatsApp node unknown-tag"), 1);
  EXPECT_GE(log_->Count("Failed to decompress frame"), 1);
}

// A device that never finished pairing does not reconnect by itself.
TEST_F(ClientTest, AnUnpairedDeviceDoesNotReconnect) {
  StartServer({.login = {.kind = LoginAnswer::Kind::kNothing}});
  StartClient(false);
  ASSERT_FALSE(Connect());
  auto conn = NextConnection();
  conn->Drop();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_->connections(), 1);
  EXPECT_FALSE(OnIo([this] { return client_->IsConnected(); }));
}

// No log line of a whole login, at debug level, carries the device's keys.
TEST_F(ClientTest, DebugLogsOfALoginCarryNoKeyMaterial) {
  StartServer({.login = {.lid = "8800:7@lid"}});
  StartClient();
  ASSERT_FALSE(Connect());
  auto conn = NextConnection();
  ASSERT_TRUE(WaitEvent("Connected"));
  ASSERT_FALSE(conn->StreamError("503"));
  ASSERT_TRUE(WaitEvent("Connected", 2));
  auto secrets = OnIo([this] {
    std::vector<Bytes> out;
    for (const auto* k : {&device_->noise_key.priv, &device_->identity_key.priv,
                          &device_->signed_pre_key.priv}) {
      out.emplace_back(k->begin(), k->end());
    }
    out.push_back(device_->adv_secret_key);
    return out;
  });
  std::vector<std::string> lines = log_->Lines();
  ASSERT_GT(lines.size(), 10u);
  for (const Bytes& secret : secrets) {
    std::string hex = HexEncode(secret), raw(secret.begin(), secret.end());
    std::string b64 = Base64Encode(secret);
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find(hex.substr(0, 16)), std::string::npos) << line;
      EXPECT_EQ(line.find(raw.substr(0, 8)), std::string::npos) << line;
      EXPECT_EQ(line.find(b64.substr(0, 12)), std::string::npos) << line;
    }
  }
}

// Media goes through the client's own media connection, asked for once: an
// upload and the download of the same blob, then a download that finds the
// named host failing and gets the blob from the fallback host.
TEST_F(ClientTest, MediaTransfersUseTheMediaConnectionAndTheFallbackHost) {
  StartServer({}, /*media_listeners=*/2);
  MediaHost* media = rig_->media_host();
  configure_ = [&](ClientConfig& config) { config.media_fallback_host = media->host(1); };
  StartClient();
  ASSERT_FALSE(Connect());
  ASSERT_TRUE(WaitEvent("Connected"));

  const Bytes plaintext(100000, 0x5a);
  auto uploaded = Await([&]() -> awaitable<Result<media::UploadResponse>> {
    Bytes copy = plaintext;
    co_return co_await client_->Upload(Ctx::Background(), std::move(copy), media::MediaType::kImage);
  });
  ASSERT_TRUE(uploaded) << uploaded.error().Text();

  media::DownloadableMedia what;
  what.direct_path = uploaded->direct_path;
  what.media_key = uploaded->media_key;
  what.file_enc_sha256 = uploaded->file_enc_sha256;
  what.file_sha256 = uploaded->file_sha256;
  what.type = media::MediaType::kImage;
  what.file_length = uploaded->file_length;
  auto download = [&] {
    return Await([&]() -> awaitable<Result<Bytes>> {
      media::DownloadableMedia copy = what;
      co_return co_await client_->Download(Ctx::Background(), std::move(copy));
    });
  };
  auto first = download();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, plaintext);

  media->PushFault(0, MediaFault::Status(500));
  auto second = download();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*second, plaintext);
  std::vector<MediaHost::Request> requests = media->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().listener, 1);
  EXPECT_EQ(requests.back().Header("Origin"), "https://web.example");
  EXPECT_EQ(rig_->media_conn_queries(), 1);

  // The phone's answer to a re-upload request arrives as a notification; a
  // malformed one is only logged.
  auto conn = NextConnection();
  ASSERT_TRUE(conn);
  Nodes retry{Node{"rmr", {{"jid", *ParseJID("5511888@s.whatsapp.net")}, {"from_me", "true"}}, {}},
              Node{"error", {{"code", "2"}}, {}}};
  ASSERT_FALSE(conn->Send(Node{"notification", {{"id", "M1"}, {"type", "mediaretry"}, {"t", "1700000000"},
                                                {"from", "s.whatsapp.net"}}, std::move(retry)}));
  ASSERT_FALSE(conn->Send(Node{"notification", {{"id", "M2"}, {"type", "mediaretry"}, {"t", "1700000000"},
                                                {"from", "s.whatsapp.net"}}, Nodes{}}));
  ASSERT_TRUE(WaitEvent("MediaRetry"));
  EXPECT_EQ(CountEvents("MediaRetry M1 5511888@s.whatsapp.net 2"), 1);
  for (int i = 0; i < 200 && log_->Count("Failed to parse media retry notification") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(log_->Count("Failed to parse media retry notification: missing <rmr> element in retry notification"), 1);
  EXPECT_EQ(CountEvents("MediaRetry"), 1);
}

}  // namespace
}  // namespace rw::client
