#ifndef RW_CLIENT_MESSAGING_RETRY_H_
#define RW_CLIENT_MESSAGING_RETRY_H_

// Retries, both ways: the retry receipt we send for a message we could not
// decrypt (and asking our phone for a copy when its sender does not resend
// it), and answering another device's retry receipt by encrypting the sent
// message again for that one device. The stanzas are pure, in
// retry_nodes.h.
//
// The answer goes through Sender::EncryptForDevices, the same locked path as
// every send and receive: the device's session lock is held from loading the
// session to storing it, so a resend never reuses a message key that a send
// or a decryption of the same moment also uses.
//
// One Retries belongs to one client, on the client's executor.

#include <chrono>
#include <map>
#include <string>

#include "client/binary/node.h"
#include "client/core/bounded_counter.h"
#include "client/core/core.h"
#include "client/types/message.h"
#include "common/async.h"
#include "common/ctx.h"

namespace rw::client {

class Groups;
class PreKeys;
class Sender;

class Retries {
 public:
  // Registers the cancelling of the phone requests when the connection drops.
  Retries(Core& core, Sender& sender, PreKeys& prekeys, Groups& groups);
  Retries(const Retries&) = delete;
  Retries& operator=(const Retries&) = delete;

  // The retry receipt for `message` (its parsed `info`): with the keys from
  // the second one on or when `force_keys` (the sender lacks our sender
  // key); none after the fourth within the hour. The first also asks our
  // phone for the message (at once with synchronous acks, else after
  // timings.phone_request_delay unless it decrypts meanwhile).
  awaitable<void> SendRetryReceipt(MessageInfo info, binary::Node message, bool force_keys);
  // The message decrypted after all: no phone request for it.
  void CancelDelayedRequestFromPhone(const std::string& id);

  // Answers a retry receipt and acknowledges its stanza; run on a task of its
  // own. Failures are logged.
  awaitable<void> HandleRetryReceipt(events::Receipt receipt, binary::Node node);

 private:
  awaitable<void> DelayedRequestMessageFromPhone(MessageInfo info);
  awaitable<void> ImmediateRequestMessageFromPhone(Ctx ctx, MessageInfo info);
  // The resend itself. Errors: the receipt's parse errors, "couldn't find
  // message <id>", "<sender> is not a participant of <chat>", the prekey
  // fetch's and the encryption's, "failed to send retry message: ...".
  awaitable<Error> AnswerRetryReceipt(Ctx ctx, const events::Receipt& receipt,
                                      const binary::Node& node);

  Core& core_;
  Sender& sender_;
  PreKeys& prekeys_;
  Groups& groups_;
  Logger& log_;
  // Retry receipts sent per message, reset hourly.
  BoundedCounter outgoing_retries_;
  // Retry receipts answered per (sender, message), reset hourly.
  BoundedCounter incoming_retries_;
  // Device address -> when we last started a new session with it for a retry.
  std::map<std::string, std::chrono::steady_clock::time_point> session_recreations_;
  // Message id -> the wait of its delayed request to our phone.
  std::map<std::string, Ctx> pending_phone_requests_;
};

}  // namespace rw::client

#endif  // RW_CLIENT_MESSAGING_RETRY_H_
