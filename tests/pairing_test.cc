// QR pairing and prekeys against the simulated service and its simulated
// phone over a real loopback WebSocket: the whole linking flow into a
// logged-in connection, every refused pair-success, QR rotation and expiry,
// a restart without QR, prekey refills and bundle fetches.
//
// The signatures and the HMAC are pinned with values the test computes from
// OpenSSL and libsodium directly, so that client and phone (both our code)
// cannot agree on a wrong derivation.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <sodium.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>
#include <set>
#include <source_location>
#include <thread>

#include "client/binary/attr_utility.h"
#include "client/client.h"
#include "client/messaging/prekeys.h"
#include "client/pairing/pair_nodes.h"
#include "client/pairing/qr_channel.h"
#include "client/proto/adv.pb.h"
#include "client/store/device.h"
#include "client/store/sqlstore/container.h"
#include "client/store/sqlstore/db.h"
#include "signal/testing/reference_crypto.h"
#include "testing/fakeservice/chat_server.h"
#include "testing/fakeservice/phone.h"
#include "testing/fakeservice/prekeys_service.h"
#include "testing/harness/client_rig.h"

namespace rw::client {
namespace {

using binary::Node;
using binary::Nodes;
using fakeservice::Phone;
using fakeservice::ScanFault;
using namespace std::chrono_literals;

// XEdDSA verification from the primitives: the Edwards y = (u - 1) / (u + 1)
// mod 2^255 - 19 with OpenSSL's big numbers, the sign bit from the
// signature's last byte, then libsodium's Ed25519 verification.
bool RefXEdDSAVerify(const keys::KeyBytes& montgomery, ByteView message, ByteView signature) {
  if (signature.size() != 64) return false;
  keys::KeyBytes u = montgomery;
  u[31] &= 0x7f;
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* p = BN_new();
  BN_one(p);
  BN_lshift(p, p, 255);
  BN_sub_word(p, 19);
  BIGNUM* bu = BN_lebin2bn(u.data(), 32, nullptr);
  BIGNUM* one = BN_new();
  BN_one(one);
  BIGNUM* num = BN_new();
  BIGNUM* den = BN_new();
  BN_mod_sub(num, bu, one, p, ctx);
  BN_mod_add(den, bu, one, p, ctx);
  BIGNUM* inv = BN_mod_inverse(nullptr, den, p, ctx);
  bool ok = inv != nullptr;
  std::uint8_t edwards[32] = {};
  if (ok) {
    BIGNUM* y = BN_new();
    BN_mod_mul(y, num, inv, p, ctx);
    BN_bn2lebinpad(y, edwards, 32);
    BN_free(y);
  }
  BN_free(inv);
  BN_free(den);
  BN_free(num);
  BN_free(one);
  BN_free(bu);
  BN_free(p);
  BN_CTX_free(ctx);
  if (!ok) return false;
  edwards[31] |= signature[63] & 0x80;
  std::uint8_t sig[64];
  std::copy(signature.begin(), signature.end(), sig);
  sig[63] &= 0x7f;
  return crypto_sign_verify_detached(sig, message.data(), message.size(), edwards) == 0;
}

Bytes Cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class PairingTest : public ::testing::Test {
 protected:
  template <class F>
  auto OnIo(F f, std::source_location where = std::source_location::current()) {
    return rig_.OnIo(std::move(f), 20s, where);
  }

  template <class F>
  auto Await(F make, std::chrono::seconds limit = 20s,
             std::source_location where = std::source_location::current()) {
    return rig_.Await(std::move(make), limit, where);
  }

  void TearDown() override { rig_.Close(); }

  void StopClient() {
    if (!client_) return;
    client_.reset();
    rig_.StopClient();
  }

  // A client for `device` (the stored one, else a new one); with `qr` it
  // opens the QR channel before connecting.
  void StartClient(std::shared_ptr<store::Device> device, bool qr,
                   std::function<void(Client&)> tune = {}) {
    client_ = rig_.StartClient(
        {.device = device ? device : rig_.NewDevice(), .tune = std::move(tune), .connect = false});
    device_ = client_->device_ptr();
    if (qr) {
      OnIo([&] {
        qr_ctx_ = Ctx::Background().WithCancel();
        auto channel = GetQRChannel(client_, *qr_ctx_);
        EXPECT_TRUE(channel) << channel.error().Text();
        if (channel) qr_ = *channel;
        return 0;
      });
    }
  }

  Error Connect() { return rig_.Connect(); }

  // The next QR channel item; nothing when the channel closed.
  std::optional<QRChannelItem> NextItem(std::chrono::seconds limit = 10s) {
    return Await(
        [this, limit]() -> awaitable<std::optional<QRChannelItem>> {
          co_return co_await qr_->Next(Ctx::Background().WithTimeout(limit));
        },
        limit + 5s);
  }

  bool WaitEvent(std::string_view name, int count = 1, std::chrono::milliseconds limit = 15s) {
    return rig_.events().Wait(name, count, limit);
  }
  int CountEvents(std::string_view name) { return rig_.events().Count(name); }

  std::size_t StoredDevices() {
    return OnIo([this] {
      auto all = container_->GetAllDevices(Ctx::Background());
      EXPECT_TRUE(all);
      return all ? all->size() : 0;
    });
  }

  // Connects a new device and scans its first QR code with `fault`.
  std::string ConnectAndScan(ScanFault fault = ScanFault::kNone, std::function<void(Client&)> tune = {}) {
    StartClient(nullptr, true, std::move(tune));
    EXPECT_FALSE(Connect());
    auto item = NextItem();
    EXPECT_TRUE(item && item->event == kQREventCode);
    if (!item) return {};
    Error err = phone_->Scan(item->code, fault);
    EXPECT_FALSE(err) << err.Text();
    return item->code;
  }

  testing::ClientRig rig_{{.phone = Phone::Options{}, .paired = false, .start_client = false}};
  asio::io_context& io_ = rig_.io();
  fakeservice::ChatServer* server_ = rig_.server();
  std::shared_ptr<fakeservice::PreKeyService> prekeys_ = server_->prekeys();
  std::shared_ptr<Phone> phone_ = rig_.phone();
  std::shared_ptr<store::sqlstore::Container> container_ = rig_.container();
  std::shared_ptr<store::Device> device_;
  std::shared_ptr<Client> client_;
  std::optional<Ctx> qr_ctx_;
  std::shared_ptr<QRChannel> qr_;
};

TEST_F(PairingTest, FullPairingReconnectsLoggedInAndUploadsPrekeys) {
  std::string qr = ConnectAndScan();
  auto confirmation = phone_->WaitPaired();
  ASSERT_TRUE(confirmation) << confirmation.error().Text();
  EXPECT_TRUE(confirmation->device_signature_valid);
  EXPECT_TRUE(confirmation->account_key_removed);
  EXPECT_TRUE(confirmation->account_signature_kept);
  EXPECT_EQ(confirmation->key_index, confirmation->device.device);

  ASSERT_TRUE(WaitEvent("PairSuccess"));
  ASSERT_TRUE(WaitEvent("Connected"));
  auto item = NextItem();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->event, kQREventSuccess);
  EXPECT_FALSE(NextItem(2s)) << "the channel closes after its ending item";
  EXPECT_EQ(CountEvents("Disconnected"), 0);

