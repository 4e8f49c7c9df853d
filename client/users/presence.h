#ifndef RW_CLIENT_USERS_PRESENCE_H_
#define RW_CLIENT_USERS_PRESENCE_H_

// Presence and privacy: the account's own presence (and with it whether
// delivery receipts say "inactive"), its cached privacy settings, who sees
// its status, and the `presence`, `chatstate` and `call` stanzas of others.
// The stanza builders and parsers are in presence_nodes.h.
//
// One Presence belongs to one client and lives as long as it, on the
// client's executor.

#include <memory>
#include <string>
#include <vector>

#include "client/binary/node.h"
#include "client/core/core.h"
#include "client/types/jid.h"
#include "client/users/presence_nodes.h"
#include "common/async.h"
#include "common/ctx.h"
#include "common/result.h"

namespace rw::client {

inline const Error kErrNonStatusBroadcast =
    Error::New("sending to non-status broadcast lists is not yet supported");

class Presence {
 public:
  // Registers the stanza handlers of `presence`, `chatstate` and `call`.
  explicit Presence(Core& core);
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  // <presence type name/>; "available" also sends the unified-session
  // stanza and turns active receipts on, any other state turns them off.
  // Errors: kErrPresenceWithoutPushName, the send's.
  awaitable<Error> SendPresence(Ctx ctx, std::string state);
  // Our typing state in `chat` ("composing" or "paused"; `media` "audio"
  // while recording). Errors: BuildChatStateNode's, the send's.
  awaitable<Error> SendChatPresence(Ctx ctx, JID chat, std::string state, std::string media);
  // Set by SendPresence("available"), cleared by any other presence: a
  // delivery receipt is then plain, otherwise "inactive".
  bool send_active_receipts() const { return send_active_receipts_; }

  // The cached settings, or a fresh query (ignore_cache, or none cached).
  awaitable<Result<PrivacySettings>> TryFetchPrivacySettings(Ctx ctx, bool ignore_cache);
  // Never fails: empty settings when they cannot be had.
  awaitable<PrivacySettings> GetPrivacySettings(Ctx ctx);
  // The "privacy" child of an "account_sync" notification: the cached
  // settings are updated and a PrivacySettings event raised.
  awaitable<void> HandlePrivacySettingsNotification(binary::Node privacy);

  // Who sees status updates; a 404 gives the built-in default.
  awaitable<Result<std::vector<StatusPrivacy>>> GetStatusPrivacy(Ctx ctx);
  awaitable<Result<std::vector<JID>>> GetStatusBroadcastRecipients(Ctx ctx);
  // The status recipients plus this account. Errors: kErrNonStatusBroadcast,
  // kErrNoDeviceJID, "failed to get status privacy: ...".
  awaitable<Result<std::vector<JID>>> GetBroadcastListParticipants(Ctx ctx, JID broadcast);

 private:
  awaitable<void> HandlePresence(binary::Node node);
  awaitable<void> HandleChatState(binary::Node node);
  awaitable<void> HandleCallEvent(binary::Node node);
  awaitable<void> Raise(std::shared_ptr<events::Event> event);

  Core& core_;
  Logger& log_;
  // Whole copies are swapped in: a reader never sees a half-updated value.
  std::shared_ptr<const PrivacySettings> privacy_settings_;
  bool send_active_receipts_ = false;
};

}  // namespace rw::client

#endif  // RW_CLIENT_USERS_PRESENCE_H_
