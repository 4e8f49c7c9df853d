// The pure halves of message send: ids, kinds, attributes and stanzas.

#include <openssl/sha.h>

#include <algorithm>

#include "client/binary/attr_utility.h"
#include "client/messaging/send_nodes.h"
#include "client/proto/adv.pb.h"

namespace rw::client {

using binary::Node;
using binary::Nodes;
using E2E = WAWebProtobufsE2E::Message;

// Hashes time, optional account and randomness into one digest and keeps its first 9 bytes, so the
// id has a fixed length whatever goes in. The function reads no clock and no random source itself:
// equal arguments give an equal id, and uniqueness rests on the caller passing fresh random bytes.
std::string MessageIDFrom(std::int64_t unix_seconds, const JID* own, ByteView random16) {
  Bytes data;
  data.reserve(8 + 64 + random16.size());
  for (int shift = 56; shift >= 0; shift -= 8) {
    // The shift is done on the unsigned value, most significant byte first; the cast to a byte
    // keeps the low 8 bits of each step.
    data.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(unix_seconds) >> shift));
  }
  // A null or empty own address is left out, and the id then depends on the time and the random
  // bytes alone.
  if (own != nullptr && !own->IsEmpty()) {
    // Takes the user part alone and appends the legacy server, so the server and device of the
    // address passed in do not affect the id.
    std::string tail = own->user + "@" + std::string(kLegacyPhoneServer);
    data.insert(data.end(), tail.begin(), tail.end());
  }
  data.insert(data.end(), random16.begin(), random16.end());
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  // 9 bytes become 18 hex digits; with the 4-character prefix that makes 22.
  return "3EB0" + HexEncodeUpper(ByteView(digest, 9));
}

// Strips one wrapper per pass, so nested ones come off in any order: an ephemeral message around a
// view-once around an image takes two passes and yields the image message. A wrapper with no
// message inside ends the loop and is itself returned. The result refers into `msg`, so it must
// not outlive it.
const E2E& UnwrapForType(const E2E& msg) {
  const E2E* m = &msg;
  for (;;) {
    if (m->has_viewoncemessage() && m->viewoncemessage().has_message()) {
      m = &m->viewoncemessage().message();
    } else if (m->has_viewoncemessagev2() && m->viewoncemessagev2().has_message()) {
      m = &m->viewoncemessagev2().message();
    } else if (m->has_viewoncemessagev2extension() && m->viewoncemessagev2extension().has_message()) {
      m = &m->viewoncemessagev2extension().message();
    } else if (m->has_lottiestickermessage() && m->lottiestickermessage().has_message()) {
      m = &m->lottiestickermessage().message();
    } else if (m->has_ephemeralmessage() && m->ephemeralmessage().has_message()) {
      m = &m->ephemeralmessage().message();
    } else if (m->has_documentwithcaptionmessage() && m->documentwithcaptionmessage().has_message()) {
      m = &m->documentwithcaptionmessage().message();
    } else {
      return *m;
    }
  }
}

std::string GetMediaTypeFromMessage(const E2E& msg) {
  const E2E& m = UnwrapForType(msg);
  // The first match wins, so the order of these tests matters. Extended text counts as media when
  // it has a title; without one it falls through the remaining tests.
  if (m.has_extendedtextmessage() && !m.extendedtextmessage().title().empty()) return "url";
  if (m.has_imagemessage()) return "image";
  if (m.has_stickermessage()) return "sticker";
  if (m.has_documentmessage()) return "document";
  if (m.has_audiomessage()) return m.audiomessage().ptt() ? "ptt" : "audio";
  if (m.has_videomessage()) return m.videomessage().gifplayback() ? "gif" : "video";
  if (m.has_contactmessage()) return "vcard";
  if (m.has_contactsarraymessage()) return "contact_array";
  if (m.has_listmessage()) return "list";
  if (m.has_listresponsemessage()) return "list_response";
  if (m.has_buttonsresponsemessage()) return "buttons_response";
  if (m.has_ordermessage()) return "order";
  if (m.has_productmessage()) return "product";
  if (m.has_interactiveresponsemessage()) return "native_flow_response";
  return "";
}

// Reactions and polls are tested before media. Whatever GetMediaTypeFromMessage has a name for
// becomes "media", so extended text with a title is "media" and without one is "text". Passing the
// unwrapped message on is harmless, since unwrapping it again changes nothing.
std::string GetTypeFromMessage(const E2E& msg) {
  const E2E& m = UnwrapForType(msg);
  if (m.has_reactionmessage() || m.has_encreactionmessage()) return "reaction";
  if (m.has_pollcreationmessage() || m.has_pollupdatemessage()) return "poll";
  if (!GetMediaTypeFromMessage(m).empty()) return "media";
  return "text";
}

