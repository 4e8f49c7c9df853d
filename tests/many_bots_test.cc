// Many bots in one sidecar process against the simulated chat service: the
// bound on connection handshakes in flight across all bots, and a start that
// finds no file descriptor left.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sidecar/auth_storage.h"
#include "testing/fakeservice/chat_server.h"
#include "testing/fakeservice/fake_service.h"
#include "testing/harness/paired_device.h"
#include "testing/harness/sidecar_process.h"

namespace rw {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using fakeservice::ChatServer;
using testing::SidecarProcess;
using namespace std::chrono_literals;

constexpr auto kFrameWait = 30s;

class ManyBotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rw-many-bots-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = (dir_ / "auth.db").string();
    auto server = ChatServer::Start({.login = {.lid = "8800:7@lid"}});
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  // Bots 1..n, each bound to a device as pairing leaves it.
  void PairBots(int n) {
    auto storage = sidecar::AuthStorage::Open(Ctx::Background(), db_);
    ASSERT_TRUE(storage) << storage.error().Text();
    for (int bot = 1; bot <= n; ++bot) {
      auto device = testing::SavePairedDevice(*(*storage)->Store(), fmt::format("55110{:04}:1@s.whatsapp.net", bot));
      ASSERT_TRUE(device) << device.error().Text();
      ASSERT_FALSE((*storage)->BindBot(Ctx::Background(), bot, **device));
    }
    ASSERT_FALSE((*storage)->Close());
  }

  std::vector<std::string> SidecarArgs(std::vector<std::string> extra) {
    std::string key;
    for (std::uint8_t b : server_->RootKey()) key += fmt::format("{:02x}", b);
    std::vector<std::string> args{"--serve", "--database", db_, "--chat-url", server_->URL(),
                                  "--noise-root-key", key};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Reads frames until every bot of `bots` reported connection_open once and
  // every response in `responses` arrived without an error. A close event is
  // counted, not a failure: the drop test expects one per bot.
  void AwaitOpen(SidecarProcess& p, int bots, int responses, std::map<std::int64_t, int>& closes) {
    std::map<std::int64_t, int> opens;
    int answered = 0;
    while (static_cast<int>(opens.size()) < bots || answered < responses) {
      auto frame = p.ReadFrame(kFrameWait);
      ASSERT_TRUE(frame) << frame.error().Text() << "\n" << p.Stderr();
      const json::object& o = frame->as_object();
      if (o.at("kind") == "response") {
        ++answered;
        ASSERT_FALSE(o.contains("error")) << json::serialize(o);
        continue;
      }
      const std::int64_t bot = o.at("botId").as_int64();
      const json::string& type = o.at("event").at("type").as_string();
      if (type == "connection_open") {
        ++opens[bot];
      } else if (type == "connection_close") {
        ++closes[bot];
      }
    }
  }

  fs::path dir_;
  std::string db_;
  std::unique_ptr<ChatServer> server_;
};

// The service counts a connection from its accept to the end of its Noise
// handshake; a bot holds its slot from before the dial until the service's
// first stanza, which comes after that. So the service never sees more
// handshakes at once than the bound, however many bots start or lose their
// connection together.
TEST_F(ManyBotsTest, BotsStartedOrDroppedAtOnceNeverExceedTheHandshakeBoundAndAllConnect) {
  constexpr int kBots = 12;
  constexpr int kBound = 3;
  PairBots(kBots);
  auto started = SidecarProcess::Start(SidecarArgs({"--max-handshakes", std::to_string(kBound)}));
  ASSERT_TRUE(started) << started.error().Text();
  SidecarProcess& p = *started;

  for (int bot = 1; bot <= kBots; ++bot) {
    ASSERT_FALSE(p.Request(fmt::format("start-{}", bot), "start", bot, json::object{}));
  }
  std::map<std::int64_t, int> closes;
  AwaitOpen(p, kBots, kBots, closes);
  EXPECT_TRUE(closes.empty());
  EXPECT_LE(server_->service().peak_handshakes_in_progress(), kBound);
  EXPECT_EQ(server_->service().handshakes_completed(), kBots);

  // The service drops every connection at once; every bot reconnects.
  for (int i = 0; i < kBots; ++i) {
    auto conn = server_->NextConnection(10s);
    ASSERT_TRUE(conn) << conn.error().Text();
    (*conn)->Drop();
  }
  AwaitOpen(p, kBots, 0, closes);
  EXPECT_EQ(closes.size(), static_cast<std::size_t>(kBots));
  EXPECT_LE(server_->service().peak_handshakes_in_progress(), kBound);
  EXPECT_EQ(server_->service().handshakes_completed(), 2 * kBots);

  p.CloseInput();
  auto status = p.Wait(10000ms);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(*status, 0) << p.Stderr();
}

// Under a small open-file limit the sidecar warns at start, a start that
// finds no descriptor left fails with an error that says so (the process
// goes on and the bot is not left running), and once another bot stops the
// same start succeeds.
TEST_F(ManyBotsTest, AStartWithoutADescriptorLeftFailsWithAClearErrorAndTheSidecarGoesOn) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/prlimit";
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers check a virtual call's target through a pipe the first
  // time they meet a type; with no descriptor left that check itself fails
  // and aborts the sidecar, whatever the sidecar does. Runs in builds without them.
  GTEST_SKIP() << "the sanitizers' own checks need file descriptors";
#endif
  constexpr int kBots = 40;
  PairBots(kBots);
  std::vector<std::string> args{"--nofile=48:48", "--", SidecarProcess::BinaryPath()};
  for (std::string& a : SidecarArgs({})) args.push_back(std::move(a));
  auto started = SidecarProcess::Start(std::move(args), "/usr/bin/prlimit");
  ASSERT_TRUE(started) << started.error().Text();
  SidecarProcess& p = *started;
  ASSERT_TRUE(p.Call("health"));
  EXPECT_NE(p.Stderr().find("warning: the open-file limit (RLIMIT_NOFILE) is 48, below the 144 that 40 bots need"),
            std::string::npos)
      << p.Stderr();

  int failed = 0;
  for (int bot = 1; bot <= kBots && failed == 0; ++bot) {
    auto r = p.Call("start", bot, json::object{});
    ASSERT_TRUE(r) << r.error().Text() << "\n" << p.Stderr();
    if (!r->as_object().contains("error")) continue;
    failed = bot;
    const std::string error(r->as_object().at("error").as_string());
    EXPECT_NE(error.find("no file descriptor left for a connection (raise the open-file limit, RLIMIT_NOFILE)"),
              std::string::npos)
        << error;
  }
  ASSERT_GT(failed, 1) << "no start ran out of descriptors";

  auto health = p.Call("health");
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->as_object().at("result").at("healthy"), true);
  auto state = p.Call("get_state", failed);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->as_object().at("result"), "disconnected");

  ASSERT_TRUE(p.Call("stop", 1));
  auto again = p.Call("start", failed, json::object{});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(again->as_object().contains("error")) << json::serialize(*again);
  for (;;) {
    auto event = p.NextEvent(failed, kFrameWait);
    ASSERT_TRUE(event) << event.error().Text() << "\n" << p.Stderr();
    if (event->at("type") == "connection_open") break;
  }

  p.CloseInput();
  auto status = p.Wait(10000ms);
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(*status, 0) << p.Stderr();
}

}  // namespace
}  // namespace rw
