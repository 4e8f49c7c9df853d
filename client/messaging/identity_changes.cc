// The "encrypt" notification row (see identity_changes.h).

#include "client/messaging/identity_changes.h"

#include "client/binary/attr_utility.h"
#include "client/core/notifications.h"
#include "client/messaging/prekeys.h"
#include "client/store/device.h"
#include "client/users/notification_nodes.h"
#include "client/users/tokens.h"

namespace rw::client {

using binary::Node;

// The handler captures `this`, so this object must outlive whatever can still run the "encrypt"
// row. `log_` is a reference taken from `core`, which has to live as long.
IdentityChanges::IdentityChanges(Core& core, PreKeys& prekeys, Tokens& tokens)
    : core_(core), prekeys_(prekeys), tokens_(tokens), log_(core.log()) {
  core.notifications().Register("encrypt", NotificationRun::kOwnTask, [this](Node n) {
    return HandleEncryptNotification(std::move(n));
  });
}

// The sender picks the meaning: the server address means a prekey count, any other sender an
// identity change. Neither path returns an error to the caller; problems end in a log line and an
// early return.
awaitable<void> IdentityChanges::HandleEncryptNotification(Node node) {
  auto ag = node.AttrGetter();
  JID from = ag.JID("from");
  if (!ag.OK()) {
    log_.Warnf("Failed to parse encrypt notification: {}", ag.Error());
    co_return;
  }
  if (from == kServerAddress) {
    auto [count, has_count] = node.GetOptionalChildByTag("count");
    auto cag = count.AttrGetter();
    std::int64_t value = cag.Int("value");
    // A missing <count> and an unreadable "value" leave by the same exit, so `value` is used only
    // after both checks have passed.
    if (!has_count || !cag.OK()) {
      log_.Warnf("Didn't get number of OTKs left in encryption notification {}", node.String());
      co_return;
    }
    log_.Infof("Got prekey count from server: {}", value);
    // The comparison is strict: a count equal to `kMinPreKeyCount` uploads nothing.
    if (value < kMinPreKeyCount) co_await prekeys_.UploadPreKeys(core_.background_ctx(), false);
    co_return;
  }
  auto [identity, has_identity] = node.GetOptionalChildByTag("identity");
  (void)identity;
  if (!has_identity) {
    log_.Debugf("Got unknown encryption notification from server: {}", node.String());
    co_return;
  }
  Ctx ctx = core_.background_ctx();
  log_.Debugf("Got identity change for {}: {}, deleting all identities/sessions for that number",
               from.String(), node.String());
  // Deletion is awaited before the token is issued again and the event raised, so event handlers
  // run after the delete attempts for the old identity.
  co_await DeleteIdentityChangeState(ctx, from);
  events::Time changed_at = ag.UnixTime("t");
  co_await tokens_.ReissueAfterIdentityChange(ctx, from);
  // A bad "t" is noticed only here. By then the state is deleted and the token step has run, so a
  // malformed timestamp costs the event but not the cleanup.
  if (!ag.OK()) {
    log_.Warnf("Failed to parse identity change notification from {}: {}", from.String(),
               ag.Error());
    co_return;
  }
  // Explicit: the server told us, no message of theirs failed to decrypt.
  events::IdentityChange event;
  event.jid = from;
  event.timestamp = changed_at;
  event.implicit = false;
  (void)co_await core_.DispatchEvent(event);
}

awaitable<void> IdentityChanges::DeleteIdentityChangeState(Ctx ctx, JID person) {
  store::Device& device = core_.device();
  JID counterpart;
  {
    const bool is_lid = person.server == kLidServer || person.server == kHostedLidServer;
    // The lookup key is rebuilt from the user part and the plain server, which drops any device
    // and maps a hosted address onto its ordinary form.
    Result<JID> other = is_lid ? device.lids->GetPNForLID(ctx, NewJID(person.user, kLidServer))
                               : device.lids->GetLIDForPN(ctx, NewJID(person.user, kPhoneServer));
    // A failed lookup leaves `counterpart` empty and does not stop the work: the loop below still
    // runs for the names derived from `person`.
    if (!other) {
      log_.Warnf("Failed to resolve alternate JID for identity change from {}: {}",
                  person.String(), other.error());
    } else {
      counterpart = *other;
    }
  }
  for (const std::string& name : IdentityChangeSignalUsers(person, counterpart)) {
    // Each deletion is tried on its own. A failure is logged and the loop goes on, so one store
    // error does not keep the sessions or the other names from being handled.
    if (Error err = device.identities->DeleteAllIdentities(ctx, name)) {
      log_.Warnf("Failed to delete identities for {} after identity change from {}: {}", name,
                 person.String(), err);
    }
    if (Error err = device.sessions->DeleteAllSessions(ctx, name)) {
      log_.Warnf("Failed to delete sessions for {} after identity change from {}: {}", name,
                 person.String(), err);
    }
  }
  co_return;
}

}  // namespace rw::client
