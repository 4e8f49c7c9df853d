#ifndef RW_CLIENT_MESSAGING_SEND_REQUEST_H_
#define RW_CLIENT_MESSAGING_SEND_REQUEST_H_

// The options and the result of one send, apart from the send path itself
// (send.h) so that callers need no generated code to name them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "client/binary/node.h"
#include "client/types/jid.h"
#include "client/types/message.h"
#include "common/error.h"

namespace rw::client {

inline const Error kErrOnlyOneSendExtra =
    Error::New("only one extra parameter may be provided to SendMessage");
// A direct message that reached no device of its recipient (every encryption
// failed, or the recipient has no device): nothing is sent.
inline const Error kErrNoRecipientDeviceEncrypted =
    Error::New("message could not be encrypted for any device of the recipient");

// The default wait for the server's answer to a send.
inline constexpr std::chrono::milliseconds kDefaultSendTimeout{75000};
// The options of one send (at most one per call).
struct SendRequestExtra {
  std::string id{};        // generated when empty
  JID inline_bot_jid{};    // must be a bot address when set
  bool peer = false;       // a peer message to our own devices
  // 0: 75 s; negative: no limit but the caller's context.
  std::chrono::milliseconds timeout{0};
  std::string media_handle{};  // newsletter media
  std::optional<MsgMetaInfo> meta{};
  binary::Nodes additional_nodes{};
};

// Where the time of a send went.
struct MessageDebugTimings {
  using D = std::chrono::nanoseconds;
  D lid_fetch{};
  D queue{};  // waiting for the send lock
  D marshal{};
  D get_participants{};
  D get_devices{};
  D group_encrypt{};
  D peer_encrypt{};
  D send{};
  D resp{};
  D retry{};
};

struct SendResponse {
  std::chrono::system_clock::time_point timestamp{};  // the server's `t`
  std::string id{};
  std::int64_t server_id = 0;  // newsletters
  JID sender{};                // our address the message went out as
  MessageDebugTimings debug_timings{};
};

}  // namespace rw::client

#endif  // RW_CLIENT_MESSAGING_SEND_REQUEST_H_
