// The pure halves of message receive: addressing rules, padding, the event
// hash, the ack and receipt stanzas, the message-secret key and unwrapping.
// Derivations are checked against values computed here with OpenSSL alone.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include <optional>

#include "client/core/ack_nodes.h"
#include "client/core/events.h"
#include "client/messaging/message_nodes.h"
#include "client/proto/e2e.pb.h"

namespace rw::client {
namespace {

using binary::Node;
using binary::Nodes;

// Feeds hand-built stanzas, byte strings and protobuf messages to the receive functions and
// compares the result field by field. The addressing tests parse nodes against one shared pair of
// own addresses, and the info tests add child nodes on top of that. The hash and key tests rebuild
// the expected bytes themselves, so they pin the exact input layout as well as the digest. The
// last tests set a raw message on an event, unwrap it and read the flags and inner message. Each
// address literal must parse, because the helper here takes the value without checking.
JID J(std::string_view text) { return ParseJID(text).value(); }

// One account under its phone number and its LID, both on device 7. The own-message tests also
// send from devices 2 and 3, so ownership has to be matched on the user and not on the device.
const OwnAddresses kOwn{J("5511999:7@s.whatsapp.net"), J("777000:7@lid")};

// Stamps the same id and time on each node, so a test lists just the attributes it is about. A
// test that needs the id or time to be absent has to build its node directly.
Node Msg(binary::Attrs attrs, Nodes children = {}) {
  attrs.Set("id", std::string("ID1"));
  attrs.Set("t", std::string("1700000000"));
  return Node{"message", std::move(attrs), std::move(children)};
}

// The chat is the sender without its device, 456:3@lid giving 456@lid, while the sender keeps it.
// The phone alternate arrives without a device and comes back as 123:3.
TEST(ParseMessageSourceTest, DirectFromLIDWithPhoneAlternate) {
  Node n = Msg({{"from", J("456:3@lid")}, {"sender_pn", J("123@s.whatsapp.net")}});
  auto s = ParseMessageSource(n, kOwn, true);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->chat, J("456@lid"));
  EXPECT_EQ(s->sender, J("456:3@lid"));
  EXPECT_EQ(s->sender_alt, J("123:3@s.whatsapp.net")) << "the alternate takes the sender's device";
  EXPECT_FALSE(s->is_from_me);
  EXPECT_FALSE(s->is_group);
}

// The mirror case: a phone number sender has its alternate read from sender_lid, where a LID
// sender has it read from sender_pn.
TEST(ParseMessageSourceTest, DirectFromPhoneNumberReadsSenderLID) {
  Node n = Msg({{"from", J("123:2@s.whatsapp.net")}, {"sender_lid", J("456:2@lid")}});
  auto s = ParseMessageSource(n, kOwn, true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sender_alt, J("456:2@lid"));
}

TEST(ParseMessageSourceTest, HostedServersReadAsTheirPlainCounterparts) {
  // The hosted server name must not survive into the result. Otherwise the same user would show up
  // under two different chats.
  Node n = Msg({{"from", J("123:2@hosted")}});
  auto s = ParseMessageSource(n, kOwn, true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sender.server, kPhoneServer);
  EXPECT_EQ(s->chat, J("123@s.whatsapp.net"));
}

TEST(ParseMessageSourceTest, GroupParticipantAndAddressingMode) {
  // Without an addressing_mode attribute the alternate comes from participant_lid. It has no
  // device of its own, so it takes device 1 from the participant: 456@lid becomes 456:1@lid.
  Node pn_mode = Msg({{"from", J("120363@g.us")},
                      {"participant", J("123:1@s.whatsapp.net")},
                      {"participant_lid", J("456@lid")}});
  auto a = ParseMessageSource(pn_mode, kOwn, true);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->is_group);
  EXPECT_EQ(a->chat, J("120363@g.us"));
  EXPECT_EQ(a->sender_alt, J("456:1@lid"));

