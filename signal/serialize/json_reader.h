#ifndef RW_SIGNAL_SERIALIZE_JSON_READER_H_
#define RW_SIGNAL_SERIALIZE_JSON_READER_H_

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "signal/ecc/djb_ec_key.h"
#include "signal/errors.h"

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

// Key fields shared by the stored records.

// "incomplete session record: <path> is missing" (kErrIncompleteRecord).
Error Missing(const std::string& path);

// A fixed-size secret; any other length (empty or absent included) fails with
// kErrBadKeyLength.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> FixedBytes(const ObjectReader& r, std::string_view key) {
  auto raw = r.OptionalBytes(key);
  if (!raw) return Unexpected(raw.error());
  std::size_t size = *raw ? (*raw)->size() : 0;
  if (size != N) {
    return Unexpected(
        Errorf("{}: {} has {} bytes, want {}", kErrBadKeyLength, r.Path(key), size, N));
  }
  std::array<std::uint8_t, N> out{};
  std::copy_n((*raw)->begin(), N, out.begin());
  SecureWipe((*raw)->data(), (*raw)->size());
  return out;
}

// The first up to 32 bytes, zero-filled; all zero when absent.
Result<ecc::KeyBytes> PaddedKey(const ObjectReader& r, std::string_view key);

// A public key in its 33-byte form, decoded with DecodePoint.
Result<ecc::DjbECPublicKey> PublicKey33(const ObjectReader& r, std::string_view key);

// A JSON type mismatch in a stored record.
inline const Error kErrJsonType = Error::New("json: value of the wrong type");

}  // namespace rw::signal::serialize

#endif  // RW_SIGNAL_SERIALIZE_JSON_READER_H_
