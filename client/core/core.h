#ifndef RW_CLIENT_CORE_CORE_H_
#define RW_CLIENT_CORE_CORE_H_

// The core of one client: the connection and what every feature is given. A
// feature (users, groups, pairing, messaging, ...) gets a Core& and the other
// features it needs through its constructor; it never reaches into the Client
// facade. What a feature uses of the core is the first half of the class:
// the device and the settings, the logger, request ids, sending a stanza or
// an info query and awaiting its answer, starting a task in the client's
// group, raising an event, and registering a stanza handler, a notification
// row or a hook at login. The second half (connect, disconnect, stop, event
// handler registration) is for the facade.
//
// Threads: a core lives on one single-threaded executor (the io thread that
// runs every bot); its state is touched only there and has no locks besides
// the AsyncMutexes listed in docs/design.md (the connect lock here). Every
// task it starts holds the facade that owns it, so the core, the features and
// their state outlive their tasks; the facade ends them with Stop().

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/binary/node.h"
#include "client/core/config.h"
#include "client/core/errors.h"
#include "client/core/events.h"
#include "client/socket/proxy.h"
#include "client/types/jid.h"
#include "common/async.h"
#include "common/async_mutex.h"
#include "common/async_queue.h"
#include "common/ctx.h"
#include "common/log.h"
#include "common/result.h"
#include "common/task_group.h"

// Protobuf messages named by the options; their generated headers stay out of
// every header that only carries the options.
namespace WAWebProtobufsWa6 {
class ClientPayload;
}
namespace WAWebProtobufsE2E {
class Message;
}

namespace rw::client {

namespace store {
class Device;
}
namespace socket {
class NoiseSocket;
}
class NotificationRouter;

// Capacity of the queue between the socket and the stanza handlers.
inline constexpr std::size_t kHandlerQueueSize = 256;

// What the client counts about itself, for an operator's view. Plain
// integers: the client lives on one thread, and reading them costs nothing.
struct ClientStats {
  std::uint64_t retry_receipts_sent = 0;      // asked a sender to resend
  std::uint64_t retry_receipts_answered = 0;  // resent a message a peer asked for
  std::size_t handler_queue_highest = 0;      // most stanzas queued at once
};

// One outgoing request (an `iq` stanza) and how long to wait for its answer.
struct InfoQuery {
  std::string ns{};    // the `xmlns` attribute
  std::string type{};  // "get" or "set"
  JID to{};            // omitted when empty
  JID target{};        // omitted when empty
  std::string id{};    // a fresh request id when empty
  std::string smax_id{};
  binary::Content content{};
  std::chrono::milliseconds timeout{0};  // 0: the default of 75 s
  bool no_retry = false;                 // no re-send after a reconnect
};

// Periods of the connection's timers. The defaults are the protocol's; tests
// shorten them, the product never does.
struct ClientTimings {
  std::chrono::milliseconds keepalive_min{20000};
  std::chrono::milliseconds keepalive_max{30000};
  std::chrono::milliseconds keepalive_answer{10000};
  std::chrono::milliseconds keepalive_force_reconnect{180000};
  std::chrono::milliseconds handler_mark{30000};  // a slow stanza is logged at each mark
  int handler_marks = 10;                          // and left to itself after this many
  std::chrono::milliseconds reconnect_step{2000};  // attempt k waits k steps
  // How long a connection keeps its handshake slot (ClientConfig::
  // handshake_slots) while the server has not answered its login.
  std::chrono::milliseconds login_answer{20000};
  std::chrono::milliseconds iq_timeout{75000};
  std::chrono::milliseconds retry_reconnect_wait{5000};
  // Pairing: how long a QR code is shown, the first of a fresh list of six
  // and each later one.
  std::chrono::milliseconds qr_first_code{60000};
  std::chrono::milliseconds qr_code{20000};
  // How long an undecryptable message waits for its sender's resend before
  // our phone is asked for a copy.
  std::chrono::milliseconds phone_request_delay{5000};
};

// Which connections a proxy applies to; all false: every one.
using ProxyScope = socket::ProxyScope;

// Options the owner may set before connecting.
struct ClientOptions {
  bool enable_auto_reconnect = true;
  // The first Connect succeeds even when the dial fails with a retryable
  // error, and keeps trying in the background.
  bool initial_auto_reconnect = false;
  // Called after each failed reconnect attempt; false stops reconnecting.
  std::function<bool(const Error&)> auto_reconnect_hook;
  // The longest wait between reconnect attempts; none: k × 2 s without bound.
  std::optional<std::chrono::milliseconds> max_reconnect_delay;
  bool disable_login_auto_reconnect = false;
  bool synchronous_ack = false;
  // Buffer each decrypted message with the ratchet step that produced it, so
  // that a re-delivery after a crash is raised again (see messaging/receive.cc).
  bool enable_decrypted_event_buffer = false;
  bool auto_trust_identity = true;
  bool send_reporting_tokens = false;
  // Run on every decoded stanza before dispatch: (replacement, drop).
  std::function<std::pair<std::optional<binary::Node>, bool>(Ctx, const binary::Node&)>
      raw_node_handler;
  // Parse but do not decrypt messages: they are raised as UndecryptedMessage.
  bool disable_signal = false;
  // Replaces the login or registration payload.
  std::function<WAWebProtobufsWa6::ClientPayload()> get_client_payload;
  std::string user_agent;  // a User-Agent header on the WebSocket when set
  // Copied into the WebSocket's request headers, replacing same-named ones.
  std::map<std::string, std::string> websocket_headers;
  // Called (under the socket lock) on a failure 413/414 to refresh the
  // messenger auth token.
  std::function<awaitable<Error>(Ctx)> refresh_cat;

