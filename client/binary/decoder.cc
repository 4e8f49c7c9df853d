/*
 * Turns received bytes into a tree of nodes. Unpack removes the flag byte and inflates the rest if
 * the flag asks for it, Unmarshal parses a body into one node, and UnmarshalFrame does both.
 * Parsing goes through one Decoder with a single read position: ReadNode and ReadValue call each
 * other for nested content and pass the depth along, and the tag byte of a value selects the
 * method that reads it. The first error ends the parse and is handed up through each caller.
 */
#include "client/binary/decoder.h"

#include <zlib.h>

#include <cstring>

#include "client/binary/token/token.h"
#include "client/binary/wire.h"
#include "common/bytes.h"

namespace rw::client::binary {

namespace {

using namespace wire;

// Reads one node from a buffer with a moving position. Every length and count
// is checked against the bytes that remain before anything is allocated, and
// nesting is capped at kMaxNodeDepth, so no input can make it allocate much
// more than its own size or recurse without bound.
class Decoder {
 public:
  // Keeps a view and no copy, so the bytes must stay alive while decoding. The nodes own copies of
  // their text and bytes.
  explicit Decoder(ByteView data) : data_(data) {}

  std::size_t Remaining() const { return data_.size() - pos_; }

  // Reads the list header, tag, attributes and optional content in wire order. The root has depth
  // 0.
  Result<Node> ReadNode(int depth) {
    if (depth > kMaxNodeDepth) return Unexpected(kErrTooDeep);
    auto size = ReadListSize();
    if (!size.has_value()) return Unexpected(size.error());
    // Checked before the tag is read: 248, 0 alone is the placeholder node "0".
    if (*size == 0) return Unexpected(kErrInvalidNode);

    Node node;
    // Text is decoded straight into its final place (tag, key, value): this is
    // the hot path, and every intermediate string would be one more copy.
    if (PeekText()) {
      if (Error err = ReadTextInto(node.tag)) return Unexpected(err);
    } else {
      // The value is read although it will be refused, so that broken input reports its own error
      // first: 248, 1 gives EOF, while 248, 1, 0 gives an invalid node.
      auto tag_value = ReadValue(true, depth);
      if (!tag_value.has_value()) return Unexpected(tag_value.error());
      return Unexpected(kErrInvalidNode);  // not text
    }
    if (node.tag.empty()) return Unexpected(kErrInvalidNode);

    // The size counts the tag, two items per attribute and one for content. Size 5 gives (5 - 1) /
    // 2 = 2 pairs and no content; size 4 gives (4 - 1) / 2 = 1 pair, and the even size tells that
    // content follows.
    const std::size_t pairs = (*size - 1) / 2;
    if (pairs > 0) {
      // A pair takes at least two bytes.
      node.attrs.reserve(std::min(pairs, Remaining() / 2));
      for (std::size_t i = 0; i < pairs; ++i) {
        // Saved before reading, so that the error names the start of the key and not its end.
        const std::size_t key_pos = pos_;
        if (!PeekText()) {
          auto key = ReadValue(true, depth);
          if (!key.has_value()) return Unexpected(key.error());
          return Unexpected(NonStringKey(key_pos, *key));
        }
        // The reference stays valid until the pair is filled, because nested nodes append to their
        // own attributes and not to these.
        Attrs::Entry& entry = node.attrs.AppendEmpty();
        if (Error err = ReadTextInto(entry.first)) return Unexpected(err);
        if (PeekText()) {
          if (Error err = ReadTextInto(entry.second.Get().emplace<std::string>())) {
            return Unexpected(err);
          }
        } else {
          auto value = ReadValue(true, depth);
          if (!value.has_value()) return Unexpected(value.error());
          entry.second = ToAttrValue(std::move(*value));
        }
      }
      // Appending does not look for repeated keys, so they are merged once at the end, and the
      // last value wins.
      node.attrs.Dedupe();
    }
    if (*size % 2 == 0) {
      // Passing false keeps raw data as Bytes; tokens and packed strings still become text.
      auto content = ReadValue(false, depth);
      if (!content.has_value()) return Unexpected(content.error());
      node.content = std::move(*content);
    }
    return node;
  }

