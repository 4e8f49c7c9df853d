#ifndef RW_SIGNAL_LOGGER_LOGGER_H_
#define RW_SIGNAL_LOGGER_LOGGER_H_

#include <memory>
#include <string_view>

#include "common/log.h"

// The Signal library's own diagnostics. Without an installed logger, debug
// entries are dropped and warnings and errors go to standard error as one line:
//   [WARNING] 2026-01-02T15:04:05Z session_cipher.cc:120 ▶  <message>
// The caller's file and line come from the call site (the default arguments).
namespace rw::signal::logger {

void Debug(std::string_view message, const char* file = __builtin_FILE(),
           int line = __builtin_LINE());
void Warning(std::string_view message, const char* file = __builtin_FILE(),
             int line = __builtin_LINE());
void Error(std::string_view message, const char* file = __builtin_FILE(),
           int line = __builtin_LINE());

// Sends every entry, debug included, to `sink` instead; nullptr restores the
// default. Meant for the embedding program at start-up and for tests.
void Install(std::shared_ptr<rw::Logger> sink);

// The line written for a warning or error; `file` may be null ("<unkn>").
std::string FormatLine(std::string_view level, std::string_view message, const char* file,
                       int line);

}  // namespace rw::signal::logger

#endif  // RW_SIGNAL_LOGGER_LOGGER_H_
