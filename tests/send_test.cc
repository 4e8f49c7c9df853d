// Message send end to end: a logged-in Client sends through the simulated
// chat service, whose relay hands every `enc` to simulated user devices that
// decrypt it with their own Signal state, and acknowledges the stanza.
//
// Accounts: the bot (phone 5511999, LID 777, device 7, with a second device
// 9 of its own), Alice (three devices), Bob (two devices, one without keys on
// the server), Carol (one device without keys), Dan (in the directory only
// for the status list); Erin (one device and a hosted one) in one test.

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <source_location>

#include "client/binary/attr_utility.h"
#include "client/client.h"
#include "client/groups/groups.h"
#include "client/messaging/send.h"
#include "client/messaging/send_nodes.h"
#include "client/store/device.h"
#include "client/users/users.h"
#include "testing/fakeservice/directory.h"
#include "testing/fakeservice/messages.h"
#include "testing/fakeservice/user.h"
#include "testing/harness/client_rig.h"

namespace rw::client {
namespace {

using binary::Node;
using fakeservice::Delivered;
using fakeservice::DirectoryUser;
using fakeservice::MessageRelay;
using fakeservice::UserDevice;
using fakeservice::UserDirectory;
using namespace std::chrono_literals;
using E2E = WAWebProtobufsE2E::Message;

JID J(std::string_view text) { return ParseJID(text).value(); }
JID Dev(const JID& user, int device) {
  JID j = user;
  j.device = static_cast<std::uint16_t>(device);
  return j;
}

const JID kBotPN = J("5511999@s.whatsapp.net");
const JID kBotLID = J("777@lid");
const JID kAlicePN = J("5550001@s.whatsapp.net");
const JID kAliceLID = J("888001@lid");
const JID kBobPN = J("5550002@s.whatsapp.net");
const JID kBobLID = J("888002@lid");
const JID kCarolPN = J("5550003@s.whatsapp.net");
const JID kCarolLID = J("888003@lid");
const JID kGroup = J("120363001@g.us");

E2E Text(std::string text) {
  E2E m;
  m.set_conversation(std::move(text));
  return m;
}

class SendTest : public ::testing::Test {
 protected:
  template <class F>
  auto OnIo(F f, std::source_location where = std::source_location::current()) {
    return rig_.OnIo(std::move(f), 10s, where);
  }
  template <class F>
  auto Await(F make, std::chrono::seconds limit = 20s,
             std::source_location where = std::source_location::current()) {
    return rig_.Await(std::move(make), limit, where);
  }

  void SetUp() override {
    directory_->AddUser(DirectoryUser{.pn = kBotPN, .lid = kBotLID, .devices = {0, 7, 9}});
    directory_->AddUser(DirectoryUser{.pn = kAlicePN, .lid = kAliceLID, .devices = {0, 1, 2}});
    directory_->AddUser(DirectoryUser{.pn = kBobPN, .lid = kBobLID, .devices = {0, 1}});
    directory_->AddUser(DirectoryUser{.pn = kCarolPN, .lid = kCarolLID, .devices = {0}});
    for (int d : {0, 1, 2}) AddDevice(kAliceLID, kAlicePN, d);
    own_second_ = AddDevice(kBotLID, kBotPN, 9);
    bob0_ = AddDevice(kBobLID, kBobPN, 0);
    // Bob's device 1 and Carol's only device have no keys on the server.
    bob1_ = std::make_shared<UserDevice>(Dev(kBobLID, 1), Dev(kBobPN, 1));
    relay_->AddDevice(bob1_);
    client_ = rig_.StartClient();
    conn_ = rig_.conn();
  }

  void TearDown() override { rig_.Close(); }

  std::shared_ptr<UserDevice> AddDevice(const JID& lid, const JID& pn, int d) {
    auto device = rig_.AddUserDevice(Dev(lid, d), Dev(pn, d));
    devices_[Dev(lid, d)] = device;
    return device;
  }

  // The group's members, as if queried before, and the relay's view of them.
  void KnowGroup(const std::vector<JID>& members) {
    OnIo([this, members] {
      client_->groups().cache().Put(
          kGroup, GroupMetaCacheEntry{.addressing_mode = "lid", .members = members});
      return 0;
    });
    relay_->SetGroup(kGroup, members);
  }

