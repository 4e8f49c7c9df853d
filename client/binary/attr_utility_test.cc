/*
 * Runs the attribute reader on good and on bad input. A node is built, AttrGetter() gives a reader
 * for it, and keys are read one after another; the reader stores its errors, so the later checks
 * depend on the reads before them. The first test expects good values and missing optional keys to
 * leave that store empty. The second expects bad reads to return zero values and to add their
 * errors in call order.
 */
#include "client/binary/attr_utility.h"

#include <gtest/gtest.h>

#include "client/types/number.h"

namespace rw::client::binary {
namespace {

TEST(AttrUtilityTest, ReadsTypedValues) {
  JID jid = NewJID("1", kPhoneServer);
  Node node{"n",
            {{"s", "text"},
             {"j", jid},
             {"i", "-42"},
             {"u", "18446744073709551615"},
             {"b", "True"},
             {"t", "1700000000"},
             {"ms", "1700000000123"},
             {"zero", "0"}},
            {}};
  AttrUtility ag = node.AttrGetter();
  EXPECT_EQ(ag.String("s"), "text");
  EXPECT_EQ(ag.JID("j"), jid);
  EXPECT_EQ(ag.OptionalJID("j"), jid);
  EXPECT_EQ(ag.Int("i"), -42);
  // This is 2^64 - 1, the largest uint64, which a signed parse could not hold.
  EXPECT_EQ(ag.Uint64("u"), 18446744073709551615ULL);
  EXPECT_TRUE(ag.Bool("b"));
  EXPECT_EQ(ag.UnixTime("t"), Time{std::chrono::seconds(1700000000)});
  EXPECT_EQ(ag.UnixMilli("ms"), Time{std::chrono::milliseconds(1700000000123)});
  // The found flag tells a present "0" from a missing key, since both return Time{}.
  auto [zero, found] = ag.GetUnixTime("zero", true);
  EXPECT_EQ(zero, Time{});
  EXPECT_TRUE(found);
  EXPECT_TRUE(ag.OK());
  EXPECT_FALSE(ag.Error());

  // Optional readers of missing keys record nothing.
  EXPECT_EQ(ag.OptionalString("missing"), "");
  EXPECT_FALSE(ag.OptionalJID("missing").has_value());
  EXPECT_EQ(ag.OptionalJIDOrEmpty("missing"), JID{});
  EXPECT_EQ(ag.OptionalInt("missing"), 0);
  EXPECT_FALSE(ag.OptionalBool("missing"));
  EXPECT_EQ(ag.OptionalUnixTime("missing"), Time{});
  EXPECT_TRUE(ag.OK());
}

TEST(AttrUtilityTest, CollectsEveryError) {
  Node node{"n",
            {{"j", NewJID("1", kPhoneServer)},
             {"s", "text"},
             {"i", "12x"},
             {"u", "-1"},
             {"b", "yes"},
             {"huge", "9223372036854775807"}},
            {}};
  AttrUtility ag = node.AttrGetter();
  EXPECT_EQ(ag.String("missing"), "");
  EXPECT_EQ(ag.String("j"), "");
  EXPECT_EQ(ag.JID("gone"), JID{});
  EXPECT_EQ(ag.JID("s"), JID{});
  EXPECT_EQ(ag.Int("i"), 0);
  EXPECT_EQ(ag.Uint64("u"), 0u);
  EXPECT_FALSE(ag.Bool("b"));
  // Saturates instead of overflowing the clock.
  EXPECT_EQ(ag.UnixTime("huge"), Time::max());

  // The order follows the reads above. "huge" adds no entry because saturation is not an error.
  const std::vector<std::string> want = {
      "didn't find required attribute 'missing'",
      "expected attribute 'j' to be string, but was JID",
      "didn't find required JID attribute 'gone'",
      "expected attribute 's' to be JID, but was string",
      "failed to parse int in attribute 'i': parsing \"12x\": invalid syntax",
      "failed to parse uint in attribute 'u': parsing \"-1\": invalid syntax",
      "failed to parse bool in attribute 'b': parsing \"yes\": invalid syntax",
  };
  // Stops the test on a mismatch, because the loop below indexes Errors() by the size of want.
  ASSERT_EQ(ag.Errors().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(ag.Errors()[i].Text(), want[i]);
  EXPECT_FALSE(ag.OK());

  Error err = ag.Error();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().front(), '[');
  EXPECT_EQ(err.Text().back(), ']');
  // Spans the end of the first error and the start of the second, so it fixes the single space
  // between list items.
  EXPECT_NE(err.Text().find("'missing' expected attribute 'j'"), std::string::npos);
  EXPECT_TRUE(err.Is(kErrNumberSyntax));
  ASSERT_NE(err.As<ErrorList>(), nullptr);
  EXPECT_EQ(err.As<ErrorList>()->errors.size(), want.size());
}

}  // namespace
}  // namespace rw::client::binary
