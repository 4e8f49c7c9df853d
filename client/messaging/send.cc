// Message send: destination resolution, the device fan-out, Signal
// encryption per device or per group, the stanza and the wait for the
// server's answer. The stanza builders are in send_nodes.cc.
//
// Sessions: every session read-modify-write of a send holds the per-device
// lock that receive and retries take too (Client::LockSignalSession). The
// prekey bundles of devices without a session are fetched first, with no
// session loaded; then the locks of all devices are taken in address order
// (so that two holders of several locks cannot wait on each other), the
// sessions are loaded, advanced and written back in one transaction, and the
// locks are released. Nothing in between suspends.

#include <openssl/rand.h>

#include <algorithm>
#include <set>

#include "client/binary/attr_utility.h"
#include "client/client.h"
#include "client/core/iq.h"
#include "client/messaging/message_nodes.h"
#include "client/messaging/send_nodes.h"
#include "client/messaging/send.h"
#include "client/messaging/signal_stage.h"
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

const Node& StreamEndNode();
bool IsDisconnectNode(const Node& node);

namespace {

Bytes RandomBytes(std::size_t n) {
  Bytes out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
  return out;
}

Bytes Marshal(const google::protobuf::MessageLite& m) {
  std::string s = m.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

Bytes Padded(ByteView plaintext) {
  std::uint8_t b = 0;
  if (RAND_bytes(&b, 1) != 1) throw std::runtime_error("RAND_bytes failed");
  return PadMessage(plaintext, b);
}

bool IsHosted(const JID& j) { return j.server == kHostedPhoneServer || j.server == kHostedLidServer; }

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

void Client::InstallSender() { sender_ = std::make_shared<Sender>(executor_); }

std::string Client::GenerateMessageID() {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  Bytes random = RandomBytes(16);
  JID own = device_->GetJID();
  return MessageIDFrom(now.count(), own.IsEmpty() ? nullptr : &own, random);
}

std::shared_ptr<const E2E> Client::GetRecentMessage(const JID& chat, const std::string& id) const {
  return sender_->recent.Get(chat, id);
}

awaitable<Result<SendResponse>> Client::SendPeerMessage(Ctx ctx, E2E message) {
  JID own = device_->GetJID();
  if (own.IsEmpty()) co_return Unexpected(kErrNoDeviceJID);
  std::vector<SendRequestExtra> extra(1);
  extra[0].peer = true;
  co_return co_await SendMessage(std::move(ctx), own.ToNonAD(), std::move(message), std::move(extra));
}

awaitable<Result<SendResponse>> Client::SendMessage(Ctx ctx, JID to, E2E message,
                                                    std::vector<SendRequestExtra> extra) {
  std::shared_ptr<Client> self = shared_from_this();
  SendResponse resp;
  if (extra.size() > 1) co_return Unexpected(kErrOnlyOneSendExtra);
  SendRequestExtra req = extra.empty() ? SendRequestExtra{} : std::move(extra[0]);
  if (to.device > 0 && !req.peer) co_return Unexpected(kErrRecipientHasDevicePart);
  const JID own_pn = device_->GetJID();
  if (own_pn.IsEmpty()) co_return Unexpected(kErrNoDeviceJID);
  if (req.timeout.count() == 0) req.timeout = kDefaultSendTimeout;
  if (req.id.empty()) req.id = GenerateMessageID();

  if (to.server == kChannelServer) {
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
  if (bot_mode || (options.send_reporting_tokens && ReportingTokensApply(message))) {
    Bytes secret = RandomBytes(32);
    EnsureMessageSecret(message, secret);
  }
  resp.id = req.id;

  // --- destination ---
  Stopwatch watch;
  Sender::Params params;
  params.id = req.id;
  params.to = to;
  params.own = own_pn;
  params.timings = &resp.debug_timings;
  std::vector<JID> group_participants;
  const JID own_lid = device_->GetLID();
  const JID own_lid_or_pn = own_lid.IsEmpty() ? own_pn : own_lid;
  if (to.server == kGroupChatServer) {
    if (!group_info_for_send) {
      co_return Unexpected(Errorf("failed to get group members: {}",
                                  Error::New("no group information source")));
    }
    Result<GroupSendInfo> info = co_await group_info_for_send(ctx, to);
    if (!info) co_return Unexpected(Errorf("failed to get group members: {}", info.error()));
    group_participants = std::move(info->participants);
    if (info->addressing_mode == "lid") {
      params.own = own_lid_or_pn;
      params.addressing_mode = "lid";
    } else if (info->is_default_sub_group && req.meta) {
      params.own = own_lid_or_pn;
      params.addressing_mode = "pn";
    }
    resp.debug_timings.get_participants = watch.Lap();
  } else if (to.server == kBroadcastListServer) {
    Result<std::vector<JID>> list = co_await users_->GetBroadcastListParticipants(ctx, to);
    if (!list) {
      if (list.error().Is(kErrNonStatusBroadcast)) co_return Unexpected(list.error());
      co_return Unexpected(Errorf("failed to get broadcast list members: {}", list.error()));
    }
    group_participants = std::move(*list);
    params.own = own_lid_or_pn;
    resp.debug_timings.get_participants = watch.Lap();
  } else if (to.server == kLidServer && !req.peer) {
    params.own = own_lid_or_pn;
    if (device_->lids) {
      Result<JID> pn = device_->lids->GetPNForLID(ctx, to);
      if (!pn) {
        log_->Warnf("Failed to get peer recipient PN for {}: {}", to.String(), pn.error());
      } else {
        params.recipient_pn = *pn;
      }
    }
  } else if (to.server == kPhoneServer && !req.peer && !to.IsBot()) {
    Result<JID> lid = co_await users_->ResolveLID(ctx, to);
    if (!lid) co_return Unexpected(Errorf("failed to resolve LID for PN {}: {}", to.String(), lid.error()));
    log_->Debugf("Replacing SendMessage destination with LID {} -> {}", to.String(), lid->String());
    params.recipient_pn = to;
    to = *lid;
    params.to = to;
    params.own = own_lid_or_pn;
    resp.debug_timings.lid_fetch = watch.Lap();
  } else if (to.server != kPhoneServer && to.server != kLidServer && to.server != kBotUserServer &&
             to.server != kChannelServer) {
    co_return Unexpected(Errorf("{} {}", kErrUnknownRecipientServer, to.server));
  }
  resp.sender = params.own;
  if (req.meta) params.meta_node = BuildMetaNode(*req.meta);
  params.additional_nodes = std::move(req.additional_nodes);

  // --- under the send lock until the answer ---
  watch.Lap();
  Result<AsyncMutex::Guard> guard = co_await sender_->send_lock.Lock(ctx);
  if (!guard) co_return Unexpected(guard.error());
  resp.debug_timings.queue = watch.Lap();

  if (!req.peer) {
    sender_->recent.Add(to, req.id, std::make_shared<const E2E>(message));
    SaveForRetry(ctx, to, req.id, message);
  }
  if (message.has_messagecontextinfo() && !message.messagecontextinfo().messagesecret().empty() &&
      device_->msg_secrets) {
    const std::string& secret = message.messagecontextinfo().messagesecret();
    if (Error err = device_->msg_secrets->PutMessageSecret(ctx, to, params.own, req.id, AsBytes(secret))) {
      log_->Warnf("Failed to store message secret key for outgoing message {}: {}", req.id, err);
    }
  }

  auto waiter = WaitResponse(req.id);
  Result<Sender::Sent> sent = Unexpected(Error());
  if (req.peer && (to.server == kPhoneServer || to.server == kLidServer || to.server == kBotUserServer)) {
    sent = co_await Sender::SendPeer(self, ctx, message, params);
  } else if (to.server == kPhoneServer || to.server == kLidServer || to.server == kBotUserServer) {
    sent = co_await Sender::SendDM(self, ctx, message, params);
  } else if (to.server == kGroupChatServer || to.server == kBroadcastListServer) {
    sent = co_await Sender::SendGroup(self, ctx, message, std::move(group_participants), params);
  } else if (to.server == kChannelServer) {
    sent = co_await Sender::SendNewsletter(self, ctx, message, params, req.media_handle);
  } else {
    sent = Unexpected(Errorf("{} {}", kErrUnknownRecipientServer, to.server));
  }
  if (!sent) {
    CancelResponse(req.id, waiter);
    co_return Unexpected(sent.error());
  }
  resp.debug_timings.send = watch.Lap();

  std::chrono::milliseconds timeout = req.timeout.count() < 0 ? std::chrono::milliseconds(0) : req.timeout;
  Result<Node> answer = co_await AwaitResponse(ctx, req.id, waiter, timeout);
  if (!answer) {
    if (answer.error().Is(kErrInfoQueryTimedOut)) co_return Unexpected(kErrSendResponseTimedOut);
    co_return Unexpected(answer.error());
  }
  resp.debug_timings.resp = watch.Lap();
  if (IsDisconnectNode(*answer)) {
    Node interrupted = std::move(*answer);
    answer = co_await RetryFrame(ctx, "message send", req.id, std::move(interrupted), timeout,
                                 std::move(sent->data));
    if (!answer) {
      if (answer.error().Is(kErrInfoQueryTimedOut)) co_return Unexpected(kErrSendResponseTimedOut);
      co_return Unexpected(answer.error());
    }
    resp.debug_timings.retry = watch.Lap();
  }
  binary::AttrUtility ag = answer->AttrGetter();
  resp.server_id = ag.OptionalInt("server_id");
  resp.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(ag.OptionalInt("t")));
  const std::int64_t code = ag.OptionalInt("error");
  if (code != 0) co_return Unexpected(Errorf("{} {}", kErrServerReturnedError, code));
  const std::string phash = ag.OptionalString("phash");
  if (!phash.empty() && phash != sent->phash) {
    log_->Warnf("Server returned different participant list hash ({} != {}) when sending to {}. Some "
                "devices may not have received the message.",
                phash, sent->phash, to.String());
    if (to.server == kGroupChatServer) {
      if (forget_group_for_send) forget_group_for_send(to);
    } else if (to.server == kBotUserServer || to.server == kLidServer || to.server == kPhoneServer ||
               to.server == kHostedPhoneServer || to.server == kHostedLidServer) {
      users_->device_cache().Erase(to.ToNonAD());
    }
  }
  if (sent->on_accepted) sent->on_accepted();
  co_return resp;
}

// --- destination senders ---

namespace {

// The reporting token, when the client sends them and the message has a
// secret to key it.
template <class P>
void AppendReportingToken(const Client& c, const E2E& message, const Bytes& plaintext, const P& p,
                          Nodes& children) {
  if (!c.options.send_reporting_tokens || !ReportingTokensApply(message) ||
      !message.has_messagecontextinfo() || message.messagecontextinfo().messagesecret().empty()) {
    return;
  }
  Result<Node> reporting = BuildReportingTokenNode(
      plaintext, AsBytes(message.messagecontextinfo().messagesecret()), p.id, p.own, p.to);
  if (reporting) children.push_back(std::move(*reporting));
}

}  // namespace

Node Client::Sender::MessageStanza(const store::Device& device, const E2E& message, const std::string& kind,
                                   const std::string& edit, const Params& p, JID recipient_pn,
                                   Nodes to_nodes, bool include_identity) {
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
  std::optional<Bytes> identity;
  if (include_identity && device.account) identity = SerializeDeviceIdentity(*device.account);
  return BuildMessageNode(np, std::move(to_nodes), identity ? &*identity : nullptr);
}

awaitable<Result<Client::Sender::Sent>> Client::Sender::SendDM(std::shared_ptr<Client> self, Ctx ctx,
                                                               const E2E& message, Params p) {
  Client& c = *self;
  Stopwatch watch;
  Bytes plaintext = Marshal(message);
  E2E dsm;
  dsm.mutable_devicesentmessage()->set_destinationjid(p.to.String());
  *dsm.mutable_devicesentmessage()->mutable_message() = message;
  if (message.has_messagecontextinfo()) *dsm.mutable_messagecontextinfo() = message.messagecontextinfo();
  Bytes dsm_plaintext = Marshal(dsm);
  p.timings->marshal = watch.Lap();

  std::vector<JID> participants{p.to, p.own.ToNonAD()};
  Result<std::vector<JID>> devices = co_await c.users_->GetUserDevices(ctx, participants);
  if (!devices) co_return Unexpected(Errorf("failed to get device list: {}", devices.error()));
  p.timings->get_devices = watch.Lap();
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
      co_await EncryptForDevices(self, ctx, *devices, plaintext, &dsm_plaintext, std::move(enc_attrs));
  if (!enc) co_return Unexpected(enc.error());
  p.timings->peer_encrypt = watch.Lap();

  // A direct message that reaches none of the recipient's devices has not
  // been sent, whatever our own devices got.
  const JID own_pn = c.OwnPN();
  const JID own_lid = c.OwnLID();
  const bool to_self = p.to.user == own_pn.user || (!own_lid.IsEmpty() && p.to.user == own_lid.user);
  if (!to_self) {
    bool reached = false;
    for (const JID& d : enc->devices) reached = reached || d.user == p.to.user;
    if (!reached) co_return Unexpected(Errorf("{} {}", kErrNoRecipientDeviceEncrypted, p.to.String()));
  }

  Node node = MessageStanza(*c.device_, message, kind, edit, p, p.recipient_pn, std::move(enc->to_nodes),
                            enc->include_identity);
  Nodes extra_children;
  AppendReportingToken(c, message, plaintext, p, extra_children);
  Result<Bytes> token = co_await c.users_->EnsureTCToken(ctx, p.to);
  if (!token) {
    c.log_->Warnf("Failed to get privacy token for {}: {}", p.to.String(), token.error());
  } else if (!token->empty()) {
    extra_children.push_back(Node{"tctoken", {}, std::move(*token)});
  } else {
    Bytes cs = co_await c.users_->GenerateCsToken(ctx, p.to);
    if (!cs.empty()) extra_children.push_back(Node{"cstoken", {}, std::move(cs)});
  }
  if (!extra_children.empty()) {
    Nodes children = node.GetChildren();
    children.insert(children.end(), extra_children.begin(), extra_children.end());
    node.content = std::move(children);
  }
  Result<Bytes> data = co_await c.SendNodeAndGetData(ctx, std::move(node));
  if (!data) co_return Unexpected(Errorf("failed to send message node: {}", data.error()));
  co_await c.users_->AfterDirectSend(ctx, p.to);
  co_return Sent{std::move(*data), std::move(phash), {}};
}

awaitable<Result<Client::Sender::Sent>> Client::Sender::SendGroup(std::shared_ptr<Client> self,
                                                                  Ctx ctx, const E2E& message,
                                                                  std::vector<JID> participants,
                                                                  Params p) {
  Client& c = *self;
  store::Device& device = *c.device_;
  Stopwatch watch;
  Bytes plaintext = Marshal(message);
  p.timings->marshal = watch.Lap();

  // Our sender key and one group encryption: no suspension between the load
  // and the store, and only sends (under the send lock) advance it.
  const std::string group = p.to.String();
  JID own_key_owner = c.OwnLID().IsEmpty() ? c.OwnPN() : c.OwnLID();
  signal::protocol::SenderKeyName name(group, own_key_owner.SignalAddress());
  auto dist = signal::groups::SessionBuilder(device).Create(ctx, name);
  if (!dist) {
    co_return Unexpected(Errorf("failed to create sender key distribution message to send {} to {}: {}",
                                p.id, group, dist.error()));
  }
  E2E skdm;
  skdm.mutable_senderkeydistributionmessage()->set_groupid(group);
  const Bytes& dist_bytes = dist->Serialize();
  skdm.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
      std::string(dist_bytes.begin(), dist_bytes.end()));
  Bytes skdm_plaintext = Marshal(skdm);
  auto group_msg = signal::groups::GroupCipher(name, device).Encrypt(ctx, Padded(plaintext));
  if (!group_msg) {
    co_return Unexpected(
        Errorf("failed to encrypt group message to send {} to {}: {}", p.id, group, group_msg.error()));
  }
  Bytes group_ciphertext = group_msg->SignedSerialize();
  p.timings->group_encrypt = watch.Lap();

  Result<std::vector<JID>> devices = co_await c.users_->GetUserDevices(ctx, participants);
  if (!devices) co_return Unexpected(Errorf("failed to get device list: {}", devices.error()));
  std::erase_if(*devices, IsHosted);
  p.timings->get_devices = watch.Lap();
  std::string phash = ParticipantListHashV2(*devices);

  // The distribution message goes only to devices that have not got this
  // key in an accepted send yet.
  auto holders_key = std::make_pair(group, dist->ID());
  const std::set<std::string>& holders = c.sender_->key_holders[holders_key];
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
  Result<Encrypted> enc =
      co_await EncryptForDevices(self, ctx, std::move(lacking), skdm_plaintext, nullptr, std::move(enc_attrs));
  if (!enc) co_return Unexpected(enc.error());
  p.timings->peer_encrypt = watch.Lap();

  Node node = MessageStanza(device, message, kind, edit, p, JID{}, std::move(enc->to_nodes),
                            enc->include_identity);
  node.attrs.Set("phash", phash);
  Nodes children = node.GetChildren();
  binary::Attrs sk_attrs;
  const std::string media_type = GetMediaTypeFromMessage(message);
  if (!media_type.empty()) sk_attrs.Set("mediatype", media_type);
  children.push_back(BuildEncNode("skmsg", std::move(group_ciphertext), sk_attrs));
  AppendReportingToken(c, message, plaintext, p, children);
  node.content = std::move(children);
  Result<Bytes> data = co_await c.SendNodeAndGetData(ctx, std::move(node));
  if (!data) co_return Unexpected(Errorf("failed to send message node: {}", data.error()));
  std::weak_ptr<Sender> weak = c.sender_;
  auto on_accepted = [weak, holders_key, addresses = std::move(enc->addresses)] {
    if (auto s = weak.lock()) s->key_holders[holders_key].insert(addresses.begin(), addresses.end());
  };
  co_return Sent{std::move(*data), std::move(phash), std::move(on_accepted)};
}

awaitable<Result<Client::Sender::Sent>> Client::Sender::SendPeer(std::shared_ptr<Client> self, Ctx ctx,
                                                                 const E2E& message, Params p) {
  Client& c = *self;
  Bytes plaintext = Marshal(message);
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
    Result<JID> lid = c.device_->lids ? c.device_->lids->GetLIDForPN(ctx, target) : Result<JID>(JID{});
    if (!lid) co_return Unexpected(Errorf("failed to get LID for PN {}: {}", target.String(), lid.error()));
    if (!lid->IsEmpty()) target = *lid;
  }
  // One device, through the same locked path as every other encryption;
  // the own-device skip does not apply to the peer's explicit target.
  std::vector<JID> targets{target};
  binary::Attrs no_attrs;
  Result<Encrypted> enc =
      co_await EncryptForDevices(self, ctx, std::move(targets), plaintext, nullptr, std::move(no_attrs));
  if (!enc) co_return Unexpected(enc.error());
  if (enc->to_nodes.empty()) {
    co_return Unexpected(Errorf("failed to encrypt peer message for {}: {}", target.String(),
                                Errorf("{} with {}", kErrNoSignalSession, target.SignalAddressString())));
  }
  Nodes children{Node{"meta", {{"appdata", std::string("default")}}, {}}};
  // The `to` wrapper is for fan-out only: a peer message carries the bare enc.
  children.push_back(enc->to_nodes.front().GetChildren().front());
  if (enc->include_identity && c.device_->account) {
    children.push_back(Node{"device-identity", {}, SerializeDeviceIdentity(*c.device_->account)});
  }
  node.content = std::move(children);
  Result<Bytes> data = co_await c.SendNodeAndGetData(ctx, std::move(node));
  if (!data) co_return Unexpected(Errorf("failed to send message node: {}", data.error()));
  co_return Sent{std::move(*data), {}, {}};
}

