/*
 * Checks the message conversions with hand-built protobuf messages: reading text and context, the
 * round trip through a native payload, the shaping of forwards, quotes and timers, and time
 * formatting. Messages are often compared in serialized form, so that a leftover field or wrapper
 * fails the test as well as a wrong value. The time test changes the process-wide TZ variable and
 * relies on its fixture to put it back.
 */
#include "sidecar/payload.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <ctime>

#include "common/bytes.h"

namespace rw::sidecar {
namespace {

using client::JID;
using client::events::Message;
using WAWebProtobufsE2E::ContextInfo;

JID J(std::string_view text) { return client::ParseJID(text).value(); }

// A parse failure is recorded but does not stop the caller, which goes on with whatever was
// parsed.
E2EMessage Parse(const std::string& bytes) {
  E2EMessage m;
  EXPECT_TRUE(m.ParseFromString(bytes));
  return m;
}

TEST(ContentTest, TextAndMediaKindByFirstMatchingRow) {
  struct Case {
    const char* name;
    E2EMessage message;
    std::optional<std::string> content;
    std::optional<std::string> kind;
  };
  std::vector<Case> cases;
  // Builds the message in place through the given function, so each row sets just the parts it is
  // about.
  auto add = [&](const char* name, auto fill, std::optional<std::string> content,
                 std::optional<std::string> kind) {
    E2EMessage m;
    fill(m);
    cases.push_back({name, std::move(m), std::move(content), std::move(kind)});
  };
  add("conversation", [](E2EMessage& m) { m.set_conversation("hi"); }, "hi", std::nullopt);
  add("empty conversation falls through to extended text",
      [](E2EMessage& m) {
        m.set_conversation("");
        m.mutable_extendedtextmessage()->set_text("ext");
      },
      "ext", std::nullopt);
  // The part is present but has no caption, so the expected content is an empty string rather than
  // none.
  add("image without caption", [](E2EMessage& m) { m.mutable_imagemessage(); }, "", "image");
  add("video with caption", [](E2EMessage& m) { m.mutable_videomessage()->set_caption("clip"); }, "clip",
      "video");
  add("document with caption", [](E2EMessage& m) { m.mutable_documentmessage()->set_caption("doc"); }, "doc",
      std::nullopt);
  // The extended text is present but empty, so it must not hide the image after it.
  add("empty extended text and an image", [](E2EMessage& m) {
        m.mutable_extendedtextmessage();
        m.mutable_imagemessage()->set_caption("pic");
      },
      "pic", "image");
  add("something else", [](E2EMessage& m) { m.mutable_protocolmessage(); }, std::nullopt, std::nullopt);
  for (const Case& c : cases) {
    MessageContent got = ContentFromMessage(&c.message);
    EXPECT_EQ(got.content, c.content) << c.name;
    EXPECT_EQ(got.media_kind, c.kind) << c.name;
  }
  // A null message is accepted and simply has no content.
  EXPECT_EQ(ContentFromMessage(nullptr).content, std::nullopt);
}

TEST(ContextTest, SetOnTextMediaAndRefusedElsewhere) {
  ContextInfo context;
  context.set_stanzaid("M1");
  context.set_expiration(86400);

  E2EMessage text;
  text.set_conversation("hello");
  // An Error is false when nothing went wrong, so this asserts success.
  ASSERT_FALSE(SetMessageContext(text, context));
  // The text has moved to the extended text, and the conversation field must be gone, not merely
  // empty.
  EXPECT_FALSE(text.has_conversation());
  EXPECT_EQ(text.extendedtextmessage().text(), "hello");
  EXPECT_EQ(MessageContext(text)->stanzaid(), "M1");
  EXPECT_EQ(MessageExpiration(text), 86400);

  E2EMessage image;
  image.mutable_imagemessage()->set_caption("c");
  ASSERT_FALSE(SetMessageContext(image, context));
  EXPECT_EQ(image.imagemessage().contextinfo().stanzaid(), "M1");

  // Reading the context must not create one: an extended text that never had any gives null and no
  // timer.
  E2EMessage plain;
  plain.mutable_extendedtextmessage()->set_text("no context");
  EXPECT_EQ(MessageContext(plain), nullptr);
  EXPECT_EQ(MessageExpiration(plain), std::nullopt);

  // A protocol message has none of the four parts that can carry a context.
  E2EMessage other;
  other.mutable_protocolmessage();
  EXPECT_EQ(SetMessageContext(other, context).Text(),
            "message type does not support MossHarbor context metadata");
}

// A payload carries the message exactly as it came, including fields this
// client does not know, and decodes to the unwrapped message.
TEST(NativePayloadTest, RoundTripKeepsUnknownFieldsAndUnwraps) {
  E2EMessage inner;
  inner.set_conversation("inside");
  E2EMessage raw;
  *raw.mutable_ephemeralmessage()->mutable_message() = inner;
  std::string bytes = raw.SerializeAsString();
  // Appended by hand after serializing, because the generated class has no setter for a field it
  // does not know.
  bytes += std::string("\xf8\xff\x03\x07", 4);  // field 65535, varint 7: unknown here

  Message event;
  event.raw_message = std::make_shared<E2EMessage>(Parse(bytes));
  // Fills the event's unwrapped message. The raw one must still be what NativeFromEvent stores, or
  // the wrapper would be missing from the bytes compared below.
  event.UnwrapRaw();
  event.info.id = "3EB0AA";
  event.info.source.chat = J("120363001@g.us");
  event.info.source.sender = J("5511888:3@s.whatsapp.net");
  event.info.source.is_group = true;
  event.info.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1765000000));

