#ifndef RW_CLIENT_MESSAGING_RECEIVE_H_
#define RW_CLIENT_MESSAGING_RECEIVE_H_

// Internal to the client: the handlers of `message`, `status`, `appdata` and
// `receipt` stanzas and their state (receive.cc, receipts.cc). A nested type of
// Client, so that it reaches the client's device, logger and task group
// without widening the Client's own interface.
//
// Lives on the client's executor; no locks. The per-device session locks are
// AsyncMutexes held across the suspensions of one read-modify-write.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "client/client.h"
#include "client/messaging/message_nodes.h"
#include "client/proto/e2e.pb.h"

namespace rw::client {

// The held lock of one remote device's Signal session.
class Client::SessionLock {
 public:
  SessionLock(std::shared_ptr<AsyncMutex> mu, AsyncMutex::Guard guard)
      : mu_(std::move(mu)), guard_(std::move(guard)) {}

 private:
  std::shared_ptr<AsyncMutex> mu_;  // keeps the mutex alive while held
  AsyncMutex::Guard guard_;
};

struct Client::Receiver {
  // Our own addresses for the addressing rules; empty pn when unpaired.
  static OwnAddresses Own(const Client& c);
  // The context stanza handling runs under: the connection's, so that a
  // disconnect cancels a handler that waits.
  static Ctx HandlerCtx(const Client& c);

  // --- receive.cc ---
  static awaitable<void> HandleEncryptedMessage(std::shared_ptr<Client> self, binary::Node node);
  static awaitable<void> HandleUnencryptedMessage(std::shared_ptr<Client> self, binary::Node node);
  static awaitable<void> DecryptMessages(std::shared_ptr<Client> self, Ctx ctx, MessageInfo info,
                                         binary::Node node);
  static awaitable<void> HandlePlaintext(std::shared_ptr<Client> self, Ctx ctx, MessageInfo info,
                                         binary::Node node);
  // True when an event handler reported failure.
  static awaitable<bool> HandleDecryptedMessage(std::shared_ptr<Client> self, Ctx ctx,
                                                MessageInfo info,
                                                std::shared_ptr<const events::E2EMessage> msg,
                                                int retry_count);

  // --- receipts.cc ---
  static awaitable<void> HandleReceipt(std::shared_ptr<Client> self, binary::Node node);
  // Sends the ack now (synchronous acks) or from a background task.
  static awaitable<void> SendAck(std::shared_ptr<Client> self, binary::Node node, int error_code);
  static awaitable<void> SendAckNow(std::shared_ptr<Client> self, binary::Node node, int error_code);
  static awaitable<void> SendMessageReceipt(std::shared_ptr<Client> self, MessageInfo info,
                                            binary::Node node);
  static awaitable<void> SendRetryReceipt(std::shared_ptr<Client> self, MessageInfo info,
                                          binary::Node node, bool force_keys);

  // --- retry.cc ---
  // Our phone is asked for `info`'s message after the delay unless it
  // decrypts meanwhile (only with automatic_message_rerequest_from_phone).
  static awaitable<void> DelayedRequestMessageFromPhone(std::shared_ptr<Client> self, MessageInfo info);
  static awaitable<void> ImmediateRequestMessageFromPhone(std::shared_ptr<Client> self, Ctx ctx,
                                                          MessageInfo info);
  static void CancelDelayedRequestFromPhone(Client& c, const std::string& id);
  static void ClearDelayedMessageRequests(Client& c);
  // Answers a retry receipt and acks its stanza (the receipt's own task).
  static awaitable<void> TryHandleRetryReceipt(std::shared_ptr<Client> self, events::Receipt receipt,
                                               binary::Node node);
  static awaitable<Error> HandleRetryReceipt(std::shared_ptr<Client> self, Ctx ctx,
                                             const events::Receipt& receipt, const binary::Node& node);

  explicit Receiver(asio::any_io_executor ex) : executor(std::move(ex)) {}

  asio::any_io_executor executor;
  // One lock per remote device address text; an entry goes when unused.
  std::map<std::string, std::weak_ptr<AsyncMutex>> session_locks;
  // Retry receipts sent per message, reset hourly.
  BoundedCounter outgoing_retries;
  // Retry receipts answered per (sender, message), reset hourly.
  BoundedCounter incoming_retries;
  // Device address -> when we last started a new session with it for a retry.
  std::map<std::string, std::chrono::steady_clock::time_point> session_recreations;
  // Message id -> the wait of its delayed request to our phone.
  std::map<std::string, Ctx> pending_phone_requests;
  std::chrono::steady_clock::time_point last_buffer_cleanup{};
};

}  // namespace rw::client

#endif  // RW_CLIENT_MESSAGING_RECEIVE_H_
