#include "client/appstate/internal/index.h"

#include <boost/json.hpp>

#include "client/appstate/errors.h"

namespace rw::client::appstate::internal {

Result<std::vector<std::string>> ParseIndex(ByteView json) {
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
