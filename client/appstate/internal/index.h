#ifndef RW_CLIENT_APPSTATE_INTERNAL_INDEX_H_
#define RW_CLIENT_APPSTATE_INTERNAL_INDEX_H_

#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"

namespace rw::client::appstate::internal {

// A record index: a JSON array of strings (["mute","123@s.whatsapp.net"]).
// Anything else (other JSON, an element that is not a string, invalid UTF-8)
// fails with an error wrapping kErrInvalidIndex.
Result<std::vector<std::string>> ParseIndex(ByteView json);

}  // namespace rw::client::appstate::internal

#endif  // RW_CLIENT_APPSTATE_INTERNAL_INDEX_H_
