/*
 * Encodes and decodes protobuf fields, each a tag followed by a value. The writers append to the
 * caller's buffer, while the reader moves one position through the input and calls back for varint
 * and bytes fields as it meets them. Fields ahead of a malformed one have thus already been
 * delivered when the error is returned.
 */
#include "signal/protocol/proto_wire.h"

#include "signal/errors.h"

namespace rw::signal::protocol::wire {

namespace {

void PutVarint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    // The low seven bits go first, with the high bit set while more follow: 300 becomes 0xAC 0x02.
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// Reads a varint at `pos`, advancing it; nullopt when truncated or longer than
// ten bytes.
std::optional<std::uint64_t> GetVarint(ByteView in, std::size_t& pos) {
  std::uint64_t value = 0;
  // Shifts 0 to 63 allow ten bytes; of the tenth, only the lowest bit still fits into the 64-bit
  // value.
  for (int shift = 0; shift < 70; shift += 7) {
    if (pos >= in.size()) return std::nullopt;
    std::uint8_t b = in[pos++];
    value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return value;
  }
  return std::nullopt;
}

Error Invalid(std::string_view what) { return Errorf("{}: {}", kErrInvalidProtobuf, what); }

}  // namespace

void PutVarintField(Bytes& out, std::uint32_t field, std::uint64_t value) {
  PutVarint(out, static_cast<std::uint64_t>(field) << 3 | kVarint);
  PutVarint(out, value);
}

void PutBytesField(Bytes& out, std::uint32_t field, ByteView value) {
  // The tag holds the field number above three bits of wire type: field 2 gives 2 << 3 | 2 = 0x12.
  PutVarint(out, static_cast<std::uint64_t>(field) << 3 | kLengthDelimited);
  PutVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

Error ForEachField(ByteView message, const std::function<void(const Field&)>& on_field) {
  std::size_t pos = 0;
  while (pos < message.size()) {
    std::optional<std::uint64_t> tag = GetVarint(message, pos);
    if (!tag) return Invalid("truncated tag");
    std::uint64_t number = *tag >> 3;
    if (number == 0 || number > 0x1FFFFFFF) return Invalid("bad field number");
    Field f;
    f.number = static_cast<std::uint32_t>(number);
    f.wire_type = static_cast<int>(*tag & 7);
    switch (f.wire_type) {
      case kVarint: {
        std::optional<std::uint64_t> v = GetVarint(message, pos);
        if (!v) return Invalid("truncated varint");
        f.varint = *v;
        break;
      }
      case kFixed64:
      case kFixed32: {
        std::size_t width = f.wire_type == kFixed64 ? 8 : 4;
        if (message.size() - pos < width) return Invalid("truncated fixed-width field");
        pos += width;
        // Continues the while loop, so on_field is not reached for these fields.
        continue;
      }
      case kLengthDelimited: {
        std::optional<std::uint64_t> length = GetVarint(message, pos);
        // Compares against what is left, since pos + length could overflow for a huge length. The
        // subtraction cannot wrap because pos never passes the size.
        if (!length || *length > message.size() - pos) return Invalid("truncated bytes field");
        f.bytes = message.subspan(pos, static_cast<std::size_t>(*length));
        pos += static_cast<std::size_t>(*length);
        break;
      }
      default:
        return Invalid("unsupported wire type");
    }
    on_field(f);
  }
  return {};
}

}  // namespace rw::signal::protocol::wire
