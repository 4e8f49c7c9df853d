#ifndef RW_SIGNAL_SERIALIZE_JSON_WRITER_H_
#define RW_SIGNAL_SERIALIZE_JSON_WRITER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace rw::signal::serialize {

// Writes the stored JSON form of records directly: no white space, keys in the
// order they are written, byte strings in standard Base64 with padding, absent
// values as null. Keys must be plain ASCII names (they are not escaped).
class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void Null();
  void Bool(bool value);
  void Uint(std::uint64_t value);
  void Int(std::int64_t value);
  void Bytes(ByteView value);
  // Null when absent.
  void OptionalBytes(const std::optional<rw::Bytes>& value);

  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  bool need_comma_ = false;
};

}  // namespace rw::signal::serialize

#endif  // RW_SIGNAL_SERIALIZE_JSON_WRITER_H_
