// QR pairing: pair-device (the QR codes) and pair-success (the phone's signed
// identity for this device), with every check of the latter.

#include "client/pairing/pair.h"

#include <openssl/crypto.h>

#include "client/binary/attr_utility.h"
#include "client/client.h"
#include "client/core/client_payload.h"
#include "client/proto/adv.pb.h"
#include "client/proto/companion_pairing.pb.h"
#include "signal/ecc/curve.h"
#include "signal/kdf/hkdf.h"

namespace rw::client {

using binary::Node;
using binary::Nodes;

// What pair-success carries, handed from the stanza handler to the task that
// checks and stores it.
struct PairRequest {
  std::string id;
  // Raw bytes of the HMAC container, parsed only in HandlePair. They stay empty when the stanza
  // has no such node or its content is not bytes.
  Bytes device_identity;
  std::string business_name;
  std::string platform;
  JID jid;
  JID lid;
  events::ClientPairingProps props;
};

namespace {

// Joins the parts without separators or lengths, so their order alone fixes the layout of the
// signed data.
Bytes Concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A template because PairSuccess and PairError are separate types that share these fields; `error`
// is left to the caller.
template <class Event>
void FillPairEvent(Event& e, const PairRequest& r) {
  e.id = r.jid;
  e.lid = r.lid;
  e.business_name = r.business_name;
  e.platform = r.platform;
  e.props = r.props;
}

}  // namespace

// --- pure halves ---

std::string PairClientType(std::string_view configured) {
  // A configured value is passed on unchecked and skips both lookups below.
  if (!configured.empty()) return std::string(configured);
  using DP = WACompanionReg::DeviceProps;
  switch (DevicePropsTemplate().platformtype()) {
    case DP::CHROME: return "1";
    case DP::EDGE: return "2";
    case DP::FIREFOX: return "3";
    case DP::IE: return "4";
    case DP::OPERA: return "5";
    case DP::SAFARI: return "6";
    case DP::UWP: return "8";
    case DP::ANDROID_PHONE: return "e";
    // Platform types not listed above fall through to the user agent. An unlisted type with a
    // MACOS agent gives "c"; if neither is known the result is "0".
    default: break;
  }
  using UA = WAWebProtobufsWa6::ClientPayload::UserAgent;
  switch (ClientPayloadTemplate().useragent().platform()) {
    case UA::WEB: return "9";
    case UA::MACOS: return "c";
    default: return "0";
  }
}

std::string MakeQRData(std::string_view host, ByteView ref, const keys::KeyBytes& noise_pub,
                       const keys::KeyBytes& identity_pub, ByteView adv_secret,
                       std::string_view client_type) {
  // `ref` goes in as the text it already is, while the keys are encoded. Base64 has no comma, so
  // the keys cannot disturb the comma-separated fields.
  return fmt::format("https://{}/settings/linked_devices#{},{},{},{},{}", host,
                     std::string_view(reinterpret_cast<const char*>(ref.data()), ref.size()),
                     Base64Encode(noise_pub), Base64Encode(identity_pub), Base64Encode(adv_secret),
                     client_type);
}

Bytes AdvHMACMessage(ByteView details, bool hosted_account) {
  // For details of the single byte 0x0A, a hosted account gives 06 05 0A and any other gives just
  // 0A.
  return hosted_account ? Concat({kAdvHostedPrefix, details}) : Bytes(details.begin(), details.end());
}

Bytes AdvAccountSignatureMessage(ByteView details, const keys::KeyBytes& device_identity,
                                 bool hosted_device) {
  // Both prefixes are two bytes long. Details AA BB of a device that is not hosted give 06 00 AA
  // BB followed by the identity key. Each byte must match what the account signed, or the check in
  // HandlePair fails.
  return Concat({hosted_device ? ByteView(kAdvHostedPrefix) : ByteView(kAdvAccountSignaturePrefix),
                 details, device_identity});
}

Bytes AdvDeviceSignatureMessage(ByteView details, const keys::KeyBytes& device_identity,
                                ByteView account_signature_key) {
  // Including the account's key ties our signature to this one account as well as to the details.
  return Concat({kAdvDeviceSignaturePrefix, details, device_identity, account_signature_key});
}

// --- stanza handlers ---

awaitable<void> Client::HandleIQ(Node node) {
  const Nodes& children = node.GetChildren();
  // Both pairing stanzas have exactly one child; anything else is ignored without an answer.
  if (children.size() != 1) co_return;
  std::optional<JID> from = node.AttrGetter().OptionalJID("from");
  // Only stanzas from the server itself may start or finish a pairing. A missing `from` is dropped
  // as well.
  if (!from || *from != kServerAddress) co_return;
  // `children` points into `node`, so it must not be read once the node has been moved into a
  // handler.
  if (children[0].tag == "pair-device") co_return co_await HandlePairDevice(std::move(node));
  if (children[0].tag == "pair-success") co_return co_await HandlePairSuccess(std::move(node));
}

awaitable<void> Client::HandlePairDevice(Node node) {
  // A new round of codes means that no pairing is complete; HandlePair sets this again just before
  // it confirms.
  paired_ = false;
  // Refers into `node`, which this coroutine owns, so it stays valid across the suspension below.
  const Node& pair_device = node.GetChildByTag("pair-device");
  {
    auto ag = node.AttrGetter();
    // The acknowledgement repeats the request's id and goes out before the codes are built. If
    // sending fails, that is only logged and the codes are still delivered.
    Node ack{"iq", {{"to", ag.OptionalJIDOrEmpty("from")}, {"id", ag.OptionalString("id")}, {"type", "result"}}, {}};
    if (Error err = co_await SendNode(background_.ctx(), std::move(ack))) {
      log_->Warnf("Failed to send acknowledgement for pair-device request: {}", err);
    }
  }
  auto event = std::make_shared<events::QR>();
  const std::string client_type = PairClientType(options.qr_client_type);
  const Nodes& refs = pair_device.GetChildren();
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const Node& child = refs[i];
    if (child.tag != "ref") {
      log_->Warnf("pair-device node contains unexpected child tag {} at index {}", child.tag, i);
      // One odd child costs only its own code. The logged index counts all children, so it can
      // differ from the position in `codes`.
      continue;
    }
    const Bytes* ref = child.ContentBytes();
    if (ref == nullptr) {
      log_->Warnf("pair-device node contains unexpected child content type {} at index {}",
                  child.content.index() == 0 ? "<nil>" : "non-bytes", i);
      continue;
    }
    // The codes keep the order of the refs and differ only in the ref. `adv_secret_key` is the
    // same key that HandlePair later uses for the HMAC, so it must not change while a code can
    // still be scanned.
    event->codes.push_back(MakeQRData(config_.qr_link_host, *ref, device_->noise_key.pub,
                                      device_->identity_key.pub, device_->adv_secret_key, client_type));
  }
  (void)co_await DispatchEvent(*event);
}

