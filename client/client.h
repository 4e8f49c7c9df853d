#ifndef RW_CLIENT_CLIENT_H_
#define RW_CLIENT_CLIENT_H_

// The Client: one companion-device connection for one Device. It owns the
// encrypted socket, routes every incoming stanza either to the request that
// waits for it or to the handler for its tag, and hands typed events to the
// event handlers its owner registered.
//
// Threads: a client lives on one single-threaded executor (the io thread that
// runs every bot). Its state is touched only there, so it has no locks; the
// only waits across co_await are the connect lock (an AsyncMutex) and the
// waits of requests. Its tasks keep it alive; its owner ends them with Stop().

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/binary/node.h"
#include "client/core/config.h"
#include "client/core/errors.h"
#include "client/core/events.h"
#include "client/media/media.h"
#include "client/media/media_conn.h"
#include "client/proto/e2e.pb.h"
#include "client/proto/wa6.pb.h"
#include "client/messaging/send_nodes.h"
#include "client/socket/dialer.h"
#include "client/socket/noise_socket.h"
#include "client/store/device.h"
#include "client/types/jid.h"
#include "common/async.h"
#include "common/async_mutex.h"
#include "common/async_queue.h"
#include "common/ctx.h"
#include "common/log.h"
#include "common/result.h"
#include "common/task_group.h"
#include "signal/keys/prekey/bundle.h"

namespace rw::client {

// Capacity of the queue between the socket and the stanza handlers.
inline constexpr std::size_t kHandlerQueueSize = 256;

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

// Per-key counters that forget everything once an hour, with a bound on the
// number of keys. Returns (count, accepted); a new key beyond `limit` is
// refused with (0, false).
struct BoundedCounter {
  std::map<std::string, int> counts;
  std::optional<std::chrono::steady_clock::time_point> last_reset;
};
std::pair<int, bool> IncrementBoundedCounter(BoundedCounter& counter, const std::string& key,
                                             std::size_t limit,
                                             std::chrono::steady_clock::time_point now);

// The three-part web client version in `page`: the first `"client_revision":N,`
// gives 2.3000.N. Errors: "version number not found", "failed to parse version
// number: ...".
Result<std::array<std::uint32_t, 3>> ParseLatestVersion(std::string_view page);

namespace socket {
class HTTPTransport;
}
class Users;
class Groups;
// Fetches the web client's page at `page_url` and reads the version from it.
// Errors: "failed to prepare request: ...", "failed to send request: ...",
// "failed to read response: ...", "unexpected response with status" with the
// status and the body, then ParseLatestVersion's.
awaitable<Result<std::array<std::uint32_t, 3>>> GetLatestVersion(Ctx ctx, std::string page_url,
                                                                 socket::HTTPTransport& http);

// One device's answer in a prekey fetch: its bundle, or why it has none.
struct PreKeyResp {
  std::optional<signal::prekey::Bundle> bundle;
  Error error;
};
struct PairRequest;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Options the owner may set before connecting.
  struct Options {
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
    // that a re-delivery after a crash is raised again (see message.cc).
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

  // Returns whether the event was handled; a false stops the dispatch.
  using EventHandler = std::function<awaitable<bool>(const events::Event&)>;