 private:
  // Moves whichever alternative is held. An alternative that none of these overloads accepts would
  // stop the build.
  static AttrValue ToAttrValue(Content&& value) {
    struct Visitor {
      AttrValue operator()(std::monostate) const { return AttrValue(); }
      AttrValue operator()(Nodes&& n) const { return AttrValue(std::move(n)); }
      AttrValue operator()(Bytes&& b) const { return AttrValue(std::move(b)); }
      AttrValue operator()(std::string&& s) const { return AttrValue(std::move(s)); }
      AttrValue operator()(JID&& j) const { return AttrValue(std::move(j)); }
    };
    return std::visit(Visitor{}, std::move(value));
  }

  static std::string_view ContentTypeName(const Content& value) {
    // Indexed by the variant's index(), so the order must match the alternatives of Content.
    static constexpr std::string_view kNames[] = {"<nil>", "[]Node", "[]byte", "string", "JID"};
    return kNames[value.index()];
  }

  // Called only after PeekText() has ruled out text, so the last branch means nil.
  static Error NonStringKey(std::size_t pos, const Content& key) {
    std::string shown;
    if (const JID* jid = std::get_if<JID>(&key)) {
      shown = jid->String();
    } else if (const Nodes* nodes = std::get_if<Nodes>(&key)) {
      shown = AttrValue(*nodes).ToString();
    } else if (const Bytes* bytes = std::get_if<Bytes>(&key)) {
      shown = AttrValue(*bytes).ToString();
    } else {
      shown = "<nil>";
    }
    return Errorf("{} at position {} ({}): {}", kErrNonStringKey, pos, ContentTypeName(key), shown);
  }

  Result<std::uint8_t> ReadByte() {
    if (pos_ >= data_.size()) return Unexpected(kErrEOF);
    return data_[pos_++];
  }

  // A big-endian integer of `n` bytes (n <= 4).
  Result<std::uint32_t> ReadInt(std::size_t n) {
    // Checks the full width first, so a short input leaves the position unchanged.
    if (Remaining() < n) return Unexpected(kErrEOF);
    std::uint32_t v = 0;
    // The bytes 1, 0 give (1 << 8) | 0 = 256.
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += n;
    return v;
  }

  // Reads the header in front of a node. The empty tag counts as size 0, which ReadNode refuses.
  Result<std::size_t> ReadListSize() {
    auto tag = ReadByte();
    if (!tag.has_value()) return Unexpected(tag.error());
    switch (*tag) {
      case kTagEmpty:
        return std::size_t{0};
      case kTagList8: {
        auto n = ReadInt(1);
        if (!n.has_value()) return Unexpected(n.error());
        return std::size_t{*n};
      }
      case kTagList16: {
        auto n = ReadInt(2);
        if (!n.has_value()) return Unexpected(n.error());
        return std::size_t{*n};
      }
      default:
        // The tag is already consumed, so the position is one past it: the input 7 reports
        // position 1.
        return Unexpected(Error::WithCauses(
            fmt::format("readListSize with unknown tag {} at position {}", *tag, pos_),
            {kErrInvalidListSize}));
    }
  }

  Result<Content> ReadList(std::size_t size, int depth) {
    Nodes nodes;
    // A node takes at least three bytes (header, size, tag).
    nodes.reserve(std::min(size, Remaining() / 3));
    for (std::size_t i = 0; i < size; ++i) {
      // A child is one level deeper than the node that holds the list, and one bad child fails the
      // whole list.
      auto node = ReadNode(depth + 1);
      if (!node.has_value()) return Unexpected(node.error());
      nodes.push_back(std::move(*node));
    }
    return Content(std::move(nodes));
  }