std::string GetEditAttribute(const E2E& msg) {
  const E2E* m = &msg;
  // Takes off one edited-message wrapper at most, so that the protocol message inside it is what
  // gets examined.
  if (m->has_editedmessage() && m->editedmessage().has_message()) m = &m->editedmessage().message();
  // A protocol message that has a key is decided entirely in this block; one without a key goes on
  // to the tests below.
  if (m->has_protocolmessage() && m->protocolmessage().has_key()) {
    const auto& pm = m->protocolmessage();
    if (pm.type() == WAWebProtobufsE2E::ProtocolMessage::REVOKE) return pm.key().fromme() ? "7" : "8";
    // An edit counts when it carries the new content; without it the result is empty.
    if (pm.type() == WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT && pm.has_editedmessage()) {
      return "1";
    }
    return "";
  }
  // A reaction with empty text takes back an earlier reaction, hence the same value as an own
  // revoke.
  if (m->has_reactionmessage() && m->reactionmessage().text().empty()) return "7";
  // The keep type of an undo for everyone is not a named value of the
  // schema here: it is read from the unknown fields as number 2.
  if (m->has_keepinchatmessage() && m->keepinchatmessage().key().fromme()) {
    const auto& keep = m->keepinchatmessage();
    const auto& unknown = keep.GetReflection()->GetUnknownFields(keep);
    for (int i = 0; i < unknown.field_count(); ++i) {
      // The type test has to come before varint(), which is valid just for a field of that type.
      if (unknown.field(i).number() == 2 && unknown.field(i).type() == google::protobuf::UnknownField::TYPE_VARINT &&
          unknown.field(i).varint() == 2) {
        return "7";
      }
    }
  }
  if (m->has_pininchatmessage()) return "2";
  return "";
}

void EnsureMessageSecret(E2E& msg, ByteView random32) {
  auto* info = msg.mutable_messagecontextinfo();
  // A secret already present stays, so calling this again on the same message does not change it.
  // The context info is created if it was absent.
  if (info->messagesecret().empty()) {
    info->set_messagesecret(std::string(random32.begin(), random32.end()));
  }
}

bool ReportingTokensApply(const E2E& msg) {
  // Encrypted reactions count as reactions; a poll creation still passes, as the poll test covers
  // updates alone.
  return !msg.has_reactionmessage() && !msg.has_encreactionmessage() &&
         !msg.has_enceventresponsemessage() && !msg.has_pollupdatemessage();
}

WACommon::MessageKey BuildMessageKey(const JID& chat, const JID& sender, std::string_view id,
                                     const JID& own_pn, const JID& own_lid) {
  WACommon::MessageKey key;
  key.set_fromme(true);
  key.set_id(std::string(id));
  key.set_remotejid(chat.String());
  // An empty sender means us. The comparison is by user part against both our addresses, so a
  // message from another of our devices also stays `fromme`.
  if (!sender.IsEmpty() && sender.user != own_pn.user && sender.user != own_lid.user) {
    key.set_fromme(false);
    // In a one-to-one chat `remotejid` already identifies the other side, so `participant` stays
    // unset there.
    if (chat.server != kPhoneServer && chat.server != kLidServer && chat.server != kMessengerUserServer) {
      key.set_participant(sender.ToNonAD().String());
    }
  }
  return key;
}

E2E BuildUnavailableMessageRequest(const WACommon::MessageKey& key) {
  E2E msg;
  auto* pm = msg.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  auto* req = pm->mutable_peerdataoperationrequestmessage();
  req->set_peerdataoperationrequesttype(WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND);
  *req->add_placeholdermessageresendrequest()->mutable_messagekey() = key;
  return msg;
}

Node BuildEncNode(std::string type, Bytes ciphertext, const binary::Attrs& extra) {
  Node enc{"enc", {{"v", std::string("2")}, {"type", std::move(type)}}, std::move(ciphertext)};
  for (const auto& [k, v] : extra) enc.attrs.Set(k, v);
  return enc;
}

Bytes SerializeDeviceIdentity(const store::SignedDeviceIdentity& account) {
  WAAdv::ADVSignedDeviceIdentity id;
  id.set_details(std::string(account.details.begin(), account.details.end()));
  id.set_accountsignaturekey(
      std::string(account.account_signature_key.begin(), account.account_signature_key.end()));
  id.set_accountsignature(std::string(account.account_signature.begin(), account.account_signature.end()));
  id.set_devicesignature(std::string(account.device_signature.begin(), account.device_signature.end()));
  std::string out = id.SerializeAsString();
  return Bytes(out.begin(), out.end());
}

