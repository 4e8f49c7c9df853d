/*
 * Checks nodes in memory: walking to children by tag, keeping attribute keys unique, and the debug
 * text. The expected values are written out by hand, so the rendering table also serves as a list
 * of the output rules.
 */
#include "client/binary/node.h"

#include <gtest/gtest.h>

namespace rw::client::binary {
namespace {

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

Node Leaf(std::string tag) { return Node{.tag = std::move(tag)}; }

TEST(NodeTest, ChildLookups) {
  // The root gets two "a" children, and only the second has an attribute, so a lookup shows which
  // of them it found.
  Node x{"x", {}, Nodes{Leaf("z"), Node{"x2", {}, Nodes{Leaf("y")}}}};
  Node root{"root", {}, Nodes{Leaf("a"), x, Node{"a", {{"n", "2"}}, {}}}};

  // Comparing addresses shows that a miss returns the root itself and not a copy.
  EXPECT_EQ(&root.GetChildByTag("nope"), &root);
  EXPECT_EQ(root.GetChildByTag("a").attrs.size(), 0u);  // the first "a"
  EXPECT_EQ(root.GetChildByTag({"x", "x2", "y"}).tag, "y");

  // The walk stops where a step finds nothing.
  const Node& stopped = root.GetChildByTag({"x", "y"});
  // There is a "y" one level further down, under "x2", so this also shows that a step looks at
  // direct children only.
  EXPECT_EQ(stopped.tag, "x");
  auto [partial, ok] = root.GetOptionalChildByTag({"x", "y"});
  EXPECT_EQ(partial.tag, "x");
  EXPECT_FALSE(ok);
  auto [full, ok2] = root.GetOptionalChildByTag({"x", "x2"});
  EXPECT_EQ(full.tag, "x2");
  EXPECT_TRUE(ok2);

  auto as = root.GetChildrenByTag("a");
  ASSERT_EQ(as.size(), 2u);
  EXPECT_EQ(as[1]->attrs.Find("n")->ToString(), "2");
  EXPECT_TRUE(Leaf("l").GetChildren().empty());
  // Byte content has no children and yields an empty list, not an error.
  EXPECT_TRUE((Node{"b", {}, Bytes{1}}.GetChildren().empty()));
}

TEST(NodeTest, AttrsKeepOneValuePerKey) {
  // The third entry meets the existing "a" and replaces its value, leaving two entries.
  Attrs attrs{{"a", "1"}, {"b", 2}, {"a", "3"}};
  EXPECT_EQ(attrs.size(), 2u);
  EXPECT_EQ(*attrs.Find("a")->AsString(), "3");
  // The list now holds "b" twice, first as 2 and then as "x". With "c" added it has four entries,
  // and Dedupe brings them down to three.
  attrs.AppendUnchecked("b", "x");
  attrs.AppendUnchecked("c", true);
  attrs.Dedupe();
  EXPECT_EQ(attrs.size(), 3u);
  EXPECT_EQ(*attrs.Find("b")->AsString(), "x");
  EXPECT_EQ(attrs, (Attrs{{"c", true}, {"b", "x"}, {"a", "3"}}));
  EXPECT_NE(attrs, (Attrs{{"c", true}, {"b", "y"}, {"a", "3"}}));

  // The long-list path of Dedupe keeps the last value too.
  Attrs many;
  // Each key is appended twice, 80 entries in all. "k7" gets 7 in the first round and 107 in the
  // second, so 107 must remain.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 40; ++i) many.AppendUnchecked("k" + std::to_string(i), round * 100 + i);
  }
  many.Dedupe();
  ASSERT_EQ(many.size(), 40u);
  EXPECT_EQ(many.Find("k7")->ToString(), "107");
}

TEST(NodeTest, DebugRendering) {
  struct Case {
    Node node;
    std::string want;
  };
  JID jid = NewJID("123", kPhoneServer);
  jid.device = 4;
  // Attributes are expected in key order, whatever order they were given in. Byte content shows as
  // text when it is printable UTF-8, else as hex up to 128 bytes, and beyond that as a byte count.
  // A newline makes bytes fall back to hex, while string content keeps its text with the newline
  // escaped. Redaction by tag hides child nodes as well as bytes.
  const Case cases[] = {
      {Leaf("iq"), "<iq/>"},
      {Node{"iq", {{"type", "get"}, {"id", 1234}, {"to", jid}}, {}},
       "<iq id=\"1234\" to=\"123:4@s.whatsapp.net\" type=\"get\"/>"},
      {Node{"auth", {{"auth", "s3cret"}, {"pin", "1"}, {"token", "t"}, {"x", true}}, {}},
       "<auth auth=\"[redacted]\" pin=\"[redacted]\" token=\"[redacted]\" x=\"true\"/>"},
      {Node{"token", {}, Bytes{1, 2}}, "<token>[redacted]</token>"},
      {Node{"code", {}, Nodes{Leaf("a")}}, "<code>[redacted]</code>"},
      {Node{"list", {}, Nodes{Leaf("a"), Node{"b", {}, Bytes{'h', 'i'}}}},
       "<list><a/><b>hi</b></list>"},
      {Node{"list", {}, Nodes{}}, "<list/>"},
      {Node{"enc", {}, Bytes{0x00, 0xff, 0x10}}, "<enc>00ff10</enc>"},
      {Node{"enc", {}, Bytes(129, 0x01)}, "<enc><!-- 129 bytes --></enc>"},
      {Node{"enc", {}, Bytes(128, 0x01)}, "<enc>" + Repeat("01", 128) + "</enc>"},
      {Node{"t", {}, ToBytes("caf\xc3\xa9 ok")}, "<t>caf\xc3\xa9 ok</t>"},
      {Node{"t", {}, ToBytes("line\nbreak")}, "<t>6c696e650a627265616b</t>"},
      {Node{"t", {}, ToBytes("\xc3\x28")}, "<t>c328</t>"},  // not UTF-8
      {Node{"t", {}, std::string("a\nb")}, "<t>a\\nb</t>"},
      {Node{"t", {}, jid}, "<t>123:4@s.whatsapp.net</t>"},
      {Node{"t", {{"b", Bytes{1, 2}}}, {}}, "<t b=\"[1 2]\"/>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.node.String(), c.want);
}

}  // namespace
}  // namespace rw::client::binary