  Result<SendResponse> Send(JID to, E2E msg, std::vector<SendRequestExtra> extra = {}) {
    return Await([this, to, msg, extra]() -> awaitable<Result<SendResponse>> {
      Result<SendResponse> r = co_await client_->SendMessage(Ctx::Background(), to, msg, extra);
      co_return r;
    });
  }

  // The last delivery to `device` and its conversation text (or the error).
  static std::string LastText(const std::vector<Delivered>& inbox) {
    if (inbox.empty()) return "<nothing>";
    const Delivered& d = inbox.back();
    if (!d.message) return "<error: " + d.message.error().Text() + ">";
    if (d.message->has_devicesentmessage()) return "dsm:" + d.message->devicesentmessage().message().conversation();
    return d.message->conversation();
  }

  testing::ClientRig rig_{{.relay = true, .lid = Dev(kBotLID, 7).String(), .start_client = false}};
  std::shared_ptr<UserDirectory> directory_ = rig_.directory();
  std::shared_ptr<MessageRelay> relay_ = rig_.relay();
  std::shared_ptr<store::Device> device_ = rig_.device();
  std::shared_ptr<Client> client_;
  std::shared_ptr<fakeservice::ChatConnection> conn_;
  std::map<JID, std::shared_ptr<UserDevice>> devices_;
  std::shared_ptr<UserDevice> own_second_, bob0_, bob1_;
};

// One send to Alice's three devices and our own second device: each decrypts
// the same text (ours inside the device-sent wrapper), the first as prekey
// messages with our device identity, the next as plain messages without it.
TEST_F(SendTest, DirectToEveryDeviceOfRecipientAndOwnAccount) {
  Result<SendResponse> r = Send(kAlicePN, Text("hello alice"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->sender, Dev(kBotLID, 7));
  EXPECT_EQ(r->id.size(), 22u);
  EXPECT_TRUE(r->id.starts_with("3EB0"));

  std::vector<Node> sent = relay_->messages();
  ASSERT_EQ(sent.size(), 1u);
  auto ag = sent[0].AttrGetter();
  EXPECT_EQ(ag.OptionalJIDOrEmpty("to"), kAliceLID);
  EXPECT_EQ(ag.OptionalJIDOrEmpty("peer_recipient_pn"), kAlicePN);
  EXPECT_EQ(ag.OptionalString("type"), "text");

  for (int d : {0, 1, 2}) {
    auto inbox = relay_->Inbox(Dev(kAliceLID, d));
    ASSERT_EQ(inbox.size(), 1u) << d;
    EXPECT_EQ(LastText(inbox), "hello alice");
    EXPECT_EQ(inbox[0].enc_type, "pkmsg");
    EXPECT_TRUE(inbox[0].device_identity);
  }
  auto own = relay_->Inbox(Dev(kBotLID, 9));
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(LastText(own), "dsm:hello alice");
  EXPECT_EQ(own[0].message->devicesentmessage().destinationjid(), kAliceLID.String());

  // The device identity is the four fields of the stored identity, encoded
  // here by hand: tags 0x0a, 0x12, 0x1a, 0x22 with one-byte lengths.
  auto [identity, has_identity] = sent[0].GetOptionalChildByTag("device-identity");
  ASSERT_TRUE(has_identity);
  Bytes want;
  auto field = [&want](std::uint8_t tag, const Bytes& v) {
    want.push_back(tag);
    want.push_back(static_cast<std::uint8_t>(v.size()));
    want.insert(want.end(), v.begin(), v.end());
  };
  const auto& account = *device_->account;
  field(0x0a, account.details);
  field(0x12, account.account_signature_key);
  field(0x1a, account.account_signature);
  field(0x22, account.device_signature);
  ASSERT_NE(identity.ContentBytes(), nullptr);
  EXPECT_EQ(*identity.ContentBytes(), want);

  // Until a device answers, its session stays a prekey session. Each Alice
  // device answers once (the client decrypts it and sends its receipt); from then on it
  // gets plain messages, and the stanza no longer carries the identity.
  for (int d : {0, 1, 2}) {
    Result<Node> reply = devices_[Dev(kAliceLID, d)]->DirectMessage(Dev(kBotLID, 7), "R" + std::to_string(d), Text("hi"));
    ASSERT_TRUE(reply);
    ASSERT_FALSE(conn_->Send(*reply));
    ASSERT_TRUE(conn_->NextNodeWith("receipt"));
  }
  Result<SendResponse> again = Send(kAlicePN, Text("second"));
  ASSERT_TRUE(again) << again.error().Text();
  for (int d : {0, 1, 2}) {
    auto inbox = relay_->Inbox(Dev(kAliceLID, d));
    ASSERT_EQ(inbox.size(), 2u);
    EXPECT_EQ(LastText(inbox), "second");
    EXPECT_EQ(inbox[1].enc_type, "msg");
  }
  // Our second device never answered: still a prekey message, so the
  // identity is still there.
  auto own2 = relay_->Inbox(Dev(kBotLID, 9));
  EXPECT_EQ(LastText(own2), "dsm:second");
  EXPECT_EQ(own2.back().enc_type, "pkmsg");
  EXPECT_TRUE(own2.back().device_identity);
}

// The message id: "3EB0" + the first 9 bytes of SHA-256 over the time (8
// bytes big-endian), "<user>@c.us" and the random bytes, upper-case hex.
TEST(MessageIDTest, DerivedFromTimeOwnUserAndRandomBytes) {
  Bytes random(16, 0x42);
  JID own = J("5511999:7@s.whatsapp.net");
  Bytes input = {0, 0, 0, 0, 0x65, 0x00, 0x00, 0x01};
  for (char ch : std::string("5511999@c.us")) input.push_back(static_cast<std::uint8_t>(ch));
  input.insert(input.end(), random.begin(), random.end());
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(input.data(), input.size(), digest);
  std::string want = "3EB0";
  for (int i = 0; i < 9; ++i) want += fmt::format("{:02X}", digest[i]);
  EXPECT_EQ(MessageIDFrom(0x65000001, &own, random), want);
  EXPECT_EQ(want.size(), 22u);
}

// The server reports a different device-list hash: the send stands, the
// cached list goes, and the next send asks the directory again and reaches
// the new device.
TEST_F(SendTest, StaleDeviceListIsRefreshedForTheNextSend) {
  ASSERT_TRUE(Send(kAlicePN, Text("one")));
  int queries = directory_->usync_queries();
  directory_->SetDevices(kAlicePN, {0, 1, 2, 3});
  auto alice3 = AddDevice(kAliceLID, kAlicePN, 3);

  Result<SendResponse> stale = Send(kAlicePN, Text("two"));
  ASSERT_TRUE(stale) << stale.error().Text();
  EXPECT_TRUE(relay_->Inbox(Dev(kAliceLID, 3)).empty());
  EXPECT_EQ(directory_->usync_queries(), queries);

  Result<SendResponse> fresh = Send(kAlicePN, Text("three"));
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(directory_->usync_queries(), queries + 1);
  EXPECT_EQ(LastText(relay_->Inbox(Dev(kAliceLID, 3))), "three");
  EXPECT_EQ(LastText(relay_->Inbox(Dev(kAliceLID, 0))), "three");
}

// A device without a session and without keys on the server is left out;
// the send succeeds for the rest. A recipient none of whose devices could be
// encrypted for fails the send, and nothing goes out.
TEST_F(SendTest, DevicesWithoutSessionOrPrekeys) {
  Result<SendResponse> partial = Send(kBobPN, Text("hi bob"));
  ASSERT_TRUE(partial) << partial.error().Text();
  EXPECT_EQ(LastText(relay_->Inbox(Dev(kBobLID, 0))), "hi bob");
  EXPECT_TRUE(relay_->Inbox(Dev(kBobLID, 1)).empty());

  relay_->Clear();
  Result<SendResponse> none = Send(kCarolPN, Text("hi carol"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrNoRecipientDeviceEncrypted)) << none.error().Text();
  EXPECT_TRUE(relay_->messages().empty());
  EXPECT_TRUE(relay_->Inbox(Dev(kBotLID, 9)).empty());
}

// Addresses that cannot be sent to fail with their error before anything
// goes out.
TEST_F(SendTest, InvalidAddressesFailAndSendNothing) {
  struct Case {
    std::string to;
    Error want;
    std::string text;
  };
  std::vector<Case> cases = {
      {"5550001:3@s.whatsapp.net", kErrRecipientHasDevicePart, ""},
      {"someone@example.org", kErrUnknownRecipientServer, "can't send message to unknown server example.org"},
      {"5559999@s.whatsapp.net", Error(), "failed to resolve LID for PN 5559999@s.whatsapp.net: "},
  };
  for (const Case& c : cases) {
    Result<SendResponse> r = Send(J(c.to), Text("x"));
    ASSERT_FALSE(r) << c.to;
    if (c.want) {
      EXPECT_TRUE(r.error().Is(c.want)) << r.error().Text();
    }
    if (!c.text.empty()) {
      EXPECT_TRUE(r.error().Text().starts_with(c.text)) << r.error().Text();
    }
  }
  std::vector<SendRequestExtra> two(2);
  Result<SendResponse> r = Send(kAlicePN, Text("x"), two);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrOnlyOneSendExtra));
  EXPECT_TRUE(relay_->messages().empty());
}

// An error answer fails the send with the code, and the send lock is free
// for the next one.
TEST_F(SendTest, ServerErrorFailsTheSendAndReleasesTheLock) {
  relay_->FailNext(479);
  Result<SendResponse> r = Send(kAlicePN, Text("refused"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrServerReturnedError));
  EXPECT_EQ(r.error().Text(), "server returned error 479");
  Result<SendResponse> next = Send(kAlicePN, Text("accepted"));
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(LastText(relay_->Inbox(Dev(kAliceLID, 1))), "accepted");
}

// The status broadcast goes to the status list and our own devices: each
// gets our sender key and decrypts the group message.
TEST_F(SendTest, StatusBroadcastReachesTheListAndOwnDevices) {
  directory_->SetStatusPrivacy({{.type = "whitelist", .is_default = true, .users = {kAlicePN}}});
  Result<SendResponse> r = Send(kStatusBroadcastAddress, Text("my status"));
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<Node> sent = relay_->messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].AttrGetter().OptionalJIDOrEmpty("to"), kStatusBroadcastAddress);
  for (int d : {0, 1, 2}) {
    auto inbox = relay_->Inbox(Dev(kAliceLID, d));
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_TRUE(inbox[0].distribution);
    EXPECT_EQ(LastText(inbox), "my status");
  }
  EXPECT_EQ(LastText(relay_->Inbox(Dev(kBotLID, 9))), "my status");
  EXPECT_TRUE(relay_->Inbox(Dev(kBobLID, 0)).empty());
}

