#ifndef RW_SIDECAR_JSON_FIELDS_H_
#define RW_SIDECAR_JSON_FIELDS_H_

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace rw::sidecar {

namespace json = boost::json;

// Reads the keys of one JSON object into a record. Unknown keys are ignored; a
// missing key or a null leaves the field as it is; a value of the wrong type
// records an error and decoding goes on, so the caller gets whatever did decode
// together with the first error.
//
// Records define `void DecodeJson(JsonFields& f)` reading their keys.
class JsonFields {
 public:
  // `where` names the record in error texts.
  JsonFields(const json::value& v, std::string_view where);

  void String(std::string_view key, std::string& out);
  void OptString(std::string_view key, std::optional<std::string>& out);
  void Int64(std::string_view key, std::int64_t& out);
  void Bool(std::string_view key, bool& out);
  void Uint32Array3(std::string_view key, std::array<std::uint32_t, 3>& out);
  void StringArray(std::string_view key, std::vector<std::string>& out);

  template <class T>
  void Record(std::string_view key, T& out) {
    if (const json::value* v = Find(key)) {
      JsonFields inner(*v, Path(key));
      out.DecodeJson(inner);
      Fail(inner.err_);
    }
  }
  template <class T>
  void OptRecord(std::string_view key, std::optional<T>& out) {
    if (const json::value* v = Find(key)) {
      out.emplace();
      JsonFields inner(*v, Path(key));
      out->DecodeJson(inner);
      Fail(inner.err_);
    }
  }

  const Error& err() const { return err_; }
  // Records `err` unless an earlier error is recorded (a record's own checks).
  void Fail(const Error& err) {
    if (!err_ && err) err_ = err;
  }

 private:
  // The key's value, or nullptr when absent or null.
  const json::value* Find(std::string_view key);
  std::string Path(std::string_view key) const;
  void TypeError(std::string_view key, std::string_view want, const json::value& got);

  const json::object* obj_ = nullptr;
  std::string where_;
  Error err_;
};

// Decodes a whole value into a record; a null value gives the zero record.
template <class T>
Error DecodeRecord(const json::value& v, std::string_view where, T& out) {
  JsonFields f(v, where);
  out.DecodeJson(f);
  return f.err();
}

// The JSON type name used in error texts ("string", "number", ...).
std::string_view JsonKind(const json::value& v);

}  // namespace rw::sidecar

#endif  // RW_SIDECAR_JSON_FIELDS_H_
