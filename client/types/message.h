#ifndef RW_CLIENT_TYPES_MESSAGE_H_
#define RW_CLIENT_TYPES_MESSAGE_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/types/jid.h"
#include "common/bytes.h"

namespace rw::client {

// One recipient of our own broadcast-list message, by both of its addresses.
struct BroadcastRecipient {
  JID lid{};
  JID pn{};
  friend bool operator==(const BroadcastRecipient&, const BroadcastRecipient&) = default;
};

// Who sent a message and where: the addressing shared by messages and receipts.
struct MessageSource {
  JID chat{};  // the chat the message belongs to (a user, a group, a broadcast list)
  JID sender{};// the device or account that sent it
  bool is_from_me = false;
  bool is_group = false;
  std::string addressing_mode{};
  JID sender_alt{};   // the sender's other address (LID <-> phone number), if known
  JID recipient_alt{};// the same for the recipient of a direct message
  JID broadcast_list_owner{};
  std::vector<BroadcastRecipient> broadcast_recipients{};

  // The sender's text form, followed by " in <chat>" when the chat is another
  // address (a group or a broadcast list).
  std::string SourceString() const;

  friend bool operator==(const MessageSource&, const MessageSource&) = default;
};

// What the <bot> child of a message says about an edit of a bot's answer.
struct MsgBotInfo {
  std::string edit_type{};       // "edit": "inner", "last", ...
  std::string edit_target_id{};  // only for "inner" and "last"
  std::chrono::system_clock::time_point edit_sender_timestamp_ms{};
  friend bool operator==(const MsgBotInfo&, const MsgBotInfo&) = default;
};

// What the <meta> child of a message says about the message it refers to.
struct MsgMetaInfo {
  std::string target_id{};
  JID target_sender{};
  JID target_chat{};
  std::optional<bool> deprecated_lid_session{};
  std::string thread_message_id{};
  JID thread_message_sender_jid{};
  friend bool operator==(const MsgMetaInfo&, const MsgMetaInfo&) = default;
};

// A verified business name as the server sends it in a `verified_name` node.
// The certificate is kept as sent; the fields of its details that the client
// reads are copied out.
struct VerifiedName {
  Bytes certificate;  // the serialised VerifiedNameCertificate
  Bytes details;      // its serialised details
  std::uint64_t serial = 0;
  std::string issuer;
  std::string name;  // the verified business name
  std::string verified_level;
  std::int64_t version = 0;
  std::int64_t host_storage = 0;
  std::int64_t actual_actors = 0;
  std::chrono::system_clock::time_point privacy_mode_ts{};
  friend bool operator==(const VerifiedName&, const VerifiedName&) = default;
};

// Where our own message, copied to our other devices, was sent.
struct DeviceSentMeta {
  std::string destination_jid{};
  std::string phash{};
  friend bool operator==(const DeviceSentMeta&, const DeviceSentMeta&) = default;
};

// The addressing and attributes of one `message` stanza.
struct MessageInfo {
  MessageSource source{};
  std::string id{};
  std::int64_t server_id = 0;
  std::string type{};       // the stanza's "type" ("text", "media", ...)
  std::string push_name{};  // "notify"
  std::chrono::system_clock::time_point timestamp{};  // "t"
  std::string category{};
  bool multicast = false;
  std::string media_type{};  // the "mediatype" of a child, when one has it
  std::string edit{};        // the "edit" attribute
  MsgBotInfo msg_bot_info{};
  MsgMetaInfo msg_meta_info{};
  bool is_newsletter_status = false;
  std::optional<VerifiedName> verified_name{};
  std::optional<DeviceSentMeta> device_sent_meta{};

  friend bool operator==(const MessageInfo&, const MessageInfo&) = default;
};

// The type attribute of a receipt; the empty value is a delivery receipt. The
// full set of types belongs to the receipt handling; these are the ones with a
// name in debug output.
struct ReceiptType {
  std::string value{};

  static ReceiptType Delivered() { return {""}; }
  static ReceiptType Read() { return {"read"}; }
  static ReceiptType Played() { return {"played"}; }
  static ReceiptType ReadSelf() { return {"read-self"}; }

  // "types.ReceiptTypeRead" and the like for the named values, otherwise
  // "types.ReceiptType(\"<value>\")".
  std::string DebugString() const;

  friend bool operator==(const ReceiptType&, const ReceiptType&) = default;
};

// Text values of channels (newsletters). Reading them from outside text (JSON
// and the like) lower-cases the input first, so "ACTIVE" is stored as "active".
struct NewsletterVerificationState {
  std::string value{};
  static NewsletterVerificationState FromText(std::string_view text);
  friend bool operator==(const NewsletterVerificationState&,
                         const NewsletterVerificationState&) = default;
};
struct NewsletterState {
  std::string value{};
  static NewsletterState FromText(std::string_view text);
  friend bool operator==(const NewsletterState&, const NewsletterState&) = default;
};
struct NewsletterMuteState {
  std::string value{};
  static NewsletterMuteState FromText(std::string_view text);
  friend bool operator==(const NewsletterMuteState&, const NewsletterMuteState&) = default;
};
struct NewsletterRole {
  std::string value{};
  static NewsletterRole FromText(std::string_view text);
  friend bool operator==(const NewsletterRole&, const NewsletterRole&) = default;
};

}  // namespace rw::client

#endif  // RW_CLIENT_TYPES_MESSAGE_H_
