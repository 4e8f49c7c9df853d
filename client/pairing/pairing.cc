// QR pairing: pair-device (the QR codes) and pair-success (the phone's signed
// identity for this device), checked by VerifyPairSuccess, stored and
// confirmed.

#include "client/pairing/pairing.h"

#include <openssl/rand.h>

#include "client/binary/attr_utility.h"
#include "client/core/errors.h"
#include "client/core/notifications.h"
#include "client/store/device.h"

namespace rw::client {

using binary::Node;
using binary::Nodes;

namespace {

// Connects the pairing checks to the live connection: it answers pair-device with QR codes and
// takes pair-success through verification, storage and confirmation. HandleIQ picks the handler,
// HandlePairSuccess hands the work to PairTask, and PairTask reports the outcome of Pair as an
// event. The flows share the device's adv_secret_key: the QR codes carry it, Pair checks against
// it, and a passkey prologue replaces it. Passkey and link-code notifications arrive separately
// through the notification router.
template <class Event>
void FillPairEvent(Event& e, const PairRequest& r) {
  e.id = r.jid;
  e.lid = r.lid;
  e.business_name = r.business_name;
  e.platform = r.platform;
  e.props = r.props;
}

}  // namespace

// The handlers registered here capture `this`, so the object must outlive their use by the core.
Pairing::Pairing(Core& core) : core_(core), log_(core.log()) {
  // Pairing stanzas arrive as server-initiated `iq`s.
  core.SetNodeHandler("iq", [this](Node node) { return HandleIQ(std::move(node)); });
  NotificationRouter& router = core.notifications();
  router.Register("link_code_companion_reg", NotificationRun::kOwnTask, [this](Node n) -> awaitable<void> {
    if (Error err = HandleCodePairNotification(n)) log_.Errorf("Failed to handle code pair notification: {}", err);
    co_return;
  });
  router.Register("crsc_continuation", NotificationRun::kOwnTask,
                  [this](Node n) { return HandlePasskeyContinuation(std::move(n)); });
  router.Register("passkey_prologue_request", NotificationRun::kInline,
                  [this](Node n) { return HandlePasskeyPrologue(std::move(n)); });
}

// --- pairing notifications outside the QR flow ---

Error Pairing::HandleCodePairNotification(const Node& node) {
  auto [registration, found] = node.GetOptionalChildByTag("link_code_companion_reg");
  (void)registration;
  if (!found) return binary::MakeElementMissingError("link_code_companion_reg", "notification");
  // This client never starts a phone-number linking, so none can be pending.
  return kErrNoPendingCodePairing;
}

// Fallback source for the options. The answer goes through the same parser as the notification,
// and only the place named in a missing-element error differs.
awaitable<Result<events::WebAuthnPublicKey>> Pairing::GetPasskeyRequestOptions(Ctx ctx) {
  InfoQuery query{.ns = "md", .type = "get", .to = kServerAddress,
                  .content = Nodes{Node{"passkey_request_options", {}, {}}}};
  Result<Node> answer = co_await core_.SendIQ(std::move(ctx), std::move(query));
  if (!answer) co_return Unexpected(answer.error());
  co_return ParsePasskeyOptions(*answer, "passkey request options response");
}

// Takes the options from the notification or, failing that, from a query, then renews the ADV
// secret and announces the request. If neither source works, the secret stays unchanged and an
// error event goes out.
awaitable<void> Pairing::HandlePasskeyPrologue(Node node) {
  JID from = node.AttrGetter().OptionalJIDOrEmpty("from");
  // Checked before anything else, so a notification from another JID can neither start a query nor
  // replace the secret.
  if (from != kServerAddress) {
    log_.Warnf("Ignoring passkey notification from non-server JID {}", from.String());
    co_return;
  }
  Result<events::WebAuthnPublicKey> options = ParsePasskeyOptions(node, "passkey notification");
  if (!options) {
    log_.Warnf("Failed to parse passkey notification: {}", options.error());
    Result<events::WebAuthnPublicKey> fetched = co_await GetPasskeyRequestOptions(core_.background_ctx());
    if (!fetched) {
      log_.Errorf("Failed to fetch passkey options: {}", fetched.error());
      events::PairPasskeyError event;
      // Carries both causes, since the failed query alone would hide why it was needed.
      event.error = Errorf("failed to parse passkey notification: {} (fetching key also failed: {})",
                           options.error(), fetched.error());
      event.continuation = false;
      (void)co_await core_.DispatchEvent(event);
      co_return;
    }
    log_.Infof("Successfully fetched passkey options after failing to parse notification");
    // From here on it no longer matters which source supplied the options.
    options = std::move(fetched);
  }
  // A new ADV secret, in memory only (stored with the device at a pair
  // success): QR codes from now on carry it, and a pair-success made for an
  // earlier code fails its HMAC check.
  Bytes secret(32);
  // RAND_bytes returns 1 only on success. On failure the old secret stays in place and no request
  // event is sent.
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
    log_.Errorf("Failed to read random bytes for a new ADV secret");
    co_return;
  }
  // Replaced before the event goes out, so a listener that reacts to it already finds the new
  // secret on the device.
  core_.device().adv_secret_key = std::move(secret);
  events::PairPasskeyRequest event;
  event.public_key = std::move(*options);
  (void)co_await core_.DispatchEvent(event);
}