  // NewClient: a client for `device`, logging through `config.log` (or
  // nowhere), with `config.proxy` applied to every connection.
  static std::shared_ptr<Client> New(asio::any_io_executor executor,
                                     std::shared_ptr<store::Device> device, ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Options options;
  ClientTimings timings;

  store::Device& device() const { return *device_; }
  const std::shared_ptr<store::Device>& device_ptr() const { return device_; }
  const std::shared_ptr<Logger>& log() const { return log_; }
  const ClientConfig& config() const { return config_; }
  asio::any_io_executor executor() const { return executor_; }
  // Lives as long as the client: work the client starts on its own.
  Ctx background_ctx() const { return background_.ctx(); }

  // --- proxy ---
  // An empty text removes the proxy; schemes http, https and socks5. Errors:
  // the URL's parse error, "unsupported proxy scheme" with the scheme.
  Error SetProxyAddress(std::string_view address, ProxyScope scope = {});
  void SetProxy(std::optional<socket::Proxy> proxy, ProxyScope scope = {});

  // --- connection ---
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
  // A socket exists and its WebSocket is open.
  bool IsConnected() const;
  // The server accepted the login on the current connection.
  bool IsLoggedIn() const { return is_logged_in_; }
  // True as soon as the client is connected and logged in; false when
  // `timeout` passes or a wanted disconnect happens first.
  awaitable<bool> WaitForConnection(std::chrono::milliseconds timeout);
  // Tells the server to remove this device, disconnects and deletes the
  // device from the store. Errors: kErrNoDeviceJID, "error sending logout
  // request: ...", "error deleting data from store: ...".
  awaitable<Error> Logout(Ctx ctx);
  // Disconnects, ends every task of the client and waits for them. The
  // client is unusable afterwards.
  awaitable<void> Stop();

  // --- events ---
  std::uint32_t AddEventHandler(std::function<void(const events::Event&)> handler);
  std::uint32_t AddEventHandlerWithSuccessStatus(std::function<bool(const events::Event&)> handler);
  // A handler that may wait (for the host, a store write): the dispatch waits
  // for it, so events of one raiser stay in order.
  std::uint32_t AddAsyncEventHandler(EventHandler handler);
  bool RemoveEventHandler(std::uint32_t id);
  void RemoveEventHandlers();
  // Calls the handlers in registration order; true when one returned false
  // (the rest are then skipped). A handler that throws is logged and the
  // rest still run; a throw is not a failure.
  awaitable<bool> DispatchEvent(const events::Event& event);
  // Dispatches `event` on a task of its own.
  void RaiseEventInTask(std::shared_ptr<events::Event> event);

  // --- requests ---
  // "<prefix><n>": the client's random prefix and its request counter.
  std::string GenerateRequestID();
  awaitable<Result<binary::Node>> SendIQ(Ctx ctx, InfoQuery query);
  // Sends `node` as one frame. Errors: kErrWebsocketNotConnected, the
  // socket's errors. Returns the encoded bytes.
  awaitable<Result<Bytes>> SendNodeAndGetData(Ctx ctx, binary::Node node);
  awaitable<Error> SendNode(Ctx ctx, binary::Node node);
  // The `passive` query: passive or active.
  awaitable<Error> SetPassive(Ctx ctx, bool passive);

  // --- small shared helpers ---
  // Stores (LID, phone number) when one address is on each server; logs a
  // store failure.
  void StoreLIDPNMapping(Ctx ctx, const JID& a, const JID& b);
  // The `ib` stanza with `unified_session`; failures are only logged.
  awaitable<void> SendUnifiedSession();
  std::chrono::seconds server_time_offset() const { return server_time_offset_; }
  int auto_reconnect_errors() const { return auto_reconnect_errors_; }

  // --- media (media_client.cc) ---
  // The cached media connection, or a fresh one (`force`: always fresh).
  // Uploads and deletions need its auth token (`need_auth`). Errors: those
  // of media::MediaConnCache::Get.
  awaitable<Result<media::MediaConn>> RefreshMediaConn(Ctx ctx, bool need_auth, bool force = false);
  // Downloads, checks and decrypts a blob from the media hosts, then the
  // configured fallback host. Errors: "failed to refresh media connections:
  // ...", those of media::Download.
  awaitable<Result<Bytes>> Download(Ctx ctx, media::DownloadableMedia what);
  // Encrypts `plaintext` under a fresh media key and uploads it.
  awaitable<Result<media::UploadResponse>> Upload(Ctx ctx, Bytes plaintext, media::MediaType type);
  awaitable<Error> DeleteMedia(Ctx ctx, media::DeleteMediaRequest request);
  // A "mediaretry" notification: raised as a MediaRetry event; a malformed
  // one is logged.
  awaitable<void> HandleMediaRetryNotification(binary::Node node);

  // The tags that go through the handler queue.
  static bool IsQueuedTag(std::string_view tag);

  // The handler of queued stanzas with `tag`, for the features built on the
  // client (pairing, receive, receipts, notifications); replaces an earlier
  // one. `success`, `failure`, `stream:error` and `ib` are the client's own.
  using NodeHandler = std::function<awaitable<void>(binary::Node)>;
  void SetNodeHandler(std::string tag, NodeHandler handler);

  // --- users, devices, presence, tokens and notifications (client/users.h) ---
  Users& users() const { return *users_; }
  // --- groups: queries, notifications, the metadata cache (client/groups.h) ---
  Groups& groups() const { return *groups_; }
  // Runs `task` in the client's background task group (ends with Stop).
  void Go(const char* name, awaitable<void> task) { background_.Spawn(name, std::move(task)); }

  // --- pairing and prekeys (pair.cc, qrchan.cc, prekeys.cc) ---
  // Incoming `iq` stanzas that are not answers: pair-device and pair-success
  // from the server. Registered as the `iq` node handler by New.
  awaitable<void> HandleIQ(binary::Node node);
  // The server's count of this device's one-time prekeys. Errors: "failed to
  // get prekey count on server: ...", the attribute parser's errors.
  awaitable<Result<int>> GetServerPreKeyCount(Ctx ctx);
  // Uploads 812 (initial) or 50 prekeys with the signed prekey and identity;
  // failures are logged. Serialised; skipped when an upload less than 10
  // minutes ago left the server 50 or more.
  awaitable<void> UploadPreKeys(Ctx ctx, bool initial);
  // The bundle (or the error) of each requested device the server answered
  // for. Errors: "failed to send prekey request: ...", "got empty response to
  // prekey request".
  awaitable<Result<std::map<JID, PreKeyResp>>> FetchPreKeys(Ctx ctx, std::vector<JID> devices);
  // The same for the send path: failures logged, failed devices left out.
  awaitable<std::map<JID, signal::prekey::Bundle>> FetchPreKeysNoError(Ctx ctx,
                                                                       std::vector<JID> devices);
  // True at once when a wanted disconnect is set, else when one is set
  // before `ctx` ends.
  awaitable<bool> WaitExpectedDisconnect(Ctx ctx);

  // --- message receive and receipts ---
  // (message.cc, receipt.cc; the pure halves are in client/message.h)

  // Sends a read receipt (or `receipt_types[0]`, e.g. "played") for `ids` of
  // `chat`; `sender` names the author in groups. Errors: kErrNoMessageIDs,
  // kErrTooManyReceiptTypes, the send's error.
  awaitable<Error> MarkRead(Ctx ctx, std::vector<std::string> ids, events::Time timestamp,
                            JID chat, JID sender, std::vector<ReceiptType> receipt_types = {});
  // The message event of a stored web message record (history sync, a
  // placeholder resend). `chat` may be empty: the record's key names it then.
  // Errors: "no chat JID provided and failed to parse remote JID: ...",
  // kErrNoDeviceJID, "couldn't find sender of message <id>", "failed to parse
  // sender of message <id>: ...".
  Result<std::shared_ptr<events::Message>> ParseWebMessage(
      const JID& chat, const WAWebProtobufsWeb::WebMessageInfo& web_msg);
  // The lock of one remote device's Signal session (its Signal address text):
  // every read-modify-write of the session (decrypt, encrypt, a rebuild)
  // holds it across all its suspensions. Errors: ctx.Err().
  class SessionLock;
  awaitable<Result<std::shared_ptr<SessionLock>>> LockSignalSession(Ctx ctx, std::string address);
  // Our own addresses as the device knows them now.
  JID OwnPN() const;
  JID OwnLID() const;
  // Called with the message ID right after a decryption and (with the event
  // buffer on) its buffered plaintext were committed, before the event is
  // raised: lets a test stop the process at that point.
  std::function<void(const std::string&)> on_decryption_committed;

  // --- message send (send.cc; the pure halves in client/send.h) ---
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
  awaitable<Result<SendResponse>> SendMessage(Ctx ctx, JID to, WAWebProtobufsE2E::Message message,
                                              std::vector<SendRequestExtra> extra = {});
  // SendMessage to our own account with the peer flag. Error: kErrNoDeviceJID.
  awaitable<Result<SendResponse>> SendPeerMessage(Ctx ctx, WAWebProtobufsE2E::Message message);
  // A message sent within the last 256 sends, for answering retries; null
  // when gone.
  std::shared_ptr<const WAWebProtobufsE2E::Message> GetRecentMessage(const JID& chat,
                                                                     const std::string& id) const;
  // The group feature's answer for the send path: a group's participants
  // and addressing mode, and the drop of its cached data when the server
  // reports a stale participant list.
  std::function<awaitable<Result<GroupSendInfo>>(Ctx, JID)> group_info_for_send;
  std::function<void(const JID&)> forget_group_for_send;

 private:
  friend class QRChannel;
  struct ResponseWaiter;
  struct Connection;

  Client(asio::any_io_executor executor, std::shared_ptr<store::Device> device, ClientConfig config);

  // --- connect.cc ---
  awaitable<Error> ConnectLocked(Ctx ctx);
  void DropSocket();
  void OnDisconnect(Ctx ctx, const std::shared_ptr<socket::NoiseSocket>& ns, bool remote);
  awaitable<void> AutoReconnect(Ctx ctx);
  void StartAutoReconnect(Ctx ctx);
  static awaitable<void> AutoReconnectTask(std::shared_ptr<Client> self, Ctx ctx);
  void SetExpectedDisconnect();
  void StartConnectionTasks(Ctx connect_ctx, std::shared_ptr<socket::NoiseSocket> ns);
  socket::HTTPClient& WebSocketHTTP();

  // --- receive.cc ---
  static awaitable<void> ReceiveLoop(std::shared_ptr<Client> self,
                                     std::shared_ptr<socket::NoiseSocket> ns, Ctx ctx);
  void HandleFrame(Ctx ctx, Bytes frame);
  void EnqueueNode(Ctx ctx, binary::Node node);
  static awaitable<void> HandlerQueueLoop(std::shared_ptr<Client> self, Ctx ctx);
  static awaitable<void> HandleNodeTask(std::shared_ptr<Client> self, binary::Node node,
                                        std::shared_ptr<ParkedWaiter> done);
  awaitable<void> HandleNode(binary::Node node);

  // --- iq.cc ---
  std::shared_ptr<ResponseWaiter> WaitResponse(const std::string& id);
  void CancelResponse(const std::string& id, const std::shared_ptr<ResponseWaiter>& waiter);
  // True when `node` answered a waiting request; it is moved to the waiter.
  bool ReceiveResponse(binary::Node& node);
  void ClearResponseWaiters(const binary::Node& node);
  // The answer, or an error: ctx.Err(), kErrInfoQueryTimedOut (timeout > 0).
  awaitable<Result<binary::Node>> AwaitResponse(Ctx ctx, std::string id,
                                                std::shared_ptr<ResponseWaiter> waiter,
                                                std::chrono::milliseconds timeout);
  // Sends `query`, whose content is moved into the stanza, without awaiting the answer.
  awaitable<Result<std::pair<std::shared_ptr<ResponseWaiter>, Bytes>>> SendIQAsyncAndGetData(
      Ctx ctx, InfoQuery& query);
  awaitable<Result<binary::Node>> RetryFrame(Ctx ctx, std::string label, std::string id,
                                             binary::Node interrupted,
                                             std::chrono::milliseconds timeout, Bytes data);

  // --- connection_events.cc ---
  awaitable<void> HandleConnectSuccess(binary::Node node);
  awaitable<void> HandleConnectFailure(binary::Node node);
  awaitable<void> HandleStreamError(binary::Node node);
  awaitable<void> HandleIB(binary::Node node);
  static awaitable<void> PostConnect(std::shared_ptr<Client> self);
  static awaitable<void> ReconnectAfter515(std::shared_ptr<Client> self, Ctx ctx);
  awaitable<void> RefreshCAT(std::string what);

  // --- media_client.cc ---
  // The settings of one transfer; `transport` keeps the HTTP transport alive
  // through it even when a proxy change replaces it.
  media::MediaClient MediaSettings(std::shared_ptr<socket::HTTPTransport>& transport);

  // --- pair.cc, prekeys.cc ---
  awaitable<void> HandlePairDevice(binary::Node node);
  awaitable<void> HandlePairSuccess(binary::Node node);
  static awaitable<void> PairTask(std::shared_ptr<Client> self, PairRequest request);
  awaitable<Error> HandlePair(const PairRequest& request);
  awaitable<void> SendPairError(std::string id, int code, std::string text);
  static awaitable<void> CheckPreKeysAfterLogin(std::shared_ptr<Client> self, Ctx ctx);
  static awaitable<void> UploadPreKeysTask(std::shared_ptr<Client> self, bool initial);

  // --- keepalive.cc ---
  static awaitable<void> KeepAliveLoop(std::shared_ptr<Client> self, Ctx connect_ctx, Ctx ctx);
  // (succeeded, keep going)
  awaitable<std::pair<bool, bool>> SendKeepAlive(Ctx ctx);

  asio::any_io_executor executor_;
  std::shared_ptr<store::Device> device_;
  ClientConfig config_;
  std::shared_ptr<Logger> log_;
  std::shared_ptr<Logger> recv_log_;
  std::shared_ptr<Logger> send_log_;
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
  std::chrono::system_clock::time_point last_successful_connect_{};
  int auto_reconnect_errors_ = 0;
  std::chrono::seconds server_time_offset_{0};

  AsyncQueue<binary::Node> handler_queue_;
  std::map<std::string, NodeHandler, std::less<>> node_handlers_;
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

  // Pairing and prekeys.
  AsyncMutex upload_pre_keys_lock_;
  std::chrono::steady_clock::time_point last_pre_key_upload_{};

  socket::HTTPClient media_http_;
  // Made on first use, and again after a proxy change.
  std::shared_ptr<socket::HTTPTransport> media_transport_;
  std::unique_ptr<media::MediaConnCache> media_conn_;
  socket::HTTPClient websocket_http_;
  socket::HTTPClient pre_login_http_;

  std::shared_ptr<Users> users_;  // created with the client, lives as long
  std::shared_ptr<Groups> groups_;  // likewise

  // --- message receive and receipts ---
  struct Receiver;  // the handlers and their state, in message.cc and receipt.cc
  std::shared_ptr<Receiver> receiver_;
  // The last presence we sent was "available" (set by the presence code):
  // delivery receipts are then plain, otherwise "inactive".
  bool send_active_receipts_ = false;
  void RegisterMessageHandlers();

  // --- message send ---
  struct Sender;  // send.cc
  std::shared_ptr<Sender> sender_;
  void InstallSender();
  // With options.use_retry_message_store: `message` into the store's retry
  // buffer, and the buffer's old entries out at most every 12 hours.
  void SaveForRetry(Ctx ctx, const JID& chat, const std::string& id,
                    const WAWebProtobufsE2E::Message& message);
};

}  // namespace rw::client

#endif  // RW_CLIENT_CLIENT_H_
