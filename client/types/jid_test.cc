/*
 * Checks the text, number and key forms of JID, together with the strict number parsing they rest
 * on. The text tests run tables of cases through one loop, and the others state single facts.
 * Expected addresses are mostly built field by field with Make or NewJID, so a parser is compared
 * with plain fields and not with another parser. The tests share no state and can run in any
 * order.
 */
#include "client/types/jid.h"

#include <gtest/gtest.h>

#include <map>
#include <unordered_set>

#include "client/types/number.h"

namespace rw::client {
namespace {

// Sets the agent exactly as given, without mapping it to a server, so tests can build pairs that
// NewADJID does not return, such as agent 7 on the phone server.
JID Make(std::string user, std::uint8_t agent, std::uint16_t device, std::string_view server) {
  JID jid = NewJID(user, server);
  jid.raw_agent = agent;
  jid.device = device;
  return jid;
}

TEST(JIDTest, TextFormsRoundTrip) {
  struct Case {
    JID jid;
    std::string text;
    std::string ad_text;
  };
  // 255 and 65535 are the largest agent and device that fit their fields. The ADString column
  // shows the zeros that String leaves out.
  const Case cases[] = {
      {JID{}, "", ".0:0@"},
      {NewJID("", kGroupChatServer), "g.us", ".0:0@g.us"},
      {NewJID("1", kPhoneServer), "1@s.whatsapp.net", "1.0:0@s.whatsapp.net"},
      {Make("1", 0, 3, kPhoneServer), "1:3@s.whatsapp.net", "1.0:3@s.whatsapp.net"},
      {Make("1", 2, 0, kPhoneServer), "1.2:0@s.whatsapp.net", "1.2:0@s.whatsapp.net"},
      {Make("123", 0, 65535, kLidServer), "123:65535@lid", "123.0:65535@lid"},
      {Make("42", 255, 7, kHostedLidServer), "42.255:7@hosted.lid", "42.255:7@hosted.lid"},
      {NewJID("status", kBroadcastListServer), "status@broadcast", "status.0:0@broadcast"},
      {NewJID("120363025246125486", kGroupChatServer), "120363025246125486@g.us",
       "120363025246125486.0:0@g.us"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the rows share the same check lines.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.jid.String(), c.text);
    EXPECT_EQ(c.jid.ADString(), c.ad_text);
    // Goes through the fmt::formatter specialization, which has to agree with String().
    EXPECT_EQ(fmt::format("{}", c.jid), c.text);
    if (c.jid.IsEmpty()) continue;  // the empty text parses as a bare (empty) server
    auto parsed = ParseJID(c.text);
    // ASSERT rather than EXPECT, because the next line dereferences the result; a failure ends the
    // whole test, later rows included.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    // Compares `integrator` too, which holds because it is 0 in each row; the text could not carry
    // another value.
    EXPECT_EQ(*parsed, c.jid);
  }
}

TEST(JIDTest, ParseCases) {
  struct Case {
    std::string text;
    JID want;
    // Points at the shared error object, so the check below can compare identity as well as
    // wording.
    const Error* err;  // fixed error expected, or nullptr
    std::string err_text;
  };
  // The two kinds of range failure arise in different places: "65537" parses and is then refused
  // by ParseJIDNumber, while the twenty nines already overflow inside ParseInt64. Their texts have
  // the same shape. For the agent, 257 cut to 8 bits would be 1, which is why it has to fail. In
  // "1.:2@x" the agent is the empty text between '.' and ':'.
  const Case cases[] = {
      {"123:4@s.whatsapp.net", Make("123", 0, 4, kPhoneServer), nullptr, ""},
      {"123.1:4@lid", Make("123", 1, 4, kLidServer), nullptr, ""},
      {"123.1@lid", Make("123", 1, 0, kLidServer), nullptr, ""},
      {"g.us", NewJID("", kGroupChatServer), nullptr, ""},
      {"a@b@c", NewJID("a", "b"), nullptr, ""},
      {"1:65535@x", Make("1", 0, 65535, "x"), nullptr, ""},
      {"1.255:0@x", Make("1", 255, 0, "x"), nullptr, ""},
      // Out of the field's range: refused, never truncated to another device.
      {"1:65537@x", {}, &kErrNumberRange,
       "failed to parse device from JID: parsing \"65537\": value out of range"},
      {"1.257:0@x", {}, &kErrNumberRange,
       "failed to parse device from JID: parsing \"257\": value out of range"},
      {"1.-1:0@x", {}, &kErrNumberRange,
       "failed to parse device from JID: parsing \"-1\": value out of range"},
      {"1:-1@x", {}, &kErrNumberRange,
       "failed to parse device from JID: parsing \"-1\": value out of range"},
      {"a.b.c@x", {}, &kErrJIDDots, "unexpected number of dots in JID"},
      {"1:2:3@x", {}, &kErrJIDColons, "unexpected number of colons in JID"},
      {"1.2:3:4@x", {}, &kErrJIDColons, "unexpected number of colons in JID"},
      {"1:x@x", {}, &kErrNumberSyntax,
       "failed to parse device from JID: parsing \"x\": invalid syntax"},
      {"1.:2@x", {}, &kErrNumberSyntax,
       "failed to parse device from JID: parsing \"\": invalid syntax"},
      {"1:99999999999999999999@x", {}, &kErrNumberRange,
       "failed to parse device from JID: parsing \"99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseJID(c.text);
    if (c.err == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // Is() finds the fixed error beneath the added prefix, and the text check then pins the
      // prefix and the quoted input.
      EXPECT_TRUE(got.error().Is(*c.err));
      EXPECT_EQ(got.error().Text(), c.err_text);
    }
  }
}

TEST(JIDTest, NewADJIDMapsAgents) {
  EXPECT_EQ(NewADJID("1", 0, 2), Make("1", 0, 2, kPhoneServer));
  // The expected agent is 0, not 1: the LID server already implies it, and a leftover 1 would make
  // the address unequal to one parsed from "1:2@lid".
  EXPECT_EQ(NewADJID("1", 1, 2), Make("1", 0, 2, kLidServer));
  EXPECT_EQ(NewADJID("1", 128, 2), Make("1", 0, 2, kHostedPhoneServer));
  EXPECT_EQ(NewADJID("1", 129, 2), Make("1", 0, 2, kHostedLidServer));
  JID unknown = NewADJID("1", 7, 2);
  // An unmapped agent survives only in `raw_agent`; with no server the address counts as empty
  // although user and device are set.
  EXPECT_EQ(unknown, Make("1", 7, 2, ""));
  EXPECT_TRUE(unknown.IsEmpty());
}

TEST(JIDTest, DerivedValues) {
  EXPECT_EQ(Make("5", 0, 0, kLidServer).SignalAddressUser(), "5_1");
  // The phone server's fixed agent 0 wins over the 7, so no suffix appears; the next line has no
  // fixed agent and uses the 7.
  EXPECT_EQ(Make("5", 7, 0, kPhoneServer).SignalAddressUser(), "5");
  EXPECT_EQ(Make("5", 7, 0, kGroupChatServer).SignalAddressUser(), "5_7");
  EXPECT_EQ(Make("5", 0, 0, kHostedPhoneServer).SignalAddressUser(), "5_128");
  EXPECT_EQ(Make("123", 0, 0, kPhoneServer).SignalAddressString(), "123:0");
  EXPECT_EQ(Make("456", 0, 2, kLidServer).SignalAddressString(), "456_1:2");
  // SignalAddress() and SignalAddressString() each assemble their result separately, so both are
  // checked for the same device.
  EXPECT_EQ(Make("456", 0, 2, kLidServer).SignalAddress(),
            signal::protocol::SignalAddress("456_1", 2));

  JID device = Make("5", 3, 9, kLidServer);
  device.integrator = 11;
  JID account = device.ToNonAD();
  EXPECT_EQ(account.String(), "5@lid");
  // Checked on its own because String() does not show the integrator.
  EXPECT_EQ(account.integrator, 11);

  // The value is 2^64 - 1, the largest that fits.
  EXPECT_EQ(NewJID("18446744073709551615", kPhoneServer).UserInt(), 18446744073709551615ULL);
  EXPECT_EQ(NewJID("12a", kPhoneServer).UserInt(), 0u);
  // Must give 0 and not wrap around to the maximum checked above.
  EXPECT_EQ(NewJID("-1", kPhoneServer).UserInt(), 0u);
}

TEST(JIDTest, IsBot) {
  EXPECT_TRUE(NewJID("13135550002", kPhoneServer).IsBot());
  EXPECT_TRUE(NewJID("13165550064", kPhoneServer).IsBot());
  // One digit away from the second pattern: the first nine characters are "131655510", not
  // "131655500".
  EXPECT_FALSE(NewJID("13165551064", kPhoneServer).IsBot());
  EXPECT_FALSE(Make("13135550002", 0, 1, kPhoneServer).IsBot());
  EXPECT_FALSE(NewJID("13135550002", kLidServer).IsBot());
  // Ten characters fail on length; the next line has eleven but ends in a letter.
  EXPECT_FALSE(NewJID("1313555000", kPhoneServer).IsBot());
  EXPECT_FALSE(NewJID("1313555000x", kPhoneServer).IsBot());
  // On the bot server neither the shape of the user nor the device matters.
  EXPECT_TRUE(Make("x", 0, 4, kBotUserServer).IsBot());

  // The lookup compares all five fields and works because NewJID leaves the three numbers at 0, as
  // in the map's keys.
  auto it = BotPhoneMap().find(NewJID("491811473512352", kBotUserServer));
  ASSERT_NE(it, BotPhoneMap().end());
  EXPECT_EQ(it->second, NewJID("13165550064", kPhoneServer));
}

TEST(JIDTest, KeysDifferInEveryField) {
  JID base = Make("1", 0, 0, kPhoneServer);
  JID integrator = base;
  integrator.integrator = 1;
  // The base and five variants, each changing one field. If == or the ordering skipped a field,
  // two entries would merge and a size would drop from 6 to 5.
  const JID all[] = {base, integrator, Make("1", 1, 0, kPhoneServer),
                     Make("1", 0, 1, kPhoneServer), Make("2", 0, 0, kPhoneServer),
                     Make("1", 0, 0, kLidServer)};
  // Leaving a field out of the hash alone would not show up here: the keys would collide but still
  // be told apart by ==.
  std::unordered_set<JID> hashed(std::begin(all), std::end(all));
  std::map<JID, int> ordered;
  for (const JID& j : all) ordered[j] = 1;
  EXPECT_EQ(hashed.size(), std::size(all));
  EXPECT_EQ(ordered.size(), std::size(all));
  // An equal address built afresh must be found, which needs equal keys to hash alike.
  EXPECT_EQ(hashed.count(Make("1", 0, 1, kPhoneServer)), 1u);
}

TEST(NumberTest, ParsesLikeTheStrictParser) {
  // The magnitude is one more than INT64_MAX, so a parser that read the digits as a positive int64
  // and then negated would overflow.
  EXPECT_EQ(ParseInt64("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(ParseInt64("+12").value(), 12);
  EXPECT_TRUE(ParseInt64("9223372036854775808").error().Is(kErrNumberRange));
  EXPECT_TRUE(ParseInt64("12x").error().Is(kErrNumberSyntax));
  EXPECT_TRUE(ParseInt64(" 1").error().Is(kErrNumberSyntax));
  EXPECT_TRUE(ParseInt64("-").error().Is(kErrNumberSyntax));
  // A minus sign is a syntax error for the unsigned parser, not a range error; this is what makes
  // UserInt() return 0 for "-1".
  EXPECT_TRUE(ParseUint64("-1").error().Is(kErrNumberSyntax));
  // Lists the accepted spellings one by one; "yes" below shows that other words are refused
  // instead of read as false.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBool(t).value());
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(ParseBool(f).value());
  }
  EXPECT_FALSE(ParseBool("yes").has_value());
}

}  // namespace
}  // namespace rw::client
