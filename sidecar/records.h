#ifndef RW_SIDECAR_RECORDS_H_
#define RW_SIDECAR_RECORDS_H_

// The JSON records of the IPC: method parameters and the shared records they
// embed. Keys and their order are the wire format the host sees.

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sidecar/json_fields.h"

namespace rw::sidecar {

struct WaAddress {
  std::string kind;  // "phone", "lid", "group", "newsletter" or "unknown"
  std::string value;
  void DecodeJson(JsonFields& f);
  json::value ToJson() const;
};

struct NativeMessage {
  std::string raw_message_base64;
  std::string chat;
  std::string sender;
  std::string message_id;
  std::int64_t timestamp = 0;
  bool from_me = false;
  bool is_group = false;
  void DecodeJson(JsonFields& f);
  json::value ToJson() const;
};

struct NativeMessagePayload {
  std::string provider_id;
  std::int64_t codec_version = 0;
  NativeMessage payload;
  void DecodeJson(JsonFields& f);
  json::value ToJson() const;
};

struct MessageRef {
  WaAddress chat;
  std::optional<std::string> message_id;
  std::optional<WaAddress> participant;
  NativeMessagePayload native_payload;
  void DecodeJson(JsonFields& f);
  json::value ToJson() const;
};

struct OutboundContent {
  // "text", "image", "video", "audio", "sticker", "native_forward" or "reaction"
  std::string kind;
  std::string text;
  std::string data_base64;
  std::string caption;
  std::string mimetype;
  std::string jpeg_thumbnail;
  std::optional<NativeMessagePayload> payload;
  std::optional<MessageRef> target;  // "reaction": the message reacted to
  std::string emoji;                 // "reaction": empty removes our reaction
  bool ptt = false;                  // "audio": a voice note
  void DecodeJson(JsonFields& f);
};

struct SendOptions {
  std::int64_t ephemeral_expiration = 0;
  std::optional<NativeMessagePayload> quoted;
  void DecodeJson(JsonFields& f);
};

// A person with every address known for them.
struct ContactIdentity {
  WaAddress address;  // the main address, without agent and device
  std::optional<std::string> canonical_phone_e164;
  std::optional<std::string> lid;
  std::optional<std::string> username;
  std::vector<WaAddress> aliases;  // every other known address; never null
  // The keys of the record, in order, into `out`; records that embed it add
  // theirs after.
  void AppendJson(json::object& out) const;
  json::value ToJson() const;
};

// The bot's own account: the contact keys, then its display name.
struct UserIdentity {
  ContactIdentity identity;
  std::optional<std::string> display_name;
  json::value ToJson() const;
};

// One member of a group as the host sees it; contact keys first.
struct GroupParticipant {
  ContactIdentity identity;
  std::optional<std::string> admin;
  json::value ToJson() const;
};

struct GroupSnapshot {
  std::string id;
  std::string subject;
  std::int64_t size = 0;
  std::optional<bool> announce;
  std::optional<std::int64_t> ephemeral_duration;
  // Absent only in the empty record returned beside an error.
  std::optional<std::vector<GroupParticipant>> participants;
  json::value ToJson() const;
};

// A received message as the host gets it in an "incoming_message" event.
struct IncomingEnvelope {
  MessageRef ref;
  WaAddress chat;
  WaAddress sender;  // with its device part
  ContactIdentity sender_identity;
  std::string source;  // "group" or "direct"
  std::string origin;  // "offline" or "live"
  std::optional<std::string> occurred_at;
  bool from_me = false;
  std::optional<std::string> content;
  std::optional<std::string> media_kind;
  std::optional<std::int64_t> ephemeral_expiration;
  NativeMessagePayload native_payload;
  json::value ToJson() const;
};

// --- method parameters ---

// The event kinds a host turns on for one bot in `start` ("events"); every
// other kind is always sent.
inline constexpr std::string_view kEventMessageReceipt = "message_receipt";
inline constexpr std::string_view kEventChatPresence = "chat_presence";

struct StartParams {
  std::optional<std::string> proxy;
  std::array<std::uint32_t, 3> version{};
  std::vector<std::string> events;  // each kEventMessageReceipt or kEventChatPresence
  void DecodeJson(JsonFields& f);
};

struct FileParams {
  std::string path;
  void DecodeJson(JsonFields& f);
};

struct GroupParams {
  std::string group_id;
  void DecodeJson(JsonFields& f);
};

struct AddressParams {
  WaAddress address;
  void DecodeJson(JsonFields& f);
};

struct NativePayloadParams {
  NativeMessagePayload payload;
  void DecodeJson(JsonFields& f);
};

struct MarkReadParams {
  MessageRef ref;
  void DecodeJson(JsonFields& f);
};

// send_chat_presence: our typing state in a chat.
struct ChatPresenceParams {
  WaAddress chat;
  std::string state;                 // "composing" or "paused"
  std::optional<std::string> media;  // "audio" while recording
  void DecodeJson(JsonFields& f);
};

// edit_message: new text for one of the bot's own messages.
struct EditParams {
  WaAddress chat;
  std::string message_id;
  std::string text;
  void DecodeJson(JsonFields& f);
};

// revoke_message: deletes a message for everyone; `sender` names someone
// else's message in a group the bot administers.
struct RevokeParams {
  WaAddress chat;
  std::string message_id;
  std::optional<WaAddress> sender;
  void DecodeJson(JsonFields& f);
};

struct SendParams {
  WaAddress target;
  OutboundContent content;
  SendOptions options;
  void DecodeJson(JsonFields& f);
};

}  // namespace rw::sidecar

#endif  // RW_SIDECAR_RECORDS_H_