  // --- pairing ---
  // The one-character companion kind shown on the phone; empty: derived
  // from the device properties (PairClientType).
  std::string qr_client_type;
  // Asked before a verified pairing is stored: (device JID, platform,
  // business name); false refuses it.
  std::function<bool(const JID&, const std::string&, const std::string&)> pre_pair_callback;

  // --- message receive ---
  // Called with the message ID right after a decryption and (with the event
  // buffer on) its buffered plaintext were committed, before the event is
  // raised: lets a test stop the process at that point.
  std::function<void(const std::string&)> on_decryption_committed;

  // --- history sync ---
  // Leave history-sync notices to the application (no download); with
  // disable_manual_history_sync_receipt no "hist_sync" receipt either.
  bool manual_history_sync_download = false;
  bool disable_manual_history_sync_receipt = false;
  bool disable_history_sync_receipt = false;
  // Store nothing of a downloaded history sync (salt, pairs, contacts,
  // names, secrets, tokens); keep the blob on the media host.
  bool disable_history_sync_storage = false;
  bool disable_history_sync_media_delete = false;

  // --- app state ---
  // Raise the events of mutations that come with a full sync too (by default
  // a full sync raises only AppStateSyncComplete), or only those of labels or
  // quick replies.
  bool emit_app_state_events_on_full_sync = false;
  bool emit_label_events_on_full_sync = false;
  bool emit_quick_reply_events_on_full_sync = false;
  // Log every applied mutation at debug level.
  bool app_state_debug_logs = false;

  // --- retries ---
  // Keep every sent message in the store's retry buffer (7 days), so that
  // retry receipts are answered across restarts and beyond the 256 sends
  // held in memory.
  bool use_retry_message_store = false;
  // Ask our phone for a copy of a message we could not decrypt when its
  // sender has not resent it within timings.phone_request_delay.
  bool automatic_message_rerequest_from_phone = false;
  // Asked for a sent message that is neither in memory nor (without the
  // retry store) anywhere else: (receipt's sender, chat, message id); null
  // when unknown.
  std::function<std::shared_ptr<const WAWebProtobufsE2E::Message>(const JID&, const JID&,
                                                                  const std::string&)>
      get_message_for_retry;
  // Asked before a resend: (receipt, message id, retry count, message);
  // false cancels it.
  std::function<bool(const events::Receipt&, const std::string&, int,
                     const WAWebProtobufsE2E::Message&)>
      pre_retry_callback;
};

class Core {
 public:
  // Handles one queued stanza of a tag.
  using NodeHandler = std::function<awaitable<void>(binary::Node)>;
  // Returns whether the event was handled; a false stops the dispatch.
  using EventHandler = std::function<awaitable<bool>(const events::Event&)>;
  // Runs after each login, before the `active` query and the Connected event.
  using LoginHook = std::function<awaitable<void>(Ctx)>;
  // One request waiting for its answer (an `iq` or the `ack` of a message).
  struct ResponseWaiter;

