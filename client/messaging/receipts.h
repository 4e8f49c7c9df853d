#ifndef RW_CLIENT_MESSAGING_RECEIPTS_H_
#define RW_CLIENT_MESSAGING_RECEIPTS_H_

// Receipts: the delivery receipt of each message we decrypted, read receipts
// (MarkRead), and incoming `receipt` stanzas, raised as Receipt events (a
// retry receipt goes to Retries). The stanza shapes are built by
// message_nodes.cc; here is when they are sent.
//
// One Receipts belongs to one client, on the client's executor.

#include <string>
#include <vector>

#include "client/binary/node.h"
#include "client/core/core.h"
#include "client/types/jid.h"
#include "client/types/message.h"
#include "common/async.h"
#include "common/ctx.h"

namespace rw::client {

class Presence;
class Retries;

class Receipts {
 public:
  // Registers the handler of `receipt` stanzas.
  Receipts(Core& core, Presence& presence, Retries& retries);
  Receipts(const Receipts&) = delete;
  Receipts& operator=(const Receipts&) = delete;

  // The delivery receipt of a decrypted message: plain while this device is
  // marked available, "inactive" otherwise (own messages "sender", peer
  // messages "peer_msg"). Sent now with synchronous acks, else from a task.
  awaitable<void> SendMessageReceipt(MessageInfo info, binary::Node message);

  // Sends a read receipt (or `receipt_types[0]`, e.g. "played") for `ids` of
  // `chat`; `sender` names the author in groups. A "read" becomes "read-self"
  // in channels and when the account's read-receipt setting is "none" (the
  // cached privacy settings, fetched once when none are cached). Errors:
  // kErrNoMessageIDs, kErrTooManyReceiptTypes, the send's error.
  awaitable<Error> MarkRead(Ctx ctx, std::vector<std::string> ids, events::Time timestamp,
                            JID chat, JID sender, std::vector<ReceiptType> receipt_types = {});

 private:
  awaitable<void> HandleReceipt(binary::Node node);

  Core& core_;
  Presence& presence_;
  Retries& retries_;
  Logger& log_;
};

}  // namespace rw::client

#endif  // RW_CLIENT_MESSAGING_RECEIPTS_H_
