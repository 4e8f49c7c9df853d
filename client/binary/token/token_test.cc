/*
 * Checks the token tables and their reverse lookup against each other, then pins chosen positions,
 * misses and the bounds errors. The round trip covers every entry but cannot notice a table whose
 * order is wrong, since text and index come from the same place; the fixed positions cover that.
 */
#include "client/binary/token/token.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "client/types/jid.h"

namespace rw::client::binary::token {
namespace {

TEST(TokenTest, EveryEntryRoundTripsThroughTheReverseMaps) {
  // Shared by all five tables, so a text repeated in two different tables is caught too.
  std::set<std::string_view> seen;
  for (std::size_t i = 1; i < kSingleByteTokenCount; ++i) {
    std::string_view text = kSingleByteTokens[i];
    ASSERT_FALSE(text.empty()) << i;
    EXPECT_TRUE(seen.insert(text).second) << "duplicate " << text;
    // The copy puts the text at another address, so the lookup has to match by content.
    auto index = IndexOfSingleToken(std::string(text));
    ASSERT_TRUE(index.has_value()) << text;
    EXPECT_EQ(*index, i);
    EXPECT_FALSE(IndexOfDoubleByteToken(text).has_value());
  }
  for (std::size_t d = 0; d < kDoubleByteDictionaryCount; ++d) {
    for (std::size_t i = 0; i < kDoubleByteTokenCount; ++i) {
      std::string_view text = kDoubleByteTokens[d][i];
      EXPECT_TRUE(seen.insert(text).second) << "duplicate " << text;
      auto index = IndexOfDoubleByteToken(std::string(text));
      ASSERT_TRUE(index.has_value()) << text;
      EXPECT_EQ(*index, (DoubleByteTokenIndex{static_cast<std::uint8_t>(d),
                                              static_cast<std::uint8_t>(i)}));
      EXPECT_EQ(GetDoubleToken(static_cast<int>(d), static_cast<int>(i)).value(), text);
      EXPECT_FALSE(IndexOfSingleToken(text).has_value());
    }
  }
  // 235 and not 236, because the empty string at index 0 is skipped: 1259 texts in total.
  EXPECT_EQ(seen.size(), 235u + 4 * 256);
}

TEST(TokenTest, AnchorsOfTheWireFormat) {
  // A few positions the rest of the codec and its tests rely on.
  EXPECT_EQ(kSingleByteTokens[3], kPhoneServer);
  EXPECT_EQ(kSingleByteTokens[28], kGroupChatServer);
  EXPECT_EQ(kSingleByteTokens[8], "id");
  EXPECT_EQ(kSingleByteTokens[25], "iq");
  EXPECT_EQ(kSingleByteTokens[85], "1");
  EXPECT_EQ(kSingleByteTokens[118], "lid");
  EXPECT_EQ(kSingleByteTokens[139], "mmg.whatsapp.net");
  // The last entry of a table is a good anchor, as an entry lost or added earlier would shift it.
  EXPECT_EQ(kSingleByteTokens[235], "screen_height");
  EXPECT_EQ(kDoubleByteTokens[0][0], "read-self");
  EXPECT_EQ(kDoubleByteTokens[1][255], "u_aud_limit_sil_restarts_test1");
  EXPECT_EQ(kDoubleByteTokens[2][82], "42");
  EXPECT_EQ(kDoubleByteTokens[2][62].size(), 39u);
  EXPECT_EQ(kDoubleByteTokens[3][255], "1961");
}

TEST(TokenTest, LookupMisses) {
  EXPECT_FALSE(IndexOfSingleToken("").has_value());
  EXPECT_FALSE(IndexOfDoubleByteToken("").has_value());
  // Matching is exact to the byte: a change of case or a trailing space is a miss.
  EXPECT_FALSE(IndexOfSingleToken("IQ").has_value());
  EXPECT_FALSE(IndexOfSingleToken("iq ").has_value());
  EXPECT_FALSE(IndexOfSingleToken(std::string(300, 'a')).has_value());
  EXPECT_EQ(FindToken("123456789").kind, TokenLocation::Kind::kNone);
}

TEST(TokenTest, GetDoubleTokenBounds) {
  auto bad_dict = GetDoubleToken(4, 0);
  ASSERT_FALSE(bad_dict.has_value());
  EXPECT_EQ(bad_dict.error().Text(), "index out of double byte token bounds 4-0");
  // 256 is the first index past the end. This message names the dictionary first and then the
  // refused index.
  auto bad_index = GetDoubleToken(0, 256);
  ASSERT_FALSE(bad_index.has_value());
  EXPECT_EQ(bad_index.error().Text(), "index out of double byte token index 0 bounds 256");
}

}  // namespace
}  // namespace rw::client::binary::token
