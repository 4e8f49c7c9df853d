/*
 * Checks where SplitThree cuts, which lengths it refuses, and that its parts own their bytes.
 */
#include "signal/util/byte_helper.h"

#include <gtest/gtest.h>

#include "signal/errors.h"

namespace rw::signal::util {
namespace {

// Lengths 1, 0, 8 need nine bytes, so the inputs of nine, eight and ten letters sit at, below and
// above the limit. The negative cases would fit by their sum alone, as -1 + 2 + 2 = 3 for a
// three-byte input, so they exercise the sign check.
TEST(SplitThreeTest, Table) {
  struct Case {
    std::string input;
    int a, b, c;
    bool ok;
  } cases[] = {
      {"abcdefghi", 1, 0, 8, true},
      {"abcdefgh", 1, 0, 8, false},
      {"abcdefghij", 1, 0, 8, true},  // the tail is ignored
      {"", 0, 0, 0, true},
      {"abc", -1, 2, 2, false},
      {"abc", 1, -1, 1, false},
      {"abc", 1, 1, -1, false},
  };
  for (const Case& c : cases) {
    auto parts = SplitThree(AsBytes(c.input), c.a, c.b, c.c);
    ASSERT_EQ(parts.has_value(), c.ok) << c.input << " " << c.a << c.b << c.c;
    if (c.ok) {
      EXPECT_EQ(AsString((*parts)[0]), c.input.substr(0, c.a));
      EXPECT_EQ(AsString((*parts)[1]), c.input.substr(c.a, c.b));
      EXPECT_EQ(AsString((*parts)[2]), c.input.substr(c.a + c.b, c.c));
    } else {
      EXPECT_TRUE(parts.error().Is(kErrInputTooSmall));
      EXPECT_EQ(parts.error().Text(), "Input too small: " + c.input);
    }
  }
}

TEST(SplitThreeTest, PartsAreCopies) {
  Bytes input = {1, 2, 3};
  auto parts = SplitThree(input, 1, 1, 1);
  ASSERT_TRUE(parts.has_value());
  input[0] = 9;
  EXPECT_EQ((*parts)[0], Bytes{1});
}

}  // namespace
}  // namespace rw::signal::util
