/*
 * Tests ParseIndex on inputs for its direct split and for its JSON fallback, checking the strings
 * returned or the error that is wrapped.
 */
#include "client/appstate/internal/index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/appstate/errors.h"

namespace rw::client::appstate::internal {
namespace {

using ::testing::ElementsAreArray;

TEST(ParseIndex, PlainAndEscapedFormsAgree) {
  struct Case {
    const char* json;
    std::vector<std::string> want;
  };
  // The first four cases are split directly. The last four fall back to the JSON parser because of
  // blanks, escapes, a non-ASCII byte or an outer newline.
  const Case cases[] = {
      {R"([])", {}},
      {R"(["mute","123@s.whatsapp.net"])", {"mute", "123@s.whatsapp.net"}},
      {R"([""])", {""}},
      {R"(["a","",""])", {"a", "", ""}},
      {R"([ "mute" , "1@s.whatsapp.net" ])", {"mute", "1@s.whatsapp.net"}},
      {R"(["quo\"te","back\\slash","\u00e9"])", {"quo\"te", "back\\slash", "\xc3\xa9"}},
      {"[\"caf\xc3\xa9\"]", {"caf\xc3\xa9"}},
      {"\n[\"a\"]\n", {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = ParseIndex(AsBytes(c.json));
    // ASSERT stops the test here, so *got is not read from an error.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_THAT(*got, ElementsAreArray(c.want));
  }
}

TEST(ParseIndex, AnythingButAnArrayOfStringsFails) {
  // Some inputs are valid JSON and fail later: null, a string and an object at the array check,
  // [1] and ["a",null] at the element check. ["a",] leaves the split at the closing bracket, then
  // fails in the parser.
  for (const char* json :
       {"", "[", "]", R"(["a")", R"(["a",])", R"([,"a"])", R"(["a""b"])", R"(["a"]x)", R"(["a"],)",
        R"([1])", R"(["a",null])", R"([["a"]])", R"({"a":"b"})", R"("a")", "null", "[\"\x01\"]",
        "[\"\xff\"]", "[\"a\\\"]"}) {
    SCOPED_TRACE(json);
    auto got = ParseIndex(AsBytes(json));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(kErrInvalidIndex)) << got.error().Text();
  }
}

}  // namespace
}  // namespace rw::client::appstate::internal
