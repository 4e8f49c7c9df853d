// Feeds arbitrary stanza bytes to the pure half of message receive: whatever
// decodes is read as a message (addressing, attributes, children) and as a
// receipt, answered with an ack and a delivery receipt, and each `enc` child's
// bytes are read as the Signal wire message its type names and unpadded. None
// of it may crash; an error is an answer like any other.

#include <cstddef>
#include <cstdint>

#include "client/binary/attr_utility.h"
#include "client/binary/decoder.h"
#include "client/core/ack_nodes.h"
#include "client/messaging/message_nodes.h"
#include "signal/protocol/prekey_signal_message.h"
#include "signal/protocol/sender_key_message.h"
#include "signal/protocol/signal_message.h"

namespace {

namespace c = rw::client;

const c::OwnAddresses& Own() {
  static const c::OwnAddresses own{c::ParseJID("5511999:7@s.whatsapp.net").value(),
                                   c::ParseJID("777000:7@lid").value()};
  return own;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rw::Result<c::binary::Node> node = c::binary::Unmarshal(rw::ByteView(data, size));
  if (!node) return 0;
  std::vector<std::string> warnings;
  rw::Result<c::MessageInfo> info = c::ParseMessageInfo(*node, Own(), &warnings);
  (void)c::ParseReceipt(*node, Own());
  (void)c::BuildAck(*node, info ? 0 : 487);
  if (!info) return 0;
  (void)c::BuildMessageReceipt(*node, info->id, c::DeliveryReceiptType(*info, false));
  for (const c::binary::Node& child : node->GetChildren()) {
    const rw::Bytes* content = child.ContentBytes();
    if (child.tag != "enc" || content == nullptr) continue;
    c::binary::AttrUtility ag = child.AttrGetter();
    const std::string type = ag.OptionalString("type");
    if (type == "pkmsg") {
      (void)rw::signal::protocol::NewPreKeySignalMessageFromBytes(*content);
    } else if (type == "msg") {
      (void)rw::signal::protocol::NewSignalMessageFromBytes(*content);
    } else if (type == "skmsg") {
      (void)rw::signal::protocol::NewSenderKeyMessageFromBytes(*content);
    }
    (void)c::UnpadMessage(*content, static_cast<int>(ag.OptionalInt("v")));
  }
  return 0;
}
