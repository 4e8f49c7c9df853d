/*
 * Links companion devices and answers their logins. OnConnection offers references to an
 * unregistered client; Scan, called by the test, finds the connection behind a reference, sends it
 * a signed identity and stores a Pending under the stanza's id. OnStanza routes the reply to
 * FinishPairing, which consumes the Pending, checks the device's signature and adds the device, so
 * that OnConnection accepts its next login. The maps and queues are shared between the service's
 * thread and the test under mu_, which is released before anything is sent; cv_ wakes the test's
 * waiting calls.
 */
#include "testing/fakeservice/phone.h"

#include <boost/asio/steady_timer.hpp>

#include "client/binary/attr_utility.h"
#include "client/binary/encoder.h"
#include "client/proto/adv.pb.h"
#include "client/proto/companion_pairing.pb.h"
#include "signal/ecc/curve.h"
#include "signal/kdf/hkdf.h"
#include "testing/fakeservice/prekeys_service.h"

namespace rw::fakeservice {

using client::JID;
using client::binary::Node;
using client::binary::Nodes;
using namespace std::chrono_literals;

namespace {

// Time between the last stanza and the drop, so the client can read that stanza first.
constexpr auto kCloseDelay = 200ms;

// Joins the parts without lengths or separators, so signer and verifier must use the same parts in
// the same order.
Bytes Cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string Str(ByteView b) { return std::string(b.begin(), b.end()); }

// Takes the connection by value: the coroutine's own pointer keeps it alive through the wait.
awaitable<void> CloseLater(std::shared_ptr<ChatConnection> conn) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kCloseDelay);
  co_await timer.async_wait(kUseAwaitable);
  conn->Drop();
}

JID Parse(const std::string& text) {
  auto jid = client::ParseJID(text);
  return jid ? *jid : JID{};
}

}  // namespace

std::shared_ptr<Phone> Phone::Attach(ChatServer& server, Options options) {
  std::shared_ptr<Phone> phone(new Phone(std::move(options)));
  server.SetLogin(LoginAnswer{.kind = LoginAnswer::Kind::kNothing});
  // Both callbacks own the phone, so it lives as long as the server keeps them, even if the test
  // drops its pointer.
  server.AddConnectionHook([phone](std::shared_ptr<ChatConnection> conn) { return phone->OnConnection(std::move(conn)); });
  server.AddStanzaHandler([phone](std::shared_ptr<ChatConnection> conn, const Node& node) {
    return phone->OnStanza(std::move(conn), node);
  });
  return phone;
}

