/*
 * Runs one bot's connection: the host's start, stop and logout calls drive a client, and the
 * client's events go back to the host as JSON objects. Start, Stop and Logout take mu_, so they
 * never overlap; event handling does not take it. Start builds the client, registers HandleEvent
 * on it and connects; HandleEvent then keeps state_ and the counters current and sends its events
 * through Emit. ForgetClient is the one place that lets go of the client, after adding its counts
 * to those of the session and of the process record. Stop and Logout cancel ctx_ and wait for the
 * spawned tasks.
 */
#include "sidecar/bot_session.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "client/account/app_state.h"
#include "client/client.h"
#include "client/core/core.h"
#include "client/core/client_payload.h"
#include "client/core/events.h"
#include "client/pairing/qr_channel.h"
#include "client/store/device.h"
#include "client/users/presence.h"
#include "sidecar/auth_storage.h"
#include "sidecar/identity.h"
#include "sidecar/payload.h"

#ifdef RW_TEST_HOOKS
#include <csignal>
#include <cstdlib>
#endif

namespace rw::sidecar {

namespace json = boost::json;
namespace events = client::events;
using namespace std::chrono_literals;

namespace {

// The client retries at most this often; its own delay is clamped to it too,
// so that attempts that reach a socket and then fail cannot wait longer.
constexpr int kMaxReconnectErrors = 30;
// Equals kMaxReconnectErrors times the two seconds per error that HandleEvent reckons with: 30 x 2
// s = 60 s. Changing one without the other would make the delay announced to the host differ from
// the real limit.
constexpr auto kMaxReconnectDelay = 60s;

// An absent number becomes null, so the key is still written.
json::value OptInt(const std::optional<std::int64_t>& n) { return n ? json::value(*n) : json::value(nullptr); }

}  // namespace

// One connection_close event object; every key is always written.
struct BotSession::CloseEvent {
  // A field left out by the code that fills this in keeps its default. A keepalive timeout, for
  // example, sets no code and no delay, and the host sees null for both next to willReconnect
  // true.
  std::string kind{};
  std::optional<std::int64_t> status_code{};
  std::string message{};
  std::string reason{};
  bool will_reconnect = false;
  std::optional<std::int64_t> reconnect_delay_ms{};

