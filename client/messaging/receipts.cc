// Acks, delivery and read receipts, and incoming receipts as events. The
// stanza shapes are built by message_nodes.cc; here is when they are sent.

#include "client/binary/attr_utility.h"
#include "client/messaging/prekey_nodes.h"
#include "client/messaging/receive.h"
#include "client/messaging/send_nodes.h"

namespace rw::client {

using binary::AttrUtility;
using binary::Node;
using binary::Nodes;

namespace {

// Retry receipts per message within the hour, and the key bound.
constexpr int kMaxRetryReceipts = 4;
constexpr std::size_t kRetryCounterKeys = 1024;

std::string StanzaID(const Node& node) {
  const binary::AttrValue* id = node.attrs.Find("id");
  return id ? id->ToString() : std::string();
}

}  // namespace

awaitable<void> Client::Receiver::SendAckNow(std::shared_ptr<Client> self, Node node, int error_code) {
  Node ack = BuildAck(node, error_code);
  if (Error err = co_await self->SendNode(self->background_.ctx(), std::move(ack))) {
    self->log_->Warnf("Failed to send acknowledgement for {} {}: {}", node.tag, StanzaID(node), err);
  }
}

awaitable<void> Client::Receiver::SendAck(std::shared_ptr<Client> self, Node node, int error_code) {
  if (self->options.synchronous_ack) {
    co_await SendAckNow(self, std::move(node), error_code);
  } else {
    self->background_.Spawn("ack", SendAckNow(self, std::move(node), error_code));
  }
}

namespace {

awaitable<void> SendReceiptNode(std::shared_ptr<Client> self, Node receipt, std::string id,
                                std::shared_ptr<Logger> log) {
  if (Error err = co_await self->SendNode(Ctx::Background(), std::move(receipt))) {
    log->Warnf("Failed to send receipt for {}: {}", id, err);
  }
}

}  // namespace

awaitable<void> Client::Receiver::SendMessageReceipt(std::shared_ptr<Client> self, MessageInfo info,
                                                     Node node) {
  Node receipt = BuildMessageReceipt(node, info.id, DeliveryReceiptType(info, self->send_active_receipts_));
  if (self->options.synchronous_ack) {
    co_await SendReceiptNode(self, std::move(receipt), info.id, self->log_);
  } else {
    self->background_.Spawn("receipt", SendReceiptNode(self, std::move(receipt), info.id, self->log_));
  }
}

// <receipt id to type="retry" [recipient] [participant] [category="peer"]>
//   <retry count id t v="1"/><registration>4 bytes</registration>
//   [<keys><type>0x05</type><identity/><key/><skey/><device-identity/></keys>]
// </receipt>
// From the second receipt for a message on (or when the sender lacks our
// sender key) the keys let the sender start a new session with us.
awaitable<void> Client::Receiver::SendRetryReceipt(std::shared_ptr<Client> self, MessageInfo info,
                                                   Node node, bool force_keys) {
  Receiver& r = *self->receiver_;
  Logger& log = *self->log_;
  auto [count, accepted] = IncrementBoundedCounter(r.outgoing_retries, info.id, kRetryCounterKeys,
                                                   std::chrono::steady_clock::now());
  if (!accepted) {
    log.Warnf("Not sending retry receipt for {}: retry counter capacity reached", info.id);
    co_return;
  }
  if (count == 1) {
    const Nodes& children = node.GetChildren();
    if (children.size() == 1 && children.front().tag == "enc") {
      int enc_count = static_cast<int>(children.front().AttrGetter().OptionalInt("count"));
      if (enc_count > 0) {
        count = enc_count + 1;
        r.outgoing_retries.counts[info.id] = count;
      }
    }
  }
  if (count > kMaxRetryReceipts) {
    log.Warnf("Not sending any more retry receipts for {}", info.id);
    co_return;
  }
  if (count == 1) {
    if (self->options.synchronous_ack) {
      co_await ImmediateRequestMessageFromPhone(self, HandlerCtx(*self), info);
    } else {
      self->background_.Spawn("phone request", DelayedRequestMessageFromPhone(self, info));
    }
  }
  Node receipt = BuildMessageReceipt(node, info.id, "retry");
  if (info.type == "peer_msg" && info.source.is_from_me) receipt.attrs.Set("category", std::string("peer"));
  binary::Attrs retry_attrs{{"count", std::to_string(count)}, {"id", info.id}, {"v", std::string("1")}};
  if (const binary::AttrValue* t = node.attrs.Find("t")) retry_attrs.Set("t", *t);
  const std::uint32_t reg = self->device_->registration_id;
  Bytes registration{static_cast<std::uint8_t>(reg >> 24), static_cast<std::uint8_t>(reg >> 16),
                     static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg)};
  binary::Nodes children;
  children.push_back(Node{"retry", std::move(retry_attrs), {}});
  children.push_back(Node{"registration", {}, std::move(registration)});
  if (count > 1 || force_keys) {
    store::Device& device = *self->device_;
    Error gen_err = device.pre_keys ? Error() : store::kErrInvalidDeletedDevice;
    keys::PreKey key;
    if (!gen_err) std::tie(key, gen_err) = device.pre_keys->GenOnePreKey(HandlerCtx(*self));
    if (gen_err) {
      // A key whose insert failed cannot be found when the sender's prekey
      // message arrives: better no keys than keys that fail again.
      log.Errorf("Failed to get prekey for retry receipt: {}", gen_err);
    } else {
      Bytes identity(device.identity_key.pub.begin(), device.identity_key.pub.end());
      Bytes account = device.account ? SerializeDeviceIdentity(*device.account) : Bytes{};
      children.push_back(Node{"keys", {},
                              Nodes{Node{"type", {}, Bytes{0x05}}, Node{"identity", {}, std::move(identity)},
                                    PreKeyToNode(key), PreKeyToNode(device.signed_pre_key),
                                    Node{"device-identity", {}, std::move(account)}}});
    }
  }
  receipt.content = std::move(children);
  // Retries must survive a disconnect that cancels the stanza's handling.
  if (Error err = co_await self->SendNode(Ctx::Background(), std::move(receipt))) {
    log.Warnf("Failed to send retry receipt for {}: {}", info.id, err);
  }
}

