// Prekey nodes and bundles: the byte layout of uploads and every check of the
// bundle parser, one broken part per case.

#include "client/messaging/prekey_nodes.h"

#include <gtest/gtest.h>

#include "client/binary/attr_utility.h"

namespace rw::client {
namespace {

using binary::Node;
using binary::Nodes;

// Builds prekeys and device nodes with recognisable fill bytes, converts them and checks the exact
// bytes or the error text. The failure tests start from well-formed parts and run a table with one
// fault per row, so the expected text also shows which check fired. Helpers build a key node with
// chosen children missing, or a complete device node that an edit function then alters.
Bytes Filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

// Leaves the signature unset, so the key is written as a plain one until a test adds a signature.
keys::PreKey KeyWithID(std::uint32_t id) {
  keys::PreKey key;
  key.key_id = id;
  key.pub.fill(0x11);
  return key;
}

TEST(PreKeyNodes, IDTravelsAsLowThreeBytesMostSignificantFirst) {
  // Bit 24 is set on purpose. It doesn't fit in three bytes, so the id read back is 0x010203 and
  // not the one that went in.
  Node node = PreKeyToNode(KeyWithID((1u << 24) | 0x010203));
  EXPECT_EQ(node.tag, "key");
  ASSERT_EQ(node.GetChildren().size(), 2u);
  EXPECT_EQ(*node.GetChildByTag("id").ContentBytes(), (Bytes{0x01, 0x02, 0x03}));
  EXPECT_EQ(*node.GetChildByTag("value").ContentBytes(), Filled(32, 0x11));
  auto back = NodeToPreKey(node);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->key_id, 0x010203u);
}

TEST(PreKeyNodes, SignedPreKeyIsSkeyWithSignatureLast) {
  keys::PreKey key = KeyWithID(7);
  key.signature.emplace();
  key.signature->fill(0x22);
  Node node = PreKeyToNode(key);
  EXPECT_EQ(node.tag, "skey");
  ASSERT_EQ(node.GetChildren().size(), 3u);
  EXPECT_EQ(node.GetChildren()[2].tag, "signature");
  EXPECT_EQ(*node.GetChildren()[2].ContentBytes(), Filled(64, 0x22));
}

TEST(PreKeyNodes, UploadContentOrderAndEncoding) {
  keys::PreKey spk = KeyWithID(1);
  // The signature's contents don't matter here, but without one the last child would be tagged key
  // instead of skey.
  spk.signature.emplace();
  std::vector<keys::PreKey> list{KeyWithID(5), KeyWithID(6)};
  keys::KeyBytes identity{};
  identity.fill(0x33);
  Nodes content = PreKeyUploadContent(0x01020304, identity, list, spk);
  ASSERT_EQ(content.size(), 5u);
  EXPECT_EQ(content[0].tag, "registration");
  EXPECT_EQ(*content[0].ContentBytes(), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(content[1].tag, "type");
  EXPECT_EQ(*content[1].ContentBytes(), (Bytes{0x05}));
  EXPECT_EQ(content[2].tag, "identity");
  EXPECT_EQ(*content[2].ContentBytes(), Filled(32, 0x33));
  EXPECT_EQ(content[3].tag, "list");
  ASSERT_EQ(content[3].GetChildren().size(), 2u);
  // The second key has id 6, so this checks both that the list keeps its order and that small ids
  // are padded to three bytes.
  EXPECT_EQ(*content[3].GetChildren()[1].GetChildByTag("id").ContentBytes(), (Bytes{0, 0, 6}));
  EXPECT_EQ(content[4].tag, "skey");
}

Node KeyNode(std::string tag, binary::Content id, binary::Content value,
             std::optional<binary::Content> sig = std::nullopt) {
  // Content with index 0 means that the child is left out, so {} stands for a missing tag. Nodes{}
  // has another index and gives a child that is present with the wrong kind of content.
  Nodes children;
  if (id.index() != 0) children.push_back(Node{"id", {}, std::move(id)});
  if (value.index() != 0) children.push_back(Node{"value", {}, std::move(value)});
  if (sig) children.push_back(Node{"signature", {}, std::move(*sig)});
  return Node{std::move(tag), {}, std::move(children)};
}

TEST(PreKeyNodes, NodeToPreKeyChecksInOrder) {
  struct Case {
    const char* name;
    Node node;
    std::string want;
  };
  // The valid parts. Each row swaps or drops one of them, so no other check can be the cause of
  // its failure.
  const Bytes id3{0, 0, 1}, v32 = Filled(32, 1), s64 = Filled(64, 2);
  std::vector<Case> cases{
      {"no id", KeyNode("key", {}, v32), "prekey node doesn't contain ID tag"},
      {"id text", KeyNode("key", std::string("abc"), v32), "prekey ID has unexpected content (string)"},
      {"id short", KeyNode("key", Bytes{1, 2}, v32), "prekey ID has unexpected number of bytes (2, expected 3)"},
      {"no value", KeyNode("key", id3, {}), "prekey node doesn't contain value tag"},
      {"value nodes", KeyNode("key", id3, Nodes{}), "prekey value has unexpected content ([]binary.Node)"},
      {"value 31", KeyNode("key", id3, Filled(31, 1)),
       "prekey value has unexpected number of bytes (31, expected 32)"},
      {"skey no sig", KeyNode("skey", id3, v32), "prekey node doesn't contain signature tag"},
      {"sig 63", KeyNode("skey", id3, v32, Filled(63, 2)),
       "prekey signature has unexpected number of bytes (63, expected 64)"},
  };
  for (const Case& c : cases) {
    auto key = NodeToPreKey(c.node);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().Text(), c.want) << c.name;
  }
  // With all three parts valid the same helper gives a node that parses, so the rows above fail
  // because of their broken part and not because of how the node is built.
  EXPECT_TRUE(NodeToPreKey(KeyNode("skey", id3, v32, s64)));
  // A signature on a one-time key is not read.
  auto plain = NodeToPreKey(KeyNode("key", id3, v32, Filled(3, 0)));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->signature);
}