  // Both alternates are present on purpose. 999@lid is a decoy that would appear in sender_alt if
  // the mode attribute were ignored.
  Node lid_mode = Msg({{"from", J("120363@g.us")},
                       {"participant", J("456:1@lid")},
                       {"addressing_mode", std::string("lid")},
                       {"participant_pn", J("123@s.whatsapp.net")},
                       {"participant_lid", J("999@lid")}});
  auto b = ParseMessageSource(lid_mode, kOwn, true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->sender_alt, J("123:1@s.whatsapp.net")) << "lid mode reads participant_pn";

  // The last argument decides whether a group stanza without a participant is an error, so the
  // same node fails with true and parses with false.
  Node missing = Msg({{"from", J("120363@g.us")}});
  EXPECT_FALSE(ParseMessageSource(missing, kOwn, true)) << "participant required for messages";
  EXPECT_TRUE(ParseMessageSource(missing, kOwn, false)) << "optional for receipts";
}

TEST(ParseMessageSourceTest, OwnMessageFromAnotherDevice) {
  // The sender is our own user on device 2, so the chat can't be taken from the sender. It comes
  // from recipient, and peer_recipient_lid supplies the other address of that same person.
  Node n = Msg({{"from", J("5511999:2@s.whatsapp.net")},
                {"recipient", J("123@s.whatsapp.net")},
                {"peer_recipient_lid", J("456@lid")}});
  auto s = ParseMessageSource(n, kOwn, true);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->is_from_me);
  EXPECT_EQ(s->chat, J("123@s.whatsapp.net"));
  EXPECT_EQ(s->recipient_alt, J("456@lid"));

  // Ownership is also recognised through the LID. With no recipient to name the chat, it falls
  // back to our own address without the device.
  Node by_lid = Msg({{"from", J("777000:3@lid")}});
  auto t = ParseMessageSource(by_lid, kOwn, true);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->is_from_me);
  EXPECT_EQ(t->chat, J("777000@lid")) << "no recipient: our own chat";
}

TEST(ParseMessageSourceTest, OwnBroadcastListMessageNamesItsRecipients) {
  // Here the group-like sender is the broadcast address, participant says who wrote the message,
  // and recipient becomes the list owner. The two list entries are given in opposite forms: the
  // first has a LID as jid and a phone alternate, the second the reverse. Each address must land
  // in the field for its own kind, whichever attribute carried it.
  Node n = Msg({{"from", J("status@broadcast")},
                {"participant", J("5511999:7@s.whatsapp.net")},
                {"recipient", J("5511999@s.whatsapp.net")}},
               Nodes{Node{"participants",
                          {},
                          Nodes{Node{"to", {{"jid", J("456@lid")}, {"peer_recipient_pn", J("123@s.whatsapp.net")}}, {}},
                                Node{"to", {{"jid", J("124@s.whatsapp.net")}, {"peer_recipient_lid", J("457@lid")}}, {}}}}});
  auto s = ParseMessageSource(n, kOwn, true);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->is_group);
  EXPECT_TRUE(s->is_from_me);
  EXPECT_EQ(s->broadcast_list_owner, J("5511999@s.whatsapp.net"));
  // The size is asserted first because the lines below index both entries.
  ASSERT_EQ(s->broadcast_recipients.size(), 2u);
  EXPECT_EQ(s->broadcast_recipients[0].lid, J("456@lid"));
  EXPECT_EQ(s->broadcast_recipients[0].pn, J("123@s.whatsapp.net"));
  EXPECT_EQ(s->broadcast_recipients[1].pn, J("124@s.whatsapp.net"));
  EXPECT_EQ(s->broadcast_recipients[1].lid, J("457@lid"));
}

TEST(ParseMessageSourceTest, ChannelAndBot) {
  // A channel has no separate author in the stanza, so one address serves as both chat and sender.
  Node channel = Msg({{"from", J("1234@newsletter")}});
  auto c = ParseMessageSource(channel, kOwn, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->chat, J("1234@newsletter"));
  EXPECT_EQ(c->sender, J("1234@newsletter"));

  // A bot's own address gives the sender but not the chat. The chat comes from the meta child, and
  // its device is dropped: 123:4 becomes 123.
  Node bot = Msg({{"from", J("867051314767696@bot")}},
                 Nodes{Node{"meta", {{"target_chat_jid", J("123:4@s.whatsapp.net")}}, {}}});
  auto b = ParseMessageSource(bot, kOwn, true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->sender, J("867051314767696@bot"));
  EXPECT_EQ(b->chat, J("123@s.whatsapp.net"));
}

