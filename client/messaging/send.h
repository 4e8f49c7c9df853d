#ifndef RW_CLIENT_MESSAGING_SEND_H_
#define RW_CLIENT_MESSAGING_SEND_H_

// Message send: destination resolution, the device fan-out, Signal
// encryption per device or per group, the stanza and the wait for the
// server's answer; and the per-device encryption that the answer to a retry
// receipt shares. The stanza builders and the decisions are pure, in
// send_nodes.h.
//
// Sessions: every session read-modify-write holds the per-device lock that
// receive and retries take too (SessionLocks). The prekey bundles of devices
// without a session are fetched first, with no session loaded; then the
// locks of all devices are taken in address order (so that two holders of
// several locks cannot wait on each other), the sessions are loaded,
// advanced and written back in one transaction, and the locks are released.
//
// One Sender belongs to one client, on the client's executor. Sends are
// serialised by the send lock, held from the send's stanza until the
// server's answer.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/binary/node.h"
#include "client/core/core.h"
#include "client/messaging/send_nodes.h"
#include "client/types/jid.h"
#include "common/async.h"
#include "common/async_mutex.h"
#include "common/ctx.h"
#include "common/result.h"
#include "signal/keys/prekey/bundle.h"
#include "signal/protocol/sender_key_message.h"

namespace rw::client {

class Groups;
class Presence;
class PreKeys;
class SessionLocks;
class Tokens;
class Users;

class Sender {
 public:
  Sender(Core& core, Users& users, Presence& presence, Tokens& tokens, Groups& groups,
         PreKeys& prekeys, SessionLocks& locks);
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // "3EB0" and 18 upper-case hex digits.
  std::string GenerateMessageID();
  // Sends `message` to a user, a group, the status broadcast or a channel and
  // waits for the server's answer. Errors: kErrOnlyOneSendExtra,
  // kErrRecipientHasDevicePart, kErrNoDeviceJID, kErrInvalidInlineBotID,
  // kErrUnknownRecipientServer (with the server), "failed to resolve LID for
  // PN ...", "failed to get group members: ...", "failed to get device list:
  // ...", kErrNoRecipientDeviceEncrypted, "failed to send message node: ...",
  // kErrSendResponseTimedOut, kErrServerReturnedError (with the code),
  // ctx.Err().
  // REQUIRES: not holding the send lock (it takes it).
  awaitable<Result<SendResponse>> SendMessage(Ctx ctx, JID to, WAWebProtobufsE2E::Message message,
                                              std::vector<SendRequestExtra> extra = {});
  // SendMessage to our own account with the peer flag. Error: kErrNoDeviceJID.
  awaitable<Result<SendResponse>> SendPeerMessage(Ctx ctx, WAWebProtobufsE2E::Message message);
  // A message sent within the last 256 sends, for answering retries; null
  // when gone.
  std::shared_ptr<const WAWebProtobufsE2E::Message> GetRecentMessage(const JID& chat,
                                                                     const std::string& id) const;

  // What the per-device encryption made: the `to` nodes of the devices it
  // encrypted for, in order, and whether any got a prekey message.
  struct Encrypted {
    binary::Nodes to_nodes;
    bool include_identity = false;
    std::vector<JID> devices;            // encrypted for, in order
    std::vector<std::string> addresses;  // their Signal addresses
    Error failure;  // the last device's encryption error, if any
  };
  // Encrypts for each device under its session lock, all locks taken in
  // address order. A device without a session gets one from a fetched
  // bundle; a device in `rebuild` gets a new session from the given bundle
  // even when it has one (a retry receipt that asks for it). Devices of our
  // own account get `dsm_plaintext` when given.
  // REQUIRES: holding none of the devices' session locks.
  awaitable<Result<Encrypted>> EncryptForDevices(
      Ctx ctx, std::vector<JID> devices, const Bytes& plaintext, const Bytes* dsm_plaintext,
      binary::Attrs enc_attrs, const std::map<JID, signal::prekey::Bundle>* rebuild = nullptr);
  // Our sender key of `group` (made when there is none) as its distribution
  // message. Writes the sender-key store: call on the send path (under the
  // send lock) or where a concurrent send cannot advance the key.
  Result<signal::protocol::SenderKeyDistributionMessage> OwnSenderKey(Ctx ctx, const JID& group);

 private:
  // What a destination sender hands back: the stanza's bytes as sent and the
  // device-list hash of the send.
  struct Sent {
    Bytes data;
    std::string phash;
    std::function<void()> on_accepted;  // run when the server accepted it
  };
  struct Params {
    std::string id;
    JID to;
    JID own;  // our address the message goes out as
    JID recipient_pn;
    std::string addressing_mode;
    std::optional<binary::Node> meta_node;
    binary::Nodes additional_nodes;
    MessageDebugTimings* timings = nullptr;
  };
  // Where the message goes after resolution: the group's (or broadcast
  // list's) participants, our address, a phone number's LID.
  struct Resolved {
    std::vector<JID> participants;
  };

  awaitable<Result<Resolved>> Resolve(Ctx ctx, SendDestination dest, const SendRequestExtra& req,
                                      Params& p, SendResponse& resp);
  // The message stanza around the devices' `enc` nodes, with our signed
  // device identity when any of them got a prekey message.
  binary::Node MessageStanza(const WAWebProtobufsE2E::Message& message, const std::string& kind,
                             const std::string& edit, const Params& p, JID recipient_pn,
                             binary::Nodes to_nodes, bool include_identity) const;
  void AppendReportingToken(const WAWebProtobufsE2E::Message& message, const Bytes& plaintext,
                            const Params& p, binary::Nodes& children) const;
  // The senders of each destination kind.
  // REQUIRES: the send lock held (each of the four).
  awaitable<Result<Sent>> SendDM(Ctx ctx, const WAWebProtobufsE2E::Message& message, Params p);
  awaitable<Result<Sent>> SendGroup(Ctx ctx, const WAWebProtobufsE2E::Message& message,
                                    std::vector<JID> participants, Params p);
  awaitable<Result<Sent>> SendPeer(Ctx ctx, const WAWebProtobufsE2E::Message& message, Params p);
  awaitable<Result<Sent>> SendNewsletter(Ctx ctx, const WAWebProtobufsE2E::Message& message,
                                         Params p, std::string media_handle);
  // With options.use_retry_message_store: `message` into the store's retry
  // buffer, and the buffer's old entries out at most every 12 hours.
  void SaveForRetry(Ctx ctx, const JID& chat, const std::string& id,
                    const WAWebProtobufsE2E::Message& message);

  Core& core_;
  Users& users_;
  Presence& presence_;
  Tokens& tokens_;
  Groups& groups_;
  PreKeys& prekeys_;
  SessionLocks& locks_;
  Logger& log_;

  AsyncMutex send_lock_;
  RecentMessages recent_;
  // (group, sender key id) -> Signal addresses of the devices that got the
  // key's distribution message in a send the server accepted.
  std::map<std::pair<std::string, std::uint32_t>, std::set<std::string>> key_holders_;
  // When sent messages older than the retry store keeps were last deleted.
  std::optional<std::chrono::steady_clock::time_point> last_retry_store_prune_;
};

}  // namespace rw::client

#endif  // RW_CLIENT_MESSAGING_SEND_H_