// A group (members known from an earlier query): every device decrypts;
// a second send carries no distribution messages; a member added later gets
// one while the others do not.
TEST_F(SendTest, GroupSendDistributesTheSenderKeyOnce) {
  std::vector<JID> members = {kAliceLID, kBotLID};
  auto members_ptr = std::make_shared<std::vector<JID>>(members);
  // The group's members, as if queried before.
  auto know_members = [this, members_ptr] {
    OnIo([this, members_ptr] {
      client_->groups().cache().Put(
          kGroup, GroupMetaCacheEntry{.addressing_mode = "lid", .members = *members_ptr});
      return 0;
    });
  };
  know_members();
  relay_->SetGroup(kGroup, members);

  Result<SendResponse> first = Send(kGroup, Text("hello group"));
  ASSERT_TRUE(first) << first.error().Text();
  std::vector<Node> sent = relay_->messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].AttrGetter().OptionalString("addressing_mode"), "lid");
  EXPECT_FALSE(sent[0].AttrGetter().OptionalString("phash").empty());
  for (JID d : {Dev(kAliceLID, 0), Dev(kAliceLID, 1), Dev(kAliceLID, 2), Dev(kBotLID, 9)}) {
    auto inbox = relay_->Inbox(d);
    ASSERT_EQ(inbox.size(), 1u) << d.String();
    EXPECT_TRUE(inbox[0].distribution);
    EXPECT_EQ(LastText(inbox), "hello group");
  }

  relay_->Clear();
  ASSERT_TRUE(Send(kGroup, Text("again")));
  sent = relay_->messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].GetOptionalChildByTag("participants").found);
  for (JID d : {Dev(kAliceLID, 0), Dev(kAliceLID, 2), Dev(kBotLID, 9)}) {
    auto inbox = relay_->Inbox(d);
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_FALSE(inbox[0].distribution);
    EXPECT_EQ(LastText(inbox), "again");
  }

  members_ptr->push_back(kBobLID);
  know_members();
  relay_->SetGroup(kGroup, *members_ptr);
  relay_->Clear();
  ASSERT_TRUE(Send(kGroup, Text("welcome bob")));
  auto bob = relay_->Inbox(Dev(kBobLID, 0));
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_TRUE(bob[0].distribution);
  EXPECT_EQ(LastText(bob), "welcome bob");
  auto alice = relay_->Inbox(Dev(kAliceLID, 1));
  ASSERT_EQ(alice.size(), 1u);
  EXPECT_FALSE(alice[0].distribution);
  EXPECT_EQ(LastText(alice), "welcome bob");
}

