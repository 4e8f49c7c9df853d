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
#include "client/proto/e2e.pb.h"
#include "client/proto/wa_common.pb.h"
#include "client/store/device.h"
#include "client/types/jid.h"
#include "client/types/message.h"
#include "common/bytes.h"
#include "common/error.h"
#include "common/result.h"

namespace rw::client {

inline const Error kErrOnlyOneSendExtra =
    Error::New("only one extra parameter may be provided to SendMessage");
// A direct message that reached no device of its recipient (every encryption
// failed, or the recipient has no device): nothing is sent.
inline const Error kErrNoRecipientDeviceEncrypted =
    Error::New("message could not be encrypted for any device of the recipient");

// The default wait for the server's answer to a send.
inline constexpr std::chrono::milliseconds kDefaultSendTimeout{75000};
// Sends kept for answering retry receipts.
inline constexpr std::size_t kRecentMessagesSize = 256;

// The options of one send (at most one per call).
struct SendRequestExtra {
  std::string id{};        // generated when empty
  JID inline_bot_jid{};    // must be a bot address when set
  bool peer = false;       // a peer message to our own devices
  // 0: 75 s; negative: no limit but the caller's context.
  std::chrono::milliseconds timeout{0};
  std::string media_handle{};  // newsletter media
  std::optional<MsgMetaInfo> meta{};
  binary::Nodes additional_nodes{};
};

// Where the time of a send went.
struct MessageDebugTimings {
  using D = std::chrono::nanoseconds;
  D lid_fetch{};
  D queue{};  // waiting for the send lock
  D marshal{};
  D get_participants{};
  D get_devices{};
  D group_encrypt{};
  D peer_encrypt{};
  D send{};
  D resp{};
  D retry{};
};

struct SendResponse {
  std::chrono::system_clock::time_point timestamp{};  // the server's `t`
  std::string id{};
  std::int64_t server_id = 0;  // newsletters
  JID sender{};                // our address the message went out as
  MessageDebugTimings debug_timings{};
};

// What the send path needs to know about a group: its participants and how
// it addresses them ("lid", "pn" or empty), and whether it is a community's
// announcement group.
struct GroupSendInfo {
  std::vector<JID> participants{};
  std::string addressing_mode{};
  bool is_default_sub_group = false;
};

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