TEST(ParseMessageInfoTest, AttributesAndChildren) {
  // Attributes and children fill different parts of the result. The edit attribute of the message
  // and the edit attribute of the bot child have the same name but different values, so mixing
  // them up would show. The multicast child carries nothing, and its presence alone sets the flag.
  Node n = Msg({{"from", J("456:3@lid")},
                {"notify", std::string("Ann")},
                {"type", std::string("media")},
                {"edit", std::string("1")},
                {"server_id", std::string("77")},
                {"category", std::string("peer")}},
               Nodes{Node{"bot", {{"edit", std::string("last")}, {"edit_target_id", std::string("T1")},
                                  {"sender_timestamp_ms", std::string("1700000000123")}}, {}},
                     Node{"meta", {{"target_id", std::string("X")}, {"thread_msg_id", std::string("TH")}}, {}},
                     Node{"multicast", {}, {}},
                     Node{"enc", {{"mediatype", std::string("image")}}, Bytes{1}}});
  std::vector<std::string> warnings;
  auto info = ParseMessageInfo(n, kOwn, &warnings);
  ASSERT_TRUE(info) << info.error().Text();
  // A child that fails to parse adds a warning instead of an error, so success alone would not
  // prove that the children were read.
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(info->id, "ID1");
  EXPECT_EQ(info->server_id, 77);
  EXPECT_EQ(info->push_name, "Ann");
  EXPECT_EQ(info->type, "media");
  EXPECT_EQ(info->edit, "1");
  EXPECT_EQ(info->category, "peer");
  // The t attribute is in whole seconds, unlike the bot child's sender_timestamp_ms.
  EXPECT_EQ(info->timestamp, Time(std::chrono::seconds(1700000000)));
  EXPECT_EQ(info->msg_bot_info.edit_type, "last");
  EXPECT_EQ(info->msg_bot_info.edit_target_id, "T1");
  EXPECT_EQ(info->msg_meta_info.target_id, "X");
  EXPECT_EQ(info->msg_meta_info.thread_message_id, "TH");
  EXPECT_TRUE(info->multicast);
  EXPECT_EQ(info->media_type, "image");
}

TEST(ParseMessageInfoTest, BadBotChildIsLoggedNotFatal) {
  // Unlike the bot child in the test above, this one has an edit type but neither a target id nor
  // a timestamp. The message must still be delivered, with one warning that names its id.
  Node n = Msg({{"from", J("456:3@lid")}}, Nodes{Node{"bot", {{"edit", std::string("inner")}}, {}}});
  std::vector<std::string> warnings;
  auto info = ParseMessageInfo(n, kOwn, &warnings);
  ASSERT_TRUE(info);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Failed to parse <bot> node in ID1: ")) << warnings[0];
}

TEST(ParseMessageInfoTest, MissingIDOrTimeFails) {
  // Built without the helper, which would add the id and the time. The call also leaves out the
  // warnings list, which is optional.
  Node n{"message", {{"from", J("456:3@lid")}}, {}};
  EXPECT_FALSE(ParseMessageInfo(n, kOwn));
}

TEST(PaddingTest, PadRules) {
  // The low four bits of the second argument give the count, and each added byte holds that count:
  // 0x23 gives 3, so three bytes of 3 follow the 9. A count of 0 is replaced by 15, so a padded
  // message always ends in a count from 1 to 15.
  EXPECT_EQ(PadMessage(Bytes{9}, 0x23), (Bytes{9, 3, 3, 3}));
  EXPECT_EQ(PadMessage(Bytes{}, 0xf0).size(), 15u) << "low bits 0 pad 15";
}

