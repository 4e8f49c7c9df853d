// Delivery and read receipts, and incoming receipts as events (see
// receipts.h).

#include "client/messaging/receipts.h"

#include "client/binary/attr_utility.h"
#include "client/messaging/message_nodes.h"
#include "client/messaging/retry.h"
#include "client/users/presence.h"

namespace rw::client {

using binary::AttrUtility;
using binary::Node;
using binary::Nodes;

Receipts::Receipts(Core& core, Presence& presence, Retries& retries)
    : core_(core), presence_(presence), retries_(retries), log_(core.log()) {
  // The handler captures `this`, so this object has to outlive core's delivery of stanzas.
  core.SetNodeHandler("receipt", [this](Node node) { return HandleReceipt(std::move(node)); });
}

namespace {

// The receipt and id are taken by value because the coroutine may run as a task after its caller's
// variables are gone. The background context keeps the send from depending on the context of the
// stanza being handled.
awaitable<void> SendReceiptNode(Core& core, Node receipt, std::string id) {
  if (Error err = co_await core.SendNode(Ctx::Background(), std::move(receipt))) {
    core.log().Warnf("Failed to send receipt for {}: {}", id, err);
  }
}

}  // namespace

awaitable<void> Receipts::SendMessageReceipt(MessageInfo info, Node message) {
  Node receipt = BuildMessageReceipt(message, info.id,
                                     DeliveryReceiptType(info, presence_.send_active_receipts()));
  if (core_.options().synchronous_ack) {
    co_await SendReceiptNode(core_, std::move(receipt), info.id);
  } else {
    core_.Go("receipt", SendReceiptNode(core_, std::move(receipt), info.id));
  }
}

awaitable<void> Receipts::HandleReceipt(Node node) {
  Result<ParsedReceipt> parsed = ParseReceipt(node, OwnAddresses{core_.OwnPN(), core_.OwnLID()});
  if (!parsed) {
    log_.Warnf("Failed to parse receipt: {}", parsed.error());
    core_.SendAckInTask(std::move(node), 487);
    co_return;
  }
  // Taken before any event handler runs, so that the check before the synchronous ack can see
  // whether this context ended in the meantime.
  Ctx ctx = core_.connection_ctx();
  const bool sync = core_.options().synchronous_ack;
  // Tested before the ack below, since the retry task acks the stanza itself and a second ack must
  // not go out from here.
  if (auto* receipt = std::get_if<events::Receipt>(&*parsed); receipt && receipt->type.value == "retry") {
    // Answered in a task of its own, which acks the stanza.
    core_.Go("retry receipt", retries_.HandleRetryReceipt(std::move(*receipt), std::move(node)));
    co_return;
  }
  // Without synchronous acks the stanza is acknowledged before its events are raised, so a failing
  // handler has no effect on the ack.
  if (!sync) core_.SendAckInTask(node, 0);
  bool failed = false;
  // A grouped receipt becomes one event per user. Example: two participants nodes, for messages A
  // and B, with 3 and 2 valid users, give five events with one message id each.
  if (auto* grouped = std::get_if<GroupedReceipt>(&*parsed)) {
    for (const Node& participants : grouped->participants) {
      AttrUtility pag = participants.AttrGetter();
      std::string key = pag.String("key");
      // Without the key there is no message id for the users below, so the whole participants node
      // is skipped.
      if (!pag.OK()) {
        log_.Warnf("Failed to parse participants node in grouped receipt: {}", pag.Error());
        continue;
      }
      for (const Node& user : participants.GetChildren()) {
        if (user.tag != "user") {
          log_.Warnf("Unexpected node in grouped receipt participants: {}", user.String());
          continue;
        }
        AttrUtility uag = user.AttrGetter();
        events::Receipt event;
        event.source = grouped->source;
        // The group's source is copied first and then only the sender is replaced, so the chat
        // fields stay those of the stanza.
        event.source.sender = uag.JID("jid");
        event.timestamp = uag.UnixTime("t");
        if (!uag.OK()) {
          log_.Warnf("Failed to parse user node {} in grouped receipt: {}", user.String(), uag.Error());
          continue;
        }
        event.message_ids = {key};
        event.type = grouped->type;
        event.message_sender = grouped->message_sender;
        // The dispatch stands on the left of || so that it still runs after an earlier failure;
        // the other way round, the first failed handler would hide the remaining users' events.
        failed = co_await core_.DispatchEvent(event) || failed;
      }
    }
  } else {
    failed = co_await core_.DispatchEvent(std::get<events::Receipt>(*parsed));
  }
  if (sync) {
    // Withholding the ack leaves the stanza unacknowledged when a handler failed or the context
    // ended while the events were handled.
    if (failed || ctx.Err()) {
      log_.Debugf("Not sending ack for node {}: {} (handler failed: {})", node.tag, ctx.Err(), failed);
    } else {
      co_await core_.SendAckNow(std::move(node), 0);
    }
  }
}

awaitable<Error> Receipts::MarkRead(Ctx ctx, std::vector<std::string> ids, events::Time timestamp,
                                  JID chat, JID sender, std::vector<ReceiptType> receipt_types) {
  if (ids.empty()) co_return kErrNoMessageIDs;
  if (receipt_types.size() > 1) co_return kErrTooManyReceiptTypes;
  std::string type = receipt_types.empty() ? std::string("read") : receipt_types.front().value;
  // With read receipts turned off the sender is not told: the receipt goes to
  // our own devices only ("read-self"). Channels never get "read".
  bool read_self = chat.server == kChannelServer;
  // The privacy settings are needed only for "read" outside channels. A "played" receipt, for
  // example, goes out without asking for them.
  if (!read_self && type == "read") {
    PrivacySettings settings = co_await presence_.GetPrivacySettings(ctx);
    read_self = settings.read_receipts == "none";
  }
  Result<Node> receipt = BuildReadReceipt(ids, timestamp, chat, sender, std::move(type), read_self);
  if (!receipt) co_return receipt.error();
  Node node = std::move(*receipt);
  co_return co_await core_.SendNode(ctx, std::move(node));
}

}  // namespace rw::client
