#ifndef RW_CLIENT_USERS_NOTIFICATION_NODES_H_
#define RW_CLIENT_USERS_NOTIFICATION_NODES_H_

// Server notifications: the pure halves. The acknowledgement stanza, the
// parsers of each notification type that raises an event, the device-list
// changes applied to the device cache, and the names whose Signal state goes
// when a contact's identity changes. client/notification.cc routes, stores
// and raises.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/binary/node.h"
#include "client/core/events.h"
#include "client/types/jid.h"
#include "client/users/usync_nodes.h"
#include "common/log.h"
#include "common/result.h"

namespace rw::client {


// The Signal address users of `person` and of its phone/LID counterpart (may
// be empty) whose identities and sessions are deleted when the person's
// identity changes: a LID user gives "user_1" and "user_129", a phone user
// "user" and "user_128", another address its SignalAddressUser(). Runs of the
// same name are collapsed.
std::vector<std::string> IdentityChangeSignalUsers(const JID& person, const JID& counterpart);

// One Picture per `add`/`set`/`delete` child of
//   <notification type="picture" t><set jid [author] id/>...</notification>;
// children missing a required attribute are logged and skipped.
std::vector<events::Picture> ParsePictureNotification(const binary::Node& node, Logger& log);

// <notification type="status" from t><set>about text</set></notification>.
// Errors: "Status notifcation did not contain child with tag 'set'", "Set
// status notification has unexpected content (<type>)", the attribute errors.
Result<events::UserAbout> ParseStatusNotification(const binary::Node& node);

// <blocklist [action] dhash [prev_dhash]><item jid action/>...</blocklist>;
// children without jid and action are logged and left out. Error: the
// attribute errors of a missing dhash.
Result<events::Blocklist> ParseBlocklist(const binary::Node& node, Logger& log);

// A privacy token carried by a `privacy_token` notification.
struct ReceivedPrivacyToken {
  Bytes token;
  std::chrono::system_clock::time_point timestamp{};
};
// The trusted-contact tokens of <tokens><token type="trusted_contact" t>bytes</token>...</tokens>;
// other tags, types and non-byte contents are logged and skipped. A token
// missing attributes is logged and kept.
std::vector<ReceivedPrivacyToken> ParsePrivacyTokens(const binary::Node& tokens, Logger& log);

// <notification type="newsletter" from t>[<live_updates>]<message server_id id type t>
//   [<plaintext>bytes</plaintext>] [<reactions><reaction code count/>...</reactions>]
//   [<views_count count/>]</message>...</notification>
events::NewsletterLiveUpdate ParseNewsletterLiveUpdate(const binary::Node& node, Logger& log);

// The event of one `update` child of a `mex` notification, whose bytes are
// {"data": {<one of the newsletter join/leave/mute keys or the reach-out
// time-lock key>: {...}}}; nothing when no known key is present. Errors:
// "failed to parse mex update JSON: ...".
Result<std::shared_ptr<events::Event>> ParseMexUpdate(const binary::Node& update,
                                                      std::chrono::system_clock::time_point t);

// Applies a "devices" notification of another user to `cache`:
//   <notification type="devices" from [lid]><add|remove|update device_hash [device_lid_hash]>
//     <device jid [lid]/></...>...</notification>
// A list whose recomputed hash differs from the server's is dropped. Returns
// (from, lid) for the caller to record the pair; nothing when `from` is
// missing.
std::optional<std::pair<JID, JID>> ApplyDeviceNotification(DeviceCache& cache,
                                                            const binary::Node& node, Logger& log);

// Applies a Messenger account's device list ("fbid:devices"): the `devices`
// child with its `dhash`, stored under `from`.
void ApplyFBIDDeviceNotification(DeviceCache& cache, const binary::Node& node, Logger& log);

// Applies this account's own device list from an "account_sync" `devices`
// child (<devices dhash><device jid/>...</devices>) sent by `sender`, with our
// phone-number and LID addresses.
void ApplyOwnDeviceNotification(DeviceCache& cache, const JID& sender, const binary::Node& devices,
                                const JID& own_pn, const JID& own_lid, Logger& log);

}  // namespace rw::client

#endif  // RW_CLIENT_USERS_NOTIFICATION_NODES_H_