  // True when the next value is one of the text forms: a token, a packed
  // string or raw data (which reads as text where text is expected).
  bool PeekText() const {
    // At the end of input the answer is false, which sends the caller to ReadValue, and that
    // reports EOF.
    if (pos_ >= data_.size()) return false;
    const std::uint8_t tag = data_[pos_];
    // This relies on the tag numbers: from kTagPackedHex upward there are only packed and raw
    // forms. The set must agree with the text test in ReadValue.
    return (tag != kTagEmpty && tag <= kTagDict3) || tag >= kTagPackedHex;
  }

  // Reads a text value into `out`. REQUIRES: PeekText().
  Error ReadTextInto(std::string& out) {
    // Needs no bounds check, because PeekText() has seen this byte.
    const std::uint8_t tag = data_[pos_++];
    if (tag < kTagDict0) {
      out.assign(token::GetSingleToken(tag));
      return {};
    }
    if (tag <= kTagDict3) {
      auto index = ReadByte();
      if (!index.has_value()) return index.error();
      // The tag picks the dictionary and the next byte the entry: 238, 82 is entry 82 of
      // dictionary 2, "42".
      auto text = token::GetDoubleToken(tag - kTagDict0, *index);
      if (!text.has_value()) return text.error();
      out.assign(*text);
      return {};
    }
    if (tag == kTagPackedHex || tag == kTagPackedNibble) return ReadPackedInto(tag, out);
    auto length = ReadByteLength(tag);
    if (!length.has_value()) return length.error();
    // The length was checked by ReadByteLength. It is passed explicitly, so zero bytes inside the
    // text are kept.
    out.assign(reinterpret_cast<const char*>(data_.data() + pos_), *length);
    pos_ += *length;
    return {};
  }

  // The length of raw data after its tag, checked against what remains.
  Result<std::size_t> ReadByteLength(std::uint8_t tag) {
    std::size_t length;
    if (tag == kTagBytes8) {
      auto n = ReadInt(1);
      if (!n.has_value()) return Unexpected(n.error());
      length = *n;
    } else if (tag == kTagBytes20) {
      auto n = ReadInt(3);
      if (!n.has_value()) return Unexpected(n.error());
      length = *n & 0xFFFFF;  // the top four bits of the first byte are ignored
    } else {
      auto n = ReadInt(4);
      if (!n.has_value()) return Unexpected(n.error());
      length = *n;
    }
    // Compared before the caller allocates, so a claimed length of 0xFFFFFFFF in a short input
    // costs nothing.
    if (Remaining() < length) return Unexpected(kErrEOF);
    return length;
  }

  // Packed header byte: low 7 bits = packed bytes, high bit = odd length (the
  // last nibble is filler). Two characters per byte, high nibble first.
  Error ReadPackedInto(std::uint8_t tag, std::string& out) {
    auto header = ReadByte();
    if (!header.has_value()) return header.error();
    // The header 130 is 0x82, so 2 packed bytes and an odd length: 0x12, 0x3F unpack to four
    // characters, and dropping the last leaves "123".
    const std::size_t bytes = *header & 0x7F;
    const bool odd = (*header & 0x80) != 0;
    if (Remaining() < bytes) return kErrEOF;
    // Without this check pop_back() below would run on an empty string, which is undefined.
    if (odd && bytes == 0) return kErrPackedOddWithoutData;
    out.resize(bytes * 2);
    const std::uint8_t* p = data_.data() + pos_;
    for (std::size_t i = 0; i < bytes; ++i) {
      const std::uint8_t hi = p[i] >> 4;
      const std::uint8_t lo = p[i] & 0x0F;
      if (tag == kTagPackedNibble) {
        if (!UnpackNibble(hi, out[2 * i]) || !UnpackNibble(lo, out[2 * i + 1])) {
          // The high nibble is tested first, so it is the one reported when both are bad: 0x1C
          // reports 12 and 0xE1 reports 14.
          const std::uint8_t bad = UnpackNibbleOK(hi) ? lo : hi;
          return Error::WithCauses(fmt::format("unpackNibble with value {}", bad),
                                   {kErrInvalidPackedNibble});
        }
      } else {
        // Any nibble is a valid hex digit. The filler F becomes an 'F' that the odd flag removes,
        // so 0xF0, 0xAF gives "F0A".
        out[2 * i] = UnpackHex(hi);
        out[2 * i + 1] = UnpackHex(lo);
      }
    }
    pos_ += bytes;
    if (odd) out.pop_back();
    return {};
  }

