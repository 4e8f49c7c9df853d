// Connecting, disconnecting and reconnecting.

#include "client/core/connection.h"
#include "client/core/get_client_payload.h"
#include "client/core/handshake.h"
#include "client/socket/dialer.h"
#include "client/proto/wa6.pb.h"
#include "client/store/device.h"

namespace rw::client {

using binary::Node;

namespace {

// Failures worth another attempt: the dial failed (the network, or an upgrade
// the server refused), or the connection went away during the handshake.
bool IsRetryableConnectError(const Error& err) {
  // The process is out of descriptors: the caller must hear of it now rather
  // than see a bot that keeps failing in the background.
  if (err.Is(socket::kErrNoDescriptors)) return false;
  if (const auto* status = err.As<socket::ErrWithStatusCode>()) {
    int code = status->status_code;
    if (code == 408 || (code >= 500 && code <= 504)) return true;
  }
  return err.Is(socket::kErrDialWebSocket) || err.Is(socket::kErrSocketClosed);
}

RegistrationKeys KeysOf(const store::Device& d) {
  RegistrationKeys keys;
  keys.registration_id = d.registration_id;
  keys.identity_public = d.identity_key.pub;
  keys.signed_prekey_id = d.signed_pre_key.key_id;
  keys.signed_prekey_public = d.signed_pre_key.pub;
  if (d.signed_pre_key.signature) keys.signed_prekey_signature = *d.signed_pre_key.signature;
  return keys;
}

}  // namespace

socket::HTTPClient& Core::WebSocketHTTP() {
  return device_->id ? websocket_http_ : pre_login_http_;
}

awaitable<Error> Core::Connect(Ctx ctx) {
  Error err;
  {
    auto lock = co_await connect_lock_.Lock(ctx);
    if (!lock) co_return lock.error();
    err = co_await ConnectLocked(ctx);
  }
  if (err && IsRetryableConnectError(err) && options_.initial_auto_reconnect &&
      options_.enable_auto_reconnect) {
    log_->Warnf("Initial connection failed but reconnecting in background ({})", err);
    RaiseEventInTask(std::make_shared<events::Disconnected>());
    StartAutoReconnect(ctx);
    co_return Error();
  }
  co_return err;
}

awaitable<Error> Core::ConnectLocked(Ctx ctx) {
  if (device_->deleted) co_return store::kErrInvalidDeletedDevice;
  if (config_.noise_root_key == kPlaceholderNoiseRootKey) co_return kErrNoiseRootKeyPlaceholder;
  if (conn_) {
    if (conn_->socket->IsConnected()) co_return kErrWebsocketAlreadyConnected;
    DropSocket();
  }
  force_auto_reconnect_ = false;
  expected_disconnect_ = false;
  // A new socket is not logged in until its own `success`.
  is_logged_in_ = false;

  Ctx attempt = ctx.WithCancel();
  connecting_ = attempt;
  struct ClearConnecting {
    std::optional<Ctx>& slot;
    ~ClearConnecting() { slot.reset(); }
  } clear{connecting_};

  socket::FrameSocket::Options fs_options;
  fs_options.url = config_.chat_url;
  fs_options.http_client = WebSocketHTTP();
  // Noise frames are ciphertext: deflate would cost CPU and a compressor per
  // connection for nothing. Compressed frames from the server are still read.
  fs_options.compress_outgoing = false;
  fs_options.server_window_bits = config_.server_window_bits;
  socket::HTTPHeaders& headers = fs_options.http_headers;
  headers = {{"Origin", config_.origin}, {"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  if (!options_.user_agent.empty()) headers.emplace_back("User-Agent", options_.user_agent);
  for (const auto& header : options_.websocket_headers) {
    const std::string& name = header.first;
    std::erase_if(headers, [&name](const auto& h) {
      return std::equal(h.first.begin(), h.first.end(), name.begin(), name.end(),
                        [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    });
    headers.emplace_back(name, header.second);
  }
  // Paced before the dial, after any reconnect delay: the wait only adds to it.
  AsyncSemaphore::Permit slot;
  if (config_.handshake_slots) {
    Result<AsyncSemaphore::Permit> taken = co_await config_.handshake_slots->Acquire(attempt);
    if (!taken) co_return taken.error();
    slot = std::move(*taken);
  }
  auto fs = socket::FrameSocket::New(executor_, std::move(fs_options), log_->Sub("Socket"));
  if (Error err = co_await fs->Connect(attempt)) {
    fs->Close(0);
    co_return err;
  }

  HandshakeConfig hs;
  hs.noise_key = device_->noise_key;
  hs.payload = options_.get_client_payload ? options_.get_client_payload()
                                          : GetClientPayload(device_->id, KeysOf(*device_));
  hs.noise_certificate_authority = config_.noise_root_key;
  std::weak_ptr<Core> weak = Shared();
  hs.on_disconnect = [weak](Ctx dctx, std::shared_ptr<socket::NoiseSocket> ns, bool remote) {
    if (auto self = weak.lock()) self->OnDisconnect(std::move(dctx), ns, remote);
  };
  Result<std::shared_ptr<socket::NoiseSocket>> ns =
      co_await DoHandshake(attempt, fs, keys::NewKeyPair(), std::move(hs));
  if (!ns) {
    fs->Close(0);
    co_return Errorf("{}: {}", kErrNoiseHandshakeFailed, ns.error());
  }
  if (Error err = attempt.Err()) {
    // Disconnect ran while the handshake finished: the connection is not wanted.
    (*ns)->Stop(true, false);
    co_return err;
  }
  conn_ = std::make_shared<Connection>(*ns, ctx, executor_, log_);
  if (slot.held()) {
    conn_->handshake_slot = std::move(slot);
    conn_->login_answered = std::make_shared<ParkedWaiter>(executor_);
  }
  StartConnectionTasks(ctx, *ns);
  co_return Error();
}

awaitable<void> Core::HoldHandshakeSlot(std::weak_ptr<Connection> conn,
                                        std::shared_ptr<ParkedWaiter> answered, Ctx ctx) {
  // A server that keeps the socket open without answering the login must not
  // hold a slot for long.
  (void)co_await Park(ctx.WithTimeout(timings_.login_answer), std::move(answered));
  if (auto c = conn.lock()) c->handshake_slot.Release();
}

void Core::StartConnectionTasks(Ctx connect_ctx, std::shared_ptr<socket::NoiseSocket> ns) {
  // Held here: a task runs inline until it first waits, and the receive loop
  // may meet a close or a reset that drops the connection before the next
  // task starts (which then starts cancelled and ends at once).
  std::shared_ptr<Connection> conn = conn_;
  Ctx ctx = conn->tasks.ctx();
  // Before the receive loop, which may meet the login answer at once.
  if (conn->login_answered) {
    conn->tasks.Spawn("handshake slot", KeepingOwner(HoldHandshakeSlot(conn, conn->login_answered, ctx)));
  }
  conn->tasks.Spawn("receive loop", KeepingOwner(ReceiveLoop(ns, ctx)));
  conn->tasks.Spawn("handler queue", KeepingOwner(HandlerQueueLoop(ctx)));
  conn->tasks.Spawn("keepalive", KeepingOwner(KeepAliveLoop(std::move(connect_ctx), ctx)));
}

void Core::DropSocket() {
  if (!conn_) return;
  conn_->socket->Stop(true, false);
  conn_->tasks.Cancel();
  conn_.reset();
  is_logged_in_ = false;
  for (const auto& hook : drop_hooks_) hook();
  ClearResponseWaiters(StreamEndNode());
}

void Core::SetExpectedDisconnect() {
  expected_disconnect_ = true;
  expected_disconnect_waiters_.WakeAll();
  socket_wait_.WakeAll();  // WaitForConnection gives up on a wanted disconnect
}

void Core::ExpectDisconnect() {
  force_auto_reconnect_ = false;
  SetExpectedDisconnect();
}

void Core::Disconnect() {
  ExpectDisconnect();
  if (connecting_) connecting_->Cancel();
  DropSocket();
}

void Core::ResetConnection() {
  force_auto_reconnect_ = true;
  // Closed with the handler kept: the close arrives at OnDisconnect, which
  // sees the forced flag and reconnects.
  if (conn_) conn_->socket->Stop(true, true);
}

void Core::OnDisconnect(Ctx ctx, const std::shared_ptr<socket::NoiseSocket>& ns, bool remote) {
  ns->Stop(false, false);
  if (!conn_ || conn_->socket != ns) {
    log_->Debugf("Ignoring OnDisconnect on different socket");
    return;
  }
  conn_->tasks.Cancel();
  conn_.reset();
  is_logged_in_ = false;
  ClearResponseWaiters(StreamEndNode());
  if (!expected_disconnect_) {
    bool forced = std::exchange(force_auto_reconnect_, false);
    if (remote || forced) {
      log_->Debugf("Emitting Disconnected event");
      RaiseEventInTask(std::make_shared<events::Disconnected>());
      StartAutoReconnect(std::move(ctx));
      return;
    }
  }
  if (remote) {
    log_->Debugf("OnDisconnect() called, but it was expected, so not emitting event");
  } else {
    log_->Debugf("OnDisconnect() called after manual disconnection");
  }
}

void Core::StartAutoReconnect(Ctx ctx) { Go("auto reconnect", AutoReconnect(std::move(ctx))); }

awaitable<void> Core::AutoReconnect(Ctx ctx) {
  if (!options_.enable_auto_reconnect || !device_->id) co_return;
  for (;;) {
    auto delay = timings_.reconnect_step * auto_reconnect_errors_;
    // Clamped here, where the delay is made: attempts that reach a socket and
    // then fail never reach the hook, yet must not wait longer and longer.
    if (options_.max_reconnect_delay && delay > *options_.max_reconnect_delay) {
      delay = *options_.max_reconnect_delay;
    }
    log_->Debugf("Automatically reconnecting after {}ms", delay.count());
    ++auto_reconnect_errors_;
    if (expected_disconnect_ ||
        co_await expected_disconnect_waiters_.Wait(ctx.WithTimeout(delay))) {
      log_->Debugf("Cancelling automatic reconnect due to expected disconnect");
      co_return;
    }
    if (ctx.Err()) {
      log_->Debugf("Cancelling automatic reconnect due to context cancellation");
      co_return;
    }
    Error err;
    {
      auto lock = co_await connect_lock_.Lock(ctx);
      if (!lock) co_return;
      err = co_await ConnectLocked(ctx);
    }
    if (!err) co_return;
    if (err.Is(kErrWebsocketAlreadyConnected)) {
      log_->Debugf("Connect() said we're already connected after autoreconnect sleep");
      co_return;
    }
    if (expected_disconnect_) {
      log_->Debugf("Autoreconnect failed, but disconnect was expected, not reconnecting");
      co_return;
    }
    log_->Errorf("Error reconnecting after autoreconnect sleep: {}", err);
    if (options_.auto_reconnect_hook && !options_.auto_reconnect_hook(err)) {
      log_->Debugf("AutoReconnectHook returned false, not reconnecting");
      co_return;
    }
  }
}

awaitable<Error> Core::Logout(Ctx ctx) {
  if (!device_->id) co_return kErrNoDeviceJID;
  InfoQuery q;
  q.ns = "md";
  q.type = "set";
  q.to = kServerAddress;
  q.content = binary::Nodes{
      Node{"remove-companion-device", {{"jid", *device_->id}, {"reason", "user_initiated"}}, {}}};
  Result<Node> answer = co_await SendIQ(ctx, std::move(q));
  if (!answer) co_return Errorf("error sending logout request: {}", answer.error());
  Disconnect();
  if (Error err = device_->Delete(ctx)) co_return Errorf("error deleting data from store: {}", err);
  co_return Error();
}

}  // namespace rw::client
