/*
 * Checks the JSON form of nodes in three steps: reading a sample with each common attribute type,
 * refusing malformed members, and writing a tree that must read back equal. Reading and writing
 * are tied together only in the last test, so the first one pins the meaning of the text by
 * itself.
 */
#include "client/binary/node_json.h"

#include <gtest/gtest.h>

namespace rw::client::binary {
namespace {

TEST(NodeJSONTest, ReadsTheDocumentedForm) {
  auto node = NodeFromJSON(R"({"Tag":"iq","Attrs":{"id":"abc","n":12.9,"to":"1@s.whatsapp.net",
      "lid":"2@lid","g":"g.us","flag":true},
      "Content":[{"Tag":"ping"},{"Tag":"enc","Content":"AQID"}]})");
  ASSERT_TRUE(node.has_value()) << node.error().Text();
  EXPECT_EQ(node->tag, "iq");
  EXPECT_EQ(*node->attrs.Find("n"), AttrValue(std::int64_t{12}));
  EXPECT_EQ(*node->attrs.Find("to"), AttrValue(NewJID("1", kPhoneServer)));
  // Only the phone, channel, group and broadcast servers turn into JIDs.
  EXPECT_EQ(*node->attrs.Find("lid"), AttrValue("2@lid"));
  // A bare server name becomes a JID with an empty user.
  EXPECT_EQ(*node->attrs.Find("g"), AttrValue(NewJID("", kGroupChatServer)));
  EXPECT_EQ(*node->attrs.Find("flag"), AttrValue(true));
  ASSERT_EQ(node->GetChildren().size(), 2u);
  // "AQID" is Base64 for the bytes 1, 2, 3.
  EXPECT_EQ(*node->GetChildByTag("enc").ContentBytes(), (Bytes{1, 2, 3}));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(node->GetChildByTag("ping").content));
}

TEST(NodeJSONTest, RejectsOtherContent) {
  for (const char* text : {R"({"Tag":"x","Content":5})", R"({"Tag":"x","Content":null})",
                           R"({"Tag":"x","Content":{}})"}) {
    auto node = NodeFromJSON(text);
    ASSERT_FALSE(node.has_value()) << text;
    EXPECT_TRUE(node.error().Is(kErrNodeContent)) << text;
  }
  // Only failure is checked from here on, as these errors are not kErrNodeContent.
  EXPECT_FALSE(NodeFromJSON(R"({"Tag":"x","Content":"not base64!"})").has_value());
  EXPECT_FALSE(NodeFromJSON(R"({"Tag":"x","Attrs":{"a":[1]}})").has_value());
  EXPECT_FALSE(NodeFromJSON("[").has_value());
}

// Equality holds because the tree uses only values that keep their type: a group JID, plain text,
// a signed integer and byte content.
TEST(NodeJSONTest, WritesWhatItReads) {
  Node node{"message",
            {{"to", NewJID("5", kGroupChatServer)}, {"id", "X1"}, {"t", 17}},
            Nodes{Node{"enc", {{"v", "2"}}, Bytes{0, 255}}, Node{"body", {}, {}}}};
  std::string json = NodeToJSON(node);
  auto back = NodeFromJSON(json);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, node) << json;
  // "z" is set first but "b" must be written first, which shows the sorting.
  EXPECT_EQ(NodeToJSON(Node{.tag = "a", .attrs = {{"z", 1}, {"b", "x"}}}),
            R"({"Tag":"a","Attrs":{"b":"x","z":1}})");
}

}  // namespace
}  // namespace rw::client::binary
