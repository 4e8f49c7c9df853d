// Users and devices, presence and privacy, tokens, calls and notifications:
// the client-side halves (see users.h).

#include "client/users/users.h"

#include <algorithm>
#include <optional>

#include "client/binary/attr_utility.h"
#include "client/client.h"
#include "client/core/errors.h"
#include "client/users/notification_nodes.h"

namespace rw::client {

using binary::Node;
using binary::Nodes;

namespace {

JID NonAD(const JID& jid) { return jid.ToNonAD(); }

}  // namespace

struct Users::PendingAck {
  Users* users = nullptr;
  std::optional<Node> node;  // set while a synchronous ack is still due
  bool cancelled = false;
  // Sends the synchronous ack unless the handling was cancelled.
  void Finish(const Ctx& ctx) {
    if (!node || cancelled || ctx.Err()) return;
    users->SendAckInTask(std::move(*node));
    node.reset();
  }
};

Users::Users(Client& client)
    : client_(client),
      log_(client.log()),
      device_cache_lock_(client.executor()) {}

void Users::Install() {
  client_.SetNodeHandler("notification", [this](Node n) { return HandleNotification(std::move(n)); });
  client_.SetNodeHandler("presence", [this](Node n) { return HandlePresence(std::move(n)); });
  client_.SetNodeHandler("chatstate", [this](Node n) { return HandleChatState(std::move(n)); });
  client_.SetNodeHandler("call", [this](Node n) { return HandleCallEvent(std::move(n)); });
}

awaitable<void> Users::Raise(std::shared_ptr<events::Event> event) {
  (void)co_await client_.DispatchEvent(*event);
}

// --- usync ---

awaitable<Result<Node>> Users::Usync(Ctx ctx, std::vector<JID> jids, std::string mode,
                                     std::string context, Nodes query,
                                     std::vector<UsyncExtras> extras) {
  // Tokens are read before the stanza is built: the builder is pure.
  std::unordered_map<JID, Bytes, JIDHash> tokens;
  if (extras.size() == 1 && extras.front().include_privacy_tokens) {
    for (const JID& full : jids) {
      JID jid = NonAD(full);
      if (jid.IsBot() || (jid.server != kPhoneServer && jid.server != kLidServer)) continue;
      Result<Bytes> token = co_await EnsureTCToken(ctx, jid);
      if (!token) {
        log_->Warnf("Failed to get privacy token for usync status query to {}: {}", jid.String(),
                    token.error());
        continue;
      }
      if (!token->empty()) tokens[jid] = std::move(*token);
    }
  }
  auto token_for = [&tokens](const JID& jid) {
    auto it = tokens.find(jid);
    return it == tokens.end() ? Bytes{} : it->second;
  };
  Result<Nodes> users = BuildUsyncUserNodes(jids, extras, token_for);
  if (!users) co_return Unexpected(users.error());
  Node usync = BuildUsyncNode(client_.GenerateRequestID(), mode, context, std::move(query),
                              std::move(*users));
  InfoQuery q{.ns = "usync", .type = "get", .to = kServerAddress, .content = Nodes{std::move(usync)}};
  Result<Node> answer = co_await client_.SendIQ(ctx, std::move(q));
  if (!answer) co_return Unexpected(Errorf("failed to send usync query: {}", answer.error()));
  Result<Node> list = UsyncAnswerList(std::move(*answer));
  co_return list;
}

awaitable<Result<std::vector<JID>>> Users::GetUserDevices(Ctx ctx, std::vector<JID> jids) {
  Result<AsyncMutex::Guard> guard = co_await device_cache_lock_.Lock(ctx);
  if (!guard) co_return Unexpected(guard.error());
  Result<std::vector<JID>> out = co_await GetUserDevicesLocked(ctx, std::move(jids));
  co_return out;
}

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
    if (cached != nullptr && !cached->devices.empty()) {
      devices.insert(devices.end(), cached->devices.begin(), cached->devices.end());
    } else if (jid.server == kMessengerUserServer) {
      for_fbid.push_back(jid);
    } else if (jid.IsBot()) {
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
    for (auto& entry : ParseUsyncDevices(*list)) {
      std::string hash = ParticipantListHashV2(entry.second);
      devices.insert(devices.end(), entry.second.begin(), entry.second.end());
      device_cache_.Put(entry.first, DeviceCacheEntry{std::move(entry.second), std::move(hash)});
    }
  }
  if (!for_fbid.empty()) {
    Result<std::vector<JID>> fbid = co_await GetFBIDDevices(ctx, std::move(for_fbid));
    if (!fbid) co_return Unexpected(fbid.error());
    devices.insert(devices.end(), fbid->begin(), fbid->end());
  }
  co_return devices;
}