// Every one of the n padding bytes must be n; the plaintext before them is
// not looked at.
TEST(PaddingTest, UnpadChecksEveryPaddingByte) {
  // The error member is read just for rows without an unpadded value, so rows that succeed leave
  // it at its default.
  struct Case {
    const char* name;
    Bytes plaintext;
    int version;
    std::optional<Bytes> unpadded;  // none: refused
    Error error{};
  };
  // The last byte is the count. For {3, 3, 3, 3} it is 3, so three bytes go and the first 3 stays
  // as body. For {2, 2} nothing remains, which is a valid empty message, while an empty input is
  // refused with an error of its own. For {7, 9} the count 9 exceeds the two bytes there are.
  const Case cases[] = {
      {"three bytes of 3", Bytes{7, 3, 3, 3}, 2, Bytes{7}},
      {"a body that looks like padding", Bytes{3, 3, 3, 3}, 2, Bytes{3}},
      {"all padding", Bytes{2, 2}, 2, Bytes{}},
      {"the first of three differs", Bytes{7, 9, 3, 3}, 2, std::nullopt, kErrPlaintextPadding},
      {"the middle of three differs", Bytes{7, 2, 3}, 2, std::nullopt, kErrPlaintextPadding},
      {"the first of fifteen differs",
       [] {
         // Sixteen bytes with a count of 15 leave b[0] as the body, so b[1] is the padding byte
         // farthest from the end. A check that stopped early would miss it.
         Bytes b(16, 15);
         b[1] = 14;
         return b;
       }(),
       2, std::nullopt, kErrPlaintextPadding},
      {"a zero count", Bytes{7, 0}, 2, std::nullopt, kErrPlaintextPadding},
      {"longer than the plaintext", Bytes{7, 9}, 2, std::nullopt, kErrPlaintextPadding},
      {"empty", Bytes{}, 2, std::nullopt, kErrPlaintextEmpty},
      {"v3 is not padded", Bytes{7, 9}, 3, Bytes{7, 9}},
  };
  for (const Case& c : cases) {
    // Names the row in any failure below, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    Result<Bytes> got = UnpadMessage(c.plaintext, c.version);
    if (c.unpadded) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.unpadded);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(c.error)) << got.error().Text();
    }
  }
}

TEST(BufferedEventHashTest, MatchesSHA256OfTheLayout) {
  // The hashed bytes are the ciphertext, then a zero byte before each label, then two closing zero
  // bytes: 3 + 1 + 6 + 1 + 9 + 2 = 22 here. The separators keep neighbouring labels from running
  // together.
  Bytes ct{1, 2, 3};
  std::string_view labels[] = {"prekey", "456:3@lid"};
  // The zero bytes are built with a count because a "\0" literal would be read as an empty C
  // string and add nothing.
  std::string layout = std::string("\x01\x02\x03", 3) + std::string(1, '\0') + "prekey" +
                       std::string(1, '\0') + "456:3@lid" + std::string(2, '\0');
  std::array<std::uint8_t, 32> want{};
  SHA256(reinterpret_cast<const unsigned char*>(layout.data()), layout.size(), want.data());
  EXPECT_EQ(BufferedEventHash(ct, labels), want);
}

TEST(MessageSecretKeyTest, MatchesHKDFComputedWithOpenSSL) {
  Bytes secret(32, 0x11);
  JID original = J("123:4@s.whatsapp.net");
  JID modifier = J("456:2@lid");
  auto [key, additional] = MessageSecretKey("", original, modifier, "MSGID", secret);
  // The derivation info joins the message id and both addresses without their devices, so 123:4
  // enters as 123 and 456:2 as 456. The use case passed above is empty and adds nothing.
  std::string info = std::string("MSGID") + "123@s.whatsapp.net" + "456@lid";
  std::array<std::uint8_t, 32> want{};
  // In and out parameter: it tells OpenSSL how much room there is, and so how many key bytes to
  // derive.
  std::size_t len = want.size();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  ASSERT_TRUE(pctx);
  ASSERT_EQ(EVP_PKEY_derive_init(pctx), 1);
  // No salt is set, so the expected key is HKDF-SHA256 with an empty salt, in OpenSSL's default
  // extract-then-expand mode.
  ASSERT_EQ(EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha256()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set1_hkdf_key(pctx, secret.data(), static_cast<int>(secret.size())), 1);
  ASSERT_EQ(EVP_PKEY_CTX_add1_hkdf_info(pctx, reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())),
            1);
  ASSERT_EQ(EVP_PKEY_derive(pctx, want.data(), &len), 1);
  EVP_PKEY_CTX_free(pctx);
  EXPECT_EQ(key, Bytes(want.begin(), want.end()));
  // Unlike the derivation info, the additional data keeps the modifier's device, and a zero byte
  // separates it from the message id.
  std::string aad = std::string("MSGID") + std::string(1, '\0') + "456:2@lid";
  EXPECT_EQ(additional, Bytes(aad.begin(), aad.end()));
  // The additional data depends on the use case: with "Other" it must be empty though all other
  // inputs are the same.
  EXPECT_TRUE(MessageSecretKey("Other", original, modifier, "MSGID", secret).additional_data.empty());
}

