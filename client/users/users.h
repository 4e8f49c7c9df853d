#ifndef RW_CLIENT_USERS_USERS_H_
#define RW_CLIENT_USERS_USERS_H_

// Users and devices, presence and privacy, tokens, calls and the server's
// notifications: the client-side halves that send, cache, store and raise.
// The stanza builders and parsers they use are in usync_nodes.h, presence_nodes.h,
// tokens_nodes.h and notification_nodes.h.
//
// One Users belongs to one Client (Client::users()) and lives as long as it;
// it runs on the client's executor only, so its caches need no locks. The
// device cache is guarded by an AsyncMutex that GetUserDevices holds across
// its query, so that concurrent sends to the same recipients wait for one
// query instead of issuing several.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/binary/node.h"
#include "client/core/errors.h"
#include "client/core/events.h"
#include "client/users/presence_nodes.h"
#include "client/store/store.h"
#include "client/users/tokens_nodes.h"
#include "client/types/jid.h"
#include "client/users/usync_nodes.h"
#include "common/async.h"
#include "common/async_mutex.h"
#include "common/ctx.h"
#include "common/log.h"
#include "common/result.h"

namespace rw::client {

class Client;
struct MessageInfo;

inline const Error kErrNonStatusBroadcast =
    Error::New("sending to non-status broadcast lists is not yet supported");

// Messenger device lists go in batches of this many users per query.
inline constexpr std::size_t kFBIDDevicesBatch = 15;

// Stores contact usernames through the batch or the single-row capability
// of `contacts`, whichever it has (none: nothing is stored). The first error
// is returned.
Error StoreContactUsernames(Ctx ctx, store::ContactStore* contacts,
                            std::span<const store::ContactUsernameEntry> usernames);

class Users {
 public:
  // A handler for a notification `type` whose feature lives elsewhere (group
  // changes, app state, media retry, pairing flows, prekey upload). Later
  // features register theirs; until then the row acknowledges and logs.
  using NotificationHook = std::function<awaitable<void>(binary::Node)>;

  explicit Users(Client& client);
  Users(const Users&) = delete;
  Users& operator=(const Users&) = delete;

  // Registers the stanza handlers for `notification`, `presence`,
  // `chatstate` and `call` on the client.
  void Install();

  // --- usync ---
  // The `list` node of a usync answer for `jids`. Errors:
  // kErrUsyncTooManyExtras, "unknown user server '<server>'", "failed to send
  // usync query: ...", the element-missing error for "list".
  awaitable<Result<binary::Node>> Usync(Ctx ctx, std::vector<JID> jids, std::string mode,
                                        std::string context, binary::Nodes query,
                                        std::vector<UsyncExtras> extras);
  // Every device of every given user: cached lists first, one usync query
  // for the users not cached (the answer is cached), messenger users through
  // GetFBIDDevices. Holds the device-cache lock throughout.
  awaitable<Result<std::vector<JID>>> GetUserDevices(Ctx ctx, std::vector<JID> jids);
  // Messenger users' devices, in batches of kFBIDDevicesBatch; each list is
  // cached with its `dhash`. The first failing batch ends the call.
  awaitable<Result<std::vector<JID>>> GetFBIDDevices(Ctx ctx, std::vector<JID> jids);
  // What a full usync query says about each user. LID mappings and usernames
  // are stored; verified names update the stored business names.
  awaitable<Result<std::unordered_map<JID, UserInfo, JIDHash>>> GetUserInfo(Ctx ctx,
                                                                           std::vector<JID> jids);
  // The LID of a phone-number JID, with the input's device number: from the
  // LID map, else from GetUserInfo. Errors: "cannot resolve non-PN JID <jid>
  // to LID", kErrLIDStoreUnavailable, "get cached LID for <jid>: ...",
  // "resolve LID for <jid> with USync: ...", "USync returned no LID for <jid>".
  awaitable<Result<JID>> ResolveLID(Ctx ctx, JID jid);

  DeviceCache& device_cache() { return device_cache_; }
  AsyncMutex& device_cache_lock() { return device_cache_lock_; }

  // --- names ---
  // Stores a contact's push name (and under the alternate address when it
  // changed) and raises PushName on a change. `message` may be null.
  awaitable<void> UpdatePushName(Ctx ctx, std::shared_ptr<const MessageInfo> message, JID jid,
                                 JID jid_alt, std::string name);
  // The same for verified business names; raises BusinessName.
  awaitable<void> UpdateBusinessName(Ctx ctx, std::shared_ptr<const MessageInfo> message, JID jid,
                                     JID jid_alt, std::string name);
  // Push names of a history sync, (user id text, name): stored, no events.
  awaitable<void> HandleHistoricalPushNames(Ctx ctx,
                                            std::vector<std::pair<std::string, std::string>> names);

