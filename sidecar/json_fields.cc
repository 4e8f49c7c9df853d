/*
 * Copies members of a parsed JSON object into typed fields and reports trouble as an error value
 * instead of throwing. The constructor settles whether there is an object to read; the readers
 * look their key up through Find and either store the value or build an error naming the full
 * path. Fail keeps the first error, so the order in which a record reads its keys decides which
 * one the caller sees.
 */
#include "sidecar/json_fields.h"

#include <fmt/format.h>

#include <limits>

namespace rw::sidecar {

std::string_view JsonKind(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

// A null value leaves obj_ empty without an error, and any other non-object leaves it empty with
// one; either way later reads find nothing and DecodeJson can still run. obj_ points into `v`,
// which must outlive this object.
JsonFields::JsonFields(const json::value& v, std::string_view where) : where_(where) {
  if (v.is_object()) {
    obj_ = &v.get_object();
  } else if (!v.is_null()) {
    err_ = Errorf("cannot decode {} into {}", JsonKind(v), where_);
  }
}

const json::value* JsonFields::Find(std::string_view key) {
  if (obj_ == nullptr) return nullptr;
  auto it = obj_->find(key);
  if (it == obj_->end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// A nested record gets this path as its own `where`, so errors read like "a.b.c".
std::string JsonFields::Path(std::string_view key) const { return fmt::format("{}.{}", where_, key); }

void JsonFields::TypeError(std::string_view key, std::string_view want, const json::value& got) {
  Fail(Errorf("cannot decode {} into {} field {}", JsonKind(got), want, Path(key)));
}

void JsonFields::String(std::string_view key, std::string& out) {
  if (const json::value* v = Find(key)) {
    if (v->is_string()) {
      out.assign(v->get_string().data(), v->get_string().size());
    } else {
      TypeError(key, "string", *v);
    }
  }
}

void JsonFields::OptString(std::string_view key, std::optional<std::string>& out) {
  if (const json::value* v = Find(key)) {
    if (v->is_string()) {
      out.emplace(v->get_string().data(), v->get_string().size());
    } else {
      TypeError(key, "string", *v);
    }
  }
}

void JsonFields::Int64(std::string_view key, std::int64_t& out) {
  if (const json::value* v = Find(key)) {
    // An integer may be held as int64 or uint64, so both are tried. 9223372036854775808 is one too
    // large and fails, as does any double, even 1.0.
    if (v->is_int64()) {
      out = v->get_int64();
    } else if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(v->get_uint64());
    } else {
      TypeError(key, "int64", *v);
    }
  }
}

void JsonFields::Bool(std::string_view key, bool& out) {
  if (const json::value* v = Find(key)) {
    if (v->is_bool()) {
      out = v->get_bool();
    } else {
      TypeError(key, "bool", *v);
    }
  }
}

// Appends to what `out` already holds. With ["a", 5, "b"], "a" is added, 5 records the error and
// "b" is not read.
void JsonFields::StringArray(std::string_view key, std::vector<std::string>& out) {
  const json::value* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_array()) {
    TypeError(key, "array of strings", *v);
    return;
  }
  for (const json::value& e : v->get_array()) {
    if (!e.is_string()) {
      TypeError(key, "array of strings", e);
      return;
    }
    out.emplace_back(e.get_string());
  }
}

void JsonFields::Uint32Array3(std::string_view key, std::array<std::uint32_t, 3>& out) {
  const json::value* v = Find(key);
  if (v == nullptr) return;
  if (!v->is_array() || v->get_array().size() != 3) {
    Fail(Errorf("cannot decode {} into array of exactly 3 uint32 field {}",
                v->is_array() ? fmt::format("array of {} elements", v->get_array().size()) : std::string(JsonKind(*v)),
                Path(key)));
    return;
  }
  // Elements are stored as they pass, so [1, 2, -3] sets the first two and leaves the third as it
  // was.
  for (std::size_t i = 0; i < 3; ++i) {
    const json::value& e = v->get_array()[i];
    std::uint64_t n = 0;
    if (e.is_int64() && e.get_int64() >= 0) {
      n = static_cast<std::uint64_t>(e.get_int64());
    } else if (e.is_uint64()) {
      n = e.get_uint64();
    } else {
      TypeError(key, "uint32", e);
      return;
    }
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      Fail(Errorf("number {} overflows uint32 field {}", n, Path(key)));
      return;
    }
    out[i] = static_cast<std::uint32_t>(n);
  }
}

}  // namespace rw::sidecar
