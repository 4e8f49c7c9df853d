/*
 * Turns a node tree into the binary wire form in one pass that appends to a caller's buffer.
 * WriteNode puts down a list header counting tag, attributes and content, then writes those parts
 * in that order, and child nodes lead back into it. Tags, keys, text and JID users go through
 * WriteString, which tries tokens and packing before raw bytes. Headers come ahead of the data
 * they count, so sizes are worked out first.
 */
#include "client/binary/encoder.h"

#include <charconv>

#include "client/binary/errors.h"
#include "client/binary/token/token.h"
#include "client/binary/wire.h"

namespace rw::client::binary {

namespace {

using namespace wire;

// Appends to one growing buffer. Faults (EncodeFault) are programming errors of
// whoever built the node.
class Encoder {
 public:
  explicit Encoder(Bytes& out) : out_(out) {}

  void WriteNode(const Node& node) {
    // WriteListStart(0) would write the single byte kTagEmpty, so this two-byte header is pushed
    // by hand. Attributes and content of such a node are not looked at.
    if (node.tag == "0") {
      // The placeholder node: a list header of size 0 and nothing else.
      PushByte(kTagList8);
      PushByte(0);
      return;
    }
    // The header precedes the entries, so they are counted in a pass of their own. Both loops must
    // use the same IsSent test, or the count would not match what follows.
    std::size_t sent = 0;
    for (const Attrs::Entry& e : node.attrs) {
      if (IsSent(e.second)) ++sent;
    }
    const bool has_content = !std::holds_alternative<std::monostate>(node.content);
    // One item for the tag, two for each sent attribute, one for content. Two attributes with
    // content give 1 + 4 + 1 = 6, without content 5, so an even size marks a node with content.
    WriteListStart(1 + 2 * sent + (has_content ? 1 : 0));
    WriteString(node.tag);
    for (const Attrs::Entry& e : node.attrs) {
      if (!IsSent(e.second)) continue;
      WriteString(e.first);
      WriteAttrValue(e.second);
    }
    if (has_content) WriteContent(node.content);
  }

 private:
  // Only text is tested for being empty: an empty byte string or node list, a zero and false are
  // still sent.
  static bool IsSent(const AttrValue& value) {
    if (value.IsNothing()) return false;
    const std::string* text = value.AsString();
    return text == nullptr || !text->empty();
  }

  void PushByte(std::uint8_t b) { out_.push_back(b); }

  // High byte first: 300 is written as 0x01, 0x2C.
  void PushInt16(std::uint16_t v) {
    std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    out_.insert(out_.end(), b, b + 2);
  }

  void PushRaw(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + size);
  }

  // Uses the smallest header that holds n: 255 items fit kTagList8, 256 need kTagList16.
  void WriteListStart(std::size_t n) {
    if (n == 0) {
      PushByte(kTagEmpty);
    } else if (n < 256) {
      PushByte(kTagList8);
      PushByte(static_cast<std::uint8_t>(n));
    } else if (n < 65536) {
      PushByte(kTagList16);
      PushInt16(static_cast<std::uint16_t>(n));
    } else {
      throw EncodeFault(fmt::format("list is too long: {}", n));
    }
  }

  void WriteByteLength(std::size_t length) {
    if (length < 256) {
      PushByte(kTagBytes8);
      PushByte(static_cast<std::uint8_t>(length));
    } else if (length < (std::size_t{1} << 20)) {
      // The length takes 20 bits, high byte first: 70000 is 0x11170 and becomes 0x01, 0x11, 0x70
      // after the tag.
      std::uint8_t b[4] = {kTagBytes20, static_cast<std::uint8_t>((length >> 16) & 0x0F),
                           static_cast<std::uint8_t>(length >> 8),
                           static_cast<std::uint8_t>(length)};
      out_.insert(out_.end(), b, b + 4);
    } else if (length < 2147483647) {
      std::uint8_t b[5] = {kTagBytes32, static_cast<std::uint8_t>(length >> 24),
                           static_cast<std::uint8_t>(length >> 16),
                           static_cast<std::uint8_t>(length >> 8),
                           static_cast<std::uint8_t>(length)};
      out_.insert(out_.end(), b, b + 5);
    } else {
      throw EncodeFault(fmt::format("length is too large: {}", length));
    }
  }

  void WriteRaw(const void* data, std::size_t size) {
    WriteByteLength(size);
    PushRaw(data, size);
  }

  // Relies on WriteString having checked the characters; others could give a value wider than four
  // bits.
  static std::uint8_t PackNibble(char c) {
    if (c == '-') return 10;
    if (c == '.') return 11;
    return static_cast<std::uint8_t>(c - '0');
  }
  static std::uint8_t PackHex(char c) {
    if (c >= 'A') return static_cast<std::uint8_t>(c - 'A' + 10);
    return static_cast<std::uint8_t>(c - '0');
  }

  // Puts the first character of each pair in the high half. The byte count has seven bits, as 0x80
  // flags an odd length, so s may have at most 254 characters. As nibbles, "123" gives the count
  // byte 0x82, then 0x12 and 0x3F, where the low F is filler.
  template <std::uint8_t (*Pack)(char)>
  void WritePacked(std::uint8_t tag, std::string_view s) {
    const std::size_t bytes = (s.size() + 1) / 2;
    const bool odd = (s.size() & 1) != 0;
    const std::size_t start = out_.size();
    out_.resize(start + 2 + bytes);
    std::uint8_t* p = out_.data() + start;
    p[0] = tag;
    p[1] = static_cast<std::uint8_t>(bytes | (odd ? 0x80 : 0));
    p += 2;
    const std::size_t pairs = s.size() / 2;
    for (std::size_t i = 0; i < pairs; ++i) {
      p[i] = static_cast<std::uint8_t>((Pack(s[2 * i]) << 4) | Pack(s[2 * i + 1]));
    }
    if (odd) p[pairs] = static_cast<std::uint8_t>((Pack(s[s.size() - 1]) << 4) | 0x0F);
  }

