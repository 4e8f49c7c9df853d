#ifndef RW_COMMON_LOG_H_
#define RW_COMMON_LOG_H_

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace rw {

enum class LogLevel { kDebug, kInfo, kWarn, kError };

// The small leveled logger the client library writes through. Formatting uses
// {fmt} syntax and happens only when a sink wants the line.
class Logger {
 public:
  virtual ~Logger() = default;

  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) {
    Log(LogLevel::kError, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) {
    Log(LogLevel::kWarn, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) {
    Log(LogLevel::kInfo, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) {
    Log(LogLevel::kDebug, f, std::forward<Args>(args)...);
  }

  // A named child logger ("Client/Socket").
  virtual std::shared_ptr<Logger> Sub(std::string_view module) = 0;

  virtual bool Enabled(LogLevel level) const = 0;
  virtual void Write(LogLevel level, std::string_view line) = 0;

 private:
  template <class... Args>
  void Log(LogLevel level, fmt::format_string<Args...> f, Args&&... args) {
    if (Enabled(level)) Write(level, fmt::format(f, std::forward<Args>(args)...));
  }
};

// Discards everything; the default of every component created without a logger.
std::shared_ptr<Logger> NoopLogger();

// Writes lines at `min_level` and above to standard error as
// "<module> <LEVEL> <text>". Never writes to standard output.
std::shared_ptr<Logger> StderrLogger(std::string module, LogLevel min_level);

}  // namespace rw

#endif  // RW_COMMON_LOG_H_