awaitable<void> Pairing::HandlePasskeyContinuation(Node node) {
  JID from = node.AttrGetter().OptionalJIDOrEmpty("from");
  if (from != kServerAddress) {
    log_.Warnf("Ignoring passkey continuation notification from non-server JID {}", from.String());
    co_return;
  }
  // This client keeps no passkey linking of its own to continue.
  Error err = kErrNoPasskeyLinkingCache;
  log_.Errorf("Failed to handle passkey continuation notification: {}", err);
  events::PairPasskeyError event;
  event.error = err;
  // Tells listeners that the continuation step failed; the prologue's error event sets this to
  // false.
  event.continuation = true;
  (void)co_await core_.DispatchEvent(event);
}

// Filters all incoming `iq`s down to the two pairing stanzas. Anything without exactly one child,
// not from the server, or with another tag is ignored without a reply.
awaitable<void> Pairing::HandleIQ(Node node) {
  const Nodes& children = node.GetChildren();
  if (children.size() != 1) co_return;
  std::optional<JID> from = node.AttrGetter().OptionalJID("from");
  if (!from || *from != kServerAddress) co_return;
  // `children` refers into `node`, so the tag is compared before the node is moved away.
  if (children[0].tag == "pair-device") co_return co_await HandlePairDevice(std::move(node));
  if (children[0].tag == "pair-success") co_return co_await HandlePairSuccess(std::move(node));
}

awaitable<void> Pairing::HandlePairDevice(Node node) {
  core_.SetPaired(false);
  const Node& pair_device = node.GetChildByTag("pair-device");
  {
    auto ag = node.AttrGetter();
    Node ack{"iq", {{"to", ag.OptionalJIDOrEmpty("from")}, {"id", ag.OptionalString("id")}, {"type", "result"}}, {}};
    // The acknowledgement reuses the request's id and goes out before the codes are built. A
    // failed send is only logged, and the codes are still offered.
    if (Error err = co_await core_.SendNode(core_.background_ctx(), std::move(ack))) {
      log_.Warnf("Failed to send acknowledgement for pair-device request: {}", err);
    }
  }
  const store::Device& device = core_.device();
  auto event = std::make_shared<events::QR>();
  const std::string client_type = PairClientType(core_.options().qr_client_type);
  const Nodes& refs = pair_device.GetChildren();
  // A bad child is skipped, not fatal. `i` counts all children, so for ref, other, ref the warning
  // names index 1 and the event holds two codes, in the server's order.
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const Node& child = refs[i];
    if (child.tag != "ref") {
      log_.Warnf("pair-device node contains unexpected child tag {} at index {}", child.tag, i);
      continue;
    }
    const Bytes* ref = child.ContentBytes();
    if (ref == nullptr) {
      log_.Warnf("pair-device node contains unexpected child content type {} at index {}",
                  child.content.index() == 0 ? "<nil>" : "non-bytes", i);
      continue;
    }
    // Each code differs only in its reference. The secret is read now, so a later change to it
    // does not reach codes already handed out.
    event->codes.push_back(MakeQRData(core_.config().qr_link_host, *ref, device.noise_key.pub,
                                      device.identity_key.pub, device.adv_secret_key, client_type));
  }
  (void)co_await core_.DispatchEvent(*event);
}

awaitable<void> Pairing::HandlePairSuccess(Node node) {
  core_.SetServerTime(node.AttrGetter().OptionalInt("t"));
  std::vector<std::string> warnings;
  PairRequest request = ParsePairSuccess(node, &warnings);
  for (const std::string& line : warnings) log_.Warnf("{}", line);
  // Pair waits for the answer to an `iq` of its own. Running it as a separate task lets this
  // handler return without waiting for that.
  core_.Go("pair", PairTask(std::move(request)));
  co_return;
}