awaitable<void> Phone::OnConnection(std::shared_ptr<ChatConnection> conn) {
  JID device = PreKeyService::DeviceOf(*conn);
  if (device.IsEmpty()) {
    // A registration: offer references for QR codes.
    Nodes refs;
    std::string id;
    {
      std::lock_guard lock(mu_);
      ++pair_requests_;
      id = "pair-device-" + std::to_string(pair_requests_);
      for (int i = 0; i < options_.refs; ++i) {
        // next_ref_ runs on across requests, which keeps references distinct: with 6 per request
        // the first gets 2@ref1/0 to 2@ref6/5 and the second starts at 2@ref7/0. A reference must
        // hold no comma, since Scan splits the QR string at commas.
        std::string ref = "2@ref" + std::to_string(++next_ref_) + "/" + std::to_string(i);
        refs_[ref] = conn;
        refs.push_back(Node{"ref", {}, Bytes(ref.begin(), ref.end())});
      }
    }
    Node request{"iq",
                 {{"from", client::kServerAddress}, {"type", "set"}, {"id", id}, {"xmlns", "md"}},
                 Nodes{Node{"pair-device", {}, std::move(refs)}}};
    (void)co_await conn->SendAsync(request);
    co_return;
  }
  bool known;
  {
    std::lock_guard lock(mu_);
    // removed_ is not cleared again, so a removed device stays refused even if a pairing still
    // under way adds it to devices_ later.
    known = devices_.contains(device) && !removed_.contains(device);
    if (known) live_[device] = conn;
  }
  if (!known) {
    Node failure{"failure", {{"reason", 401}}, {}};
    (void)co_await conn->SendAsync(failure);
    co_await CloseLater(conn);
    co_return;
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // The LID carries the same device number as the phone number address: with the default options,
  // device 11 is 100200300400:11@lid.
  JID lid = Parse(fmt::format("{}:{}@lid", options_.lid_user, device.device));
  Node success{"success", {{"t", now.count()}, {"lid", lid}}, {}};
  (void)co_await conn->SendAsync(success);
}

Error Phone::Scan(const std::string& qr, ScanFault fault) {
  // https://<host>/settings/linked_devices#ref,noise,identity,adv,type
  std::size_t hash = qr.find('#');
  if (qr.rfind("https://", 0) != 0 || hash == std::string::npos ||
      qr.substr(0, hash).find("/settings/linked_devices") == std::string::npos) {
    return Error::New("malformed QR string");
  }
  std::vector<std::string> fields;
  // Empty fields are kept, so a trailing comma counts as one more field and fails the check for
  // five. The last field is the one with no comma after it.
  for (std::size_t at = hash + 1;;) {
    std::size_t comma = qr.find(',', at);
    fields.push_back(qr.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  if (fields.size() != 5) return Error::New("malformed QR string: want 5 fields");
  auto identity_bytes = Base64Decode(fields[2]);
  auto adv_secret = Base64Decode(fields[3]);
  if (!identity_bytes || identity_bytes->size() != 32 || !adv_secret) {
    return Error::New("malformed QR string: keys");
  }
  client::keys::KeyBytes companion{};
  std::copy(identity_bytes->begin(), identity_bytes->end(), companion.begin());

  std::shared_ptr<ChatConnection> conn;
  std::uint16_t device_number;
  std::string id;
  {
    std::lock_guard lock(mu_);
    auto it = refs_.find(fields[0]);
    // A reference whose connection is gone gives the same error as one that was not offered. On
    // success `conn` holds the connection for the send below.
    if (it == refs_.end() || !(conn = it->second.lock())) return Error::New("unknown QR reference");
    // Each scan that gets this far uses up a number, also when it sends a broken variant: the
    // first is device 11 with the id pair-success-11.
    device_number = next_device_++;
    id = "pair-success-" + std::to_string(device_number);
  }
  JID device = client::NewADJID(options_.phone_number, 0, device_number);
  JID lid = Parse(fmt::format("{}:{}@lid", options_.lid_user, device_number));
  const bool hosted = fault == ScanFault::kHostedAccount;

  WAAdv::ADVDeviceIdentity details;
  details.set_rawid(0x5eed);
  details.set_timestamp(static_cast<std::uint64_t>(std::time(nullptr)));
  details.set_keyindex(device_number);
  details.set_accounttype(hosted ? WAAdv::HOSTED : WAAdv::E2EE);
  details.set_devicetype(hosted ? WAAdv::HOSTED : WAAdv::E2EE);
  // Serialized once: these exact bytes are signed, sent and later compared with what the client
  // returns.
  std::string details_bytes = details.SerializeAsString();

  client::keys::KeyBytes signed_for = companion;
  // The signature itself is valid, but it covers a fresh key instead of the one in the QR string.
  if (fault == ScanFault::kSignedForOtherDevice) signed_for = client::keys::NewKeyPair().pub;
  static constexpr std::uint8_t kAccountPrefix[] = {0x06, 0x00};
  static constexpr std::uint8_t kHostedPrefix[] = {0x06, 0x05};
  Bytes to_sign = Cat({hosted ? ByteView(kHostedPrefix) : ByteView(kAccountPrefix), AsBytes(details_bytes),
                       signed_for});
  signal::ecc::Signature account_sig =
      signal::ecc::CalculateSignature(signal::ecc::DjbECPrivateKey(identity_.priv), to_sign);
  // Flipped after signing, so the length stays right and only verification can notice.
  if (fault == ScanFault::kWrongAccountSignature) account_sig[10] ^= 0x01;

  WAAdv::ADVSignedDeviceIdentity signed_identity;
  signed_identity.set_details(details_bytes);
  Bytes account_key(identity_.pub.begin(), identity_.pub.end());
  if (fault == ScanFault::kShortAccountKey) account_key.pop_back();
  signed_identity.set_accountsignaturekey(Str(account_key));
  signed_identity.set_accountsignature(Str(account_sig));
  std::string signed_bytes = signed_identity.SerializeAsString();
  // Replaced before the HMAC is computed, so the HMAC matches and the client gets as far as
  // parsing. Each 0xff byte announces another varint byte, so the first field tag does not end and
  // the parse fails.
  if (fault == ScanFault::kGarbageDetails) signed_bytes = "\xff\xff\xff";

  Bytes hmac_key = *adv_secret;
  if (fault == ScanFault::kWrongHMAC) hmac_key[0] ^= 0x01;
  // A hosted account's prefix goes into the HMAC input as well as into the signature.
  Bytes hmac_input = hosted ? Cat({kHostedPrefix, AsBytes(signed_bytes)}) : Bytes(signed_bytes.begin(), signed_bytes.end());
  auto hmac = signal::kdf::HmacSha256(hmac_key, hmac_input);
  WAAdv::ADVSignedDeviceIdentityHMAC container;
  container.set_details(signed_bytes);
  // HMAC-SHA256 gives 32 bytes; the short variant keeps the first 31.
  container.set_hmac(Str(hmac).substr(0, fault == ScanFault::kShortHMAC ? 31 : 32));
  container.set_accounttype(hosted ? WAAdv::HOSTED : WAAdv::E2EE);
  std::string container_bytes =
      fault == ScanFault::kGarbageContainer ? std::string("\xff\xff\xff") : container.SerializeAsString();

  WACompanionReg::ClientPairingProps props;
  props.set_ischatdblidmigrated(true);
  props.set_subscriptionsyncpayload("sub");

  client::binary::Attrs device_attrs{{"lid", lid}};
  if (fault != ScanFault::kMissingDeviceJID) device_attrs.Set("jid", device);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  Node success{"iq",
               {{"from", client::kServerAddress}, {"type", "set"}, {"id", id}, {"t", now.count()}},
               Nodes{Node{"pair-success", {},
                          Nodes{Node{"device-identity", {}, Bytes(container_bytes.begin(), container_bytes.end())},
                                Node{"platform", {{"name", options_.platform}}, {}},
                                Node{"device", device_attrs, {}},
                                Node{"biz", {{"name", options_.business_name}}, {}},
                                Node{"client-props", {}, ToBytes(props.SerializeAsString())}}}}};
  {
    // Stored before the send, because the client's reply is handled on the service's thread and
    // could arrive before Send returns. FinishPairing drops a reply whose id it does not find.
    std::lock_guard lock(mu_);
    pending_[id] = Pending{conn, companion, device, details_bytes, Str(account_sig)};
  }
  return conn->Send(success);
}

// Claims the replies to the phone's own requests, known by their id prefix, and returns false for
// other stanzas.
awaitable<bool> Phone::OnStanza(std::shared_ptr<ChatConnection> conn, const Node& node) {
  if (node.tag != "iq") co_return false;
  auto ag = node.AttrGetter();
  std::string type = ag.OptionalString("type");
  std::string id = ag.OptionalString("id");
  if (id.rfind("pair-device-", 0) == 0 && type == "result") co_return true;  // the acknowledgement
  if (id.rfind("pair-success-", 0) != 0) co_return false;
  if (type == "error") {
    auto eag = node.GetChildByTag("error").AttrGetter();
    {
      std::lock_guard lock(mu_);
      pair_errors_.emplace_back(static_cast<int>(eag.OptionalInt("code")), eag.OptionalString("text"));
    }
    // Both kinds of waiter share cv_, so all are woken and each checks its own queue.
    cv_.notify_all();
    co_return true;
  }
  if (type == "result" && node.GetOptionalChildByTag("pair-device-sign").found) {
    co_await FinishPairing(std::move(conn), node);
    co_return true;
  }
  co_return false;
}

// `request` is a copy, so its nodes stay valid while the coroutine is suspended.
awaitable<void> Phone::FinishPairing(std::shared_ptr<ChatConnection> conn, Node request) {
  std::string id = request.AttrGetter().OptionalString("id");
  Pending pending;
  bool refuse;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    // An unknown or already answered id gets no reply and leaves a requested refusal in place for
    // the next pairing.
    if (it == pending_.end()) co_return;
    pending = it->second;
    pending_.erase(it);
    refuse = std::exchange(refuse_next_, false);
  }
  const Node& identity_node = request.GetChildByTag("pair-device-sign").GetChildByTag("device-identity");
  // The checks start out false, so a reply with no content or one that does not parse is turned
  // down.
  Confirmation c;
  c.device = pending.device;
  c.key_index = identity_node.AttrGetter().OptionalInt("key-index");
  WAAdv::ADVSignedDeviceIdentity got;
  const Bytes* raw = identity_node.ContentBytes();
  if (raw && got.ParseFromArray(raw->data(), static_cast<int>(raw->size()))) {
    c.account_key_removed = !got.has_accountsignaturekey();
    c.account_signature_kept = got.accountsignature() == pending.account_signature;
    static constexpr std::uint8_t kDevicePrefix[] = {0x06, 0x01};
    // Built from what was sent, not from the client's copy, so a signature over altered details
    // does not verify.
    Bytes message = Cat({kDevicePrefix, AsBytes(pending.details), pending.companion_identity, identity_.pub});
    c.device_signature_valid =
        got.details() == pending.details &&
        signal::ecc::VerifySignature(signal::ecc::DjbECPublicKey(pending.companion_identity), message,
                                     AsBytes(got.devicesignature()));
  }
  const bool accept = !refuse && c.device_signature_valid && c.account_key_removed && c.account_signature_kept;
  Node answer{"iq", {{"from", client::kServerAddress}, {"id", id}, {"type", accept ? "result" : "error"}}, {}};
  if (!accept) answer.content = Nodes{Node{"error", {{"code", 500}, {"text", "internal-error"}}, {}}};
  {
    std::lock_guard lock(mu_);
    // The device is added before the answer goes out, so a quick login finds it known, and before
    // the wake-up, so devices() lists it when WaitPaired returns. The confirmation is queued for a
    // refused pairing too, with its checks as they came out.
    if (accept) devices_.insert(pending.device);
    confirmations_.push_back(c);
  }
  // WaitPaired can therefore return before the client has the answer or the 515.
  cv_.notify_all();
  (void)co_await conn->SendAsync(answer);
  if (!accept) co_return;
  // The registration connection is done: the companion logs in anew.
  Node restart{"stream:error", {{"code", "515"}}, {}};
  (void)co_await conn->SendAsync(restart);
  co_await CloseLater(conn);
}

// Hands out confirmations oldest first, each to one caller. One that came in before the call is
// returned at once.
Result<Phone::Confirmation> Phone::WaitPaired(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [this] { return !confirmations_.empty(); })) return Unexpected(kErrTimedOut);
  Confirmation c = confirmations_.front();
  confirmations_.pop_front();
  return c;
}

