#ifndef RW_CLIENT_BINARY_ENCODER_H_
#define RW_CLIENT_BINARY_ENCODER_H_

#include "client/binary/node.h"
#include "common/bytes.h"

namespace rw::client::binary {

// The frame payload of `node`: the flag byte 0 followed by the encoded node.
// Strings travel as dictionary tokens where possible, digit and hex strings
// packed two to a byte, JIDs in their address forms; integers and bools as their
// decimal text and "true"/"false". Attributes with no value or the empty text are
// left out. A node whose tag is "0" is written as the bare list header 248, 0.
//
// Throws EncodeFault for data that cannot be represented (raw data of 2^31 - 1
// bytes or more, a list of more than 65535 nodes); no code path builds such nodes.
Bytes Marshal(const Node& node);

// Appends the encoding of `node` (without a flag byte) to `out`.
void AppendNode(Bytes& out, const Node& node);

}  // namespace rw::client::binary

#endif  // RW_CLIENT_BINARY_ENCODER_H_