  auto native = NativeFromEvent(event);
  ASSERT_TRUE(native) << native.error().Text();
  // Comparing the whole JSON text also fixes the key names, their order and the sender's device
  // suffix ":3", which the host gets back unchanged.
  EXPECT_EQ(boost::json::serialize(native->ToJson()),
            R"({"providerId":"ravenwire","codecVersion":1,"payload":{"rawMessageBase64":")" +
                Base64Encode(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) +
                R"(","chat":"120363001@g.us","sender":"5511888:3@s.whatsapp.net","messageId":"3EB0AA",)"
                R"("timestamp":1765000000,"fromMe":false,"isGroup":true}})");

  auto decoded = DecodeNative(*native);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  // The payload holds the wrapped message, so finding the conversation at the top level shows that
  // decoding removed the ephemeral wrapper.
  EXPECT_EQ(decoded->first->conversation(), "inside");
  EXPECT_EQ(decoded->second.message_id, "3EB0AA");
}

TEST(NativePayloadTest, RefusalsHaveTheirTexts) {
  NativeMessagePayload good;
  good.provider_id = "ravenwire";
  good.codec_version = 1;
  // The tag byte 0x0a announces a field with a length, then come the length 1 and one byte. The
  // "not a message" row below claims length 5 with a single byte following, so parsing runs out of
  // input.
  good.payload.raw_message_base64 = Base64Encode(Bytes{0x0a, 0x01, 'x'});  // conversation "x"
  // Confirms that the starting payload is accepted, so each refusal below comes from the one thing
  // its row changes.
  ASSERT_TRUE(DecodeNative(good));

  struct Case {
    const char* name;
    std::string provider;
    std::int64_t version;
    std::string raw;
    const char* error;
  } cases[] = {
      {"other provider", "elsewhere", 1, good.payload.raw_message_base64,
       "incompatible Ravenwire native payload"},
      {"codec 2", "ravenwire", 2, good.payload.raw_message_base64, "incompatible Ravenwire native payload"},
      {"not base64", "ravenwire", 1, "!!!", "decode native message: "},
      {"not a message", "ravenwire", 1, Base64Encode(Bytes{0x0a, 0x05, 'x'}), "unmarshal native message: "},
  };
  for (const Case& c : cases) {
    NativeMessagePayload p = good;
    p.provider_id = c.provider;
    p.codec_version = c.version;
    p.payload.raw_message_base64 = c.raw;
    auto got = DecodeNative(p);
    ASSERT_FALSE(got) << c.name;
    // Only the start is compared: for the decoding errors the rest is detail from the step that
    // failed.
    EXPECT_TRUE(got.error().Text().starts_with(c.error)) << c.name << ": " << got.error().Text();
  }
}

// Builds a payload by hand instead of through NativeFromEvent, so a test can choose the id and
// sender freely. Chat, timestamp and the flags keep their defaults, which the functions tested
// here do not read.
NativeMessagePayload PayloadOf(const E2EMessage& m, std::string id, std::string sender) {
  NativeMessagePayload p;
  p.provider_id = "ravenwire";
  p.codec_version = 1;
  std::string bytes = m.SerializeAsString();
  p.payload.raw_message_base64 = Base64Encode(AsBytes(bytes));
  p.payload.message_id = std::move(id);
  p.payload.sender = std::move(sender);
  return p;
}

