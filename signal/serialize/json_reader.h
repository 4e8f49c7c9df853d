#ifndef RW_SIGNAL_SERIALIZE_JSON_READER_H_
#define RW_SIGNAL_SERIALIZE_JSON_READER_H_

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace rw::signal::serialize {

// Reads the fields of one stored JSON object. A missing key or a null value
// leaves a field at its zero value (absent for optional ones); unknown keys are
// ignored; keys match exactly. A value of the wrong JSON type is an error
// naming the field's path. Include only from .cc files (Boost.JSON is heavy).
class ObjectReader {
 public:
  ObjectReader(const boost::json::object& object, std::string path)
      : object_(object), path_(std::move(path)) {}

  // Base64 text; absent for missing or null.
  Result<std::optional<Bytes>> OptionalBytes(std::string_view key) const;
  Result<std::uint32_t> Uint32(std::string_view key) const;
  Result<std::int64_t> Int64(std::string_view key) const;
  Result<int> Int(std::string_view key) const;
  Result<bool> Bool(std::string_view key) const;
  // Nullptr for missing or null.
  Result<const boost::json::object*> Object(std::string_view key) const;
  // Nullptr for missing or null (an empty list).
  Result<const boost::json::array*> Array(std::string_view key) const;

  // "path.key", for errors and for nested readers.
  std::string Path(std::string_view key) const;

 private:
  // Nullptr for missing or null.
  const boost::json::value* Find(std::string_view key) const;
  Error TypeError(std::string_view key, std::string_view expected) const;

  const boost::json::object& object_;
  std::string path_;
};

// The object at `path` in an array, or a type error.
Result<const boost::json::object*> ArrayObject(const boost::json::value& element,
                                               const std::string& path);

// A JSON type mismatch in a stored record.
inline const Error kErrJsonType = Error::New("json: value of the wrong type");

}  // namespace rw::signal::serialize

#endif  // RW_SIGNAL_SERIALIZE_JSON_READER_H_
