// The pure halves of retries (see retry_nodes.h).

#include "client/messaging/retry_nodes.h"

#include "client/binary/attr_utility.h"
#include "client/binary/errors.h"
#include "client/messaging/message_nodes.h"
#include "client/messaging/prekey_nodes.h"
#include "client/messaging/send_nodes.h"

namespace rw::client {

using binary::Node;
using binary::Nodes;
using E2E = WAWebProtobufsE2E::Message;

// With null `keys` the receipt holds just the `retry` and `registration` children; otherwise
// `keys` follows as the third. The caller keeps ownership of `keys`, and its contents are copied
// into the node.
Node BuildRetryReceipt(const Node& message, const MessageInfo& info, int count,
                       std::uint32_t registration_id, const RetryKeys* keys) {
  Node receipt = BuildMessageReceipt(message, info.id, "retry");
  if (info.type == "peer_msg" && info.source.is_from_me) receipt.attrs.Set("category", std::string("peer"));
  binary::Attrs retry_attrs{{"count", std::to_string(count)}, {"id", info.id}, {"v", std::string("1")}};
  // The failed message's own `t` is echoed exactly as it came. A stanza without one gives a
  // `retry` child without one.
  if (const binary::AttrValue* t = message.attrs.Find("t")) retry_attrs.Set("t", *t);
  const std::uint32_t reg = registration_id;
  // The id goes out as four bytes, highest first: 0x00001234 becomes 00 00 12 34.
  Bytes registration{static_cast<std::uint8_t>(reg >> 24), static_cast<std::uint8_t>(reg >> 16),
                     static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg)};
  Nodes children;
  children.push_back(Node{"retry", std::move(retry_attrs), {}});
  children.push_back(Node{"registration", {}, std::move(registration)});
  if (keys != nullptr) {
    Bytes identity(keys->identity.begin(), keys->identity.end());
    children.push_back(Node{"keys", {},
                            Nodes{Node{"type", {}, Bytes{0x05}}, Node{"identity", {}, std::move(identity)},
                                  PreKeyToNode(keys->one_time), PreKeyToNode(keys->signed_pre),
                                  Node{"device-identity", {}, keys->device_identity}}});
  }
  receipt.content = std::move(children);
  return receipt;
}

Result<RetryRequest> ParseRetryRequest(const Node& receipt) {
  auto [retry, found] = receipt.GetOptionalChildByTag("retry");
  if (!found) return Unexpected(binary::MakeElementMissingError("retry", "retry receipt"));
  binary::AttrUtility ag = retry.AttrGetter();
  RetryRequest out;
  out.id = ag.String("id");
  // The parsed time is not used. The call makes a missing or malformed `t` show up in `ag.OK()`,
  // which is why the raw attribute can be dereferenced below without a null check.
  ag.UnixTime("t");
  out.count = static_cast<int>(ag.Int("count"));
  if (!ag.OK()) return Unexpected(ag.Error());
  out.t = *retry.attrs.Find("t");
  return out;
}

// Works on a copy, so the stored original can serve further retries. A group or broadcast chat
// never gets the device-sent wrapper, even when `from_me` is set, and without a distribution its
// message goes out unchanged.
E2E RetryMessage(const E2E& original, const JID& chat, bool from_me,
                 const std::optional<Bytes>& distribution) {
  E2E message = original;
  if (chat.server == kGroupChatServer || chat.server == kBroadcastListServer) {
    if (distribution) SetSenderKeyDistribution(message, chat.String(), *distribution);
  } else if (from_me) {
    // The chat is named in the wrapper because the stanza itself is addressed to one of our own
    // devices. The message is moved in first and the wrapper then takes its place.
    E2E wrapped;
    wrapped.mutable_devicesentmessage()->set_destinationjid(chat.String());
    *wrapped.mutable_devicesentmessage()->mutable_message() = std::move(message);
    message = std::move(wrapped);
  }
  return message;
}

// Addressing is mirrored from the receipt: its `from` becomes our `to`, and `participant`,
// `recipient` and `edit` are copied when present. The id and `t` are those the device asked for,
// so it can match the answer to the message it lacks.
Node BuildRetryResend(const Node& receipt, const RetryRequest& request, const std::string& kind,
                      bool group, Node enc, const Bytes* device_identity) {
  Node stanza{"message", {{"type", kind}, {"id", request.id}}, {}};
  if (const binary::AttrValue* from = receipt.attrs.Find("from")) stanza.attrs.Set("to", *from);
  stanza.attrs.Set("t", request.t);
  if (!group) stanza.attrs.Set("device_fanout", std::string("false"));
  for (std::string_view key : {"participant", "recipient", "edit"}) {
    if (const binary::AttrValue* v = receipt.attrs.Find(key)) stanza.attrs.Set(std::string(key), *v);
  }
  Nodes children;
  children.push_back(std::move(enc));
  if (device_identity != nullptr) children.push_back(Node{"device-identity", {}, *device_identity});
  stanza.content = std::move(children);
  return stanza;
}

}  // namespace rw::client
