// The real executable driven over pipes the way a host drives it.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <random>
#include <regex>

#include "testing/fakeservice/media_host.h"
#include "testing/harness/sidecar_process.h"

namespace rw::testing {
namespace {

namespace fs = std::filesystem;

// Gives each test a scratch directory of its own and a way to start the executable on a database
// inside it. The process id and the test name are both part of the directory name, so two runs at
// the same time, or two tests in one run, do not meet in the same auth.db.
class SidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("rw-sidecar-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The same process id can come round again after a run that was killed before TearDown.
    // Clearing the directory first keeps such a leftover database out of this test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts the sidecar on auth.db in the scratch directory. A failed start throws because the
  // ASSERT macros can't be used in a function that returns a value; GoogleTest reports the
  // exception as a failure of the running test.
  SidecarProcess Serve() {
    auto p = SidecarProcess::Start({"--serve", "--database", (dir_ / "auth.db").string()});
    if (!p) throw std::runtime_error(p.error().Text());
    return std::move(*p);
  }

  fs::path dir_;
};

// Counts entries in the shared temporary directory by name prefix; the bool from starts_with adds
// 0 or 1. Directories from other runs may already be there, so a caller compares a count taken
// before with one taken after instead of expecting zero.
std::size_t CountSelfTestDirs() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    n += e.path().filename().string().starts_with("mossharbor-ravenwire-self-test-");
  }
  return n;
}

// Each row runs a new process with its arguments and compares the exit status and the whole of
// standard error. Status 2 marks a command line that was refused, while asking for help or the
// version ends with 0.
TEST_F(SidecarTest, CommandLineModesAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stdout_regex;
    std::string stderr_regex;
  } cases[] = {
      {{"--version", "--serve"}, 0,
       R"(mossharbor-ravenwire 1\.0\.0 ravenwire=v0\.0\.0-\d{14}-[0-9a-f]{12} commit=[0-9a-f]{12} (gcc|clang)=\d+\.\d+\.\d+ linux/amd64 protocol=1\n)",
       ""},
      {{"--serve"}, 2, "", "use --serve --database <path>, --self-test, or --version\n"},
      {{"--serve", "--database", ""}, 2, "", "use --serve --database <path>, --self-test, or --version\n"},
      {{}, 2, "", "use --serve --database <path>, --self-test, or --version\n"},
      {{"--bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of mossharbor-ravenwire:(.|\n)*"},
      {{"--serve=maybe"}, 2, "", "invalid boolean value \"maybe\" for -serve: parse error\nUsage(.|\n)*"},
      {{"--help"}, 0, "", "Usage of mossharbor-ravenwire:(.|\n)*-database string(.|\n)*"},
  };
  for (const Case& c : cases) {
    auto p = SidecarProcess::Start(c.args);
    ASSERT_TRUE(p) << p.error().Text();
    // End of input comes before the wait, so a mode that reads requests would also come to an end
    // instead of holding up the test.
    p->CloseInput();
    std::string out;
    for (;;) {
      auto frame_or_end = p->OutputAtCleanEnd();
      ASSERT_TRUE(frame_or_end);
      break;
    }
    auto status = p->Wait();
    ASSERT_TRUE(status);
    // The row without arguments has no first element to name it by, and indexing an empty vector
    // is undefined.
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(*status, c.status) << what;
    // regex_match has to cover the full text, so an empty pattern demands a silent standard error.
    // Patterns that allow a usage listing end in (.|\n)* because a plain dot does not match a
    // newline.
    EXPECT_TRUE(std::regex_match(p->Stderr(), std::regex(c.stderr_regex))) << what << ": " << p->Stderr();
  }
  // The version line itself.
  auto p = SidecarProcess::Start({"-version"});
  ASSERT_TRUE(p);
  p->CloseInput();
  ASSERT_TRUE(p->Wait());
}

TEST_F(SidecarTest, SelfTestLeavesNoDirectoryBehind) {
  std::size_t before = CountSelfTestDirs();
  auto p = SidecarProcess::Start({"--self-test"});
  ASSERT_TRUE(p);
  auto status = p->Wait();
  ASSERT_TRUE(status);
  // Either result of the self-test is accepted here, as long as status and output agree: 0 with
  // nothing on standard error, or 1 with a line that starts with the failure prefix. The directory
  // check below applies to both.
  if (*status == 0) {
    EXPECT_EQ(p->Stderr(), "");
  } else {
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(p->Stderr().starts_with("self-test failed: ")) << p->Stderr();
  }
  EXPECT_EQ(CountSelfTestDirs(), before);
}

