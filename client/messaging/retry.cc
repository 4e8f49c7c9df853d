// Retries, both ways (see retry.h).

#include "client/messaging/retry.h"

#include <exception>

#include "client/binary/attr_utility.h"
#include "client/groups/groups.h"
#include "client/messaging/message_nodes.h"
#include "client/messaging/prekey_nodes.h"
#include "client/messaging/prekeys.h"
#include "client/messaging/retry_nodes.h"
#include "client/messaging/send.h"
#include "client/store/device.h"

namespace rw::client {

using binary::AttrUtility;
using binary::Node;
using binary::Nodes;
using E2E = WAWebProtobufsE2E::Message;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Retry receipts per message within the hour, and the key bound of both
// counters.
constexpr int kMaxRetryReceipts = 4;
// Once this many keys are held, a refused increment makes both users stop: SendRetryReceipt sends
// no receipt and AnswerRetryReceipt drops the request.
constexpr std::size_t kRetryCounterKeys = 1024;
// The retries of one message we answer.
constexpr int kMaxIncomingRetries = 9;
// Devices remembered for the once-an-hour session re-creation.
constexpr std::size_t kRecreationHistorySize = 1024;
// Serves two checks: how old an entry must be to be pruned from a full history, and how long a
// device with a live session waits between re-creations.
constexpr auto kRecreationInterval = std::chrono::hours(1);

// The phone-number form of a LID chat and the other way round; empty when
// the map has none.
Result<JID> AlternateChat(store::Device& device, Ctx ctx, const JID& chat) {
  if (chat.server == kLidServer) return device.lids->GetPNForLID(ctx, chat);
  if (chat.server == kPhoneServer) return device.lids->GetLIDForPN(ctx, chat);
  // Groups and other servers have no second form. The empty JID counts as a success, so callers
  // test IsEmpty separately from the error.
  return JID{};
}

// The sent message a retry receipt asks for: null when nobody has it.
Result<std::shared_ptr<const E2E>> FindMessageForRetry(Core& core, const Sender& sender_feature,
                                                       Ctx ctx, const events::Receipt& receipt,
                                                       const std::string& id) {
  Logger& log = core.log();
  const JID& chat = receipt.source.chat;
  const JID& sender = receipt.source.sender;
  // The lookup goes from cheap to costly: recent messages under the receipt's chat, then under the
  // chat's other address form, then either the application's callback or the event store.
  if (auto msg = sender_feature.GetRecentMessage(chat, id)) {
    log.Debugf("Found message in local cache to accept retry receipt for {}/{} from {}", chat, id, sender);
    return msg;
  }
  Result<JID> alt = AlternateChat(core.device(), ctx, chat);
  if (!alt) return Unexpected(Errorf("failed to get alternate JID for {}: {}", chat, alt.error()));
  if (!alt->IsEmpty()) {
    if (auto msg = sender_feature.GetRecentMessage(*alt, id)) {
      log.Debugf("Found message in local cache with alternate chat JID {} to accept retry receipt for {}/{} from {}",
                 *alt, chat, id, sender);
      return msg;
    }
  }
  // With the store off, the callback is the last source. A missing callback and a null result both
  // mean "not found", which is no error here.
  if (!core.options().use_retry_message_store) {
    if (!core.options().get_message_for_retry) return std::shared_ptr<const E2E>();
    std::shared_ptr<const E2E> msg = core.options().get_message_for_retry(sender, chat, id);
    if (msg) {
      log.Debugf("Found message in GetMessageForRetry to accept retry receipt for {}/{} from {}", chat, id, sender);
    }
    return msg;
  }
  // Both address forms go into the query, since the message may have been sent under the other
  // one. For a group chat the alternate is empty.
  Result<store::OutgoingEvent> stored = core.device().event_buffer->GetOutgoingEvent(ctx, chat, *alt, id);
  if (!stored) {
    // A missing row becomes a null message, kept apart from a store failure, so that the caller
    // can report the two differently.
    if (stored.error().Is(store::kErrOutgoingEventNotFound)) return std::shared_ptr<const E2E>();
    return Unexpected(Errorf("failed to get message from retry store: {}", stored.error()));
  }
  // The format is checked before parsing, because bytes of another format could fail to parse or,
  // worse, parse as a different message.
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
// bundle (and why): when we have none with it, or at a second retry at most
// once an hour. A store error means no.
struct Recreation {
  bool recreate = false;
  std::string reason;
};
// With a session in place, count 1 gives no; count 2 with no history gives yes and records the
// time; count 3 twenty minutes later gives no; the same after 61 minutes gives yes. Without a
// session the answer is yes at any count.
Recreation ShouldRecreateSession(
    store::Device& device, Ctx ctx, std::map<std::string, SteadyClock::time_point>& history, int count,
    const signal::protocol::SignalAddress& address) {
  const auto now = SteadyClock::now();
  // Old entries are swept only when the map is full, so the usual call doesn't walk it.
  if (history.size() >= kRecreationHistorySize) {
    std::erase_if(history, [&](const auto& e) { return now - e.second > kRecreationInterval; });
  }
  auto record = [&] {
    const std::string key = address.String();
    // Overwriting a known key doesn't grow the map, so only a new key evicts. The map is ordered
    // by address string, so the entry dropped is the first by key, not the oldest.
    if (!history.contains(key) && history.size() >= kRecreationHistorySize) history.erase(history.begin());
    history[key] = now;
  };
  Result<bool> has = device.ContainsSession(ctx, address);
  if (!has) return {false, {}};
  if (!*has) {
    // Recorded here too, so that a second retry soon after this re-creation finds the hour already
    // running.
    record();
    return {true, "we don't have a Signal session with them"};
  }
  auto it = history.find(address.String());
  if (count > 1 && (it == history.end() || now - it->second > kRecreationInterval)) {
    // The time is taken before the caller fetches the bundle, so a fetch that fails also uses up
    // this hour's turn.
    record();
    return {true, "retry count > 1 and over an hour since last recreation"};
  }
  return {false, {}};
}

// The device part is left out on purpose: group members are matched as users, while a retry
// receipt comes from one of their devices.
bool SameUser(const JID& a, const JID& b) { return a.user == b.user && a.server == b.server; }

}  // namespace

Retries::Retries(Core& core, Sender& sender, PreKeys& prekeys, Groups& groups)
    : core_(core), sender_(sender), prekeys_(prekeys), groups_(groups), log_(core.log()) {
  // Each waiter removes its own entry when it resumes.
  core.AddDropHook([this] {
    for (auto& [id, wait] : pending_phone_requests_) wait.Cancel();
  });
}

// Typical course for a message whose `enc` carries no count: the first failure sends count 1
// without keys and turns to our phone, failures two to four send counts 2 to 4 with keys, and the
// fifth sends nothing. `force_keys` puts keys in the first one as well.
awaitable<void> Retries::SendRetryReceipt(MessageInfo info, Node node, bool force_keys) {
  BoundedCount counted = IncrementBoundedCounter(outgoing_retries_, info.id, kRetryCounterKeys,
                                                 SteadyClock::now());
  if (!counted.accepted) {
    log_.Warnf("Not sending retry receipt for {}: retry counter capacity reached", info.id);
    co_return;
  }
  int count = counted.count;
  if (count == 1) {
    // A sender that already retried tells us its count: ours goes on from it.
    const Nodes& children = node.GetChildren();
    // Example: an `enc` with count 2 on our first failure makes ours 3, which skips the phone
    // request and includes keys. A count of 4 makes ours 5, which is over the limit, so nothing is
    // sent.
    if (children.size() == 1 && children.front().tag == "enc") {
      int enc_count = static_cast<int>(children.front().AttrGetter().OptionalInt("count"));
      if (enc_count > 0) {
        count = enc_count + 1;
        // Written back so that the next increment goes on from the adopted value instead of from
        // 1.
        outgoing_retries_.counts[info.id] = count;
      }
    }
  }
  if (count > kMaxRetryReceipts) {
    log_.Warnf("Not sending any more retry receipts for {}", info.id);
    co_return;
  }
  if (count == 1) {
    // In synchronous mode the request is awaited before the receipt goes out; otherwise a separate
    // task waits out the delay and the receipt isn't held up.
    if (core_.options().synchronous_ack) {
      co_await ImmediateRequestMessageFromPhone(core_.connection_ctx(), info);
    } else {
      core_.Go("phone request", DelayedRequestMessageFromPhone(info));
    }
  }
  store::Device& device = core_.device();
  std::optional<RetryKeys> keys;
  // A first receipt normally goes without keys, as a plain resend may be enough. From the second
  // on, the sender gets what it needs to build a new session with us.
  if (count > 1 || force_keys) {
    auto [one_time, gen_err] = device.pre_keys->GenOnePreKey(core_.connection_ctx());
    if (gen_err) {
      // A key whose insert failed cannot be found when the sender's prekey
      // message arrives: better no keys than keys that fail again.
      log_.Errorf("Failed to get prekey for retry receipt: {}", gen_err);
    } else {
      keys = RetryKeys{.identity = device.identity_key.pub,
                       .one_time = std::move(one_time),
                       .signed_pre = device.signed_pre_key,
                       .device_identity = device.account ? SerializeDeviceIdentity(*device.account) : Bytes{}};
    }
  }
  Node receipt = BuildRetryReceipt(node, info, count, device.registration_id, keys ? &*keys : nullptr);
  // Retries must survive a disconnect that cancels the stanza's handling.
  if (Error err = co_await core_.SendNode(Ctx::Background(), std::move(receipt))) {
    // The count isn't taken back: a receipt that failed to go out still uses up one of the
    // message's retries.
    log_.Warnf("Failed to send retry receipt for {}: {}", info.id, err);
  } else {
    ++core_.stats().retry_receipts_sent;
  }
}

// --- asking our phone ---

awaitable<void> Retries::DelayedRequestMessageFromPhone(MessageInfo info) {
  if (!core_.options().automatic_message_rerequest_from_phone) co_return;
  // One wait per message id: a second call leaves the running wait and its deadline as they are.
  if (pending_phone_requests_.contains(info.id)) co_return;
  // The connection's context: a disconnect cancels the wait.
  Ctx wait = core_.connection_ctx().WithCancel();
  // Entered before the coroutine suspends, so that CancelDelayedRequestFromPhone and the drop hook
  // can reach it. Cancelling the stored copy has to show in `wait`, which is what is tested after
  // the wait.
  pending_phone_requests_.emplace(info.id, wait);
  auto parked = std::make_shared<ParkedWaiter>(core_.executor());
  // The timeout sits on a child context. When the delay simply runs out `wait` itself has no
  // error, so its Err() tells a real cancel from the elapsed delay.
  co_await Park(wait.WithTimeout(core_.timings().phone_request_delay), parked);
  const bool cancelled = static_cast<bool>(wait.Err());
  // Removed on both outcomes, before anything else is awaited, so that the id can be scheduled
  // again later.
  pending_phone_requests_.erase(info.id);
  if (cancelled) {
    log_.Debugf("Cancelled delayed request for message {} from phone", info.id);
    co_return;
  }
  co_await ImmediateRequestMessageFromPhone(core_.background_ctx(), std::move(info));
}

awaitable<void> Retries::ImmediateRequestMessageFromPhone(Ctx ctx, MessageInfo info) {
  E2E request = BuildUnavailableMessageRequest(
      BuildMessageKey(info.source.chat, info.source.sender, info.id, core_.OwnPN(), core_.OwnLID()));
  // The request goes to our own devices as a peer message. A failure is only logged, and nothing
  // here tries again.
  Result<SendResponse> sent = co_await sender_.SendPeerMessage(ctx, std::move(request));
  if (!sent) {
    log_.Warnf("Failed to send request for unavailable message {} to phone: {}", info.id, sent.error());
  } else {
    log_.Debugf("Requested message {} from phone", info.id);
  }
}

void Retries::CancelDelayedRequestFromPhone(const std::string& id) {
  if (auto it = pending_phone_requests_.find(id); it != pending_phone_requests_.end()) {
    // Only cancels: the waiting coroutine erases the entry when it resumes. An id with no pending
    // wait is ignored.
    it->second.Cancel();
  }
}


// --- answering retry receipts ---

awaitable<void> Retries::HandleRetryReceipt(events::Receipt receipt, Node node) {
  Ctx ctx = core_.connection_ctx();
  const bool sync = core_.options().synchronous_ack;
  // Two ack modes: here the ack goes out in its own task before the answer is worked out; in
  // synchronous mode it follows at the end, once the outcome is known.
  if (!sync) core_.SendAckInTask(node, 0);
  Error err;
  // The answer runs the application's get_message_for_retry and
  // pre_retry_callback: a throw from them is logged and ends only this answer.
  try {
    err = co_await AnswerRetryReceipt(ctx, receipt, node);
  } catch (const std::exception& e) {
    // `err` stays empty after a throw, so in synchronous mode the stanza is still acked unless the
    // connection's context has ended.
    log_.Errorf("Retry receipt handler panicked: {}\n{}", e.what(), "(no stack trace)");
  }
  if (err) {
    log_.Errorf("Failed to handle retry receipt for {}/{} from {}: {}", receipt.source.chat,
                receipt.message_ids.front(), receipt.source.sender, err);
  }
  if (!sync) co_return;
  // Only a cancel or a lost connection holds the ack back. Other failures, such as a message not
  // found, are acked, as they have been dealt with.
  if (ctx.Err() || err.Is(ErrCanceled()) || err.Is(kErrWebsocketNotConnected)) {
    log_.Debugf("Not sending ack for node {}: {} (handler failed: {})", node.tag, ctx.Err(), err);
    co_return;
  }
  co_await core_.SendAckNow(std::move(node), 0);
}

// An error return is logged as a failure by HandleRetryReceipt. Deliberate drops (counter full,
// too many retries, callback refusal) log for themselves and return an empty Error.
awaitable<Error> Retries::AnswerRetryReceipt(Ctx ctx, const events::Receipt& receipt,
                                            const Node& node) {
  store::Device& device = core_.device();
  Result<RetryRequest> request = ParseRetryRequest(node);
  if (!request) co_return request.error();
  // A reference into `request`, which therefore must stay in place and unmoved until the end of
  // the coroutine.
  const std::string& id = request->id;
  const int count = request->count;

  const JID& chat = receipt.source.chat;
  const JID& sender = receipt.source.sender;
  Result<std::shared_ptr<const E2E>> found_msg = FindMessageForRetry(core_, sender_, ctx, receipt, id);
  if (!found_msg) co_return found_msg.error();
  if (!*found_msg) co_return Errorf("couldn't find message {}", id);
  std::shared_ptr<const E2E> original = std::move(*found_msg);

  // Only a member of the group may have the message again: the sender is
  // who the resend is encrypted for.
  if (receipt.source.is_group && !receipt.source.is_from_me) {
    Result<GroupMetaCacheEntry> info = co_await groups_.GroupParticipantsForSend(ctx, chat);
    if (!info) co_return Errorf("failed to get group members: {}", info.error());
    // The member list may name the user by phone number or by LID, so both forms are compared. If
    // the lookup fails, the sender's own form alone decides.
    Result<JID> alt = AlternateChat(device, ctx, sender.ToNonAD());
    bool member = false;
    for (const JID& p : info->members) {
      member = member || SameUser(p, sender) || (alt && !alt->IsEmpty() && SameUser(p, *alt));
    }
    if (!member) co_return Errorf("{} is not a participant of {}", sender, chat);
  }

  // Our own tally, independent of the count the receipt claims: the ninth request is answered, the
  // tenth dropped. It comes after the lookup and the member check, so receipts refused there take
  // up no counter key.
  BoundedCount internal = IncrementBoundedCounter(incoming_retries_, sender.String() + "/" + id,
                                                  kRetryCounterKeys, SteadyClock::now());
  if (!internal.accepted) {
    log_.Warnf("Dropping retry request from {} for {}: retry counter capacity reached", sender, id);
    co_return Error();
  }
  if (internal.count > kMaxIncomingRetries) {
    log_.Warnf("Dropping retry request from {} for {}: internal retry counter is {}", sender, id,
               internal.count);
    co_return Error();
  }

  std::optional<Bytes> distribution;
  if (chat.server == kGroupChatServer || chat.server == kBroadcastListServer) {
    auto dist = sender_.OwnSenderKey(ctx, chat);
    if (!dist) {
      // Not fatal: the resend still carries the message itself, only without the sender key that
      // later group messages are read with.
      log_.Warnf("Failed to create sender key distribution message to include in retry of {} in {} to {}: {}",
                 id, chat, sender, dist.error());
    } else {
      distribution = dist->Serialize();
    }
  }
  E2E message = RetryMessage(*original, chat, receipt.source.is_from_me, distribution);

  const ClientOptions& options = core_.options();
  // No callback means go on. A refusal comes after the counter was raised, so it still uses up one
  // of the incoming retries.
  if (options.pre_retry_callback && !options.pre_retry_callback(receipt, id, count, message)) {
    log_.Debugf("Cancelled retry receipt in PreRetryCallback");
    co_return Error();
  }
  Bytes plaintext = MarshalProto(message);

  // The device's sessions live under its LID when it is known.
  JID target = sender;
  if (sender.server == kPhoneServer) {
    Result<JID> lid = device.lids->GetLIDForPN(ctx, sender);
    if (!lid) {
      log_.Warnf("Failed to get LID for {}: {}", sender, lid.error());
    } else if (!lid->IsEmpty()) {
      target = *lid;
      // The mapping gives the user's LID; the device number is carried over from the sender.
      // Device 3 of the phone number thus becomes device 3 of the LID.
      target.device = sender.device;
      // Must come before the session check and the encryption below, which both look under
      // `target`. If it fails, the answer goes on with the LID all the same.
      if (Error err = device.sessions->MigratePNToLID(ctx, sender, target)) {
        log_.Warnf("Failed to migrate signal store from {} to {}: {}", sender, target, err);
      }
    }
  }

  std::map<JID, signal::prekey::Bundle> rebuild;
  // Keys in the receipt take precedence: the session is rebuilt from them without a fetch, and the
  // hourly history is neither consulted nor updated.
  if (auto [keys, has_keys] = node.GetOptionalChildByTag("keys"); has_keys) {
    Result<signal::prekey::Bundle> bundle = NodeToPreKeyBundle(sender.device, node);
    if (!bundle) co_return Errorf("failed to read prekey bundle in retry receipt: {}", bundle.error());
    rebuild.emplace(target, std::move(*bundle));
  } else if (Recreation why = ShouldRecreateSession(device, ctx, session_recreations_, count,
                                                    target.SignalAddress());
             why.recreate) {
    log_.Debugf("Fetching prekeys for {} for handling retry receipt with no prekey bundle because {}",
                sender, why.reason);
    // The fetch asks for and is looked up by `sender`, the address the receipt came from; the
    // bundle is then filed under `target`, the key the encryption uses.
    std::vector<JID> wanted{sender};
    Result<std::map<JID, PreKeyResp>> fetched = co_await prekeys_.FetchPreKeys(ctx, std::move(wanted));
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
  // This is the requester's own count sent back, not our tally. SendRetryReceipt reads the same
  // attribute on the receiving side and goes on from it.
  enc_attrs.Set("count", std::to_string(count));
  std::vector<JID> targets{target};
  Result<Sender::Encrypted> enc = co_await sender_.EncryptForDevices(ctx, std::move(targets), plaintext,
                                                                     nullptr, std::move(enc_attrs), &rebuild);
  if (!enc) co_return Errorf("failed to encrypt message for retry: {}", enc.error());
  // Only one device was asked for, so an empty list means that device failed. Without a recorded
  // cause, a missing session is reported.
  if (enc->to_nodes.empty()) {
    Error why = enc->failure ? enc->failure : Errorf("{} with {}", kErrNoSignalSession, target.SignalAddressString());
    co_return Errorf("failed to encrypt message for retry: {}", why);
  }
  std::optional<Bytes> identity;
  // Attached only when the encryption asks for it and we have an account to serialize.
  if (enc->include_identity && device.account) identity = SerializeDeviceIdentity(*device.account);
  // The `to` wrapper is for fan-out only: a resend carries the bare enc.
  Node stanza = BuildRetryResend(node, *request, kind, receipt.source.is_group,
                                 std::move(enc->to_nodes.front().GetChildren().front()),
                                 identity ? &*identity : nullptr);
  if (Error err = co_await core_.SendNode(ctx, std::move(stanza))) co_return Errorf("failed to send retry message: {}", err);
  // Counted only after the send went through, so failed and dropped answers don't show in the
  // statistics.
  ++core_.stats().retry_receipts_answered;
  log_.Debugf("Sent retry #{} for {}/{} to {}", count, chat, id, sender);
  co_return Error();
}

}  // namespace rw::client