  const JID jid = confirmation->device;
  struct Stored {
    std::optional<JID> id;
    JID lid;
    std::optional<store::SignedDeviceIdentity> account;
    keys::KeyBytes identity;
    Bytes adv;
    bool logged_in;
    Result<JID> mapped_pn;
    Result<bool> main_trusted, other_trusted;
  };
  Stored s = OnIo([&] {
    store::Key32 phone_key = phone_->identity().pub, other{};
    std::string address = device_->lid.SignalAddressUser() + ":0";
    return Stored{device_->id,
                  device_->lid,
                  device_->account,
                  device_->identity_key.pub,
                  device_->adv_secret_key,
                  client_->IsLoggedIn(),
                  device_->lids->GetPNForLID(Ctx::Background(), device_->lid),
                  device_->identities->IsTrustedIdentity(Ctx::Background(), address, phone_key),
                  device_->identities->IsTrustedIdentity(Ctx::Background(), address, other)};
  });
  ASSERT_EQ(s.id, jid);
  EXPECT_EQ(s.lid.String(), fmt::format("100200300400:{}@lid", jid.device));
  EXPECT_TRUE(s.logged_in);
  ASSERT_TRUE(s.mapped_pn);
  EXPECT_EQ(s.mapped_pn->user, jid.user);
  ASSERT_TRUE(s.main_trusted && s.other_trusted);
  EXPECT_TRUE(*s.main_trusted);
  EXPECT_FALSE(*s.other_trusted) << "the account's identity is stored for the LID's device 0";

