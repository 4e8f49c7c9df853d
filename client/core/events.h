#ifndef RW_CLIENT_CORE_EVENTS_H_
#define RW_CLIENT_CORE_EVENTS_H_

// The events a Client hands to its event handlers. Each is a plain record
// derived from Event; a handler tells them apart with As<T>(). The fields of an
// event are those its raiser fills: the connection events here, the others
// with the feature that raises them (pairing, receive, receipts, groups, ...).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/binary/node.h"
#include "client/types/group.h"
#include "client/types/jid.h"
#include "client/types/message.h"
#include "common/bytes.h"
#include "common/error.h"

// The protobuf messages events carry, declared here so that this header stays
// free of generated code; include client/proto/e2e.pb.h (web.pb.h) to read them.
namespace WAWebProtobufsE2E {
class Message;
}
namespace WAWebProtobufsWeb {
class WebMessageInfo;
}
namespace WAWebProtobufSyncAction {
class SyncActionValue;
}
namespace WAWebProtobufsHistorySync {
class HistorySync;
}
namespace WAWebProtobufsE2E {
class HistorySyncNotification;
}

namespace rw::client::events {

using Time = std::chrono::system_clock::time_point;

// Base of every event. Events are passed by reference to the handlers and
// must not be kept beyond the call unless copied.
struct Event {
  virtual ~Event() = default;
  // The event's type name, as logs print it ("events.Connected").
  virtual std::string_view TypeName() const = 0;
};

// The event as T, or nullptr when it is another type.
template <class T>
const T* As(const Event& e) {
  return dynamic_cast<const T*>(&e);
}

#define RW_EVENT_NAME(T) \
  std::string_view TypeName() const override { return "events." #T; }

// Why the server refused a login. The text form is "<code>: <description>".
struct ConnectFailureReason {
  int code = 0;
  static constexpr int kLoggedOut = 401;
  static constexpr int kTempBanned = 402;
  static constexpr int kMainDeviceGone = 403;
  static constexpr int kClientOutdated = 405;
  static constexpr int kUnknownLogout = 406;
  static constexpr int kBadUserAgent = 409;
  static constexpr int kCATExpired = 413;
  static constexpr int kCATInvalid = 414;
  static constexpr int kInternalServerError = 500;
  static constexpr int kServiceUnavailable = 503;
  // 401, 403 and 406: the device is no longer linked.
  bool IsLoggedOut() const { return code == kLoggedOut || code == kMainDeviceGone || code == kUnknownLogout; }
  std::string String() const;
  friend bool operator==(const ConnectFailureReason&, const ConnectFailureReason&) = default;
};

// Why the account is temporarily banned. The text form is "<code>: <description>".
struct TempBanReason {
  int code = 0;
  std::string String() const;
  friend bool operator==(const TempBanReason&, const TempBanReason&) = default;
};

// A duration as "24h0m0s": hours, minutes and seconds with unit letters.
std::string FormatDuration(std::chrono::seconds d);

// --- connection ---

struct Connected final : Event {
  RW_EVENT_NAME(Connected)
};
struct Disconnected final : Event {
  RW_EVENT_NAME(Disconnected)
};
struct ConnectFailure final : Event {
  RW_EVENT_NAME(ConnectFailure)
  ConnectFailureReason reason;
  std::string message;
  binary::Node raw;
};
struct LoggedOut final : Event {
  RW_EVENT_NAME(LoggedOut)
  bool on_connect = false;  // from a `failure` at login rather than a stream error
  ConnectFailureReason reason;
};
struct TemporaryBan final : Event {
  RW_EVENT_NAME(TemporaryBan)
  TempBanReason code;
  std::chrono::seconds expire{0};
  // "You've been temporarily banned: <reason>. The ban expires in <duration>",
  // without the second sentence when `expire` is zero.
  std::string String() const;
};
struct ClientOutdated final : Event {
  RW_EVENT_NAME(ClientOutdated)
};
struct StreamReplaced final : Event {
  RW_EVENT_NAME(StreamReplaced)
};
struct StreamError final : Event {
  RW_EVENT_NAME(StreamError)
  std::string code;
  binary::Node raw;
};
struct ManualLoginReconnect final : Event {
  RW_EVENT_NAME(ManualLoginReconnect)
};
struct CATRefreshError final : Event {
  RW_EVENT_NAME(CATRefreshError)
  Error error;
};
struct KeepAliveTimeout final : Event {
  RW_EVENT_NAME(KeepAliveTimeout)
  int error_count = 0;
  Time last_success{};
};
struct KeepAliveRestored final : Event {
  RW_EVENT_NAME(KeepAliveRestored)
};
struct OfflineSyncPreview final : Event {
  RW_EVENT_NAME(OfflineSyncPreview)
  std::int64_t total = 0;
  std::int64_t app_data_changes = 0;
  std::int64_t messages = 0;
  std::int64_t notifications = 0;
  std::int64_t receipts = 0;
};
struct OfflineSyncCompleted final : Event {
  RW_EVENT_NAME(OfflineSyncCompleted)
  std::int64_t count = 0;
};
struct QRScannedWithoutMultidevice final : Event {
  RW_EVENT_NAME(QRScannedWithoutMultidevice)
};

// --- the rest of the catalogue; each feature adds the fields it fills ---

#define RW_PLAIN_EVENT(T) \
  struct T final : Event { RW_EVENT_NAME(T) };

// Messages: their records are below.
// Groups, users and the account.
// GroupInfo and JoinedGroup are below with the group records they carry.
// App state: its events are below.

#undef RW_PLAIN_EVENT

// --- pairing (client/pairing/pairing.cc) ---

// The account properties the phone sends with pair-success (the fields of the
// ClientPairingProps message).
struct ClientPairingProps {
  bool is_chat_db_lid_migrated = false;
  bool is_syncd_pure_lid_session = false;
  bool is_syncd_snapshot_recovery_enabled = false;
  bool is_hs_thumbnail_sync_enabled = false;
  Bytes subscription_sync_payload;
};

// New QR strings to show, in order; each is valid until the next one.
struct QR final : Event {
  RW_EVENT_NAME(QR)
  std::vector<std::string> codes;
};
// The phone linked this device; a reconnect as the new device follows.
struct PairSuccess final : Event {
  RW_EVENT_NAME(PairSuccess)
  JID id;
  JID lid;
  std::string business_name;
  std::string platform;
  ClientPairingProps props;
};
// A pair-success that was refused; nothing was stored.
struct PairError final : Event {
  RW_EVENT_NAME(PairError)
  JID id;
  JID lid;
  std::string business_name;
  std::string platform;
  ClientPairingProps props;
  Error error;
};
// The WebAuthn request options of a passkey assertion the server asks for.
struct WebAuthnPublicKey {
  struct Credential {
    std::string id;
    std::string type;
    std::vector<std::string> transports;
  };
  Bytes challenge;              // "challenge", unpadded URL-safe Base64 in the JSON
  std::int64_t timeout = 0;     // "timeout"
  std::string rp_id;            // "rpId"
  std::vector<Credential> allow_credentials;  // "allowCredentials"
  std::string user_verification;              // "userVerification"
  std::string extensions;       // "extensions", as JSON text
};
// The server asks this device for a passkey assertion while it pairs.
struct PairPasskeyRequest final : Event {
  RW_EVENT_NAME(PairPasskeyRequest)
  WebAuthnPublicKey public_key;
};
struct PairPasskeyError final : Event {
  RW_EVENT_NAME(PairPasskeyError)
  Error error;
  bool continuation = false;  // raised by the continuation rather than the prologue
};

// A `message` stanza left undecrypted because the client runs without the
// Signal layer. `info` is empty when the stanza's addressing did not parse.
struct UndecryptedMessage final : Event {
  RW_EVENT_NAME(UndecryptedMessage)
  MessageInfo info;
  binary::Node node;
};

// --- users, presence, calls and notifications ---

// A contact's push name changed. `message` is the message that carried it
// (null when it came from elsewhere).
struct PushName final : Event {
  RW_EVENT_NAME(PushName)
  JID jid;
  JID jid_alt;
  std::shared_ptr<const MessageInfo> message;
  std::string old_push_name;
  std::string new_push_name;
};

// A contact's verified business name changed; `message` is null when the name
// came from a user-info query.
struct BusinessName final : Event {
  RW_EVENT_NAME(BusinessName)
  JID jid;
  std::shared_ptr<const MessageInfo> message;
  std::string old_business_name;
  std::string new_business_name;
};

// A group's settings or members changed. The optional parts are present only
// when the notification changed them.
struct GroupInfo final : Event {
  RW_EVENT_NAME(GroupInfo)
  JID jid;
  std::string notify;
  std::optional<JID> sender;
  std::optional<JID> sender_pn;
  Time timestamp{};
  std::optional<client::GroupName> name;
  std::optional<client::GroupTopic> topic;
  std::optional<client::GroupLocked> locked;
  std::optional<client::GroupAnnounce> announce;
  std::optional<client::GroupEphemeral> ephemeral;
  std::optional<client::GroupMembershipApprovalMode> membership_approval_mode;
  std::optional<client::GroupDelete> delete_;
  std::optional<client::GroupLinkChange> link;
  std::optional<client::GroupLinkChange> unlink;
  std::optional<std::string> new_invite_link;
  std::string prev_participant_version_id;
  std::string participant_version_id;
  std::string join_reason;
  std::vector<JID> join;
  std::vector<JID> leave;
  std::vector<JID> promote;
  std::vector<JID> demote;
  bool suspended = false;
  bool unsuspended = false;
  std::vector<binary::Node> unknown_changes;
};

// This account was added to a group, or created one.
struct JoinedGroup final : Event {
  RW_EVENT_NAME(JoinedGroup)
  std::string reason;
  std::string type;
  std::string create_key;
  std::optional<JID> sender;
  std::optional<JID> sender_pn;
  std::string notify;
  client::GroupInfo group_info;
};

// A profile picture was set or removed.
struct Picture final : Event {
  RW_EVENT_NAME(Picture)
  JID jid;
  JID author;  // empty when the notification names none
  Time timestamp{};
  bool remove = false;
  std::string picture_id;
};

// A contact's about text changed.
struct UserAbout final : Event {
  RW_EVENT_NAME(UserAbout)
  JID jid;
  std::string status;
  Time timestamp{};
};

struct BlocklistChange {
  JID jid;
  std::string action;  // "block" or "unblock" as the server sends it
  friend bool operator==(const BlocklistChange&, const BlocklistChange&) = default;
};

// The account's blocklist changed. Raised even when `changes` is empty.
struct Blocklist final : Event {
  RW_EVENT_NAME(Blocklist)
  std::string action;
  std::string dhash;
  std::string prev_dhash;
  std::vector<BlocklistChange> changes;
};

// One message of a channel's live update.
struct NewsletterMessage {
  std::int64_t message_server_id = 0;
  std::string message_id;
  std::string type;
  Time timestamp{};
  std::int64_t views_count = 0;
  std::map<std::string, std::int64_t> reaction_counts;
  std::shared_ptr<const WAWebProtobufsE2E::Message> message;  // null when absent or unreadable
};

struct NewsletterLiveUpdate final : Event {
  RW_EVENT_NAME(NewsletterLiveUpdate)
  JID jid;
  Time time{};
  std::vector<NewsletterMessage> messages;
};

// What every event of a `mex` notification carries.
struct MexNotification {
  Time timestamp{};     // the notification's `t`
  std::string op_name;  // the update's `op_name`
};

// A channel as the join update describes it. `raw_json` is the whole object,
// for the fields not read here.
struct NewsletterMetadata {
  JID id;
  std::string name;
  std::string description;
  NewsletterState state;
  NewsletterVerificationState verification;
  NewsletterRole role;
  NewsletterMuteState mute;
  std::string raw_json;
};

struct NewsletterJoin final : Event {
  RW_EVENT_NAME(NewsletterJoin)
  MexNotification mex;
  NewsletterMetadata metadata;
};

struct NewsletterLeave final : Event {
  RW_EVENT_NAME(NewsletterLeave)
  MexNotification mex;
  JID id;
  NewsletterRole role;
};

struct NewsletterMuteChange final : Event {
  RW_EVENT_NAME(NewsletterMuteChange)
  MexNotification mex;
  JID id;
  NewsletterMuteState mute;
};

// The account may not reach out to new contacts until `time_enforcement_ends`
// while `is_active`. The sidecar turns it into its "reachout_restriction" event.
struct NotifyAccountReachoutTimelock final : Event {
  RW_EVENT_NAME(NotifyAccountReachoutTimelock)
  MexNotification mex;
  std::string enforcement_type;
  bool is_active = false;
  Time time_enforcement_ends{};  // Time{} when unset
};

// A contact came online or went offline.
struct Presence final : Event {
  RW_EVENT_NAME(Presence)
  JID from;
  bool unavailable = false;
  Time last_seen{};  // Time{} when unknown or hidden
};

// A contact started or stopped typing (or recording) in a chat.
struct ChatPresence final : Event {
  RW_EVENT_NAME(ChatPresence)
  MessageSource source;
  std::string state;  // "composing" or "paused" (other values are passed on)
  std::string media;  // empty for text; "audio" while recording
};

// The account's privacy settings changed; each flag says whether its category
// was in the notification. The new values: Client::GetPrivacySettings.
struct PrivacySettings final : Event {
  RW_EVENT_NAME(PrivacySettings)
  bool group_add_changed = false;
  bool last_seen_changed = false;
  bool status_changed = false;
  bool profile_changed = false;
  bool read_receipts_changed = false;
  bool online_changed = false;
  bool call_add_changed = false;
  bool messages_changed = false;
  bool defense_changed = false;
  bool stickers_changed = false;
};

// The addressing every call event carries.
struct BasicCallMeta {
  JID from;
  Time timestamp{};
  JID call_creator;
  JID call_creator_alt;  // the creator's other address (phone number <-> LID), if sent
  std::string call_id;
  JID group_jid;  // empty for one-to-one calls
};

struct CallRemoteMeta {
  std::string remote_platform;
  std::string remote_version;
};

struct CallOffer final : Event {
  RW_EVENT_NAME(CallOffer)
  BasicCallMeta meta;
  CallRemoteMeta remote;
  binary::Node data;  // the call stanza's child
};
struct CallAccept final : Event {
  RW_EVENT_NAME(CallAccept)
  BasicCallMeta meta;
  CallRemoteMeta remote;
  binary::Node data;
};
struct CallPreAccept final : Event {
  RW_EVENT_NAME(CallPreAccept)
  BasicCallMeta meta;
  CallRemoteMeta remote;
  binary::Node data;
};
struct CallTransport final : Event {
  RW_EVENT_NAME(CallTransport)
  BasicCallMeta meta;
  CallRemoteMeta remote;
  binary::Node data;
};
struct CallOfferNotice final : Event {
  RW_EVENT_NAME(CallOfferNotice)
  BasicCallMeta meta;
  std::string media;
  std::string type;
  binary::Node data;
};
struct CallTerminate final : Event {
  RW_EVENT_NAME(CallTerminate)
  BasicCallMeta meta;
  std::string reason;
  binary::Node data;
};
struct CallReject final : Event {
  RW_EVENT_NAME(CallReject)
  BasicCallMeta meta;
  binary::Node data;
};
struct CallRelayLatency final : Event {
  RW_EVENT_NAME(CallRelayLatency)
  BasicCallMeta meta;
  binary::Node data;
};
// A call stanza of another shape: the whole stanza.
struct UnknownCallEvent final : Event {
  RW_EVENT_NAME(UnknownCallEvent)
  binary::Node node;
};

// The phone's answer to a media re-upload request (a "mediaretry"
// notification): the re-encrypted media location, or the phone's error code.
struct MediaRetry final : Event {
  RW_EVENT_NAME(MediaRetry)
  Bytes ciphertext;
  Bytes iv;
  std::optional<std::int64_t> error_code;  // set: nothing but the addressing was read
  Time timestamp{};
  std::string message_id;
  JID chat_id;
  JID sender_id;  // empty when the notification names no participant
  bool from_me = false;
};

// --- message receive and receipts ---

using E2EMessage = WAWebProtobufsE2E::Message;

// Edit times of a channel message.
struct NewsletterMessageMeta {
  Time edit_ts{};      // "msg_edit_t", milliseconds
  Time original_ts{};  // "original_msg_t", seconds
  friend bool operator==(const NewsletterMessageMeta&, const NewsletterMessageMeta&) = default;
};

// A decrypted (or plaintext) message. `message` is the content with its
// wrappers removed (ephemeral, view-once, edit, ...), each removal recorded by
// its flag; `raw_message` is the message as decrypted. Both are set.
struct Message final : Event {
  RW_EVENT_NAME(Message)
  MessageInfo info;
  std::shared_ptr<const E2EMessage> message;
  bool is_ephemeral = false;
  bool is_view_once = false;
  bool is_view_once_v2 = false;
  bool is_view_once_v2_extension = false;
  bool is_document_with_caption = false;
  bool is_lottie_sticker = false;
  bool is_bot_invoke = false;
  bool is_edit = false;
  // The stored record the message came from (a placeholder resend or history).
  std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo> source_web_msg;
  std::string unavailable_request_id;
  int retry_count = 0;  // the `enc` node's "count"
  std::optional<NewsletterMessageMeta> newsletter_meta;
  std::shared_ptr<const E2EMessage> raw_message;

  // Sets `message`, the flags and info.device_sent_meta from `raw_message`.
  // REQUIRES: raw_message is set.
  void UnwrapRaw();
};

// A message that could not be decrypted. With `is_unavailable` the server
// sent no ciphertext at all (or the sender key was missing).
struct UndecryptableMessage final : Event {
  RW_EVENT_NAME(UndecryptableMessage)
  MessageInfo info;
  bool is_unavailable = false;
  std::string unavailable_type;   // the "unavailable" child's "type"
  std::string decrypt_fail_mode;  // the `enc` node's "decrypt-fail"
};

// A message of the second message family. Its schemas are not part of this
// client, so the payload stays in its encoded form.
struct FBMessage final : Event {
  RW_EVENT_NAME(FBMessage)
  MessageInfo info;
  int retry_count = 0;
  Bytes transport;  // the decrypted MessageTransport
};

// A contact's identity key changed. From messages, `implicit` is true: the new
// key arrived with a prekey message that decrypted under it.
struct IdentityChange final : Event {
  RW_EVENT_NAME(IdentityChange)
  JID jid;
  Time timestamp{};
  bool implicit = false;
};

// A receipt for one or more of our messages (delivery, read, played, ...).
// `type` is passed through as the stanza had it; empty is a delivery receipt.
struct Receipt final : Event {
  RW_EVENT_NAME(Receipt)
  MessageSource source;
  std::vector<std::string> message_ids;  // at least one
  Time timestamp{};
  ReceiptType type;
  JID message_sender;  // the "recipient" attribute: who sent the receipted message
};

// --- own devices' protocol messages (client/account/protocol_messages.cc) ---

// A history-sync record our phone sent, downloaded and decoded.
struct HistorySync final : Event {
  RW_EVENT_NAME(HistorySync)
  std::shared_ptr<const WAWebProtobufsHistorySync::HistorySync> data;
  std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification> notification;
  std::string message_id;  // of the message that carried the notification
};

// --- app state (client/account/app_state.cc) ---

// A raw SET mutation of an app-state collection, raised (when events are
// emitted) before the typed event of the same mutation.
struct AppState final : Event {
  RW_EVENT_NAME(AppState)
  std::vector<std::string> index;
  std::shared_ptr<const WAWebProtobufSyncAction::SyncActionValue> action;
};

// A collection finished a full sync (or a recovery from the phone).
struct AppStateSyncComplete final : Event {
  RW_EVENT_NAME(AppStateSyncComplete)
  std::string name;
  std::uint64_t version = 0;
  bool recovery = false;
};

// A collection's patches failed to decode or verify.
struct AppStateSyncError final : Event {
  RW_EVENT_NAME(AppStateSyncError)
  std::string name;
  Error error;
  bool full_sync = false;
};

// What every event of an applied app-state mutation carries: the action's
// time, the whole action value (the typed action is one of its fields) and
// whether it came with a full sync.
struct AppStateMutation : Event {
  Time timestamp{};
  std::shared_ptr<const WAWebProtobufSyncAction::SyncActionValue> action;
  bool from_full_sync = false;
};

#define RW_APP_STATE_CHAT_EVENT(T)      \
  struct T final : AppStateMutation {   \
    RW_EVENT_NAME(T)                    \
    JID jid;                            \
  };
RW_APP_STATE_CHAT_EVENT(Mute)
RW_APP_STATE_CHAT_EVENT(Pin)
RW_APP_STATE_CHAT_EVENT(Archive)
RW_APP_STATE_CHAT_EVENT(Contact)
RW_APP_STATE_CHAT_EVENT(LIDContact)
RW_APP_STATE_CHAT_EVENT(MarkChatAsRead)
RW_APP_STATE_CHAT_EVENT(UserStatusMute)
#undef RW_APP_STATE_CHAT_EVENT

struct ClearChat final : AppStateMutation {
  RW_EVENT_NAME(ClearChat)
  JID jid;
  bool delete_media = false;
};
struct DeleteChat final : AppStateMutation {
  RW_EVENT_NAME(DeleteChat)
  JID jid;
  bool delete_media = false;
};
// A starred (or unstarred) message.
struct Star final : AppStateMutation {
  RW_EVENT_NAME(Star)
  JID chat_jid;
  JID sender_jid;  // empty for our own messages
  bool is_from_me = false;
  std::string message_id;
};
struct DeleteForMe final : AppStateMutation {
  RW_EVENT_NAME(DeleteForMe)
  JID chat_jid;
  JID sender_jid;
  bool is_from_me = false;
  std::string message_id;
};
struct LabelAssociationChat final : AppStateMutation {
  RW_EVENT_NAME(LabelAssociationChat)
  JID jid;
  std::string label_id;
};
struct LabelAssociationMessage final : AppStateMutation {
  RW_EVENT_NAME(LabelAssociationMessage)
  JID jid;
  std::string label_id;
  std::string message_id;
};
struct LabelEdit final : AppStateMutation {
  RW_EVENT_NAME(LabelEdit)
  std::string label_id;
};
struct QuickReply final : AppStateMutation {
  RW_EVENT_NAME(QuickReply)
  std::string id;
};
struct PushNameSetting final : AppStateMutation {
  RW_EVENT_NAME(PushNameSetting)
};
struct UnarchiveChatsSetting final : AppStateMutation {
  RW_EVENT_NAME(UnarchiveChatsSetting)
};

}  // namespace rw::client::events

#endif  // RW_CLIENT_CORE_EVENTS_H_
