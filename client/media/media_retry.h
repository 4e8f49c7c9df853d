#ifndef RW_CLIENT_MEDIA_MEDIA_RETRY_H_
#define RW_CLIENT_MEDIA_MEDIA_RETRY_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "client/binary/node.h"
#include "client/types/jid.h"
#include "common/bytes.h"
#include "common/error.h"
#include "common/result.h"

namespace rw::client::media {

// The phone's answer to a media re-upload request.
struct MediaRetry {
  struct ErrorCode {
    std::int64_t code = 0;
  };
  Bytes ciphertext;
  Bytes iv;
  std::optional<ErrorCode> error;  // set: nothing else but the addressing was read
  std::chrono::system_clock::time_point timestamp{};
  std::string message_id;
  JID chat_id;
  JID sender_id;  // empty when the notification names no participant
  bool from_me = false;
};

// Parses
//   <notification type="mediaretry" id="<message id>" t="<unix seconds>">
//     <rmr jid="<chat>" from_me="true|false" [participant="<sender>"]/>
//     ( <error code="<n>"/> | <encrypt><enc_p>bytes</enc_p><enc_iv>bytes</enc_iv></encrypt> )
//   </notification>
// Errors: the attribute errors of t and id; "missing <rmr> element in retry
// notification"; "missing attributes in <rmr> tag: %w"; "missing attributes
// in <error> tag: %w"; "missing <enc_p> element in retry notification <id>"
// (and enc_iv), each carrying an ElementMissingError.
Result<MediaRetry> ParseMediaRetryNotification(const binary::Node& node);

}  // namespace rw::client::media

#endif  // RW_CLIENT_MEDIA_MEDIA_RETRY_H_
