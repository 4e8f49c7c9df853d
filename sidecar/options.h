#ifndef RW_SIDECAR_OPTIONS_H_
#define RW_SIDECAR_OPTIONS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/core/config.h"
#include "common/log.h"

namespace rw::sidecar {

// What the process is sized for (docs/many-bots.md).
struct Capacity {
  // Connection handshakes in flight across all bots.
  std::size_t max_handshakes = 64;
  // Bots the start-up check of the open-file limit counts at least (it also
  // counts the bots bound in the database).
  std::uint64_t expected_bots = 0;
};

struct Options {
  bool serve = false;
  std::string database;
  bool version = false;
  bool self_test = false;
  // Endpoint and trust settings every bot's client gets (its logger and
  // proxy are set per bot).
  client::ClientConfig client;
  // Library and sidecar logs on standard error at this level and above;
  // none when unset.
  std::optional<LogLevel> log_level;
  // "host:port" of the metrics endpoint (checked); none when empty. A
  // non-loopback address needs metrics_listen_any.
  std::string metrics_listen;
  bool metrics_listen_any = false;
  Capacity capacity;
};

enum class ParseOutcome { kOk, kHelp, kError };

struct ParsedOptions {
  ParseOutcome outcome = ParseOutcome::kOk;
  Options options;
  std::string error;  // for kError: what was wrong, one line naming the option
};

// Parses the arguments after the program name. Each option takes one or two
// leading dashes; an option with a value takes it after '=' or as the next
// argument; a boolean is true when present and takes a value only after '='.
// Parsing stops at the first argument that is not an option ("--" ends options
// too). Values are checked here: a malformed URL, root key, CA file or level
// is an error naming the option.
ParsedOptions ParseOptions(std::span<const std::string_view> args);

// The usage text printed for bad options and for --help.
std::string UsageText();

}  // namespace rw::sidecar

#endif  // RW_SIDECAR_OPTIONS_H_
