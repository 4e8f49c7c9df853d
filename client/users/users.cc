// Users and devices, names, and the notifications about them (see users.h).

#include "client/users/users.h"

#include <algorithm>
#include <optional>

#include "client/binary/attr_utility.h"
#include "client/core/errors.h"
#include "client/core/notifications.h"
#include "client/store/device.h"
#include "client/users/notification_nodes.h"
#include "client/users/presence.h"
#include "client/users/tokens.h"

namespace rw::client {

using binary::Node;
using binary::Nodes;

namespace {

JID NonAD(const JID& jid) { return jid.ToNonAD(); }

}  // namespace

// The registered handlers capture this, so the object has to stay at one address and outlive the
// router's last call into it. The three device handlers share device_cache_lock_ with
// GetUserDevices, while the others turn a parsed node into events without touching the device
// cache.
Users::Users(Core& core, Presence& presence, Tokens& tokens)
    : core_(core),
      presence_(presence),
      tokens_(tokens),
      log_(core.log()),
      device_cache_lock_(core.executor()) {
  NotificationRouter& router = core.notifications();
  router.Register("account_sync", NotificationRun::kOwnTask,
                  [this](Node n) { return HandleAccountSyncNotification(std::move(n)); });
  router.Register("devices", NotificationRun::kInline,
                  [this](Node n) { return HandleDeviceNotification(std::move(n)); });
  router.Register("fbid:devices", NotificationRun::kInline,
                  [this](Node n) { return HandleFBIDDeviceNotification(std::move(n)); });
  router.Register("picture", NotificationRun::kInline, [this](Node n) -> awaitable<void> {
    // One notification can yield several picture events; each dispatch is awaited before the next
    // starts, so they go out in the order parsed.
    for (events::Picture& p : ParsePictureNotification(n, log_)) {
      co_await Raise(std::make_shared<events::Picture>(std::move(p)));
    }
  });
  router.Register("status", NotificationRun::kInline, [this](Node n) -> awaitable<void> {
    Result<events::UserAbout> about = ParseStatusNotification(n);
    if (!about) {
      log_.Warnf("{}", about.error());
    } else {
      co_await Raise(std::make_shared<events::UserAbout>(std::move(*about)));
    }
  });
  router.Register("newsletter", NotificationRun::kInline, [this](Node n) -> awaitable<void> {
    co_await Raise(std::make_shared<events::NewsletterLiveUpdate>(ParseNewsletterLiveUpdate(n, log_)));
  });
  router.Register("mex", NotificationRun::kInline,
                  [this](Node n) { return HandleMexNotification(std::move(n)); });
  // Nothing to do, and nothing worth a log line.
  router.Register("business", NotificationRun::kInline,
                  [](Node) -> awaitable<void> { co_return; });
}

// The shared pointer is taken by value so that the coroutine frame owns the event while
// DispatchEvent works on a plain reference to it. The dispatch result is dropped: callers here
// have nothing to undo when a dispatch fails.
awaitable<void> Users::Raise(std::shared_ptr<events::Event> event) {
  (void)co_await core_.DispatchEvent(*event);
}

// --- usync ---

awaitable<Result<Node>> Users::Usync(Ctx ctx, std::vector<JID> jids, std::string mode,
                                     std::string context, Nodes query,
                                     std::vector<UsyncExtras> extras) {
  // Tokens are read before the stanza is built: the builder is pure.
  std::unordered_map<JID, Bytes, JIDHash> tokens;
  // Tokens are fetched only when a single extras entry is given and it asks for them; that one
  // entry then covers all the addresses. With two or more entries the flag is not looked at here,
  // and with none the map stays empty.
  if (extras.size() == 1 && extras.front().include_privacy_tokens) {
    for (const JID& full : jids) {
      JID jid = NonAD(full);
      // Tokens are looked up for users on the phone and LID servers that are not bots. The map key
      // has the device stripped, so two devices of one user share an entry.
      if (jid.IsBot() || (jid.server != kPhoneServer && jid.server != kLidServer)) continue;
      Result<Bytes> token = co_await tokens_.EnsureTCToken(ctx, jid);
      if (!token) {
        log_.Warnf("Failed to get privacy token for usync status query to {}: {}", jid.String(),
                    token.error());
        // A failed token lookup does not fail the query: the user is still asked about, just
        // without a token.
        continue;
      }
      if (!token->empty()) tokens[jid] = std::move(*token);
    }
  }
  // Absence from the map is reported as empty bytes, which covers skipped users, failed lookups
  // and empty tokens alike. The lambda refers to the local map, so it must not be kept beyond the
  // builder call below.
  auto token_for = [&tokens](const JID& jid) {
    auto it = tokens.find(jid);
    return it == tokens.end() ? Bytes{} : it->second;
  };
  Result<Nodes> users = BuildUsyncUserNodes(jids, extras, token_for);
  if (!users) co_return Unexpected(users.error());
  Node usync = BuildUsyncNode(core_.GenerateRequestID(), mode, context, std::move(query),
                              std::move(*users));
  InfoQuery q{.ns = "usync", .type = "get", .to = kServerAddress, .content = Nodes{std::move(usync)}};
  Result<Node> answer = co_await core_.SendIQ(ctx, std::move(q));
  if (!answer) co_return Unexpected(Errorf("failed to send usync query: {}", answer.error()));
  Result<Node> list = UsyncAnswerList(std::move(*answer));
  co_return list;
}

// The lock is held across the network queries, not just the cache access. Otherwise a device
// notification could update the cache while an answer is on its way, and the older answer would
// then overwrite it.
awaitable<Result<std::vector<JID>>> Users::GetUserDevices(Ctx ctx, std::vector<JID> jids) {
  Result<AsyncMutex::Guard> guard = co_await device_cache_lock_.Lock(ctx);
  if (!guard) co_return Unexpected(guard.error());
  Result<std::vector<JID>> out = co_await GetUserDevicesLocked(ctx, std::move(jids));
  co_return out;
}

// The caller must hold device_cache_lock_. The result is not in input order: cached users and bots
// come first, then usync answers, then fbid answers. For A (uncached), B (cached with two devices)
// and a bot, it is B's two devices, the bot, then A's devices. Duplicates are not removed, so a
// cached user passed twice has its devices listed twice.
awaitable<Result<std::vector<JID>>> Users::GetUserDevicesLocked(Ctx ctx, std::vector<JID> jids) {
  std::vector<JID> devices;
  // At least one device a user, as a rule: most growth steps are skipped.
  devices.reserve(jids.size());
  std::vector<JID> for_usync;
  std::vector<JID> for_fbid;
  for (const JID& full : jids) {
    // Callers mostly pass account addresses already: those are not copied.
    std::optional<JID> stripped;
    if (full.raw_agent != 0 || full.device != 0) stripped = NonAD(full);
    const JID& jid = stripped ? *stripped : full;
    const DeviceCacheEntry* cached = device_cache_.Find(jid);
    // An empty cached list counts as a miss, so such a user is looked up again. The cache is tried
    // before the server is checked, which lets Messenger users be served from it too. The pointer
    // is used up before anything is put into the cache.
    if (cached != nullptr && !cached->devices.empty()) {
      devices.insert(devices.end(), cached->devices.begin(), cached->devices.end());
    } else if (jid.server == kMessengerUserServer) {
      for_fbid.push_back(jid);
    } else if (jid.IsBot()) {
      // A bot with no cached devices stands for itself as its single device, with no query and no
      // cache entry.
      devices.push_back(jid);
    } else {
      for_usync.push_back(jid);
    }
  }
  if (!for_usync.empty()) {
    Nodes query{Node{"devices", {{"version", "2"}}, {}}};
    std::vector<UsyncExtras> no_extras;
    Result<Node> list = co_await Usync(ctx, std::move(for_usync), "query", "message",
                                       std::move(query), std::move(no_extras));
    if (!list) co_return Unexpected(list.error());
    // Only users present in the parsed answer add devices or a cache entry; one the server leaves
    // out is silently absent from the result.
    for (auto& entry : ParseUsyncDevices(*list)) {
      // The hash and the copy into the result both need the list, so they come before it is moved
      // into the cache.
      std::string hash = ParticipantListHashV2(entry.second);
      devices.insert(devices.end(), entry.second.begin(), entry.second.end());
      device_cache_.Put(entry.first, DeviceCacheEntry{std::move(entry.second), std::move(hash)});
    }
  }
  if (!for_fbid.empty()) {
    Result<std::vector<JID>> fbid = co_await GetFBIDDevices(ctx, std::move(for_fbid));
    // An error here discards the devices gathered so far, but the usync entries stay cached, so a
    // retry need not ask for those with devices again.
    if (!fbid) co_return Unexpected(fbid.error());
    devices.insert(devices.end(), fbid->begin(), fbid->end());
  }
  co_return devices;
}

// Writes to device_cache_, so it too runs under the lock taken by GetUserDevices. Batches are sent
// one after another, and those answered before a failure remain cached although the call returns
// the error.
awaitable<Result<std::vector<JID>>> Users::GetFBIDDevices(Ctx ctx, std::vector<JID> jids) {
  std::vector<JID> devices;
  for (std::size_t at = 0; at < jids.size(); at += kFBIDDevicesBatch) {
    // The last batch may be short: if the batch size were 10, 23 addresses would give the ranges
    // 0-10, 10-20 and 20-23. The span borrows from jids, which lives in this coroutine's frame.
    std::size_t end = std::min(jids.size(), at + kFBIDDevicesBatch);
    std::span<const JID> batch(jids.data() + at, end - at);
    InfoQuery q{.ns = "fbid:devices",
                .type = "get",
                .to = kServerAddress,
                .content = Nodes{BuildFBIDDevicesNode(batch)}};
    Result<Node> answer = co_await core_.SendIQ(ctx, std::move(q));
    if (!answer) co_return Unexpected(Errorf("failed to send usync query: {}", answer.error()));
    Result<std::vector<std::pair<JID, DeviceCacheEntry>>> users = ParseFBIDDevices(*answer);
    if (!users) co_return Unexpected(users.error());
    for (auto& user : *users) {
      devices.insert(devices.end(), user.second.devices.begin(), user.second.devices.end());
      device_cache_.Put(user.first, std::move(user.second));
    }
  }
  co_return devices;
}

awaitable<Result<std::unordered_map<JID, UserInfo, JIDHash>>> Users::GetUserInfo(
    Ctx ctx, std::vector<JID> jids) {
  Nodes query{Node{"business", {}, Nodes{Node{"verified_name", {}, {}}}},
              Node{"status", {}, {}},
              Node{"picture", {}, {}},
              Node{"devices", {{"version", "2"}}, {}},
              Node{"lid", {}, {}},
              Node{"username", {}, {}}};
  std::vector<UsyncExtras> extras(1);
  // One entry with this flag set is exactly what makes Usync fetch privacy tokens for the whole
  // list.
  extras.front().include_privacy_tokens = true;
  Result<Node> list = co_await Usync(ctx, std::move(jids), "full", "background", std::move(query),
                                     std::move(extras));
  if (!list) co_return Unexpected(list.error());
  std::unordered_map<JID, UserInfo, JIDHash> out;
  std::vector<store::LIDMapping> mappings;
  std::vector<store::ContactUsernameEntry> usernames;
  for (auto& entry : ParseUsyncUserInfo(*list, log_)) {
    const JID& jid = entry.first;
    UserInfo& info = entry.second;
    // Mappings and usernames are copied out of info here because it is moved into the result at
    // the end of the loop body.
    if (!info.lid.IsEmpty()) mappings.push_back(store::LIDMapping{info.lid, jid});
    if (info.verified_name && !info.verified_name->name.empty()) {
      // No message caused this update, hence the null pointer. The empty alternate address makes
      // UpdateName look one up in the device store.
      co_await UpdateBusinessName(ctx, nullptr, jid, JID{}, info.verified_name->name);
    }
    if (!info.username.empty()) {
      // A username is filed under the LID when the answer has one, and under the answered address
      // otherwise.
      usernames.push_back(store::ContactUsernameEntry{info.lid.IsEmpty() ? jid : info.lid, info.username});
    }
    out.emplace(jid, std::move(info));
  }
  store::Device& device = core_.device();
  if (!mappings.empty()) {
    // Store failures here and below are only logged. The caller still gets the full answer, so
    // ResolveLID can find its LID even when saving the mapping failed.
    if (Error err = device.lids->PutManyLIDMappings(ctx, mappings)) {
      log_.Errorf("Failed to place LID mappings from USync call: {}", err);
    }
  }
  if (Error err = StoreContactUsernames(ctx, *device.contacts, usernames)) {
    log_.Warnf("Failed to store usernames from USync call: {}", err);
  }
  co_return out;
}

// Contact stores may implement either username interface, or neither; the cast finds out at run
// time and the batch form is preferred. A store with neither drops the names and reports no error.
Error StoreContactUsernames(Ctx ctx, store::ContactStore& contacts,
                            std::span<const store::ContactUsernameEntry> usernames) {
  if (usernames.empty()) return {};
  if (auto* batch = dynamic_cast<store::ContactUsernameBatchStore*>(&contacts)) {
    return batch->PutManyContactUsernames(ctx, usernames);
  }
  Error err;
  if (auto* single = dynamic_cast<store::ContactUsernameStore*>(&contacts)) {
    for (const auto& u : usernames) {
      Error e = single->PutContactUsername(ctx, u.jid, u.username);
      // A failure does not stop the loop, and the first error is the one returned. If the second
      // and third of three names fail, the first is stored and the second's error comes back.
      if (e && !err) err = e;
    }
  }
  return err;
}

// Tries the local store first and asks the server only on a miss. A store error ends the call
// rather than falling through to the query.
awaitable<Result<JID>> Users::ResolveLID(Ctx ctx, JID jid) {
  if (jid.server != kPhoneServer) {
    co_return Unexpected(Errorf("{} {} to LID", "cannot resolve non-PN JID", jid.String()));
  }
  store::Device& device = core_.device();
  JID user = NonAD(jid);
  Result<JID> cached = device.lids->GetLIDForPN(ctx, user);
  if (!cached) co_return Unexpected(Errorf("get cached LID for {}: {}", jid.String(), cached.error()));
  if (!cached->IsEmpty()) {
    JID lid = *cached;
    // Mappings are looked up per user, so the device number is taken from the request: asking for
    // device 5 of a phone number yields device 5 of its LID.
    lid.device = jid.device;
    co_return lid;
  }
  std::vector<JID> one{user};
  // GetUserInfo also saves the mapping it learns, so a later call for the same user can normally
  // be answered from the store.
  auto info = co_await GetUserInfo(ctx, std::move(one));
  if (!info) {
    co_return Unexpected(Errorf("resolve LID for {} with USync: {}", jid.String(), info.error()));
  }
  auto it = info->find(user);
  if (it == info->end() || it->second.lid.IsEmpty()) {
    co_return Unexpected(Errorf("{} for {}", kErrUsyncNoLID, jid.String()));
  }
  JID lid = it->second.lid;
  lid.device = jid.device;
  co_return lid;
}

// --- names ---

awaitable<void> Users::UpdatePushName(Ctx ctx, std::shared_ptr<const MessageInfo> message, JID jid,
                                      JID jid_alt, std::string name) {
  co_await UpdateName(NameKind::kPush, std::move(ctx), std::move(message), std::move(jid),
                      std::move(jid_alt), std::move(name));
}

awaitable<void> Users::UpdateBusinessName(Ctx ctx, std::shared_ptr<const MessageInfo> message,
                                          JID jid, JID jid_alt, std::string name) {
  co_await UpdateName(NameKind::kBusiness, std::move(ctx), std::move(message), std::move(jid),
                      std::move(jid_alt), std::move(name));
}

// Stores the name first and raises an event only if the store reports a change, so repeated
// sightings of the same name stay quiet.
awaitable<void> Users::UpdateName(NameKind kind, Ctx ctx, std::shared_ptr<const MessageInfo> message,
                                  JID jid, JID jid_alt, std::string name) {
  store::Device& device = core_.device();
  store::ContactStore& contacts = *device.contacts;
  const bool push = kind == NameKind::kPush;
  // The lambda reads name by reference, so both writes must happen before name is moved into the
  // event.
  auto put = [&](const JID& who) {
    return push ? contacts.PutPushName(ctx, who, name) : contacts.PutBusinessName(ctx, who, name);
  };
  JID user = NonAD(jid);
  Result<store::NameUpdate> update = put(user);
  if (!update) {
    log_.Errorf("Failed to save {} name of {} in device store: {}", push ? "push" : "business",
                user.String(), update.error());
    co_return;
  }
  if (!update->changed) co_return;
  JID alt = NonAD(jid_alt);
  // An alternate address given by the caller wins over the stored one. A failed lookup is treated
  // like having none.
  if (alt.IsEmpty()) {
    Result<JID> found = device.GetAltJID(ctx, user);
    if (found && !found->IsEmpty()) alt = NonAD(*found);
  }
  // The second write is best effort: its result is ignored, and the event's old name comes from
  // the first write alone.
  if (!alt.IsEmpty()) (void)put(alt);
  log_.Debugf("{} name of {} changed from {} to {}, dispatching event", push ? "Push" : "Business",
              user.String(), update->old_name, name);
  if (push) {
    auto event = std::make_shared<events::PushName>();
    event->jid = user;
    event->jid_alt = alt;
    event->message = std::move(message);
    event->old_push_name = std::move(update->old_name);
    event->new_push_name = std::move(name);
    co_await Raise(std::move(event));
  } else {
    auto event = std::make_shared<events::BusinessName>();
    event->jid = user;
    event->message = std::move(message);
    event->old_business_name = std::move(update->old_name);
    event->new_business_name = std::move(name);
    co_await Raise(std::move(event));
  }
}

// Unlike UpdatePushName, this raises no events, writes no alternate address and stores under the
// address as parsed. A bad entry is logged and skipped without stopping the rest.
awaitable<void> Users::HandleHistoricalPushNames(
    Ctx ctx, std::vector<std::pair<std::string, std::string>> names) {
  store::Device& device = core_.device();
  log_.Infof("Updating contact store with {} push names from history sync", names.size());
  for (const auto& entry : names) {
    // A lone dash is not stored as a name, so it cannot replace one already known.
    if (entry.second == "-") continue;
    Result<JID> jid = ParseJID(entry.first);
    if (!jid) {
      log_.Warnf("Failed to parse user ID '{}' in push name history sync: {}", entry.first,
                  jid.error());
      continue;
    }
    Result<store::NameUpdate> put = device.contacts->PutPushName(ctx, *jid, entry.second);
    if (!put) {
      log_.Warnf("Failed to store push name of {} from history sync: {}", jid->String(),
                  put.error());
    } else if (put->changed) {
      log_.Debugf("Got push name {} for {} in history sync", entry.second, jid->String());
    }
  }
  co_return;
}

// --- notifications ---

awaitable<void> Users::HandleDeviceNotification(Node node) {
  // There is no caller context to use, so the background one applies. If the lock cannot be had,
  // the notification is dropped.
  Result<AsyncMutex::Guard> guard = co_await device_cache_lock_.Lock(core_.background_ctx());
  if (!guard) co_return;
  std::optional<std::pair<JID, JID>> pair = ApplyDeviceNotification(device_cache_, node, log_);
  // The pair is stored only when its second address is filled in; a notification may carry just
  // one of the two.
  if (pair && !pair->second.IsEmpty()) {
    core_.StoreLIDPNMapping(core_.background_ctx(), pair->first, pair->second);
  }
}

awaitable<void> Users::HandleFBIDDeviceNotification(Node node) {
  Result<AsyncMutex::Guard> guard = co_await device_cache_lock_.Lock(core_.background_ctx());
  if (!guard) co_return;
  ApplyFBIDDeviceNotification(device_cache_, node, log_);
}

awaitable<void> Users::HandleAccountSyncNotification(Node node) {
  for (const Node& child : node.GetChildren()) {
    if (child.tag == "devices") {
      // The parent goes along with the child because the sender's address is an attribute of the
      // parent.
      co_await HandleOwnDeviceNotification(node, child);
    } else if (child.tag == "picture") {
      // The event carries just the account's own address and the time from the parent node; the
      // other fields keep their defaults.
      auto event = std::make_shared<events::Picture>();
      event->jid = NonAD(core_.device().GetJID());
      event->timestamp = node.AttrGetter().OptionalUnixTime("t");
      co_await Raise(std::move(event));
    } else if (child.tag == "privacy") {
      co_await presence_.HandlePrivacySettingsNotification(child);
    } else if (child.tag == "blocklist") {
      Result<events::Blocklist> list = ParseBlocklist(child, log_);
      if (!list) {
        log_.Warnf("Failed to parse blocklist notification: {}", list.error());
      } else {
        co_await Raise(std::make_shared<events::Blocklist>(std::move(*list)));
      }
    } else {
      log_.Debugf("Unhandled account sync item {}", child.tag);
    }
  }
}

awaitable<void> Users::HandleOwnDeviceNotification(Node node, Node devices) {
  Result<AsyncMutex::Guard> guard = co_await device_cache_lock_.Lock(core_.background_ctx());
  if (!guard) co_return;
  store::Device& device = core_.device();
  // Checked after the wait for the lock, since the session may be deleted meanwhile. Nothing
  // suspends between here and the dereference of device.id below.
  if (!device.id) {
    log_.Debugf("Ignoring own device change notification, session was deleted");
    co_return;
  }
  JID sender = node.AttrGetter().OptionalJIDOrEmpty("from");
  ApplyOwnDeviceNotification(device_cache_, sender, devices, *device.id, device.lid, log_);
}

awaitable<void> Users::HandleMexNotification(Node node) {
  // The time sits on the outer node and is shared by all the updates inside it.
  auto t = node.AttrGetter().OptionalUnixTime("t");
  for (const Node& child : node.GetChildren()) {
    if (child.tag != "update" || child.ContentBytes() == nullptr) continue;
    Result<std::shared_ptr<events::Event>> event = ParseMexUpdate(child, t);
    if (!event) {
      log_.Warnf("Failed to unmarshal JSON in mex event: {}", event.error());
      continue;
    }
    // Parsing can succeed and still give a null event, in which case there is nothing to raise. An
    // update that fails to parse does not hold up the ones after it.
    if (*event) co_await Raise(std::move(*event));
  }
}

}  // namespace rw::client