  // Must accept the same values as UnpackNibble, or the error would name the wrong nibble.
  static bool UnpackNibbleOK(std::uint8_t v) { return v <= 11 || v == 15; }
  static bool UnpackNibble(std::uint8_t v, char& out) {
    if (v <= 9) {
      out = static_cast<char>('0' + v);
    } else if (v == 10) {
      out = '-';
    } else if (v == 11) {
      out = '.';
    } else if (v == 15) {
      out = '\0';  // the filler; removed by the odd flag when it is last
    } else {
      return false;
    }
    return true;
  }
  static char UnpackHex(std::uint8_t v) {
    return static_cast<char>(v < 10 ? '0' + v : 'A' + (v - 10));
  }

  // Reads a value that must be text (a JID part) into `out`.
  Error ReadJIDTextInto(int depth, std::string& out) {
    if (PeekText()) return ReadTextInto(out);
    // Reads the value through, so that a broken one reports its own error and only a well-formed
    // one the wrong type.
    auto value = ReadValue(true, depth + 1);
    if (!value.has_value()) return value.error();
    return kErrInvalidJIDType;
  }

  // The user may be nil, which leaves it empty, as in 250, 0, 28 for an address with only a
  // server. The server must be text.
  Result<Content> ReadAddrPair(int depth) {
    auto user = ReadValue(true, depth + 1);
    if (!user.has_value()) return Unexpected(user.error());
    auto server = ReadValue(true, depth + 1);
    if (!server.has_value()) return Unexpected(server.error());
    std::string* server_text = std::get_if<std::string>(&*server);
    if (server_text == nullptr) return Unexpected(kErrInvalidJIDType);
    JID jid;
    jid.server = std::move(*server_text);
    if (std::string* user_text = std::get_if<std::string>(&*user)) {
      jid.user = std::move(*user_text);
    } else if (!std::holds_alternative<std::monostate>(*user)) {
      return Unexpected(kErrInvalidJIDType);
    }
    return Content(std::move(jid));
  }

  // The order on the wire is agent, device, user. No server is sent; it follows from the agent.
  Result<Content> ReadDeviceAddr(int depth) {
    auto agent = ReadByte();
    if (!agent.has_value()) return Unexpected(agent.error());
    auto device = ReadByte();
    if (!device.has_value()) return Unexpected(device.error());
    Content out(std::in_place_type<JID>);
    JID& jid = std::get<JID>(out);
    if (Error err = ReadJIDTextInto(depth, jid.user)) return Unexpected(err);
    // The same mapping as NewADJID, without copying the user.
    JID mapped = NewADJID("", *agent, *device);
    jid.raw_agent = mapped.raw_agent;
    jid.device = mapped.device;
    jid.server = std::move(mapped.server);
    return out;
  }

