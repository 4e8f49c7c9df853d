// The pure halves of message receive and receipts (see message_nodes.h).

#include <openssl/evp.h>

#include <memory>

#include "client/binary/attr_utility.h"
#include "client/core/errors.h"
#include "client/proto/web.pb.h"
#include "signal/errors.h"
#include "client/messaging/message_nodes.h"
#include "signal/kdf/hkdf.h"

namespace rw::client {

using E2E = WAWebProtobufsE2E::Message;

using binary::AttrUtility;
using binary::Node;

namespace {

// Only the user part is compared, so another device of the same account counts as ours. The
// emptiness checks matter when our LID is unknown: without them a JID with an empty user would
// match it.
bool IsOwnUser(const JID& jid, const OwnAddresses& own) {
  return (!own.pn.user.empty() && jid.user == own.pn.user) ||
         (!own.lid.user.empty() && jid.user == own.lid.user);
}

// Hosted accounts are addressed like the others once read.
JID NormalizeHosted(JID jid) {
  // Only the server is replaced; user and device stay. A JID on any other server comes back
  // unchanged.
  if (jid.server == kHostedPhoneServer) {
    jid.server = std::string(kPhoneServer);
  } else if (jid.server == kHostedLidServer) {
    jid.server = std::string(kLidServer);
  }
  return jid;
}

}  // namespace

// <message from="120363@g.us" participant="123:4@s.whatsapp.net" participant_lid="456:4@lid"
//          addressing_mode="pn" ...>
// <message from="123:4@s.whatsapp.net" sender_lid="456:4@lid" ...>          (a direct chat)
// <message from="<own>:2@s.whatsapp.net" recipient="789@s.whatsapp.net"
//          peer_recipient_lid="987@lid" ...>                                (ours, another device)
// <message from="status@broadcast" participant=... recipient=<list owner>>
//   <participants><to jid="456@lid" peer_recipient_pn="123@s.whatsapp.net"/></participants>
Result<MessageSource> ParseMessageSource(const Node& node, const OwnAddresses& own,
                                         bool require_participant) {
  // The branches are tried in order: group or broadcast list, channel, our own address, bot, then
  // any other direct chat. The order counts, since a group message of ours must take the group
  // branch. Errors collected in `ag` are checked once at the end, so the branches may work on
  // empty values until then.
  MessageSource source;
  AttrUtility ag = node.AttrGetter();
  JID from = ag.JID("from");
  source.addressing_mode = ag.OptionalString("addressing_mode");
  if (from.server == kGroupChatServer || from.server == kBroadcastListServer) {
    source.is_group = true;
    source.chat = from;
    // An empty sender is legal only when the participant is optional; ParseReceipt uses exactly
    // that to recognize a grouped receipt.
    source.sender = require_participant ? ag.JID("participant") : ag.OptionalJIDOrEmpty("participant");
    // The alternate is the other form of the sender's address. Mode "lid" reads the phone number;
    // any other mode, also an absent one, reads the LID.
    source.sender_alt = ag.OptionalJIDOrEmpty(source.addressing_mode == "lid" ? "participant_pn"
                                                                               : "participant_lid");
    source.is_from_me = !source.sender.IsEmpty() && IsOwnUser(source.sender, own);
    if (from.server == kBroadcastListServer) {
      source.broadcast_list_owner = ag.OptionalJIDOrEmpty("recipient");
      auto [participants, ok] = node.GetOptionalChildByTag("participants");
      // The recipient list is read only for a broadcast we sent ourselves; for others' broadcasts
      // it is ignored even if present.
      if (source.is_from_me && ok) {
        for (const Node& to : participants.GetChildren()) {
          if (to.tag != "to") continue;
          AttrUtility tag = to.AttrGetter();
          JID jid = tag.JID("jid");
          BroadcastRecipient recipient;
          if (jid.server == kLidServer) {
            recipient.lid = jid;
            recipient.pn = tag.OptionalJIDOrEmpty("peer_recipient_pn");
          } else {
            recipient.pn = jid;
            recipient.lid = tag.OptionalJIDOrEmpty("peer_recipient_lid");
          }
          // `tag` is separate from `ag`, so its errors must be checked here. One bad entry fails
          // the whole stanza.
          if (!tag.OK()) return Unexpected(tag.Error());
          source.broadcast_recipients.push_back(std::move(recipient));
        }
      }
    }
  } else if (from.server == kChannelServer) {
    // A channel has no separate author here: chat and sender are the same address, and
    // `is_from_me` is not set.
    source.chat = from;
    source.sender = from;
  } else if (!from.IsEmpty() && IsOwnUser(from, own)) {
    from = NormalizeHosted(std::move(from));
    source.is_from_me = true;
    source.sender = from;
    std::optional<JID> recipient = ag.OptionalJID("recipient");
    // For our own message "from" names us, so the chat has to come from "recipient". Without one,
    // the chat is our own address with the device removed.
    source.chat = recipient ? *recipient : from.ToNonAD();
    source.recipient_alt = ag.OptionalJIDOrEmpty(
        source.chat.server == kLidServer || source.chat.server == kHostedLidServer
            ? "peer_recipient_pn"
            : "peer_recipient_lid");
  } else if (from.IsBot()) {
    source.sender = from;
    auto [meta, ok] = node.GetOptionalChildByTag("meta");
    // A bot can answer inside another chat, which <meta> then names. With no <meta> or no target
    // the chat is the bot itself.
    std::optional<JID> target = ok ? meta.AttrGetter().OptionalJID("target_chat_jid") : std::nullopt;
    source.chat = target ? target->ToNonAD() : from;
  } else {
    from = NormalizeHosted(std::move(from));
    source.chat = from.ToNonAD();
    source.sender = from;
    source.sender_alt =
        ag.OptionalJIDOrEmpty(source.sender.server == kLidServer ? "sender_pn" : "sender_lid");
  }
  // Device 0 stands for "none given". With sender 123:4 an alternate 456@lid becomes 456:4@lid,
  // while an alternate that already names a device keeps it.
  if (!source.sender_alt.IsEmpty() && source.sender_alt.device == 0) {
    source.sender_alt.device = source.sender.device;
  }
  if (!ag.OK()) return Unexpected(ag.Error());
  return source;
}

namespace {

Error ParseBotInfo(const Node& child, MsgBotInfo& out) {
  AttrUtility ag = child.AttrGetter();
  out.edit_type = ag.String("edit");
  // The target attributes are required for these two edit types only. Reading them for other types
  // would turn their absence into an error.
  if (out.edit_type == "inner" || out.edit_type == "last") {
    out.edit_target_id = ag.String("edit_target_id");
    out.edit_sender_timestamp_ms = ag.UnixMilli("sender_timestamp_ms");
  }
  return ag.Error();
}

Error ParseMetaInfo(const Node& child, MsgMetaInfo& out) {
  AttrUtility ag = child.AttrGetter();
  out.target_id = ag.OptionalString("target_id");
  out.target_sender = ag.OptionalJIDOrEmpty("target_sender_jid");
  out.target_chat = ag.OptionalJIDOrEmpty("target_chat_jid");
  auto [deprecated, found] = ag.GetBool("deprecated_lid_session", false);
  // The field is written only when the attribute is present, so an absent one leaves it as it was
  // instead of storing the fallback false.
  if (found) out.deprecated_lid_session = deprecated;
  out.thread_message_id = ag.OptionalString("thread_msg_id");
  out.thread_message_sender_jid = ag.OptionalJIDOrEmpty("thread_msg_sender_jid");
  return ag.Error();
}

}  // namespace

Result<MessageInfo> ParseMessageInfo(const Node& node, const OwnAddresses& own,
                                     std::vector<std::string>* warnings) {
  MessageInfo info;
  Result<MessageSource> source = ParseMessageSource(node, own, true);
  if (!source) return Unexpected(source.error());
  info.source = std::move(*source);
  AttrUtility ag = node.AttrGetter();
  info.id = ag.String("id");
  info.server_id = ag.OptionalInt("server_id");
  info.timestamp = ag.UnixTime("t");
  info.push_name = ag.OptionalString("notify");
  info.category = ag.OptionalString("category");
  info.type = ag.OptionalString("type");
  info.edit = ag.OptionalString("edit");
  // The required attributes are settled before any child is read, so the warnings below can quote
  // a valid `info.id`.
  if (!ag.OK()) return Unexpected(ag.Error());

  auto warn = [&](std::string line) {
    if (warnings) warnings->push_back(std::move(line));
  };
  for (const Node& child : node.GetChildren()) {
    if (child.tag == "bot") {
      MsgBotInfo bot;
      // The parser may have filled part of `bot` before failing. Parsing into a local and moving
      // it only on success keeps half-read data out of `info`.
      if (Error err = ParseBotInfo(child, bot)) {
        warn(fmt::format("Failed to parse <bot> node in {}: {}", info.id, err));
      } else {
        info.msg_bot_info = std::move(bot);
      }
    } else if (child.tag == "meta") {
      MsgMetaInfo meta;
      if (Error err = ParseMetaInfo(child, meta)) {
        warn(fmt::format("Failed to parse <meta> node in {}: {}", info.id, err));
      } else {
        info.msg_meta_info = std::move(meta);
      }
    } else if (child.tag == "verified_name") {
      if (const Bytes* certificate = child.ContentBytes()) {
        VerifiedName name;
        name.certificate = *certificate;
        info.verified_name = std::move(name);
      } else {
        warn(fmt::format("Failed to parse verified_name node in {}: {}", info.id,
                         "verified name certificate is not bytes"));
      }
    } else if (child.tag == "multicast") {
      info.multicast = true;
    } else if (child.tag == "trace" || child.tag == "franking") {
      // Carried for the service's own bookkeeping; nothing to read.
    } else if (const binary::AttrValue* media = child.attrs.Find("mediatype")) {
      // Reached only by children whose tag matched none above. If several carry "mediatype", the
      // last textual one wins.
      if (const std::string* text = media->AsString()) info.media_type = *text;
    }
  }
  return info;
}

Bytes PadMessage(ByteView plaintext, std::uint8_t random_byte) {
  // 0x25 gives n = 5 and five bytes of value 5; 0x30 gives 0, which becomes 15. A count of 0 would
  // add no byte, and UnpadMessage could not tell where the text ends.
  std::uint8_t n = random_byte & 0x0f;
  if (n == 0) n = 15;
  Bytes out(plaintext.begin(), plaintext.end());
  out.insert(out.end(), n, n);
  return out;
}

Result<Bytes> UnpadMessage(Bytes plaintext, int version) {
  if (version == 3) return plaintext;
  if (plaintext.empty()) return Unexpected(kErrPlaintextEmpty);
  // The last byte is the count. For 'a' 'b' 3 3 3, n is 3, the loop checks indexes 2 to 4, and two
  // bytes remain. The test against the size keeps the subtractions below from wrapping. A
  // plaintext that is all padding yields an empty result.
  const std::uint8_t n = plaintext.back();
  // A count of 0 would remove nothing and is never sent (1 to 15 bytes are).
  if (n == 0 || n > plaintext.size()) return Unexpected(kErrPlaintextPadding);
  for (std::size_t i = plaintext.size() - n; i < plaintext.size(); ++i) {
    if (plaintext[i] != n) return Unexpected(kErrPlaintextPadding);
  }
  plaintext.resize(plaintext.size() - n);
  return plaintext;
}

std::array<std::uint8_t, 32> BufferedEventHash(ByteView ciphertext,
                                               std::span<const std::string_view> labels) {
  std::array<std::uint8_t, 32> out{};
  // The smart pointer frees the context on every way out, the throw included.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  static constexpr std::uint8_t kZero[2] = {0, 0};
  unsigned len = 0;
  // `ok` chains the calls: after the first failure, or with no context, the short-circuit skips
  // the rest, so `md` is never used when null.
  bool ok = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(md.get(), ciphertext.data(), ciphertext.size()) == 1;
  for (std::string_view label : labels) {
    // The zero byte marks where each label starts: "ab","c" feeds 0 a b 0 c, while "a","bc" feeds
    // 0 a 0 b c, so the hashes differ. The labels' order matters too.
    ok = ok && EVP_DigestUpdate(md.get(), kZero, 1) == 1 &&
         EVP_DigestUpdate(md.get(), label.data(), label.size()) == 1;
  }
  ok = ok && EVP_DigestUpdate(md.get(), kZero, 2) == 1 &&
       EVP_DigestFinal_ex(md.get(), out.data(), &len) == 1;
  if (!ok) throw std::runtime_error("SHA-256 failed");  // only without memory
  return out;
}

// <receipt from=... [participant] id t [type] [recipient]>
//   [<list><item id=.../>...</list>]
// </receipt>
// or, grouped (a group chat without participant):
// <receipt from="<group>" t type>
//   <participants key="<message id>"><user jid t/>...</participants>...
// </receipt>
Result<ParsedReceipt> ParseReceipt(const Node& node, const OwnAddresses& own) {
  Result<MessageSource> parsed_source = ParseMessageSource(node, own, false);
  if (!parsed_source) return Unexpected(parsed_source.error());
  MessageSource source = std::move(*parsed_source);
  AttrUtility ag = node.AttrGetter();
  Time timestamp = ag.UnixTime("t");
  ReceiptType type{ag.OptionalString("type")};
  JID message_sender = ag.OptionalJIDOrEmpty("recipient");
  // This test must come before "id" is read: a grouped receipt carries its message IDs on the
  // <participants> children, and requiring "id" would reject it.
  if (source.is_group && source.sender.IsEmpty()) {
    if (!ag.OK()) return Unexpected(Errorf("failed to parse read receipt attrs: {}", ag.Error()));
    GroupedReceipt grouped{std::move(source), timestamp, std::move(type), std::move(message_sender), {}};
    for (const Node* child : node.GetChildrenByTag("participants")) {
      grouped.participants.push_back(*child);
    }
    // A grouped receipt without children would say nothing, so it is an error and not an empty
    // result.
    if (grouped.participants.empty()) {
      return Unexpected(MakeElementMissingError("participants", "grouped receipt"));
    }
    return ParsedReceipt(std::move(grouped));
  }
  events::Receipt receipt;
  receipt.source = std::move(source);
  receipt.timestamp = timestamp;
  receipt.type = std::move(type);
  receipt.message_sender = std::move(message_sender);
  // The stanza's own ID goes first and the list items follow: id "A" with items "B" and "C" gives
  // A, B, C. This is the layout BuildReadReceipt writes.
  receipt.message_ids.push_back(ag.String("id"));
  if (!ag.OK()) return Unexpected(Errorf("failed to parse read receipt attrs: {}", ag.Error()));
  const binary::Nodes& children = node.GetChildren();
  // The list counts only when it is the sole child. Items without a textual "id" are skipped
  // without an error.
  if (children.size() == 1 && children[0].tag == "list") {
    for (const Node& item : children[0].GetChildren()) {
      if (item.tag != "item") continue;
      const binary::AttrValue* id = item.attrs.Find("id");
      if (const std::string* text = id ? id->AsString() : nullptr) receipt.message_ids.push_back(*text);
    }
  }
  return ParsedReceipt(std::move(receipt));
}


Node BuildMessageReceipt(const Node& stanza, std::string_view id, std::string_view type) {
  Node receipt{"receipt", {{"id", std::string(id)}}, {}};
  // The attribute values are copied unparsed, so the answer carries the addressing just as it
  // arrived, with "from" turned into "to". An absent attribute is left out.
  if (const binary::AttrValue* from = stanza.attrs.Find("from")) receipt.attrs.Set("to", *from);
  if (const binary::AttrValue* recipient = stanza.attrs.Find("recipient")) {
    receipt.attrs.Set("recipient", *recipient);
  }
  if (const binary::AttrValue* participant = stanza.attrs.Find("participant")) {
    receipt.attrs.Set("participant", *participant);
  }
  if (!type.empty()) receipt.attrs.Set("type", std::string(type));
  return receipt;
}

std::string DeliveryReceiptType(const MessageInfo& info, bool send_active_receipts) {
  // Our own messages are decided first, so `send_active_receipts` affects only messages from
  // others.
  if (info.source.is_from_me) return info.type == "peer_msg" ? "peer_msg" : "sender";
  return send_active_receipts ? "" : "inactive";
}

Result<Node> BuildReadReceipt(std::span<const std::string> ids, Time timestamp, const JID& chat,
                              const JID& sender, std::string type, bool read_self) {
  if (ids.empty()) return Unexpected(kErrNoMessageIDs);
  // Only "read" is rewritten; any other type passes through even when `read_self` is set.
  if (type == "read" && read_self) type = "read-self";
  Node node{"receipt",
            {{"id", ids[0]},
             {"type", std::move(type)},
             {"to", chat},
             {"t", std::chrono::duration_cast<std::chrono::seconds>(timestamp.time_since_epoch()).count()}},
            {}};
  // In a direct chat "to" already identifies the other side, so the participant is left out there,
  // as it is when the sender is empty.
  if (!sender.IsEmpty() && chat.server != kPhoneServer && chat.server != kLidServer &&
      chat.server != kMessengerUserServer) {
    node.attrs.Set("participant", sender.ToNonAD());
  }
  if (ids.size() > 1) {
    binary::Nodes items;
    // Starts at 1 because `ids[0]` is already the "id" attribute. Three IDs give one attribute and
    // a list of two items; a single ID gives no list at all.
    for (std::size_t i = 1; i < ids.size(); ++i) items.push_back(Node{"item", {{"id", ids[i]}}, {}});
    node.content = binary::Nodes{Node{"list", {}, std::move(items)}};
  }
  return node;
}

MessageSecretKeys MessageSecretKey(std::string_view modification_type,
                                         const JID& original_sender,
                                         const JID& modification_sender,
                                         std::string_view original_id, ByteView secret) {
  const std::string original = original_sender.ToNonAD().String();
  const std::string modifier = modification_sender.ToNonAD().String();
  // The parts are joined without separators and in a fixed order. Whoever derives the same key
  // must build identical bytes, so neither order nor address form may change on one side alone.
  Bytes info;
  info.insert(info.end(), original_id.begin(), original_id.end());
  info.insert(info.end(), original.begin(), original.end());
  info.insert(info.end(), modifier.begin(), modifier.end());
  info.insert(info.end(), modification_type.begin(), modification_type.end());
  Result<Bytes> key = signal::kdf::DeriveSecrets(secret, {}, info, 32);
  Bytes additional;
  if (modification_type.empty() || modification_type == "Poll Vote" ||
      modification_type == "Event Response") {
    additional.insert(additional.end(), original_id.begin(), original_id.end());
    additional.push_back(0);
    // Unlike the key info above, this keeps the modification sender's device, so the same user on
    // another device gives the same key but different additional data.
    const std::string full = modification_sender.String();
    additional.insert(additional.end(), full.begin(), full.end());
  }
  // A failed derivation is not reported as an error: the caller gets an empty key.
  return {key ? std::move(*key) : Bytes(), std::move(additional)};
}

EncKind ClassifyEnc(std::string_view type, const MessageSource& source) {
  if (type == "pkmsg") return EncKind::kPreKey;
  if (type == "msg") return EncKind::kPairwise;
  // `is_group` is also set for broadcast lists by ParseMessageSource, so their "skmsg" children
  // are accepted as well. In a direct chat the same type falls through to `kUnhandled`.
  if (type == "skmsg" && source.is_group) return EncKind::kGroup;
  if (type == "msmsg" && source.sender.IsBot()) return EncKind::kBotSecret;
  return EncKind::kUnhandled;
}

MessageAnswer ChooseMessageAnswer(const DecryptSummary& s) {
  using Kind = MessageAnswer::Kind;
  // A recorded failure outranks the other flags; `unparsable` is looked at only when no decryption
  // failed.
  if (!s.failure) {
    if (!s.has_enc) return {Kind::kAck, 488, false, false};
    if (s.unparsable) return {Kind::kAck, 491, false, false};
    return {Kind::kDeliveryReceipt, 0, false, false};
  }
  // All three conditions are needed. A group failure for another reason, or one beside a pairwise
  // child that did decrypt, still asks for a retry but without the flag.
  const bool missing_sender_key =
      s.failed_type == "skmsg" && !s.pairwise_ok && s.failure->Is(signal::kErrNoSenderKey);
  if (s.failed_type == "msmsg") return {Kind::kAck, 495, missing_sender_key, true};
  return {Kind::kRetryReceipt, 0, missing_sender_key, true};
}

Result<std::shared_ptr<events::Message>> ParseWebMessage(
    const std::optional<JID>& own, const JID& chat_in, const WAWebProtobufsWeb::WebMessageInfo& web_msg) {
  JID chat = chat_in;
  if (chat.IsEmpty()) {
    // The record's key is consulted only when the caller gave no chat; a chat passed in wins
    // without being compared to it.
    Result<JID> parsed = ParseJID(web_msg.key().remotejid());
    if (!parsed) {
      return Unexpected(Errorf("no chat JID provided and failed to parse remote JID: {}", parsed.error()));
    }
    chat = *parsed;
  }
  auto event = std::make_shared<events::Message>();
  MessageInfo& info = event->info;
  info.source.chat = chat;
  info.source.is_from_me = web_msg.key().fromme();
  info.source.is_group = chat.server == kGroupChatServer;
  info.id = web_msg.key().id();
  info.push_name = web_msg.pushname();
  info.timestamp = Time(std::chrono::seconds(static_cast<std::int64_t>(web_msg.messagetimestamp())));
  if (info.source.is_from_me) {
    if (!web_msg.originalselfauthoruserjidstring().empty()) {
      Result<JID> sender = ParseJID(web_msg.originalselfauthoruserjidstring());
      if (!sender) {
        return Unexpected(Errorf("failed to parse sender of message {}: {}", info.id, sender.error()));
      }
      info.source.sender = *sender;
    } else {
      // `own` is needed only here, for a message of ours whose record names no author. Other
      // records can be read without it.
      if (!own) return Unexpected(kErrNoDeviceJID);
      info.source.sender = own->ToNonAD();
    }
  } else if (chat.server == kPhoneServer || chat.server == kLidServer || chat.server == kChannelServer) {
    // In a direct chat or channel the other side is the only possible author, so the chat is the
    // sender.
    info.source.sender = chat;
  } else {
    // The record's own participant is preferred, with the one in its key as fallback. Multi-party
    // chats need one of them, since the chat address does not tell who wrote.
    std::string text = !web_msg.participant().empty() ? web_msg.participant() : web_msg.key().participant();
    if (text.empty()) return Unexpected(Errorf("couldn't find sender of message {}", info.id));
    Result<JID> sender = ParseJID(text);
    if (!sender) {
      return Unexpected(Errorf("failed to parse sender of message {}: {}", info.id, sender.error()));
    }
    info.source.sender = *sender;
  }
  if (web_msg.has_commentmetadata()) {
    const WACommon::MessageKey& parent = web_msg.commentmetadata().commentparentkey();
    info.msg_meta_info.thread_message_id = parent.id();
    // An unreadable parent author is tolerated: the thread ID is kept and the sender field stays
    // unset.
    if (Result<JID> thread_sender = ParseJID(parent.participant()); thread_sender) {
      info.msg_meta_info.thread_message_sender_jid = *thread_sender;
    }
  }
  // Both protobufs are copied, so the event does not depend on the lifetime of `web_msg`.
  event->raw_message = std::make_shared<E2E>(web_msg.message());
  event->source_web_msg = std::make_shared<WAWebProtobufsWeb::WebMessageInfo>(web_msg);
  // Must run before `event->message` is dereferenced below, because nothing else in this function
  // sets it.
  event->UnwrapRaw();
  const E2E& m = *event->message;
  if (m.has_protocolmessage() &&
      m.protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT) {
    // An edit is presented as the message it changes: it takes that message's ID and the edited
    // content. The record's own ID remains readable in `source_web_msg`.
    event->info.id = m.protocolmessage().key().id();
    // The copy is made before the assignment drops the event's hold on the old message. `m` refers
    // to that old message, so it should not be used after this line.
    event->message = std::make_shared<E2E>(m.protocolmessage().editedmessage());
  }
  return event;
}

}  // namespace rw::client
