// Presence and privacy (see presence.h).

#include "client/users/presence.h"

#include <algorithm>

#include "client/binary/attr_utility.h"
#include "client/core/errors.h"
#include "client/store/device.h"

namespace rw::client {

using binary::Node;
using binary::Nodes;

namespace {

JID NonAD(const JID& jid) { return jid.ToNonAD(); }

}  // namespace

// The handlers capture this object, so it has to live as long as the core can deliver stanzas.
// Each node is moved into the handler's parameter, which the coroutine frame owns, so parsing does
// not depend on the dispatcher's copy.
Presence::Presence(Core& core) : core_(core), log_(core.log()) {
  core.SetNodeHandler("presence", [this](Node n) { return HandlePresence(std::move(n)); });
  core.SetNodeHandler("chatstate", [this](Node n) { return HandleChatState(std::move(n)); });
  core.SetNodeHandler("call", [this](Node n) { return HandleCallEvent(std::move(n)); });
}

// DispatchEvent gets a reference, so the shared pointer is taken by value: the coroutine frame
// then keeps the event alive until the dispatch finishes. The dispatch result is dropped on
// purpose of the cast.
awaitable<void> Presence::Raise(std::shared_ptr<events::Event> event) {
  (void)co_await core_.DispatchEvent(*event);
}

awaitable<Error> Presence::SendPresence(Ctx ctx, std::string state) {
  const std::string& push_name = core_.device().push_name;
  // Checked before anything is changed: without a push name no session stanza is started and the
  // receipt flag keeps its value.
  if (push_name.empty()) co_return kErrPresenceWithoutPushName;
  if (state == "available") {
    // Runs as a task of its own, so the presence stanza does not wait for it and its outcome does
    // not reach the caller.
    core_.Go("unified session", core_.SendUnifiedSession());
    send_active_receipts_ = true;
  } else {
    send_active_receipts_ = false;
  }
  // The receipt flag was set before this send, so it follows the requested state even when the
  // send returns an error.
  Error err = co_await core_.SendNode(ctx, BuildPresenceNode(state, push_name));
  co_return err;
}

awaitable<Error> Presence::SendChatPresence(Ctx ctx, JID chat, std::string state,
                                            std::string media) {
  Result<Node> node = BuildChatStateNode(chat, state, media);
  // A bad state or media value ends here, before anything goes out.
  if (!node) co_return node.error();
  co_return co_await core_.SendNode(ctx, std::move(*node));
}

awaitable<Result<PrivacySettings>> Presence::TryFetchPrivacySettings(Ctx ctx, bool ignore_cache) {
  // A copy of the cached value is returned, so the caller may change it freely, as
  // HandlePrivacySettingsNotification does.
  if (!ignore_cache && privacy_settings_) co_return *privacy_settings_;
  InfoQuery q{.ns = "privacy", .type = "get", .to = kServerAddress,
              .content = Nodes{Node{"privacy", {}, {}}}};
  Result<Node> answer = co_await core_.SendIQ(ctx, std::move(q));
  if (!answer) co_return Unexpected(answer.error());
  auto [privacy, ok] = answer->GetOptionalChildByTag("privacy");
  // An answer without the child is an error and leaves an earlier cached value in place.
  if (!ok) {
    co_return Unexpected(MakeElementMissingError("privacy", "response to privacy settings query"));
  }
  // Starts from blank settings, not from the cache: a category absent from the answer ends up
  // empty instead of keeping an old value. The change flags returned by ApplyPrivacySettings are
  // of no use here and are dropped.
  PrivacySettings settings;
  ApplyPrivacySettings(privacy, settings);
  privacy_settings_ = std::make_shared<const PrivacySettings>(settings);
  co_return settings;
}

awaitable<PrivacySettings> Presence::GetPrivacySettings(Ctx ctx) {
  Result<PrivacySettings> settings = co_await TryFetchPrivacySettings(ctx, false);
  if (!settings) {
    log_.Errorf("Failed to fetch privacy settings: {}", settings.error());
    co_return PrivacySettings{};
  }
  co_return *settings;
}

// Lays the notification's categories over the cached settings, querying first when nothing is
// cached. With last "all" and status "contacts" cached, a notification carrying last "none" gives
// last "none" and status "contacts", and flags the last-seen setting alone.
awaitable<void> Presence::HandlePrivacySettingsNotification(Node privacy) {
  log_.Debugf("Parsing privacy settings change notification");
  Result<PrivacySettings> settings = co_await TryFetchPrivacySettings(core_.background_ctx(), false);
  if (!settings) {
    log_.Errorf("Failed to fetch privacy settings when handling change: {}", settings.error());
    co_return;
  }
  auto event = std::make_shared<events::PrivacySettings>(ApplyPrivacySettings(privacy, *settings));
  // Replaced before the event is raised: ApplyPrivacySettings puts flags in the event, not values,
  // so a handler that asks for the settings must already find the new ones.
  privacy_settings_ = std::make_shared<const PrivacySettings>(*settings);
  co_await Raise(std::move(event));
}

awaitable<Result<std::vector<StatusPrivacy>>> Presence::GetStatusPrivacy(Ctx ctx) {
  InfoQuery q{.ns = "status", .type = "get", .to = kServerAddress,
              .content = Nodes{Node{"privacy", {}, {}}}};
  Result<Node> answer = co_await core_.SendIQ(ctx, std::move(q));
  if (!answer) {
    // Having no status privacy stored is a normal answer, not a failure; other errors go back to
    // the caller.
    if (answer.error().Is(kErrIQItemNotFound)) co_return DefaultStatusPrivacy();
    co_return Unexpected(answer.error());
  }
  co_return ParseStatusPrivacy(*answer);
}

awaitable<Result<std::vector<JID>>> Presence::GetStatusBroadcastRecipients(Ctx ctx) {
  Result<std::vector<StatusPrivacy>> privacy = co_await GetStatusPrivacy(ctx);
  if (!privacy) co_return Unexpected(Errorf("failed to get status privacy: {}", privacy.error()));
  // Safe to take without a check because ParseStatusPrivacy and DefaultStatusPrivacy both return
  // at least one entry. ParseStatusPrivacy also moves the entry marked default to the front, and
  // the entries behind it are not consulted.
  const StatusPrivacy& first = privacy->front();
  if (first.type == "whitelist") co_return first.list;
  store::Device& device = core_.device();
  std::vector<JID> out;
  auto contacts = device.contacts->GetAllContacts(ctx);
  if (!contacts) co_return Unexpected(Errorf("failed to get contact list from db: {}", contacts.error()));
  // The remaining types start from the contact store. With contacts A and C named, B without a
  // full name, and a blacklist holding C, the result is A alone.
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

awaitable<Result<std::vector<JID>>> Presence::GetBroadcastListParticipants(Ctx ctx, JID broadcast) {
  if (broadcast != kStatusBroadcastAddress) co_return Unexpected(kErrNonStatusBroadcast);
  Result<std::vector<JID>> list = co_await GetStatusBroadcastRecipients(ctx);
  if (!list) co_return Unexpected(list.error());
  if (!core_.device().id) co_return Unexpected(kErrNoDeviceJID);
  JID own = NonAD(*core_.device().id);
  // Compares the user part alone, so an entry for this account under another device or server also
  // counts and no second one is added.
  bool present = std::any_of(list->begin(), list->end(),
                             [&own](const JID& j) { return j.user == own.user; });
  if (!present) list->push_back(own);
  co_return list;
}

awaitable<void> Presence::HandlePresence(Node node) {
  Result<events::Presence> parsed = ParsePresence(node, log_);
  if (!parsed) {
    log_.Warnf("Error parsing presence event: {}", parsed.error());
    co_return;
  }
  auto event = std::make_shared<events::Presence>(std::move(*parsed));
  co_await Raise(std::move(event));
}

awaitable<void> Presence::HandleChatState(Node node) {
  // The account's own addresses are needed to tell its other devices' typing from a contact's.
  store::Device& device = core_.device();
  Result<events::ChatPresence> parsed =
      ParseChatState(node, device.GetJID(), device.GetLID(), log_);
  if (!parsed) {
    log_.Warnf("Failed to parse chat state update: {}", parsed.error());
    co_return;
  }
  auto event = std::make_shared<events::ChatPresence>(std::move(*parsed));
  co_await Raise(std::move(event));
}

awaitable<void> Presence::HandleCallEvent(Node node) {
  // Acknowledged at once, or with synchronous acks once the event is handled.
  const bool sync = core_.options().synchronous_ack;
  // Passes a copy, because the node is still parsed below.
  if (!sync) core_.SendAckInTask(node, 0);
  co_await Raise(ParseCallEvent(node));
  // When the client was stopped while the event was being handled, no acknowledgement is sent.
  // This is the last use of the node, so it can be moved.
  if (sync && !core_.background_ctx().Err()) core_.SendAckInTask(std::move(node), 0);
}

}  // namespace rw::client