// Takes the request by value because Pair only borrows it: the copy in this coroutine's frame
// lives across every suspension and also fills the event afterwards.
awaitable<void> Pairing::PairTask(PairRequest request) {
  Error err = co_await Pair(request);
  if (err) {
    log_.Errorf("Failed to pair device: {}", err);
    // Disconnects before the event goes out, whatever made the pairing fail.
    core_.Disconnect();
    events::PairError event;
    FillPairEvent(event, request);
    event.error = err;
    (void)co_await core_.DispatchEvent(event);
    co_return;
  }
  log_.Infof("Successfully paired {}", request.jid.String());
  core_.Go("unified session", core_.SendUnifiedSession());
  events::PairSuccess event;
  FillPairEvent(event, request);
  (void)co_await core_.DispatchEvent(event);
}

// Answers under the id of the pair-success, which lets the server match the two. A failed send is
// logged and not returned, so callers still report the error that led here.
awaitable<void> Pairing::SendPairError(std::string id, int code, std::string text) {
  Node node{"iq",
            {{"to", kServerAddress}, {"type", "error"}, {"id", std::move(id)}},
            Nodes{Node{"error", {{"code", code}, {"text", std::move(text)}}, {}}}};
  if (Error err = co_await core_.SendNode(core_.background_ctx(), std::move(node))) {
    log_.Errorf("Failed to send pair error node: {}", err);
  }
}

// The order limits what has to be undone. Verification and the callback come before any write, so
// refusing there needs no cleanup; once SavePairing has succeeded, each later failure deletes the
// device again.
awaitable<Error> Pairing::Pair(const PairRequest& r) {
  Ctx ctx = core_.background_ctx();
  store::Device& device = core_.device();
  PairVerdict verdict = VerifyPairSuccess(r, device.adv_secret_key, device.identity_key);
  if (!verdict.verified) {
    PairRefusal& refusal = verdict.refusal;
    if (refusal.error.Is(kErrPairInvalidIdentityHMAC)) log_.Warnf("Invalid HMAC from pair success message");
    // Only the text is moved out of the refusal, so its error is still intact for the return
    // below.
    co_await SendPairError(r.id, refusal.code, std::move(refusal.text));
    co_return refusal.error;
  }
  VerifiedPairing& v = *verdict.verified;
  const ClientOptions& options = core_.options();
  // No callback means consent. It runs only for a verified identity, so the JID it sees has passed
  // the checks. The server is told just "internal-error", while our side gets
  // kErrPairRejectedLocally.
  if (options.pre_pair_callback && !options.pre_pair_callback(r.jid, r.platform, r.business_name)) {
    co_await SendPairError(r.id, 500, "internal-error");
    co_return kErrPairRejectedLocally;
  }
  // Stored as one record: a failed save leaves the device as it was.
  store::PairedAccount paired{.id = r.jid, .lid = r.lid, .account = v.account,
                              .platform = r.platform, .business_name = r.business_name};
  if (Error err = device.SavePairing(ctx, std::move(paired))) {
    co_await SendPairError(r.id, 500, "internal-error");
    co_return MakePairDatabaseError("failed to save device store", err);
  }
  // The phone's identity, so that its messages are trusted from the start.
  if (!r.lid.IsEmpty()) {
    core_.StoreLIDPNMapping(ctx, r.lid, r.jid);
    // The identity is filed under the LID and not the phone number, with device 0 for the phone
    // itself: a user part of 123 gives "123:0".
    std::string address = r.lid.SignalAddressUser() + ":0";
    if (Error err = device.identities->PutIdentity(ctx, address, v.main_device_key)) {
      // The pairing is already saved by now, so it has to be removed or a half-paired device would
      // remain. A failed delete is only logged, and the identity error is the one returned.
      if (Error del = device.Delete(ctx)) log_.Errorf("Failed to delete device after failed pairing: {}", del);
      co_await SendPairError(r.id, 500, "internal-error");
      co_return MakePairDatabaseError("failed to store main device identity", err);
    }
  }
  // The server ends the stream once it has the confirmation: that close is
  // expected, and the 515 that comes with it reconnects as the new device.
  core_.ExpectDisconnect();
  core_.SetPaired(true);
  InfoQuery q;
  q.type = "result";
  q.to = kServerAddress;
  // The confirmation is the reply to the pair-success, so it carries that request's id and not a
  // new one.
  q.id = r.id;
  q.content = Nodes{Node{"pair-device-sign", {},
                         Nodes{Node{"device-identity",
                                    {{"key-index", static_cast<std::int64_t>(v.key_index)}},
                                    std::move(v.self_signed)}}}};
  Result<Node> answer = co_await core_.SendIQ(ctx, std::move(q));
  if (!answer) {
    // The save is undone because the server may never have received the confirmation. No error
    // node is sent here, unlike in the earlier failures.
    if (Error del = device.Delete(ctx)) log_.Errorf("Failed to delete device after failed pairing: {}", del);
    co_return Errorf("failed to send pairing confirmation: {}", answer.error());
  }
  co_return Error();
}

}  // namespace rw::client