TEST(AckTest, Shapes) {
  Node msg{"message",
           {{"from", J("120363@g.us")}, {"id", std::string("A")}, {"participant", J("456:1@lid")},
            {"type", std::string("text")}},
           {}};
  // An ack goes back where the stanza came from, so from turns into to, and the stanza's tag
  // becomes the class. An error code of 0 means no error attribute at all, while 487 below is
  // written as decimal text.
  Node ack = BuildAck(msg, 0);
  EXPECT_EQ(ack.tag, "ack");
  EXPECT_EQ(ack.attrs.Find("class")->ToString(), "message");
  EXPECT_EQ(ack.attrs.Find("to")->ToString(), "120363@g.us");
  EXPECT_EQ(ack.attrs.Find("participant")->ToString(), "456:1@lid");
  EXPECT_EQ(ack.attrs.Find("type"), nullptr) << "no type on a message's ack";
  EXPECT_EQ(ack.attrs.Find("error"), nullptr);
  EXPECT_EQ(BuildAck(msg, 487).attrs.Find("error")->ToString(), "487");

  Node receipt{"receipt", {{"from", J("456@lid")}, {"id", std::string("B")}, {"type", std::string("read")}}, {}};
  EXPECT_EQ(BuildAck(receipt, 0).attrs.Find("type")->ToString(), "read") << "a receipt's type is copied";
}

TEST(ReceiptTest, DeliveryTypes) {
  // For someone else's message the flag alone picks between no type and "inactive". For our own
  // message the answer is "sender", unless the message type is peer_msg, which is then used as the
  // receipt type.
  MessageInfo other;
  EXPECT_EQ(DeliveryReceiptType(other, true), "");
  EXPECT_EQ(DeliveryReceiptType(other, false), "inactive");
  MessageInfo own;
  own.source.is_from_me = true;
  EXPECT_EQ(DeliveryReceiptType(own, true), "sender");
  own.type = "peer_msg";
  EXPECT_EQ(DeliveryReceiptType(own, true), "peer_msg");
}

TEST(ReceiptTest, ReadReceiptWithListAndParticipant) {
  std::vector<std::string> ids{"A", "B", "C"};
  // The first id goes on the receipt itself and the rest go into a single list child: A on top, B
  // and C below. The participant loses its device, 456:3 becoming 456.
  auto node = BuildReadReceipt(ids, Time(std::chrono::seconds(5)), J("120363@g.us"), J("456:3@lid"), "read", false);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->attrs.Find("id")->ToString(), "A");
  EXPECT_EQ(node->attrs.Find("type")->ToString(), "read");
  EXPECT_EQ(node->attrs.Find("t")->ToString(), "5");
  EXPECT_EQ(node->attrs.Find("participant")->ToString(), "456@lid");
  const Nodes& list = node->GetChildren();
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(list[0].GetChildren().size(), 2u);
  EXPECT_EQ(list[0].GetChildren()[1].attrs.Find("id")->ToString(), "C");

  // In a direct chat the participant is left out even though a sender is given, since the chat
  // already names that person. The final flag turns "read" into "read-self".
  auto direct = BuildReadReceipt(ids, Time{}, J("456@lid"), J("456:3@lid"), "read", true);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->attrs.Find("participant"), nullptr);
  EXPECT_EQ(direct->attrs.Find("type")->ToString(), "read-self");
  EXPECT_TRUE(BuildReadReceipt({}, Time{}, J("456@lid"), JID{}, "read", false).error().Is(kErrNoMessageIDs));
}

