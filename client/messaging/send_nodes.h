#ifndef RW_CLIENT_MESSAGING_SEND_NODES_H_
#define RW_CLIENT_MESSAGING_SEND_NODES_H_

// Message send: the options and the result of Client::SendMessage, and the
// pure halves of a send (message ids, the message kind and media type, the
// edit attribute, the `message` stanza and its `enc` children, message keys,
// the recent-message cache). No I/O here; send.cc does the fan-out,
// the encryption and the wait for the server's answer.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/binary/node.h"
#include "client/messaging/send_request.h"
#include "client/proto/e2e.pb.h"
#include "client/proto/wa_common.pb.h"
#include "client/store/device.h"
#include "client/types/jid.h"
#include "client/types/message.h"
#include "common/bytes.h"
#include "common/error.h"
#include "common/result.h"

namespace rw::client {

// Sends kept for answering retry receipts.
inline constexpr std::size_t kRecentMessagesSize = 256;
// The format tag of the sent messages the retry store keeps (serialised
// end-to-end messages).
inline constexpr std::string_view kRetryStoreFormat = "wa";

// --- where a message goes ---

// The recipient kinds a send tells apart; each has its own resolution, its
// own stanza and its own reading of a stale device-list hash.
enum class SendDestination {
  kPeer,        // our own devices (a peer message): phone-number, LID or bot address
  kDirect,      // a user: phone-number, LID or bot address
  kGroup,       // a group
  kBroadcast,   // a broadcast list (the status broadcast)
  kNewsletter,  // a channel
  kUnknown,     // any other server: refused
};
SendDestination ClassifyDestination(const JID& to, bool peer);

// The parts of the server's answer to a send that the sender reads.
struct SendAnswer {
  std::int64_t server_id = 0;
  std::chrono::system_clock::time_point timestamp{};
  std::int64_t error_code = 0;  // non-zero: the server refused the message
  std::string phash;            // the device-list hash the server saw, if any
};
SendAnswer ReadSendAnswer(const binary::Node& answer);

// The serialised form of a protobuf message.
Bytes MarshalProto(const google::protobuf::MessageLite& message);
// Puts our sender key's serialised distribution message for `group` into
// `message` (the form a group send's key distribution and a group resend
// carry).
void SetSenderKeyDistribution(WAWebProtobufsE2E::Message& message, const std::string& group,
                              ByteView distribution);

// --- message ids ---

// "3EB0" and the first 9 bytes of SHA-256(unix seconds as 8 bytes big-endian
// ‖ [own user "@c.us"] ‖ 16 random bytes) in upper-case hex: 22 characters.
std::string MessageIDFrom(std::int64_t unix_seconds, const JID* own, ByteView random16);

// --- what the message is ---

// The message inside view-once (all three), lottie-sticker, ephemeral and
// document-with-caption wrappers.
const WAWebProtobufsE2E::Message& UnwrapForType(const WAWebProtobufsE2E::Message& msg);
// "url", "image", "sticker", ..., or empty.
std::string GetMediaTypeFromMessage(const WAWebProtobufsE2E::Message& msg);
// "reaction", "poll", "media" or "text".
std::string GetTypeFromMessage(const WAWebProtobufsE2E::Message& msg);
// "1" (edit), "2" (pin), "7" (own revoke or removal), "8" (admin revoke) or
// empty.
std::string GetEditAttribute(const WAWebProtobufsE2E::Message& msg);
// The message with a 32-byte secret in its context info (one is kept when
// present); `random32` gives a new one.
void EnsureMessageSecret(WAWebProtobufsE2E::Message& msg, ByteView random32);
// Reporting tokens apply to everything but reactions, poll votes and event
// responses.
bool ReportingTokensApply(const WAWebProtobufsE2E::Message& msg);

// The message key of a message in `chat`: from us unless `sender` is someone
// else (then `participant` names them outside direct and LID chats).
WACommon::MessageKey BuildMessageKey(const JID& chat, const JID& sender, std::string_view id,
                                     const JID& own_pn, const JID& own_lid);
// A placeholder-resend request for one message, for our phone.
WAWebProtobufsE2E::Message BuildUnavailableMessageRequest(const WACommon::MessageKey& key);

// --- stanzas ---

// <enc v="2" type="pkmsg"|"msg"|"skmsg" [extra attrs]>ciphertext</enc>
binary::Node BuildEncNode(std::string type, Bytes ciphertext, const binary::Attrs& extra = {});
// The serialised ADVSignedDeviceIdentity: details, accountSignatureKey,
// accountSignature, deviceSignature.
Bytes SerializeDeviceIdentity(const store::SignedDeviceIdentity& account);
// <meta [deprecated_lid_session] [thread_msg_id thread_msg_sender_jid]/>
binary::Node BuildMetaNode(const MsgMetaInfo& meta);

// The parts of a `message` stanza that are not the per-device ciphertexts.
struct MessageNodeParams {
  std::string id{};
  std::string type{};  // the message kind
  JID to{};
  JID recipient_pn{};  // peer_recipient_pn when set
  std::string addressing_mode{};
  std::string edit{};
  bool poll_update = false;  // with type "poll": a vote, not a creation
  std::optional<binary::Node> bot_node{};
  std::optional<binary::Node> meta_node{};
  binary::Nodes additional_nodes{};
};

// <message id type to [peer_recipient_pn] [addressing_mode] [edit]>
//   [<participants><to jid>enc</to>...</participants>]
//   [<device-identity>...</device-identity>] [<meta polltype/>] [bot] [meta] [additional]
// `participants` may be empty (a group send whose devices all hold the key).
binary::Node BuildMessageNode(const MessageNodeParams& p, binary::Nodes participants,
                              const Bytes* device_identity);

// --- the recent-message cache ---

// The last kRecentMessagesSize sends by (chat, id), for answering retries: a
// ring of keys; a new key overwrites the oldest one's slot.
class RecentMessages {
 public:
  void Add(const JID& chat, const std::string& id,
           std::shared_ptr<const WAWebProtobufsE2E::Message> msg);
  // Null when not (or no longer) cached.
  std::shared_ptr<const WAWebProtobufsE2E::Message> Get(const JID& chat, const std::string& id) const;
  std::size_t size() const { return map_.size(); }

 private:
  using Key = std::pair<JID, std::string>;
  std::vector<Key> ring_;
  std::size_t next_ = 0;
  std::map<Key, std::shared_ptr<const WAWebProtobufsE2E::Message>> map_;
};

}  // namespace rw::client

#endif  // RW_CLIENT_MESSAGING_SEND_NODES_H_
