#ifndef RW_SIDECAR_OPTIONS_H_
#define RW_SIDECAR_OPTIONS_H_

#include <span>
#include <string>
#include <string_view>

namespace rw::sidecar {

struct Options {
  bool serve = false;
  std::string database;
  bool version = false;
  bool self_test = false;
};

enum class ParseOutcome { kOk, kHelp, kError };

struct ParsedOptions {
  ParseOutcome outcome = ParseOutcome::kOk;
  Options options;
  std::string error;  // for kError: what was wrong, one line
};

// Parses the arguments after the program name. Each option takes one or two
// leading dashes; `database` takes its value after '=' or as the next argument;
// a boolean is true when present and takes a value only after '='. Parsing stops
// at the first argument that is not an option ("--" ends options too).
ParsedOptions ParseOptions(std::span<const std::string_view> args);

// The usage text printed for bad options and for --help.
std::string UsageText();

}  // namespace rw::sidecar

#endif  // RW_SIDECAR_OPTIONS_H_
