#include "sidecar/stats.h"

#include <gtest/gtest.h>

#include "sidecar/metrics_server.h"
#include "sidecar/options.h"

namespace rw::sidecar {
namespace {

// The metrics address: loopback by default, anything else only with the
// opt-in, and a clear word for each malformed form.
TEST(MetricsAddressTest, LoopbackUnlessOptedIn) {
  struct Case {
    std::string_view text;
    bool allow_any;
    std::string host;   // empty: refused
    std::string error;  // a part of the refusal
  } cases[] = {
      {"127.0.0.1:9100", false, "127.0.0.1", ""},
      {"localhost:0", false, "127.0.0.1", ""},
      {"[::1]:9100", false, "::1", ""},
      {"127.8.9.10:1", false, "127.8.9.10", ""},
      {"0.0.0.0:9100", false, "", "not a loopback address"},
      {"[::]:9100", false, "", "not a loopback address"},
      {"0.0.0.0:9100", true, "0.0.0.0", ""},
      {"192.0.2.7:9100", true, "192.0.2.7", ""},
      {"metrics.example:9100", true, "", "want an IP address or localhost"},
      {"127.0.0.1", false, "", "want host:port"},
      {"127.0.0.1:65536", false, "", "want a port number"},
      {"127.0.0.1:9x", false, "", "want a port number"},
      {"::1:9100", false, "", "brackets"},
  };
  for (const Case& c : cases) {
    Result<ListenAddress> got = ParseListenAddress(c.text, c.allow_any);
    if (c.host.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << c.text << ": " << got.error().Text();
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
      EXPECT_EQ(got->host, c.host) << c.text;
    }
  }
  // The opt-in may come after the address.
  std::vector<std::string_view> args = {"--metrics-listen", "0.0.0.0:9100", "--metrics-listen-any"};
  EXPECT_EQ(ParseOptions(args).outcome, ParseOutcome::kOk);
  args.pop_back();
  EXPECT_EQ(ParseOptions(args).error,
            "invalid value \"0.0.0.0:9100\" for -metrics-listen: not a loopback address: the metrics "
            "would be open to the network; add --metrics-listen-any to allow it");
}

// Label values are escaped as the exposition format wants; a gauge of a
// moment that has no value (no login now) has no sample rather than a zero.
TEST(PrometheusTest, EscapesLabelsAndLeavesOutWhatIsUnknown) {
  ProcessStats process;
  process.version = "1.0.0 \"test\"\\build\n";
  process.bots_by_state = {{"connected", 1}};
  BotStats bot;
  bot.bot_id = 42;
  bot.state = "connected";
  bot.process.messages_received = 7;
  BotStats stopped;
  stopped.bot_id = 43;
  stopped.state = "disconnected";
  stopped.app_state = {{"regular_low", 12}};
  std::string text = RenderPrometheus(process, std::vector<BotStats>{bot, stopped});
  EXPECT_NE(text.find("ravenwire_build_info{version=\"1.0.0 \\\"test\\\"\\\\build\\n\"} 1\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("ravenwire_bot_messages_received_total{bot=\"42\"} 7\n"), std::string::npos);
  EXPECT_NE(text.find("ravenwire_bot_state{bot=\"43\",state=\"disconnected\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("ravenwire_bot_app_state_version{bot=\"43\",collection=\"regular_low\"} 12\n"),
            std::string::npos);
  EXPECT_EQ(text.find("ravenwire_bot_connected_since_seconds{"), std::string::npos);
}

}  // namespace
}  // namespace rw::sidecar
