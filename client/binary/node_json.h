#ifndef RW_CLIENT_BINARY_NODE_JSON_H_
#define RW_CLIENT_BINARY_NODE_JSON_H_

#include <string>
#include <string_view>

#include "client/binary/node.h"
#include "common/result.h"

namespace rw::client::binary {

inline const Error kErrNodeContent =
    Error::New("node content must be an array of nodes or a base64 string");

// The JSON form of a node: {"Tag": ..., "Attrs": {...}, "Content": ...}.
//
// Writing: text attributes as strings, JIDs in their text form, integers as
// numbers, bools as booleans, byte attributes in standard Base64; content as an
// array of nodes, or bytes (and text or JID content, as their UTF-8 bytes) in
// standard Base64; no content leaves "Content" out. "Attrs" is left out when
// there are none.
std::string NodeToJSON(const Node& node);

// Reading: numbers become 64-bit integers (a fraction is cut off); texts that
// parse as a JID on the phone, channel, group or broadcast server become JIDs,
// other texts stay text; booleans stay booleans; null is no value. A "Content"
// array is a list of nodes, a string is standard Base64 bytes, an absent one is
// no content, anything else (null included) fails with kErrNodeContent. Arrays
// and objects as attribute values are refused (the encoder cannot send them).
Result<Node> NodeFromJSON(std::string_view json);

}  // namespace rw::client::binary

#endif  // RW_CLIENT_BINARY_NODE_JSON_H_