  // --- presence and privacy ---
  // <presence type name/>; "available" also sends the unified-session
  // stanza and turns active receipts on, any other state turns them off.
  // Errors: kErrClientIsNil, kErrPresenceWithoutPushName, the send's.
  awaitable<Error> SendPresence(Ctx ctx, std::string state);
  // Set by SendPresence("available"), cleared by any other presence; the
  // receipt sender reads it.
  bool send_active_receipts() const { return send_active_receipts_; }
  // The cached settings, or a fresh query (ignore_cache, or none cached).
  awaitable<Result<PrivacySettings>> TryFetchPrivacySettings(Ctx ctx, bool ignore_cache);
  // Never fails: empty settings when they cannot be had.
  awaitable<PrivacySettings> GetPrivacySettings(Ctx ctx);
  // Who sees status updates; a 404 gives the built-in default.
  awaitable<Result<std::vector<StatusPrivacy>>> GetStatusPrivacy(Ctx ctx);
  awaitable<Result<std::vector<JID>>> GetStatusBroadcastRecipients(Ctx ctx);
  // The status recipients plus this account. Errors: kErrNonStatusBroadcast,
  // kErrNoDeviceJID, "failed to get status privacy: ...".
  awaitable<Result<std::vector<JID>>> GetBroadcastListParticipants(Ctx ctx, JID broadcast);

  // --- tokens ---
  // The key under which privacy tokens of `jid` are stored: its LID when
  // known, else `jid`; agent and device dropped.
  awaitable<JID> ResolveTCTokenStorageLID(Ctx ctx, JID jid);
  // The privacy token to attach for `jid`; empty when none is stored or it
  // expired. Errors: kErrNoDeviceJID, "failed to get privacy token: ...".
  awaitable<Result<Bytes>> EnsureTCToken(Ctx ctx, JID jid);
  // After a successful direct send: issues this account's token on a task of
  // its own when one is due for `jid` this week.
  awaitable<void> AfterDirectSend(Ctx ctx, JID jid);
  // Issues this account's token to `jid` with time `t` and records the time;
  // failures are logged. Runs under the client's background context.
  awaitable<void> IssuePrivacyTokenAndSave(JID jid, TokenTime t);
  // Starts deleting expired tokens from the store on a task of its own, at
  // most once a day and one at a time.
  void DeleteExpiredPrivacyTokens();
  // HMAC-SHA256 of `jid`'s LID under the NCT salt; empty when there is no
  // salt, no LID, or `jid` carries no tokens.
  awaitable<Bytes> GenerateCsToken(Ctx ctx, JID jid);
  awaitable<void> StoreNCTSalt(Ctx ctx, Bytes salt);
  awaitable<void> ClearNCTSalt(Ctx ctx);
  SenderTimestampCache& tc_sender_ts() { return tc_sender_ts_; }

  // --- notifications ---
  void SetNotificationHook(std::string type, NotificationHook hook);
  // A hook that reports whether an event handler failed ("w:gp2"): the
  // synchronous acknowledgement is then withheld.
  using CheckedNotificationHook = std::function<awaitable<bool>(binary::Node)>;
  void SetCheckedNotificationHook(std::string type, CheckedNotificationHook hook);
  // The prekey upload of a low count ("encrypt" from the server).
  void SetPreKeyUploadHook(std::function<awaitable<void>()> hook) { upload_prekeys_ = std::move(hook); }

  awaitable<void> HandleNotification(binary::Node node);
  awaitable<void> HandlePresence(binary::Node node);
  awaitable<void> HandleChatState(binary::Node node);
  awaitable<void> HandleCallEvent(binary::Node node);

  // The clock of the token rules; tests move it.
  std::function<TokenTime()> now = [] { return std::chrono::system_clock::now(); };

 private:
  // The acknowledgement of a notification or call stanza: at once on a task
  // of its own, or (synchronous acks) when `Finish` runs.
  struct PendingAck;
  PendingAck ArrangeAck(const binary::Node& node);
  void SendAckInTask(binary::Node node);

  awaitable<void> RouteNotification(binary::Node node, std::string type, PendingAck& ack);
  awaitable<void> HandleEncryptNotification(binary::Node node);
  awaitable<void> DeleteIdentityChangeState(Ctx ctx, JID person);
  awaitable<void> HandleDeviceNotification(binary::Node node);
  awaitable<void> HandleFBIDDeviceNotification(binary::Node node);
  awaitable<void> HandleAccountSyncNotification(binary::Node node);
  awaitable<void> HandleOwnDeviceNotification(binary::Node node, binary::Node devices);
  awaitable<void> HandlePrivacySettingsNotification(binary::Node privacy);
  awaitable<void> HandlePrivacyTokenNotification(binary::Node node);
  awaitable<void> HandleMexNotification(binary::Node node);
  awaitable<void> Raise(std::shared_ptr<events::Event> event);

  awaitable<Result<std::vector<JID>>> GetUserDevicesLocked(Ctx ctx, std::vector<JID> jids);
  void PruneTokensIfDue();

  Client& client_;
  std::shared_ptr<Logger> log_;
  DeviceCache device_cache_;
  AsyncMutex device_cache_lock_;
  SenderTimestampCache tc_sender_ts_;
  bool tc_prune_running_ = false;
  TokenTime tc_last_db_prune_{};
  // Whole copies are swapped in: a reader never sees a half-updated value.
  std::shared_ptr<const PrivacySettings> privacy_settings_;
  bool send_active_receipts_ = false;
  std::map<std::string, NotificationHook, std::less<>> notification_hooks_;
  std::map<std::string, CheckedNotificationHook, std::less<>> checked_notification_hooks_;
  std::function<awaitable<void>()> upload_prekeys_;
};

}  // namespace rw::client

#endif  // RW_CLIENT_USERS_USERS_H_
