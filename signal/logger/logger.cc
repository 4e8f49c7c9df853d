/*
 * Sends diagnostics to one process-wide sink, or falls back to standard error for warnings and
 * errors when none is installed. Each logging call copies the sink's shared_ptr under the mutex
 * and logs after releasing it, so Install can swap sinks while another thread still writes through
 * the old one.
 */
#include "signal/logger/logger.h"

#include <time.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace rw::signal::logger {

namespace {

// Function-local statics are built on first use, so code that logs during static initialization
// finds the mutex and the sink ready.
std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<rw::Logger>& Sink() {
  static std::shared_ptr<rw::Logger> sink;
  return sink;
}

std::shared_ptr<rw::Logger> CurrentSink() {
  std::lock_guard lock(SinkMutex());
  return Sink();
}

// RFC 3339 in local time: "Z" for UTC, otherwise "+hh:mm".
std::string Rfc3339Now() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(stamp) + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken before this step. For -12600 seconds the result is '-', then 12600 / 3600 =
  // 3 and 12600 / 60 % 60 = 30, giving "-03:30".
  if (offset < 0) offset = -offset;
  return fmt::format("{}{}{:02}:{:02}", stamp, sign, offset / 3600, offset / 60 % 60);
}

std::string_view BaseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void WriteStderr(std::string_view level, std::string_view message, const char* file, int line) {
  std::string out = FormatLine(level, message, file, line);
  // Text and newline go out in one fwrite, so another thread's output cannot land between them.
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace

std::string FormatLine(std::string_view level, std::string_view message, const char* file,
                       int line) {
  std::string caller =
      file ? fmt::format("{}:{}", BaseName(file), line) : std::string("<unkn>");
  // The marker is "▶ " and the parts are joined by blanks, hence two blanks
  // before the message.
  return fmt::format("[{}] {} {} ▶  {}", level, Rfc3339Now(), caller, message);
}

void Debug(std::string_view message, const char* file, int line) {
  if (auto sink = CurrentSink()) sink->Debugf("{}:{} {}", BaseName(file ? file : "<unkn>"), line, message);
}

void Warning(std::string_view message, const char* file, int line) {
  if (auto sink = CurrentSink()) {
    sink->Warnf("{}", message);
    return;
  }
  WriteStderr("WARNING", message, file, line);
}

void Error(std::string_view message, const char* file, int line) {
  if (auto sink = CurrentSink()) {
    sink->Errorf("{}", message);
    return;
  }
  WriteStderr("ERROR", message, file, line);
}

void Install(std::shared_ptr<rw::Logger> sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

}  // namespace rw::signal::logger