  // The QR string carries the keys of this device.
  EXPECT_NE(qr.find(fmt::format("#{}", "2@ref")), std::string::npos);
  EXPECT_NE(qr.find(Base64Encode(s.identity)), std::string::npos);
  EXPECT_NE(qr.find(Base64Encode(s.adv)), std::string::npos);
  EXPECT_TRUE(qr.starts_with("https://wa.me/settings/linked_devices#"));

  // Both signatures of the stored identity, checked from the primitives.
  ASSERT_TRUE(s.account);
  const store::SignedDeviceIdentity& account = *s.account;
  EXPECT_EQ(account.account_signature_key, Bytes(phone_->identity().pub.begin(), phone_->identity().pub.end()));
  const std::uint8_t kAccount[] = {0x06, 0x00}, kDevice[] = {0x06, 0x01};
  EXPECT_TRUE(RefXEdDSAVerify(phone_->identity().pub, Cat({kAccount, account.details, s.identity}),
                              account.account_signature));
  EXPECT_TRUE(RefXEdDSAVerify(
      s.identity, Cat({kDevice, account.details, s.identity, account.account_signature_key}),
      account.device_signature));
  EXPECT_FALSE(RefXEdDSAVerify(s.identity, Cat({kAccount, account.details, s.identity}),
                               account.device_signature));

  // The first upload after pairing: 812 keys, the signed prekey, the identity.
  auto dir = prekeys_->Get(jid);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->upload_sizes, std::vector<std::size_t>{812});
  EXPECT_EQ(dir->identity, s.identity);
  EXPECT_EQ(dir->one_time.front().key_id, 1u);
  EXPECT_EQ(dir->one_time.back().key_id, 812u);
  auto spk = OnIo([this] { return device_->signed_pre_key; });
  EXPECT_EQ(dir->signed_pre_key.pub, spk.pub);
  ASSERT_TRUE(dir->signed_pre_key.signature);
  Bytes spk_serialised{0x05};
  spk_serialised.insert(spk_serialised.end(), spk.pub.begin(), spk.pub.end());
  EXPECT_TRUE(RefXEdDSAVerify(s.identity, spk_serialised, *dir->signed_pre_key.signature));
  EXPECT_EQ(phone_->pair_requests(), 1);
  EXPECT_EQ(StoredDevices(), 1u);
}

