// Protocol messages from our own devices (see protocol_messages.h).

#include "client/account/protocol_messages.h"

#include <exception>

#include "client/account/app_state.h"
#include "client/media/media.h"
#include "client/messaging/message_nodes.h"
#include "client/proto/web.pb.h"
#include "client/store/device.h"
#include "client/transfers/transfers.h"
#include "client/users/tokens.h"
#include "client/users/users.h"

namespace rw::client {

using E2E = WAWebProtobufsE2E::Message;
using Notification = WAWebProtobufsE2E::HistorySyncNotification;

namespace {

// The download task ends after this long without a notice.
constexpr auto kHistoryIdle = std::chrono::seconds(60);

// Used for the log line alone; a type without a case here is shown as UNKNOWN and handled like the
// others.
const char* SyncTypeName(int type) {
  switch (type) {
    case HistorySyncRecord::INITIAL_BOOTSTRAP: return "INITIAL_BOOTSTRAP";
    case HistorySyncRecord::INITIAL_STATUS_V3: return "INITIAL_STATUS_V3";
    case HistorySyncRecord::FULL: return "FULL";
    case HistorySyncRecord::RECENT: return "RECENT";
    case HistorySyncRecord::PUSH_NAME: return "PUSH_NAME";
    case HistorySyncRecord::NON_BLOCKING_DATA: return "NON_BLOCKING_DATA";
    case HistorySyncRecord::ON_DEMAND: return "ON_DEMAND";
    default: return "UNKNOWN";
  }
}

}  // namespace

ProtocolMessages::ProtocolMessages(Core& core, Users& users, Tokens& tokens, Transfers& transfers,
                                   AppState& app_state)
    : core_(core),
      users_(users),
      tokens_(tokens),
      transfers_(transfers),
      app_state_(app_state),
      log_(core.log()),
      history_queue_(core.executor(), kHistorySyncQueueSize) {}

// --- receipts ---

awaitable<Error> ProtocolMessages::SendProtocolMessageReceipt(Ctx ctx, std::string id, std::string type) {
  // Without an id there is nothing to acknowledge, and that counts as success.
  if (id.empty()) co_return Error();
  Error err = co_await core_.SendNode(std::move(ctx), BuildProtocolReceipt(id, type, core_.OwnPN().ToNonAD()));
  co_return err;
}

void ProtocolMessages::SendReceiptInTask(std::string id, std::string type) {
  // The lambda captures nothing on purpose: a coroutine's parameters are kept in its frame, while
  // captures would die with the temporary lambda at the end of this statement. The background
  // context lets the receipt outlast the message that caused it.
  core_.Go("protocol receipt", [](ProtocolMessages* self, std::string id, std::string type) -> awaitable<void> {
    if (Error err = co_await self->SendProtocolMessageReceipt(self->core_.background_ctx(), id, type)) {
      self->log_.Warnf("Failed to send acknowledgement for protocol message {}: {}", id, err);
    }
  }(this, std::move(id), std::move(type)));
}

// --- the protocol message ---

awaitable<bool> ProtocolMessages::HandleProtocolMessage(Ctx ctx, const MessageInfo& info, const E2E& message) {
  // True also stands for "nothing to do here". The result becomes false only through a placeholder
  // resend or an app-state recovery; failures in history sync, LID migration or key shares are
  // logged and leave it true.
  if (!info.source.is_from_me || !message.has_protocolmessage()) co_return true;
  const WAWebProtobufsE2E::ProtocolMessage& protocol = message.protocolmessage();
  const ClientOptions& options = core_.options();

  if (protocol.has_historysyncnotification()) {
    if (!options.manual_history_sync_download) {
      // The notice gets its own copy of the notification, because the download loop reads it after
      // this message may be gone.
      auto notification = std::make_shared<const Notification>(protocol.historysyncnotification());
      if (Error err = co_await history_queue_.Push(ctx, Notice{notification, info.id})) {
        log_.Warnf("Failed to queue history sync notification {}: {}", info.id, err);
      } else if (!download_running_) {
        // Set before the task starts, so that a second notice finds it set and just queues instead
        // of starting a second loop.
        download_running_ = true;
        core_.Go("history sync download", DownloadLoop());
      }
    }
    // In manual mode the receipt is still sent unless the manual switch turns it off;
    // disable_history_sync_receipt turns it off in both modes. A failed push above does not hold
    // the receipt back.
    const bool manual_without_receipt =
        options.manual_history_sync_download && options.disable_manual_history_sync_receipt;
    if (!options.disable_history_sync_receipt && !manual_without_receipt) {
      SendReceiptInTask(info.id, "hist_sync");
    }
  }
  if (protocol.has_lidmigrationmappingsyncmessage()) {
    StoreLIDMigration(ctx, AsBytes(protocol.lidmigrationmappingsyncmessage().encodedmappingpayload()));
  }

  bool result = true;
  // Device 0 is the account's primary device; such a response from a linked device is ignored.
  if (info.source.sender.device == 0 && protocol.has_peerdataoperationrequestresponsemessage()) {
    const auto& response = protocol.peerdataoperationrequestresponsemessage();
    switch (response.peerdataoperationrequesttype()) {
      case WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND:
        result = co_await HandlePlaceholderResend(response);
        break;
      case WAWebProtobufsE2E::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY:
        result = co_await app_state_.HandleRecovery(ctx, response.stanzaid(), response);
        break;
      default:
        break;
    }
  }
  // HandleKeyShare takes the share by value, so its coroutine frame holds a copy that survives
  // `message`.
  if (protocol.has_appstatesynckeyshare()) {
    // The client's context, not the message's: the fetches outlive the
    // handling of the message that started them.
    core_.Go("app state key share", HandleKeyShare(core_.background_ctx(), protocol.appstatesynckeyshare()));
  }
  // Sent whatever `result` is, and in addition to a history-sync receipt for the same message.
  if (info.category == "peer") SendReceiptInTask(info.id, "peer_msg");
  co_return result;
}

// --- history sync ---

awaitable<void> ProtocolMessages::DownloadLoop() {
  // One task at a time (download_running_); it ends after a minute without
  // a notice, and a notice that arrives while it ends starts it again.
  for (;;) {
    try {
      for (;;) {
        // The timeout is made anew on each pass, so the idle minute covers waiting alone and not
        // the time a download takes.
        Ctx wait = core_.background_ctx().WithTimeout(kHistoryIdle);
        Result<Notice> notice = co_await history_queue_.Pop(wait);
        // Pop fails on the timeout and when the background context ends; both leave for the checks
        // after the try block.
        if (!notice) break;
        Result<std::shared_ptr<const HistorySyncRecord>> record =
            co_await DownloadHistorySync(core_.background_ctx(), *notice->first, false);
        // A failed download skips the event and also the deletion below, so the media is not
        // removed from the server.
        if (!record) {
          log_.Errorf("Failed to download history sync: {}", record.error());
          continue;
        }
        // The record was handed to a storage task of its own, so a handler of this event can't
        // count on its contents being in the stores yet.
        auto event = std::make_shared<events::HistorySync>();
        event->data = *record;
        event->notification = notice->first;
        event->message_id = notice->second;
        (void)co_await core_.DispatchEvent(*event);
        if (!core_.options().disable_history_sync_media_delete) {
          media::DeleteMediaRequest request;
          request.type = media::MediaType::kHistory;
          request.direct_path = notice->first->directpath();
          request.enc_handle = notice->first->enchandle();
          request.file_enc_sha256.assign(notice->first->fileencsha256().begin(),
                                         notice->first->fileencsha256().end());
          // The nonce in memory comes first: the record just read may have brought a newer one
          // that the storage task has not yet written to the device.
          request.companion_nonce = meta_nonce_.value_or(core_.device().companion_meta_nonce);
          if (Error err = co_await transfers_.DeleteMedia(core_.background_ctx(), std::move(request))) {
            log_.Warnf("Failed to delete history sync media from server: {}", err);
          }
        }
      }
    } catch (const std::exception& e) {
      // A fault of ours in one record must not stop history syncs for good:
      // logged, and the task starts again below when notices wait.
      log_.Errorf("History sync handler panicked: {}\n{}", e.what(), "(no stack trace)");
    }
    // A notice pushed while the flag was still set started no task, so the queue is looked at once
    // more after clearing it; otherwise that notice would wait for the next one to arrive. With
    // the context ended the task stops even if notices wait, since each further Pop would fail at
    // once and the loop would spin.
    download_running_ = false;
    if (history_queue_.empty() || core_.background_ctx().Err()) co_return;
    log_.Warnf("New history sync notifications appeared after loop stopped, restarting loop...");
    download_running_ = true;
  }
}

awaitable<Result<std::shared_ptr<const HistorySyncRecord>>> ProtocolMessages::DownloadHistorySync(
    Ctx ctx, const Notification& notification, bool synchronous) {
  Bytes blob;
  // An inline payload replaces the download but goes through the same decoding, so it must be a
  // zlib stream as well.
  if (notification.has_initialhistbootstrapinlinepayload()) {
    const std::string& inline_payload = notification.initialhistbootstrapinlinepayload();
    blob.assign(inline_payload.begin(), inline_payload.end());
  } else {
    Result<Bytes> downloaded = co_await transfers_.Download(ctx, media::Downloadable(notification));
    if (!downloaded) co_return Unexpected(Errorf("failed to download: {}", downloaded.error()));
    blob = std::move(*downloaded);
  }
  Result<HistorySyncRecord> decoded = DecodeHistorySyncBlob(blob);
  // The error goes up unchanged, because the decoder's text already names the stage that failed.
  if (!decoded) co_return Unexpected(decoded.error());
  // Shared because the storage task and the event both read the record, and either may finish
  // last.
  auto record = std::make_shared<const HistorySyncRecord>(std::move(*decoded));
  log_.Debugf("Received history sync (type {}, chunk {}, progress {})", SyncTypeName(record->synctype()),
              record->chunkorder(), record->progress());

  const ClientOptions& options = core_.options();
  bool nonce_changed = false;
  // The nonce serves storage and media deletion; with both turned off it is ignored.
  if (!record->companionmetanonce().empty() &&
      !(options.disable_history_sync_storage && options.disable_history_sync_media_delete)) {
    nonce_changed = UpdateCompanionMetaNonce(record->companionmetanonce());
  }
  // A changed nonce calls Store() even when storage is disabled; Store() then saves the nonce and
  // returns before touching the record's other data.
  if (!options.disable_history_sync_storage || nonce_changed) {
    if (synchronous) {
      // The synchronous caller waits under its own context. The task below gets the background
      // context instead, because the caller's may end before the writes do.
      co_await Store(ctx, record, nonce_changed);
    } else {
      // On a task of its own: the handler task does not wait for the store.
      core_.Go("history sync storage", Store(core_.background_ctx(), record, nonce_changed));
    }
  }
  co_return record;
}

// Changes the value in memory alone and reports whether it did; PersistCompanionMetaNonce() does
// the saving. The comparison is with the value in memory if there is one, otherwise with the
// device's, so a record that repeats the nonce causes no save.
bool ProtocolMessages::UpdateCompanionMetaNonce(const std::string& nonce) {
  if (nonce.empty()) return false;
  const std::string& current = meta_nonce_ ? *meta_nonce_ : core_.device().companion_meta_nonce;
  if (nonce == current) return false;
  meta_nonce_ = nonce;
  return true;
}

void ProtocolMessages::PersistCompanionMetaNonce(Ctx ctx) {
  store::Device& device = core_.device();
  // Saves the latest nonce in memory, not the one of the record that led here. If two records
  // changed it before either storage task ran, the first task saves the newer value and the second
  // finds nothing to do.
  const std::string nonce = meta_nonce_.value_or(device.companion_meta_nonce);
  if (nonce.empty() || nonce == device.companion_meta_nonce) return;
  device.companion_meta_nonce = nonce;
  if (Error err = device.Save(ctx)) {
    log_.Errorf("Failed to save companion meta nonce: {}", err);
  } else {
    log_.Debugf("Saved companion meta nonce");
  }
}

// Writes the parts of a record one after another. A failed write is logged and the next part still
// runs, so one store's trouble does not cost the rest. `record` is passed by value to keep it
// alive while the coroutine is suspended.
awaitable<void> ProtocolMessages::Store(Ctx ctx, std::shared_ptr<const HistorySyncRecord> record,
                                        bool nonce_changed) {
  if (nonce_changed) PersistCompanionMetaNonce(ctx);
  if (core_.options().disable_history_sync_storage) co_return;
  store::Device& device = core_.device();
  // An empty salt is treated as absent, so a record without one leaves the stored salt alone.
  if (!record->nctsalt().empty()) {
    Bytes salt(record->nctsalt().begin(), record->nctsalt().end());
    co_await tokens_.StoreNCTSalt(ctx, std::move(salt));
  }
  // The mappings are stored before the conversations are read, because lid_for_pn below looks them
  // up: a token for a phone-number chat can then be filed under a LID that came in this very
  // record.
  if (record->phonenumbertolidmappings_size() > 0) {
    std::vector<std::string> skipped;
    std::vector<store::LIDMapping> pairs = HistoryLIDPairs(*record, &skipped);
    for (const std::string& line : skipped) log_.Errorf("{}", line);
    if (Error err = device.lids->PutManyLIDMappings(ctx, pairs)) {
      log_.Errorf("Failed to store phone number to LID mappings from history sync pair_count={}: {}",
                  pairs.size(), err);
    } else {
      log_.Debugf("Stored PN-LID mappings from history sync pair_count={}", pairs.size());
    }
  }
  if (record->inlinecontacts_size() > 0) {
    InlineContacts inline_contacts = ReadInlineContacts(*record);
    // Pairs and contacts are checked apart, because a contact with a single address adds to the
    // second list and not to the first.
    if (!inline_contacts.pairs.empty()) {
      if (Error err = device.lids->PutManyLIDMappings(ctx, inline_contacts.pairs)) {
        log_.Warnf("Failed to store LID mappings from inline contacts: {}", err);
      }
    }
    if (!inline_contacts.contacts.empty()) {
      if (Error err = device.contacts->PutAllContactNames(ctx, inline_contacts.contacts)) {
        log_.Warnf("Failed to store inline contacts: {}", err);
      }
    }
  }
  // A PUSH_NAME record is read for its names, and any conversations in it are passed over.
  if (record->synctype() == HistorySyncRecord::PUSH_NAME) {
    std::vector<std::pair<std::string, std::string>> names;
    names.reserve(record->pushnames_size());
    for (const auto& p : record->pushnames()) names.emplace_back(p.id(), p.pushname());
    co_await users_.HandleHistoricalPushNames(ctx, std::move(names));
  } else if (record->conversations_size() > 0) {
    // Capturing by reference is fine here, since the function is called only while
    // ReadConversationSecrets() runs. A failed lookup counts as an unknown LID, and the token then
    // stays under the phone number.
    auto lid_for_pn = [&](const JID& pn) {
      Result<JID> lid = device.lids->GetLIDForPN(ctx, pn);
      return lid ? *lid : JID{};
    };
    ConversationSecrets found = ReadConversationSecrets(*record, core_.OwnPN().ToNonAD(), lid_for_pn);
    if (!found.secrets.empty()) {
      log_.Debugf("Storing {} message secret keys in history sync", found.secrets.size());
      if (Error err = device.msg_secrets->PutMessageSecrets(ctx, found.secrets)) {
        log_.Errorf("Failed to store message secret keys in history sync: {}", err);
      } else {
        log_.Infof("Stored {} message secret keys from history sync", found.secrets.size());
      }
    }
    if (!found.tokens.empty()) {
      log_.Debugf("Storing {} privacy tokens in history sync", found.tokens.size());
      if (Error err = device.privacy_tokens->PutPrivacyTokens(ctx, found.tokens)) {
        log_.Errorf("Failed to store privacy tokens in history sync: {}", err);
      } else {
        log_.Infof("Stored {} privacy tokens from history sync", found.tokens.size());
      }
    }
  }
  // Outside the branch above, so it applies to push-name records as well.
  if (record->has_globalsettings()) {
    SaveLIDMigrationTimestamp(ctx, record->globalsettings().chatdblidmigrationtimestamp());
  }
}

// --- LID migration ---

void ProtocolMessages::SaveLIDMigrationTimestamp(Ctx ctx, std::int64_t timestamp) {
  // Zero in the device means "not set yet", which is why a timestamp of zero or less is refused.
  // With 500 stored, a later 900 changes nothing.
  store::Device& device = core_.device();
  // Set once: a later value leaves the first one.
  if (device.lid_migration_timestamp != 0 || timestamp <= 0) return;
  device.lid_migration_timestamp = timestamp;
  if (Error err = device.Save(ctx)) {
    log_.Errorf("Failed to save chat DB LID migration timestamp lid_migration_timestamp={}: {}", timestamp, err);
  } else {
    log_.Debugf("Saved chat DB LID migration timestamp lid_migration_timestamp={}", timestamp);
  }
}

void ProtocolMessages::StoreLIDMigration(Ctx ctx, ByteView payload) {
  Result<LIDMigration> migration = ParseLIDMigration(payload);
  // A payload that can't be parsed changes nothing: neither the timestamp nor a mapping is
  // written.
  if (!migration) {
    log_.Errorf("Failed to unmarshal LID migration mapping sync payload: {}", migration.error());
    return;
  }
  // An absent time is 0, and a value too large for the signed type turns negative;
  // SaveLIDMigrationTimestamp() refuses both.
  SaveLIDMigrationTimestamp(ctx, static_cast<std::int64_t>(migration->chat_db_migration_timestamp));
  if (Error err = core_.device().lids->PutManyLIDMappings(ctx, migration->pairs)) {
    log_.Errorf("Failed to store phone number to LID mappings from sync message pair_count={}: {}",
                migration->pairs.size(), err);
  } else {
    log_.Debugf("Stored PN-LID mappings from sync message pair_count={}", migration->pairs.size());
  }
}

// --- app-state keys ---

awaitable<void> ProtocolMessages::HandleKeyShare(Ctx ctx, WAWebProtobufsE2E::AppStateSyncKeyShare share) {
  log_.Debugf("Got {} new app state keys", share.keys_size());
  bool any_requested = false;
  for (const auto& key : share.keys()) {
    const std::string& id = key.keyid().keyid();
    std::string fingerprint;
    // The fingerprint is kept in serialized form, as the store takes bytes. A key whose
    // fingerprint can't be serialized is left out, and the others go on.
    if (!key.keydata().fingerprint().SerializeToString(&fingerprint)) {
      log_.Errorf("Failed to marshal fingerprint of app state sync key {}", HexEncodeUpper(AsBytes(id)));
      continue;
    }
    // Requests are looked up by the HexEncode() text of the id, while the logs use the upper-case
    // form. One requested key is enough to mark the whole share as requested.
    any_requested = any_requested || app_state_.KeyRequestedAt(HexEncode(AsBytes(id))).has_value();
    store::AppStateSyncKey stored{.data = Bytes(key.keydata().keydata().begin(), key.keydata().keydata().end()),
                                  .fingerprint = Bytes(fingerprint.begin(), fingerprint.end()),
                                  .timestamp = key.keydata().timestamp()};
    // All keys of the share are stored before the first fetch below, so that the fetches can find
    // them.
    if (Error err = core_.device().app_state_keys->PutAppStateSyncKey(ctx, AsBytes(id), stored)) {
      log_.Errorf("Failed to store app state sync key {}: {}", HexEncodeUpper(AsBytes(id)), err);
    } else {
      log_.Debugf("Received app state sync key {} (ts: {})", HexEncodeUpper(AsBytes(id)), stored.timestamp);
    }
  }
  // Keys nobody asked for come with a new phone: fetch only what never synced.
  const bool only_if_not_synced = !any_requested;
  // The choice holds for the whole share: with one requested key among three, every collection is
  // fetched, synced before or not. Collections are fetched one at a time, and a failure does not
  // stop the next.
  for (std::string_view name : kAppStateCollections) {
    if (Error err = co_await app_state_.FetchAppState(ctx, std::string(name), false, only_if_not_synced)) {
      log_.Errorf("Failed to do initial fetch of app state {}: {}", name, err);
    }
  }
}

// --- placeholder resends ---

awaitable<bool> ProtocolMessages::HandlePlaceholderResend(
    const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& response) {
  const std::string& request_id = response.stanzaid();
  log_.Debugf("Handling response to placeholder resend request {} with {} items", request_id,
              response.peerdataoperationresult_size());
  bool ok = true;
  int n = 0;
  for (const auto& result : response.peerdataoperationresult()) {
    // Counted before the checks, so the number in a log line is the item's place in the response,
    // starting at 1, even after skipped items.
    ++n;
    // An item that is missing its response or can't be parsed is logged and skipped without making
    // the result false; asking for the same item again is not decided here.
    if (!result.has_placeholdermessageresendresponse()) {
      log_.Warnf("Missing response in item #{} of response to {}", n, request_id);
      continue;
    }
    const std::string& bytes = result.placeholdermessageresendresponse().webmessageinfobytes();
    WAWebProtobufsWeb::WebMessageInfo web;
    if (!web.ParseFromString(bytes)) {
      log_.Warnf("Failed to unmarshal protobuf web message in item #{} of response to {}: {}", n, request_id,
                 "invalid protobuf");
      continue;
    }
    Result<std::shared_ptr<events::Message>> event = ParseWebMessage(core_.device().id, JID{}, web);
    if (!event) {
      log_.Warnf("Failed to parse web message info in item #{} of response to {}: {}", n, request_id,
                 event.error());
      continue;
    }
    (*event)->unavailable_request_id = request_id;
    // A true return from DispatchEvent makes the overall result false, which
    // HandleProtocolMessage() passes on to its caller. The remaining items are still dispatched.
    if (co_await core_.DispatchEvent(**event)) ok = false;
  }
  co_return ok;
}

}  // namespace rw::client