awaitable<Result<Client::Sender::Sent>> Client::Sender::SendNewsletter(std::shared_ptr<Client> self,
                                                                       Ctx ctx, const E2E& message,
                                                                       Params p, std::string media_handle) {
  Client& c = *self;
  Node node{"message", {{"to", p.to}, {"id", p.id}, {"type", GetTypeFromMessage(message)}}, {}};
  if (!media_handle.empty()) node.attrs.Set("media_id", media_handle);
  const E2E* body = &message;
  bool none = false;
  if (message.has_editedmessage()) {
    node.attrs.Set("edit", "3");
    body = &message.editedmessage().message();
  } else if (message.has_protocolmessage() &&
             message.protocolmessage().type() == WAWebProtobufsE2E::ProtocolMessage::REVOKE) {
    node.attrs.Set("edit", "8");
    none = true;
  }
  Node plain{"plaintext", {}, none ? Bytes{} : Marshal(*body)};
  const std::string media_type = GetMediaTypeFromMessage(message);
  if (!media_type.empty()) plain.attrs.Set("mediatype", media_type);
  node.content = Nodes{std::move(plain)};
  Result<Bytes> data = co_await c.SendNodeAndGetData(ctx, std::move(node));
  if (!data) co_return Unexpected(Errorf("failed to send message node: {}", data.error()));
  co_return Sent{std::move(*data), {}, {}};
}