// The HMAC of a hosted account covers 0x06 0x05 before the details, and the
// account signature uses the same prefix: a pair-success made here from the
// primitives alone is accepted.
TEST_F(PairingTest, HostedAccountPrefixesFromThePrimitives) {
  StartClient(nullptr, true);
  ASSERT_FALSE(Connect());
  auto item = NextItem();
  ASSERT_TRUE(item && item->event == kQREventCode);
  auto conn = server_->NextConnection();
  ASSERT_TRUE(conn);
  auto [identity, adv] = OnIo([this] { return std::make_pair(device_->identity_key.pub, device_->adv_secret_key); });

  keys::KeyPair account = keys::NewKeyPair();
  WAAdv::ADVDeviceIdentity details;
  details.set_rawid(1);
  details.set_keyindex(3);
  details.set_accounttype(WAAdv::HOSTED);
  details.set_devicetype(WAAdv::HOSTED);
  std::string details_bytes = details.SerializeAsString();
  const std::uint8_t kHosted[] = {0x06, 0x05};
  Bytes to_sign = Cat({kHosted, AsBytes(details_bytes), identity});
  auto sig = signal::ecc::CalculateSignature(signal::ecc::DjbECPrivateKey(account.priv), to_sign);
  ASSERT_TRUE(RefXEdDSAVerify(account.pub, to_sign, sig)) << "the signer itself is pinned first";
  WAAdv::ADVSignedDeviceIdentity signed_identity;
  signed_identity.set_details(details_bytes);
  signed_identity.set_accountsignaturekey(std::string(account.pub.begin(), account.pub.end()));
  signed_identity.set_accountsignature(std::string(sig.begin(), sig.end()));
  std::string signed_bytes = signed_identity.SerializeAsString();
  Bytes hmac = signal::testing::RefHmacSha256(adv, Cat({kHosted, AsBytes(signed_bytes)}));
  WAAdv::ADVSignedDeviceIdentityHMAC container;
  container.set_details(signed_bytes);
  container.set_hmac(std::string(hmac.begin(), hmac.end()));
  container.set_accounttype(WAAdv::HOSTED);
  Node success{"iq",
               {{"from", kServerAddress}, {"type", "set"}, {"id", "hosted-1"}},
               Nodes{Node{"pair-success", {},
                          Nodes{Node{"device-identity", {}, ToBytes(container.SerializeAsString())},
                                Node{"device", {{"jid", *ParseJID("777:3@s.whatsapp.net")}, {"lid", *ParseJID("888:3@lid")}}, {}}}}}};
  ASSERT_FALSE((*conn)->Send(success));
  auto sign = (*conn)->NextNodeWith("iq");
  ASSERT_TRUE(sign) << sign.error().Text();
  EXPECT_EQ(sign->AttrGetter().OptionalString("id"), "hosted-1");
  EXPECT_EQ(sign->AttrGetter().OptionalString("type"), "result");
  const Node& di = sign->GetChildByTag("pair-device-sign").GetChildByTag("device-identity");
  EXPECT_EQ(di.AttrGetter().OptionalInt("key-index"), 3);
  WAAdv::ADVSignedDeviceIdentity back;
  ASSERT_TRUE(di.ContentBytes() && back.ParseFromArray(di.ContentBytes()->data(), static_cast<int>(di.ContentBytes()->size())));
  EXPECT_FALSE(back.has_accountsignaturekey());
  const std::uint8_t kDevice[] = {0x06, 0x01};
  EXPECT_TRUE(RefXEdDSAVerify(identity, Cat({kDevice, AsBytes(details_bytes), identity, account.pub}),
                              AsBytes(back.devicesignature())));
  EXPECT_EQ(OnIo([this] { return device_->GetJID().String(); }), "777:3@s.whatsapp.net");
}

