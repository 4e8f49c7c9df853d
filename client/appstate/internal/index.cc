#include "client/appstate/internal/index.h"

#include <algorithm>
#include <boost/json.hpp>
#include <optional>
#include <string_view>

#include "client/appstate/errors.h"

namespace rw::client::appstate::internal {

namespace {

// The common shape, ["mute","123@s.whatsapp.net"], without blanks, escapes or
// bytes outside printable ASCII: split directly. Anything else (including every
// malformed input) gives nullopt and goes to the full parser, so both paths
// accept exactly the same inputs with the same result.
std::optional<std::vector<std::string>> ParsePlainASCII(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::vector<std::string> out;
  // Without escapes every element is two quotes: one allocation for the vector.
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '"')) / 2);
  std::size_t at = 1;
  const std::size_t end = text.size() - 1;
  if (at == end) return out;
  while (true) {
    if (text[at] != '"') return std::nullopt;
    std::size_t start = ++at;
    while (at < end && text[at] != '"') {
      unsigned char c = static_cast<unsigned char>(text[at]);
      if (c < 0x20 || c > 0x7E || c == '\\') return std::nullopt;
      ++at;
    }
    if (at == end) return std::nullopt;
    out.emplace_back(text.substr(start, at - start));
    ++at;  // the closing quote
    if (at == end) return out;
    if (text[at] != ',') return std::nullopt;
    ++at;
  }
}

}  // namespace

Result<std::vector<std::string>> ParseIndex(ByteView json) {
  if (auto plain = ParsePlainASCII(AsString(json))) return std::move(*plain);

  // Indexes are a few short strings: parse into a stack buffer, so that the
  // JSON tree costs no allocation; larger ones spill to the heap.
  unsigned char buffer[1024];
  boost::json::monotonic_resource memory(buffer, sizeof(buffer));
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(AsString(json), ec, &memory);
  if (ec) return Unexpected(Errorf("{}: {}", kErrInvalidIndex, ec.message()));
  const boost::json::array* array = value.if_array();
  if (array == nullptr) {
    return Unexpected(Errorf("{}: got {}", kErrInvalidIndex, boost::json::to_string(value.kind())));
  }
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const boost::json::value& element : *array) {
    const boost::json::string* text = element.if_string();
    if (text == nullptr) {
      return Unexpected(Errorf("{}: element {} is {}", kErrInvalidIndex, out.size(),
                               boost::json::to_string(element.kind())));
    }
    out.emplace_back(text->data(), text->size());
  }
  return out;
}

}  // namespace rw::client::appstate::internal