awaitable<void> Client::HandlePairSuccess(Node node) {
  auto ag = node.AttrGetter();
  // A missing `t` reads as 0 and leaves the offset alone. Otherwise the offset is server time
  // minus local time in whole seconds: with `t` 1000 and a local clock at 990.7, floored to 990,
  // it is 10 s.
  if (std::int64_t t = ag.OptionalInt("t"); t != 0) {
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    server_time_offset_ = std::chrono::seconds(t) - now.time_since_epoch();
  }
  PairRequest request;
  request.id = ag.OptionalString("id");
  const Node& success = node.GetChildByTag("pair-success");
  // An absent identity is not rejected here: the bytes stay empty and the checks in HandlePair
  // decide, so that the refusal is also sent to the server.
  if (const Bytes* identity = success.GetChildByTag("device-identity").ContentBytes()) {
    request.device_identity = *identity;
  }
  request.business_name = success.GetChildByTag("biz").AttrGetter().OptionalString("name");
  {
    auto device_ag = success.GetChildByTag("device").AttrGetter();
    request.jid = device_ag.OptionalJIDOrEmpty("jid");
    request.lid = device_ag.OptionalJIDOrEmpty("lid");
  }
  request.platform = success.GetChildByTag("platform").AttrGetter().OptionalString("name");
  if (auto [props_node, ok] = success.GetOptionalChildByTag("client-props"); ok) {
    WACompanionReg::ClientPairingProps props;
    const Bytes* raw = props_node.ContentBytes();
    if (raw == nullptr || !props.ParseFromArray(raw->data(), static_cast<int>(raw->size()))) {
      // The props are optional extras for the events, so unreadable ones are logged and left at
      // their defaults while the pairing goes on.
      log_->Warnf("Failed to parse client pairing props: {}", "invalid protobuf");
    } else {
      request.props.is_chat_db_lid_migrated = props.ischatdblidmigrated();
      request.props.is_syncd_pure_lid_session = props.issyncdpurelidsession();
      request.props.is_syncd_snapshot_recovery_enabled = props.issyncdsnapshotrecoveryenabled();
      request.props.is_hs_thumbnail_sync_enabled = props.ishsthumbnailsyncenabled();
      const std::string& payload = props.subscriptionsyncpayload();
      request.props.subscription_sync_payload.assign(payload.begin(), payload.end());
    }
  }
  // On a task of its own: the database writes and the confirmation's round
  // trip must not hold up the handler queue (the confirmation's answer and
  // the stream end that follows it come through there).
  background_.Spawn("pair", PairTask(shared_from_this(), std::move(request)));
  co_return;
}