awaitable<void> Client::Receiver::HandleReceipt(std::shared_ptr<Client> self, Node node) {
  Result<ParsedReceipt> parsed = ParseReceipt(node, Own(*self));
  if (!parsed) {
    self->log_->Warnf("Failed to parse receipt: {}", parsed.error());
    self->background_.Spawn("ack", SendAckNow(self, std::move(node), 487));
    co_return;
  }
  Ctx ctx = HandlerCtx(*self);
  const bool sync = self->options.synchronous_ack;
  if (auto* receipt = std::get_if<events::Receipt>(&*parsed); receipt && receipt->type.value == "retry") {
    // Answered in a task of its own, which acks the stanza.
    self->background_.Spawn("retry receipt", TryHandleRetryReceipt(self, std::move(*receipt), std::move(node)));
    co_return;
  }
  if (!sync) co_await SendAck(self, node, 0);
  bool failed = false;
  if (auto* grouped = std::get_if<GroupedReceipt>(&*parsed)) {
    for (const Node& participants : grouped->participants) {
      AttrUtility pag = participants.AttrGetter();
      std::string key = pag.String("key");
      if (!pag.OK()) {
        self->log_->Warnf("Failed to parse participants node in grouped receipt: {}", pag.Error());
        continue;
      }
      for (const Node& user : participants.GetChildren()) {
        if (user.tag != "user") {
          self->log_->Warnf("Unexpected node in grouped receipt participants: {}", user.String());
          continue;
        }
        AttrUtility uag = user.AttrGetter();
        events::Receipt event;
        event.source = grouped->source;
        event.source.sender = uag.JID("jid");
        event.timestamp = uag.UnixTime("t");
        if (!uag.OK()) {
          self->log_->Warnf("Failed to parse user node {} in grouped receipt: {}", user.String(), uag.Error());
          continue;
        }
        event.message_ids = {key};
        event.type = grouped->type;
        event.message_sender = grouped->message_sender;
        failed = co_await self->DispatchEvent(event) || failed;
      }
    }
  } else {
    failed = co_await self->DispatchEvent(std::get<events::Receipt>(*parsed));
  }
  if (sync) {
    if (failed || ctx.Err()) {
      self->log_->Debugf("Not sending ack for node {}: {} (handler failed: {})", node.tag, ctx.Err(), failed);
    } else {
      co_await SendAckNow(self, std::move(node), 0);
    }
  }
}

awaitable<Error> Client::MarkRead(Ctx ctx, std::vector<std::string> ids, events::Time timestamp,
                                  JID chat, JID sender, std::vector<ReceiptType> receipt_types) {
  if (ids.empty()) co_return kErrNoMessageIDs;
  if (receipt_types.size() > 1) co_return kErrTooManyReceiptTypes;
  std::string type = receipt_types.empty() ? std::string("read") : receipt_types.front().value;
  // The read-receipt privacy setting is not cached by the client yet, so only
  // channels turn "read" into "read-self" here.
  const bool read_self = chat.server == kChannelServer;
  Result<Node> receipt = BuildReadReceipt(ids, timestamp, chat, sender, std::move(type), read_self);
  if (!receipt) co_return receipt.error();
  Node node = std::move(*receipt);
  co_return co_await SendNode(ctx, std::move(node));
}

}  // namespace rw::client
