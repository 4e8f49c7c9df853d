/*
 * Checks the generated message types against wire bytes made by hand. A small chainable writer
 * builds nested messages from field numbers and values, and a test parses the result into a
 * generated type. Two tests serialize again and expect the input back byte for byte, which shows
 * that undeclared fields are carried along. The other checks read declared fields through their
 * accessors, or expect a parse to fail when a required part is left out.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/proto/e2e.pb.h"
#include "client/proto/web.pb.h"

namespace {

// A minimal protobuf writer, so that the inputs are built independently of the
// library under test and may hold fields that the schema does not declare.
class Wire {
 public:
  // Writes the value as a plain unsigned varint, without zigzag. Returning the writer itself is
  // what lets the cases chain their fields.
  Wire& Varint(int field, std::uint64_t v) {
    Tag(field, 0);
    PutVarint(v);
    return *this;
  }
  // The length counts bytes and comes before the payload; an empty string still writes its tag and
  // a zero length.
  Wire& Bytes(int field, const std::string& v) {
    Tag(field, 2);
    PutVarint(v.size());
    out_ += v;
    return *this;
  }
  // A nested message looks just like a byte string on the wire, so the inner writer's bytes are
  // copied as they stand at the time of the call.
  Wire& Message(int field, const Wire& inner) { return Bytes(field, inner.out_); }
  Wire& Fixed32(int field, std::uint32_t v) {
    Tag(field, 5);
    // Lowest byte first, as protobuf wants fixed-width fields: 0xdeadbeef goes out as ef be ad de.
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  const std::string& str() const { return out_; }

 private:
  void Tag(int field, int wire_type) {
    // The wire type takes the low three bits. Field 3 with type 2 gives 26, one byte; field 17
    // with type 2 gives 138, which already needs two.
    PutVarint((static_cast<std::uint64_t>(field) << 3) | wire_type);
  }
  void PutVarint(std::uint64_t v) {
    // Seven bits go into each byte, lowest group first, and the high bit says that more follow.
    // 300 becomes ac 02. Zero skips the loop and still writes its one byte.
    while (v >= 0x80) {
      out_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  std::string out_;
};

// Leaves the parsed message in `msg` for further checks by the caller. EXPECT is used because
// gtest's ASSERT macros need a function that returns void.
template <class M>
std::string Reencode(const std::string& in, M& msg) {
  EXPECT_TRUE(msg.ParseFromString(in));
  std::string out;
  EXPECT_TRUE(msg.SerializeToString(&out));
  return out;
}

// Each input lists its fields in number order with the undeclared ones last,
// which is the order protobuf writes them back in.
TEST(E2ESchemaTest, UnknownFieldsSurviveReencoding) {
  const std::string key(32, '\x07');
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Type 99 stands last in its own message, so it comes back in the same place whether it is kept
  // as a value or as an unknown field. The packed list in the last case holds 1, 2 and 131, the
  // latter in two bytes: 83 01 is 3 + 128.
  const std::vector<Case> cases = {
      {"only carried-only fields",
       Wire()
           .Message(5, Wire().Varint(1, 0x3fffffff).Bytes(11, "Mossharbor Quay"))
           .Message(66, Wire().Bytes(1, "https://x/y").Varint(200, 5))
           .Message(131, Wire().Fixed32(3, 0xdeadbeef))
           .str()},
      {"image with an unknown nested field and an unknown top-level field",
       Wire()
           .Message(3, Wire()
                           .Bytes(1, "https://media/x")
                           .Bytes(2, "image/jpeg")
                           .Bytes(3, "caption")
                           .Bytes(4, key)
                           .Varint(5, 123456)
                           .Bytes(8, key)
                           .Bytes(9, key)
                           .Bytes(11, "/v/t62/abc?x=1")
                           .Bytes(16, "\xff\xd8")
                           .Message(17, Wire().Bytes(1, "QUOTED").Varint(25, 86400))
                           .Varint(99, 1)
                           .Bytes(150, "nested unknown"))
           .Varint(250, 42)
           .str()},
      {"ephemeral wrapper around extended text",
       Wire()
           .Message(40, Wire().Message(
                            1, Wire().Message(6, Wire().Bytes(1, "hi").Message(
                                                     17, Wire().Varint(25, 604800).Varint(90, 1)))))
           .str()},
      {"protocol message whose type is an unknown enum value",
       Wire()
           .Message(
               12,
               Wire()
                   .Message(1, Wire().Bytes(1, "123@s.whatsapp.net").Varint(2, 1).Bytes(3, "ID"))
                   .Varint(2, 99))
           .str()},
      {"history sync notification with an unknown field",
       Wire()
           .Message(
               12,
               Wire().Varint(2, 5).Message(
                   6,
                   Wire().Bytes(5, "/hist").Varint(6, 3).Bytes(14, "handle").Bytes(15, "carried")))
           .str()},
      {"app state key share with packed device indexes",
       Wire()
           .Message(12, Wire().Message(
                            7, Wire().Message(
                                   1, Wire()
                                          .Message(1, Wire().Bytes(1, "kid"))
                                          .Message(2, Wire().Bytes(1, key).Message(
                                                          2, Wire().Varint(1, 7).Bytes(
                                                                 3, "\x01\x02\x83\x01"))))))
           .str()},
  };
  for (const Case& c : cases) {
    // Adds the case's name to failures in this round, also to those raised inside Reencode.
    SCOPED_TRACE(c.name);
    WAWebProtobufsE2E::Message msg;
    EXPECT_EQ(Reencode(c.bytes, msg), c.bytes);
  }
}

TEST(E2ESchemaTest, DeclaredFieldsReadBack) {
  // The ephemeral wrapper keeps the inner expiration; the image's media fields
  // land on the numbers the media code reads.
  WAWebProtobufsE2E::Message msg;
  // ASSERT ends the test here, since reading fields after a failed parse would only add misleading
  // failures.
  ASSERT_TRUE(msg.ParseFromString(
      Wire()
          .Message(3, Wire()
                          .Bytes(4, "plainhash")
                          .Varint(5, 77)
                          .Bytes(8, "mk")
                          .Bytes(9, "enchash")
                          .Bytes(11, "/dp"))
          .Message(
              40, Wire().Message(1, Wire().Message(6, Wire().Message(17, Wire().Varint(25, 3600)))))
          .str()));
  const auto& image = msg.imagemessage();
  EXPECT_EQ(image.filesha256(), "plainhash");
  EXPECT_EQ(image.filelength(), 77u);
  EXPECT_EQ(image.mediakey(), "mk");
  EXPECT_EQ(image.fileencsha256(), "enchash");
  EXPECT_EQ(image.directpath(), "/dp");
  EXPECT_EQ(msg.ephemeralmessage().message().extendedtextmessage().contextinfo().expiration(),
            3600u);
  // An absent string reads as empty through its accessor, so only the has_ call can tell that the
  // field was not sent.
  EXPECT_FALSE(msg.has_conversation());
}

TEST(E2ESchemaTest, WebMessageInfoKeepsUnknownFieldsAndRequiresKey) {
  // Field 300 is the undeclared one and stands last. "PARENT" lies two messages deep, at 59, then
  // 1, then 3.
  const std::string with_key =
      Wire()
          .Message(1, Wire().Bytes(1, "chat@g.us").Bytes(3, "ABC"))
          .Message(2, Wire().Bytes(1, "hello"))
          .Varint(3, 1700000000)
          .Bytes(19, "Quay")
          .Message(59, Wire().Message(1, Wire().Bytes(3, "PARENT")).Varint(2, 4))
          .Varint(300, 9)
          .str();
  WAWebProtobufsWeb::WebMessageInfo info;
  EXPECT_EQ(Reencode(with_key, info), with_key);
  EXPECT_EQ(info.message().conversation(), "hello");
  EXPECT_EQ(info.commentmetadata().commentparentkey().id(), "PARENT");

  WAWebProtobufsWeb::WebMessageInfo keyless;
  // The bytes are well-formed, but a protobuf parse also fails when a required field is missing,
  // here the key in field 1.
  EXPECT_FALSE(keyless.ParseFromString(Wire().Bytes(19, "Quay").str()));
}

}  // namespace
