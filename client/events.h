#ifndef RW_CLIENT_EVENTS_H_
#define RW_CLIENT_EVENTS_H_

// The events a Client hands to its event handlers. Each is a plain record
// derived from Event; a handler tells them apart with As<T>(). The fields of an
// event are those its raiser fills: the connection events here, the others
// with the feature that raises them (pairing, receive, receipts, groups, ...).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/binary/node.h"
#include "client/types/jid.h"
#include "client/types/message.h"
#include "common/error.h"

// The protobuf messages events carry, declared here so that this header stays
// free of generated code; include client/proto/e2e.pb.h (web.pb.h) to read them.
namespace WAWebProtobufsE2E {
class Message;
}
namespace WAWebProtobufsWeb {
class WebMessageInfo;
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

// Pairing.
RW_PLAIN_EVENT(QR)
RW_PLAIN_EVENT(PairSuccess)
RW_PLAIN_EVENT(PairError)
RW_PLAIN_EVENT(PairPasskeyRequest)
RW_PLAIN_EVENT(PairPasskeyError)
// Messages (their records are below).
RW_PLAIN_EVENT(HistorySync)
RW_PLAIN_EVENT(MediaRetry)
// Groups, users and the account.
RW_PLAIN_EVENT(GroupInfo)
RW_PLAIN_EVENT(JoinedGroup)
RW_PLAIN_EVENT(PushName)
RW_PLAIN_EVENT(BusinessName)
RW_PLAIN_EVENT(Picture)
RW_PLAIN_EVENT(UserAbout)
RW_PLAIN_EVENT(Blocklist)
RW_PLAIN_EVENT(NewsletterJoin)
RW_PLAIN_EVENT(NewsletterLeave)
RW_PLAIN_EVENT(NewsletterMuteChange)
RW_PLAIN_EVENT(NewsletterLiveUpdate)
RW_PLAIN_EVENT(NotifyAccountReachoutTimelock)
// Presence, privacy and calls.
RW_PLAIN_EVENT(Presence)
RW_PLAIN_EVENT(ChatPresence)
RW_PLAIN_EVENT(PrivacySettings)
RW_PLAIN_EVENT(CallOffer)
RW_PLAIN_EVENT(CallOfferNotice)
RW_PLAIN_EVENT(CallPreAccept)
RW_PLAIN_EVENT(CallAccept)
RW_PLAIN_EVENT(CallReject)
RW_PLAIN_EVENT(CallTerminate)
RW_PLAIN_EVENT(CallTransport)
RW_PLAIN_EVENT(CallRelayLatency)
RW_PLAIN_EVENT(UnknownCallEvent)
// App state.
RW_PLAIN_EVENT(AppState)
RW_PLAIN_EVENT(AppStateSyncComplete)
RW_PLAIN_EVENT(AppStateSyncError)
RW_PLAIN_EVENT(Contact)
RW_PLAIN_EVENT(PushNameSetting)
RW_PLAIN_EVENT(Pin)
RW_PLAIN_EVENT(Star)
RW_PLAIN_EVENT(DeleteForMe)
RW_PLAIN_EVENT(DeleteChat)
RW_PLAIN_EVENT(ClearChat)
RW_PLAIN_EVENT(Mute)
RW_PLAIN_EVENT(Archive)
RW_PLAIN_EVENT(MarkChatAsRead)
RW_PLAIN_EVENT(LabelEdit)
RW_PLAIN_EVENT(LabelAssociationChat)
RW_PLAIN_EVENT(LabelAssociationMessage)
RW_PLAIN_EVENT(QuickReply)
RW_PLAIN_EVENT(UnarchiveChatsSetting)
RW_PLAIN_EVENT(UserStatusMute)
RW_PLAIN_EVENT(LIDContact)

#undef RW_PLAIN_EVENT

// A `message` stanza left undecrypted because the client runs without the
// Signal layer. `info` is empty when the stanza's addressing did not parse.
struct UndecryptedMessage final : Event {
  RW_EVENT_NAME(UndecryptedMessage)
  MessageInfo info;
  binary::Node node;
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

}  // namespace rw::client::events

#endif  // RW_CLIENT_EVENTS_H_
