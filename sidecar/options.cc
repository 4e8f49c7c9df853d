#include "sidecar/options.h"

#include <fmt/format.h>

#include <optional>

#include "common/bytes.h"

namespace rw::sidecar {

namespace {

// The spellings of a boolean value after '='.
bool ParseBool(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return out = false, true;
  }
  return false;
}

}  // namespace

ParsedOptions ParseOptions(std::span<const std::string_view> args) {
  ParsedOptions parsed;
  auto fail = [&](std::string message) {
    parsed.outcome = ParseOutcome::kError;
    parsed.error = std::move(message);
    return parsed;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "help" || name == "h") {
      parsed.outcome = ParseOutcome::kHelp;
      return parsed;
    }
    bool* flag = name == "serve"       ? &parsed.options.serve
                 : name == "version"   ? &parsed.options.version
                 : name == "self-test" ? &parsed.options.self_test
                                       : nullptr;
    if (flag != nullptr) {
      if (!value) {
        *flag = true;
      } else if (!ParseBool(*value, *flag)) {
        return fail(fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name));
      }
      continue;
    }
    if (name == "database") {
      if (!value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -database");
        value = args[++i];
      }
      parsed.options.database = std::string(*value);
      continue;
    }
    return fail(fmt::format("flag provided but not defined: -{}", name));
  }
  return parsed;
}

std::string UsageText() {
  return "Usage of mossharbor-ravenwire:\n"
         "  -database string\n"
         "    \tpath to whatsapp-ravenwire.db\n"
         "  -self-test\n"
         "    \trun offline sidecar checks\n"
         "  -serve\n"
         "    \tserve the MossHarbor IPC protocol over stdin/stdout\n"
         "  -version\n"
         "    \tprint sidecar version\n";
}

}  // namespace rw::sidecar