  Core(asio::any_io_executor executor, std::shared_ptr<store::Device> device, ClientConfig config);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Every task the core starts holds `owner` (the facade that owns the core
  // and the features), so that nothing a task reaches goes away under it.
  void SetOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
  // The core, sharing ownership with its owner; null once the owner is gone.
  std::shared_ptr<Core> Shared() const;

  // ======================= what features use =======================

  store::Device& device() const { return *device_; }
  const std::shared_ptr<store::Device>& device_ptr() const { return device_; }
  Logger& log() const { return *log_; }
  const std::shared_ptr<Logger>& logger() const { return log_; }
  const ClientConfig& config() const { return config_; }
  ClientOptions& options() { return options_; }
  const ClientOptions& options() const { return options_; }
  ClientTimings& timings() { return timings_; }
  const ClientTimings& timings() const { return timings_; }
  asio::any_io_executor executor() const { return executor_; }
  ClientStats& stats() { return stats_; }
  const ClientStats& stats() const { return stats_; }
  // Stanzas waiting for their handler now.
  std::size_t handler_queue_depth() const { return handler_queue_.size(); }

  // Lives as long as the client: work the client starts on its own.
  Ctx background_ctx() const { return background_.ctx(); }
  // The current connection's context (a disconnect cancels what runs under
  // it), or the background context between connections.
  Ctx connection_ctx() const;
  // Runs `task` in the client's task group (ended by Stop).
  void Go(const char* name, awaitable<void> task);

  // "<prefix><n>": the client's random prefix and its request counter.
  std::string GenerateRequestID();
  // Our own addresses as the device knows them now (empty when unknown).
  JID OwnPN() const;
  JID OwnLID() const;
  std::chrono::seconds server_time_offset() const { return server_time_offset_; }
  // Takes the server's clock from a `t` attribute (Unix seconds; 0 is none).
  void SetServerTime(std::int64_t unix_seconds);
  // A socket exists and its WebSocket is open.
  bool IsConnected() const;
  // The server accepted the login on the current connection.
  bool IsLoggedIn() const { return is_logged_in_; }

  // Sends `node` as one frame. Errors: kErrWebsocketNotConnected, the
  // socket's errors. Returns the encoded bytes.
  awaitable<Result<Bytes>> SendNodeAndGetData(Ctx ctx, binary::Node node);
  awaitable<Error> SendNode(Ctx ctx, binary::Node node);
  // Sends `query` and awaits its answer; re-sent once after a reconnect
  // unless `no_retry`. Errors: ctx.Err(), kErrInfoQueryTimedOut, the send's
  // errors, the disconnect error, an IQError for an `error` answer.
  awaitable<Result<binary::Node>> SendIQ(Ctx ctx, InfoQuery query);
  // For a stanza answered by an `ack` or `iq` with its id: the waiter is
  // registered before the stanza goes out, the answer awaited afterwards.
  std::shared_ptr<ResponseWaiter> ExpectResponse(const std::string& id);
  // Gives up waiting; a late answer is then consumed silently.
  void CancelResponse(const std::string& id, const std::shared_ptr<ResponseWaiter>& waiter);
  // The answer (or the stream-end node if the connection ended first). Errors:
  // ctx.Err(), kErrInfoQueryTimedOut (timeout > 0).
  awaitable<Result<binary::Node>> AwaitResponse(Ctx ctx, std::string id,
                                                std::shared_ptr<ResponseWaiter> waiter,
                                                std::chrono::milliseconds timeout);
  // A request whose connection ended (`interrupted`): `data` is sent again
  // once the client has reconnected, unless the end was an auth error.
  awaitable<Result<binary::Node>> ResendAfterReconnect(Ctx ctx, std::string label, std::string id,
                                                       binary::Node interrupted,
                                                       std::chrono::milliseconds timeout, Bytes data);

  // The acknowledgement of a stanza: now (synchronous acks) or from a task.
  awaitable<void> SendAck(binary::Node stanza, int error_code);
  awaitable<void> SendAckNow(binary::Node stanza, int error_code);
  void SendAckInTask(binary::Node stanza, int error_code);

  // Calls the handlers in registration order; true when one returned false
  // (the rest are then skipped). A handler that throws is logged and the
  // rest still run; a throw is not a failure.
  awaitable<bool> DispatchEvent(const events::Event& event);
  // Dispatches `event` on a task of its own.
  void RaiseEventInTask(std::shared_ptr<events::Event> event);

  // The handler of queued stanzas with `tag`; replaces an earlier one. The
  // tags with a handler are the ones that go through the handler queue.
  void SetNodeHandler(std::string tag, NodeHandler handler);
  // The `notification` rows: each feature registers the types it handles.
  NotificationRouter& notifications() { return *notifications_; }
  // Runs after each login in registration order.
  void AddLoginHook(LoginHook hook) { login_hooks_.push_back(std::move(hook)); }
  // Runs when the client drops its connection itself (Disconnect, a new
  // Connect over a dead socket).
  void AddDropHook(std::function<void()> hook) { drop_hooks_.push_back(std::move(hook)); }

  // Stores (LID, phone number) when one address is on each server; logs a
  // store failure.
  void StoreLIDPNMapping(Ctx ctx, const JID& a, const JID& b);
  // The `ib` stanza with `unified_session`; failures are only logged.
  awaitable<void> SendUnifiedSession();

  // Pairing's hold on the connection: the close that follows is wanted (no
  // reconnect, no Disconnected event), and whether a `success` may log in.
  void ExpectDisconnect();
  void SetPaired(bool paired) { paired_ = paired; }
  // True at once when a wanted disconnect is set, else when one is set
  // before `ctx` ends.
  awaitable<bool> WaitExpectedDisconnect(Ctx ctx);

  // ======================= what the facade uses =======================

  // Dials, runs the handshake and starts the connection's tasks; does not
  // wait for the login. Errors: kErrNoiseRootKeyPlaceholder,
  // store::kErrInvalidDeletedDevice, kErrWebsocketAlreadyConnected, the dial's
  // error, "noise handshake failed: ...", ctx.Err(). With
  // options.initial_auto_reconnect a retryable failure is reported as
  // success and retried in the background.
  awaitable<Error> Connect(Ctx ctx);
  // A wanted disconnect: no Disconnected event and no reconnect follow. A
  // connect in progress is abandoned.
  void Disconnect();
  // Drops the connection so that its close counts as unexpected: the client
  // reconnects.
  void ResetConnection();
  // True as soon as the client is connected and logged in; false when
  // `timeout` passes or a wanted disconnect happens first.
  awaitable<bool> WaitForConnection(std::chrono::milliseconds timeout);
  // Tells the server to remove this device, disconnects and deletes the
  // device from the store. Errors: kErrNoDeviceJID, "error sending logout
  // request: ...", "error deleting data from store: ...".
  awaitable<Error> Logout(Ctx ctx);
  // Disconnects, ends every task of the client and waits for them.
  awaitable<void> Stop();
  int auto_reconnect_errors() const { return auto_reconnect_errors_; }
  // The proxy of the WebSocket (and of the pre-login dial).
  void SetWebSocketProxy(const std::optional<socket::Proxy>& proxy, ProxyScope scope);

  std::uint32_t AddEventHandler(EventHandler handler);
  bool RemoveEventHandler(std::uint32_t id);
  void RemoveEventHandlers();

  // The `passive` query: passive or active.
  awaitable<Error> SetPassive(Ctx ctx, bool passive);

 private:
  struct Connection;

  // `task`, holding the owner while it runs.
  awaitable<void> KeepingOwner(awaitable<void> task);

  // --- connect.cc ---
  // REQUIRES: the connect lock held.
  awaitable<Error> ConnectLocked(Ctx ctx);
  void DropSocket();
  void OnDisconnect(Ctx ctx, const std::shared_ptr<socket::NoiseSocket>& ns, bool remote);
  awaitable<void> AutoReconnect(Ctx ctx);
  void StartAutoReconnect(Ctx ctx);
  void SetExpectedDisconnect();
  void StartConnectionTasks(Ctx connect_ctx, std::shared_ptr<socket::NoiseSocket> ns);
  // Gives the connection's handshake slot back at the login answer (a wake of
  // `answered`), at the connection's end, or after timings_.login_answer.
  awaitable<void> HoldHandshakeSlot(std::weak_ptr<Connection> conn,
                                    std::shared_ptr<ParkedWaiter> answered, Ctx ctx);
  socket::HTTPClient& WebSocketHTTP();

  // --- receive_loop.cc ---
  awaitable<void> ReceiveLoop(std::shared_ptr<socket::NoiseSocket> ns, Ctx ctx);
  void HandleFrame(Ctx ctx, Bytes frame);
  void EnqueueNode(Ctx ctx, binary::Node node);
  awaitable<void> HandlerQueueLoop(Ctx ctx);
  awaitable<void> HandleNodeTask(binary::Node node, std::shared_ptr<ParkedWaiter> done);
  awaitable<void> HandleNode(binary::Node node);

  // --- iq.cc ---
  // True when `node` answered a waiting request; it is moved to the waiter.
  bool ReceiveResponse(binary::Node& node);
  void ClearResponseWaiters(const binary::Node& node);
  // Sends `query`, whose content is moved into the stanza, without awaiting the answer.
  awaitable<Result<std::pair<std::shared_ptr<ResponseWaiter>, Bytes>>> SendIQAsyncAndGetData(
      Ctx ctx, InfoQuery& query);

  // --- connection_events.cc ---
  awaitable<void> HandleConnectSuccess(binary::Node node);
  awaitable<void> HandleConnectFailure(binary::Node node);
  awaitable<void> HandleStreamError(binary::Node node);
  awaitable<void> HandleIB(binary::Node node);
  awaitable<void> PostConnect();
  awaitable<void> ReconnectAfter515(Ctx ctx);
  awaitable<void> RefreshCAT(std::string what);

  // --- keepalive.cc ---
  awaitable<void> KeepAliveLoop(Ctx connect_ctx, Ctx ctx);
  enum class KeepAliveOutcome { kAnswered, kFailed, kStop };
  awaitable<KeepAliveOutcome> SendKeepAlive(Ctx ctx);

  asio::any_io_executor executor_;
  std::shared_ptr<store::Device> device_;
  ClientConfig config_;
  ClientOptions options_;
  ClientTimings timings_;
  ClientStats stats_;
  std::shared_ptr<Logger> log_;
  std::shared_ptr<Logger> recv_log_;
  std::shared_ptr<Logger> send_log_;
  std::weak_ptr<void> owner_;
  TaskGroup background_;  // tasks that may outlive a connection

  // The connection, if any. Shared: a task started inline may drop it while
  // its siblings are still being started.
  std::shared_ptr<Connection> conn_;
  AsyncMutex connect_lock_;
  std::optional<Ctx> connecting_;  // the connect in progress, cancelled by Disconnect

  bool is_logged_in_ = false;
  bool paired_ = false;
  bool expected_disconnect_ = false;
  bool force_auto_reconnect_ = false;
  WaitList expected_disconnect_waiters_;
  WaitList socket_wait_;  // woken each time a connection logs in
  int auto_reconnect_errors_ = 0;
  std::chrono::seconds server_time_offset_{0};

  AsyncQueue<binary::Node> handler_queue_;
  std::map<std::string, NodeHandler, std::less<>> node_handlers_;
  std::unique_ptr<NotificationRouter> notifications_;
  std::vector<LoginHook> login_hooks_;
  std::vector<std::function<void()>> drop_hooks_;
  std::unordered_map<std::string, std::shared_ptr<ResponseWaiter>> response_waiters_;
  // Ids of requests that gave up waiting, newest last: their late answers
  // are recognised and dropped instead of reaching a stanza handler.
  std::deque<std::string> abandoned_ids_;

  struct HandlerEntry {
    std::uint32_t id;
    EventHandler handler;
  };
  // Copied on write, so a dispatch that waits sees the list it started with.
  std::shared_ptr<const std::vector<HandlerEntry>> event_handlers_;

  std::string unique_id_;
  std::uint64_t id_counter_ = 0;

  socket::HTTPClient websocket_http_;
  socket::HTTPClient pre_login_http_;
};

}  // namespace rw::client

#endif  // RW_CLIENT_CORE_CORE_H_