// A forward keeps the message and replaces its whole context by the score
// and the flag; a quote and a timer go into the context, and the timer wraps
// the message.
TEST(SendOptionsTest, ForwardQuoteAndTimerShapeTheMessage) {
  E2EMessage forwarded_before;
  auto* ext = forwarded_before.mutable_extendedtextmessage();
  ext->set_text("news");
  // The score should rise from 3 to 4, while the stanza id set next stands for the old context
  // that a forward must drop.
  ext->mutable_contextinfo()->set_forwardingscore(3);
  ext->mutable_contextinfo()->set_stanzaid("QUOTED-EARLIER");
  // Forwarded from inside an ephemeral wrapper: the forward sends the inner message.
  E2EMessage wrapped;
  *wrapped.mutable_ephemeralmessage()->mutable_message() = forwarded_before;
  auto forward = ForwardedMessage(PayloadOf(wrapped, "F1", "1@s.whatsapp.net"));
  ASSERT_TRUE(forward) << forward.error().Text();
  E2EMessage want;
  want.mutable_extendedtextmessage()->set_text("news");
  want.mutable_extendedtextmessage()->mutable_contextinfo()->set_forwardingscore(4);
  want.mutable_extendedtextmessage()->mutable_contextinfo()->set_isforwarded(true);
  // Equal bytes show at once that the wrapper and the old stanza id are gone and that nothing else
  // was added.
  EXPECT_EQ(forward->SerializeAsString(), want.SerializeAsString());

  // A plain conversation with no earlier score: it must become an extended text to hold a context,
  // and the score starts at 1.
  E2EMessage first;
  first.set_conversation("first time");
  auto once = ForwardedMessage(PayloadOf(first, "F2", "1@s.whatsapp.net"));
  ASSERT_TRUE(once);
  EXPECT_EQ(once->extendedtextmessage().contextinfo().forwardingscore(), 1u);

  // A sticker has no place for a context here, so the forward is refused rather than sent without
  // its flag.
  E2EMessage sticker;
  sticker.mutable_stickermessage();
  EXPECT_EQ(ForwardedMessage(PayloadOf(sticker, "F3", "1@s.whatsapp.net")).error().Text(),
            "message type does not support MossHarbor context metadata");

  E2EMessage quoted;
  quoted.set_conversation("question?");
  E2EMessage reply;
  reply.set_conversation("answer");
  SendOptions options;
  options.quoted = PayloadOf(quoted, "Q1", "5550001:2@s.whatsapp.net");
  options.ephemeral_expiration = 86400;
  ASSERT_FALSE(ApplySendOptions(reply, options));
  ASSERT_TRUE(reply.has_ephemeralmessage());
  // The wrapper is outermost, and quote and timer are both found in the context of the message
  // inside it.
  const E2EMessage& inner = reply.ephemeralmessage().message();
  EXPECT_EQ(inner.extendedtextmessage().text(), "answer");
  const ContextInfo& context = inner.extendedtextmessage().contextinfo();
  EXPECT_EQ(context.stanzaid(), "Q1");
  // The participant is the sender stored in the payload, with its device part ":2" kept.
  EXPECT_EQ(context.participant(), "5550001:2@s.whatsapp.net");
  // The quoted message is embedded as it was: its conversation is not turned into an extended
  // text, unlike that of the reply.
  EXPECT_EQ(context.quotedmessage().SerializeAsString(), quoted.SerializeAsString());
  EXPECT_EQ(context.expiration(), 86400u);

  E2EMessage plain;
  plain.set_conversation("no options");
  SendOptions ignored;
  // A timer of zero or less is ignored, so the message gets neither a wrapper nor a context and
  // stays a plain conversation.
  ignored.ephemeral_expiration = -5;
  ASSERT_FALSE(ApplySendOptions(plain, ignored));
  EXPECT_EQ(plain.conversation(), "no options");

  E2EMessage bad_quote;
  bad_quote.set_conversation("x");
  SendOptions refused;
  refused.quoted = PayloadOf(quoted, "Q2", "1@s.whatsapp.net");
  // Just the version is wrong, which shows that ApplySendOptions passes on the error from decoding
  // the quote.
  refused.quoted->codec_version = 2;
  EXPECT_EQ(ApplySendOptions(bad_quote, refused).Text(), "incompatible Ravenwire native payload");
}

// Lets a test switch the local time zone and restores the earlier one afterwards, since TZ belongs
// to the whole process and would otherwise leak into later tests.
class ZoneTest : public ::testing::Test {
 protected:
  // tzset has to follow the change, because localtime_r is not required to read TZ again by
  // itself.
  void SetTZ(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  void TearDown() override {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Read when the fixture is constructed, before the test body can call SetTZ. No value means TZ
  // was not set, so TearDown removes it instead of setting it to an empty text, which can mean
  // something else.
  std::optional<std::string> old_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ"))
                                                      : std::nullopt;
};

TEST_F(ZoneTest, RFC3339InTheLocalZone) {
  using namespace std::chrono;
  const system_clock::time_point t(seconds(1765000000));  // 2025-12-06T05:46:40Z
  SetTZ("UTC0");
  EXPECT_EQ(FormatRFC3339(t), "2025-12-06T05:46:40Z");
  // 250 ms prints as ".25": trailing zeros of the fraction are dropped.
  EXPECT_EQ(FormatRFC3339(t + milliseconds(250)), "2025-12-06T05:46:40.25Z");
  // A TZ offset is what must be added to local time to reach UTC, so its sign is the reverse of
  // the printed one: "-05:30" here comes out as "+05:30".
  SetTZ("XYZ-05:30");  // five and a half hours east of UTC
  EXPECT_EQ(FormatRFC3339(t), "2025-12-06T11:16:40+05:30");
  // Three hours west of UTC, which covers the negative branch: 05:46:40 becomes 02:46:40 with
  // "-03:00".
  SetTZ("ABC3");
  EXPECT_EQ(FormatRFC3339(t), "2025-12-06T02:46:40-03:00");
}

}  // namespace
}  // namespace rw::sidecar