// A <user> node as the service sends it; `edit` breaks one part.
Node UserNode(const std::function<void(Nodes&)>& edit = {}, bool wrap_in_keys = false) {
  // Each field has its own fill byte, so a value copied into the wrong bundle field shows up at
  // once.
  Nodes keys{Node{"identity", {}, Filled(32, 0x44)},
             KeyNode("key", Bytes{0, 1, 2}, Filled(32, 0x55)),
             KeyNode("skey", Bytes{0, 0, 9}, Filled(32, 0x66), Filled(64, 0x77))};
  // The registration bytes 0x30, 0x39 read as 12345. The type child is there for realism; the
  // parser doesn't look at it.
  Nodes children{Node{"registration", {}, Bytes{0, 0, 0x30, 0x39}}, Node{"type", {}, Bytes{5}}};
  if (wrap_in_keys) {
    children.push_back(Node{"keys", {}, std::move(keys)});
  } else {
    children.insert(children.end(), keys.begin(), keys.end());
  }
  // Runs last and sees only the top-level children. With the keys wrapped it would not find
  // identity, key or skey, so the edits in these tests use the flat layout.
  if (edit) edit(children);
  return Node{"user", {}, std::move(children)};
}

// Removes each child with the tag, and changes nothing when there is none.
void Drop(Nodes& n, std::string_view tag) {
  std::erase_if(n, [tag](const Node& c) { return c.tag == tag; });
}
// Keeps the child's position. The replacement is assigned by copy and not moved, as more than one
// child could match.
void Replace(Nodes& n, std::string_view tag, Node with) {
  for (Node& c : n) {
    if (c.tag == tag) c = with;
  }
}