TEST(ParseReceiptTest, ListAndGrouped) {
  // The reverse of the read receipt layout: the id on top comes first, then the list items in
  // their order.
  Node list{"receipt",
            {{"from", J("456:3@lid")}, {"id", std::string("A")}, {"t", std::string("10")},
             {"type", std::string("read")}},
            Nodes{Node{"list", {}, Nodes{Node{"item", {{"id", std::string("B")}}, {}},
                                         Node{"item", {{"id", std::string("C")}}, {}}}}}};
  auto r = ParseReceipt(list, kOwn);
  ASSERT_TRUE(r);
  // std::get throws if the variant holds the other kind, so this line also checks that a receipt
  // with an id is parsed as a single one.
  auto& one = std::get<events::Receipt>(*r);
  EXPECT_EQ(one.message_ids, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(one.type.value, "read");

  Node grouped{"receipt", {{"from", J("120363@g.us")}, {"t", std::string("10")}}, {}};
  auto g = ParseReceipt(grouped, kOwn);
  ASSERT_FALSE(g) << "a grouped receipt without participants";
  // Only the content changes between the two calls, so the participants child is what turns the
  // failure into a grouped receipt. The message id sits in that child's key attribute, which is
  // why the outer node needs none.
  grouped.content = Nodes{Node{"participants", {{"key", std::string("M")}}, {}}};
  auto g2 = ParseReceipt(grouped, kOwn);
  ASSERT_TRUE(g2);
  EXPECT_EQ(std::get<GroupedReceipt>(*g2).participants.size(), 1u);

  Node bad{"receipt", {{"from", J("456:3@lid")}, {"t", std::string("10")}}, {}};
  EXPECT_FALSE(ParseReceipt(bad, kOwn)) << "id required";
}

TEST(UnwrapTest, EphemeralViewOnceImage) {
  auto raw = std::make_shared<WAWebProtobufsE2E::Message>();
  // Two wrappers surround the image, and unwrapping has to peel both and set a flag for each. The
  // message secret is set on the outermost message only, so it would be lost if the context were
  // not carried inward.
  raw->mutable_ephemeralmessage()->mutable_message()->mutable_viewoncemessagev2()->mutable_message()
      ->mutable_imagemessage()->set_caption("hi");
  raw->mutable_messagecontextinfo()->set_messagesecret("S");
  events::Message event;
  event.raw_message = raw;
  // Reads raw_message, so that must be set first. The result is left in message.
  event.UnwrapRaw();
  EXPECT_TRUE(event.is_ephemeral);
  EXPECT_TRUE(event.is_view_once);
  EXPECT_TRUE(event.is_view_once_v2);
  EXPECT_FALSE(event.is_view_once_v2_extension);
  EXPECT_EQ(event.message->imagemessage().caption(), "hi");
  EXPECT_EQ(event.message->messagecontextinfo().messagesecret(), "S") << "context copied from the raw message";
}

TEST(UnwrapTest, DeviceSentWithoutInnerIsPlain) {
  auto raw = std::make_shared<WAWebProtobufsE2E::Message>();
  // The wrapper names a destination but holds no message. Unwrapping it would lose the
  // conversation beside it, so it must be left alone and no device-sent data recorded.
  raw->mutable_devicesentmessage()->set_destinationjid("123@s.whatsapp.net");
  raw->set_conversation("x");
  events::Message event;
  event.raw_message = raw;
  event.UnwrapRaw();
  EXPECT_FALSE(event.info.device_sent_meta);
  EXPECT_EQ(event.message->conversation(), "x");

  // The outer conversation "x" is still set, so reading "inner" shows that the wrapped message
  // won. A fresh event is used because the first one shares this raw message and has already been
  // unwrapped.
  raw->mutable_devicesentmessage()->mutable_message()->set_conversation("inner");
  raw->mutable_devicesentmessage()->set_phash("2:abc");
  events::Message again;
  again.raw_message = raw;
  again.UnwrapRaw();
  ASSERT_TRUE(again.info.device_sent_meta);
  EXPECT_EQ(again.info.device_sent_meta->destination_jid, "123@s.whatsapp.net");
  EXPECT_EQ(again.info.device_sent_meta->phash, "2:abc");
  EXPECT_EQ(again.message->conversation(), "inner");
}

}  // namespace
}  // namespace rw::client
