// App-state fetch and apply (see app_state.h).

#include "client/account/app_state.h"

#include <algorithm>

#include "client/account/app_state_nodes.h"
#include "client/appstate/errors.h"
#include "client/binary/attr_utility.h"
#include "client/core/notifications.h"
#include "client/media/media.h"
#include "client/messaging/send.h"
#include "client/proto/e2e.pb.h"
#include "client/proto/sync_action.pb.h"
#include "client/store/device.h"
#include "client/transfers/transfers.h"
#include "client/users/tokens.h"

namespace rw::client {

using binary::Node;
using binary::Nodes;

namespace {

// A key is asked of our devices at most this often, and the request map
// forgets entries this old once it holds more than kMaxKeyRequests.
constexpr auto kKeyRequestInterval = std::chrono::hours(24);
constexpr std::size_t kMaxKeyRequests = 1023;

// Both parts must be zero: a state at version 0 whose hash still has one non-zero byte does not
// count as empty, and ApplyPatches then refuses a snapshot on it.
bool IsZeroState(const appstate::HashState& state) {
  return state.version == 0 &&
         std::all_of(state.hash.begin(), state.hash.end(), [](std::uint8_t b) { return b == 0; });
}

// The errors of a fetch that show the connection is gone: the other
// collections of a notification are not tried after one.
bool ConnectionGone(const Error& err) {
  if (err.Is(kErrWebsocketNotConnected)) return true;
  // A DisconnectedError counts only when the action it broke was an info query, the kind of
  // request FetchPatches sends. With another action the error is treated as a failure of one
  // collection.
  const auto* disconnected = err.As<DisconnectedError>();
  return disconnected != nullptr && disconnected->action == "info query";
}

}  // namespace

AppState::AppState(Core& core, Tokens& tokens, Transfers& transfers, Sender& sender)
    : core_(core),
      tokens_(tokens),
      transfers_(transfers),
      sender_(sender),
      log_(core.log()),
      processor_(core.device_ptr(), core.logger()->Sub("AppState")),
      sync_lock_(core.executor()) {
  // The handler captures `this`, so this object has to outlive its registration with the
  // notifications. Registering in the constructor body means every member is built before a
  // notification can reach it.
  core.notifications().Register("server_sync", NotificationRun::kOwnTask,
                                [this](Node n) { return HandleServerSyncNotification(std::move(n)); });
}

std::optional<std::chrono::steady_clock::time_point> AppState::KeyRequestedAt(
    const std::string& key_id) const {
  // The entry is written before the request is sent, so a time here means an attempt, not a
  // delivered request. A pruned entry reads the same as a key that was never asked for.
  auto it = key_requests_.find(key_id);
  if (it == key_requests_.end()) return std::nullopt;
  return it->second;
}

// --- fetching ---

awaitable<Error> AppState::FetchAppState(Ctx ctx, std::string name, bool full_sync,
                                         bool only_if_not_synced) {
  // Events gather here while the lock is held and go out after the inner block has released it. A
  // handler of one of them may therefore call FetchAppState, which takes the same lock, without
  // waiting on itself.
  std::vector<std::shared_ptr<events::Event>> events;
  {
    Result<AsyncMutex::Guard> guard = co_await sync_lock_.Lock(ctx);
    if (!guard) co_return guard.error();
    store::AppStateStore& stored = *core_.device().app_state;
    // Dropping the stored version comes before reading it, so that the read below finds no synced
    // version and the fetch begins again from a snapshot.
    if (full_sync) {
      if (Error err = stored.DeleteAppStateVersion(ctx, name)) {
        co_return Errorf("failed to reset app state {} version: {}", name, err);
      }
    }
    auto version = stored.GetAppStateVersion(ctx, name);
    if (!version) co_return Errorf("failed to get app state {} version: {}", name, version.error());
    appstate::HashState state{.version = version->first, .hash = version->second};
    // Version 0 means the collection never synced, so it becomes a full sync even when the caller
    // passed false. That is how FetchAll gets snapshots for new collections although it passes
    // full_sync as false. Any other version ends the call early under only_if_not_synced.
    if (state.version == 0) {
      full_sync = true;
    } else if (only_if_not_synced) {
      co_return Error();
    }
    const ClientOptions& options = core_.options();
    // An incremental sync emits events whatever the options say. A full sync needs at least one of
    // the three options; CollectEvents then decides for each mutation which option covers it.
    const bool emit = !full_sync || options.emit_app_state_events_on_full_sync ||
                      options.emit_label_events_on_full_sync ||
                      options.emit_quick_reply_events_on_full_sync;
    const std::uint64_t from = state.version;
    bool want_snapshot = full_sync;
    // Each round asks from the version the previous round reached, because ApplyPatches advances
    // `state` in place. For example, if a snapshot brings the state from 0 to 40 and more patches
    // remain, the second query asks for patches from version 40 without a snapshot.
    for (;;) {
      Result<appstate::PatchList> list = co_await FetchPatches(ctx, name, state.version, want_snapshot);
      if (!list) co_return list.error();
      Result<std::vector<appstate::Mutation>> mutations =
          co_await ApplyPatches(ctx, name, *list, state, full_sync);
      if (!mutations) co_return mutations.error();
      auto collected = CollectEvents(ctx, name, std::move(*mutations), full_sync, emit);
      if (!collected) co_return collected.error();
      events.insert(events.end(), std::make_move_iterator(collected->begin()),
                    std::make_move_iterator(collected->end()));
      // A snapshot fits only an empty state, so just the first round may ask for one. With this
      // false, FetchPatches rejects a snapshot reference in later rounds.
      want_snapshot = false;
      if (!list->has_more_patches) break;
    }
    if (full_sync) {
      log_.Debugf("Full sync of app state {} completed. Current version: {}", name, state.version);
      // Pushed last so that listeners hear of completion after the events of the mutations. An
      // incremental sync has no such event.
      auto complete = std::make_shared<events::AppStateSyncComplete>();
      complete->name = name;
      complete->version = state.version;
      events.push_back(std::move(complete));
    } else {
      log_.Debugf("Synced app state {} from version {} to {}", name, from, state.version);
    }
  }
  // The result of a dispatch is ignored here, so each event is offered even if an earlier dispatch
  // reported true; HandleRecovery stops in that case.
  for (const auto& event : events) (void)co_await core_.DispatchEvent(*event);
  co_return Error();
}

awaitable<void> AppState::FetchAll(Ctx ctx, bool only_if_not_synced) {
  // Collections run one after another, each taking and releasing the sync lock in its own
  // FetchAppState call, so another fetch may run between two of them.
  for (std::string_view name : kAppStateCollections) {
    if (Error err = co_await FetchAppState(ctx, std::string(name), false, only_if_not_synced)) {
      log_.Errorf("Failed to sync app state {}: {}", name, err);
    }
  }
}

awaitable<Result<appstate::PatchList>> AppState::FetchPatches(Ctx ctx, const std::string& name,
                                                              std::uint64_t version,
                                                              bool want_snapshot) {
  InfoQuery query{.ns = "w:sync:app:state",
                  .type = "set",
                  .to = kServerAddress,
                  .content = Nodes{BuildAppStateQuery(name, version, want_snapshot)}};
  Result<Node> answer = co_await core_.SendIQ(ctx, std::move(query));
  if (!answer) co_return Unexpected(Errorf("failed to fetch app state {} patches: {}", name, answer.error()));
  Result<const Node*> collection = AppStateCollectionNode(*answer);
  if (!collection) co_return Unexpected(collection.error());
  Result<appstate::ParsedPatchList> parsed = appstate::ParsePatchList(**collection);
  if (!parsed) co_return Unexpected(parsed.error());
  // Parsing can succeed and still carry an attribute error, so it is checked apart from the
  // result, before anything in the list is used.
  if (parsed->attr_err) co_return Unexpected(parsed->attr_err);
  appstate::PatchList& list = parsed->list;
  // Stopping here avoids downloading a snapshot that ApplyPatches could not put on a state that
  // already has a version.
  if (list.snapshot_reference && !want_snapshot) {
    co_return Unexpected(Errorf("server unexpectedly returned snapshot for {} without asking", name));
  }
  // Blobs are fetched one at a time and put into the list before decoding. The download result is
  // passed on whole, failure included, and the fetch stops if AddDownloadedBlob returns an error.
  for (const appstate::PendingDownload& download : parsed->downloads) {
    Result<Bytes> blob = co_await transfers_.Download(ctx, AppStateBlob(download.reference));
    if (Error err = appstate::AddDownloadedBlob(list, download, blob)) co_return Unexpected(err);
  }
  // `list` is a reference into `parsed`, so without the explicit move the whole patch list would
  // be copied.
  co_return std::move(list);
}

awaitable<Result<std::vector<appstate::Mutation>>> AppState::ApplyPatches(
    Ctx ctx, const std::string& name, const appstate::PatchList& list, appstate::HashState& state,
    bool full_sync) {
  if (list.snapshot && !IsZeroState(state)) {
    co_return Unexpected(Errorf("unexpected non-empty input state (v{}) for {} when applying snapshot",
                                state.version, name));
  }
  // Decoding works from the caller's state but returns the new one separately, so `state` keeps
  // its old value on the failure path.
  appstate::DecodeResult decoded = processor_.DecodePatches(ctx, list, state, true);
  if (decoded.err) {
    // A missing key is handled by asking for it, without an AppStateSyncError; other decoding
    // failures raise that event. Both paths still return an error, so the current fetch ends and
    // nothing here retries it once keys arrive.
    if (decoded.err.Is(appstate::kErrKeyNotFound)) {
      // Not under the caller's context: the request outlives this fetch.
      core_.Go("request app state keys", RequestMissingKeys(list));
    } else {
      auto event = std::make_shared<events::AppStateSyncError>();
      event->name = name;
      event->error = decoded.err;
      event->full_sync = full_sync;
      (void)co_await core_.DispatchEvent(*event);
    }
    co_return Unexpected(Errorf("failed to decode app state {} patches: {}", name, decoded.err));
  }
  state = decoded.state;
  co_return std::move(decoded.mutations);
}

// --- applying ---

Result<std::vector<std::shared_ptr<events::Event>>> AppState::CollectEvents(
    Ctx ctx, const std::string& name, std::vector<appstate::Mutation> mutations, bool full_sync,
    bool emit) {
  const ClientOptions& options = core_.options();
  std::vector<std::shared_ptr<events::Event>> out;
  // Contacts taken out here skip the loop below, which would otherwise write them again one by
  // one. No event is lost: with this option off, a contact mutation in a full sync would not be
  // emitted anyway.
  if (name == "critical_unblock_low" && full_sync && !options.emit_app_state_events_on_full_sync) {
    // A first sync of the contacts: one bulk write instead of one per contact.
    std::vector<store::ContactEntry> contacts = TakeSnapshotContacts(mutations);
    if (!contacts.empty()) {
      log_.Debugf("Mass inserting app state snapshot with {} contacts into the store", contacts.size());
      if (Error err = core_.device().contacts->PutAllContactNames(ctx, contacts)) {
        return Unexpected(Errorf("failed to update contact store with data from snapshot: {}", err));
      }
    }
  }
  for (const appstate::Mutation& mutation : mutations) {
    const std::string first = mutation.index.empty() ? std::string() : mutation.index.front();
    // This gates events, not storage. In a full sync with only the label option on, a "label_edit"
    // mutation raises its events, while a "mute" mutation is still written to the store but raises
    // none.
    const bool emitted =
        emit && (!full_sync || options.emit_app_state_events_on_full_sync ||
                 (options.emit_quick_reply_events_on_full_sync && first == "quick_reply") ||
                 (options.emit_label_events_on_full_sync &&
                  (first == "label_jid" || first == "label_edit" || first == "label_message")));
    // The raw AppState event goes ahead of the typed one for the same mutation, and also covers
    // kinds for which ReadMutation builds no typed event. A REMOVE raises no raw event.
    if (emitted && mutation.operation == appstate::Operation::kSet) {
      auto raw = std::make_shared<events::AppState>();
      raw->index = mutation.index;
      raw->action = std::make_shared<const WAWebProtobufSyncAction::SyncActionValue>(mutation.action);
      out.push_back(std::move(raw));
    }
    std::shared_ptr<events::Event> event = ApplyMutation(ctx, mutation, full_sync);
    if (emitted && event) out.push_back(std::move(event));
  }
  return out;
}

std::shared_ptr<events::Event> AppState::ApplyMutation(Ctx ctx, const appstate::Mutation& m,
                                                       bool full_sync) {
  const bool debug = core_.options().app_state_debug_logs;
  // The hex encoding and joining of arguments happen before Debugf is entered, so this test spares
  // that work for every mutation when neither switch is on.
  if (debug || log_.Enabled(LogLevel::kDebug)) {
    log_.Debugf("Received app state mutation patch_name={} patch_version={} operation={} version={} "
                "index={} index_mac={} value_mac={}",
                m.index.empty() ? "" : m.index.front(), m.patch_version,
                m.operation == appstate::Operation::kSet ? "SET" : "REMOVE", m.version,
                fmt::join(m.index, ","), HexEncode(m.index_mac), HexEncode(m.value_mac));
  }
  // ReadMutation decides what to store and which event to build, without touching a store; the
  // switch below does the writing.
  AppStateChange change = ReadMutation(m, full_sync);
  store::Device& device = core_.device();
  Error err;
  switch (change.store) {
    case AppStateChange::Store::kNone:
      break;
    case AppStateChange::Store::kNCTSalt:
      // ReadMutation leaves the salt empty for a REMOVE, so that ends in a delete, as does a SET
      // that carries an empty salt.
      err = change.salt.empty() ? device.nct_salt->DeleteNCTSalt(ctx) : device.nct_salt->PutNCTSalt(ctx, change.salt);
      if (err) log_.Warnf("Failed to update NCT salt from app state mutation: {}", err);
      // Returning here skips the general error log below, as this case has logged its own warning,
      // and gives the caller no typed event.
      return nullptr;
    case AppStateChange::Store::kMute:
      err = device.chat_settings->PutMutedUntil(ctx, change.jid, change.muted_until);
      break;
    case AppStateChange::Store::kPin:
      err = device.chat_settings->PutPinned(ctx, change.jid, change.flag);
      break;
    case AppStateChange::Store::kArchive:
      err = device.chat_settings->PutArchived(ctx, change.jid, change.flag);
      break;
    case AppStateChange::Store::kContact:
      err = device.contacts->PutContactName(ctx, change.jid, change.full_name, change.first_name);
      if (!err) {
        // Usernames are an optional ability of a contact store, found by the cast; a store without
        // it keeps just the names. The username is not tried when the name write failed.
        if (auto* usernames = dynamic_cast<store::ContactUsernameStore*>(device.contacts.get())) {
          err = usernames->PutContactUsername(ctx, change.jid, change.username);
        }
      }
      break;
    case AppStateChange::Store::kPushName:
      // The name changes in memory before the save, so a failed save leaves the new name in use
      // for this run. That failure is logged here and does not set `err`.
      device.push_name = change.push_name;
      if (Error save = device.Save(ctx)) {
        log_.Errorf("Failed to save device store after updating push name: {}", save);
      }
      break;
  }
  // A failed write is logged and the event is still returned, so one bad store write neither stops
  // the remaining mutations nor hides the change from listeners.
  if (err) log_.Errorf("Failed to update device store after app state mutation: {}", err);
  return std::move(change.event);
}

// --- recovery ---

awaitable<bool> AppState::HandleRecovery(
    Ctx ctx, std::string requester,
    const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& response) {
  const auto& results = response.peerdataoperationresult();
  // False tells the caller this was not a recovery answer. From here on each path returns true,
  // even when parsing, locking or applying fails. Only the first result is used.
  if (results.empty() || !results[0].has_syncdsnapshotfatalrecoveryresponse()) co_return false;
  if (results.size() > 1) {
    log_.Warnf("Unexpected number of app state recovery results for {}: {}", requester, results.size());
  }
  Result<appstate::SnapshotRecovery> recovery =
      appstate::ParseRecovery(results[0].syncdsnapshotfatalrecoveryresponse());
  if (!recovery) {
    log_.Warnf("Failed to parse app state recovery blob for {}: {}", requester, recovery.error());
    co_return true;
  }
  const std::string name = recovery->collectionname();
  const std::uint64_t version = recovery->version().version();
  std::vector<std::shared_ptr<events::Event>> events;
  {
    // The version check and the apply run under the same lock as fetches, so a fetch cannot move
    // the collection forward between them.
    Result<AsyncMutex::Guard> guard = co_await sync_lock_.Lock(ctx);
    if (!guard) co_return true;
    auto current = core_.device().app_state->GetAppStateVersion(ctx, name);
    if (!current) {
      log_.Errorf("Failed to get current app state {} version for {}: {}", name, requester, current.error());
      co_return true;
    }
    // Recovery may only move a collection forward. With version 12 stored, a recovery to 12 or 11
    // is ignored and one to 13 is applied.
    if (current->first >= version) {
      log_.Infof("Ignoring app state recovery response for {} as current version {} is newer than or equal "
                 "to recovery version {}",
                 name, current->first, version);
      co_return true;
    }
    log_.Debugf("Handling app state recovery response for {}", name);
    Result<std::vector<appstate::Mutation>> mutations = processor_.ProcessRecovery(ctx, *recovery);
    if (!mutations) {
      log_.Warnf("Failed to parse app state recovery blob for {}: {}", requester, mutations.error());
      co_return true;
    }
    const ClientOptions& options = core_.options();
    const bool emit = options.emit_app_state_events_on_full_sync || options.emit_label_events_on_full_sync ||
                      options.emit_quick_reply_events_on_full_sync;
    // Recovered data is handled as a full sync, with the same event options and the same bulk
    // contact write as a first snapshot.
    auto collected = CollectEvents(ctx, name, std::move(*mutations), true, emit);
    if (!collected) {
      log_.Warnf("Failed to collect app state events for {}: {}", name, collected.error());
      co_return true;
    }
    events = std::move(*collected);
    auto complete = std::make_shared<events::AppStateSyncComplete>();
    complete->name = name;
    complete->version = version;
    complete->recovery = true;
    events.push_back(std::move(complete));
  }
  // The lock is already released here. The completion event is last in the list, so a dispatch
  // that returns true earlier also keeps that event from going out.
  for (const auto& event : events) {
    if (co_await core_.DispatchEvent(*event)) break;
  }
  log_.Debugf("Finished handling app state recovery response for {} ({} to v{})", name, requester, version);
  co_return true;
}

// --- missing keys ---

awaitable<void> AppState::RequestMissingKeys(appstate::PatchList list) {
  Ctx ctx = core_.background_ctx();
  std::vector<Bytes> missing = processor_.GetMissingKeyIDs(ctx, list);
  const auto now = std::chrono::steady_clock::now();
  // Old entries are pruned only when the map is over its limit; below that they stay and are
  // simply overwritten when asked again.
  if (key_requests_.size() > kMaxKeyRequests) {
    std::erase_if(key_requests_, [&](const auto& e) { return now - e.second > kKeyRequestInterval; });
  }
  std::vector<Bytes> wanted;
  for (Bytes& id : missing) {
    const std::string hex = HexEncode(id);
    auto it = key_requests_.find(hex);
    if (it == key_requests_.end()) {
      // A new id is admitted while the map holds 1023 entries or fewer, so it grows to at most
      // 1024. An id turned away here leaves no entry and can be asked for in a later call. Known
      // ids skip this test because refreshing them adds nothing to the map.
      if (key_requests_.size() > kMaxKeyRequests) continue;
    } else if (now - it->second <= kKeyRequestInterval) {
      continue;
    }
    // Stamped before the send below suspends, so a second request running meanwhile finds the
    // entry and does not ask for the same key again. The hex form is made earlier because the id
    // is moved away next.
    key_requests_[hex] = now;
    wanted.push_back(std::move(id));
  }
  if (wanted.empty()) co_return;
  std::vector<std::string> texts;
  for (const Bytes& id : wanted) texts.push_back(HexEncode(id));
  log_.Infof("Sending key request for app state keys [{}]", fmt::join(texts, " "));
  Result<SendResponse> sent = co_await sender_.SendPeerMessage(ctx, BuildAppStateKeyRequest(wanted));
  if (!sent) log_.Warnf("Failed to send app state key request: {}", sent.error());
}

// --- notifications ---

awaitable<void> AppState::HandleServerSyncNotification(Node node) {
  for (const Node& collection : node.GetChildren()) {
    if (collection.tag != "collection") continue;
    binary::AttrUtility ag = collection.AttrGetter();
    std::string name = ag.String("name");
    // The announced version is read for the log and to validate the node. The fetch itself starts
    // from the stored version, not from this one.
    std::uint64_t version = ag.Uint64("version");
    if (!ag.OK()) {
      log_.Warnf("Failed to parse server sync notification collection: {}", ag.Error());
      continue;
    }
    log_.Debugf("Got server sync notification that app state {} has updated to version {}", name, version);
    // Passing false for only_if_not_synced matters: with true, a collection that already has a
    // version would return at once and the announced patches would not be fetched.
    Error err = co_await FetchAppState(core_.background_ctx(), name, false, false);
    if (!err) continue;
    if (ConnectionGone(err)) {
      log_.Errorf("Failed to sync app state after notification: {}, not trying to sync other states", err);
      co_return;
    }
    log_.Errorf("Failed to sync app state after notification: {}", err);
  }
}

}  // namespace rw::client
