// Message send (see send.h): destination resolution, the send lock, one
// sender per destination kind, the wait for the server's answer.

#include "client/messaging/send.h"

#include <openssl/rand.h>

#include <algorithm>
#include <set>

#include "client/binary/attr_utility.h"
#include "client/core/iq.h"
#include "client/groups/groups.h"
#include "client/messaging/message_nodes.h"
#include "client/messaging/prekeys.h"
#include "client/messaging/session_locks.h"
#include "client/messaging/signal_stage.h"
#include "client/store/device.h"
#include "client/users/presence.h"
#include "client/users/tokens.h"
#include "client/users/tokens_nodes.h"
#include "client/users/users.h"
#include "client/users/usync_nodes.h"
#include "signal/errors.h"
#include "signal/groups/group_cipher.h"
#include "signal/groups/group_session_builder.h"
#include "signal/session/session_builder.h"
#include "signal/session/session_cipher.h"

namespace rw::client {

using binary::Node;
using binary::Nodes;
using E2E = WAWebProtobufsE2E::Message;
using Clock = std::chrono::steady_clock;

namespace {

// How often the retry store is pruned.
constexpr auto kRetryStorePruneInterval = std::chrono::hours(12);

// Throws when the generator fails, so no caller goes on with a buffer of predictable zero bytes as
// a secret or an id.
Bytes RandomBytes(std::size_t n) {
  Bytes out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
  return out;
}

// Draws a fresh random byte for each call and lets PadMessage derive the padding from it.
// EncryptForDevices calls this once per device, so the same plaintext can differ in length from
// one device to the next.
Bytes Padded(ByteView plaintext) {
  std::uint8_t b = 0;
  if (RAND_bytes(&b, 1) != 1) throw std::runtime_error("RAND_bytes failed");
  return PadMessage(plaintext, b);
}

bool IsHosted(const JID& j) { return j.server == kHostedPhoneServer || j.server == kHostedLidServer; }

// Whose sender key our group messages use: our LID when known, else our
// phone number.
JID OwnSenderKeyOwner(const Core& core) {
  // OwnSenderKey and SendGroup both name the key through this function. They must agree, or the
  // distribution message would describe another key than the one that encrypts.
  return core.OwnLID().IsEmpty() ? core.OwnPN() : core.OwnLID();
}

// Lap returns the time since the previous lap, or since construction for the first, and restarts
// the count. Laps at 5 ms and 12 ms after the start return 5 ms and 7 ms, so the timings of
// successive steps do not overlap.
struct Stopwatch {
  Clock::time_point start = Clock::now();
  std::chrono::nanoseconds Lap() {
    auto now = Clock::now();
    auto d = now - start;
    start = now;
    return d;
  }
};

}  // namespace

// The collaborators are held by reference, so they must outlive the Sender and every send still
// running on it. The send lock lives on the core's executor.
Sender::Sender(Core& core, Users& users, Presence& presence, Tokens& tokens, Groups& groups,
               PreKeys& prekeys, SessionLocks& locks)
    : core_(core),
      users_(users),
      presence_(presence),
      tokens_(tokens),
      groups_(groups),
      prekeys_(prekeys),
      locks_(locks),
      log_(core.log()),
      send_lock_(core.executor()) {}

// Combines the current time in seconds, our phone number JID and 16 random bytes. Before a JID is
// known a null pointer stands in for it, so an id can be made without a login.
std::string Sender::GenerateMessageID() {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  Bytes random = RandomBytes(16);
  JID own = core_.OwnPN();
  return MessageIDFrom(now.count(), own.IsEmpty() ? nullptr : &own, random);
}

// The shared pointer keeps the message alive for the caller even if `recent_` drops its entry
// meanwhile. The chat must be the resolved one, because SendMessage files a message for a phone
// number under its LID.
std::shared_ptr<const E2E> Sender::GetRecentMessage(const JID& chat, const std::string& id) const {
  return recent_.Get(chat, id);
}

// Returns the distribution message for our sender key in its present state. What it lets a device
// read starts at that state, so SendGroup calls this before encrypting.
Result<signal::protocol::SenderKeyDistributionMessage> Sender::OwnSenderKey(Ctx ctx, const JID& group) {
  signal::protocol::SenderKeyName name(group.String(), OwnSenderKeyOwner(core_).SignalAddress());
  return signal::groups::SessionBuilder(core_.device()).Create(ctx, name);
}

// Addresses our own account without the device part and sets the `peer` flag, which selects
// SendPeer and keeps the message out of the recent messages and the retry store.
awaitable<Result<SendResponse>> Sender::SendPeerMessage(Ctx ctx, E2E message) {
  JID own = core_.OwnPN();
  if (own.IsEmpty()) co_return Unexpected(kErrNoDeviceJID);
  std::vector<SendRequestExtra> extra(1);
  extra[0].peer = true;
  co_return co_await SendMessage(std::move(ctx), own.ToNonAD(), std::move(message), std::move(extra));
}

// Checks and address resolution run before the send lock, so a slow lookup does not hold up other
// sends. From the lock on, saving, encrypting, writing and waiting for the answer form one unit:
// the guard is released when the coroutine returns, on every path.
awaitable<Result<SendResponse>> Sender::SendMessage(Ctx ctx, JID to, E2E message,
                                                    std::vector<SendRequestExtra> extra) {
  SendResponse resp;
  if (extra.size() > 1) co_return Unexpected(kErrOnlyOneSendExtra);
  SendRequestExtra req = extra.empty() ? SendRequestExtra{} : std::move(extra[0]);
  if (to.device > 0 && !req.peer) co_return Unexpected(kErrRecipientHasDevicePart);
  const JID own_pn = core_.OwnPN();
  if (own_pn.IsEmpty()) co_return Unexpected(kErrNoDeviceJID);
  // Zero stands for the default timeout. A negative value is kept here and turned into 0 just
  // before the wait.
  if (req.timeout.count() == 0) req.timeout = kDefaultSendTimeout;
  if (req.id.empty()) req.id = GenerateMessageID();

  const SendDestination dest = ClassifyDestination(to, req.peer);
  if (dest == SendDestination::kNewsletter) {
    // An edit or a revoke in a newsletter goes out under the id of the message it changes,
    // replacing even an id the caller gave. This must come before `req.id` is copied to the
    // response and the parameters.
    if (message.has_editedmessage() && message.editedmessage().message().has_protocolmessage()) {
      req.id = message.editedmessage().message().protocolmessage().key().id();
    } else if (message.has_protocolmessage() &&
               message.protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage::REVOKE) {
      req.id = message.protocolmessage().key().id();
    }
  }
  if (!req.inline_bot_jid.IsEmpty() && !req.inline_bot_jid.IsBot()) {
    co_return Unexpected(kErrInvalidInlineBotID);
  }
  const bool bot_mode = !req.inline_bot_jid.IsEmpty() || to.IsBot();
  // The secret is settled before the message is stored or marshalled, so the recent messages, the
  // retry store and the stanza all carry the same message.
  if (bot_mode || (core_.options().send_reporting_tokens && ReportingTokensApply(message))) {
    Bytes secret = RandomBytes(32);
    EnsureMessageSecret(message, secret);
  }
  resp.id = req.id;

  Params params;
  params.id = req.id;
  params.to = to;
  params.own = own_pn;
  // Params is passed to the senders by value, but this pointer makes their copies write into the
  // one response, which lives in this coroutine's frame until it returns.
  params.timings = &resp.debug_timings;
  Result<Resolved> resolved = co_await Resolve(ctx, dest, req, params, resp);
  if (!resolved) co_return Unexpected(resolved.error());
  // Resolve may have replaced a phone number with its LID and our own address with our LID.
  // Everything below, from the stores to the cache erasure, has to use these resolved forms.
  to = params.to;
  resp.sender = params.own;
  if (req.meta) params.meta_node = BuildMetaNode(*req.meta);
  params.additional_nodes = std::move(req.additional_nodes);

  // --- under the send lock until the answer ---
  Stopwatch watch;
  Result<AsyncMutex::Guard> guard = co_await send_lock_.Lock(ctx);
  if (!guard) co_return Unexpected(guard.error());
  resp.debug_timings.queue = watch.Lap();

  if (!req.peer) {
    // Stored before the stanza leaves, so a device that asks again at once can already be
    // answered. The entry stays when the send fails.
    recent_.Add(to, req.id, std::make_shared<const E2E>(message));
    SaveForRetry(ctx, to, req.id, message);
  }
  store::Device& device = core_.device();
  if (message.has_messagecontextinfo() && !message.messagecontextinfo().messagesecret().empty()) {
    const std::string& secret = message.messagecontextinfo().messagesecret();
    // The secret is filed under the resolved chat, the address we send as and the message id. A
    // storage failure is logged and does not stop the send.
    if (Error err = device.msg_secrets->PutMessageSecret(ctx, to, params.own, req.id, AsBytes(secret))) {
      log_.Warnf("Failed to store message secret key for outgoing message {}: {}", req.id, err);
    }
  }

  // The waiter is registered before anything is written, since the answer could otherwise arrive
  // with nobody waiting for it. A failed send must cancel it again, as done below.
  auto waiter = core_.ExpectResponse(req.id);
  // A placeholder that the switch overwrites. Resolve has already refused kUnknown, so that case
  // only keeps the switch complete.
  Result<Sent> sent = Unexpected(Error());
  switch (dest) {
    case SendDestination::kPeer:
      sent = co_await SendPeer(ctx, message, params);
      break;
    case SendDestination::kDirect:
      sent = co_await SendDM(ctx, message, params);
      break;
    case SendDestination::kGroup:
    case SendDestination::kBroadcast:
      // The participants can be moved out because nothing reads `resolved` after this.
      sent = co_await SendGroup(ctx, message, std::move(resolved->participants), params);
      break;
    case SendDestination::kNewsletter:
      sent = co_await SendNewsletter(ctx, message, params, req.media_handle);
      break;
    case SendDestination::kUnknown:
      sent = Unexpected(Errorf("{} {}", kErrUnknownRecipientServer, to.server));
      break;
  }
  if (!sent) {
    core_.CancelResponse(req.id, waiter);
    co_return Unexpected(sent.error());
  }
  resp.debug_timings.send = watch.Lap();

  // Since zero was replaced by the default above, a 0 here comes from a negative timeout given by
  // the caller.
  std::chrono::milliseconds timeout = req.timeout.count() < 0 ? std::chrono::milliseconds(0) : req.timeout;
  // Turns the general query timeout into the send's own timeout error and lets other errors
  // through unchanged. Both waits use it, so callers see one timeout error whichever of them ran
  // out.
  auto timed_out = [](Error err) {
    return err.Is(kErrInfoQueryTimedOut) ? kErrSendResponseTimedOut : std::move(err);
  };
  Result<Node> answer = co_await core_.AwaitResponse(ctx, req.id, waiter, timeout);
  if (!answer) co_return Unexpected(timed_out(answer.error()));
  resp.debug_timings.resp = watch.Lap();
  // The connection dropped before the answer came. The bytes already built are handed over for
  // resending under the same id; encrypting again would advance the sessions a second time for one
  // message.
  if (IsDisconnectNode(*answer)) {
    Node interrupted = std::move(*answer);
    answer = co_await core_.ResendAfterReconnect(ctx, "message send", req.id, std::move(interrupted),
                                                 timeout, std::move(sent->data));
    if (!answer) co_return Unexpected(timed_out(answer.error()));
    resp.debug_timings.retry = watch.Lap();
  }
  SendAnswer read = ReadSendAnswer(*answer);
  resp.server_id = read.server_id;
  resp.timestamp = read.timestamp;
  // An error answer returns before `on_accepted`, so a refused group send does not mark any device
  // as holding the sender key. The id, timestamp and timings in `resp` are dropped with it.
  if (read.error_code != 0) co_return Unexpected(Errorf("{} {}", kErrServerReturnedError, read.error_code));
  // An answer without a hash skips the check. A mismatch does not fail the send: the message was
  // accepted, and only the cached list is dropped.
  if (!read.phash.empty() && read.phash != sent->phash) {
    log_.Warnf("Server returned different participant list hash ({} != {}) when sending to {}. Some "
               "devices may not have received the message.",
               read.phash, sent->phash, to.String());
    // The list we sent to is stale: the next send asks again.
    if (dest == SendDestination::kGroup) {
      // Started as a task of its own, so the caller gets the response without waiting for it. A
      // broadcast matches neither branch and has nothing dropped here.
      core_.Go("forget group", groups_.ForgetGroup(to));
    } else if (dest == SendDestination::kDirect || dest == SendDestination::kPeer) {
      users_.device_cache().Erase(to.ToNonAD());
    }
  }
  // Runs while the send lock is still held, so the next group send already sees the updated key
  // holders. Only SendGroup supplies a callback.
  if (sent->on_accepted) sent->on_accepted();
  co_return resp;
}

// Reports through two channels: the member list is returned and is filled for groups and
// broadcasts only, while the addresses to use are written into `p`. It runs before the send lock
// and sends no message.
awaitable<Result<Sender::Resolved>> Sender::Resolve(Ctx ctx, SendDestination dest,
                                                    const SendRequestExtra& req, Params& p,
                                                    SendResponse& resp) {
  Stopwatch watch;
  Resolved out;
  const JID own_lid = core_.OwnLID();
  const JID own_lid_or_pn = own_lid.IsEmpty() ? p.own : own_lid;
  // A copy, because the direct case overwrites `p.to` and still needs the address the caller gave.
  const JID to = p.to;
  switch (dest) {
    case SendDestination::kGroup: {
      Result<GroupMetaCacheEntry> info = co_await groups_.GroupParticipantsForSend(ctx, to);
      if (!info) co_return Unexpected(Errorf("failed to get group members: {}", info.error()));
      out.participants = std::move(info->members);
      // In a LID group we also appear under our LID. An announcement group does so only when the
      // send carries meta information, and then the mode stays "pn" although our address is the
      // LID. In other groups `p.own` remains the phone number.
      if (info->addressing_mode == "lid") {
        p.own = own_lid_or_pn;
        p.addressing_mode = "lid";
      } else if (info->community_announcement_group && req.meta) {
        p.own = own_lid_or_pn;
        p.addressing_mode = "pn";
      }
      resp.debug_timings.get_participants = watch.Lap();
      break;
    }
    case SendDestination::kBroadcast: {
      Result<std::vector<JID>> list = co_await presence_.GetBroadcastListParticipants(ctx, to);
      if (!list) {
        // This error is passed on unwrapped so that the caller can recognise it; others gain a
        // prefix saying which step failed.
        if (list.error().Is(kErrNonStatusBroadcast)) co_return Unexpected(list.error());
        co_return Unexpected(Errorf("failed to get broadcast list members: {}", list.error()));
      }
      out.participants = std::move(*list);
      p.own = own_lid_or_pn;
      resp.debug_timings.get_participants = watch.Lap();
      break;
    }
    case SendDestination::kDirect:
      if (to.server == kLidServer) {
        p.own = own_lid_or_pn;
        // The phone number is extra information for the stanza here, so a failed lookup is logged
        // and the send goes on without it. The opposite lookup below is needed for the address
        // itself, and its failure ends the send.
        Result<JID> pn = core_.device().lids->GetPNForLID(ctx, to);
        if (!pn) {
          log_.Warnf("Failed to get peer recipient PN for {}: {}", to.String(), pn.error());
        } else {
          p.recipient_pn = *pn;
        }
      } else if (to.server == kPhoneServer && !to.IsBot()) {
        // Messages to phone numbers go to their LID.
        Result<JID> lid = co_await users_.ResolveLID(ctx, to);
        if (!lid) co_return Unexpected(Errorf("failed to resolve LID for PN {}: {}", to.String(), lid.error()));
        log_.Debugf("Replacing SendMessage destination with LID {} -> {}", to.String(), lid->String());
        // For a phone number P with LID L this leaves `recipient_pn` = P and `to` = L. Bots and
        // other servers skip the replacement and keep the address given.
        p.recipient_pn = to;
        p.to = *lid;
        p.own = own_lid_or_pn;
        resp.debug_timings.lid_fetch = watch.Lap();
      }
      break;
    case SendDestination::kPeer:
    case SendDestination::kNewsletter:
      break;
    case SendDestination::kUnknown:
      co_return Unexpected(Errorf("{} {}", kErrUnknownRecipientServer, to.server));
  }
  co_return out;
}

// Best effort: a failure is logged and the send continues. It does nothing unless the retry store
// is switched on in the options.
void Sender::SaveForRetry(Ctx ctx, const JID& chat, const std::string& id, const E2E& message) {
  if (!core_.options().use_retry_message_store) return;
  store::Device& device = core_.device();
  Bytes payload = MarshalProto(message);
  if (Error err = device.event_buffer->AddOutgoingEvent(ctx, chat, id, kRetryStoreFormat, payload)) {
    log_.Warnf("Failed to save outgoing message {} for retries: {}", id, err);
    return;
  }
  auto now = Clock::now();
  // Pruning rides along with saves, at most once in 12 hours. The first save of a Sender prunes at
  // once, as no time is set yet. The time is noted before deleting, so a failed prune also waits
  // out the interval: after one at 01:00, a save at 12:00 skips it and one at 13:00 prunes.
  if (last_retry_store_prune_ && now - *last_retry_store_prune_ < kRetryStorePruneInterval) return;
  last_retry_store_prune_ = now;
  if (Error err = device.event_buffer->DeleteOldOutgoingEvents(ctx)) {
    log_.Warnf("Failed to delete old outgoing messages: {}", err);
  }
}

// --- destination senders ---

void Sender::AppendReportingToken(const E2E& message, const Bytes& plaintext, const Params& p,
                                  Nodes& children) const {
  // The token is computed from the message secret, so a message without one gets no token. The
  // caller must pass the same plaintext that it encrypts for the recipient.
  if (!core_.options().send_reporting_tokens || !ReportingTokensApply(message) ||
      !message.has_messagecontextinfo() || message.messagecontextinfo().messagesecret().empty()) {
    return;
  }
  Result<Node> reporting = BuildReportingTokenNode(
      plaintext, AsBytes(message.messagecontextinfo().messagesecret()), p.id, p.own, p.to);
  // A token that cannot be built is left out silently; the message goes without it.
  if (reporting) children.push_back(std::move(*reporting));
}

Node Sender::MessageStanza(const E2E& message, const std::string& kind, const std::string& edit,
                           const Params& p, JID recipient_pn, Nodes to_nodes,
                           bool include_identity) const {
  MessageNodeParams np{.id = p.id,
                       .type = kind,
                       .to = p.to,
                       .recipient_pn = std::move(recipient_pn),
                       .addressing_mode = p.addressing_mode,
                       .edit = edit,
                       .poll_update = message.has_pollupdatemessage(),
                       .bot_node = std::nullopt,
                       .meta_node = p.meta_node,
                       .additional_nodes = p.additional_nodes};
  // Holds the serialised identity until BuildMessageNode returns, because that function is given
  // only a pointer to it. Null means that no device needs the identity or that no account is
  // stored.
  std::optional<Bytes> identity;
  const store::Device& device = core_.device();
  if (include_identity && device.account) identity = SerializeDeviceIdentity(*device.account);
  return BuildMessageNode(np, std::move(to_nodes), identity ? &*identity : nullptr);
}

// Marshals the message twice: plain for the recipient's devices, and wrapped with the destination
// for our own other devices, which could not otherwise tell which chat it belongs to.
// EncryptForDevices picks one of the two per device.
awaitable<Result<Sender::Sent>> Sender::SendDM(Ctx ctx, const E2E& message, Params p) {
  Stopwatch watch;
  Bytes plaintext = MarshalProto(message);
  E2E dsm;
  dsm.mutable_devicesentmessage()->set_destinationjid(p.to.String());
  *dsm.mutable_devicesentmessage()->mutable_message() = message;
  // The context info, which holds the message secret, is repeated on the wrapper as well as inside
  // the wrapped message.
  if (message.has_messagecontextinfo()) *dsm.mutable_messagecontextinfo() = message.messagecontextinfo();
  Bytes dsm_plaintext = MarshalProto(dsm);
  p.timings->marshal = watch.Lap();

  // Our own account is asked for without a device part, so that the list covers our other devices
  // too.
  std::vector<JID> participants{p.to, p.own.ToNonAD()};
  Result<std::vector<JID>> devices = co_await users_.GetUserDevices(ctx, participants);
  if (!devices) co_return Unexpected(Errorf("failed to get device list: {}", devices.error()));
  p.timings->get_devices = watch.Lap();
  // Hashed over the whole list, before EncryptForDevices skips this device and leaves out those
  // that fail. SendMessage compares this value with the server's.
  std::string phash = ParticipantListHashV2(*devices);

  const std::string media_type = GetMediaTypeFromMessage(message);
  const std::string edit = GetEditAttribute(message);
  const std::string kind = GetTypeFromMessage(message);
  binary::Attrs enc_attrs;
  if (!media_type.empty()) enc_attrs.Set("mediatype", media_type);
  if (!edit.empty() || kind == "reaction" || message.has_pollupdatemessage()) {
    enc_attrs.Set("decrypt-fail", "hide");
  }
  Result<Encrypted> enc =
      co_await EncryptForDevices(ctx, *devices, plaintext, &dsm_plaintext, std::move(enc_attrs));
  if (!enc) co_return Unexpected(enc.error());
  p.timings->peer_encrypt = watch.Lap();

  // A direct message that reaches none of the recipient's devices has not
  // been sent, whatever our own devices got.
  const JID own_pn = core_.OwnPN();
  const JID own_lid = core_.OwnLID();
  // A message to ourselves is exempt from the check below, since this device is skipped and there
  // may be no other one to reach. Both our addresses are compared because the destination may be
  // in either form.
  const bool to_self = p.to.user == own_pn.user || (!own_lid.IsEmpty() && p.to.user == own_lid.user);
  if (!to_self) {
    bool reached = false;
    for (const JID& d : enc->devices) reached = reached || d.user == p.to.user;
    if (!reached) co_return Unexpected(Errorf("{} {}", kErrNoRecipientDeviceEncrypted, p.to.String()));
  }

  Node node = MessageStanza(message, kind, edit, p, p.recipient_pn, std::move(enc->to_nodes),
                            enc->include_identity);
  Nodes extra_children;
  AppendReportingToken(message, plaintext, p, extra_children);
  // The tctoken is preferred. If there is none, a cstoken is tried, and if that is empty too the
  // stanza carries neither. An error while getting the first is logged and skips the second; none
  // of these cases stops the send.
  Result<Bytes> token = co_await tokens_.EnsureTCToken(ctx, p.to);
  if (!token) {
    log_.Warnf("Failed to get privacy token for {}: {}", p.to.String(), token.error());
  } else if (!token->empty()) {
    extra_children.push_back(Node{"tctoken", {}, std::move(*token)});
  } else {
    Bytes cs = co_await tokens_.GenerateCsToken(ctx, p.to);
    if (!cs.empty()) extra_children.push_back(Node{"cstoken", {}, std::move(cs)});
  }
  if (!extra_children.empty()) {
    Nodes children = node.GetChildren();
    children.insert(children.end(), extra_children.begin(), extra_children.end());
    node.content = std::move(children);
  }
  Result<Bytes> data = co_await core_.SendNodeAndGetData(ctx, std::move(node));
  if (!data) co_return Unexpected(Errorf("failed to send message node: {}", data.error()));
  // Runs once the stanza is written, before the server has answered, so it does not mean that the
  // message was accepted.
  co_await tokens_.AfterDirectSend(ctx, p.to);
  co_return Sent{std::move(*data), std::move(phash), {}};
}

awaitable<Result<Sender::Sent>> Sender::SendGroup(Ctx ctx, const E2E& message,
                                                  std::vector<JID> participants, Params p) {
  Stopwatch watch;
  Bytes plaintext = MarshalProto(message);
  p.timings->marshal = watch.Lap();

  // Our sender key and one group encryption: no suspension between the load
  // and the store, and only sends (under the send lock) advance it.
  const std::string group = p.to.String();
  // The distribution must be taken before the encryption below advances the key. Taken afterwards,
  // it would start past this message, and a device receiving the key for the first time could not
  // read it.
  auto dist = OwnSenderKey(ctx, p.to);
  if (!dist) {
    co_return Unexpected(Errorf("failed to create sender key distribution message to send {} to {}: {}",
                                p.id, group, dist.error()));
  }
  E2E skdm;
  SetSenderKeyDistribution(skdm, group, dist->Serialize());
  Bytes skdm_plaintext = MarshalProto(skdm);
  signal::protocol::SenderKeyName name(group, OwnSenderKeyOwner(core_).SignalAddress());
  auto group_msg = signal::groups::GroupCipher(name, core_.device()).Encrypt(ctx, Padded(plaintext));
  if (!group_msg) {
    co_return Unexpected(
        Errorf("failed to encrypt group message to send {} to {}: {}", p.id, group, group_msg.error()));
  }
  Bytes group_ciphertext = group_msg->SignedSerialize();
  p.timings->group_encrypt = watch.Lap();

  Result<std::vector<JID>> devices = co_await users_.GetUserDevices(ctx, participants);
  if (!devices) co_return Unexpected(Errorf("failed to get device list: {}", devices.error()));
  // Hosted devices are removed before the hash is taken, so the hash and the fan-out are based on
  // the same list.
  std::erase_if(*devices, IsHosted);
  p.timings->get_devices = watch.Lap();
  std::string phash = ParticipantListHashV2(*devices);

  // The distribution message goes only to devices that have not got this
  // key in an accepted send yet.
  auto holders_key = std::make_pair(group, dist->ID());
  const std::set<std::string>& holders = key_holders_[holders_key];
  std::vector<JID> lacking;
  lacking.reserve(devices->size());
  for (const JID& d : *devices) {
    if (!holders.contains(d.SignalAddressString())) lacking.push_back(d);
  }
  const std::string kind = GetTypeFromMessage(message);
  const std::string edit = GetEditAttribute(message);
  binary::Attrs enc_attrs;
  if (!edit.empty() || kind == "reaction" || message.has_pollupdatemessage()) {
    enc_attrs.Set("decrypt-fail", "hide");
  }
  // No wrapped plaintext is passed: our own other devices need the same distribution message as
  // everyone else. An empty `lacking` is fine and gives a stanza with the group ciphertext alone.
  Result<Encrypted> enc =
      co_await EncryptForDevices(ctx, std::move(lacking), skdm_plaintext, nullptr, std::move(enc_attrs));
  if (!enc) co_return Unexpected(enc.error());
  p.timings->peer_encrypt = watch.Lap();

  Node node = MessageStanza(message, kind, edit, p, JID{}, std::move(enc->to_nodes),
                            enc->include_identity);
  node.attrs.Set("phash", phash);
  Nodes children = node.GetChildren();
  binary::Attrs sk_attrs;
  const std::string media_type = GetMediaTypeFromMessage(message);
  if (!media_type.empty()) sk_attrs.Set("mediatype", media_type);
  // The message itself is encrypted once and added once for the whole group; the per-device nodes
  // before it carry only the key.
  children.push_back(BuildEncNode("skmsg", std::move(group_ciphertext), sk_attrs));
  AppendReportingToken(message, plaintext, p, children);
  node.content = std::move(children);
  Result<Bytes> data = co_await core_.SendNodeAndGetData(ctx, std::move(node));
  if (!data) co_return Unexpected(Errorf("failed to send message node: {}", data.error()));
  // Only addresses that were really encrypted for are recorded, so a device that failed is offered
  // the key again with the next send. The captures are copies because this runs after SendGroup
  // has returned.
  auto on_accepted = [this, holders_key, addresses = std::move(enc->addresses)] {
    key_holders_[holders_key].insert(addresses.begin(), addresses.end());
  };
  co_return Sent{std::move(*data), std::move(phash), std::move(on_accepted)};
}

// Sends to a single address with neither a participant hash nor an acceptance callback. The stanza
// stays addressed to `p.to`; only the encryption target may change to the LID.
awaitable<Result<Sender::Sent>> Sender::SendPeer(Ctx ctx, const E2E& message, Params p) {
  Bytes plaintext = MarshalProto(message);
  Node node{"message", {{"id", p.id}, {"type", std::string("text")}, {"category", std::string("peer")}, {"to", p.to}}, {}};
  if (message.has_protocolmessage()) {
    const auto& pm = message.protocolmessage();
    if (pm.type() == WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST) {
      node.attrs.Set("push_priority", "high");
    } else if (pm.has_peerdataoperationrequestmessage() &&
               pm.peerdataoperationrequestmessage().peerdataoperationrequesttype() ==
                   WAWebProtobufsE2E::HISTORY_SYNC_ON_DEMAND) {
      node.attrs.Set("push_priority", "high_force");
      node.attrs.Set("privacy_sensitive", "1");
    }
  }
  JID target = p.to;
  if (target.server == kPhoneServer) {
    Result<JID> lid = core_.device().lids->GetLIDForPN(ctx, target);
    if (!lid) co_return Unexpected(Errorf("failed to get LID for PN {}: {}", target.String(), lid.error()));
    // An empty LID means that no mapping is known, and the phone number is kept. Only a failing
    // lookup ends the send.
    if (!lid->IsEmpty()) target = *lid;
  }
  // One device, through the same locked path as every other encryption;
  // the own-device skip does not apply to the peer's explicit target.
  std::vector<JID> targets{target};
  binary::Attrs no_attrs;
  Result<Encrypted> enc =
      co_await EncryptForDevices(ctx, std::move(targets), plaintext, nullptr, std::move(no_attrs));
  if (!enc) co_return Unexpected(enc.error());
  // EncryptForDevices reports success even when a device failed, having logged it and left it out.
  // With one target, an empty list therefore means that there is nothing to send.
  if (enc->to_nodes.empty()) {
    co_return Unexpected(Errorf("failed to encrypt peer message for {}: {}", target.String(),
                                Errorf("{} with {}", kErrNoSignalSession, target.SignalAddressString())));
  }
  Nodes children{Node{"meta", {{"appdata", std::string("default")}}, {}}};
  // The `to` wrapper is for fan-out only: a peer message carries the bare enc.
  children.push_back(enc->to_nodes.front().GetChildren().front());
  if (enc->include_identity && core_.device().account) {
    children.push_back(Node{"device-identity", {}, SerializeDeviceIdentity(*core_.device().account)});
  }
  node.content = std::move(children);
  Result<Bytes> data = co_await core_.SendNodeAndGetData(ctx, std::move(node));
  if (!data) co_return Unexpected(Errorf("failed to send message node: {}", data.error()));
  co_return Sent{std::move(*data), {}, {}};
}

// Newsletter messages are not encrypted: the marshalled message goes into a `plaintext` node, and
// no session or device list is involved.
awaitable<Result<Sender::Sent>> Sender::SendNewsletter(Ctx ctx, const E2E& message, Params p,
                                                       std::string media_handle) {
  Node node{"message", {{"to", p.to}, {"id", p.id}, {"type", GetTypeFromMessage(message)}}, {}};
  if (!media_handle.empty()) node.attrs.Set("media_id", media_handle);
  const E2E* body = &message;
  bool none = false;
  if (message.has_editedmessage()) {
    node.attrs.Set("edit", "3");
    // An edit sends the inner message without its wrapper. The pointer refers into `message`,
    // which the caller keeps alive for the whole send.
    body = &message.editedmessage().message();
  } else if (message.has_protocolmessage() &&
             message.protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage::REVOKE) {
    node.attrs.Set("edit", "8");
    // A revoke has an empty body; the stanza's id, set in SendMessage, says which message is
    // withdrawn.
    none = true;
  }
  Node plain{"plaintext", {}, none ? Bytes{} : MarshalProto(*body)};
  const std::string media_type = GetMediaTypeFromMessage(message);
  if (!media_type.empty()) plain.attrs.Set("mediatype", media_type);
  node.content = Nodes{std::move(plain)};
  Result<Bytes> data = co_await core_.SendNodeAndGetData(ctx, std::move(node));
  if (!data) co_return Unexpected(Errorf("failed to send message node: {}", data.error()));
  co_return Sent{std::move(*data), {}, {}};
}

// --- per-device encryption ---

awaitable<Result<Sender::Encrypted>> Sender::EncryptForDevices(
    Ctx ctx, std::vector<JID> devices, const Bytes& plaintext, const Bytes* dsm_plaintext,
    binary::Attrs enc_attrs, const std::map<JID, signal::prekey::Bundle>* rebuild) {
  // Runs in three stages: find sessions and fetch missing bundles, take the locks, then encrypt
  // and commit without suspending. A single device's failure leaves that device out, while lookup,
  // lock and storage errors end the call. Success may thus come with no nodes at all, and callers
  // must check if that matters.
  store::Device& device = core_.device();
  Logger& log = log_;
  const JID own_pn = core_.OwnPN();
  const JID own_lid = core_.OwnLID();
  Encrypted out;

  // Sessions of phone-number devices live under their LID when it is known.
  std::vector<JID> pns;
  for (const JID& d : devices) {
    if (d.server == kPhoneServer) pns.push_back(d);
  }
  std::unordered_map<JID, JID> lids;
  if (!pns.empty()) {
    auto found = device.lids->GetManyLIDsForPNs(ctx, pns);
    if (!found) co_return Unexpected(Errorf("failed to fetch LID mappings: {}", found.error()));
    lids = std::move(*found);
  }

  struct Target {
    JID device;
    JID identity;
    signal::protocol::SignalAddress address;
    bool own_account;
  };
  std::vector<Target> targets;
  targets.reserve(devices.size());
  std::vector<JID> need_bundle;
  for (const JID& d : devices) {
    // Skips this very device, as a message cannot be encrypted to our own session. Our other
    // devices differ in the device part and stay in.
    if (d == own_pn || (!own_lid.IsEmpty() && d == own_lid)) continue;
    JID identity = d;
    if (auto it = lids.find(d); it != lids.end()) {
      identity = it->second;
      // Moves a session stored under the phone number to the LID before the check below looks
      // there. In the other order an existing session would seem to be missing and a bundle would
      // be fetched.
      if (Error err = device.sessions->MigratePNToLID(ctx, d, identity)) {
        log.Warnf("Failed to migrate signal store from {} to {}: {}", d.String(), identity.String(), err);
      }
    }
    const bool own_account = d.user == own_pn.user || (!own_lid.IsEmpty() && d.user == own_lid.user);
    signal::protocol::SignalAddress address = identity.SignalAddress();
    Result<bool> has = device.ContainsSession(ctx, address);
    if (!has) co_return Unexpected(Errorf("failed to prefetch sessions: {}", has.error()));
    // A device in `rebuild` already comes with a bundle, so none is fetched for it.
    if (!*has && (rebuild == nullptr || !rebuild->contains(d))) need_bundle.push_back(d);
    targets.push_back(Target{d, std::move(identity), std::move(address), own_account});
  }

  // Bundles first: no session is loaded while this waits on the network.
  std::map<JID, signal::prekey::Bundle> bundles;
  // This answer may be outdated by the time the locks are held, which is why each session is
  // looked up again below.
  if (!need_bundle.empty()) bundles = co_await prekeys_.FetchPreKeysNoError(ctx, need_bundle);

  // Then every device's lock, in address order.
  std::vector<std::string> addresses;
  addresses.reserve(targets.size());
  for (const Target& t : targets) addresses.push_back(t.address.String());
  // A fixed order keeps two calls from blocking each other: if one locked A then B and another B
  // then A, each could wait for the other forever. Duplicates go because a phone number and its
  // LID can lead to the same address, and a second lock on it would wait for the first.
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  std::vector<std::shared_ptr<SessionLocks::Held>> locks;
  locks.reserve(addresses.size());
  for (const std::string& a : addresses) {
    Result<std::shared_ptr<SessionLocks::Held>> lock = co_await locks_.Lock(ctx, a);
    // Locks already taken are released with the vector. No session has been changed by encryption
    // yet.
    if (!lock) co_return Unexpected(lock.error());
    locks.push_back(std::move(*lock));
  }

  // Load, encrypt and store with every lock held and no suspension.
  StagedSignalStore stage(device);
  const bool auto_trust = core_.options().auto_trust_identity;
  for (const Target& t : targets) {
    const Bytes& pt = t.own_account && dsm_plaintext != nullptr ? *dsm_plaintext : plaintext;
    // Wrapped in a lambda so that an error returns from this device's work only, and the loop can
    // go on with the next one.
    Result<Node> enc = [&]() -> Result<Node> {
      signal::session::Builder builder(stage, t.address);
      // Looked up again now that the lock is held: a received message may have created a session
      // during the waits above.
      Result<bool> has = stage.ContainsSession(ctx, t.address);
      if (!has) return Unexpected(has.error());
      const signal::prekey::Bundle* bundle = nullptr;
      bool forced = false;
      if (rebuild != nullptr) {
        if (auto it = rebuild->find(t.device); it != rebuild->end()) {
          bundle = &it->second;
          forced = true;
        }
      }
      if (bundle == nullptr) {
        if (auto it = bundles.find(t.device); it != bundles.end()) bundle = &it->second;
      }
      // A session made meanwhile (by receive) wins over a fetched bundle,
      // not over one the device asked us to start over with.
      if ((!*has || forced) && bundle != nullptr) {
        log.Debugf("Processing prekey bundle for {}", t.device.String());
        Error err = builder.ProcessBundle(ctx, *bundle);
        // The stored identity differs from the one in the bundle. With automatic trust the old
        // identity is forgotten and the bundle tried once more; without it the device fails.
        if (err && err.Is(signal::kErrUntrustedIdentity) && auto_trust) {
          log.Warnf("Got {} error while trying to process prekey bundle for {}, clearing stored "
                    "identity and retrying",
                    err, t.device.String());
          stage.ForgetAddress(t.address);
          err = builder.ProcessBundle(ctx, *bundle);
        }
        if (err) return Unexpected(Errorf("failed to process prekey bundle: {}", err));
      } else if (!*has) {
        return Unexpected(Errorf("{} with {}", kErrNoSignalSession, t.address.String()));
      }
      signal::session::Cipher cipher(std::move(builder));
      // Each encryption advances the device's session, so its new state has to be committed before
      // the ciphertext leaves.
      auto msg = cipher.Encrypt(ctx, Padded(pt));
      if (!msg) return Unexpected(Errorf("cipher encryption failed: {}", msg.error()));
      // A new session produces prekey messages until the other side has replied, so `pkmsg` can
      // occur without a bundle having been processed in this call.
      const bool prekey = msg->Type() == signal::protocol::kPreKeyType;
      return BuildEncNode(prekey ? "pkmsg" : "msg", msg->Serialize(), enc_attrs);
    }();
    if (!enc) {
      // A cancelled context ends the whole call before the commit. Any other error costs this
      // device alone, and `failure` keeps the last one.
      if (Error err = ctx.Err()) co_return Unexpected(err);
      log.Warnf("Failed to encrypt {} for {}: {}", "message", t.device.String(), enc.error());
      out.failure = enc.error();
      continue;
    }
    // A single prekey message is enough to require our device identity in the stanza, since its
    // receiver is starting a session with us.
    if (enc->attrs.Find("type")->ToString() == "pkmsg") out.include_identity = true;
    // The node names the device as the caller listed it, not the LID its session is stored under.
    out.to_nodes.push_back(Node{"to", {{"jid", t.device}}, Nodes{std::move(*enc)}});
    out.devices.push_back(t.device);
    // Also in the caller's form: SendGroup compares these strings with those of its device list,
    // and LID forms would not match there for phone number devices.
    out.addresses.push_back(t.device.SignalAddressString());
  }
  auto commit = [&stage](Ctx tx) { return stage.Commit(tx); };
  // The new session states are stored in one transaction while the locks are still held. If that
  // fails no ciphertext is returned, because sending it with the old state in the store would let
  // the next message use the same key again.
  Error err = device.event_buffer->DoDecryptionTxn(ctx, commit);
  if (err) co_return Unexpected(Errorf("failed to save cached sessions: {}", err));
  co_return out;
}

}  // namespace rw::client
