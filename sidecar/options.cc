/*
 * Turns the command line into an Options record, a help request or an error text. ParseOptions
 * walks the arguments from left to right: boolean flags are set in place, while names in
 * kValueOptions take a value that SetValue checks and stores. The first problem ends the walk.
 * Only the listen address is validated afterwards, as it depends on a second flag. The usage text
 * is written by hand, so a new option needs a line there as well as its parsing.
 */
#include "sidecar/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <optional>

#include "client/socket/dialer.h"
#include "client/socket/url.h"
#include "common/bytes.h"
#include "sidecar/metrics_server.h"

namespace rw::sidecar {

namespace {

// The spellings of a boolean value after '='.
bool ParseBool(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    // The comma stores the value first and then returns true for a known spelling; the result says
    // nothing about the value itself.
    if (v == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return out = false, true;
  }
  // Other spellings, such as "yes", "tRUE" or an empty text, leave `out` untouched.
  return false;
}

// A bound on counts of bots (and of their handshakes) that no machine reaches.
constexpr std::uint64_t kMaxBots = 10'000'000;

// `v` as a whole decimal number in [min, max]; nothing for anything else.
std::optional<std::uint64_t> WholeNumber(std::string_view v, std::uint64_t min, std::uint64_t max) {
  std::uint64_t n = 0;
  // For an unsigned type from_chars takes no sign and no leading space. "12x" stops early and
  // fails on `end`; an empty text or a number beyond 64 bits sets `ec`.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < min || n > max) return std::nullopt;
  return n;
}

// A URL with one of `schemes`; the error says what was wanted.
Error CheckURL(std::string_view value, std::initializer_list<std::string_view> schemes,
               std::string_view want) {
  Result<client::socket::URL> url = client::socket::ParseURL(value);
  if (!url) return Errorf("want {}: {}", want, url.error());
  for (std::string_view s : schemes) {
    // The right scheme is not enough: a URL without a host falls through to the error too.
    if (url->scheme == s && !url->host.empty()) return {};
  }
  return Errorf("want {}", want);
}

// Stores `value` of the option `name`; an error says what is wrong with it.
Error SetValue(Options& o, std::string_view name, std::string_view value) {
  if (name == "database") {
    // An empty path is stored as it is; main turns it away when asked to serve.
    o.database = value;
  } else if (name == "chat-url") {
    if (Error err = CheckURL(value, {"ws", "wss"}, "a ws:// or wss:// URL")) return err;
    o.client.chat_url = value;
  } else if (name == "origin") {
    if (value.empty()) return Error::New("want a non-empty origin");
    o.client.origin = value;
  } else if (name == "web-page-url") {
    if (Error err = CheckURL(value, {"http", "https"}, "an http:// or https:// URL")) return err;
    o.client.web_page_url = value;
  } else if (name == "noise-root-key") {
    Result<client::NoiseRootKey> key = client::ParseNoiseRootKey(value);
    if (!key) return key.error();
    o.client.noise_root_key = *key;
  } else if (name == "ca-file") {
    // Checked while parsing, so a bad file is reported before the server starts.
    if (Error err = client::socket::CheckCAFile(std::string(value))) return err;
    o.client.ca_file = value;
  } else if (name == "media-fallback-host") {
    // These characters would end or split the host part of a URL. A colon passes, for the port.
    if (value.empty() || value.find_first_of("/?#@ ") != std::string_view::npos) {
      return Error::New("want a host name, with an optional :port");
    }
    o.client.media_fallback_host = value;
  } else if (name == "metrics-listen") {
    // Checked once every option is read: --metrics-listen-any may follow.
    o.metrics_listen = value;
  } else if (name == "max-handshakes") {
    std::optional<std::uint64_t> n = WholeNumber(value, 1, kMaxBots);
    if (!n) return Error::New("want a positive number");
    o.capacity.max_handshakes = *n;
  } else if (name == "expected-bots") {
    // Zero is accepted here, while max-handshakes must be at least 1.
    std::optional<std::uint64_t> n = WholeNumber(value, 0, kMaxBots);
    if (!n) return Error::New("want a number");
    o.capacity.expected_bots = *n;
  } else if (name == "inflate-window-bits") {
    // The value is an exponent: 9 means a window of 512 bytes and 15 one of 32768.
    std::optional<std::uint64_t> bits = WholeNumber(value, 9, 15);
    if (!bits) return Error::New("want a number from 9 to 15");
    o.client.server_window_bits = static_cast<int>(*bits);
  } else if (name == "log-level") {
    // "none" maps to an empty optional, so no logging is the absence of a level and not a level of
    // its own. Names must match exactly, in lower case.
    static constexpr std::pair<std::string_view, std::optional<LogLevel>> kLevels[] = {
        {"none", std::nullopt},          {"error", LogLevel::kError}, {"warn", LogLevel::kWarn},
        {"info", LogLevel::kInfo},       {"debug", LogLevel::kDebug},
    };
    for (const auto& [text, level] : kLevels) {
      if (value == text) {
        o.log_level = level;
        return {};
      }
    }
    return Error::New("want none, error, warn, info or debug");
  }
  // Branches that stored a value end here, but so would a name without a branch. Each entry of
  // kValueOptions therefore needs one above, or its value would be dropped without an error.
  return {};
}

// The names that take a value. ParseOptions looks here before it calls SetValue, so a name handled
// there but absent here is reported as not defined.
constexpr std::string_view kValueOptions[] = {"database",       "chat-url", "origin",
                                              "web-page-url",   "noise-root-key",
                                              "ca-file",        "log-level",
                                              "media-fallback-host", "metrics-listen",
                                              "max-handshakes", "expected-bots",
                                              "inflate-window-bits"};

}  // namespace

// Accepts "-name value", "-name=value" and the same with two dashes. A repeated option overwrites
// the earlier one, as each is stored when it is met.
ParsedOptions ParseOptions(std::span<const std::string_view> args) {
  ParsedOptions parsed;
  auto fail = [&](std::string message) {
    parsed.outcome = ParseOutcome::kError;
    parsed.error = std::move(message);
    return parsed;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The first argument that is not an option, a lone "-" included, ends the walk, and what
    // follows is not read: in "--serve x --version" the version flag stays off.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    // Catches a third dash, as in "---serve", and a missing name, as in "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string_view> value;
    // Only the first '=' splits, so "-origin=a=b" has the value "a=b". "-origin=" has an empty
    // value, which is not the same as none: the next argument is not taken.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Help wins over whatever follows it, but an error in an earlier argument has already
    // returned.
    if (name == "help" || name == "h") {
      parsed.outcome = ParseOutcome::kHelp;
      return parsed;
    }
    bool* flag = name == "serve"       ? &parsed.options.serve
                 : name == "version"   ? &parsed.options.version
                 : name == "self-test" ? &parsed.options.self_test
                 : name == "metrics-listen-any" ? &parsed.options.metrics_listen_any
                                       : nullptr;
    if (flag != nullptr) {
      // A flag does not take the next argument. In "-serve false" the flag is turned on and
      // "false" then ends the walk; turning it off needs "-serve=false".
      if (!value) {
        *flag = true;
      } else if (!ParseBool(*value, *flag)) {
        return fail(fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name));
      }
      continue;
    }
    if (std::find(std::begin(kValueOptions), std::end(kValueOptions), name) != std::end(kValueOptions)) {
      if (!value) {
        if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
        // The next argument is taken whatever it looks like, so "-origin --serve" makes "--serve"
        // the origin. Advancing `i` keeps it from being read again as an option.
        value = args[++i];
      }
      if (Error err = SetValue(parsed.options, name, *value)) {
        return fail(fmt::format("invalid value {} for -{}: {}", Quote(*value), name, err));
      }
      continue;
    }
    return fail(fmt::format("flag provided but not defined: -{}", name));
  }
  const Options& o = parsed.options;
  // An empty text means no endpoint, so "-metrics-listen=" passes and leaves it off.
  if (!o.metrics_listen.empty()) {
    if (auto address = ParseListenAddress(o.metrics_listen, o.metrics_listen_any); !address) {
      return fail(fmt::format("invalid value {} for -metrics-listen: {}", Quote(o.metrics_listen),
                              address.error()));
    }
  }
  return parsed;
}