// Every refused pair-success: its pair-error stanza, a PairError, an "error"
// item that ends the QR channel, and no device saved.
TEST_F(PairingTest, EachRefusedPairSuccessAnswersItsErrorAndSavesNothing) {
  struct Case {
    const char* name;
    ScanFault fault;
    int code;
    const char* text;
    std::optional<Error> is;
    bool reject_locally = false;
  };
  const Case cases[] = {
      {"wrong hmac", ScanFault::kWrongHMAC, 401, "hmac-mismatch", kErrPairInvalidIdentityHMAC},
      {"short hmac", ScanFault::kShortHMAC, 401, "hmac-mismatch", kErrPairInvalidIdentityHMAC},
      {"wrong account signature", ScanFault::kWrongAccountSignature, 401, "signature-mismatch",
       kErrPairInvalidDeviceSignature},
      {"signed for another device", ScanFault::kSignedForOtherDevice, 401, "signature-mismatch",
       kErrPairInvalidDeviceSignature},
      {"short account key", ScanFault::kShortAccountKey, 401, "signature-mismatch",
       kErrPairInvalidDeviceSignature},
      {"garbage container", ScanFault::kGarbageContainer, 500, "internal-error", std::nullopt},
      {"garbage details", ScanFault::kGarbageDetails, 500, "internal-error", std::nullopt},
      {"no device jid", ScanFault::kMissingDeviceJID, 500, "internal-error", std::nullopt},
      {"callback rejects", ScanFault::kNone, 500, "internal-error", kErrPairRejectedLocally, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool reject = c.reject_locally;
    ConnectAndScan(c.fault, [reject](Client& client) {
      if (reject) client.options().pre_pair_callback = [](const JID&, const std::string&, const std::string&) { return false; };
    });
    auto pair_error = phone_->NextPairError();
    ASSERT_TRUE(pair_error) << pair_error.error().Text();
    EXPECT_EQ(pair_error->first, c.code);
    EXPECT_EQ(pair_error->second, c.text);
    auto item = NextItem();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->event, kQREventError);
    if (c.is) {
      EXPECT_TRUE(item->error.Is(*c.is)) << item->error.Text();
    }
    EXPECT_FALSE(NextItem(2s));
    EXPECT_EQ(StoredDevices(), 0u);
    EXPECT_FALSE(OnIo([this] { return device_->id.has_value(); }));
    EXPECT_FALSE(OnIo([this] { return client_->IsConnected(); }));
    StopClient();
  }
  EXPECT_TRUE(phone_->devices().empty());
}

// The phone refuses the confirmation: the stored device is deleted again.
TEST_F(PairingTest, RefusedConfirmationDeletesTheDevice) {
  phone_->RefuseNextPairing();
  ConnectAndScan();
  ASSERT_TRUE(phone_->WaitPaired());
  auto item = NextItem();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->event, kQREventError);
  EXPECT_TRUE(item->error.Text().starts_with("failed to send pairing confirmation: ")) << item->error.Text();
  EXPECT_EQ(StoredDevices(), 0u);
}

TEST_F(PairingTest, CodesRotateThenTimeOutWithInjectedTimings) {
  auto tune = [](Client& c) {
    c.timings().qr_first_code = 400ms;
    c.timings().qr_code = 100ms;
  };
  StartClient(nullptr, true, tune);
  ASSERT_FALSE(Connect());
  std::vector<std::string> codes;
  for (int i = 0; i < 6; ++i) {
    auto item = NextItem();
    ASSERT_TRUE(item);
    ASSERT_EQ(item->event, kQREventCode);
    EXPECT_EQ(item->timeout, i == 0 ? 400ms : 100ms);
    codes.push_back(item->code);
  }
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), 6u);
  auto last = NextItem();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->event, kQREventTimeout);
  EXPECT_FALSE(NextItem(2s));
  EXPECT_FALSE(OnIo([this] { return client_->IsConnected(); }));
  EXPECT_EQ(StoredDevices(), 0u);
}

TEST_F(PairingTest, EndingTheCallersContextClosesWithoutTerminalItem) {
  StartClient(nullptr, true);
  ASSERT_FALSE(Connect());
  auto item = NextItem();
  ASSERT_TRUE(item && item->event == kQREventCode);
  qr_ctx_->Cancel();
  EXPECT_FALSE(NextItem(5s));
  EXPECT_TRUE(Await([this]() -> awaitable<bool> {
    for (int i = 0; i < 50 && client_->IsConnected(); ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
      co_await t.async_wait(kUseAwaitable);
    }
    co_return !client_->IsConnected();
  }));
}