// --- per-device encryption ---

awaitable<Result<Client::Sender::Encrypted>> Client::Sender::EncryptForDevices(
    std::shared_ptr<Client> self, Ctx ctx, std::vector<JID> devices, const Bytes& plaintext,
    const Bytes* dsm_plaintext, binary::Attrs enc_attrs,
    const std::map<JID, signal::prekey::Bundle>* rebuild) {
  Client& c = *self;
  store::Device& device = *c.device_;
  Logger& log = *c.log_;
  const JID own_pn = c.OwnPN();
  const JID own_lid = c.OwnLID();
  Encrypted out;

  // Sessions of phone-number devices live under their LID when it is known.
  std::vector<JID> pns;
  for (const JID& d : devices) {
    if (d.server == kPhoneServer) pns.push_back(d);
  }
  std::unordered_map<JID, JID> lids;
  if (!pns.empty() && device.lids) {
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
    if (d == own_pn || (!own_lid.IsEmpty() && d == own_lid)) continue;
    JID identity = d;
    if (auto it = lids.find(d); it != lids.end()) {
      identity = it->second;
      if (device.sessions) {
        if (Error err = device.sessions->MigratePNToLID(ctx, d, identity)) {
          log.Warnf("Failed to migrate signal store from {} to {}: {}", d.String(), identity.String(), err);
        }
      }
    }
    const bool own_account = d.user == own_pn.user || (!own_lid.IsEmpty() && d.user == own_lid.user);
    signal::protocol::SignalAddress address = identity.SignalAddress();
    Result<bool> has = device.ContainsSession(ctx, address);
    if (!has) co_return Unexpected(Errorf("failed to prefetch sessions: {}", has.error()));
    if (!*has && (rebuild == nullptr || !rebuild->contains(d))) need_bundle.push_back(d);
    targets.push_back(Target{d, std::move(identity), std::move(address), own_account});
  }

  // Bundles first: no session is loaded while this waits on the network.
  std::map<JID, signal::prekey::Bundle> bundles;
  if (!need_bundle.empty()) bundles = co_await c.FetchPreKeysNoError(ctx, need_bundle);

  // Then every device's lock, in address order.
  std::vector<std::string> addresses;
  addresses.reserve(targets.size());
  for (const Target& t : targets) addresses.push_back(t.address.String());
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  std::vector<std::shared_ptr<SessionLock>> locks;
  locks.reserve(addresses.size());
  for (const std::string& a : addresses) {
    Result<std::shared_ptr<SessionLock>> lock = co_await c.LockSignalSession(ctx, a);
    if (!lock) co_return Unexpected(lock.error());
    locks.push_back(std::move(*lock));
  }

  // Load, encrypt and store with every lock held and no suspension.
  StagedSignalStore stage(device);
  const bool auto_trust = c.options.auto_trust_identity;
  for (const Target& t : targets) {
    const Bytes& pt = t.own_account && dsm_plaintext != nullptr ? *dsm_plaintext : plaintext;
    Result<Node> enc = [&]() -> Result<Node> {
      signal::session::Builder builder(stage, t.address);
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
      auto msg = cipher.Encrypt(ctx, Padded(pt));
      if (!msg) return Unexpected(Errorf("cipher encryption failed: {}", msg.error()));
      const bool prekey = msg->Type() == signal::protocol::kPreKeyType;
      return BuildEncNode(prekey ? "pkmsg" : "msg", msg->Serialize(), enc_attrs);
    }();
    if (!enc) {
      if (Error err = ctx.Err()) co_return Unexpected(err);
      log.Warnf("Failed to encrypt {} for {}: {}", "message", t.device.String(), enc.error());
      out.failure = enc.error();
      continue;
    }
    if (enc->attrs.Find("type")->ToString() == "pkmsg") out.include_identity = true;
    out.to_nodes.push_back(Node{"to", {{"jid", t.device}}, Nodes{std::move(*enc)}});
    out.devices.push_back(t.device);
    out.addresses.push_back(t.device.SignalAddressString());
  }
  auto commit = [&stage](Ctx tx) { return stage.Commit(tx); };
  Error err = device.event_buffer ? device.event_buffer->DoDecryptionTxn(ctx, commit) : commit(ctx);
  if (err) co_return Unexpected(Errorf("failed to save cached sessions: {}", err));
  co_return out;
}

}  // namespace rw::client
