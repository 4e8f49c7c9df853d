#ifndef RW_CLIENT_CORE_ACK_NODES_H_
#define RW_CLIENT_CORE_ACK_NODES_H_

// The acknowledgement every handled stanza gets (messages, receipts,
// notifications, calls). Pure.

#include "client/binary/node.h"

namespace rw::client {

// <ack class=<tag> id to=<from> [participant] [recipient] [type] [error]/>:
// "type" is copied except for `message` stanzas; a `message` recipient that is
// a known bot address is acknowledged under its phone address; `error_code` 0
// is left out.
binary::Node BuildAck(const binary::Node& stanza, int error_code);

}  // namespace rw::client

#endif  // RW_CLIENT_CORE_ACK_NODES_H_