  // The messenger (integrator == false) and interop address forms.
  Result<Content> ReadFixedServerAddr(int depth, bool with_integrator, std::string_view want) {
    auto user = ReadValue(true, depth + 1);
    if (!user.has_value()) return Unexpected(user.error());
    // Two bytes, high byte first: 1, 2 is device 0x0102.
    auto device = ReadInt(2);
    if (!device.has_value()) return Unexpected(device.error());
    std::uint32_t integrator = 0;
    if (with_integrator) {
      auto n = ReadInt(2);
      if (!n.has_value()) return Unexpected(n.error());
      integrator = *n;
    }
    auto server = ReadValue(true, depth + 1);
    if (!server.has_value()) return Unexpected(server.error());
    std::string* server_text = std::get_if<std::string>(&*server);
    if (server_text == nullptr || *server_text != want) {
      // Turns whatever came instead of the server into text for the message.
      std::string got = server_text ? *server_text : ToAttrValue(std::move(*server)).ToString();
      return Unexpected(
          Errorf("{}: expected {}, got {}", kErrInvalidJIDType, Quote(want), Quote(got)));
    }
    // Tested only after the server, so a wrong server is reported even when the user is bad too.
    std::string* user_text = std::get_if<std::string>(&*user);
    if (user_text == nullptr) return Unexpected(kErrInvalidJIDType);
    JID jid;
    jid.user = std::move(*user_text);
    // The cast loses nothing, since ReadInt(2) gives at most 65535.
    jid.device = static_cast<std::uint16_t>(*device);
    jid.integrator = static_cast<std::uint16_t>(integrator);
    jid.server = want;
    return Content(std::move(jid));
  }

  // Reads any value by its tag. With as_text set, raw data becomes a string, otherwise Bytes; the
  // other forms ignore the flag.
  Result<Content> ReadValue(bool as_text, int depth) {
    // ReadNode has its own check, but addresses nest through this method without any node between
    // them.
    if (depth > kMaxNodeDepth) return Unexpected(kErrTooDeep);
    auto tag_byte = ReadByte();
    if (!tag_byte.has_value()) return Unexpected(tag_byte.error());
    const std::uint8_t tag = *tag_byte;
    if (tag == kTagEmpty) return Content();
    const bool raw = tag == kTagBytes8 || tag == kTagBytes20 || tag == kTagBytes32;
    if (!raw || as_text) {
      if (tag <= kTagDict3 || tag == kTagPackedHex || tag == kTagPackedNibble || raw) {
        --pos_;  // ReadTextInto reads the tag byte itself
        Content out(std::in_place_type<std::string>);
        if (Error err = ReadTextInto(std::get<std::string>(out))) return Unexpected(err);
        return out;
      }
    }
    switch (tag) {
      case kTagInteropAddr:
        return ReadFixedServerAddr(depth, true, kInteropUserServer);
      case kTagMessengerAddr:
        return ReadFixedServerAddr(depth, false, kMessengerUserServer);
      case kTagDeviceAddr:
        return ReadDeviceAddr(depth);
      case kTagList8:
      case kTagList16: {
        auto size = ReadInt(tag == kTagList8 ? 1 : 2);
        if (!size.has_value()) return Unexpected(size.error());
        return ReadList(*size, depth);
      }
      case kTagAddrPair:
        return ReadAddrPair(depth);
      // Reached only when as_text is false, since raw text has returned above.
      case kTagBytes8:
      case kTagBytes20:
      case kTagBytes32: {
        auto length = ReadByteLength(tag);
        if (!length.has_value()) return Unexpected(length.error());
        const std::uint8_t* p = data_.data() + pos_;
        pos_ += *length;
        return Content(Bytes(p, p + *length));
      }
      default:
        // As in ReadListSize, the position is the one after the tag.
        return Unexpected(Errorf("{} {} at position {}", kErrInvalidToken, tag, pos_));
    }
  }

