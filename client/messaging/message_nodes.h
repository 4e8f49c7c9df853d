#ifndef RW_CLIENT_MESSAGING_MESSAGE_NODES_H_
#define RW_CLIENT_MESSAGING_MESSAGE_NODES_H_

// The pure halves of message receive and receipts: reading the addressing of
// `message` and `receipt` stanzas, the plaintext padding, the event-buffer
// hash, and the stanzas the client answers with. No I/O and no store; the
// Client's receive code (receive.cc, receipts.cc) calls them.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/binary/node.h"
#include "client/core/events.h"
#include "client/types/jid.h"
#include "client/types/message.h"
#include "common/bytes.h"
#include "common/error.h"
#include "common/result.h"

namespace rw::client {

inline const Error kErrPlaintextEmpty = Error::New("plaintext is empty");
inline const Error kErrPlaintextPadding = Error::New("plaintext doesn't have expected padding");
inline const Error kErrNoMessageIDs = Error::New("no message IDs specified");
inline const Error kErrTooManyReceiptTypes = Error::New("too many receipt types specified");
// kErrEventAlreadyProcessed (client/errors.h): a ciphertext whose event was
// raised and handled before; the event buffer keeps its hash.

using events::Time;

// Our own addresses, against which a stanza's sender is compared.
struct OwnAddresses {
  JID pn;   // the phone-number device address (the device's id)
  JID lid;  // the LID device address; empty when unknown
};

// The addressing of a `message` (participant required) or `receipt`
// (participant optional) stanza. Attribute errors come back together as one
// error carrying a binary::ErrorList. The alternate addresses (sender_pn /
// sender_lid and the like) take the sender's device when they have none.
Result<MessageSource> ParseMessageSource(const binary::Node& node, const OwnAddresses& own,
                                         bool require_participant);

// The addressing and attributes of a `message` stanza and what its children
// say (bot edit, meta, multicast, verified name, media type). Errors: those of
// ParseMessageSource and of the required "id" and "t". The <bot>, <meta> and
// <verified_name> children never fail the message: a problem with one is
// reported in `warnings` (one log line each) and the part stays empty.
Result<MessageInfo> ParseMessageInfo(const binary::Node& node, const OwnAddresses& own,
                                     std::vector<std::string>* warnings = nullptr);

// Appends 1 to 15 bytes of value n: n is the low four bits of `random_byte`,
// 15 when those are 0.
Bytes PadMessage(ByteView plaintext, std::uint8_t random_byte);
// The plaintext without its padding. `version` is the `enc` node's "v": 3 is
// not padded and comes back as it is. Errors: kErrPlaintextEmpty,
// kErrPlaintextPadding when the last byte n is 0, larger than the plaintext,
// or not repeated n times at the end.
Result<Bytes> UnpadMessage(Bytes plaintext, int version);

// The key of a decryption in the event buffer: SHA-256 over the ciphertext,
// then for each label a zero byte and the label, then two zero bytes.
std::array<std::uint8_t, 32> BufferedEventHash(ByteView ciphertext,
                                               std::span<const std::string_view> labels);

// A parsed `receipt` stanza: one event, or, for a grouped receipt in a group
// (no participant), the <participants> children that hold the events.
struct GroupedReceipt {
  MessageSource source;
  Time timestamp{};
  ReceiptType type;
  JID message_sender;
  std::vector<binary::Node> participants;
};
using ParsedReceipt = std::variant<events::Receipt, GroupedReceipt>;

// Errors: ParseMessageSource's; "failed to parse read receipt attrs: [...]"
// for bad "t", "id"; the element-missing error naming "participants" in
// "grouped receipt".
Result<ParsedReceipt> ParseReceipt(const binary::Node& node, const OwnAddresses& own);


// The delivery receipt for a message stanza: <receipt id to=<from>
// [recipient] [participant] [type]/>, `type` empty for a plain delivery.
binary::Node BuildMessageReceipt(const binary::Node& stanza, std::string_view id,
                                 std::string_view type);

// The receipt type of our delivery receipt for `info`: "peer_msg" for our
// own peer message, "sender" for our own message from another device,
// "inactive" from someone else while we are not marked available, else "".
std::string DeliveryReceiptType(const MessageInfo& info, bool send_active_receipts);

// The `receipt` stanza of MarkRead. `type` "read" becomes "read-self" when
// `read_self` (newsletters, or read receipts turned off). The sender becomes
// "participant" (without agent and device) in multi-party chats only.
// Errors: kErrNoMessageIDs.
Result<binary::Node> BuildReadReceipt(std::span<const std::string> ids, Time timestamp,
                                      const JID& chat, const JID& sender, std::string type,
                                      bool read_self);

// Message-secret key derivation: HKDF-SHA256 of `secret` with no salt and info
// = original message ID ‖ original sender ‖ modification sender (both without
// agent and device) ‖ modification type; 32 bytes. The additional data is
// the ID, a zero byte and the modification sender's text for the types "",
// "Poll Vote" and "Event Response", otherwise empty.
struct MessageSecretKeys {
  Bytes key;
  Bytes additional_data;
};
MessageSecretKeys MessageSecretKey(std::string_view modification_type, const JID& original_sender,
                                   const JID& modification_sender, std::string_view original_id,
                                   ByteView secret);

// --- the decisions of message receive ---

// What an `enc` child of a message holds, by its "type": a pairwise prekey
// or normal message, a group message (only in groups), a bot's message
// under a message secret (only from bots), or something not handled.
enum class EncKind { kPreKey, kPairwise, kGroup, kBotSecret, kUnhandled };
EncKind ClassifyEnc(std::string_view type, const MessageSource& source);

// What came of trying a message stanza's `enc` children.
struct DecryptSummary {
  bool has_enc = false;      // the stanza has any `enc` child
  bool unparsable = false;   // the last plaintext was no message
  bool pairwise_ok = false;  // a pairwise child decrypted
  std::optional<Error> failure;  // the decryption that stopped the loop
  std::string failed_type;       // its `enc` type
};

// How the stanza is answered: a delivery receipt (everything decrypted), an
// ack with an error code (488: no `enc`; 491: a plaintext that is no message;
// 495: a bot message whose secret failed), or a retry receipt and a plain ack
// (any other failure, with our keys at once when the failure was a group
// message whose sender key we lack).
struct MessageAnswer {
  enum class Kind { kDeliveryReceipt, kAck, kRetryReceipt } kind = Kind::kDeliveryReceipt;
  int ack_code = 0;
  bool missing_sender_key = false;  // kRetryReceipt: ask with keys at once
  bool undecryptable = false;       // raise UndecryptableMessage
};
MessageAnswer ChooseMessageAnswer(const DecryptSummary& summary);

// The Message event of a stored web message record (history sync, a
// placeholder resend); `own` is our phone-number device. `chat` may be
// empty: the record's key names it then. Errors: "no chat JID provided and
// failed to parse remote JID: ...", kErrNoDeviceJID, "couldn't find sender
// of message <id>", "failed to parse sender of message <id>: ...".
Result<std::shared_ptr<events::Message>> ParseWebMessage(
    const std::optional<JID>& own, const JID& chat, const WAWebProtobufsWeb::WebMessageInfo& web_msg);

}  // namespace rw::client

#endif  // RW_CLIENT_MESSAGING_MESSAGE_NODES_H_