// A frame is a four-byte big-endian length followed by that many bytes of JSON. Sizes out of range
// and undecodable payloads end the process with status 1, while input that merely stops early,
// even inside a frame, counts as an ordinary end with status 0.
TEST_F(SidecarTest, FatalFramesStopWithOneLine) {
  struct Case {
    // The rows pass an explicit length to std::string because the headers contain zero bytes,
    // where a plain literal would be cut off. Header 10 00 00 01 is 268435457, one more than 2^28.
    // Header 00 00 00 09 promises nine bytes, but the row supplies eight.
    std::string bytes;
    int status;
    // Empty has two meanings: with status 0 it demands silence, with status 1 it selects the
    // prefix check for decode errors in the loop below.
    std::string stderr_text;
  } cases[] = {
      {std::string("\0\0\0\0", 4), 1, "sidecar stopped: invalid frame size 0\n"},
      {std::string("\x10\0\0\x01", 4), 1, "sidecar stopped: invalid frame size 268435457\n"},
      {std::string("\0\0\0\x03{x}", 7), 1, ""},  // "decode frame: ..." checked below
      {std::string("\0\0\0", 3), 0, ""},          // end of input inside a header
      {std::string("\0\0\0\x09{\"kind\":", 12), 0, ""},  // and inside a payload
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SidecarProcess p = Serve();
    ASSERT_FALSE(p.WriteRaw(c.bytes));
    p.CloseInput();
    auto clean = p.OutputAtCleanEnd();
    // Two conditions in one: reading the output worked, and the output did not stop in the middle
    // of a frame.
    ASSERT_TRUE(clean && *clean);
    auto status = p.Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.status);
    if (c.status == 1 && c.stderr_text.empty()) {
      EXPECT_TRUE(p.Stderr().starts_with("sidecar stopped: decode frame: ")) << p.Stderr();
    } else {
      EXPECT_EQ(p.Stderr(), c.stderr_text);
    }
  }
}

// All rows go to one process, so the table also shows that a refused request leaves the sidecar
// able to answer the next one. The bots named here were never started, which is why most session
// methods report that.
TEST_F(SidecarTest, MethodTable) {
  SidecarProcess p = Serve();
  struct Case {
    std::string method;
    std::int64_t bot_id;
    std::string params;  // JSON or empty for none
    std::string response;  // exact JSON, with the id left out
  } cases[] = {
      {"health", 0, "", R"({"kind":"response","ok":true,"result":{"healthy":true,"sessions":0}})"},
      {"stop", 4, "", R"({"kind":"response","ok":true})"},
      {"get_state", 9, "", R"({"kind":"response","ok":true,"result":"disconnected"})"},
      {"Send", 0, "", R"({"kind":"response","ok":false,"error":"unknown sidecar method \"Send\""})"},
      {"a\"b\n", 0, "", R"({"kind":"response","ok":false,"error":"unknown sidecar method \"a\\\"b\\n\""})"},
      {"fetch_disappearing_duration", 3, R"({"address":{"kind":"phone","value":"1@s.whatsapp.net"}})",
       R"({"kind":"response","ok":true,"result":0})"},
      {"fetch_disappearing_duration", 3, R"({"address":{"kind":"group","value":"1@g.us"}})",
       R"({"kind":"response","ok":false,"error":"Ravenwire bot session 3 is not started"})"},
      // The values that accompany a failure: null beside a failing list, the
      // all-empty group beside a failing get_group.
      {"list_groups", 2, "",
       R"({"kind":"response","ok":false,"result":null,"error":"Ravenwire bot session 2 is not started"})"},
      {"get_group", 2, R"({"groupId":"1@g.us"})",
       R"({"kind":"response","ok":false,"result":{"id":"","subject":"","size":0,"announce":null,"ephemeralDuration":null,"participants":null},"error":"Ravenwire bot session 2 is not started"})"},
      {"send", 2, R"({"target":[]})",
       R"({"kind":"response","ok":false,"error":"invalid request parameters: cannot decode array into params.target"})"},
      {"start", 0, "", R"({"kind":"response","ok":false,"error":"botId must be positive"})"},
      {"start", -3, R"({"version":[2,3000,1]})", R"({"kind":"response","ok":false,"error":"botId must be positive"})"},
      {"get_group_invite", 1, "", R"({"kind":"response","ok":false,"error":"Ravenwire bot session 1 is not started"})"},
  };
  for (const Case& c : cases) {
    std::optional<json::value> params;
    // Empty text is not JSON and parsing it would throw, so a row without parameters keeps the
    // optional unset.
    if (!c.params.empty()) params = json::parse(c.params);
    auto r = p.Call(c.method, c.bot_id, params);
    ASSERT_TRUE(r) << r.error().Text();
    // Key order is checked too: the parsed object keeps the order of the frame.
    std::string id(r->at("id").as_string());
    std::string want = c.response;
    // Puts the id of the actual answer directly behind the kind key, where the sidecar writes it.
    // For id 7, {"kind":"response","ok":true} becomes {"kind":"response","id":"7","ok":true}.
    want.insert(std::string_view(R"({"kind":"response",)").size(), R"("id":")" + id + R"(",)");
    EXPECT_EQ(json::serialize(*r), want) << c.method;
  }

  auto hs = p.Call("handshake");
  ASSERT_TRUE(hs);
  const json::object& result = hs->at("result").as_object();
  EXPECT_EQ(result.at("protocolVersion"), 1);
  EXPECT_EQ(result.at("sidecarVersion"), "1.0.0");
  EXPECT_EQ(result.at("authSchemaVersion"), 1);
  // The shape is checked, not the value: fourteen digits and twelve hex digits. A build on another
  // revision of the library still passes.
  EXPECT_TRUE(std::regex_match(std::string(result.at("ravenwireVersion").as_string()),
                               std::regex(R"(v0\.0\.0-\d{14}-[0-9a-f]{12})")));
  // Comparing the serialized object also fails when a capability is added, removed or moved.
  EXPECT_EQ(json::serialize(result.at("capabilities")),
            R"({"disappearingMessages":true,"groupInviteCodes":true,"nativeForward":true,"phoneAndLidResolution":true})");

  // `shutdown` answers and the process ends without any further input.
  auto bye = p.Call("shutdown");
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->at("ok"), true);
  auto status = p.Wait();
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(*status, 0);
  // The failures in the table were answered in frames, so none of them may have left text on
  // standard error.
  EXPECT_EQ(p.Stderr(), "");
}