awaitable<Result<std::vector<JID>>> Users::GetFBIDDevices(Ctx ctx, std::vector<JID> jids) {
  std::vector<JID> devices;
  for (std::size_t at = 0; at < jids.size(); at += kFBIDDevicesBatch) {
    std::size_t end = std::min(jids.size(), at + kFBIDDevicesBatch);
    std::span<const JID> batch(jids.data() + at, end - at);
    InfoQuery q{.ns = "fbid:devices",
                .type = "get",
                .to = kServerAddress,
                .content = Nodes{BuildFBIDDevicesNode(batch)}};
    Result<Node> answer = co_await client_.SendIQ(ctx, std::move(q));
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
  extras.front().include_privacy_tokens = true;
  Result<Node> list = co_await Usync(ctx, std::move(jids), "full", "background", std::move(query),
                                     std::move(extras));
  if (!list) co_return Unexpected(list.error());
  std::unordered_map<JID, UserInfo, JIDHash> out;
  std::vector<store::LIDMapping> mappings;
  std::vector<store::ContactUsernameEntry> usernames;
  for (auto& entry : ParseUsyncUserInfo(*list, *log_)) {
    const JID& jid = entry.first;
    UserInfo& info = entry.second;
    if (!info.lid.IsEmpty()) mappings.push_back(store::LIDMapping{info.lid, jid});
    if (info.verified_name && !info.verified_name->name.empty()) {
      co_await UpdateBusinessName(ctx, nullptr, jid, JID{}, info.verified_name->name);
    }
    if (!info.username.empty()) {
      usernames.push_back(store::ContactUsernameEntry{info.lid.IsEmpty() ? jid : info.lid, info.username});
    }
    out.emplace(jid, std::move(info));
  }
  store::Device& device = client_.device();
  if (!mappings.empty() && device.lids) {
    if (Error err = device.lids->PutManyLIDMappings(ctx, mappings)) {
      log_->Errorf("Failed to place LID mappings from USync call: {}", err);
    }
  }
  if (Error err = StoreContactUsernames(ctx, device.contacts.get(), usernames)) {
    log_->Warnf("Failed to store usernames from USync call: {}", err);
  }
  co_return out;
}

Error StoreContactUsernames(Ctx ctx, store::ContactStore* contacts,
                            std::span<const store::ContactUsernameEntry> usernames) {
  if (usernames.empty()) return {};
  if (auto* batch = dynamic_cast<store::ContactUsernameBatchStore*>(contacts)) {
    return batch->PutManyContactUsernames(ctx, usernames);
  }
  Error err;
  if (auto* single = dynamic_cast<store::ContactUsernameStore*>(contacts)) {
    for (const auto& u : usernames) {
      Error e = single->PutContactUsername(ctx, u.jid, u.username);
      if (e && !err) err = e;
    }
  }
  return err;
}

awaitable<Result<JID>> Users::ResolveLID(Ctx ctx, JID jid) {
  if (jid.server != kPhoneServer) {
    co_return Unexpected(Errorf("{} {} to LID", "cannot resolve non-PN JID", jid.String()));
  }
  store::Device& device = client_.device();
  if (!device.lids) co_return Unexpected(kErrLIDStoreUnavailable);
  JID user = NonAD(jid);
  Result<JID> cached = device.lids->GetLIDForPN(ctx, user);
  if (!cached) co_return Unexpected(Errorf("get cached LID for {}: {}", jid.String(), cached.error()));
  if (!cached->IsEmpty()) {
    JID lid = *cached;
    lid.device = jid.device;
    co_return lid;
  }
  std::vector<JID> one{user};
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
  store::Device& device = client_.device();
  if (!device.contacts) co_return;
  JID user = NonAD(jid);
  Result<std::pair<bool, std::string>> put = device.contacts->PutPushName(ctx, user, name);
  if (!put) {
    log_->Errorf("Failed to save push name of {} in device store: {}", user.String(), put.error());
    co_return;
  }
  if (!put->first) co_return;
  JID alt = NonAD(jid_alt);
  if (alt.IsEmpty()) {
    Result<JID> found = device.GetAltJID(ctx, user);
    if (found && !found->IsEmpty()) alt = NonAD(*found);
  }
  if (!alt.IsEmpty()) (void)device.contacts->PutPushName(ctx, alt, name);
  log_->Debugf("Push name of {} changed from {} to {}, dispatching event", user.String(),
               put->second, name);
  auto event = std::make_shared<events::PushName>();
  event->jid = user;
  event->jid_alt = alt;
  event->message = std::move(message);
  event->old_push_name = put->second;
  event->new_push_name = name;
  co_await Raise(std::move(event));
}

awaitable<void> Users::UpdateBusinessName(Ctx ctx, std::shared_ptr<const MessageInfo> message,
                                          JID jid, JID jid_alt, std::string name) {
  store::Device& device = client_.device();
  if (!device.contacts) co_return;
  JID user = NonAD(jid);
  Result<std::pair<bool, std::string>> put = device.contacts->PutBusinessName(ctx, user, name);
  if (!put) {
    log_->Errorf("Failed to save business name of {} in device store: {}", user.String(),
                 put.error());
    co_return;
  }
  if (!put->first) co_return;
  JID alt = NonAD(jid_alt);
  if (alt.IsEmpty()) {
    Result<JID> found = device.GetAltJID(ctx, user);
    if (found && !found->IsEmpty()) alt = NonAD(*found);
  }
  if (!alt.IsEmpty()) (void)device.contacts->PutBusinessName(ctx, alt, name);
  log_->Debugf("Business name of {} changed from {} to {}, dispatching event", user.String(),
               put->second, name);
  auto event = std::make_shared<events::BusinessName>();
  event->jid = user;
  event->message = std::move(message);
  event->old_business_name = put->second;
  event->new_business_name = name;
  co_await Raise(std::move(event));
}

awaitable<void> Users::HandleHistoricalPushNames(
    Ctx ctx, std::vector<std::pair<std::string, std::string>> names) {
  store::Device& device = client_.device();
  if (!device.contacts) co_return;
  log_->Infof("Updating contact store with {} push names from history sync", names.size());
  for (const auto& entry : names) {
    if (entry.second == "-") continue;
    Result<JID> jid = ParseJID(entry.first);
    if (!jid) {
      log_->Warnf("Failed to parse user ID '{}' in push name history sync: {}", entry.first,
                  jid.error());
      continue;
    }
    Result<std::pair<bool, std::string>> put = device.contacts->PutPushName(ctx, *jid, entry.second);
    if (!put) {
      log_->Warnf("Failed to store push name of {} from history sync: {}", jid->String(),
                  put.error());
    } else if (put->first) {
      log_->Debugf("Got push name {} for {} in history sync", entry.second, jid->String());
    }
  }
}

// --- presence and privacy ---

awaitable<Error> Users::SendPresence(Ctx ctx, std::string state) {
  const std::string& push_name = client_.device().push_name;
  if (push_name.empty()) co_return kErrPresenceWithoutPushName;
  if (state == "available") {
    client_.Go("unified session", client_.SendUnifiedSession());
    send_active_receipts_ = true;
  } else {
    send_active_receipts_ = false;
  }
  Error err = co_await client_.SendNode(ctx, BuildPresenceNode(state, push_name));
  co_return err;
}

awaitable<Result<PrivacySettings>> Users::TryFetchPrivacySettings(Ctx ctx, bool ignore_cache) {
  if (!ignore_cache && privacy_settings_) co_return *privacy_settings_;
  InfoQuery q{.ns = "privacy", .type = "get", .to = kServerAddress,
              .content = Nodes{Node{"privacy", {}, {}}}};
  Result<Node> answer = co_await client_.SendIQ(ctx, std::move(q));
  if (!answer) co_return Unexpected(answer.error());
  auto [privacy, ok] = answer->GetOptionalChildByTag("privacy");
  if (!ok) {
    co_return Unexpected(MakeElementMissingError("privacy", "response to privacy settings query"));
  }
  PrivacySettings settings;
  ApplyPrivacySettings(privacy, settings);
  privacy_settings_ = std::make_shared<const PrivacySettings>(settings);
  co_return settings;
}

awaitable<PrivacySettings> Users::GetPrivacySettings(Ctx ctx) {
  Result<PrivacySettings> settings = co_await TryFetchPrivacySettings(ctx, false);
  if (!settings) {
    log_->Errorf("Failed to fetch privacy settings: {}", settings.error());
    co_return PrivacySettings{};
  }
  co_return *settings;
}

awaitable<void> Users::HandlePrivacySettingsNotification(Node privacy) {
  log_->Debugf("Parsing privacy settings change notification");
  Result<PrivacySettings> settings = co_await TryFetchPrivacySettings(client_.background_ctx(), false);
  if (!settings) {
    log_->Errorf("Failed to fetch privacy settings when handling change: {}", settings.error());
    co_return;
  }
  auto event = std::make_shared<events::PrivacySettings>(ApplyPrivacySettings(privacy, *settings));
  privacy_settings_ = std::make_shared<const PrivacySettings>(*settings);
  co_await Raise(std::move(event));
}

awaitable<Result<std::vector<StatusPrivacy>>> Users::GetStatusPrivacy(Ctx ctx) {
  InfoQuery q{.ns = "status", .type = "get", .to = kServerAddress,
              .content = Nodes{Node{"privacy", {}, {}}}};
  Result<Node> answer = co_await client_.SendIQ(ctx, std::move(q));
  if (!answer) {
    if (answer.error().Is(kErrIQItemNotFound)) co_return DefaultStatusPrivacy();
    co_return Unexpected(answer.error());
  }
  co_return ParseStatusPrivacy(*answer);
}

awaitable<Result<std::vector<JID>>> Users::GetStatusBroadcastRecipients(Ctx ctx) {
  Result<std::vector<StatusPrivacy>> privacy = co_await GetStatusPrivacy(ctx);
  if (!privacy) co_return Unexpected(Errorf("failed to get status privacy: {}", privacy.error()));
  const StatusPrivacy& first = privacy->front();
  if (first.type == "whitelist") co_return first.list;
  store::Device& device = client_.device();
  std::vector<JID> out;
  if (!device.contacts) co_return out;
  auto contacts = device.contacts->GetAllContacts(ctx);
  if (!contacts) co_return Unexpected(Errorf("failed to get contact list from db: {}", contacts.error()));
  for (const auto& c : *contacts) {
    if (c.second.full_name.empty()) continue;
    if (first.type == "blacklist" &&
        std::find(first.list.begin(), first.list.end(), c.first) != first.list.end()) {
      continue;
    }
    out.push_back(c.first);
  }
  co_return out;
}

awaitable<Result<std::vector<JID>>> Users::GetBroadcastListParticipants(Ctx ctx, JID broadcast) {
  if (broadcast != kStatusBroadcastAddress) co_return Unexpected(kErrNonStatusBroadcast);
  Result<std::vector<JID>> list = co_await GetStatusBroadcastRecipients(ctx);
  if (!list) co_return Unexpected(list.error());
  if (!client_.device().id) co_return Unexpected(kErrNoDeviceJID);
  JID own = NonAD(*client_.device().id);
  bool present = std::any_of(list->begin(), list->end(),
                             [&own](const JID& j) { return j.user == own.user; });
  if (!present) list->push_back(own);
  co_return list;
}

awaitable<void> Users::HandlePresence(Node node) {
  Result<events::Presence> parsed = ParsePresence(node, *log_);
  if (!parsed) {
    log_->Warnf("Error parsing presence event: {}", parsed.error());
    co_return;
  }
  auto event = std::make_shared<events::Presence>(std::move(*parsed));
  co_await Raise(std::move(event));
}

awaitable<void> Users::HandleChatState(Node node) {
  store::Device& device = client_.device();
  Result<events::ChatPresence> parsed =
      ParseChatState(node, device.GetJID(), device.GetLID(), *log_);
  if (!parsed) {
    log_->Warnf("Failed to parse chat state update: {}", parsed.error());
    co_return;
  }
  auto event = std::make_shared<events::ChatPresence>(std::move(*parsed));
  co_await Raise(std::move(event));
}

awaitable<void> Users::HandleCallEvent(Node node) {
  PendingAck ack = ArrangeAck(node);
  co_await Raise(ParseCallEvent(node));
  ack.Finish(client_.background_ctx());
}

// --- tokens ---

awaitable<JID> Users::ResolveTCTokenStorageLID(Ctx ctx, JID jid) {
  JID user = NonAD(jid);
  store::Device& device = client_.device();
  if (user.server == kPhoneServer && device.lids) {
    Result<JID> lid = device.lids->GetLIDForPN(ctx, user);
    if (!lid) {
      log_->Debugf("Failed to resolve LID for tctoken JID {}: {}", user.String(), lid.error());
    } else if (!lid->IsEmpty()) {
      co_return NonAD(*lid);
    }
  }
  co_return user;
}

awaitable<Result<Bytes>> Users::EnsureTCToken(Ctx ctx, JID jid) {
  store::Device& device = client_.device();
  if (!device.id) co_return Unexpected(kErrNoDeviceJID);
  DeleteExpiredPrivacyTokens();
  if (!device.privacy_tokens) co_return Bytes{};
  JID key = co_await ResolveTCTokenStorageLID(ctx, jid);
  auto stored = device.privacy_tokens->GetPrivacyToken(ctx, key);
  if (!stored) co_return Unexpected(Errorf("failed to get privacy token: {}", stored.error()));
  if (!*stored) co_return Bytes{};
  const store::PrivacyToken& token = **stored;
  TokenTime now_t = now();
  // An empty token still tells when this account last issued its own.
  tc_sender_ts_.ValidateAndSet(key, token.sender_timestamp, now_t);
  if (token.token.empty() || IsTCTokenExpired(token.timestamp, now_t)) co_return Bytes{};
  co_return token.token;
}

awaitable<void> Users::AfterDirectSend(Ctx ctx, JID jid) {
  if (!ShouldSendTCTokenInChatAction(jid)) co_return;
  JID key = co_await ResolveTCTokenStorageLID(ctx, jid);
  TokenTime now_t = now();
  if (!ShouldSendNewTCToken(tc_sender_ts_.Get(key), now_t)) co_return;
  // Recorded before the task runs, so that a second send in the same week
  // does not issue a second token while the first is on its way.
  tc_sender_ts_.Set(key, now_t, now_t);
  client_.Go("issue privacy token", IssuePrivacyTokenAndSave(key, now_t));
}

awaitable<void> Users::IssuePrivacyTokenAndSave(JID jid, TokenTime t) {
  Ctx ctx = client_.background_ctx();
  InfoQuery q{.ns = "privacy", .type = "set", .to = kServerAddress,
              .content = Nodes{BuildPrivacyTokenIssueNode(jid, t)}};
  Result<Node> answer = co_await client_.SendIQ(ctx, std::move(q));
  if (!answer) {
    log_->Warnf("Failed to issue privacy token for {}: {}", jid.String(), answer.error());
    co_return;
  }
  tc_sender_ts_.Set(jid, t, now());
  store::Device& device = client_.device();
  if (!device.privacy_tokens) co_return;
  auto stored = device.privacy_tokens->GetPrivacyToken(ctx, NonAD(jid));
  if (!stored) {
    log_->Warnf("Failed to load tctoken while persisting sender timestamp for {}: {}",
                jid.String(), stored.error());
    co_return;
  }
  if (!*stored || (*stored)->token.empty()) co_return;
  store::PrivacyToken token = **stored;
  token.sender_timestamp = t;
  std::vector<store::PrivacyToken> one{std::move(token)};
  if (Error err = device.privacy_tokens->PutPrivacyTokens(ctx, one)) {
    log_->Warnf("Failed to persist privacy token sender timestamp for {}: {}", jid.String(), err);
  }
}

void Users::DeleteExpiredPrivacyTokens() {
  TokenTime now_t = now();
  if (tc_prune_running_) return;
  if (tc_last_db_prune_ != TokenTime{} && now_t - tc_last_db_prune_ <= std::chrono::hours(24)) return;
  if (!client_.device().privacy_tokens) return;
  tc_last_db_prune_ = now_t;
  tc_prune_running_ = true;
  client_.Go("prune privacy tokens", [](Users* self, TokenTime cutoff) -> awaitable<void> {
    auto done = [self] { self->tc_prune_running_ = false; };
    auto store = self->client_.device().privacy_tokens;
    Result<std::int64_t> removed =
        store->DeleteExpiredPrivacyTokens(self->client_.background_ctx(), cutoff);
    if (!removed) {
      self->log_->Warnf("Failed to remove expired tctokens from DB: {}", removed.error());
    } else if (*removed > 0) {
      self->log_->Infof("Removed {} expired tctokens from DB", *removed);
    }
    done();
    co_return;
  }(this, TCTokenCutoff(now_t)));
}

awaitable<Bytes> Users::GenerateCsToken(Ctx ctx, JID jid) {
  if (!ShouldSendTCTokenInChatAction(jid)) co_return Bytes{};
  store::Device& device = client_.device();
  if (!device.nct_salt) co_return Bytes{};
  auto salt = device.nct_salt->GetNCTSalt(ctx);
  if (!salt) {
    log_->Debugf("Failed to load NCT salt for cstoken: {}", salt.error());
    co_return Bytes{};
  }
  if (!*salt || (*salt)->empty()) co_return Bytes{};
  JID lid = NonAD(jid);
  if (lid.server == kPhoneServer) {
    if (!device.lids) co_return Bytes{};
    Result<JID> found = device.lids->GetLIDForPN(ctx, lid);
    if (!found) {
      log_->Debugf("Failed to resolve LID for cstoken JID {}: {}", lid.String(), found.error());
      co_return Bytes{};
    }
    if (found->IsEmpty()) co_return Bytes{};
    lid = NonAD(*found);
  }
  co_return ComputeCSToken(**salt, lid);
}

awaitable<void> Users::StoreNCTSalt(Ctx ctx, Bytes salt) {
  store::Device& device = client_.device();
  if (salt.empty() || !device.nct_salt) co_return;
  if (Error err = device.nct_salt->PutNCTSalt(ctx, salt)) {
    log_->Warnf("Failed to store NCT salt: {}", err);
    co_return;
  }
  log_->Debugf("Stored new NCT salt");
}

awaitable<void> Users::ClearNCTSalt(Ctx ctx) {
  store::Device& device = client_.device();
  if (!device.nct_salt) co_return;
  log_->Debugf("Clearing NCT salt");
  if (Error err = device.nct_salt->DeleteNCTSalt(ctx)) log_->Warnf("Failed to clear NCT salt: {}", err);
}

// --- notifications ---

void Users::SetNotificationHook(std::string type, NotificationHook hook) {
  notification_hooks_[std::move(type)] = std::move(hook);
}

void Users::SendAckInTask(Node node) {
  Node ack = BuildNotificationAck(node, 0);
  client_.Go("ack", [](Client* client, Node ack) -> awaitable<void> {
    if (Error err = co_await client->SendNode(client->background_ctx(), std::move(ack))) {
      client->log()->Warnf("Failed to send acknowledgement: {}", err);
    }
  }(&client_, std::move(ack)));
}

Users::PendingAck Users::ArrangeAck(const Node& node) {
  PendingAck ack;
  ack.users = this;
  if (client_.options.synchronous_ack) {
    ack.node = node;
  } else {
    SendAckInTask(node);
  }
  return ack;
}

void Users::SetCheckedNotificationHook(std::string type, CheckedNotificationHook hook) {
  checked_notification_hooks_[std::move(type)] = std::move(hook);
}

awaitable<void> Users::HandleNotification(Node node) {
  PendingAck ack = ArrangeAck(node);
  std::string type = node.AttrGetter().OptionalString("type");
  if (!type.empty()) co_await RouteNotification(std::move(node), std::move(type), ack);
  ack.Finish(client_.background_ctx());
}

awaitable<void> Users::RouteNotification(Node node, std::string type, PendingAck& ack) {
  // Rows that run on a task of their own: the handler task goes on with the
  // next stanza meanwhile.
  auto in_task = [this](const char* name, awaitable<void> task) { client_.Go(name, std::move(task)); };
  if (type == "encrypt") {
    in_task("encrypt notification", HandleEncryptNotification(std::move(node)));
  } else if (type == "account_sync") {
    in_task("account sync notification", HandleAccountSyncNotification(std::move(node)));
  } else if (type == "devices") {
    co_await HandleDeviceNotification(std::move(node));
  } else if (type == "fbid:devices") {
    co_await HandleFBIDDeviceNotification(std::move(node));
  } else if (type == "picture") {
    for (events::Picture& p : ParsePictureNotification(node, *log_)) {
      co_await Raise(std::make_shared<events::Picture>(std::move(p)));
    }
  } else if (type == "status") {
    Result<events::UserAbout> about = ParseStatusNotification(node);
    if (!about) {
      log_->Warnf("{}", about.error());
    } else {
      co_await Raise(std::make_shared<events::UserAbout>(std::move(*about)));
    }
  } else if (type == "newsletter") {
    co_await Raise(std::make_shared<events::NewsletterLiveUpdate>(ParseNewsletterLiveUpdate(node, *log_)));
  } else if (type == "mex") {
    co_await HandleMexNotification(std::move(node));
  } else if (type == "privacy_token") {
    co_await HandlePrivacyTokenNotification(std::move(node));
  } else if (type == "business") {
    // Nothing to do, and nothing worth a log line.
  } else if (auto checked = checked_notification_hooks_.find(type);
             checked != checked_notification_hooks_.end()) {
    if (co_await checked->second(std::move(node))) ack.cancelled = true;
  } else if (auto hook = notification_hooks_.find(type); hook != notification_hooks_.end()) {
    // Rows whose feature registered its handler: "server_sync" and the
    // pairing rows run on a task of their own, the others here.
    if (type == "server_sync" || type == "link_code_companion_reg" || type == "crsc_continuation") {
      in_task("notification", hook->second(std::move(node)));
    } else {
      co_await hook->second(std::move(node));
    }
  } else if (type == "server_sync" || type == "w:gp2" || type == "mediaretry" ||
             type == "link_code_companion_reg" || type == "crsc_continuation" ||
             type == "passkey_prologue_request") {
    // Known rows whose handler is not installed on this client.
    log_->Debugf("No handler installed for {} notification", type);
  } else {
    log_->Debugf("Unhandled notification with type {}", type);
  }
}

awaitable<void> Users::HandleEncryptNotification(Node node) {
  auto ag = node.AttrGetter();
  JID from = ag.JID("from");
  if (!ag.OK()) {
    log_->Warnf("Failed to parse encrypt notification: {}", ag.Error());
    co_return;
  }
  if (from == kServerAddress) {
    auto [count, has_count] = node.GetOptionalChildByTag("count");
    auto cag = count.AttrGetter();
    std::int64_t value = cag.Int("value");
    if (!has_count || !cag.OK()) {
      log_->Warnf("Didn't get number of OTKs left in encryption notification {}", node.String());
      co_return;
    }
    log_->Infof("Got prekey count from server: {}", value);
    if (value < 5 && upload_prekeys_) co_await upload_prekeys_();
    co_return;
  }
  auto [identity, has_identity] = node.GetOptionalChildByTag("identity");
  (void)identity;
  if (!has_identity) {
    log_->Debugf("Got unknown encryption notification from server: {}", node.String());
    co_return;
  }
  Ctx ctx = client_.background_ctx();
  log_->Debugf("Got identity change for {}: {}, deleting all identities/sessions for that number",
               from.String(), node.String());
  co_await DeleteIdentityChangeState(ctx, from);
  // The contact's new key does not change what we issued to it: a token
  // issued this period is issued again so that it stays valid for them.
  JID key = co_await ResolveTCTokenStorageLID(ctx, from);
  if (auto* tokens = client_.device().privacy_tokens.get()) {
    auto stored = tokens->GetPrivacyToken(ctx, key);
    if (!stored) {
      log_->Warnf("Failed to load tctoken for identity change re-issue {}: {}", key.String(),
                  stored.error());
    } else if (*stored) {
      TokenTime now_t = now();
      TokenTime sent = (*stored)->sender_timestamp;
      if (tc_sender_ts_.ValidateAndSet(key, sent, now_t) && tc_sender_ts_.Get(key) != TokenTime{}) {
        log_->Debugf("Identity changed for {}, re-issuing tctoken", from.String());
        client_.Go("re-issue privacy token", IssuePrivacyTokenAndSave(key, now_t));
      }
    }
  }
  // Raised as the message receive feature defines it; its fields are filled
  // there (JID, Timestamp, Implicit).
  co_await Raise(std::make_shared<events::IdentityChange>());
}

awaitable<void> Users::DeleteIdentityChangeState(Ctx ctx, JID person) {
  store::Device& device = client_.device();
  JID counterpart;
  if (device.lids) {
    const bool is_lid = person.server == kLidServer || person.server == kHostedLidServer;
    Result<JID> other = is_lid ? device.lids->GetPNForLID(ctx, NewJID(person.user, kLidServer))
                               : device.lids->GetLIDForPN(ctx, NewJID(person.user, kPhoneServer));
    if (!other) {
      log_->Warnf("Failed to resolve alternate JID for identity change from {}: {}",
                  person.String(), other.error());
    } else {
      counterpart = *other;
    }
  }
  for (const std::string& name : IdentityChangeSignalUsers(person, counterpart)) {
    if (device.identities) {
      if (Error err = device.identities->DeleteAllIdentities(ctx, name)) {
        log_->Warnf("Failed to delete identities for {} after identity change from {}: {}", name,
                    person.String(), err);
      }
    }
    if (device.sessions) {
      if (Error err = device.sessions->DeleteAllSessions(ctx, name)) {
        log_->Warnf("Failed to delete sessions for {} after identity change from {}: {}", name,
                    person.String(), err);
      }
    }
  }
  co_return;
}

awaitable<void> Users::HandleDeviceNotification(Node node) {
  Result<AsyncMutex::Guard> guard = co_await device_cache_lock_.Lock(client_.background_ctx());
  if (!guard) co_return;
  std::optional<std::pair<JID, JID>> pair = ApplyDeviceNotification(device_cache_, node, *log_);
  if (pair && !pair->second.IsEmpty()) {
    client_.StoreLIDPNMapping(client_.background_ctx(), pair->first, pair->second);
  }
}

awaitable<void> Users::HandleFBIDDeviceNotification(Node node) {
  Result<AsyncMutex::Guard> guard = co_await device_cache_lock_.Lock(client_.background_ctx());
  if (!guard) co_return;
  ApplyFBIDDeviceNotification(device_cache_, node, *log_);
}

awaitable<void> Users::HandleAccountSyncNotification(Node node) {
  for (const Node& child : node.GetChildren()) {
    if (child.tag == "devices") {
      co_await HandleOwnDeviceNotification(node, child);
    } else if (child.tag == "picture") {
      auto event = std::make_shared<events::Picture>();
      event->jid = NonAD(client_.device().GetJID());
      event->timestamp = node.AttrGetter().OptionalUnixTime("t");
      co_await Raise(std::move(event));
    } else if (child.tag == "privacy") {
      co_await HandlePrivacySettingsNotification(child);
    } else if (child.tag == "blocklist") {
      Result<events::Blocklist> list = ParseBlocklist(child, *log_);
      if (!list) {
        log_->Warnf("Failed to parse blocklist notification: {}", list.error());
      } else {
        co_await Raise(std::make_shared<events::Blocklist>(std::move(*list)));
      }
    } else {
      log_->Debugf("Unhandled account sync item {}", child.tag);
    }
  }
}

awaitable<void> Users::HandleOwnDeviceNotification(Node node, Node devices) {
  Result<AsyncMutex::Guard> guard = co_await device_cache_lock_.Lock(client_.background_ctx());
  if (!guard) co_return;
  store::Device& device = client_.device();
  if (!device.id) {
    log_->Debugf("Ignoring own device change notification, session was deleted");
    co_return;
  }
  JID sender = node.AttrGetter().OptionalJIDOrEmpty("from");
  ApplyOwnDeviceNotification(device_cache_, sender, devices, *device.id, device.lid, *log_);
}

awaitable<void> Users::HandlePrivacyTokenNotification(Node node) {
  store::Device& device = client_.device();
  if (!device.id) {
    log_->Debugf("Ignoring privacy token notification, session was deleted");
    co_return;
  }
  auto [tokens, has_tokens] = node.GetOptionalChildByTag("tokens");
  if (!has_tokens) {
    log_->Warnf("privacy_token notification didn't contain <tokens> tag");
    co_return;
  }
  auto ag = node.AttrGetter();
  JID sender = ag.JID("from");
  JID sender_lid = ag.OptionalJIDOrEmpty("sender_lid");
  if (!ag.OK()) {
    log_->Warnf("privacy_token notification didn't have a sender ({})", ag.Error());
    co_return;
  }
  Ctx ctx = client_.background_ctx();
  // Awaited into a local, not inside a conditional expression: GCC 12
  // destroys the temporaries of such an expression twice.
  JID key = NonAD(sender_lid);
  if (key.IsEmpty()) key = co_await ResolveTCTokenStorageLID(ctx, sender);
  if (!device.privacy_tokens) co_return;
  for (ReceivedPrivacyToken& received : ParsePrivacyTokens(tokens, *log_)) {
    // A zero sender time leaves the stored one as it is: the time this
    // account issued its own token survives the contact's new token.
    store::PrivacyToken token{.user = key, .token = std::move(received.token),
                              .timestamp = received.timestamp, .sender_timestamp = {}};
    std::vector<store::PrivacyToken> one{std::move(token)};
    if (Error err = device.privacy_tokens->PutPrivacyTokens(ctx, one)) {
      log_->Errorf("Failed to save privacy token from {}: {}", sender.String(), err);
    } else {
      log_->Debugf("Received privacy token from {} (ts: {})", sender.String(),
                   std::chrono::duration_cast<std::chrono::seconds>(
                       received.timestamp.time_since_epoch()).count());
    }
  }
}

awaitable<void> Users::HandleMexNotification(Node node) {
  auto t = node.AttrGetter().OptionalUnixTime("t");
  for (const Node& child : node.GetChildren()) {
    if (child.tag != "update" || child.ContentBytes() == nullptr) continue;
    Result<std::shared_ptr<events::Event>> event = ParseMexUpdate(child, t);
    if (!event) {
      log_->Warnf("Failed to unmarshal JSON in mex event: {}", event.error());
      continue;
    }
    if (*event) co_await Raise(std::move(*event));
  }
}

}  // namespace rw::client