// Regression: two ending events used to close the stop signal twice; now the
// first ending wins, sends the only ending item, and what comes after is
// dropped.
TEST_F(PairingTest, TwoEndingEventsEndTheChannelOnce) {
  StartClient(nullptr, true);
  Await([this]() -> awaitable<int> {
    events::PairError pair_error;
    pair_error.error = Error::New("first");
    co_await client_->core().DispatchEvent(pair_error);
    co_await client_->core().DispatchEvent(events::Disconnected{});
    co_await client_->core().DispatchEvent(events::ClientOutdated{});
    co_await client_->core().DispatchEvent(events::QRScannedWithoutMultidevice{});
    co_return 0;
  });
  auto item = NextItem();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->event, kQREventError);
  EXPECT_EQ(item->error.Text(), "first");
  EXPECT_FALSE(NextItem(2s));
}

TEST_F(PairingTest, GetQRChannelPreconditions) {
  EXPECT_TRUE(GetQRChannel(nullptr, Ctx::Background()).error().Is(kErrClientIsNil));
  ConnectAndScan();
  ASSERT_TRUE(WaitEvent("Connected"));
  OnIo([this] {
    EXPECT_TRUE(GetQRChannel(client_, Ctx::Background()).error().Is(kErrQRChannelAfterConnect));
    return 0;
  });
  StopClient();
  OnIo([this] {
    ClientConfig config;
    auto c = Client::New(io_.get_executor(), device_, config);
    EXPECT_TRUE(GetQRChannel(c, Ctx::Background()).error().Is(kErrQRChannelWithUserID));
    return 0;
  });
}

// Stanzas the pairing handlers must ignore or survive.
TEST_F(PairingTest, MalformedPairingStanzas) {
  StartClient(nullptr, true);
  ASSERT_FALSE(Connect());
  auto conn = server_->NextConnection();
  ASSERT_TRUE(conn);
  auto first = NextItem();
  ASSERT_TRUE(first && first->event == kQREventCode);
  const Node success_child{"pair-success", {}, Nodes{Node{"device-identity", {}, Bytes(100000, 0xff)}}};
  // Not from the server, or with two children: ignored, no pair error.
  ASSERT_FALSE((*conn)->Send(Node{"iq", {{"from", *ParseJID("1@s.whatsapp.net")}, {"id", "x1"}, {"type", "set"}},
                                  Nodes{success_child}}));
  ASSERT_FALSE((*conn)->Send(Node{"iq", {{"from", kServerAddress}, {"id", "x2"}, {"type", "set"}},
                                  Nodes{success_child, success_child}}));
  // Refs of the wrong kind are skipped; the good one still makes a code.
  ASSERT_FALSE((*conn)->Send(Node{"iq", {{"from", kServerAddress}, {"id", "pd"}, {"type", "set"}},
                                  Nodes{Node{"pair-device", {},
                                             Nodes{Node{"ref", {}, Nodes{}}, Node{"other", {}, {}},
                                                   Node{"ref", {}, ToBytes("good-ref")}}}}}));
  // Oversized garbage from the server: refused with its error, nothing stored.
  ASSERT_FALSE((*conn)->Send(Node{"iq", {{"from", kServerAddress}, {"id", "x3"}, {"type", "set"}},
                                  Nodes{success_child}}));
  auto ack = (*conn)->NextNodeWith("iq");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->AttrGetter().OptionalString("id"), "pd");
  auto error = (*conn)->NextNodeWith("iq");
  ASSERT_TRUE(error) << error.error().Text();
  EXPECT_EQ(error->AttrGetter().OptionalString("id"), "x3");
  // Bytes that are no protobuf fail the container's parse.
  EXPECT_EQ(error->GetChildByTag("error").AttrGetter().OptionalInt("code"), 500);
  EXPECT_EQ(error->GetChildByTag("error").AttrGetter().OptionalString("text"), "internal-error");
  // Items: the rest of the first list, then the single code of the second
  // list, until the error ends the channel.
  bool saw_good = false, saw_error = false;
  while (auto item = NextItem(5s)) {
    if (item->event == kQREventCode && item->code.find("#good-ref,") != std::string::npos) saw_good = true;
    if (item->event == kQREventError) saw_error = true;
  }
  EXPECT_TRUE(saw_good);
  EXPECT_TRUE(saw_error);
  EXPECT_EQ(StoredDevices(), 0u);
}

