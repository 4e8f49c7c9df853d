/*
 * Checks the hex, base64 and quoting functions against fixed expected strings, including malformed
 * input that the decoders must refuse.
 */
#include "common/bytes.h"

#include <gtest/gtest.h>

namespace rw {
namespace {

TEST(BytesTest, HexRoundTripAndErrors) {
  Bytes data = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(HexEncode(data), "000fa5ff");
  EXPECT_EQ(HexEncodeUpper(data), "000FA5FF");
  EXPECT_EQ(*HexDecode("000FA5ff"), data);
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

// The plain texts cover remainders of zero, one and two bytes; the last row produces the
// characters on which the two alphabets differ.
TEST(BytesTest, Base64Table) {
  struct Case {
    std::string plain, std_text, url_text;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.plain)), c.std_text);
    EXPECT_EQ(Base64URLEncode(AsBytes(c.plain)), c.url_text);
    EXPECT_EQ(*Base64Decode(c.std_text), ToBytes(c.plain)) << c.std_text;
    EXPECT_EQ(*Base64URLDecode(c.url_text), ToBytes(c.plain)) << c.url_text;
  }
  // In order: two wrong lengths, too much padding, nonzero leftover bits, another wrong length,
  // and URL-alphabet characters given to the standard decoder.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v!", "-_8="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(BytesTest, QuoteLikeGo) {
  EXPECT_EQ(Quote("Send"), "\"Send\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\n\t\x01\x7f"), "\"\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(Quote("h\xc3\xa9llo"), "\"h\xc3\xa9llo\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("\xc2\x85"), "\"\\u0085\"");
}

}  // namespace
}  // namespace rw