Node BuildMetaNode(const MsgMetaInfo& meta) {
  Node node{"meta", {}, {}};
  // Three states: unset writes no attribute, while a set false is written out as "false".
  if (meta.deprecated_lid_session) {
    node.attrs.Set("deprecated_lid_session", *meta.deprecated_lid_session ? "true" : "false");
  }
  // The thread's sender is written along with the thread id and ignored without it.
  if (!meta.thread_message_id.empty()) {
    node.attrs.Set("thread_msg_id", meta.thread_message_id);
    node.attrs.Set("thread_msg_sender_jid", meta.thread_message_sender_jid);
  }
  return node;
}

Node BuildMessageNode(const MessageNodeParams& p, Nodes participants, const Bytes* device_identity) {
  Node node{"message", {{"id", p.id}, {"type", p.type}, {"to", p.to}}, {}};
  if (!p.recipient_pn.IsEmpty()) node.attrs.Set("peer_recipient_pn", p.recipient_pn);
  if (!p.addressing_mode.empty()) node.attrs.Set("addressing_mode", p.addressing_mode);
  if (!p.edit.empty()) node.attrs.Set("edit", p.edit);
  Nodes children;
  // An empty list leaves the element out altogether instead of sending an empty one.
  if (!participants.empty()) children.push_back(Node{"participants", {}, std::move(participants)});
  if (device_identity != nullptr) children.push_back(Node{"device-identity", {}, *device_identity});
  if (p.type == "poll") {
    // This `meta` is separate from `p.meta_node`, so a poll stanza can carry two `meta` children.
    children.push_back(Node{"meta", {{"polltype", std::string(p.poll_update ? "vote" : "creation")}}, {}});
  }
  if (p.bot_node) children.push_back(*p.bot_node);
  if (p.meta_node) children.push_back(*p.meta_node);
  children.insert(children.end(), p.additional_nodes.begin(), p.additional_nodes.end());
  if (!children.empty()) node.content = std::move(children);
  return node;
}

void RecentMessages::Add(const JID& chat, const std::string& id, std::shared_ptr<const E2E> msg) {
  Key key{chat, id};
  // A known key gets its message replaced but keeps its slot and age. Adding it to the ring again
  // would put the key there twice, and evicting the older slot would then drop the live entry.
  if (auto it = map_.find(key); it != map_.end()) {
    it->second = std::move(msg);
    return;
  }
  if (ring_.size() < kRecentMessagesSize) {
    ring_.push_back(key);
  } else {
    // Once the ring is full, `next_` points at the oldest key. With 256 slots, the 257th distinct
    // key evicts slot 0 and moves `next_` to 1. The map entry must go before the slot is
    // overwritten, since the slot is what names it; this keeps ring and map holding the same keys.
    map_.erase(ring_[next_]);
    ring_[next_] = key;
  }
  next_ = (next_ + 1) % kRecentMessagesSize;
  map_.emplace(std::move(key), std::move(msg));
}

// A lookup does not renew an entry's age. The caller shares ownership, so the message it got stays
// valid after eviction.
std::shared_ptr<const E2E> RecentMessages::Get(const JID& chat, const std::string& id) const {
  auto it = map_.find(Key{chat, id});
  return it == map_.end() ? nullptr : it->second;
}

// `peer` matters for user addresses alone; for the other servers it is ignored.
SendDestination ClassifyDestination(const JID& to, bool peer) {
  const std::string& server = to.server;
  if (server == kPhoneServer || server == kLidServer || server == kBotUserServer) {
    return peer ? SendDestination::kPeer : SendDestination::kDirect;
  }
  if (server == kGroupChatServer) return SendDestination::kGroup;
  if (server == kBroadcastListServer) return SendDestination::kBroadcast;
  if (server == kChannelServer) return SendDestination::kNewsletter;
  return SendDestination::kUnknown;
}

SendAnswer ReadSendAnswer(const Node& answer) {
  binary::AttrUtility ag = answer.AttrGetter();
  SendAnswer out;
  out.server_id = ag.OptionalInt("server_id");
  // `t` is read as whole seconds since the Unix epoch.
  out.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(ag.OptionalInt("t")));
  // The code is just copied out here; testing it is left to the caller.
  out.error_code = ag.OptionalInt("error");
  out.phash = ag.OptionalString("phash");
  return out;
}

// An empty message serialises to zero bytes, and protobuf also returns an empty string when
// serialisation fails, so an empty result does not tell the two apart.
Bytes MarshalProto(const google::protobuf::MessageLite& message) {
  std::string s = message.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

void SetSenderKeyDistribution(WAWebProtobufsE2E::Message& message, const std::string& group,
                              ByteView distribution) {
  // Fills the field in place: other content of `message` stays, and an earlier distribution is
  // overwritten.
  auto* skdm = message.mutable_senderkeydistributionmessage();
  skdm->set_groupid(group);
  skdm->set_axolotlsenderkeydistributionmessage(
      std::string(distribution.begin(), distribution.end()));
}

}  // namespace rw::client
