#ifndef RW_CLIENT_CORE_IQ_H_
#define RW_CLIENT_CORE_IQ_H_

// The pure halves of info queries: building the stanza and reading answers.

#include "client/binary/node.h"
#include "client/core/core.h"

namespace rw::client {

// <iq id xmlns type [smax_id] [to] [target]>content</iq>
binary::Node BuildIQNode(const InfoQuery& query);

// The stream-end node or a stream error: what a waiting request receives when
// its connection ends.
bool IsDisconnectNode(const binary::Node& node);

// A stream error that means the login is gone: code 401, or a conflict of
// type "replaced" or "device_removed". A request interrupted by one is not
// sent again.
bool IsAuthErrorDisconnect(const binary::Node& node);

}  // namespace rw::client

#endif  // RW_CLIENT_CORE_IQ_H_