// A paired device survives a restart: the next connect logs in without a QR
// code, and a server count below 5 makes the login upload 50 more; a count
// notification below 5 does the same.
TEST_F(PairingTest, RestartLogsInWithoutQRAndRefillsPrekeys) {
  ConnectAndScan();
  auto confirmation = phone_->WaitPaired();
  ASSERT_TRUE(confirmation);
  ASSERT_TRUE(WaitEvent("Connected"));
  const JID jid = confirmation->device;
  ASSERT_EQ(prekeys_->Count(jid), 812);
  StopClient();

  prekeys_->Consume(jid, 809);  // as if peers had fetched them
  auto stored = OnIo([this] {
    auto all = container_->GetAllDevices(Ctx::Background());
    EXPECT_TRUE(all && all->size() == 1);
    return all && !all->empty() ? all->front() : nullptr;
  });
  ASSERT_TRUE(stored);
  StartClient(stored, false);
  ASSERT_FALSE(Connect());
  ASSERT_TRUE(WaitEvent("Connected", 2));
  EXPECT_EQ(phone_->pair_requests(), 1);
  auto dir = prekeys_->Get(jid);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->upload_sizes, (std::vector<std::size_t>{812, 50}));
  EXPECT_EQ(prekeys_->Count(jid), 53);
  EXPECT_EQ(dir->one_time.back().key_id, 862u);

  // The service reports 2 left: a refill of 50 (the recent upload is no
  // reason to skip, as the server has fewer than 50).
  prekeys_->Consume(jid, 51);
  auto conn = server_->NextConnection();  // the pairing connection
  auto login = server_->NextConnection();  // the first login
  auto again = server_->NextConnection();  // after the restart
  ASSERT_TRUE(again);
  ASSERT_FALSE((*again)->Send(Node{"notification", {{"from", kServerAddress}, {"type", "encrypt"}, {"id", "n1"}},
                                   Nodes{Node{"count", {{"value", 2}}, {}}}}));
  for (int i = 0; i < 100 && prekeys_->Count(jid) != 52; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(prekeys_->Count(jid), 52);
  // A count of 5 or more starts nothing.
  ASSERT_FALSE((*again)->Send(Node{"notification", {{"from", kServerAddress}, {"type", "encrypt"}, {"id", "n2"}},
                                   Nodes{Node{"count", {{"value", 5}}, {}}}}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(prekeys_->Get(jid)->uploads, 3);
}

// The login check refills only below 5 keys on the server: a restart with
// exactly 5 left uploads nothing, one with 4 left uploads 50. (The login
// hooks run before Connected is raised.)
TEST_F(PairingTest, LoginRefillsPrekeysBelowFiveNotAtFive) {
  ConnectAndScan();
  auto confirmation = phone_->WaitPaired();
  ASSERT_TRUE(confirmation);
  ASSERT_TRUE(WaitEvent("Connected"));
  const JID jid = confirmation->device;
  ASSERT_EQ(prekeys_->Count(jid), 812);
  struct Case {
    int consume;  // before the restart
    int left;
    std::vector<std::size_t> uploads;  // after it
  };
  const Case cases[] = {{807, 5, {812}}, {1, 4, {812, 50}}};
  int connected = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} left", c.left));
    StopClient();
    prekeys_->Consume(jid, c.consume);
    ASSERT_EQ(prekeys_->Count(jid), c.left);
    auto stored = OnIo([this] {
      auto all = container_->GetAllDevices(Ctx::Background());
      return all && all->size() == 1 ? all->front() : nullptr;
    });
    ASSERT_TRUE(stored);
    StartClient(stored, false);
    ASSERT_FALSE(Connect());
    ASSERT_TRUE(WaitEvent("Connected", ++connected));
    EXPECT_EQ(prekeys_->Get(jid)->upload_sizes, c.uploads);
  }
  EXPECT_EQ(prekeys_->Count(jid), 54);
}