// Takes the client as a shared pointer so that it outlives the task. The request lives in this
// coroutine's frame, which lets HandlePair take it by reference across its suspensions.
awaitable<void> Client::PairTask(std::shared_ptr<Client> self, PairRequest request) {
  Error err = co_await self->HandlePair(request);
  if (err) {
    self->log_->Errorf("Failed to pair device: {}", err);
    // Disconnects before the event goes out, so handlers of PairError run after the disconnect was
    // requested.
    self->Disconnect();
    events::PairError event;
    FillPairEvent(event, request);
    event.error = err;
    (void)co_await self->DispatchEvent(event);
    co_return;
  }
  self->log_->Infof("Successfully paired {}", request.jid.String());
  // Spawned rather than awaited, so that PairSuccess does not wait for it.
  self->background_.Spawn("unified session", self->SendUnifiedSession());
  events::PairSuccess event;
  FillPairEvent(event, request);
  (void)co_await self->DispatchEvent(event);
}

// Answers the pair-success stanza with an error under the same id. A failed send is only logged,
// so the caller still returns its own reason for the failure.
awaitable<void> Client::SendPairError(std::string id, int code, std::string text) {
  Node node{"iq",
            {{"to", kServerAddress}, {"type", "error"}, {"id", std::move(id)}},
            Nodes{Node{"error", {{"code", code}, {"text", std::move(text)}}, {}}}};
  if (Error err = co_await SendNode(background_.ctx(), std::move(node))) {
    log_->Errorf("Failed to send pair error node: {}", err);
  }
}