// The server refuses a group send: nobody got our sender key from it, so
// the next send carries the distribution message to every device again,
// and every member decrypts it.
TEST_F(SendTest, ARefusedGroupSendHandsTheSenderKeyToNobody) {
  KnowGroup({kAliceLID, kBotLID});
  relay_->FailNext(479);
  Result<SendResponse> refused = Send(kGroup, Text("refused"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrServerReturnedError)) << refused.error().Text();
  ASSERT_TRUE(relay_->messages().empty()) << "the refused stanza is delivered to nobody";

  Result<SendResponse> r = Send(kGroup, Text("after the refusal"));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(relay_->messages().size(), 1u);
  for (JID d : {Dev(kAliceLID, 0), Dev(kAliceLID, 1), Dev(kAliceLID, 2), Dev(kBotLID, 9)}) {
    SCOPED_TRACE(d.String());
    auto inbox = relay_->Inbox(d);
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_TRUE(inbox[0].distribution);
    EXPECT_EQ(LastText(inbox), "after the refusal");
  }
}

// A member's hosted device is left out of a group send even when the server
// has keys for it: the stanza names only the member's other devices.
TEST_F(SendTest, HostedDevicesAreLeftOutOfAGroupSend) {
  const JID erin_pn = J("5550004@s.whatsapp.net");
  const JID erin_lid = J("888004@lid");
  directory_->AddUser(
      DirectoryUser{.pn = erin_pn, .lid = erin_lid, .devices = {0}, .hosted_devices = {5}});
  AddDevice(erin_lid, erin_pn, 0);
  JID hosted_lid = Dev(erin_lid, 5);
  hosted_lid.server = std::string(kHostedLidServer);
  JID hosted_pn = Dev(erin_pn, 5);
  hosted_pn.server = std::string(kHostedPhoneServer);
  rig_.AddUserDevice(hosted_lid, hosted_pn);
  KnowGroup({kAliceLID, erin_lid, kBotLID});

  Result<SendResponse> r = Send(kGroup, Text("hosts stay out"));
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<Node> sent = relay_->messages();
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> addressed;
  for (const Node& to : sent[0].GetChildByTag("participants").GetChildren()) {
    addressed.push_back(to.AttrGetter().OptionalJIDOrEmpty("jid").String());
  }
  std::sort(addressed.begin(), addressed.end());
  EXPECT_EQ(addressed, (std::vector<std::string>{"777:9@lid", "888001:1@lid", "888001:2@lid",
                                                 "888001@lid", "888004@lid"}));
  EXPECT_EQ(LastText(relay_->Inbox(Dev(erin_lid, 0))), "hosts stay out");
  for (const Delivered& d : relay_->Inbox(hosted_lid)) EXPECT_FALSE(d.distribution);
}