// The device cannot be saved when the pairing succeeds (a trigger refuses
// the row): the phone gets a 500, the pairing ends with the save's error,
// and the device is left unpaired, with no id or LID in memory and no row.
TEST_F(PairingTest, AFailedSaveLeavesTheDeviceUnpaired) {
  ASSERT_FALSE(OnIo([this] {
    return rig_.db()->Exec("CREATE TRIGGER no_devices BEFORE INSERT ON quillwork_device "
                           "BEGIN SELECT RAISE(FAIL, 'devices are read-only'); END");
  }));
  ConnectAndScan();
  auto pair_error = phone_->NextPairError();
  ASSERT_TRUE(pair_error) << pair_error.error().Text();
  EXPECT_EQ(pair_error->first, 500);
  EXPECT_EQ(pair_error->second, "internal-error");
  auto item = NextItem();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->event, kQREventError);
  EXPECT_TRUE(item->error.Text().starts_with("failed to save device store: "))
      << item->error.Text();
  EXPECT_NE(item->error.Text().find("devices are read-only"), std::string::npos)
      << item->error.Text();
  ASSERT_TRUE(WaitEvent("PairError"));
  EXPECT_EQ(CountEvents("PairSuccess"), 0);
  auto [id, lid] = OnIo([this] { return std::make_pair(device_->id, device_->lid); });
  EXPECT_FALSE(id.has_value());
  EXPECT_TRUE(lid.IsEmpty()) << lid.String();
  EXPECT_EQ(StoredDevices(), 0u);
}

// Bundles for one user's devices: one one-time prekey taken per fetch, an
// unknown device fails alone.
TEST_F(PairingTest, FetchBundlesConsumesOneTimeKeys) {
  ConnectAndScan();
  auto confirmation = phone_->WaitPaired();
  ASSERT_TRUE(confirmation);
  ASSERT_TRUE(WaitEvent("Connected"));
  const JID jid = confirmation->device;
  const JID unknown = NewADJID(jid.user, 0, 99);
  auto result = Await([this, jid, unknown]() -> awaitable<Result<std::map<JID, PreKeyResp>>> {
    std::vector<JID> devices{jid, unknown};
    co_return co_await client_->prekeys().FetchPreKeys(Ctx::Background(), devices);
  });
  ASSERT_TRUE(result) << result.error().Text();
  ASSERT_EQ(result->size(), 2u);
  const PreKeyResp& mine = result->at(jid);
  ASSERT_TRUE(mine.bundle) << mine.error.Text();
  EXPECT_EQ(mine.bundle->pre_key_id, 1u);
  EXPECT_EQ(mine.bundle->device_id, jid.device);
  auto [identity, reg] = OnIo([this] { return std::make_pair(device_->identity_key.pub, device_->registration_id); });
  EXPECT_EQ(mine.bundle->identity_key.PublicKey().PublicKey(), identity);
  EXPECT_EQ(mine.bundle->registration_id, reg);
  EXPECT_TRUE(result->at(unknown).error.Text().starts_with("got error getting prekeys: ")) << result->at(unknown).error.Text();
  EXPECT_EQ(prekeys_->Count(jid), 811);

  auto bundles = Await([this, jid, unknown]() -> awaitable<std::map<JID, signal::prekey::Bundle>> {
    std::vector<JID> devices{jid, unknown};
    co_return co_await client_->prekeys().FetchPreKeysNoError(Ctx::Background(), devices);
  });
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(bundles.at(jid).pre_key_id, 2u);
}

}  // namespace
}  // namespace rw::client
