// The stanzas that decide a connection's fate: `success`, `failure`,
// `stream:error`, and the `ib` bulletins.

#include "client/binary/attr_utility.h"
#include "client/core/client_payload.h"
#include "client/core/connection.h"
#include "client/store/device.h"

namespace rw::client {

using binary::Node;

// Runs on the server's `success` stanza. It marks the session logged in, takes over the server's
// clock and LID, and leaves the slower work to PostConnect. Until the device is paired the stanza
// is dropped, and neither the login flag nor the error count changes.
awaitable<void> Core::HandleConnectSuccess(Node node) {
  if (!paired_) {
    log_->Warnf("Received connect success without pairing, ignoring");
    co_return;
  }
  log_->Infof("Successfully authenticated");
  // The count multiplies the reconnect step, so AutoReconnect waits 0, 1, then 2 steps over
  // successive failures. Only a login clears it here: a socket that opens and then fails keeps the
  // wait growing.
  auto_reconnect_errors_ = 0;
  is_logged_in_ = true;

  auto ag = node.AttrGetter();
  std::optional<JID> lid = ag.OptionalJID("lid");
  SetServerTime(ag.OptionalInt("t"));
  if (!device_->lid.IsEmpty() && lid && *lid != device_->lid) {
    log_->Warnf("Stored LID doesn't match one in connect success: {} != {}", device_->lid.String(),
                lid->String());
    // Emptied so that the next branch treats the device as having no LID, adopts the server's
    // value and saves it.
    device_->lid = JID{};
  }
  if (device_->lid.IsEmpty() && lid && !lid->IsEmpty()) {
    device_->lid = *lid;
    // Uses the background context rather than the connection's, so a socket that closes now does
    // not cancel the save. A failed save is only logged, and the new LID stays in use in memory.
    if (Error err = device_->Save(background_.ctx())) {
      log_->Errorf("Failed to save device after updating LID: {}", err);
    } else {
      log_->Infof("Updated LID to {}", lid->String());
    }
    if (device_->id) StoreLIDPNMapping(background_.ctx(), device_->lid, *device_->id);
  }
  // Started as its own task, so this handler returns without waiting for the login hooks, the
  // query and the Connected handlers.
  Go("post-connect", PostConnect());
}

// Finishes a login in a fixed order: hooks one after another, the passive query, the Connected
// event, then the wake of WaitForConnection. A failed query is only logged, and the later steps
// still run.
awaitable<void> Core::PostConnect() {
  Ctx ctx = background_.ctx();
  // The features' work after a login (a prekey refill, pruning expired
  // tokens), in the order they registered it.
  for (const LoginHook& hook : login_hooks_) co_await hook(ctx);
  if (Error err = co_await SetPassive(ctx, false)) {
    log_->Warnf("Failed to send post-connect passive IQ: {}", err);
  }
  // Raised after the `active` query, so that requests made from a Connected
  // handler find the connection fully set up.
  (void)co_await DispatchEvent(events::Connected{});
  // Callers already parked in WaitForConnection resume only after the Connected handlers have
  // finished. One that calls after the login flag was set does not park at all.
  socket_wait_.WakeAll();
}

// Callers check that `refresh_cat` is set before coming here. On success nothing else is done, and
// the usual reconnect follows when the socket closes. On failure the disconnect is marked as
// expected, which stops that reconnect, and the application gets a CATRefreshError instead.
awaitable<void> Core::RefreshCAT(std::string what) {
  log_->Infof("Got {}, refreshing CAT before reconnecting...", what);
  Error err = co_await options_.refresh_cat(background_.ctx());
  if (!err) co_return;
  log_->Errorf("Failed to refresh CAT: {}", err);
  ExpectDisconnect();
  auto event = std::make_shared<events::CATRefreshError>();
  event->error = err;
  RaiseEventInTask(std::move(event));
}

// Sorts a refused login by its reason code. The choice made first is whether the close that
// follows may reconnect: OnDisconnect starts a reconnect only while the expected-disconnect flag
// is unset. The branches after that pick the event to raise.
awaitable<void> Core::HandleConnectFailure(Node node) {
  auto ag = node.AttrGetter();
  events::ConnectFailureReason reason{static_cast<int>(ag.OptionalInt("reason"))};
  std::string message = ag.OptionalString("message");
  const int code = reason.code;
  // These four codes leave the reconnect enabled. For example, 503 passes by ExpectDisconnect and
  // is retried, while 403 goes through it and stays offline.
  const bool transient = code == 500 || code == 503 || code == 413 || code == 414;
  if (!transient) {
    // Nothing to retry: the close that follows must not reconnect.
    ExpectDisconnect();
  }
  if (code == 403) {
    log_->Infof("Message for 403 connect failure: {} / {}", ag.OptionalString("logout_message_header"),
                ag.OptionalString("logout_message_subtext"));
  }
  if (reason.IsLoggedOut()) {
    log_->Infof("Got {} connect failure, sending LoggedOut event and deleting session", reason.String());
    auto event = std::make_shared<events::LoggedOut>();
    event->on_connect = true;
    event->reason = reason;
    RaiseEventInTask(std::move(event));
    // The event is already queued at this point, so the application hears of the logout even when
    // the delete fails.
    if (Error err = device_->Delete(background_.ctx())) {
      log_->Errorf("Failed to delete store after {} failure: {}", code, err);
    }
  } else if (code == events::ConnectFailureReason::kTempBanned) {
    auto event = std::make_shared<events::TemporaryBan>();
    event->code = events::TempBanReason{static_cast<int>(ag.OptionalInt("code"))};
    event->expire = std::chrono::seconds(ag.OptionalInt("expire"));
    log_->Infof("Temporary ban connect failure: {}", event->String());
    RaiseEventInTask(std::move(event));
  } else if (code == events::ConnectFailureReason::kClientOutdated) {
    auto v = GetWAVersion();
    log_->Errorf("Client outdated (405) connect failure (client version: {}.{}.{})", v.parts[0],
                 v.parts[1], v.parts[2]);
    RaiseEventInTask(std::make_shared<events::ClientOutdated>());
  } else if (code == 413 || code == 414) {
    // With no `refresh_cat` set this does nothing, and the automatic reconnect runs with what it
    // has.
    if (options_.refresh_cat) co_await RefreshCAT(fmt::format("{}/{} connect failure", code, message));
  } else if (code == 500 || code == 503) {
    log_->Infof("Got {}/{} connect failure, assuming automatic reconnect will handle it", code, message);
  } else {
    log_->Warnf("Unknown connect failure: {}", node.String());
    auto event = std::make_shared<events::ConnectFailure>();
    event->reason = reason;
    event->message = std::move(message);
    event->raw = std::move(node);
    RaiseEventInTask(std::move(event));
  }
}

// Handles an error that ends the stream. The order of the tests matters: a conflict of type
// "replaced" is caught before the plain 503 and 413/414 codes, and a 401 counts as a logout only
// together with a "device_removed" conflict.
awaitable<void> Core::HandleStreamError(Node node) {
  is_logged_in_ = false;
  // Requests still waiting for an answer are released with this error node, as no answer will come
  // on this stream.
  ClearResponseWaiters(node);
  std::string code = node.AttrGetter().OptionalString("code");
  std::string conflict_type;
  if (auto [conflict, ok] = node.GetOptionalChildByTag("conflict"); ok) {
    conflict_type = conflict.AttrGetter().OptionalString("type");
  }
  if (code == "515") {
    if (options_.disable_login_auto_reconnect) {
      log_->Infof("Got 515 code, but login autoreconnect is disabled, not reconnecting");
      RaiseEventInTask(std::make_shared<events::ManualLoginReconnect>());
      co_return;
    }
    log_->Infof("Got 515 code, reconnecting...");
    // Copied before the task starts, because ReconnectAfter515 drops `conn_` and its context with
    // it. The new connection then runs under the context first given to Connect.
    Ctx ctx = conn_ ? conn_->connect_ctx : background_.ctx();
    // Runs in the background group: the Disconnect inside it cancels the connection's own tasks,
    // and a reconnect among them would be cancelled too.
    Go("515 reconnect", ReconnectAfter515(ctx));
  } else if (code == "401" && conflict_type == "device_removed") {
    ExpectDisconnect();
    log_->Infof("Got device removed stream error, sending LoggedOut event and deleting session");
    auto event = std::make_shared<events::LoggedOut>();
    event->on_connect = false;
    event->reason = events::ConnectFailureReason{401};
    RaiseEventInTask(std::move(event));
    if (Error err = device_->Delete(background_.ctx())) {
      log_->Errorf("Failed to delete store after device_removed error: {}", err);
    }
  } else if (conflict_type == "replaced") {
    ExpectDisconnect();
    log_->Infof("Got replaced stream error, sending StreamReplaced event");
    RaiseEventInTask(std::make_shared<events::StreamReplaced>());
  } else if (code == "503") {
    log_->Infof("Got 503 stream error, assuming automatic reconnect will handle it");
  } else if ((code == "413" || code == "414") && options_.refresh_cat) {
    // Without `refresh_cat` these codes fall through to the unknown branch and raise a
    // StreamError, unlike the same codes in a connect failure.
    co_await RefreshCAT(fmt::format("{} stream error", code));
  } else {
    log_->Errorf("Unknown stream error: {}", node.String());
    auto event = std::make_shared<events::StreamError>();
    event->code = std::move(code);
    event->raw = std::move(node);
    RaiseEventInTask(std::move(event));
  }
}

// Replaces the connection on purpose. Disconnect also ends an automatic reconnect that is
// sleeping, and the lock keeps this connect from overlapping another one.
awaitable<void> Core::ReconnectAfter515(Ctx ctx) {
  Disconnect();
  Error err;
  {
    auto lock = co_await connect_lock_.Lock(ctx);
    if (!lock) co_return;
    err = co_await ConnectLocked(ctx);
  }
  if (!err) co_return;
  log_->Errorf("Failed to reconnect after 515 code: {}", err);
  // The connect cleared the wanted-disconnect flag of the Disconnect above. If
  // nobody set it again since, this failure is an unexpected loss, handled as
  // one: otherwise one network blip would leave the bot offline for good.
  if (!expected_disconnect_) {
    RaiseEventInTask(std::make_shared<events::Disconnected>());
    StartAutoReconnect(ctx);
  }
}

// One `ib` stanza may carry several children, which are handled in order; tags not listed here are
// skipped.
awaitable<void> Core::HandleIB(Node node) {
  for (const Node& child : node.GetChildren()) {
    auto ag = child.AttrGetter();
    if (child.tag == "offline") {
      events::OfflineSyncCompleted event;
      event.count = ag.OptionalInt("count");
      // Raised in line, so that it stays ordered with the messages around it.
      (void)co_await DispatchEvent(event);
    } else if (child.tag == "offline_preview") {
      events::OfflineSyncPreview event;
      event.total = ag.OptionalInt("count");
      event.app_data_changes = ag.OptionalInt("appdata");
      event.messages = ag.OptionalInt("message");
      event.notifications = ag.OptionalInt("notification");
      event.receipts = ag.OptionalInt("receipt");
      (void)co_await DispatchEvent(event);
    } else if (child.tag == "downgrade_webclient") {
      // Raised in a task, so the remaining children do not wait for the application's handlers.
      RaiseEventInTask(std::make_shared<events::QRScannedWithoutMultidevice>());
    }
  }
}

}  // namespace rw::client