// A peer message goes to our own phone only, category "peer".
TEST_F(SendTest, PeerMessageToOwnPhone) {
  auto phone = AddDevice(kBotLID, kBotPN, 0);
  E2E msg = BuildUnavailableMessageRequest(
      BuildMessageKey(kAliceLID, Dev(kAliceLID, 1), "3EB0ABC", device_->GetJID(), device_->GetLID()));
  Result<SendResponse> r = Await([this, msg]() -> awaitable<Result<SendResponse>> {
    Result<SendResponse> out = co_await client_->sender().SendPeerMessage(Ctx::Background(), msg);
    co_return out;
  });
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<Node> sent = relay_->messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].AttrGetter().OptionalString("category"), "peer");
  auto inbox = relay_->Inbox(Dev(kBotLID, 0));
  ASSERT_EQ(inbox.size(), 1u);
  ASSERT_TRUE(inbox[0].message) << inbox[0].message.error().Text();
  const auto& req = inbox[0].message->protocolmessage().peerdataoperationrequestmessage();
  ASSERT_EQ(req.placeholdermessageresendrequest_size(), 1);
  EXPECT_FALSE(req.placeholdermessageresendrequest(0).messagekey().fromme());
  EXPECT_EQ(req.placeholdermessageresendrequest(0).messagekey().id(), "3EB0ABC");
  EXPECT_TRUE(relay_->Inbox(Dev(kBotLID, 9)).empty());
}

