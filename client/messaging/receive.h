#ifndef RW_CLIENT_MESSAGING_RECEIVE_H_
#define RW_CLIENT_MESSAGING_RECEIVE_H_

// Message receive: from a `message`, `appdata` or `status` stanza to a
// Message event. The addressing is read by message_nodes.cc, which also
// decides how a stanza is answered; here the ciphertexts go through the
// Signal layer against a staged store, so that nothing of a failed or forged
// message reaches the device store, and a good one commits its ratchet step
// (with the buffered plaintext, when the event buffer is on) in one
// transaction.
//
// One Receiver belongs to one client, on the client's executor. Each
// decryption holds the sender device's session lock (SessionLocks) across
// all its suspensions.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "client/binary/node.h"
#include "client/core/core.h"
#include "client/messaging/message_nodes.h"
#include "client/store/store.h"
#include "client/types/message.h"
#include "common/async.h"
#include "common/ctx.h"
#include "common/result.h"

namespace rw::client {

class Receipts;
class Retries;
class SessionLocks;

class Receiver {
 public:
  // Registers the handlers of `message`, `appdata` and `status` stanzas.
  Receiver(Core& core, Receipts& receipts, Retries& retries, SessionLocks& locks);
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Called with each decrypted message that carries a protocol message
  // (unwrapped from a device-sent wrapper) before its Message event; false
  // keeps the event back and counts as a failed handler. The feature of our
  // own devices' protocol messages sets it.
  using ProtocolMessageHandler = std::function<awaitable<bool>(Ctx, const MessageInfo&,
                                                               const WAWebProtobufsE2E::Message&)>;
  void SetProtocolMessageHandler(ProtocolMessageHandler handler) {
    protocol_message_handler_ = std::move(handler);
  }

  // A decrypted `enc` child: the plaintext and, with the event buffer on,
  // the hash it is buffered under.
  struct Decrypted {
    Bytes plaintext;
    std::optional<store::Key32> hash;
  };

 private:
  awaitable<void> HandleEncryptedMessage(binary::Node node);
  awaitable<void> HandleUnencryptedMessage(binary::Node node);
  awaitable<void> HandlePlaintext(Ctx ctx, MessageInfo info, binary::Node node);
  awaitable<void> DecryptMessages(Ctx ctx, MessageInfo info, binary::Node node);
  // The address whose sessions decrypt the sender's messages: the sender, or
  // for a phone-number sender its LID (its sessions move there). None when
  // the LID is not known: the stanza is then answered as undecryptable.
  awaitable<std::optional<JID>> SessionAddress(Ctx ctx, MessageInfo& info, const binary::Node& node);
  // One `enc` child, under its device's session lock (the bot-secret kind
  // needs none). `identity_changed`: a prekey message came under a new
  // identity and was trusted.
  awaitable<Result<Decrypted>> DecryptEnc(Ctx ctx, const MessageInfo& info, const binary::Node& child,
                                          EncKind kind, const JID& sender, bool& identity_changed);
  Result<Decrypted> DecryptBotSecret(Ctx ctx, const MessageInfo& info, ByteView content);
  // True when an event handler reported failure.
  awaitable<bool> HandleDecryptedMessage(Ctx ctx, MessageInfo info,
                                         std::shared_ptr<const WAWebProtobufsE2E::Message> msg,
                                         int retry_count);
  awaitable<void> StoreSenderKeyDistribution(Ctx ctx, const MessageInfo& info,
                                             const WAWebProtobufsE2E::Message& inner);
  // The event is handled: its buffered plaintext goes (the ratchet step's
  // hash stays, so that a re-delivery is refused).
  void ForgetBufferedPlaintext(Ctx ctx, const store::Key32& hash);

  Core& core_;
  Receipts& receipts_;
  Retries& retries_;
  SessionLocks& locks_;
  Logger& log_;
  ProtocolMessageHandler protocol_message_handler_;
  std::chrono::steady_clock::time_point last_buffer_cleanup_{};
};

}  // namespace rw::client

#endif  // RW_CLIENT_MESSAGING_RECEIVE_H_
