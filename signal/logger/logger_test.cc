/*
 * Checks the text of a fallback line and the entries an installed sink receives. Timestamps are
 * matched by pattern because clock and time zone vary between runs.
 */
#include "signal/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace rw::signal::logger {
namespace {

using ::testing::MatchesRegex;

TEST(SignalLoggerTest, LineFormat) {
  EXPECT_THAT(FormatLine("WARNING", "decrypt failed", "/src/signal/cipher/session_cipher.cc", 120),
              MatchesRegex(R"(\[WARNING\] [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})"
                           R"((Z|[+-][0-9]{2}:[0-9]{2}) session_cipher\.cc:120 ▶  decrypt failed)"));
  EXPECT_THAT(FormatLine("ERROR", "x", nullptr, 0), MatchesRegex(R"(\[ERROR\] \S+ <unkn> ▶  x)"));
}

TEST(SignalLoggerTest, InstalledSinkGetsEveryLevel) {
  struct Capture : rw::Logger {
    std::vector<std::pair<LogLevel, std::string>> lines;
    std::shared_ptr<rw::Logger> Sub(std::string_view) override { return NoopLogger(); }
    bool Enabled(LogLevel) const override { return true; }
    void Write(LogLevel level, std::string_view line) override { lines.emplace_back(level, line); }
  };
  auto capture = std::make_shared<Capture>();
  Install(capture);
  Debug("d");
  Warning("w");
  Error("e");
  // Restores the default before the assertions: a failing ASSERT_EQ leaves the test at once and
  // would keep the sink installed for later tests.
  Install(nullptr);
  Debug("dropped without a sink");
  // The local pointer keeps the sink readable after its removal; an entry leaking through from the
  // last Debug would make this 4.
  ASSERT_EQ(capture->lines.size(), 3u);
  EXPECT_EQ(capture->lines[0].first, LogLevel::kDebug);
  // Only debug entries carry the call site in their text.
  EXPECT_THAT(capture->lines[0].second, MatchesRegex(R"(logger_test\.cc:[0-9]+ d)"));
  EXPECT_EQ(capture->lines[1], std::make_pair(LogLevel::kWarn, std::string("w")));
  EXPECT_EQ(capture->lines[2], std::make_pair(LogLevel::kError, std::string("e")));
}

}  // namespace
}  // namespace rw::signal::logger