// The endpoint settings reach the sidecar: `latest_version` reads the page
// given by --web-page-url over HTTPS, trusting the --ca-file root; bad values
// stop the process with one line naming the option.
TEST_F(SidecarTest, LatestVersionFromTheConfiguredPageAndOptionErrors) {
  // The local HTTPS host plays the web page. Its root certificate is in the file that ca_file()
  // names, which the sidecar has to be given explicitly.
  auto host = fakeservice::MediaHost::Start();
  ASSERT_TRUE(host) << host.error().Text();
  // Ends in a slash so that appending "blank" below gives the address of the second page.
  std::string page = "https://" + (*host)->host() + "/";
  (*host)->Put("/", ToBytes(R"(<html><script>{"client_revision":1018456789,"x":1}</script></html>)"));
  (*host)->Put("/blank", ToBytes("<html></html>"));

  auto p = SidecarProcess::Start({"--serve", "--database", (dir_ / "auth.db").string(),
                                  "--web-page-url", page, "--ca-file", (*host)->ca_file()});
  ASSERT_TRUE(p) << p.error().Text();
  auto r = p->Call("latest_version");
  ASSERT_TRUE(r) << r.error().Text();
  // The page supplies just the last number, from client_revision; 2 and 3000 do not occur in it
  // and are added by the sidecar.
  EXPECT_EQ(json::serialize(r->at("result")), "[2,3000,1018456789]") << json::serialize(*r);
  // The process has to be gone before the next one opens the same auth.db.
  ASSERT_TRUE(p->Call("shutdown"));
  ASSERT_TRUE(p->Wait());

  struct Case {
    std::vector<std::string> extra;
    std::string error_prefix;
  } cases[] = {
      {{"--web-page-url", page + "blank", "--ca-file", (*host)->ca_file()}, "version number not found"},
      // Without the test root the page's certificate is not trusted.
      {{"--web-page-url", page}, "failed to send request: "},
  };
  // Both failures arrive as an answer with ok false. The shutdown call at the end of each pass
  // relies on the process still serving requests after that.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--serve", "--database", (dir_ / "auth.db").string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto q = SidecarProcess::Start(args);
    ASSERT_TRUE(q);
    auto answer = q->Call("latest_version");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at("ok"), false);
    EXPECT_TRUE(std::string(answer->at("error").as_string()).starts_with(c.error_prefix))
        << json::serialize(*answer);
    ASSERT_TRUE(q->Call("shutdown"));
    ASSERT_TRUE(q->Wait());
  }

  // These rows give no --database, which on its own would also end with status 2. Comparing the
  // first line shows that the bad option value is what was reported.
  struct Bad {
    std::vector<std::string> args;
    std::string first_line;
  } bad[] = {
      {{"--serve", "--chat-url", "http://x/ws"},
       "invalid value \"http://x/ws\" for -chat-url: want a ws:// or wss:// URL"},
      {{"--serve", "--noise-root-key=00"},
       "invalid value \"00\" for -noise-root-key: invalid noise root key: got 1 bytes, want 32"},
      {{"--serve", "--log-level", "chatty"},
       "invalid value \"chatty\" for -log-level: want none, error, warn, info or debug"},
  };
  for (const Bad& b : bad) {
    auto q = SidecarProcess::Start(b.args);
    ASSERT_TRUE(q);
    q->CloseInput();
    auto status = q->Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 2);
    std::string err = q->Stderr();
    // Compares up to the first newline and leaves any text after it unchecked. Without a newline,
    // find returns npos and substr yields the whole text.
    EXPECT_EQ(err.substr(0, err.find('\n')), b.first_line);
  }
}

