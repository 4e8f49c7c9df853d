#ifndef RW_CLIENT_MESSAGING_RETRY_NODES_H_
#define RW_CLIENT_MESSAGING_RETRY_NODES_H_

// The pure halves of retries: the retry receipt we send for a message we
// could not decrypt, reading another device's retry receipt, and the
// message stanza that answers it. No I/O; retry.cc decides when.

#include <cstdint>
#include <optional>
#include <string>

#include "client/binary/node.h"
#include "client/proto/e2e.pb.h"
#include "client/types/jid.h"
#include "client/types/message.h"
#include "client/util/keys.h"
#include "common/bytes.h"
#include "common/result.h"

namespace rw::client {

// What a retry receipt with keys carries, so that the sender can start a new
// session with us.
struct RetryKeys {
  keys::KeyBytes identity{};
  keys::PreKey one_time;   // freshly generated and stored
  keys::PreKey signed_pre;
  Bytes device_identity;   // our serialised signed device identity
};

// <receipt id to type="retry" [recipient] [participant] [category="peer"]>
//   <retry count id [t] v="1"/><registration>4 bytes</registration>
//   [<keys><type>0x05</type><identity/><key/><skey/><device-identity/></keys>]
// </receipt>
// for the `message` stanza we could not decrypt.
binary::Node BuildRetryReceipt(const binary::Node& message, const MessageInfo& info, int count,
                               std::uint32_t registration_id, const RetryKeys* keys);

// The `retry` child of another device's retry receipt.
struct RetryRequest {
  std::string id;                 // the message asked for
  binary::AttrValue t;            // its time, copied to the answer as it came
  int count = 0;                  // which retry this is
};
// Errors: the element-missing error for "retry"; the attribute errors of
// "id", "t" and "count".
Result<RetryRequest> ParseRetryRequest(const binary::Node& receipt);

// The message a resend carries: a group resend gets our sender key's
// distribution (`distribution`, when it could be made) so that the device
// can read it; a resend to another device of our own account is wrapped as
// sent by this device for `chat`.
WAWebProtobufsE2E::Message RetryMessage(const WAWebProtobufsE2E::Message& original, const JID& chat,
                                        bool from_me, const std::optional<Bytes>& distribution);

// <message type id to=<receipt's from> t [device_fanout="false" outside
// groups] [participant] [recipient] [edit]>enc [device-identity]</message>
binary::Node BuildRetryResend(const binary::Node& receipt, const RetryRequest& request,
                              const std::string& kind, bool group, binary::Node enc,
                              const Bytes* device_identity);

}  // namespace rw::client

#endif  // RW_CLIENT_MESSAGING_RETRY_NODES_H_
