// Retries, both ways: asking our phone for a message we could not decrypt,
// and answering another device's retry receipt by encrypting the sent
// message again for that one device.
//
// The answer goes through Sender::EncryptForDevices, the same locked path as
// every send and receive: the device's session lock is held from loading the
// session to storing it, so a resend never reuses a message key that a send
// or a decryption of the same moment also uses, and no session update is
// lost between them.

#include <exception>

#include "client/binary/attr_utility.h"
#include "client/messaging/prekey_nodes.h"
#include "client/messaging/receive.h"
#include "client/messaging/send_nodes.h"
#include "client/messaging/send.h"
#include "signal/groups/group_session_builder.h"

namespace rw::client {

using binary::AttrUtility;
using binary::Node;
using binary::Nodes;
using E2E = WAWebProtobufsE2E::Message;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Keys of the incoming counter, and the retries of one message we answer.
constexpr std::size_t kRetryCounterKeys = 1024;
constexpr int kMaxIncomingRetries = 9;
// Devices remembered for the once-an-hour session re-creation.
constexpr std::size_t kRecreationHistorySize = 1024;
constexpr auto kRecreationInterval = std::chrono::hours(1);
// The retry buffer is pruned at most this often.
constexpr auto kRetryStorePruneInterval = std::chrono::hours(12);
constexpr std::string_view kRetryStoreFormat = "wa";

Bytes Marshal(const google::protobuf::MessageLite& m) {
  std::string s = m.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

// The phone-number form of a LID chat and the other way round; empty when
// the map has none.
Result<JID> AlternateChat(store::Device& device, Ctx ctx, const JID& chat) {
  if (!device.lids) return JID{};
  if (chat.server == kLidServer) return device.lids->GetPNForLID(ctx, chat);
  if (chat.server == kPhoneServer) return device.lids->GetLIDForPN(ctx, chat);
  return JID{};
}

}  // namespace

// --- asking our phone ---

awaitable<void> Client::Receiver::DelayedRequestMessageFromPhone(std::shared_ptr<Client> self,
                                                                 MessageInfo info) {
  if (!self->options.automatic_message_rerequest_from_phone) co_return;
  Receiver& r = *self->receiver_;
  if (r.pending_phone_requests.contains(info.id)) co_return;
  // The connection's context: a disconnect cancels the wait.
  Ctx wait = HandlerCtx(*self).WithCancel();
  r.pending_phone_requests.emplace(info.id, wait);
  auto parked = std::make_shared<ParkedWaiter>(self->executor_);
  co_await Park(wait.WithTimeout(self->timings.phone_request_delay), parked);
  const bool cancelled = static_cast<bool>(wait.Err());
  r.pending_phone_requests.erase(info.id);
  if (cancelled) {
    self->log_->Debugf("Cancelled delayed request for message {} from phone", info.id);
    co_return;
  }
  co_await ImmediateRequestMessageFromPhone(self, self->background_.ctx(), std::move(info));
}

awaitable<void> Client::Receiver::ImmediateRequestMessageFromPhone(std::shared_ptr<Client> self, Ctx ctx,
                                                                   MessageInfo info) {
  E2E request = BuildUnavailableMessageRequest(
      BuildMessageKey(info.source.chat, info.source.sender, info.id, self->OwnPN(), self->OwnLID()));
  Result<SendResponse> sent = co_await self->SendPeerMessage(ctx, std::move(request));
  if (!sent) {
    self->log_->Warnf("Failed to send request for unavailable message {} to phone: {}", info.id, sent.error());
  } else {
    self->log_->Debugf("Requested message {} from phone", info.id);
  }
}

void Client::Receiver::CancelDelayedRequestFromPhone(Client& c, const std::string& id) {
  auto& pending = c.receiver_->pending_phone_requests;
  if (auto it = pending.find(id); it != pending.end()) it->second.Cancel();
}

void Client::Receiver::ClearDelayedMessageRequests(Client& c) {
  // Each waiter removes its own entry when it resumes.
  for (auto& [id, wait] : c.receiver_->pending_phone_requests) wait.Cancel();
}

// --- the retry buffer ---

void Client::SaveForRetry(Ctx ctx, const JID& chat, const std::string& id, const E2E& message) {
  if (!options.use_retry_message_store || !device_->event_buffer) return;
  Bytes payload = Marshal(message);
  if (Error err = device_->event_buffer->AddOutgoingEvent(ctx, chat, id, kRetryStoreFormat, payload)) {
    log_->Warnf("Failed to save outgoing message {} for retries: {}", id, err);
    return;
  }
  auto now = SteadyClock::now();
  auto& last = sender_->last_retry_store_prune;
  if (last && now - *last < kRetryStorePruneInterval) return;
  last = now;
  if (Error err = device_->event_buffer->DeleteOldOutgoingEvents(ctx)) {
    log_->Warnf("Failed to delete old outgoing messages: {}", err);
  }
}

// --- answering retry receipts ---

namespace {

// The sent message a retry receipt asks for: null when nobody has it.
Result<std::shared_ptr<const E2E>> FindMessageForRetry(Client& c, Ctx ctx, const events::Receipt& receipt,
                                                       const std::string& id) {
  Logger& log = *c.log();
  const JID& chat = receipt.source.chat;
  const JID& sender = receipt.source.sender;
  if (auto msg = c.GetRecentMessage(chat, id)) {
    log.Debugf("Found message in local cache to accept retry receipt for {}/{} from {}", chat, id, sender);
    return msg;
  }
  Result<JID> alt = AlternateChat(c.device(), ctx, chat);
  if (!alt) return Unexpected(Errorf("failed to get alternate JID for {}: {}", chat, alt.error()));
  if (!alt->IsEmpty()) {
    if (auto msg = c.GetRecentMessage(*alt, id)) {
      log.Debugf("Found message in local cache with alternate chat JID {} to accept retry receipt for {}/{} from {}",
                 *alt, chat, id, sender);
      return msg;
    }
  }
  if (!c.options.use_retry_message_store) {
    if (!c.options.get_message_for_retry) return std::shared_ptr<const E2E>();
    std::shared_ptr<const E2E> msg = c.options.get_message_for_retry(sender, chat, id);
    if (msg) {
      log.Debugf("Found message in GetMessageForRetry to accept retry receipt for {}/{} from {}", chat, id, sender);
    }
    return msg;
  }
  if (!c.device().event_buffer) return Unexpected(store::kErrInvalidDeletedDevice);
  Result<store::OutgoingEvent> stored = c.device().event_buffer->GetOutgoingEvent(ctx, chat, *alt, id);
  if (!stored) {
    if (stored.error().Is(store::kErrOutgoingEventNotFound)) return std::shared_ptr<const E2E>();
    return Unexpected(Errorf("failed to get message from retry store: {}", stored.error()));
  }
  if (stored->format != kRetryStoreFormat) {
    return Unexpected(Errorf("unknown format in retry store: {}", stored->format));
  }
  auto msg = std::make_shared<E2E>();
  if (!msg->ParseFromArray(stored->plaintext.data(), static_cast<int>(stored->plaintext.size()))) {
    return Unexpected(Errorf("failed to unmarshal payload in retry store: {}", "invalid protobuf"));
  }
  return std::shared_ptr<const E2E>(std::move(msg));
}

// Whether a device that sent no keys gets a new session from a fetched
// bundle: when we have none with it, or at a second retry at most once an
// hour. A store error means no.
std::pair<bool, std::string> ShouldRecreateSession(
    store::Device& device, Ctx ctx, std::map<std::string, SteadyClock::time_point>& history, int count,
    const signal::protocol::SignalAddress& address) {
  const auto now = SteadyClock::now();
  if (history.size() >= kRecreationHistorySize) {
    std::erase_if(history, [&](const auto& e) { return now - e.second > kRecreationInterval; });
  }
  auto record = [&] {
    const std::string key = address.String();
    if (!history.contains(key) && history.size() >= kRecreationHistorySize) history.erase(history.begin());
    history[key] = now;
  };
  Result<bool> has = device.ContainsSession(ctx, address);
  if (!has) return {false, {}};
  if (!*has) {
    record();
    return {true, "we don't have a Signal session with them"};
  }
  auto it = history.find(address.String());
  if (count > 1 && (it == history.end() || now - it->second > kRecreationInterval)) {
    record();
    return {true, "retry count > 1 and over an hour since last recreation"};
  }
  return {false, {}};
}

bool SameUser(const JID& a, const JID& b) { return a.user == b.user && a.server == b.server; }

}  // namespace

awaitable<void> Client::Receiver::TryHandleRetryReceipt(std::shared_ptr<Client> self, events::Receipt receipt,
                                                        Node node) {
  Ctx ctx = HandlerCtx(*self);
  const bool sync = self->options.synchronous_ack;
  if (!sync) self->background_.Spawn("ack", SendAckNow(self, node, 0));
  Error err;
  try {
    err = co_await HandleRetryReceipt(self, ctx, receipt, node);
  } catch (const std::exception& e) {
    self->log_->Errorf("Retry receipt handler panicked: {}\n{}", e.what(), "(no stack trace)");
  }
  if (err) {
    self->log_->Errorf("Failed to handle retry receipt for {}/{} from {}: {}", receipt.source.chat,
                       receipt.message_ids.front(), receipt.source.sender, err);
  }
  if (!sync) co_return;
  if (ctx.Err() || err.Is(ErrCanceled()) || err.Is(kErrWebsocketNotConnected)) {
    self->log_->Debugf("Not sending ack for node {}: {} (handler failed: {})", node.tag, ctx.Err(), err);
    co_return;
  }
  co_await SendAckNow(self, std::move(node), 0);
}

awaitable<Error> Client::Receiver::HandleRetryReceipt(std::shared_ptr<Client> self, Ctx ctx,
                                                      const events::Receipt& receipt, const Node& node) {
  Client& c = *self;
  Receiver& r = *c.receiver_;
  store::Device& device = *c.device_;
  Logger& log = *c.log_;
  auto [retry, found] = node.GetOptionalChildByTag("retry");
  if (!found) co_return binary::MakeElementMissingError("retry", "retry receipt");
  AttrUtility ag = retry.AttrGetter();
  const std::string id = ag.String("id");
  const binary::AttrValue* t_attr = retry.attrs.Find("t");
  ag.UnixTime("t");
  const int count = static_cast<int>(ag.Int("count"));
  if (!ag.OK()) co_return ag.Error();

  const JID& chat = receipt.source.chat;
  const JID& sender = receipt.source.sender;
  Result<std::shared_ptr<const E2E>> found_msg = FindMessageForRetry(c, ctx, receipt, id);
  if (!found_msg) co_return found_msg.error();
  if (!*found_msg) co_return Errorf("couldn't find message {}", id);
  std::shared_ptr<const E2E> original = std::move(*found_msg);

  // Only a member of the group may have the message again: the sender is
  // who the resend is encrypted for.
  if (receipt.source.is_group && !receipt.source.is_from_me) {
    if (!c.group_info_for_send) co_return Errorf("failed to get group members: {}", "no group information source");
    Result<GroupSendInfo> info = co_await c.group_info_for_send(ctx, chat);
    if (!info) co_return Errorf("failed to get group members: {}", info.error());
    Result<JID> alt = AlternateChat(device, ctx, sender.ToNonAD());
    bool member = false;
    for (const JID& p : info->participants) {
      member = member || SameUser(p, sender) || (alt && !alt->IsEmpty() && SameUser(p, *alt));
    }
    if (!member) co_return Errorf("{} is not a participant of {}", sender, chat);
  }

  auto [internal, accepted] = IncrementBoundedCounter(r.incoming_retries, sender.String() + "/" + id,
                                                      kRetryCounterKeys, SteadyClock::now());
  if (!accepted) {
    log.Warnf("Dropping retry request from {} for {}: retry counter capacity reached", sender, id);
    co_return Error();
  }
  if (internal > kMaxIncomingRetries) {
    log.Warnf("Dropping retry request from {} for {}: internal retry counter is {}", sender, id, internal);
    co_return Error();
  }

  E2E message = *original;
  const JID own_pn = c.OwnPN();
  const JID own_lid = c.OwnLID();
  if (chat.server == kGroupChatServer || chat.server == kBroadcastListServer) {
    JID owner = own_lid.IsEmpty() ? own_pn : own_lid;
    signal::protocol::SenderKeyName name(chat.String(), owner.SignalAddress());
    auto dist = signal::groups::SessionBuilder(device).Create(ctx, name);
    if (!dist) {
      log.Warnf("Failed to create sender key distribution message to include in retry of {} in {} to {}: {}", id,
                chat, sender, dist.error());
    } else {
      auto* skdm = message.mutable_senderkeydistributionmessage();
      skdm->set_groupid(chat.String());
      const Bytes& raw = dist->Serialize();
      skdm->set_axolotlsenderkeydistributionmessage(std::string(raw.begin(), raw.end()));
    }
  } else if (receipt.source.is_from_me) {
    E2E wrapped;
    wrapped.mutable_devicesentmessage()->set_destinationjid(chat.String());
    *wrapped.mutable_devicesentmessage()->mutable_message() = std::move(message);
    message = std::move(wrapped);
  }

  if (c.options.pre_retry_callback && !c.options.pre_retry_callback(receipt, id, count, message)) {
    log.Debugf("Cancelled retry receipt in PreRetryCallback");
    co_return Error();
  }
  Bytes plaintext = Marshal(message);

  // The device's sessions live under its LID when it is known.
  JID target = sender;
  if (sender.server == kPhoneServer && device.lids) {
    Result<JID> lid = device.lids->GetLIDForPN(ctx, sender);
    if (!lid) {
      log.Warnf("Failed to get LID for {}: {}", sender, lid.error());
    } else if (!lid->IsEmpty()) {
      target = *lid;
      target.device = sender.device;
      if (device.sessions) {
        if (Error err = device.sessions->MigratePNToLID(ctx, sender, target)) {
          log.Warnf("Failed to migrate signal store from {} to {}: {}", sender, target, err);
        }
      }
    }
  }

  std::map<JID, signal::prekey::Bundle> rebuild;
  if (auto [keys, has_keys] = node.GetOptionalChildByTag("keys"); has_keys) {
    Result<signal::prekey::Bundle> bundle = NodeToPreKeyBundle(sender.device, node);
    if (!bundle) co_return Errorf("failed to read prekey bundle in retry receipt: {}", bundle.error());
    rebuild.emplace(target, std::move(*bundle));
  } else if (auto [recreate, reason] = ShouldRecreateSession(device, ctx, r.session_recreations, count,
                                                             target.SignalAddress());
             recreate) {
    log.Debugf("Fetching prekeys for {} for handling retry receipt with no prekey bundle because {}", sender, reason);
    std::vector<JID> wanted{sender};
    Result<std::map<JID, PreKeyResp>> fetched = co_await c.FetchPreKeys(ctx, std::move(wanted));
    if (!fetched) co_return Errorf("failed to fetch prekeys: {}", fetched.error());
    auto it = fetched->find(sender);
    if (it == fetched->end() || !it->second.bundle) {
      if (it != fetched->end() && it->second.error) co_return Errorf("failed to fetch prekeys: {}", it->second.error);
      co_return Errorf("didn't get prekey bundle for {} (response size: {})", sender, fetched->size());
    }
    rebuild.emplace(target, std::move(*it->second.bundle));
  }

  const std::string kind = GetTypeFromMessage(message);
  binary::Attrs enc_attrs;
  const std::string media_type = GetMediaTypeFromMessage(message);
  if (!media_type.empty()) enc_attrs.Set("mediatype", media_type);
  enc_attrs.Set("count", std::to_string(count));
  std::vector<JID> targets{target};
  Result<Sender::Encrypted> enc = co_await Sender::EncryptForDevices(self, ctx, std::move(targets), plaintext,
                                                                     nullptr, std::move(enc_attrs), &rebuild);
  if (!enc) co_return Errorf("failed to encrypt message for retry: {}", enc.error());
  if (enc->to_nodes.empty()) {
    Error why = enc->failure ? enc->failure : Errorf("{} with {}", kErrNoSignalSession, target.SignalAddressString());
    co_return Errorf("failed to encrypt message for retry: {}", why);
  }

  Node stanza{"message", {{"type", kind}, {"id", id}}, {}};
  if (const binary::AttrValue* from = node.attrs.Find("from")) stanza.attrs.Set("to", *from);
  stanza.attrs.Set("t", *t_attr);
  if (!receipt.source.is_group) stanza.attrs.Set("device_fanout", std::string("false"));
  for (std::string_view key : {"participant", "recipient", "edit"}) {
    if (const binary::AttrValue* v = node.attrs.Find(key)) stanza.attrs.Set(std::string(key), *v);
  }
  Nodes children;
  children.push_back(std::move(enc->to_nodes.front().GetChildren().front()));
  if (enc->include_identity && device.account) {
    children.push_back(Node{"device-identity", {}, SerializeDeviceIdentity(*device.account)});
  }
  stanza.content = std::move(children);
  if (Error err = co_await c.SendNode(ctx, std::move(stanza))) co_return Errorf("failed to send retry message: {}", err);
  log.Debugf("Sent retry #{} for {}/{} to {}", count, chat, id, sender);
  co_return Error();
}

}  // namespace rw::client
