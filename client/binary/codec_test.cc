/*
 * Pins the byte format of nodes from both sides: fixed bytes are compared with what Marshal
 * writes, and nodes are encoded, decoded and compared again. Marshal puts a flag byte before the
 * body. Unmarshal takes the body alone, so tests that call it strip that byte or build the body by
 * hand, while Unpack and UnmarshalFrame take the whole frame. Broken input is checked by the kind
 * of its error and often by its text. Small helpers make predictable content, and a seeded
 * generator makes random nodes, limited to values the format can give back unchanged.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "client/binary/decoder.h"
#include "client/binary/encoder.h"
#include "client/binary/errors.h"

namespace rw::client::binary {
namespace {

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Gives 3, 0, 7, 4, 1, 8, 5, 2, 9, 6 and then repeats, so neighbouring digits differ and swapped
// nibbles would show.
std::string Digits(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + (i * 7 + 3) % 10));
  return s;
}

// The factor 131 is odd, so 256 steps pass through each byte value once: 7, 138, 13, 144 and so
// on. Shifted or lost bytes therefore change the result.
Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return b;
}

JID Device(std::string user, std::string_view server, std::uint16_t device) {
  JID j = NewJID(user, server);
  j.device = device;
  return j;
}

// Numbers the children, so that a lost or reordered child breaks the comparison.
Nodes Leaves(std::size_t n) {
  Nodes nodes;
  for (std::size_t i = 0; i < n; ++i) nodes.push_back(Node{"item", {{"n", std::to_string(i)}}, {}});
  return nodes;
}

// Encoding of a node "iq" (token 25) whose only content is one value.
Bytes WithValue(const Bytes& value) { return Cat({{0, 248, 2, 25}, value}); }

TEST(CodecTest, DocumentedByteForms) {
  struct Case {
    const char* name;
    Content content;
    Bytes want;  // the value bytes
  };
  // In the "odd nibble" row, "123" becomes the nibbles 1, 2, 3 and a filler F, hence 0x12, 0x3F.
  // The header 130 is 0x80 for an odd length plus 2 packed bytes. "F0A" works the same way under
  // tag 251, giving 0xF0, 0xAF. In the rows that start with 247, the next two bytes are agent and
  // device, and the agent stands for the server.
  const Case cases[] = {
      {"empty string", std::string(), {255, 0}},
      {"token 1", std::string("1"), {85}},
      {"double token", std::string("42"), {238, 82}},
      {"odd nibble", std::string("123"), {255, 130, 0x12, 0x3F}},
      {"even nibble", std::string("1234"), {255, 2, 0x12, 0x34}},
      {"nibble - and .", std::string("-.9"), {255, 130, 0xAB, 0x9F}},
      {"hex", std::string("ABC1"), {251, 2, 0xAB, 0xC1}},
      {"odd hex", std::string("F0A"), {251, 130, 0xF0, 0xAF}},
      {"lower case raw", std::string("abc"), {252, 3, 'a', 'b', 'c'}},
      {"phone device", Device("123", kPhoneServer, 2), {247, 0, 2, 255, 130, 0x12, 0x3F}},
      {"phone", NewJID("123", kPhoneServer), {250, 255, 130, 0x12, 0x3F, 3}},
      {"lid", NewJID("123", kLidServer), {250, 255, 130, 0x12, 0x3F, 118}},
      {"lid device", Device("123", kLidServer, 5), {247, 1, 5, 255, 130, 0x12, 0x3F}},
      {"hosted", NewJID("1", kHostedPhoneServer), {247, 128, 0, 85}},
      {"hosted lid", Device("1", kHostedLidServer, 3), {247, 129, 3, 85}},
      {"server only", NewJID("", kGroupChatServer), {250, 0, 28}},
      {"msgr", Device("1", kMessengerUserServer, 0x0102), {246, 85, 1, 2, 204}},
      {"bytes", Bytes{9, 8}, {252, 2, 9, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node node{"iq", {}, c.content};
    Bytes encoded = Marshal(node);
    EXPECT_EQ(encoded, WithValue(c.want));
    // Skips the flag byte, which Unmarshal does not expect.
    auto decoded = Unmarshal(ByteView(encoded).subspan(1));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    // Raw data in content position always decodes as bytes.
    if (c.want[0] == 252 && std::holds_alternative<std::string>(c.content)) {
      // Changes the expected node, not the result: "abc" goes out as 252, 3, 'a', 'b', 'c', and
      // those bytes do not say whether they were text.
      node.content = ToBytes(std::get<std::string>(c.content));
    }
    EXPECT_EQ(*decoded, node);
  }

  // A 200-digit string is too long to pack.
  Bytes long_digits = Marshal(Node{"iq", {}, Digits(200)});
  // Bytes 0 to 3 are the flag, the list header 248, 2 and the tag, so bytes 4 and 5 are the tag
  // and length of the value.
  EXPECT_EQ(Bytes(long_digits.begin() + 4, long_digits.begin() + 6), (Bytes{252, 200}));
}

TEST(CodecTest, IqWithAttributes) {
  Node node{"iq", {{"id", 1234}, {"type", "get"}, {"skip", ""}, {"none", AttrValue()}}, {}};
  // The list size 5 is one tag plus two key and value pairs. The empty and the unset attribute are
  // left out and not counted.
  EXPECT_EQ(Marshal(node), (Bytes{0, 248, 5, 25, 8, 255, 2, 0x12, 0x34, 4, 41}));
  EXPECT_EQ(Marshal(Node{"iq", {{"id", 1}}, {}}), (Bytes{0, 248, 3, 25, 8, 85}));
  // Integers and bools travel as their text.
  EXPECT_EQ(Marshal(Node{"iq", {{"t", true}, {"u", std::uint32_t{7}}, {"n", -5}}, {}}),
            Marshal(Node{"iq", {{"t", "true"}, {"u", "7"}, {"n", "-5"}}, {}}));
  // The placeholder node "0" is only a list header.
  EXPECT_EQ(Marshal(Node{"0", {{"a", "b"}}, Nodes{}}), (Bytes{0, 248, 0}));
}

TEST(CodecTest, RoundTripsEveryValueForm) {
  JID interop = Device("77", kInteropUserServer, 9);
  // The two bytes differ, so reading the integrator in the wrong byte order would fail the
  // comparison.
  interop.integrator = 0xBEEF;
  // Many sizes sit on both sides of a width limit. 255 is the largest one-byte length and 2^20 - 1
  // the largest that fits in 20 bits; 2^20 written in that form would read back as 0. Raw data is
  // safe to use for long attribute text, since attributes read it as text.
  std::vector<std::pair<std::string, Node>> cases = {
      {"tokens and texts", Node{"message",
                                {{"to", NewJID("1", kPhoneServer)},
                                 {"type", "read-self"},
                                 {"id", "3EB0C431C26A1916E0A3"},
                                 {"notify", "Ünïcode name"},
                                 {"t", "1700000000"}},
                                std::string("xmlstreamend")}},
      {"every jid form", Node{"jids",
                              {{"a", Device("1", kPhoneServer, 65)},
                               {"b", NewJID("120363", kGroupChatServer)},
                               {"c", Device("9", kLidServer, 255)},
                               {"d", Device("9", kHostedLidServer, 0)},
                               {"e", Device("u", kMessengerUserServer, 65535)},
                               {"f", interop},
                               {"g", NewJID("", kPhoneServer)},
                               {"h", NewJID("status", kBroadcastListServer)},
                               {"i", NewJID("x", "odd.server")}},
                              Device("5", kLidServer, 7)}},
      {"packed at the limits", Node{"p",
                                    {{"d127", Digits(127)},
                                     {"d128", Digits(128)},
                                     {"d1", "7"},
                                     {"h127", std::string(127, 'E')},
                                     {"h128", std::string(128, 'E')},
                                     {"neg", "-1.5"}},
                                    Digits(126)}},
      {"bytes 0", Node{"b", {}, Bytes{}}},
      {"bytes 255", Node{"b", {}, Pattern(255)}},
      {"bytes 256", Node{"b", {}, Pattern(256)}},
      {"bytes 2^20-1", Node{"b", {}, Pattern((1 << 20) - 1)}},
      {"bytes 2^20", Node{"b", {}, Pattern(1 << 20)}},
      {"text attr 300", Node{"b", {{"k", std::string(300, 'x')}}, {}}},
      {"list 255", Node{"l", {}, Leaves(255)}},
      {"list 256", Node{"l", {}, Leaves(256)}},
      {"nested", Node{"a", {}, Nodes{Node{"b", {}, Nodes{Node{"c", {{"x", "y"}}, Bytes{1}}}}}}},
  };
  // 127 attributes fill a one-byte list size (255); 128 need the two-byte form.
  for (int count : {127, 128}) {
    Node many{"many", {}, {}};
    // The keys must differ, because the decoder merges repeated keys and the node would come back
    // smaller.
    for (int i = 0; i < count; ++i) many.attrs.Set("k" + std::to_string(i), "v");
    cases.emplace_back("attrs " + std::to_string(count), many);
  }
  for (const auto& [name, node] : cases) {
    SCOPED_TRACE(name);
    Bytes encoded = Marshal(node);
    // Marshal itself does not compress, so the flag byte is 0.
    ASSERT_EQ(encoded[0], 0);
    auto decoded = UnmarshalFrame(encoded);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    EXPECT_EQ(*decoded, node);
  }
}

TEST(CodecTest, ListHeaderWidths) {
  Bytes l255 = Marshal(Node{"l", {}, Leaves(255)});
  Bytes l256 = Marshal(Node{"l", {}, Leaves(256)});
  // flag, node header (248, 2), tag (raw "l": 252, 1, 'l'), then the list header.
  EXPECT_EQ(Bytes(l255.begin() + 6, l255.begin() + 8), (Bytes{248, 255}));
  // 256 is written high byte first, as 1 * 256 + 0.
  EXPECT_EQ(Bytes(l256.begin() + 6, l256.begin() + 9), (Bytes{249, 1, 0}));
}

TEST(CodecTest, DecodesUnknownAgentsRawDataPackedFillerAndRepeatedKeys) {
  // Device address with an agent we have no server for.
  auto unknown = Unmarshal(Bytes{248, 2, 25, 247, 7, 3, 85});
  ASSERT_TRUE(unknown.has_value()) << unknown.error().Text();
  // NewADJID applies the mapping the decoder uses, so an unknown agent is kept in raw_agent and
  // the server stays empty.
  JID want = NewADJID("1", 7, 3);
  EXPECT_EQ(std::get<JID>(unknown->content), want);
  EXPECT_EQ(want.raw_agent, 7);
  EXPECT_TRUE(want.server.empty());

  // Raw data is text in attributes and bytes in content.
  auto raw = Unmarshal(Bytes{248, 4, 25, 252, 1, 'k', 252, 1, 'v', 252, 1, 'c'});
  ASSERT_TRUE(raw.has_value());
  // The size 4 means a tag, one pair and a content value. All three texts use the raw form 252,
  // yet only the content comes back as bytes.
  EXPECT_EQ(*raw->attrs.Find("k"), AttrValue("v"));
  EXPECT_EQ(*raw->ContentBytes(), (Bytes{'c'}));

  // A nibble 15 inside a packed string is a zero character; the odd flag drops the last one.
  auto filler = Unmarshal(Bytes{248, 2, 25, 255, 0x82, 0xF1, 0x23});
  ASSERT_TRUE(filler.has_value());
  // The header 0x82 means two packed bytes and an odd length. The nibbles F, 1, 2, 3 give a zero
  // character and "123", and the odd flag removes the 3. The literal is split because "\012" would
  // be one octal escape, and the length 3 is needed because a plain C string would end at the
  // zero.
  EXPECT_EQ(std::get<std::string>(filler->content), std::string("\0" "12", 3));

  // Repeated keys: the last value wins.
  auto dup = Unmarshal(Bytes{248, 5, 25, 8, 85, 8, 69});
  ASSERT_TRUE(dup.has_value());
  // The size 5 holds two pairs, both with key 8 ("id"), with the values 85 ("1") and 69 ("2").
  EXPECT_EQ(dup->attrs.size(), 1u);
  EXPECT_EQ(*dup->attrs.Find("id"), AttrValue("2"));
}

TEST(CodecTest, DecoderErrors) {
  // The field `is` points to an error constant that Is() must find, even where the text adds
  // details such as a position.
  struct Case {
    const char* name;
    Bytes data;
    const Error* is;
    std::string text;  // exact text, or empty to skip
  };
  // Positions count from 0 at the first body byte. Errors about an unknown tag give the position
  // after that tag, so {7} reports 1, while a bad key reports where the key starts. In "pair user
  // list" the user is a well-formed list with one node, so it is refused for its type and not for
  // its bytes. The rows with huge lengths must end in EOF, not in a large allocation.
  const Case cases[] = {
      {"empty", {}, &kErrEOF, "EOF"},
      {"header only", {248}, &kErrEOF, "EOF"},
      {"no tag", {248, 1}, &kErrEOF, "EOF"},
      {"unknown list tag", {7}, &kErrInvalidListSize, "readListSize with unknown tag 7 at position 1"},
      {"size zero", {248, 0}, &kErrInvalidNode, "invalid node"},
      {"tag nothing", {248, 1, 0}, &kErrInvalidNode, "invalid node"},
      {"tag empty", {248, 1, 255, 0}, &kErrInvalidNode, "invalid node"},
      {"tag jid", {248, 1, 250, 0, 3}, &kErrInvalidNode, "invalid node"},
      {"token 240", {248, 2, 25, 240}, &kErrInvalidToken, "invalid token with tag 240 at position 4"},
      {"token 244", {248, 2, 25, 244}, &kErrInvalidToken, "invalid token with tag 244 at position 4"},
      {"jid key", {248, 3, 25, 250, 0, 3, 4}, &kErrNonStringKey,
       "non-string key at position 3 (JID): s.whatsapp.net"},
      {"nil key", {248, 3, 25, 0, 4}, &kErrNonStringKey, "non-string key at position 3 (<nil>): <nil>"},
      {"odd without data", {248, 2, 25, 255, 0x80}, &kErrPackedOddWithoutData,
       "packed string has odd flag without data"},
      {"nibble 12", {248, 2, 25, 255, 1, 0x1C}, &kErrInvalidPackedNibble, "unpackNibble with value 12"},
      {"nibble 14", {248, 2, 25, 255, 1, 0xE1}, &kErrInvalidPackedNibble, "unpackNibble with value 14"},
      {"packed short", {248, 2, 25, 255, 3, 0x11}, &kErrEOF, "EOF"},
      {"bytes8 short", {248, 2, 25, 252, 5, 1, 2}, &kErrEOF, "EOF"},
      {"bytes20 short", {248, 2, 25, 253, 0xFF, 0xFF, 0xFF}, &kErrEOF, "EOF"},
      {"bytes32 huge", {248, 2, 25, 254, 0xFF, 0xFF, 0xFF, 0xFF}, &kErrEOF, "EOF"},
      {"list16 huge", {248, 2, 25, 249, 0xFF, 0xFF}, &kErrEOF, "EOF"},
      {"dict index missing", {248, 2, 25, 236}, &kErrEOF, "EOF"},
      {"msgr server", {248, 2, 25, 246, 85, 0, 1, 3}, &kErrInvalidJIDType,
       "invalid JID type: expected \"msgr\", got \"s.whatsapp.net\""},
      {"interop server", {248, 2, 25, 245, 85, 0, 1, 0, 2, 204}, &kErrInvalidJIDType,
       "invalid JID type: expected \"interop\", got \"msgr\""},
      {"msgr nil user", {248, 2, 25, 246, 0, 0, 1, 204}, &kErrInvalidJIDType, "invalid JID type"},
      {"pair server nil", {248, 2, 25, 250, 0, 0}, &kErrInvalidJIDType, "invalid JID type"},
      {"pair user list", {248, 2, 25, 250, 248, 1, 248, 1, 25, 3}, &kErrInvalidJIDType, "invalid JID type"},
      {"device user nil", {248, 2, 25, 247, 0, 1, 0}, &kErrInvalidJIDType, "invalid JID type"},
      {"child bad", {248, 2, 25, 248, 1, 248, 0}, &kErrInvalidNode, "invalid node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Unmarshal(c.data);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(*c.is)) << got.error().Text();
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().Text(), c.text);
    }
  }
}

TEST(CodecTest, EveryTruncationFailsCleanly) {
  // Mixes raw, packed, token and address values with nested nodes, so that cuts fall inside many
  // different forms.
  Node node{"message",
            {{"to", Device("1", kLidServer, 2)}, {"id", "ABCDEF"}, {"x", std::string(300, 'q')}},
            Nodes{Node{"enc", {{"v", "2"}, {"type", "pkmsg"}}, Pattern(300)},
                  Node{"m", {{"j", Device("u", kMessengerUserServer, 1)}}, {}}}};
  Bytes full = Marshal(node);
  ByteView data = ByteView(full).subspan(1);
  // Counts are written before the items they announce, so a proper prefix lacks something that was
  // promised and cannot decode as a smaller node. The cut at 0 covers empty input.
  for (std::size_t cut = 0; cut < data.size(); ++cut) {
    auto got = Unmarshal(data.first(cut));
    ASSERT_FALSE(got.has_value()) << cut;
    EXPECT_TRUE(got.error().Is(kErrEOF)) << cut << ": " << got.error().Text();
  }
  EXPECT_TRUE(Unmarshal(data).has_value());
}

TEST(CodecTest, LeftoverBytes) {
  Node node{"iq", {{"id", "1"}}, {}};
  Bytes data = Marshal(node);
  // Drops the flag byte, since Unmarshal wants the body alone.
  data.erase(data.begin());
  // The list size has already told the decoder where the node ends, so these two bytes stay
  // unread.
  data.push_back(1);
  data.push_back(2);
  auto got = Unmarshal(data);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "2 leftover bytes after decoding");
  EXPECT_TRUE(got.error().Is(kErrLeftoverBytes));
  const LeftoverBytes* left = got.error().As<LeftoverBytes>();
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->count, 2u);
  // The error still carries the node that was decoded before the extra bytes were noticed.
  EXPECT_EQ(left->node, node);
}

TEST(CodecTest, NestingIsCapped) {
  // Each round opens a node with tag 25 whose content is a list of one child, and the last three
  // bytes are a leaf. The root is at depth 0, so the leaf is at depth `depth`.
  auto nested = [](int depth) {
    Bytes data;
    for (int i = 0; i < depth; ++i) data.insert(data.end(), {248, 2, 25, 248, 1});
    data.insert(data.end(), {248, 1, 25});
    return data;
  };
  EXPECT_TRUE(Unmarshal(nested(kMaxNodeDepth - 1)).has_value());
  // Here the leaf lies one level past kMaxNodeDepth, while its parent is still allowed.
  auto deep = Unmarshal(nested(kMaxNodeDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().Is(kErrTooDeep));

  // Addresses nested in addresses count too.
  Bytes jids = {248, 2, 25};
  // After each 250 the decoder expects a user, which is again an address. The depth limit has to
  // stop this before the bytes run out, otherwise the error would be EOF.
  for (int i = 0; i < 10000; ++i) jids.push_back(250);
  auto deep_jid = Unmarshal(jids);
  ASSERT_FALSE(deep_jid.has_value());
  EXPECT_TRUE(deep_jid.error().Is(kErrTooDeep));
}

Bytes Compress(ByteView data) {
  // compress() needs room for the worst case. It then sets size to the length really written, and
  // the buffer is cut to that.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  EXPECT_EQ(compress(out.data(), &size, data.data(), static_cast<uLong>(data.size())), Z_OK);
  out.resize(size);
  return out;
}

TEST(CodecTest, CompressedFrames) {
  Node node{"message", {{"id", "X"}}, Nodes{Node{"enc", {}, Pattern(5000)}}};
  Bytes plain = Marshal(node);
  ByteView body = ByteView(plain).subspan(1);
  // Bit 2 of the flag byte marks the rest as a zlib stream.
  Bytes frame = Cat({{2}, Compress(body)});

  auto unpacked = Unpack(frame);
  ASSERT_TRUE(unpacked.has_value()) << unpacked.error().Text();
  EXPECT_EQ(*unpacked, Bytes(body.begin(), body.end()));
  auto decoded = UnmarshalFrame(frame);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  EXPECT_EQ(*decoded, node);

  // Other flag bits are ignored.
  auto flagged = Unpack(Cat({{0xFD}, Bytes(body.begin(), body.end())}));
  // 0xFD has every bit set except the one for compression, so the body must be taken as it is.
  ASSERT_TRUE(flagged.has_value());
  EXPECT_EQ(*flagged, Bytes(body.begin(), body.end()));

  EXPECT_TRUE(Unpack(Bytes{}).error().Is(kErrUnexpectedEOF));
  // A flag byte with nothing after it is a valid frame with an empty body; only Unmarshal would
  // refuse that.
  EXPECT_EQ(Unpack(Bytes{0}).value(), Bytes{});

  // The low four bits of 0x12 are 2, but a zlib header needs 8 there for deflate.
  auto bad_header = Unpack(Bytes{2, 0x12, 0x34, 0x56});
  ASSERT_FALSE(bad_header.has_value());
  EXPECT_TRUE(bad_header.error().Text().starts_with("failed to create zlib reader: "))
      << bad_header.error().Text();
  // One byte is too short for the two-byte header, and this counts as a header error too.
  EXPECT_TRUE(Unpack(Bytes{2, 0x78}).error().Text().starts_with("failed to create zlib reader: "));

  // Ten bytes take away the four-byte checksum and the end of the deflate data, so the stream
  // stops without an end mark.
  Bytes truncated(frame.begin(), frame.end() - 10);
  auto short_stream = Unpack(truncated);
  ASSERT_FALSE(short_stream.has_value());
  EXPECT_TRUE(short_stream.error().Is(kErrUnexpectedEOF)) << short_stream.error().Text();

  Bytes corrupt = frame;
  // The data inflates fully here and only the final check can fail, which shows that the checksum
  // is compared.
  corrupt[corrupt.size() - 1] ^= 0xFF;  // the Adler-32 checksum
  EXPECT_FALSE(Unpack(corrupt).has_value());
}

TEST(CodecTest, InflatedSizeIsCapped) {
  // A stream of zeros just past the cap, compressed a megabyte at a time.
  z_stream zs{};
  // The zeroed z_stream makes zlib use its own allocator.
  ASSERT_EQ(deflateInit(&zs, Z_BEST_SPEED), Z_OK);
  Bytes zeros(1 << 20);
  Bytes out(1 << 20);
  Bytes frame = {2};
  // The division rounds down, so one more chunk always takes the total past the cap, whether or
  // not the cap is a whole number of chunks.
  const std::size_t chunks = kMaxUnpackedSize / zeros.size() + 1;
  for (std::size_t i = 0; i < chunks; ++i) {
    zs.next_in = zeros.data();
    zs.avail_in = static_cast<uInt>(zeros.size());
    // Z_FINISH belongs to the last chunk alone, since it ends the stream.
    const int flush = i + 1 == chunks ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer can mean that more output is waiting, so deflate is called again until
    // it leaves room.
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      deflate(&zs, flush);
      // Only the part of the buffer that this call filled is appended.
      frame.insert(frame.end(), out.data(), out.data() + (out.size() - zs.avail_out));
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  auto got = Unpack(frame);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kErrFrameTooLarge));
}

// Random nodes of every shape, encoded and decoded again.
class NodeGenerator {
 public:
  // A fixed seed gives the same nodes on each run, so a failing index can be reproduced.
  explicit NodeGenerator(std::uint32_t seed) : rng_(seed) {}

  // Builds one node and, for list content, its children by recursion. The result must survive a
  // round trip unchanged, so values that the format drops or returns as another type are avoided
  // here and in Address().
  Node Make(int depth) {
    Node node;
    node.tag = Text();
    // "0" is the placeholder node, written without attributes or content.
    if (node.tag.empty() || node.tag == "0") node.tag = "t";
    const int attrs = Pick(4);
    for (int i = 0; i < attrs; ++i) {
      std::string key = Text();
      if (key.empty()) key = "k";
      if (Pick(3) == 0) {
        node.attrs.Set(key, Address());
      } else {
        std::string value = Text();
        // Marshal leaves out attributes with empty text, so the decoded node would lack this one.
        if (value.empty()) value = "v";
        node.attrs.Set(key, value);
      }
    }
    // From depth 4 on, the list case cannot be picked. This ends the recursion and keeps the tree
    // far smaller.
    switch (Pick(depth > 3 ? 4 : 5)) {
      case 0:
        break;
      case 1:
        // Lengths from 0 to 299 cover the empty value and both sides of the one-byte limit of 255.
        node.content = Pattern(Pick(300));
        break;
      case 2:
        // Text content that is not a token or packable would come back as bytes.
        node.content = Pick(2) == 0 ? std::string(kTokens[Pick(std::size(kTokens))])
                                    : Chars("0123456789-.", Pick(128));
        break;
      case 3:
        node.content = Address();
        break;
      default: {
        Nodes children;
        const int n = 1 + Pick(4);
        for (int i = 0; i < n; ++i) children.push_back(Make(depth + 1));
        node.content = std::move(children);
      }
    }
    return node;
  }

 private:
  // Gives 0 to n - 1, and n must be positive. The modulo is used on purpose instead of a standard
  // distribution, whose results may differ between libraries, while the output of mt19937 is fixed
  // by the standard. The slight bias does not matter.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }

  static constexpr std::string_view kTokens[] = {"iq", "id", "to", "s.whatsapp.net", "read-self",
                                                 "1961", "0", "-", "..."};

  std::string Text() {
    switch (Pick(5)) {
      case 0:
        return std::string(kTokens[Pick(std::size(kTokens))]);
      // Lengths reach 139, beyond the 127 allowed for text content above. That is fine here,
      // because tags, keys and attribute values read raw data as text.
      case 1:
        return Chars("0123456789-.", Pick(140));
      case 2:
        return Chars("0123456789ABCDEF", Pick(140));
      case 3:
        // The last two alphabet bytes together form one UTF-8 letter, but they are picked singly,
        // so the text may be invalid UTF-8 and must still come back byte for byte.
        return Chars("abcxyz_:@ \xc3\xa9", Pick(40));
      default:
        return Chars("0123456789", 1 + Pick(20));
    }
  }

  std::string Chars(std::string_view alphabet, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(alphabet[Pick(static_cast<int>(alphabet.size()))]);
    return s;
  }

  // Makes only addresses that their wire form can carry in full. A field the chosen form has no
  // place for must stay at its default, or the comparison would fail.
  JID Address() {
    static constexpr std::string_view kServers[] = {
        kPhoneServer, kLidServer, kHostedPhoneServer, kHostedLidServer, kGroupChatServer,
        kMessengerUserServer, kInteropUserServer, kBroadcastListServer, "x.example"};
    JID jid;
    jid.server = kServers[Pick(std::size(kServers))];
    jid.user = Chars("0123456789", Pick(18));
    const bool keeps_device = jid.server == kPhoneServer || jid.server == kLidServer ||
                              jid.server == kHostedPhoneServer || jid.server == kHostedLidServer;
    // The device form has one byte for the device, hence 0 to 255. Servers sent as a plain user
    // and server pair keep device 0.
    if (keeps_device) jid.device = static_cast<std::uint16_t>(Pick(256));
    if (jid.server == kMessengerUserServer || jid.server == kInteropUserServer) {
      // The decoder refuses these two forms when the user is nil.
      if (jid.user.empty()) jid.user = "u";
      // These forms carry the device in two bytes, so the whole 16-bit range is used.
      jid.device = static_cast<std::uint16_t>(Pick(65536));
    }
    if (jid.server == kInteropUserServer) jid.integrator = static_cast<std::uint16_t>(Pick(65536));
    // Hosted addresses always travel in the device form, which needs a user.
    if ((jid.server == kHostedPhoneServer || jid.server == kHostedLidServer) && jid.user.empty()) {
      jid.user = "1";
    }
    // With device 0 these servers use the pair form, which allows an empty user. Any other device
    // needs the device form, which does not.
    if ((jid.server == kPhoneServer || jid.server == kLidServer) && jid.device != 0 &&
        jid.user.empty()) {
      jid.user = "1";
    }
    return jid;
  }

  std::mt19937 rng_;
};

TEST(CodecTest, RandomNodesRoundTrip) {
  NodeGenerator gen(20261215);
  for (int i = 0; i < 300; ++i) {
    Node node = gen.Make(0);
    Bytes encoded = Marshal(node);
    auto decoded = UnmarshalFrame(encoded);
    ASSERT_TRUE(decoded.has_value()) << i << ": " << decoded.error().Text();
    ASSERT_EQ(*decoded, node) << i << ": " << node.String();
    // Encoding the decoded node again must give the same bytes, so attribute order and the choice
    // of forms are stable too.
    EXPECT_EQ(Marshal(*decoded), encoded) << i;
  }
}

TEST(CodecTest, UnrepresentableLengthIsAFault) {
  // The widest list header has a two-byte count, which ends at 65535, so this is the first size
  // that cannot be written.
  Nodes too_many(65536, Node{"a", {}, {}});
  EXPECT_THROW(Marshal(Node{"l", {}, std::move(too_many)}), EncodeFault);
}

}  // namespace
}  // namespace rw::client::binary
