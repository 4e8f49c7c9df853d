/*
 * Runs ParseOptions on tables of argument lists and checks the outcome, the fields an accepted
 * list fills and the error text of a rejected one. The first test covers the grammar: dashes, ways
 * to give a value, booleans and where parsing stops. The second covers settings whose values are
 * checked, together with their defaults. Error texts are compared word for word or by prefix, so
 * rewording a message in the parser means changing the expectation here.
 */
#include "sidecar/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace rw::sidecar {
namespace {

// A value option takes the next argument whatever it looks like, so "--database -serve" stores
// "-serve" and leaves serve false. "--database=" is an accepted empty value, while "--database"
// with nothing after it is an error. In "-h --bogus" help wins, because the unknown option after
// it is not reached.
TEST(OptionsTest, Grammar) {
  struct Case {
    std::vector<std::string_view> args;
    ParseOutcome outcome;
    // Rows that expect an error or help leave these at their defaults, since the loop compares
    // them for kOk alone.
    bool serve = false, version = false, self_test = false;
    std::string database = {};
  } cases[] = {
      {{"--serve", "--database", "a.db"}, ParseOutcome::kOk, true, false, false, "a.db"},
      {{"-serve", "-database=b.db"}, ParseOutcome::kOk, true, false, false, "b.db"},
      {{"--database", "-serve"}, ParseOutcome::kOk, false, false, false, "-serve"},
      {{"--serve=false", "--version=1"}, ParseOutcome::kOk, false, true, false, ""},
      {{"--self-test=T"}, ParseOutcome::kOk, false, false, true, ""},
      // Parsing stops at the first non-option; the rest is ignored.
      {{"--serve", "extra", "--bogus"}, ParseOutcome::kOk, true, false, false, ""},
      {{"--", "--bogus"}, ParseOutcome::kOk, false, false, false, ""},
      {{"--database="}, ParseOutcome::kOk, false, false, false, ""},
      {{"--bogus"}, ParseOutcome::kError},
      {{"--serve=maybe"}, ParseOutcome::kError},
      {{"--database"}, ParseOutcome::kError},
      {{"---serve"}, ParseOutcome::kError},
      {{"-=x"}, ParseOutcome::kError},
      {{"--help"}, ParseOutcome::kHelp},
      {{"-h", "--bogus"}, ParseOutcome::kHelp},
  };
  for (const Case& c : cases) {
    ParsedOptions p = ParseOptions(c.args);
    // The label is just the first argument, so two rows that both start with --serve print the
    // same one.
    std::string where = c.args.empty() ? "" : std::string(c.args[0]);
    ASSERT_EQ(p.outcome, c.outcome) << where;
    if (c.outcome != ParseOutcome::kOk) continue;
    EXPECT_EQ(p.options.serve, c.serve) << where;
    EXPECT_EQ(p.options.version, c.version) << where;
    EXPECT_EQ(p.options.self_test, c.self_test) << where;
    EXPECT_EQ(p.options.database, c.database) << where;
  }
  // The message names the option with one dash even though the argument had two.
  EXPECT_EQ(ParseOptions(std::vector<std::string_view>{"--serve=maybe"}).error,
            "invalid boolean value \"maybe\" for -serve: parse error");
}

// The endpoint settings take a value each; a malformed one is an error that
// names the option on one line.
TEST(OptionsTest, EndpointSettings) {
  // Two hex digits make one byte, so 64 digits give the 32 bytes a root key needs, each 0xaa. The
  // string has to outlive the list below, which holds a view of it.
  const std::string key(64, 'a');
  // Mixes the two ways of giving a value, after '=' and as the next argument, in one command line.
  std::vector<std::string_view> good = {"--chat-url", "ws://127.0.0.1:1/ws/chat",
                                        "--origin=https://web.example",
                                        "--web-page-url", "https://127.0.0.1:2/",
                                        "--noise-root-key", key, "--log-level=debug",
                                        "--media-fallback-host=media.example:8443",
                                        "--max-handshakes=8", "--expected-bots", "10000",
                                        "--inflate-window-bits=12", "--serve"};
  ParsedOptions p = ParseOptions(good);
  ASSERT_EQ(p.outcome, ParseOutcome::kOk) << p.error;
  EXPECT_TRUE(p.options.serve);
  EXPECT_EQ(p.options.client.chat_url, "ws://127.0.0.1:1/ws/chat");
  EXPECT_EQ(p.options.client.origin, "https://web.example");
  EXPECT_EQ(p.options.client.web_page_url, "https://127.0.0.1:2/");
  client::NoiseRootKey want{};
  want.fill(0xaa);
  EXPECT_EQ(p.options.client.noise_root_key, want);
  EXPECT_EQ(p.options.log_level, LogLevel::kDebug);
  EXPECT_EQ(p.options.client.media_fallback_host, "media.example:8443");
  EXPECT_EQ(p.options.capacity.max_handshakes, 8u);
  EXPECT_EQ(p.options.capacity.expected_bots, 10000u);
  // --inflate-window-bits ends up in the client's server_window_bits, not in a field of the same
  // name.
  EXPECT_EQ(p.options.client.server_window_bits, 12);

  // With none of the endpoint options given, the defaults must survive parsing, and log_level
  // stays unset rather than taking some level.
  ParsedOptions defaults = ParseOptions(std::vector<std::string_view>{"--serve"});
  EXPECT_EQ(defaults.options.client.chat_url, client::kDefaultChatURL);
  EXPECT_EQ(defaults.options.client.noise_root_key, client::kPlaceholderNoiseRootKey);
  EXPECT_FALSE(defaults.options.log_level.has_value());
  EXPECT_EQ(defaults.options.capacity.max_handshakes, 64u);
  EXPECT_EQ(defaults.options.capacity.expected_bots, 0u);

  // The numeric rows sit just outside the accepted ranges: 0 handshakes, 8 and 16 window bits
  // where 9 to 15 is allowed. "abcd" is valid hex but decodes to 2 bytes, so it fails on length.
  struct Bad {
    std::vector<std::string_view> args;
    std::string error;
  } bad[] = {
      {{"--chat-url", "https://x/ws"}, "invalid value \"https://x/ws\" for -chat-url: want a ws:// or wss:// URL"},
      {{"--web-page-url=ftp://x/"}, "invalid value \"ftp://x/\" for -web-page-url: want an http:// or https:// URL"},
      {{"--origin="}, "invalid value \"\" for -origin: want a non-empty origin"},
      {{"--noise-root-key", "abcd"}, "invalid value \"abcd\" for -noise-root-key: invalid noise root key: got 2 bytes, want 32"},
      {{"--log-level", "loud"}, "invalid value \"loud\" for -log-level: want none, error, warn, info or debug"},
      {{"--chat-url"}, "flag needs an argument: -chat-url"},
      {{"--max-handshakes=0"}, "invalid value \"0\" for -max-handshakes: want a positive number"},
      {{"--expected-bots", "-3"}, "invalid value \"-3\" for -expected-bots: want a number"},
      {{"--inflate-window-bits=8"}, "invalid value \"8\" for -inflate-window-bits: want a number from 9 to 15"},
      {{"--inflate-window-bits", "16"}, "invalid value \"16\" for -inflate-window-bits: want a number from 9 to 15"},
      {{"--media-fallback-host", "https://m.example/"}, "invalid value \"https://m.example/\" for -media-fallback-host: want a host name, with an optional :port"},
  };
  for (const Bad& b : bad) {
    ParsedOptions r = ParseOptions(b.args);
    EXPECT_EQ(r.outcome, ParseOutcome::kError) << b.error;
    EXPECT_EQ(r.error, b.error);
  }
  // The expected text stops after the path, because what follows is the reason the load failed,
  // which this test does not pin down.
  ParsedOptions missing_ca = ParseOptions(std::vector<std::string_view>{"--ca-file=/nonexistent/ca.pem"});
  EXPECT_EQ(missing_ca.outcome, ParseOutcome::kError);
  EXPECT_TRUE(missing_ca.error.starts_with("invalid value \"/nonexistent/ca.pem\" for -ca-file: load CA file /nonexistent/ca.pem: "))
      << missing_ca.error;
}

}  // namespace
}  // namespace rw::sidecar
