#include "sidecar/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace rw::sidecar {
namespace {

TEST(OptionsTest, Grammar) {
  struct Case {
    std::vector<std::string_view> args;
    ParseOutcome outcome;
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
    std::string where = c.args.empty() ? "" : std::string(c.args[0]);
    ASSERT_EQ(p.outcome, c.outcome) << where;
    if (c.outcome != ParseOutcome::kOk) continue;
    EXPECT_EQ(p.options.serve, c.serve) << where;
    EXPECT_EQ(p.options.version, c.version) << where;
    EXPECT_EQ(p.options.self_test, c.self_test) << where;
    EXPECT_EQ(p.options.database, c.database) << where;
  }
  EXPECT_EQ(ParseOptions(std::vector<std::string_view>{"--serve=maybe"}).error,
            "invalid boolean value \"maybe\" for -serve: parse error");
}

}  // namespace
}  // namespace rw::sidecar