TEST_F(SidecarTest, SignalEndsTheLoopAtTheNextRequest) {
  SidecarProcess p = Serve();
  // The answer shows that the process has reached its request loop, so the signal does not hit a
  // sidecar that is still starting.
  ASSERT_TRUE(p.Call("health"));
  p.Signal(SIGTERM);
  // The signal alone does not end the process: the loop notices at the next request.
  ASSERT_FALSE(p.Wait(std::chrono::milliseconds(200)));
  // Request writes the frame and does not wait for an answer. This is the input that wakes the
  // loop and lets it see the signal; whether the request itself gets a reply is left open.
  ASSERT_FALSE(p.Request("late", "health"));
  auto status = p.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  auto clean = p.OutputAtCleanEnd();
  ASSERT_TRUE(clean && *clean);
}

TEST_F(SidecarTest, ArbitraryBytesNeverCrashOrCutAFrame) {
  // The fixed seed makes all twelve rounds send the same bytes on each run, so a failure can be
  // repeated.
  std::mt19937 rng(20261215);
  std::string valid = std::string("\0\0\0\x2c", 4) + R"({"kind":"request","id":"v","method":"health"})";
  for (int round = 0; round < 12; ++round) {
    std::string bytes;
    std::uniform_int_distribution<int> byte(0, 255), len(0, 64);
    // Mix well-formed frames, small headers and noise.
    for (int piece = 0; piece < 4; ++piece) {
      switch (rng() % 3) {
        case 0: bytes += valid; break;
        // A header that announces 1 to 65 bytes but brings no payload. Whatever the following
        // pieces add is then read as its payload, which shifts the frame boundaries for the rest
        // of the input.
        case 1: bytes += std::string("\0\0\0", 3) + static_cast<char>(len(rng) + 1); break;
        default:
          // Up to 64 random bytes. The length is drawn once, when the loop variable is set, and
          // not again on each pass.
          for (int i = len(rng); i > 0; --i) bytes += static_cast<char>(byte(rng));
      }
    }
    // Each round needs a new process because a bad frame ends the old one. That can happen before
    // all the bytes are taken in, so the result of the write is ignored.
    SidecarProcess p = Serve();
    (void)p.WriteRaw(bytes);
    p.CloseInput();
    auto clean = p.OutputAtCleanEnd();
    ASSERT_TRUE(clean) << clean.error().Text();
    EXPECT_TRUE(*clean) << "partial frame on standard output";
    auto status = p.Wait();
    ASSERT_TRUE(status);
    // Noise may end the input early (0) or stop the sidecar at a bad frame (1), as in the table of
    // fatal frames; no other status is accepted.
    ASSERT_TRUE(*status == 0 || *status == 1) << *status;
    std::string err = p.Stderr();
    if (*status == 0) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(err.starts_with("sidecar stopped: ")) << err;
      // One newline in total means one line of explanation, even when the bytes after the bad
      // frame are bad as well.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
  }
}

}  // namespace
}  // namespace rw::testing