TEST(PreKeyBundle, ParsesFlatAndWrappedKeys) {
  // Both layouts must give the same bundle, so they share one set of expectations.
  for (bool wrapped : {false, true}) {
    auto bundle = NodeToPreKeyBundle(3, UserNode({}, wrapped));
    ASSERT_TRUE(bundle) << bundle.error().Text();
    EXPECT_EQ(bundle->registration_id, 12345u);
    EXPECT_EQ(bundle->device_id, 3u);
    EXPECT_EQ(bundle->pre_key_id, 0x000102u);
    // The first byte is enough to tell the keys apart: 0x55 is the one-time key, 0x66 the signed
    // one and 0x44 the identity.
    EXPECT_EQ(bundle->pre_key_public->PublicKey()[0], 0x55);
    EXPECT_EQ(bundle->signed_pre_key_id, 9u);
    EXPECT_EQ(bundle->signed_pre_key_public->PublicKey()[0], 0x66);
    EXPECT_EQ(bundle->signed_pre_key_signature, Filled(64, 0x77));
    EXPECT_EQ(bundle->identity_key.PublicKey().PublicKey()[0], 0x44);
  }
}

TEST(PreKeyBundle, WithoutOneTimeKeyIsValid) {
  auto bundle = NodeToPreKeyBundle(0, UserNode([](Nodes& n) { Drop(n, "key"); }));
  ASSERT_TRUE(bundle) << bundle.error().Text();
  // Both the id and the public key must stay unset; an id of 0 would look like a real one-time
  // key.
  EXPECT_FALSE(bundle->pre_key_id);
  EXPECT_FALSE(bundle->pre_key_public);
}

TEST(PreKeyBundle, EachBrokenPartFailsWithItsError) {
  struct Case {
    const char* name;
    std::function<void(Nodes&)> edit;
    std::string want;
  };
  // The rows follow the order of the parser's checks. Errors from a nested key keep their own text
  // after the bundle's prefix, and the row without an skey reports a missing ID tag, since an
  // absent child has no id either.
  std::vector<Case> cases{
      {"error child",
       [](Nodes& n) { n.push_back(Node{"error", {{"code", 404}, {"text", "item-not-found"}}, {}}); },
       "got error getting prekeys: "},
      {"registration 3 bytes", [](Nodes& n) { Replace(n, "registration", Node{"registration", {}, Bytes{1, 2, 3}}); },
       "invalid registration ID in prekey response"},
      {"no registration", [](Nodes& n) { Drop(n, "registration"); }, "invalid registration ID in prekey response"},
      {"identity 31", [](Nodes& n) { Replace(n, "identity", Node{"identity", {}, Filled(31, 0)}); },
       "invalid identity key in prekey response"},
      {"bad key", [](Nodes& n) { Replace(n, "key", KeyNode("key", Bytes{1}, Filled(32, 0))); },
       "invalid prekey in prekey response: prekey ID has unexpected number of bytes (1, expected 3)"},
      {"no skey", [](Nodes& n) { Drop(n, "skey"); },
       "invalid signed prekey in prekey response: prekey node doesn't contain ID tag"},
      {"skey without signature",
       [](Nodes& n) { Replace(n, "skey", KeyNode("skey", Bytes{0, 0, 1}, Filled(32, 0))); },
       "invalid signed prekey in prekey response: prekey node doesn't contain signature tag"},
  };
  for (const Case& c : cases) {
    auto bundle = NodeToPreKeyBundle(1, UserNode(c.edit));
    ASSERT_FALSE(bundle) << c.name;
    // A prefix match, because the first row's message goes on with the printed error node.
    EXPECT_TRUE(bundle.error().Text().starts_with(c.want)) << c.name << ": " << bundle.error().Text();
  }
}

TEST(PreKeyBundle, FetchRequestNamesEachDevice) {
  std::vector<JID> devices{*ParseJID("123:4@s.whatsapp.net"), *ParseJID("99:1@lid")};
  Node key = PreKeyFetchRequest(devices);
  EXPECT_EQ(key.tag, "key");
  ASSERT_EQ(key.GetChildren().size(), 2u);
  // Looks at the second user so that the order is checked too. The device in 99:1 must survive,
  // unlike in the chat addresses of received messages.
  auto ag = key.GetChildren()[1].AttrGetter();
  EXPECT_EQ(ag.JID("jid").String(), "99:1@lid");
  EXPECT_EQ(ag.String("reason"), "identity");
}

}  // namespace
}  // namespace rw::client