  ByteView data_;
  std::size_t pos_ = 0;
};

// Puts the decoded node into the error, so a caller can still get at it.
Error LeftoverError(std::size_t count, Node node) {
  auto detail = std::make_shared<LeftoverBytes>();
  detail->count = count;
  detail->node = std::move(node);
  return Error::WithDetail(fmt::format("{} leftover bytes after decoding", count),
                           std::move(detail));
}

Result<Bytes> Inflate(ByteView data) {
  if (data.size() < 2) {
    return Unexpected(Errorf("failed to create zlib reader: {}", kErrUnexpectedEOF));
  }
  // The two header bytes: deflate method, a checksum over both, no preset dictionary.
  const unsigned cmf = data[0];
  const unsigned flg = data[1];
  // Tested here so that a bad header gets its own message, apart from errors later in the stream.
  // For 0x78, 0x9C the method is 8, the window field is 7, and 0x789C = 30876 = 31 * 996.
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20)) {
    return Unexpected(Errorf("failed to create zlib reader: {}",
                             Error::New("zlib: invalid header")));
  }
  z_stream zs;
  // Null allocator fields make zlib use its own, and inflateInit reads them, so they must be set
  // before it.
  std::memset(&zs, 0, sizeof(zs));
  if (inflateInit(&zs) != Z_OK) return Unexpected(Error::New("zlib: inflateInit failed"));
  Bytes out;
  // A first guess of four times the input, at least 256 bytes and never above the cap: 100 bytes
  // start with 400.
  out.resize(std::min<std::size_t>(std::max<std::size_t>(data.size() * 4, 256), kMaxUnpackedSize));
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  std::size_t produced = 0;
  Error err;
  while (true) {
    if (produced == out.size()) {
      // The buffer is full at its largest allowed size and the end of the stream has not been
      // seen, so it is refused instead of grown.
      if (out.size() >= kMaxUnpackedSize) {
        err = kErrFrameTooLarge;
        break;
      }
      // Doubling keeps the number of copies small. The written part keeps its place, and next_out
      // is set again below because the storage may have moved.
      out.resize(std::min(out.size() * 2, kMaxUnpackedSize));
    }
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    produced = out.size() - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    // Some progress was made. If the input is used up by now, the next call makes none and returns
    // Z_BUF_ERROR, which is how a cut stream is noticed.
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_out != 0) {
      // No progress with room left: the stream ended early.
      err = kErrUnexpectedEOF;
      break;
    }
    // The output was full, so the next round grows it and tries again.
    if (rc == Z_BUF_ERROR) continue;
    // A wrong checksum ends up here as well. zs.msg can be null, hence the fallback text.
    err = Error::New(fmt::format("zlib: {}", zs.msg ? zs.msg : "invalid data"));
    break;
  }
  // Errors leave the loop by break and not by return, so that zlib's state is freed on these paths
  // too.
  inflateEnd(&zs);
  if (err) return Unexpected(err);
  out.resize(produced);
  return out;
}

}  // namespace

Result<Bytes> Unpack(ByteView frame) {
  if (frame.empty()) return Unexpected(kErrUnexpectedEOF);
  ByteView rest = frame.subspan(1);
  // Only this one bit is looked at, and the others have no effect.
  if ((frame[0] & kFlagCompressed) != 0) return Inflate(rest);
  return Bytes(rest.begin(), rest.end());
}

// Expects the body without its flag byte, holding exactly one node. Extra bytes are an error even
// though the node itself was good.
Result<Node> Unmarshal(ByteView data) {
  Decoder decoder(data);
  auto node = decoder.ReadNode(0);
  if (!node.has_value()) return Unexpected(node.error());
  if (std::size_t left = decoder.Remaining(); left > 0) {
    return Unexpected(LeftoverError(left, std::move(*node)));
  }
  return node;
}

Result<Node> UnmarshalFrame(ByteView frame) {
  if (frame.empty()) return Unexpected(kErrUnexpectedEOF);
  // A plain frame is parsed where it lies, which saves the copy that Unpack would make.
  if ((frame[0] & kFlagCompressed) == 0) return Unmarshal(frame.subspan(1));
  auto data = Unpack(frame);
  if (!data.has_value()) return Unexpected(data.error());
  // The inflated buffer ends with this call, which is fine because the node holds no pointers into
  // it.
  return Unmarshal(*data);
}

}  // namespace rw::client::binary
