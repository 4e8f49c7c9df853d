/*
 * Turns the fields of a parsed JSON object into typed values, with errors that name the field's
 * full path. Each getter looks its key up through Find, returns a zero or absent value when that
 * gives null, and otherwise checks the type before reading. PaddedKey and PublicKey33 build on
 * OptionalBytes to make whole keys. Readers, and the object and array pointers they return, refer
 * into the parsed tree, so the tree must outlive them.
 */
#include "signal/serialize/json_reader.h"

#include <fmt/format.h>

#include <limits>

namespace rw::signal::serialize {

namespace {

// An integer in [lo, hi]; doubles (a fraction, an exponent or a value beyond
// 64 bits) never are.
template <class T>
std::optional<T> IntegerIn(const boost::json::value& v) {
  if (v.is_int64()) {
    std::int64_t x = v.get_int64();
    if constexpr (std::is_unsigned_v<T>) {
      // Negatives must go before the cast below, which would turn -1 into 18446744073709551615.
      // For uint32_t, 4294967295 passes the next check and 4294967296 does not.
      if (x < 0) return std::nullopt;
      if (static_cast<std::uint64_t>(x) > std::numeric_limits<T>::max()) return std::nullopt;
    } else {
      if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) {
        return std::nullopt;
      }
    }
    return static_cast<T>(x);
  }
  // Boost.JSON's parser picks this kind only for integers above the int64_t maximum, such as
  // 9223372036854775808, so parsed values that get here are too big for the types used in this
  // file.
  if (v.is_uint64()) {
    std::uint64_t x = v.get_uint64();
    if (x > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(x);
  }
  return std::nullopt;
}

}  // namespace

std::string ObjectReader::Path(std::string_view key) const {
  // At the root path_ is empty and "RootKey" stays as it is; under "SessionState" it becomes
  // "SessionState.RootKey".
  return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

const boost::json::value* ObjectReader::Find(std::string_view key) const {
  const boost::json::value* v = object_.if_contains(key);
  // Folding null into missing here gives every getter the same treatment of both.
  if (!v || v->is_null()) return nullptr;
  return v;
}

Error ObjectReader::TypeError(std::string_view key, std::string_view expected) const {
  return Errorf("{}: {} must be {}", kErrJsonType, Path(key), expected);
}

Result<std::optional<Bytes>> ObjectReader::OptionalBytes(std::string_view key) const {
  const boost::json::value* v = Find(key);
  // Success with an empty optional: absence is no error at this level, and callers such as
  // FixedBytes decide whether it is one.
  if (!v) return std::optional<Bytes>();
  if (!v->is_string()) return Unexpected(TypeError(key, "a base64 string"));
  const boost::json::string& s = v->get_string();
  auto decoded = Base64Decode(std::string_view(s.data(), s.size()));
  if (!decoded) return Unexpected(Errorf("{}: {}: {}", kErrJsonType, Path(key), decoded.error()));
  return std::optional<Bytes>(std::move(*decoded));
}

Result<std::uint32_t> ObjectReader::Uint32(std::string_view key) const {
  const boost::json::value* v = Find(key);
  if (!v) return std::uint32_t{0};
  auto x = IntegerIn<std::uint32_t>(*v);
  if (!x) return Unexpected(TypeError(key, "an unsigned 32-bit integer"));
  return *x;
}

Result<std::int64_t> ObjectReader::Int64(std::string_view key) const {
  const boost::json::value* v = Find(key);
  if (!v) return std::int64_t{0};
  auto x = IntegerIn<std::int64_t>(*v);
  if (!x) return Unexpected(TypeError(key, "a signed 64-bit integer"));
  return *x;
}

Result<int> ObjectReader::Int(std::string_view key) const {
  const boost::json::value* v = Find(key);
  if (!v) return 0;
  auto x = IntegerIn<int>(*v);
  if (!x) return Unexpected(TypeError(key, "an integer"));
  return *x;
}

Result<bool> ObjectReader::Bool(std::string_view key) const {
  const boost::json::value* v = Find(key);
  if (!v) return false;
  if (!v->is_bool()) return Unexpected(TypeError(key, "a boolean"));
  return v->get_bool();
}

Result<const boost::json::object*> ObjectReader::Object(std::string_view key) const {
  const boost::json::value* v = Find(key);
  if (!v) return static_cast<const boost::json::object*>(nullptr);
  if (!v->is_object()) return Unexpected(TypeError(key, "an object"));
  return &v->get_object();
}

Result<const boost::json::array*> ObjectReader::Array(std::string_view key) const {
  const boost::json::value* v = Find(key);
  if (!v) return static_cast<const boost::json::array*>(nullptr);
  if (!v->is_array()) return Unexpected(TypeError(key, "an array"));
  return &v->get_array();
}

Result<const boost::json::object*> ArrayObject(const boost::json::value& element,
                                               const std::string& path) {
  if (!element.is_object()) {
    return Unexpected(Errorf("{}: {} must be an object", kErrJsonType, path));
  }
  return &element.get_object();
}

Error Missing(const std::string& path) {
  return Errorf("{}: {} is missing", kErrIncompleteRecord, path);
}

Result<ecc::KeyBytes> PaddedKey(const ObjectReader& r, std::string_view key) {
  auto raw = r.OptionalBytes(key);
  if (!raw) return Unexpected(raw.error());
  ecc::KeyBytes out{};
  // Length is never an error: 5 bytes fill the front and leave 27 zeros, 40 bytes lose their last
  // 8, and an absent field leaves out all zero.
  if (*raw) {
    std::copy_n((*raw)->begin(), std::min((*raw)->size(), out.size()), out.begin());
    SecureWipe((*raw)->data(), (*raw)->size());
  }
  return out;
}

Result<ecc::DjbECPublicKey> PublicKey33(const ObjectReader& r, std::string_view key) {
  auto raw = r.OptionalBytes(key);
  if (!raw) return Unexpected(raw.error());
  // An absent field goes to DecodePoint as an empty view, so the decoder decides the outcome, just
  // as it does for a wrong length.
  if (!*raw) return ecc::DecodePoint(ByteView());
  return ecc::DecodePoint(**raw);
}

}  // namespace rw::signal::serialize
