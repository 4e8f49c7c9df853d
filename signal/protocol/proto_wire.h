#ifndef RW_SIGNAL_PROTOCOL_PROTO_WIRE_H_
#define RW_SIGNAL_PROTOCOL_PROTO_WIRE_H_

#include <cstdint>
#include <functional>
#include <optional>

#include "common/bytes.h"

// The protobuf wire encoding (proto2) of the four flat Signal wire messages:
// every field is a uint32 (varint) or a byte string (length-delimited), so a
// small codec serves them without generated code. Writers emit fields in the
// order they are called, which callers keep in field-number order.
namespace rw::signal::protocol::wire {

inline constexpr int kVarint = 0;
inline constexpr int kFixed64 = 1;
inline constexpr int kLengthDelimited = 2;
inline constexpr int kFixed32 = 5;

void PutVarintField(Bytes& out, std::uint32_t field, std::uint64_t value);
void PutBytesField(Bytes& out, std::uint32_t field, ByteView value);

// One field as read. For kVarint `varint` holds the value; for
// kLengthDelimited `bytes` views the payload inside the parsed input.
struct Field {
  std::uint32_t number = 0;
  int wire_type = 0;
  std::uint64_t varint = 0;
  ByteView bytes;
};

// Walks the fields of one message in order and hands each to `on_field`;
// fixed-width fields are skipped. Fails with kErrInvalidProtobuf on a
// truncated field, a varint longer than ten bytes, field number 0 or a group
// or reserved wire type. Proto2 semantics are the caller's: a later field
// replaces an earlier one of the same number, and a known field number with an
// unexpected wire type counts as an unknown field.
Error ForEachField(ByteView message, const std::function<void(const Field&)>& on_field);

// Readers for the two field kinds: a value of the wrong wire type is ignored
// as an unknown field. A uint32 keeps the low 32 bits of the varint, as
// protobuf does.
inline void ReadUint32(const Field& f, std::optional<std::uint32_t>& out) {
  if (f.wire_type == kVarint) out = static_cast<std::uint32_t>(f.varint);
}
inline void ReadBytes(const Field& f, std::optional<Bytes>& out) {
  if (f.wire_type == kLengthDelimited) out = Bytes(f.bytes.begin(), f.bytes.end());
}

}  // namespace rw::signal::protocol::wire

#endif  // RW_SIGNAL_PROTOCOL_PROTO_WIRE_H_
