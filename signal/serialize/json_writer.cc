/*
 * Builds compact JSON text by appending to out_, with need_comma_ as the only other state. Openers
 * and Key clear it, values and closers set it, and the next value or key reads it. Nesting is not
 * checked, so callers must pair each Begin with its End and put a Key before each value in an
 * object.
 */
#include "signal/serialize/json_writer.h"

#include <fmt/format.h>

namespace rw::signal::serialize {

void JsonWriter::BeforeValue() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  need_comma_ = false;
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  need_comma_ = false;
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
}

void JsonWriter::Key(std::string_view key) {
  // Inside an object, Key("a"), Uint(1), Key("b"), Null() gives {"a":1,"b":null}: the comma comes
  // from the second Key.
  if (need_comma_) out_.push_back(',');
  out_.push_back('"');
  out_.append(key);
  out_.append("\":");
  // The value that follows needs no comma of its own.
  need_comma_ = false;
}

void JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_.append(value ? "true" : "false");
}

void JsonWriter::Uint(std::uint64_t value) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JsonWriter::Int(std::int64_t value) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JsonWriter::Bytes(ByteView value) {
  BeforeValue();
  out_.push_back('"');
  // The Base64 alphabet has no quote or backslash, so nothing needs escaping.
  out_.append(Base64Encode(value));
  out_.push_back('"');
}

void JsonWriter::OptionalBytes(const std::optional<rw::Bytes>& value) {
  if (value) {
    Bytes(*value);
  } else {
    Null();
  }
}

}  // namespace rw::signal::serialize