  // The first form that fits wins. A string of digits passes both packing tests and goes as
  // nibbles; "12-A" passes neither, as '-' is no hex digit and 'A' no nibble character, and goes
  // raw unless it is a token.
  void WriteString(std::string_view s) {
    token::TokenLocation loc = token::FindToken(s);
    if (loc.kind == token::TokenLocation::Kind::kSingle) {
      PushByte(loc.index);
      return;
    }
    if (loc.kind == token::TokenLocation::Kind::kDouble) {
      std::uint8_t b[2] = {static_cast<std::uint8_t>(kTagDict0 + loc.dictionary), loc.index};
      out_.insert(out_.end(), b, b + 2);
      return;
    }
    if (s.size() <= kPackedMax) {
      bool nibble = true;
      bool hex = true;
      for (char c : s) {
        const bool digit = c >= '0' && c <= '9';
        nibble = nibble && (digit || c == '-' || c == '.');
        hex = hex && (digit || (c >= 'A' && c <= 'F'));
        if (!nibble && !hex) break;
      }
      if (nibble) {
        WritePacked<PackNibble>(kTagPackedNibble, s);
        return;
      }
      if (hex) {
        WritePacked<PackHex>(kTagPackedHex, s);
        return;
      }
    }
    WriteRaw(s.data(), s.size());
  }

  // The device form has no server text: the agent byte stands for the server. Hosted servers use
  // it even for device 0, while device 0 on the phone and lid servers goes out as a plain pair of
  // user and server.
  void WriteJID(const JID& jid) {
    const bool ad_server = jid.server == kPhoneServer || jid.server == kLidServer;
    const bool hosted = jid.server == kHostedPhoneServer || jid.server == kHostedLidServer;
    if ((ad_server && jid.device != 0) || hosted) {
      std::uint8_t agent = kAgentPhone;
      if (jid.server == kLidServer) {
        agent = kAgentLid;
      } else if (jid.server == kHostedPhoneServer) {
        agent = kAgentHosted;
      } else if (jid.server == kHostedLidServer) {
        agent = kAgentHostedLid;
      }
      std::uint8_t b[3] = {kTagDeviceAddr, agent, static_cast<std::uint8_t>(jid.device)};
      out_.insert(out_.end(), b, b + 3);
      WriteString(jid.user);
    } else if (jid.server == kMessengerUserServer) {
      PushByte(kTagMessengerAddr);
      WriteString(jid.user);
      PushInt16(jid.device);
      WriteString(jid.server);
    } else if (jid.server == kInteropUserServer) {
      PushByte(kTagInteropAddr);
      WriteString(jid.user);
      PushInt16(jid.device);
      PushInt16(jid.integrator);
      WriteString(jid.server);
    } else {
      PushByte(kTagAddrPair);
      if (jid.user.empty()) {
        PushByte(kTagEmpty);
      } else {
        WriteString(jid.user);
      }
      WriteString(jid.server);
    }
  }

  void WriteNodes(const Nodes& nodes) {
    WriteListStart(nodes.size());
    for (const Node& child : nodes) WriteNode(child);
  }

  // Goes through WriteString, so the decimal text can become a token or be packed: -5, if no
  // token, packs to the single data byte 0xA5.
  template <class Int>
  void WriteInteger(Int v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
    (void)ec;  // 24 characters hold every 64-bit integer
    WriteString(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  }

  void WriteAttrValue(const AttrValue& value) {
    struct Visitor {
      Encoder& e;
      void operator()(std::monostate) const { e.PushByte(kTagEmpty); }
      void operator()(const std::string& s) const { e.WriteString(s); }
      void operator()(const JID& j) const { e.WriteJID(j); }
      void operator()(std::int64_t n) const { e.WriteInteger(n); }
      void operator()(std::uint64_t n) const { e.WriteInteger(n); }
      void operator()(bool b) const { e.WriteString(b ? "true" : "false"); }
      void operator()(const Bytes& b) const { e.WriteRaw(b.data(), b.size()); }
      void operator()(const Nodes& n) const { e.WriteNodes(n); }
    };
    std::visit(Visitor{*this}, value.Get());
  }

  void WriteContent(const Content& content) {
    struct Visitor {
      Encoder& e;
      void operator()(std::monostate) const { e.PushByte(kTagEmpty); }
      void operator()(const Nodes& n) const { e.WriteNodes(n); }
      void operator()(const Bytes& b) const { e.WriteRaw(b.data(), b.size()); }
      void operator()(const std::string& s) const { e.WriteString(s); }
      void operator()(const JID& j) const { e.WriteJID(j); }
    };
    std::visit(Visitor{*this}, content);
  }

  Bytes& out_;
};

}  // namespace

// If EncodeFault is thrown midway, out keeps the bytes appended so far.
void AppendNode(Bytes& out, const Node& node) { Encoder(out).WriteNode(node); }

Bytes Marshal(const Node& node) {
  Bytes out;
  out.reserve(256);
  // With bit 0x02 clear, Unpack takes the rest as uncompressed data.
  out.push_back(0);
  AppendNode(out, node);
  return out;
}

}  // namespace rw::client::binary