  json::value ToJson() const {
    return json::object{{"kind", kind},
                        {"message", message},
                        {"reason", reason},
                        {"reconnectDelayMs", OptInt(reconnect_delay_ms)},
                        {"statusCode", OptInt(status_code)},
                        {"type", "connection_close"},
                        {"willReconnect", will_reconnect}};
  }
};

// Start, Stop and Logout call shared_from_this, which needs a shared_ptr to own the session
// already; creating sessions here guarantees that.
std::shared_ptr<BotSession> BotSession::New(asio::any_io_executor executor, Ctx service_ctx,
                                            std::int64_t bot_id, std::shared_ptr<AuthStorage> storage,
                                            std::shared_ptr<client::store::Device> device, EventSink emit,
                                            client::ClientConfig config, std::shared_ptr<BotRecord> record) {
  return std::shared_ptr<BotSession>(new BotSession(std::move(executor), std::move(service_ctx), bot_id,
                                                    std::move(storage), std::move(device),
                                                    std::move(emit), std::move(config), std::move(record)));
}

// ctx_ is a child of the service's context: the service's end reaches the session, while
// cancelling the session leaves other bots alone. tasks_ reads the members ctx_ and config_, as
// the parameters have been moved from by then, so the class must declare both before tasks_.
BotSession::BotSession(asio::any_io_executor executor, Ctx service_ctx, std::int64_t bot_id,
                       std::shared_ptr<AuthStorage> storage, std::shared_ptr<client::store::Device> device,
                       EventSink emit, client::ClientConfig config, std::shared_ptr<BotRecord> record)
    : executor_(executor),
      ctx_(service_ctx.WithCancel()),
      bot_id_(bot_id),
      storage_(std::move(storage)),
      device_(std::move(device)),
      emit_(std::move(emit)),
      config_(std::move(config)),
      mu_(executor),
      tasks_(executor, ctx_, config_.log),
      record_(std::move(record)) {}

// A destructor cannot wait, so it only signals the end; Stop and Logout are what wait for the
// tasks.
BotSession::~BotSession() { ctx_.Cancel(); }

// Reads the counts the current client keeps itself; without a client they are the defaults. The
// remaining counters are kept by Count as events arrive, so adding this result to stored totals
// counts nothing twice.
BotCounters BotSession::ClientCounters() const {
  BotCounters out;
  if (!client_) return out;
  const client::ClientStats& stats = client_->core().stats();
  out.retry_receipts_sent = stats.retry_receipts_sent;
  out.retry_receipts_answered = stats.retry_receipts_answered;
  return out;
}

// Adds the live client's counts to the stored ones in a copy, so calling it repeatedly changes no
// total. With 5 retry receipts from an earlier client and 2 from the current one it reports 7.
BotStats BotSession::Stats(Ctx ctx) {
  BotCounters live = ClientCounters();
  BotStats out;
  out.bot_id = bot_id_;
  out.state = state_;
  out.session = session_counters_;
  out.session += live;
  out.process = record_->total;
  out.process += live;
  // Set at each login; it holds only while the session says it is connected.
  if (state_ == "connected") out.connected_since = record_->connected_since;
  out.last_close = record_->last_close;
  out.last_error = record_->last_error;
  // The peak is stored in the record, which keeps it after the client is gone; a new client's
  // lower peak does not replace it.
  if (client_) {
    out.handler_queue_depth = client_->core().handler_queue_depth();
    record_->handler_queue_highest =
        std::max(record_->handler_queue_highest, client_->core().stats().handler_queue_highest);
  }
  out.handler_queue_highest = record_->handler_queue_highest;
  // Loaded from the store on the first call with a paired device; from then on
  // AppStateSyncComplete events keep the map current, which spares a query per collection on each
  // call. A collection with version 0 or a failed read is left out until such an event names it.
  if (!app_state_versions_ && device_->id) {
    app_state_versions_.emplace();
    for (std::string_view name : client::kAppStateCollections) {
      auto version = device_->app_state->GetAppStateVersion(ctx, name);
      if (version && version->first > 0) app_state_versions_->emplace(name, version->first);
    }
  }
  if (app_state_versions_) out.app_state.assign(app_state_versions_->begin(), app_state_versions_->end());
  return out;
}

// The host operations that need a live login call this first. The null check must stay in front,
// since the other two go through the pointer.
Error BotSession::AssertConnected() const {
  if (!client_ || !client_->IsConnected() || !client_->IsLoggedIn()) return kErrNotConnected;
  return {};
}

// Everything that must be in place when the first event arrives, meaning options, reconnect hook,
// event handler and QR channel, is set before Connect. Each failure after the client is created
// goes through ForgetClient, which leaves client_ null, so a later Start is not refused as already
// started.
awaitable<Error> BotSession::Start(StartParams params) {
  auto self = shared_from_this();
  auto lock = co_await mu_.Lock(ctx_);
  if (!lock) co_return lock.error();
  // Checked under the lock, so of two overlapping calls only one creates a client.
  if (client_) co_return kErrAlreadyStarted;
  const std::array<std::uint32_t, 3> version = params.version;
  std::optional<std::string> proxy = std::move(params.proxy);
  // The flags are only ever switched on here. Kinds other than these two have no effect, as their
  // events are not optional.
  for (const std::string& kind : params.events) {
    forward_receipts_ = forward_receipts_ || kind == kEventMessageReceipt;
    forward_chat_presence_ = forward_chat_presence_ || kind == kEventChatPresence;
  }
  // A version of three zeros means the host gave none, and the client's own stays. The call takes
  // no client, so the setting is not confined to this bot.
  if (version != std::array<std::uint32_t, 3>{}) client::SetWAVersion(client::WAVersionContainer{version});

  client_ = client::Client::New(executor_, device_, config_);
  client_->options().enable_auto_reconnect = true;
  client_->options().initial_auto_reconnect = true;
  client_->options().max_reconnect_delay = kMaxReconnectDelay;
  // Plaintexts are kept with the ratchet step until the host has the message,
  // so a crash in between re-raises it when the service delivers it again.
  client_->options().enable_decrypted_event_buffer = true;
  // Sent messages are kept in the database, so retry receipts that arrive
  // after a restart are still answered.
  client_->options().use_retry_message_store = true;
  // History syncs are the host's business: a notice reaches it as a message,
  // and nothing is downloaded, stored, acknowledged or deleted here.
  client_->options().manual_history_sync_download = true;
  client_->options().disable_history_sync_receipt = true;
  client_->options().disable_history_sync_storage = true;
  client_->options().disable_history_sync_media_delete = true;
#ifdef RW_TEST_HOOKS
  // Lets a test end the process right after a decryption was committed and
  // before its event is written.
  if (const char* id = std::getenv("RAVENWIRE_TEST_KILL_AFTER_DECRYPT")) {
    // The id is copied into the closure because the environment's memory is not ours to keep.
    // SIGKILL cannot be handled, so no cleanup runs, just as in a real crash.
    client_->options().on_decryption_committed = [id = std::string(id)](const std::string& message_id) {
      if (message_id == id) ::raise(SIGKILL);
    };
  }
#endif
  // The session owns the client, and the client owns the callbacks below. A shared pointer in them
  // would close a cycle, and neither object would ever be freed.
  std::weak_ptr<BotSession> weak = self;
  // Returning false ends the client's attempts, which is wanted once the session is gone or
  // cancelled.
  client_->options().auto_reconnect_hook = [weak](const Error&) {
    auto session = weak.lock();
    if (!session || session->ctx_.Err()) return false;
    return true;
  };
  // An empty address counts as no proxy.
  if (proxy && !proxy->empty()) {
    if (Error err = client_->SetProxyAddress(*proxy)) {
      ForgetClient();
      co_return Errorf("configure Ravenwire proxy: {}", err);
    }
  }
  // The returned bool tells the client whether the event was handled. With the session gone nobody
  // is left to handle it, so the answer is true.
  client_->AddAsyncEventHandler([weak](const events::Event& event) -> awaitable<bool> {
    auto session = weak.lock();
    if (!session) co_return true;
    co_return co_await session->HandleEvent(event);
  });
  state_ = "connecting";
  // Only a device without an id has to be paired. The channel is opened before Connect so that it
  // does not miss the first code.
  if (!device_->id) {
    Result<std::shared_ptr<client::QRChannel>> qr = client::GetQRChannel(client_, ctx_);
    if (!qr) {
      ForgetClient();
      co_return Errorf("open Ravenwire QR channel: {}", qr.error());
    }
    // The task holds the session through self, and ends when the channel does or ctx_ is
    // cancelled.
    tasks_.Spawn("forward QR", ForwardQR(self, std::move(*qr)));
  }
  if (Error err = co_await client_->Connect(ctx_)) {
    ForgetClient();
    state_ = "disconnected";
    co_return Errorf("connect Ravenwire client: {}", err);
  }
  co_return Error();
}

// Called with mu_ held, by Start, Stop and Logout; does nothing without a client. The counts must
// be read first, because after the reset they can no longer be reached.
void BotSession::ForgetClient() {
  if (!client_) return;
  // The client's counts outlive it in the session's and the process's.
  BotCounters counts = ClientCounters();
  // Saved in both places: the session's sum covers this object's clients, while the record is
  // handed in from outside.
  session_counters_ += counts;
  record_->total += counts;
  record_->handler_queue_highest =
      std::max(record_->handler_queue_highest, client_->core().stats().handler_queue_highest);
  // The handlers go before the connection, so this deliberate close does not reach HandleEvent and
  // is not reported to the host as a lost transport.
  client_->RemoveEventHandlers();
  client_->Disconnect();
  // The client's own tasks end on their own; Stop waits for them.
  tasks_.Spawn("client stop", [](std::shared_ptr<client::Client> c) -> awaitable<void> {
    // The client is passed as a parameter, which is copied into the coroutine's frame. A capture
    // would live in the lambda object, which is destroyed at the end of the full expression,
    // before the coroutine is done.
    co_await c->Stop();
  }(client_));
  // Operations in progress hold copies of their own, so the client itself may live a little
  // longer.
  client_.reset();
}

// Ends the session but keeps the bot's stored device, so the bot can run again without pairing;
// Logout is the one that deletes it.
awaitable<void> BotSession::Stop() {
  auto self = shared_from_this();
  // Not bounded by the session's context: Stop must get the lock even after
  // the service cancelled it.
  auto lock = co_await mu_.Lock(Ctx::Background());
  // Cancelled before anything else is awaited, so that running tasks and reconnect attempts begin
  // to wind down.
  ctx_.Cancel();
  if (client_ && client_->IsLoggedIn()) {
    // The session's context is cancelled already; the stanza needs no answer,
    // so a short context of its own is enough. Errors are of no consequence.
    Ctx presence_ctx = Ctx::Background().WithTimeout(std::chrono::seconds(2));
    (void)co_await client_->presence().SendPresence(presence_ctx, "unavailable");
  }
  ForgetClient();
  state_ = "disconnected";
  // Must follow ForgetClient, whose "client stop" task is among those awaited. mu_ is still held
  // here, so a task spawned on tasks_ must not lock it, or both would wait for good.
  co_await tasks_.Stop();
}

// Unpairs the bot on the server and locally. A failed server logout does not keep the local data:
// the deletion runs regardless, and both errors are returned joined.
awaitable<Error> BotSession::Logout(Ctx ctx) {
  auto self = shared_from_this();
  auto lock = co_await mu_.Lock(ctx);
  if (!lock) co_return lock.error();
  Error logout_err;
  // Needs the connection, so it comes before ForgetClient.
  if (client_ && device_->id) logout_err = co_await client_->Logout(ctx);
  ForgetClient();
  ctx_.Cancel();
  // Uses the caller's context, as the session's was cancelled on the line above.
  Error delete_err = storage_->DeleteBot(ctx, bot_id_, device_);
  state_ = "logged_out";
  // The cached versions belonged to the deleted device.
  app_state_versions_.reset();
  co_await tasks_.Stop();
  co_return Join({logout_err, delete_err});
}

// Adds the bot id and hands the event to the host's sink; the result is the sink's answer.
awaitable<bool> BotSession::Emit(json::value event, Delivery delivery) {
  co_return co_await emit_(bot_id_, std::move(event), delivery);
}

// Forwards one message and reports whether the host has it. False leaves the message unhandled for
// the client, which still keeps the decrypted text.
awaitable<bool> BotSession::HandleMessage(const events::Message& message) {
  // The label depends on whether an offline sync is running at this moment; HandleEvent switches
  // offline_sync_ at its start and end.
  Result<IncomingEnvelope> envelope =
      BuildIncomingEnvelope(ctx_, *device_, message, offline_sync_ ? "offline" : "live");
  // A message whose payload cannot be built has nothing to forward; it counts
  // as handled, so the client does not wait for it again.
  if (!envelope) co_return true;
  json::value event = json::object{{"envelope", envelope->ToJson()}, {"type", "incoming_message"}};
  // Asks for delivery as far as written, because the return value decides whether the client may
  // regard the message as done.
  bool written = co_await Emit(std::move(event), Delivery::kWritten);
  if (written) Count(&BotCounters::messages_delivered);
  co_return written;
}

// Event objects are built in locals before each co_await: GCC 12 destroys a
// braced temporary inside one twice.
awaitable<void> BotSession::EmitClose(CloseEvent close) {
  // The note is taken before the event goes out, so Stats already shows the close while the sink
  // is still busy.
  record_->last_close = CloseNote{close.kind, close.reason, std::chrono::system_clock::now()};
  // A dropped transport is routine; anything else is worth an operator's look.
  if (close.kind != "transient") record_->last_error = close.message;
  json::value event = close.ToJson();
  co_await Emit(std::move(event));
}

awaitable<void> BotSession::EmitQRClear() {
  json::value event = json::object{{"loginStarted", false}, {"qr", ""}, {"type", "qr"}};
  co_await Emit(std::move(event));
}

// The user is null when CurrentUser yields none for the device.
awaitable<void> BotSession::EmitConnectionOpen(bool paired_from_qr) {
  std::optional<UserIdentity> user = CurrentUser(ctx_, *device_);
  json::value event = json::object{{"pairedFromQr", paired_from_qr},
                                   {"type", "connection_open"},
                                   {"user", user ? user->ToJson() : json::value(nullptr)}};
  co_await Emit(std::move(event));
}

// Turns the pairing channel into host events until Next yields nothing. Kinds not named below are
// skipped.
awaitable<void> BotSession::ForwardQR(std::shared_ptr<BotSession> self,
                                      std::shared_ptr<client::QRChannel> channel) {
  bool shown = false;
  for (;;) {
    std::optional<client::QRChannelItem> item = co_await channel->Next(self->ctx_);
    if (!item) co_return;
    const std::string& kind = item->event;
    if (kind == client::kQREventCode) {
      // loginStarted is false with the first code and true with each later one, so the host can
      // tell a new login from a refreshed code.
      json::value event = json::object{{"loginStarted", shown}, {"qr", item->code}, {"type", "qr"}};
      shown = true;
      co_await self->Emit(std::move(event));
    } else if (kind == client::kQREventSuccess) {
      // Remembered until the Connected event that follows, which reports it in connection_open and
      // clears it.
      self->paired_from_qr_ = true;
      co_await self->EmitQRClear();
    } else if (kind == client::kQREventTimeout) {
      self->state_ = "logged_out";
      CloseEvent close{.kind = "qr_expired", .message = "Ravenwire QR login window expired",
                       .reason = "qr_timeout"};
      co_await self->EmitClose(std::move(close));
    } else if (kind == client::kQREventError || kind == client::kQREventClientOutdated ||
               kind == client::kQREventUnexpectedState ||
               kind == client::kQREventScannedWithoutMultidevice) {
      // The error's text is preferred; without one the kind serves as both message and reason.
      CloseEvent close{.kind = "critical", .message = item->error ? item->error.Text() : kind,
                       .reason = kind};
      co_await self->EmitClose(std::move(close));
    }
  }
}

// Called only when the host asked for this event kind in Start.
awaitable<void> BotSession::ForwardReceipt(const events::Receipt& receipt) {
  // Our own devices' receipts and retry receipts are the client's business.
  if (receipt.source.is_from_me || receipt.type.value == "retry") co_return;
  json::array ids;
  for (const std::string& id : receipt.message_ids) ids.emplace_back(id);
  json::value out = json::object{{"chat", AddressFromJID(receipt.source.chat).ToJson()},
                                 {"messageIds", std::move(ids)},
                                 {"occurredAt", FormatRFC3339(receipt.timestamp)},
                                 {"receiptType", receipt.type.value},
                                 {"sender", AddressFromJID(receipt.source.sender).ToJson()},
                                 {"type", kEventMessageReceipt}};
  co_await Emit(std::move(out));
}

awaitable<void> BotSession::ForwardChatPresence(const events::ChatPresence& presence) {
  // Null stands for a presence without a media kind.
  json::value media = presence.media.empty() ? json::value(nullptr) : json::value(presence.media);
  json::value out = json::object{{"chat", AddressFromJID(presence.source.chat).ToJson()},
                                 {"media", std::move(media)},
                                 {"sender", AddressFromJID(presence.source.sender).ToJson()},
                                 {"state", presence.state},
                                 {"type", kEventChatPresence}};
  co_await Emit(std::move(out));
}

// Brings state_ up to date and translates the event for the host. Only a message can return false;
// every other event counts as handled, even if emitting it failed. client_ is tested before use
// because this does not run under mu_.
awaitable<bool> BotSession::HandleEvent(const events::Event& event) {
  if (events::As<events::Connected>(event)) {
    state_ = "connected";
    // exchange returns the old value, so the first login is not counted: three Connected events
    // give two reconnects.
    if (std::exchange(logged_in_once_, true)) Count(&BotCounters::reconnects);
    record_->connected_since = std::chrono::system_clock::now();
    co_await EmitQRClear();
    (void)storage_->BindBot(ctx_, bot_id_, *device_);
    if (client_) (void)co_await client_->presence().SendPresence(ctx_, "available");
    // Read and cleared in one step, so a later reconnect reports pairedFromQr as false.
    bool from_qr = std::exchange(paired_from_qr_, false);
    co_await EmitConnectionOpen(from_qr);
  } else if (events::As<events::KeepAliveRestored>(event)) {
    // The host heard of a close at KeepAliveTimeout and has to learn that the connection is usable
    // again. Neither event touches state_, so it still says "connected" in between.
    co_await EmitConnectionOpen(false);
  } else if (events::As<events::PairSuccess>(event)) {
    paired_from_qr_ = true;
    co_await EmitQRClear();
    (void)storage_->BindBot(ctx_, bot_id_, *device_);
  } else if (events::As<events::Disconnected>(event)) {
    state_ = "disconnected";
    CloseEvent close{.kind = "transient", .message = "Ravenwire transport disconnected",
                     .reason = "transport_disconnected"};
    // An unpaired client never reconnects by itself.
    if (client_ && device_->id) {
      close.will_reconnect = true;
      // An estimate of the client's wait, two seconds per failed attempt in a row: 3 errors give
      // 6000 ms, and 40 would give 80000 but are capped at 60000. Widening comes before the
      // multiplication, so the product cannot overflow an int.
      std::int64_t delay = std::int64_t{client_->auto_reconnect_errors()} * 2000;
      close.reconnect_delay_ms = std::min<std::int64_t>(delay, kMaxReconnectErrors * 2000);
    }
    co_await EmitClose(std::move(close));
  } else if (events::As<events::KeepAliveTimeout>(event)) {
    CloseEvent close{.kind = "transient", .message = "Ravenwire keepalive timed out",
                                  .reason = "keepalive_timeout", .will_reconnect = true};
    co_await EmitClose(std::move(close));
  } else if (const auto* out = events::As<events::LoggedOut>(event)) {
    // The deletion below uses a background context, so it goes ahead even if the session is being
    // cancelled.
    state_ = "logged_out";
    (void)storage_->DeleteBot(Ctx::Background(), bot_id_, device_);
    CloseEvent close{.kind = "logged_out", .status_code = out->reason.code,
                                  .message = out->reason.String(), .reason = "logged_out"};
    co_await EmitClose(std::move(close));
  } else if (const auto* failure = events::As<events::ConnectFailure>(event)) {
    state_ = "disconnected";
    // The same event covers a login the server refused for good and other failures; the reason
    // decides which of the two kinds the host sees.
    CloseEvent close{.kind = failure->reason.IsLoggedOut() ? "logged_out" : "critical",
                                  .status_code = failure->reason.code,
                                  .message = failure->message,
                                  .reason = failure->reason.String()};
    co_await EmitClose(std::move(close));
  } else if (events::As<events::ClientOutdated>(event)) {
    state_ = "disconnected";
    CloseEvent close{.kind = "critical", .status_code = 405,
                                  .message = "Ravenwire client version is outdated",
                                  .reason = "client_outdated"};
    co_await EmitClose(std::move(close));
  } else if (const auto* ban = events::As<events::TemporaryBan>(event)) {
    // The refused login marked its close as wanted: there is no Disconnected
    // to come, so the state changes here or it would stay "connecting".
    state_ = "disconnected";
    CloseEvent close{.kind = "critical", .status_code = 402, .message = ban->String(),
                                  .reason = "temporary_ban"};
    co_await EmitClose(std::move(close));
  } else if (events::As<events::StreamReplaced>(event)) {
    state_ = "disconnected";
    CloseEvent close{.kind = "critical", .message = "Ravenwire stream was replaced",
                                  .reason = "stream_replaced"};
    co_await EmitClose(std::move(close));
  } else if (const auto* lock = events::As<events::NotifyAccountReachoutTimelock>(event)) {
    // Stays 0 when the event names no end. Otherwise it is Unix time in seconds, which is sent as
    // a decimal string, not as a number.
    std::int64_t ends = 0;
    if (lock->time_enforcement_ends != events::Time{}) {
      ends = std::chrono::duration_cast<std::chrono::seconds>(
                 lock->time_enforcement_ends.time_since_epoch())
                 .count();
    }
    json::value type = lock->enforcement_type.empty() ? json::value(nullptr)
                                                      : json::value(lock->enforcement_type);
    json::value out = json::object{{"active", lock->is_active},
                                   {"enforcementEnds", std::to_string(ends)},
                                   {"enforcementType", std::move(type)},
                                   {"type", "reachout_restriction"}};
    co_await Emit(std::move(out));
  } else if (auto* message = events::As<events::Message>(event)) {
    // Counted before forwarding, so the gap to messages_delivered shows messages that could not be
    // built or written.
    Count(&BotCounters::messages_received);
    co_return co_await HandleMessage(*message);
  } else if (const auto* undecryptable = events::As<events::UndecryptableMessage>(event)) {
    // A message the phone marked unavailable (view-once, for one) is no failure.
    if (!undecryptable->is_unavailable) Count(&BotCounters::messages_undecryptable);
  } else if (const auto* synced = events::As<events::AppStateSyncComplete>(event)) {
    // Before the first Stats call there is no map to update; that call reads the versions from the
    // store.
    if (app_state_versions_) (*app_state_versions_)[synced->name] = synced->version;
  } else if (const auto* receipt = events::As<events::Receipt>(event)) {
    if (forward_receipts_) co_await ForwardReceipt(*receipt);
  } else if (const auto* presence = events::As<events::ChatPresence>(event)) {
    if (forward_chat_presence_) co_await ForwardChatPresence(*presence);
  } else if (const auto* joined = events::As<events::JoinedGroup>(event)) {
    json::array groups;
    groups.push_back(MapGroup(Ctx::Background(), *device_, joined->group_info).ToJson());
    json::value out = json::object{{"groups", std::move(groups)}, {"type", "groups_upsert"}};
    co_await Emit(std::move(out));
  } else if (const auto* change = events::As<events::GroupInfo>(event)) {
    // Its own task: the group query must not hold up the client's handling
    // of the stanzas that follow.
    tasks_.Spawn("group change", HandleGroupInfo(shared_from_this(),
                                                 std::make_shared<events::GroupInfo>(*change)));
  } else if (events::As<events::OfflineSyncPreview>(event)) {
    // From here until OfflineSyncCompleted, HandleMessage labels messages "offline".
    offline_sync_ = true;
  } else if (events::As<events::OfflineSyncCompleted>(event)) {
    offline_sync_ = false;
  }
  co_return true;
}

}  // namespace rw::sidecar