// Runs the numbered steps in order and returns an empty Error on success. Up to the device save, a
// failure sends the server an error and leaves the device's fields as they were. Once the device
// is saved, undoing the pairing means deleting it again.
awaitable<Error> Client::HandlePair(const PairRequest& r) {
  Ctx ctx = background_.ctx();
  auto proto_error = [](std::string message) {
    return MakePairProtoError(std::move(message), Error::New("proto: cannot parse invalid wire-format data"));
  };

  // 1. The HMAC container.
  WAAdv::ADVSignedDeviceIdentityHMAC container;
  // Empty bytes are a valid protobuf message with no fields set, so an absent identity gets past
  // this parse and is turned away by the HMAC length check.
  if (!container.ParseFromArray(r.device_identity.data(), static_cast<int>(r.device_identity.size()))) {
    co_await SendPairError(r.id, 500, "internal-error");
    co_return proto_error("failed to parse device identity container in pair success message");
  }
  // 2. Keyed with the secret that was in the QR code: only the phone that
  // scanned it can make this.
  const std::string& details = container.details();
  // Decides only the prefix of the HMAC input. The prefix for the account signature follows
  // `devicetype` in the inner details, so the two can differ.
  const bool hosted_account = container.accounttype() == WAAdv::HOSTED;
  auto expected = signal::kdf::HmacSha256(device_->adv_secret_key,
                                          AdvHMACMessage(AsBytes(details), hosted_account));
  const std::string& got = container.hmac();
  // The length is compared first because CRYPTO_memcmp reads `expected.size()` bytes from both
  // sides. It takes the same time wherever the bytes differ, so the timing does not show how much
  // of a guess was right.
  if (got.size() != expected.size() || CRYPTO_memcmp(got.data(), expected.data(), expected.size()) != 0) {
    log_->Warnf("Invalid HMAC from pair success message");
    co_await SendPairError(r.id, 401, "hmac-mismatch");
    co_return kErrPairInvalidIdentityHMAC;
  }
  // 3, 4. The signed identity and its details.
  WAAdv::ADVSignedDeviceIdentity signed_identity;
  if (!signed_identity.ParseFromString(details)) {
    co_await SendPairError(r.id, 500, "internal-error");
    co_return proto_error("failed to parse signed device identity in pair success message");
  }
  WAAdv::ADVDeviceIdentity identity_details;
  if (!identity_details.ParseFromString(signed_identity.details())) {
    co_await SendPairError(r.id, 500, "internal-error");
    co_return proto_error("failed to parse device identity details in pair success message");
  }
  // 5. The account's signature over this device's identity key.
  const std::string& account_key = signed_identity.accountsignaturekey();
  const std::string& account_sig = signed_identity.accountsignature();
  bool verified = false;
  // Wrong lengths never reach the copy into the fixed-size key; they leave `verified` false and
  // end in the same 401 as a bad signature.
  if (account_key.size() == 32 && account_sig.size() == 64) {
    signal::ecc::KeyBytes key{};
    std::copy(account_key.begin(), account_key.end(), key.begin());
    // Built with our own identity key instead of one from the message, so a signature made for
    // another device does not verify here.
    Bytes message = AdvAccountSignatureMessage(AsBytes(signed_identity.details()),
                                               device_->identity_key.pub,
                                               identity_details.devicetype() == WAAdv::HOSTED);
    verified = signal::ecc::VerifySignature(signal::ecc::DjbECPublicKey(key), message,
                                            AsBytes(account_sig));
  }
  if (!verified) {
    co_await SendPairError(r.id, 401, "signature-mismatch");
    co_return kErrPairInvalidDeviceSignature;
  }
  // 6. Our own signature beside the account's.
  {
    // Must come before the account key is cleared further down, because `account_key` refers into
    // `signed_identity`.
    Bytes message = AdvDeviceSignatureMessage(AsBytes(signed_identity.details()),
                                              device_->identity_key.pub, AsBytes(account_key));
    signal::ecc::Signature sig = signal::ecc::CalculateSignature(
        signal::ecc::DjbECPrivateKey(device_->identity_key.priv), message);
    signed_identity.set_devicesignature(sig.data(), sig.size());
  }
  // An identity that verified but names no account device cannot be stored
  // (the device record is keyed by it).
  if (r.jid.server != kPhoneServer || r.jid.user.empty()) {
    co_await SendPairError(r.id, 500, "internal-error");
    co_return Error::New("missing device JID in pair success message");
  }
  // 7.
  if (options.pre_pair_callback && !options.pre_pair_callback(r.jid, r.platform, r.business_name)) {
    co_await SendPairError(r.id, 500, "internal-error");
    co_return kErrPairRejectedLocally;
  }
  // 8, 9. Restored below if anything fails before the device is stored.
  const std::optional<store::SignedDeviceIdentity> old_account = device_->account;
  device_->account = store::SignedDeviceIdentity{
      .details = Bytes(signed_identity.details().begin(), signed_identity.details().end()),
      .account_signature_key = Bytes(account_key.begin(), account_key.end()),
      .account_signature = Bytes(account_sig.begin(), account_sig.end()),
      .device_signature = Bytes(signed_identity.devicesignature().begin(),
                                signed_identity.devicesignature().end()),
  };
  // A real copy is needed: the next line empties the field that `account_key` refers to, and the
  // key is still to be stored as the main device's identity.
  const Bytes main_device_key(account_key.begin(), account_key.end());
  // The confirmation carries the identity without the account's key; our own record in
  // `device_->account` was filled above and keeps it.
  signed_identity.clear_accountsignaturekey();
  std::string self_signed;
  if (!signed_identity.SerializeToString(&self_signed)) {
    device_->account = old_account;
    co_await SendPairError(r.id, 500, "internal-error");
    co_return MakePairProtoError("failed to marshal self-signed device identity",
                                 Error::New("proto: cannot marshal"));
  }
  // 10.
  const std::optional<JID> old_id = device_->id;
  const JID old_lid = device_->lid;
  const std::string old_business = device_->business_name, old_platform = device_->platform;
  device_->id = r.jid;
  device_->lid = r.lid;
  device_->business_name = r.business_name;
  device_->platform = r.platform;
  // On failure all five changed fields, `account` among them, go back, so the device in memory
  // does not claim an identity that was not stored.
  if (Error err = device_->Save(ctx)) {
    device_->account = old_account;
    device_->id = old_id;
    device_->lid = old_lid;
    device_->business_name = old_business;
    device_->platform = old_platform;
    co_await SendPairError(r.id, 500, "internal-error");
    co_return MakePairDatabaseError("failed to save device store", err);
  }
  // 11, 12.
  if (!r.lid.IsEmpty()) {
    StoreLIDPNMapping(ctx, r.lid, r.jid);
    store::Key32 key{};
    // Fits the fixed-size key, since step 5 let only 32-byte account keys through.
    std::copy(main_device_key.begin(), main_device_key.end(), key.begin());
    // Device 0 is the account's main device, the one whose key signed ours, so its identity is
    // known before the first session with it.
    std::string address = r.lid.SignalAddressUser() + ":0";
    if (Error err = device_->identities->PutIdentity(ctx, address, key)) {
      // The device is already in the database at this point, so putting the old fields back would
      // not be enough. If the deletion fails too, that is logged and the first error is the one
      // returned.
      if (Error del = device_->Delete(ctx)) log_->Errorf("Failed to delete device after failed pairing: {}", del);
      co_await SendPairError(r.id, 500, "internal-error");
      co_return MakePairDatabaseError("failed to store main device identity", err);
    }
  }
  // 13. The server ends the stream once it has the confirmation: that close
  // is expected, and the 515 that comes with it reconnects as the new device.
  force_auto_reconnect_ = false;
  // Has to come before the confirmation is sent: the server may close the stream while SendIQ is
  // still waiting for its answer.
  SetExpectedDisconnect();
  paired_ = true;
  // 14.
  InfoQuery q;
  q.type = "result";
  q.to = kServerAddress;
  // Reuses the id of the pair-success stanza, which makes this the result of the server's own
  // request.
  q.id = r.id;
  q.content = Nodes{Node{"pair-device-sign", {},
                         Nodes{Node{"device-identity",
                                    {{"key-index", static_cast<std::int64_t>(identity_details.keyindex())}},
                                    Bytes(self_signed.begin(), self_signed.end())}}}};
  Result<Node> answer = co_await SendIQ(ctx, std::move(q));
  // No error stanza here, as the confirmation exchange itself has failed. The stored device is
  // removed, so that a pairing without an answer from the server is not kept.
  if (!answer) {
    if (Error del = device_->Delete(ctx)) log_->Errorf("Failed to delete device after failed pairing: {}", del);
    co_return Errorf("failed to send pairing confirmation: {}", answer.error());
  }
  co_return Error();
}

awaitable<bool> Client::WaitExpectedDisconnect(Ctx ctx) {
  // The flag is looked at first, so a caller that comes after it was set returns at once instead
  // of waiting for a signal that may have passed already.
  if (expected_disconnect_) co_return true;
  co_return co_await expected_disconnect_waiters_.Wait(std::move(ctx));
}

}  // namespace rw::client
