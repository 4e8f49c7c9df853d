/*
 * Provides two Logger implementations: one drops every line, the other writes to standard error
 * from a minimum level up. The base class asks Enabled before it formats, so the dropping logger
 * also saves the formatting work.
 */
#include "common/log.h"

#include <cstdio>
#include <mutex>

namespace rw {

namespace {

class Noop final : public Logger {
 public:
  // Hands back the shared instance, so children of a no-op logger allocate nothing.
  std::shared_ptr<Logger> Sub(std::string_view) override { return NoopLogger(); }
  bool Enabled(LogLevel) const override { return false; }
  void Write(LogLevel, std::string_view) override {}
};

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "?";
}

class Stderr final : public Logger {
 public:
  Stderr(std::string module, LogLevel min) : module_(std::move(module)), min_(min) {}
  std::shared_ptr<Logger> Sub(std::string_view module) override {
    // Module "Client" with Sub("Socket") becomes "Client/Socket"; the child copies the threshold
    // and keeps no link to its parent.
    return std::make_shared<Stderr>(fmt::format("{}/{}", module_, module), min_);
  }
  // Relies on LogLevel being declared in rising severity: with min_ at kWarn, kInfo is refused and
  // kError passes.
  bool Enabled(LogLevel level) const override { return level >= min_; }
  void Write(LogLevel level, std::string_view line) override {
    // One fwrite per line keeps lines whole when several threads log.
    std::string out = fmt::format("{} {} {}\n", module_, LevelName(level), line);
    std::fwrite(out.data(), 1, out.size(), stderr);
  }

 private:
  std::string module_;
  LogLevel min_;
};

}  // namespace

std::shared_ptr<Logger> NoopLogger() {
  static const std::shared_ptr<Logger> noop = std::make_shared<Noop>();
  return noop;
}

std::shared_ptr<Logger> StderrLogger(std::string module, LogLevel min_level) {
  return std::make_shared<Stderr>(std::move(module), min_level);
}

}  // namespace rw