Result<std::pair<int, std::string>> Phone::NextPairError(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [this] { return !pair_errors_.empty(); })) return Unexpected(kErrTimedOut);
  auto e = pair_errors_.front();
  pair_errors_.pop_front();
  return e;
}

// A flag, not a count: two calls before a pairing refuse just one.
void Phone::RefuseNextPairing() {
  std::lock_guard lock(mu_);
  refuse_next_ = true;
}

void Phone::RemoveDevice(const JID& device) {
  std::shared_ptr<ChatConnection> conn;
  {
    std::lock_guard lock(mu_);
    // Marked as removed before the stream error goes out, so a client that reconnects on that
    // error is already refused.
    removed_.insert(device);
    devices_.erase(device);
    auto it = live_.find(device);
    if (it != live_.end()) conn = it->second.lock();
  }
  if (conn && !conn->closed()) (void)conn->StreamError("401", "device_removed");
}

// Null covers a device that has not logged in, a connection already destroyed, and one that is
// closed but still held elsewhere.
std::shared_ptr<ChatConnection> Phone::LiveConnection(const JID& device) const {
  std::lock_guard lock(mu_);
  auto it = live_.find(device);
  if (it == live_.end()) return nullptr;
  auto conn = it->second.lock();
  return conn && !conn->closed() ? conn : nullptr;
}

std::set<JID> Phone::devices() const {
  std::lock_guard lock(mu_);
  return devices_;
}

// Counts requests, not references, and goes up just before the request is sent.
int Phone::pair_requests() const {
  std::lock_guard lock(mu_);
  return pair_requests_;
}

}  // namespace rw::fakeservice