// The recent-message cache keeps the last 256 sends.
TEST(RecentMessagesTest, RingOf256) {
  RecentMessages cache;
  for (int i = 0; i < 300; ++i) {
    cache.Add(kAliceLID, std::to_string(i), std::make_shared<const E2E>(Text(std::to_string(i))));
  }
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_EQ(cache.Get(kAliceLID, "43"), nullptr);
  ASSERT_NE(cache.Get(kAliceLID, "44"), nullptr);
  EXPECT_EQ(cache.Get(kAliceLID, "299")->conversation(), "299");
}

// Kinds, media types and edit attributes of a table of messages.
TEST(MessageKindTest, Table) {
  struct Case {
    std::function<void(E2E&)> fill;
    std::string type, media, edit;
  };
  std::vector<Case> cases = {
      {[](E2E& m) { m.set_conversation("x"); }, "text", "", ""},
      {[](E2E& m) { m.mutable_extendedtextmessage()->set_title("t"); }, "media", "url", ""},
      {[](E2E& m) { m.mutable_imagemessage(); }, "media", "image", ""},
      {[](E2E& m) { m.mutable_audiomessage()->set_ptt(true); }, "media", "ptt", ""},
      {[](E2E& m) { m.mutable_videomessage()->set_gifplayback(true); }, "media", "gif", ""},
      {[](E2E& m) { m.mutable_viewoncemessagev2()->mutable_message()->mutable_videomessage(); }, "media", "video", ""},
      {[](E2E& m) { m.mutable_reactionmessage(); }, "reaction", "", "7"},
      {[](E2E& m) { m.mutable_reactionmessage()->set_text("+"); }, "reaction", "", ""},
      {[](E2E& m) { m.mutable_pollupdatemessage(); }, "poll", "", ""},
      {[](E2E& m) {
         auto* pm = m.mutable_protocolmessage();
         pm->set_type(WAWebProtobufsE2E::ProtocolMessage::REVOKE);
         pm->mutable_key()->set_fromme(true);
       }, "text", "", "7"},
      {[](E2E& m) {
         auto* pm = m.mutable_protocolmessage();
         pm->set_type(WAWebProtobufsE2E::ProtocolMessage::REVOKE);
         pm->mutable_key()->set_fromme(false);
       }, "text", "", "8"},
      {[](E2E& m) {
         auto* pm = m.mutable_protocolmessage();
         pm->set_type(WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT);
         pm->mutable_key();
         pm->mutable_editedmessage()->set_conversation("new");
       }, "text", "", "1"},
      {[](E2E& m) { m.mutable_pininchatmessage(); }, "text", "", "2"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    E2E m;
    cases[i].fill(m);
    EXPECT_EQ(GetTypeFromMessage(m), cases[i].type) << i;
    EXPECT_EQ(GetMediaTypeFromMessage(m), cases[i].media) << i;
    EXPECT_EQ(GetEditAttribute(m), cases[i].edit) << i;
  }
}

}  // namespace
}  // namespace rw::client
