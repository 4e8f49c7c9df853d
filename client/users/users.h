#ifndef RW_CLIENT_USERS_USERS_H_
#define RW_CLIENT_USERS_USERS_H_

// Users and their devices: usync queries, the device-list cache, LID
// resolution, contact names, and the notifications that change what is
// known about them ("devices", "fbid:devices", "picture", "status",
// "newsletter", "mex", "business", "account_sync"). The stanza builders and
// parsers are in usync_nodes.h and notification_nodes.h.
//
// One Users belongs to one client and lives as long as it, on the client's
// executor; its caches need no locks. The device cache is guarded by an
// AsyncMutex that GetUserDevices holds across its query, so that concurrent
// sends to the same recipients wait for one query instead of issuing several.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/binary/node.h"
#include "client/core/core.h"
#include "client/store/store.h"
#include "client/types/jid.h"
#include "client/users/usync_nodes.h"
#include "common/async.h"
#include "common/async_mutex.h"
#include "common/ctx.h"
#include "common/result.h"

namespace rw::client {

class Presence;
class Tokens;
struct MessageInfo;

// Messenger device lists go in batches of this many users per query.
inline constexpr std::size_t kFBIDDevicesBatch = 15;

// Stores contact usernames through the batch or the single-row capability
// of `contacts`, whichever it has (none: nothing is stored). The first error
// is returned.
Error StoreContactUsernames(Ctx ctx, store::ContactStore& contacts,
                            std::span<const store::ContactUsernameEntry> usernames);

class Users {
 public:
  // Registers the notification rows listed above; `presence` takes the
  // privacy part of "account_sync", `tokens` gives the privacy tokens a full
  // usync query carries.
  Users(Core& core, Presence& presence, Tokens& tokens);
  Users(const Users&) = delete;
  Users& operator=(const Users&) = delete;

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
  // to LID", "get cached LID for <jid>: ...", "resolve LID for <jid> with
  // USync: ...", "USync returned no LID for <jid>".
  awaitable<Result<JID>> ResolveLID(Ctx ctx, JID jid);

  // The cached device lists; use only on the client's executor, and hold
  // device_cache_lock() across anything that waits.
  DeviceCache& device_cache() { return device_cache_; }
  AsyncMutex& device_cache_lock() { return device_cache_lock_; }

  // --- names ---
  // Stores a contact's push name (and under the alternate address when it
  // changed) and raises PushName on a change. `message` may be null.
  awaitable<void> UpdatePushName(Ctx ctx, std::shared_ptr<const MessageInfo> message, JID jid,
                                 JID jid_alt, std::string name);
  // The same for verified business names; raises BusinessName.
  awaitable<void> UpdateBusinessName(Ctx ctx, std::shared_ptr<const MessageInfo> message,
                                     JID jid, JID jid_alt, std::string name);
  // Push names of a history sync, (user id text, name): stored, no events.
  awaitable<void> HandleHistoricalPushNames(Ctx ctx,
                                            std::vector<std::pair<std::string, std::string>> names);

 private:
  enum class NameKind { kPush, kBusiness };
  awaitable<void> UpdateName(NameKind kind, Ctx ctx, std::shared_ptr<const MessageInfo> message,
                             JID jid, JID jid_alt, std::string name);
  // REQUIRES: the device-cache lock held.
  awaitable<Result<std::vector<JID>>> GetUserDevicesLocked(Ctx ctx, std::vector<JID> jids);
  awaitable<void> HandleDeviceNotification(binary::Node node);
  awaitable<void> HandleFBIDDeviceNotification(binary::Node node);
  awaitable<void> HandleAccountSyncNotification(binary::Node node);
  awaitable<void> HandleOwnDeviceNotification(binary::Node node, binary::Node devices);
  awaitable<void> HandleMexNotification(binary::Node node);
  awaitable<void> Raise(std::shared_ptr<events::Event> event);

  Core& core_;
  Presence& presence_;
  Tokens& tokens_;
  Logger& log_;
  DeviceCache device_cache_;
  AsyncMutex device_cache_lock_;
};

}  // namespace rw::client

#endif  // RW_CLIENT_USERS_USERS_H_
