// The core's small pieces: construction, ids, tasks, events and the helpers
// every feature shares. The connection lives in connect.cc, the receive loop
// in receive_loop.cc, info queries in iq.cc.

#include "client/core/core.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>

#include "client/core/ack_nodes.h"
#include "client/core/connection.h"
#include "client/core/notifications.h"
#include "client/store/device.h"

namespace rw::client {

using binary::Node;

namespace {

// Handler ids are unique in the process, across clients; the first is 1.
std::atomic<std::uint32_t> next_handler_id{0};

// Makes the part of request ids that tells this client's ids from another's. Bytes 12 and 200 give
// "12.200-", and GenerateRequestID appends its counter, as in "12.200-7".
std::string RandomRequestPrefix() {
  std::uint8_t b[2];
  // RAND_bytes returns 1 only on success. After any other result `b` may be unset, so the process
  // ends rather than build ids from it.
  if (RAND_bytes(b, sizeof b) != 1) {
    std::fputs("fatal: failed to read random bytes for the request id prefix\n", stderr);
    std::abort();
  }
  return fmt::format("{}.{}-", b[0], b[1]);
}

// Keeps the owner (and so the core and every feature) alive while `task` runs.
awaitable<void> Holding([[maybe_unused]] std::shared_ptr<void> owner, awaitable<void> task) {
  // `owner` is a by-value parameter and so lives in the coroutine frame, which keeps the reference
  // until the task has ended.
  co_await std::move(task);
}

}  // namespace

// Sets up the shared state and registers the core's own stanza handlers. They capture a bare
// `this`, which is sound because the handler table is a member of the core, and tasks started
// through Go or KeepingOwner hold the owner while they run.
Core::Core(asio::any_io_executor executor, std::shared_ptr<store::Device> device,
           ClientConfig config)
    : executor_(executor),
      device_(std::move(device)),
      config_(std::move(config)),
      log_(config_.log ? config_.log : NoopLogger()),
      recv_log_(log_->Sub("Recv")),
      send_log_(log_->Sub("Send")),
      background_(executor, Ctx::Background(), log_),
      connect_lock_(executor),
      expected_disconnect_waiters_(executor),
      socket_wait_(executor),
      handler_queue_(executor, kHandlerQueueSize),
      notifications_(std::make_unique<NotificationRouter>(*this)),
      event_handlers_(std::make_shared<const std::vector<HandlerEntry>>()),
      unique_id_(RandomRequestPrefix()) {
  for (socket::HTTPClient* http : {&websocket_http_, &pre_login_http_}) {
    http->ca_file = config_.ca_file;
  }
  // A device that already has an id was paired earlier. Without one, HandleConnectSuccess ignores
  // `success` until this flag is set.
  paired_ = device_->id.has_value();
  // The stanzas that decide a connection's fate are the core's own.
  SetNodeHandler("success", [this](Node n) { return HandleConnectSuccess(std::move(n)); });
  SetNodeHandler("failure", [this](Node n) { return HandleConnectFailure(std::move(n)); });
  SetNodeHandler("stream:error", [this](Node n) { return HandleStreamError(std::move(n)); });
  SetNodeHandler("ib", [this](Node n) { return HandleIB(std::move(n)); });
  SetNodeHandler("notification", [this](Node n) { return notifications_->Handle(std::move(n)); });
}

// Defined here rather than in the header because destroying `notifications_` needs the complete
// NotificationRouter type.
Core::~Core() = default;

// Returns a pointer to the core that shares the owner's reference count, so holding it keeps the
// whole owner alive. It is null once the owner is gone, and callers must allow for that.
std::shared_ptr<Core> Core::Shared() const {
  std::shared_ptr<void> owner = owner_.lock();
  if (!owner) return nullptr;
  return std::shared_ptr<Core>(owner, const_cast<Core*>(this));
}

// --- tasks ---

Ctx Core::connection_ctx() const { return conn_ ? conn_->tasks.ctx() : background_.ctx(); }

// The owner is locked when this is called, not when the task first runs, so there is no gap in
// which it could be destroyed.
awaitable<void> Core::KeepingOwner(awaitable<void> task) {
  return Holding(owner_.lock(), std::move(task));
}

// For work that must outlast a connection: dropping the socket does not cancel this group, only
// Stop does.
void Core::Go(const char* name, awaitable<void> task) {
  background_.Spawn(name, KeepingOwner(std::move(task)));
}

// --- ids and small helpers ---

std::string Core::GenerateRequestID() { return unique_id_ + std::to_string(++id_counter_); }

JID Core::OwnPN() const { return device_->GetJID(); }
JID Core::OwnLID() const { return device_->GetLID(); }

// Keeps the difference between the server's clock and ours, in whole seconds. If the server says
// 1000 while the local clock reads 997.8, the local time is floored to 997 and the offset is 3. A
// zero is taken as no time given and leaves the old offset.
void Core::SetServerTime(std::int64_t unix_seconds) {
  if (unix_seconds == 0) return;
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  server_time_offset_ = std::chrono::seconds(unix_seconds) - now.time_since_epoch();
}

// Accepts the pair in either order and sorts out which is which by server. Two addresses of the
// same kind, or of some other server, are ignored without a log line.
void Core::StoreLIDPNMapping(Ctx ctx, const JID& a, const JID& b) {
  const JID* lid = nullptr;
  const JID* pn = nullptr;
  if (a.server == kLidServer && b.server == kPhoneServer) {
    lid = &a;
    pn = &b;
  } else if (a.server == kPhoneServer && b.server == kLidServer) {
    lid = &b;
    pn = &a;
  } else {
    return;
  }
  if (Error err = device_->lids->PutLIDMapping(ctx, *lid, *pn)) {
    log_->Errorf("Failed to store LID-PN mapping for {} -> {}: {}", lid->String(), pn->String(), err);
  }
}

awaitable<void> Core::SendUnifiedSession() {
  using namespace std::chrono;
  constexpr std::int64_t kWeekMillis = 7 * 24 * 3600 * 1000LL;
  // The Unix epoch fell on a Thursday, so adding three days before the modulo makes the week start
  // on Monday 00:00 UTC. Four days after the epoch, a Monday, gives 4 + 3 = 7 days and an id of 0;
  // one hour later gives 3600000. The server offset corrects a wrong local clock.
  auto at = system_clock::now() + server_time_offset_ + hours(72);
  std::int64_t millis = duration_cast<milliseconds>(at.time_since_epoch()).count();
  Node node{"ib", {}, binary::Nodes{Node{"unified_session", {{"id", std::to_string(millis % kWeekMillis)}}, {}}}};
  if (Error err = co_await SendNode(background_.ctx(), std::move(node))) {
    log_->Debugf("Failed to send unified_session: {}", err);
  }
}

// --- acknowledgements ---

awaitable<void> Core::SendAckNow(Node stanza, int error_code) {
  // Built from the stanza but kept apart from it, since the stanza is still needed for its tag and
  // id if the send fails.
  Node ack = BuildAck(stanza, error_code);
  if (Error err = co_await SendNode(background_.ctx(), std::move(ack))) {
    const binary::AttrValue* id = stanza.attrs.Find("id");
    log_->Warnf("Failed to send acknowledgement for {} {}: {}", stanza.tag,
                id ? id->ToString() : std::string(), err);
  }
}

void Core::SendAckInTask(Node stanza, int error_code) {
  Go("ack", SendAckNow(std::move(stanza), error_code));
}

// With `synchronous_ack` the caller resumes only after the send was tried; otherwise the ack goes
// out in a background task. A failed send is logged in both cases and never reported to the
// caller.
awaitable<void> Core::SendAck(Node stanza, int error_code) {
  if (options_.synchronous_ack) {
    co_await SendAckNow(std::move(stanza), error_code);
  } else {
    SendAckInTask(std::move(stanza), error_code);
  }
}

// --- stanza handlers ---

void Core::SetNodeHandler(std::string tag, NodeHandler handler) {
  // One handler per tag: registering a tag again replaces the earlier handler.
  node_handlers_[std::move(tag)] = std::move(handler);
}

// --- events ---

std::uint32_t Core::AddEventHandler(EventHandler handler) {
  std::uint32_t id = ++next_handler_id;
  // The list is copied and swapped, never changed in place. DispatchEvent may be suspended halfway
  // through the old list, and an insertion there would invalidate its iteration.
  auto next = std::make_shared<std::vector<HandlerEntry>>(*event_handlers_);
  next->push_back(HandlerEntry{id, std::move(handler)});
  event_handlers_ = std::move(next);
  return id;
}

// Returns false for an unknown id and leaves the list as it was. A dispatch already under way uses
// its old list, so the removed handler may still get that one event.
bool Core::RemoveEventHandler(std::uint32_t id) {
  auto next = std::make_shared<std::vector<HandlerEntry>>(*event_handlers_);
  auto it = std::find_if(next->begin(), next->end(), [id](const HandlerEntry& e) { return e.id == id; });
  if (it == next->end()) return false;
  next->erase(it);
  event_handlers_ = std::move(next);
  return true;
}

void Core::RemoveEventHandlers() {
  event_handlers_ = std::make_shared<const std::vector<HandlerEntry>>();
}

awaitable<bool> Core::DispatchEvent(const events::Event& event) {
  // The list as it is now: handlers added or removed while one waits take
  // effect from the next event on.
  std::shared_ptr<const std::vector<HandlerEntry>> handlers = event_handlers_;
  for (const HandlerEntry& entry : *handlers) {
    // A handler is the application's code: a throw from it is logged, and
    // the next handlers still get the event, so that one broken handler does
    // not make the others miss it.
    try {
      // A handler that returns false stops the event: later handlers do not see it, and the result
      // is true. A handler that throws does not stop it.
      if (!co_await entry.handler(event)) co_return true;
    } catch (const std::exception& e) {
      log_->Errorf("Event handler panicked while handling a {}: {}", event.TypeName(), e.what());
    } catch (...) {
      log_->Errorf("Event handler panicked while handling a {}: unknown exception", event.TypeName());
    }
  }
  co_return false;
}

namespace {
// The shared pointer in this frame keeps the event alive across the handlers' waits. `core` can be
// a bare pointer because Go holds the owner.
awaitable<void> DispatchOwned(Core* core, std::shared_ptr<events::Event> event) {
  (void)co_await core->DispatchEvent(*event);
}
}  // namespace

void Core::RaiseEventInTask(std::shared_ptr<events::Event> event) {
  Go("event dispatch", DispatchOwned(this, std::move(event)));
}

// --- state ---

bool Core::IsConnected() const { return conn_ && conn_->socket->IsConnected(); }

awaitable<bool> Core::WaitForConnection(std::chrono::milliseconds timeout) {
  Ctx ctx = Ctx::Background().WithTimeout(timeout);
  for (;;) {
    // Tested before the timeout, so a login that lands just as the time runs out still counts as
    // success.
    if (IsConnected() && is_logged_in_) co_return true;
    if (expected_disconnect_ || ctx.Err()) co_return false;
    // Woken by a login or by a wanted disconnect; either way look again.
    (void)co_await socket_wait_.Wait(ctx);
  }
}

awaitable<bool> Core::WaitExpectedDisconnect(Ctx ctx) {
  // A disconnect asked for earlier has already done its wake, so the flag must be looked at before
  // parking.
  if (expected_disconnect_) co_return true;
  co_return co_await expected_disconnect_waiters_.Wait(std::move(ctx));
}

// The scope narrows which client changes: `exclude_websocket` leaves both alone, and
// `pre_login_only` sets just the one WebSocketHTTP picks while the device has no id. An empty
// `proxy` removes the current one.
void Core::SetWebSocketProxy(const std::optional<socket::Proxy>& proxy, ProxyScope scope) {
  if (scope.exclude_websocket) return;
  pre_login_http_.proxy = proxy;
  if (!scope.pre_login_only) websocket_http_.proxy = proxy;
}

// The order matters. Disconnect comes first, so that a sleeping reconnect gives up and no new
// connection appears; then the queued stanzas are dropped, and the background tasks are cancelled
// and waited for.
awaitable<void> Core::Stop() {
  Disconnect();
  handler_queue_.Clear();
  background_.Cancel();
  (void)co_await background_.Wait();
}

}  // namespace rw::client