// The three placeholders are filled by position, for -chat-url, -origin and -web-page-url, so
// moving one of these entries means moving its argument as well. A literal brace in the text would
// have to be doubled for fmt.
std::string UsageText() {
  return fmt::format(
      "Usage of mossharbor-ravenwire:\n"
      "  -ca-file string\n"
      "    \tPEM file of extra trusted TLS roots for every HTTPS and WSS connection\n"
      "  -chat-url string\n"
      "    \tWebSocket URL of the chat service (default \"{}\")\n"
      "  -database string\n"
      "    \tpath to whatsapp-ravenwire.db\n"
      "  -expected-bots int\n"
      "    \tbots the open-file limit is checked against at start, when more than the database holds\n"
      "  -inflate-window-bits int\n"
      "    \tlargest compression window (2^n bytes) the service is asked to use, 9 to 15;\n"
      "    \teach connection's inflate window is that size when it agrees (default 15)\n"
      "  -log-level string\n"
      "    \tlogs on standard error: none, error, warn, info or debug (default \"none\")\n"
      "  -max-handshakes int\n"
      "    \tconnection handshakes in flight across all bots (default 64)\n"
      "  -media-fallback-host string\n"
      "    \tmedia host tried after those the service names, as host[:port] (default none)\n"
      "  -metrics-listen string\n"
      "    \tserve Prometheus metrics on GET /metrics at host:port (default off; loopback only)\n"
      "  -metrics-listen-any\n"
      "    \tallow -metrics-listen on an address other than loopback\n"
      "  -noise-root-key string\n"
      "    \t64 hex digits: the service's certificate root key (required to connect)\n"
      "  -origin string\n"
      "    \tOrigin header of the WebSocket (default \"{}\")\n"
      "  -self-test\n"
      "    \trun offline sidecar checks\n"
      "  -serve\n"
      "    \tserve the MossHarbor IPC protocol over stdin/stdout\n"
      "  -version\n"
      "    \tprint sidecar version\n"
      "  -web-page-url string\n"
      "    \tweb client page the latest version is read from (default \"{}\")\n",
      client::kDefaultChatURL, client::kDefaultOrigin, client::kDefaultWebPageURL);
}

}  // namespace rw::sidecar
