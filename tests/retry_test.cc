// Retries end to end, both ways, against the simulated service: the bot's
// retry receipts for what it cannot decrypt (and the sender's resend), and
// the bot's resends for the retry receipts of simulated devices.
//
// Accounts: the bot (phone 5511999, LID 777, device 7; its phone is device
// 0), Alice (LID 888001, device 0), Eve (LID 888009, device 0, in no group).

#include <gtest/gtest.h>

#include <source_location>
#include <stdexcept>
#include <thread>

#include "client/binary/attr_utility.h"
#include "client/client.h"
#include "client/groups/groups.h"
#include "client/proto/adv.pb.h"
#include "client/messaging/send_nodes.h"
#include "client/store/sqlstore/container.h"
#include "client/store/sqlstore/db.h"
#include "signal/ecc/curve.h"
#include "testing/fakeservice/directory.h"
#include "testing/fakeservice/messages.h"
#include "testing/fakeservice/user.h"
#include "testing/harness/client_rig.h"

namespace rw::client {
namespace {

using binary::Node;
using binary::Nodes;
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
const JID kEvePN = J("5550009@s.whatsapp.net");
const JID kEveLID = J("888009@lid");
const JID kGroup = J("120363001@g.us");

E2E Text(std::string text) {
  E2E m;
  m.set_conversation(std::move(text));
  return m;
}

std::string Attr(const Node& n, std::string_view key) {
  const binary::AttrValue* v = n.attrs.Find(key);
  return v ? v->ToString() : std::string("-");
}

const Node* Child(const Node& n, std::string_view tag) {
  for (const Node& c : n.GetChildren()) {
    if (c.tag == tag) return &c;
  }
  return nullptr;
}

Bytes ContentOf(const Node* n) {
  if (n == nullptr || n->ContentBytes() == nullptr) return {};
  return *n->ContentBytes();
}

// The id and text of each message the client raised.
std::string MessageLine(const events::Event& e) {
  auto* m = events::As<events::Message>(e);
  return m ? m->info.id + ":" + m->message->conversation() : std::string();
}

class RetryTest : public ::testing::Test {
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
    directory_->AddUser(DirectoryUser{.pn = kBotPN, .lid = kBotLID, .devices = {0, 7}});
    directory_->AddUser(DirectoryUser{.pn = kAlicePN, .lid = kAliceLID, .devices = {0}});
    directory_->AddUser(DirectoryUser{.pn = kEvePN, .lid = kEveLID, .devices = {0}});
    phone_ = AddDevice(kBotLID, kBotPN);
    alice_ = AddDevice(kAliceLID, kAlicePN);
    eve_ = AddDevice(kEveLID, kEvePN);
    relay_->SetGroup(kGroup, {kAliceLID, kBotLID});
  }

  // A client for `device_`, connected; `tune` sets its options first.
  void StartClient(std::function<void(Client&)> tune = {}) {
    client_ = rig_.StartClient({.device = device_, .tune = [tune](Client& c) {
      // The group's members, as if queried before.
      c.groups().cache().Put(
          kGroup, GroupMetaCacheEntry{.addressing_mode = "lid", .members = {kAliceLID, kBotLID}});
      if (tune) tune(c);
    }});
    conn_ = rig_.conn();
  }

  void StopClient() {
    if (!client_) return;
    client_.reset();
    conn_.reset();
    rig_.StopClient();
  }

  void TearDown() override { rig_.Close(); }

  std::shared_ptr<UserDevice> AddDevice(const JID& lid, const JID& pn) {
    return rig_.AddUserDevice(Dev(lid, 0), Dev(pn, 0), 1000 + lid.user.size());
  }

  Result<SendResponse> Send(JID to, E2E msg) {
    return Await([this, to, msg]() -> awaitable<Result<SendResponse>> {
      Result<SendResponse> r = co_await client_->SendMessage(Ctx::Background(), to, msg);
      co_return r;
    });
  }

  // The next ack or receipt the client sent.
  Node NextAnswer() {
    for (;;) {
      auto n = conn_->NextNode(5s);
      EXPECT_TRUE(n);
      if (!n) return Node{};
      if (n->tag == "ack" || n->tag == "receipt") return *n;
    }
  }
  std::string Seen(const Node& n) {
    return n.tag + " class=" + Attr(n, "class") + " id=" + Attr(n, "id") + " type=" + Attr(n, "type");
  }

  // The relay's stanzas with `id`, once there are at least `count` (or
  // after five seconds).
  std::vector<Node> Sent(const std::string& id, std::size_t count) {
    auto until = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      std::vector<Node> out;
      for (const Node& n : relay_->messages()) {
        if (Attr(n, "id") == id) out.push_back(n);
      }
      if (out.size() >= count || std::chrono::steady_clock::now() > until) return out;
      std::this_thread::sleep_for(5ms);
    }
  }

  bool WaitMessages(std::size_t count) { return rig_.events().WaitSize(count, 5s); }

  // Alice has a session with the bot, and the bot got her first message.
  void AliceTalksFirst() {
    auto bundle = OnIo([this] { return fakeservice::BundleOf(Ctx::Background(), *device_); });
    ASSERT_TRUE(bundle);
    ASSERT_FALSE(alice_->StartSession(Dev(kBotLID, 7), *bundle));
    auto first = alice_->DirectMessage(Dev(kBotLID, 7), "A0", Text("hi"));
    ASSERT_TRUE(first);
    ASSERT_FALSE(conn_->Send(*first));
    ASSERT_TRUE(WaitMessages(1));
    EXPECT_EQ(Seen(NextAnswer()), "receipt class=- id=A0 type=inactive");
  }

  testing::ClientRig rig_{{.relay = true, .lid = Dev(kBotLID, 7).String(), .start_client = false,
                           .summarize = MessageLine, .capture_log = true}};
  std::shared_ptr<UserDirectory> directory_ = rig_.directory();
  std::shared_ptr<MessageRelay> relay_ = rig_.relay();
  std::shared_ptr<testing::LogCapture> log_ = rig_.log();
  std::shared_ptr<store::sqlstore::DB> db_ = rig_.db();
  std::shared_ptr<store::sqlstore::Container> container_ = rig_.container();
  std::shared_ptr<store::Device> device_ = rig_.device();
  std::shared_ptr<Client> client_;
  std::shared_ptr<fakeservice::ChatConnection> conn_;
  std::shared_ptr<UserDevice> phone_, alice_, eve_;
};

// An undecryptable message: a first retry receipt without keys, a second
// with the bot's keys (each value checked against the stored keys), and the
// sender's resend over a session built from those keys is raised once.
TEST_F(RetryTest, UndecryptableMessageGetsRetryReceiptsAndTheResendIsRaisedOnce) {
  StartClient();
  AliceTalksFirst();
  const JID bot = Dev(kBotLID, 7);

  auto bad = alice_->UndecryptableMessage(bot, "M1");
  ASSERT_TRUE(bad);
  ASSERT_FALSE(conn_->Send(*bad));
  Node first = NextAnswer();
  EXPECT_EQ(Seen(first), "receipt class=- id=M1 type=retry");
  EXPECT_EQ(Attr(first, "to"), alice_->lid().String());
  ASSERT_NE(Child(first, "retry"), nullptr);
  EXPECT_EQ(Attr(*Child(first, "retry"), "count"), "1");
  EXPECT_EQ(Attr(*Child(first, "retry"), "id"), "M1");
  EXPECT_EQ(Attr(*Child(first, "retry"), "t"), Attr(*bad, "t"));
  EXPECT_EQ(Attr(*Child(first, "retry"), "v"), "1");
  const std::uint32_t reg = device_->registration_id;
  EXPECT_EQ(ContentOf(Child(first, "registration")),
            (Bytes{std::uint8_t(reg >> 24), std::uint8_t(reg >> 16), std::uint8_t(reg >> 8), std::uint8_t(reg)}));
  EXPECT_EQ(Child(first, "keys"), nullptr);
  EXPECT_EQ(Seen(NextAnswer()), "ack class=message id=M1 type=-");

  bad = alice_->UndecryptableMessage(bot, "M1");
  ASSERT_FALSE(conn_->Send(*bad));
  Node second = NextAnswer();
  EXPECT_EQ(Attr(*Child(second, "retry"), "count"), "2");
  const Node* keys = Child(second, "keys");
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(ContentOf(Child(*keys, "type")), Bytes{0x05});
  EXPECT_EQ(ContentOf(Child(*keys, "identity")),
            Bytes(device_->identity_key.pub.begin(), device_->identity_key.pub.end()));
  // The one-time prekey is stored under its id, with the public half sent.
  const Node* key = Child(*keys, "key");
  ASSERT_NE(key, nullptr);
  Bytes key_id = ContentOf(Child(*key, "id"));
  ASSERT_EQ(key_id.size(), 3u);
  const std::uint32_t id = (std::uint32_t(key_id[0]) << 16) | (std::uint32_t(key_id[1]) << 8) | key_id[2];
  auto stored = OnIo([&] { return device_->pre_keys->GetPreKey(Ctx::Background(), id).value(); });
  ASSERT_TRUE(stored);
  EXPECT_EQ(ContentOf(Child(*key, "value")), Bytes(stored->pub.begin(), stored->pub.end()));
  // The signed prekey verifies under the identity key.
  const Node* skey = Child(*keys, "skey");
  ASSERT_NE(skey, nullptr);
  const std::uint32_t sid = device_->signed_pre_key.key_id;
  EXPECT_EQ(ContentOf(Child(*skey, "id")), (Bytes{std::uint8_t(sid >> 16), std::uint8_t(sid >> 8), std::uint8_t(sid)}));
  Bytes spk = ContentOf(Child(*skey, "value"));
  Bytes serialized{0x05};
  serialized.insert(serialized.end(), spk.begin(), spk.end());
  EXPECT_TRUE(signal::ecc::VerifySignature(signal::ecc::DjbECPublicKey(device_->identity_key.pub), serialized,
                                           ContentOf(Child(*skey, "signature"))));
  WAAdv::ADVSignedDeviceIdentity account;
  Bytes account_bytes = ContentOf(Child(*keys, "device-identity"));
  ASSERT_TRUE(account.ParseFromArray(account_bytes.data(), static_cast<int>(account_bytes.size())));
  EXPECT_EQ(account.accountsignature(),
            std::string(device_->account->account_signature.begin(), device_->account->account_signature.end()));
  EXPECT_EQ(Seen(NextAnswer()), "ack class=message id=M1 type=-");

  // The sender starts over from the keys; the bot decrypts and raises M1 once.
  ASSERT_FALSE(alice_->DropSession(bot));
  ASSERT_FALSE(alice_->StartSessionFromRetryReceipt(bot, second));
  auto again = alice_->DirectMessage(bot, "M1", Text("again"));
  ASSERT_TRUE(again);
  EXPECT_EQ(Attr(again->GetChildren().front(), "type"), "pkmsg");
  ASSERT_FALSE(conn_->Send(*again));
  EXPECT_EQ(Seen(NextAnswer()), "receipt class=- id=M1 type=inactive");
  ASSERT_TRUE(WaitMessages(2));
  EXPECT_EQ(rig_.events().Lines(), (std::vector<std::string>{"A0:hi", "M1:again"}));

  // A stanza whose only enc says the sender retried twice: the first receipt
  // counts on from there and carries keys.
  auto counted = alice_->UndecryptableMessage(bot, "M2");
  ASSERT_TRUE(counted);
  std::get<Nodes>(counted->content).front().attrs.Set("count", std::string("2"));
  ASSERT_FALSE(conn_->Send(*counted));
  Node third = NextAnswer();
  EXPECT_EQ(Attr(*Child(third, "retry"), "count"), "3");
  EXPECT_NE(Child(third, "keys"), nullptr);
}

// A group message whose sender key we lack: the first receipt already
// carries keys.
TEST_F(RetryTest, MissingSenderKeyGetsKeysInTheFirstReceipt) {
  StartClient();
  auto group = alice_->GroupMessage(kGroup, "G1", Text("no key"));
  ASSERT_TRUE(group);
  ASSERT_FALSE(conn_->Send(*group));
  Node receipt = NextAnswer();
  EXPECT_EQ(Seen(receipt), "receipt class=- id=G1 type=retry");
  EXPECT_EQ(Attr(receipt, "participant"), alice_->lid().String());
  EXPECT_EQ(Attr(*Child(receipt, "retry"), "count"), "1");
  EXPECT_NE(Child(receipt, "keys"), nullptr);
}

// When the fresh prekey cannot be stored, the receipt goes without keys: a
// prekey the sender would use and we could not find is never handed out.
TEST_F(RetryTest, PrekeyThatCouldNotBeStoredIsNotHandedOut) {
  StartClient();
  AliceTalksFirst();
  ASSERT_FALSE(OnIo([this] {
    return db_->Exec("CREATE TRIGGER no_prekeys BEFORE INSERT ON quillwork_pre_keys "
                     "BEGIN SELECT RAISE(FAIL, 'prekeys are read-only'); END");
  }));
  for (int i = 1; i <= 2; ++i) {
    auto bad = alice_->UndecryptableMessage(Dev(kBotLID, 7), "M6");
    ASSERT_FALSE(conn_->Send(*bad));
    Node receipt = NextAnswer();
    EXPECT_EQ(Attr(*Child(receipt, "retry"), "count"), std::to_string(i));
    EXPECT_NE(Child(receipt, "registration"), nullptr);
    EXPECT_EQ(Child(receipt, "keys"), nullptr);
    EXPECT_EQ(Seen(NextAnswer()), "ack class=message id=M6 type=-");
  }
  EXPECT_TRUE(log_->Has("Failed to get prekey for retry receipt: "));
}

// Four retry receipts per message; the fifth undecryptable copy is only acked.
TEST_F(RetryTest, FifthRetryReceiptIsNotSent) {
  StartClient();
  AliceTalksFirst();
  for (int i = 1; i <= 5; ++i) {
    auto bad = alice_->UndecryptableMessage(Dev(kBotLID, 7), "M3");
    ASSERT_FALSE(conn_->Send(*bad));
    Node answer = NextAnswer();
    if (i <= 4) {
      EXPECT_EQ(Attr(*Child(answer, "retry"), "count"), std::to_string(i));
      answer = NextAnswer();
    }
    EXPECT_EQ(Seen(answer), "ack class=message id=M3 type=-") << i;
  }
}

// With automatic requests and no delay, our phone is asked for the message
// it could not decrypt, as a placeholder resend request.
TEST_F(RetryTest, PhoneIsAskedForAnUndecryptableMessage) {
  StartClient([](Client& c) {
    c.options().automatic_message_rerequest_from_phone = true;
    c.timings().phone_request_delay = 0ms;
  });
  AliceTalksFirst();
  auto bad = alice_->UndecryptableMessage(Dev(kBotLID, 7), "M4");
  ASSERT_FALSE(conn_->Send(*bad));
  std::vector<Node> sent;
  auto until = std::chrono::steady_clock::now() + 5s;
  while (relay_->Inbox(phone_->lid()).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  std::vector<Delivered> inbox = relay_->Inbox(phone_->lid());
  ASSERT_EQ(inbox.size(), 1u);
  ASSERT_TRUE(inbox[0].message) << inbox[0].message.error().Text();
  const auto& pm = inbox[0].message->protocolmessage();
  EXPECT_EQ(pm.type(), WAWebProtobufsE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  EXPECT_EQ(pm.peerdataoperationrequestmessage().peerdataoperationrequesttype(),
            WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND);
  ASSERT_EQ(pm.peerdataoperationrequestmessage().placeholdermessageresendrequest_size(), 1);
  const auto& key = pm.peerdataoperationrequestmessage().placeholdermessageresendrequest(0).messagekey();
  EXPECT_EQ(key.id(), "M4");
  EXPECT_FALSE(key.fromme());
  EXPECT_EQ(key.remotejid(), kAliceLID.String());
}

// A message that decrypts later cancels the waiting request to our phone.
TEST_F(RetryTest, LaterDecryptionCancelsThePhoneRequest) {
  StartClient([](Client& c) {
    c.options().automatic_message_rerequest_from_phone = true;
    c.timings().phone_request_delay = std::chrono::hours(1);
  });
  AliceTalksFirst();
  auto bad = alice_->UndecryptableMessage(Dev(kBotLID, 7), "M5");
  ASSERT_FALSE(conn_->Send(*bad));
  EXPECT_EQ(Seen(NextAnswer()), "receipt class=- id=M5 type=retry");
  auto good = alice_->DirectMessage(Dev(kBotLID, 7), "M5", Text("late"));
  ASSERT_FALSE(conn_->Send(*good));
  EXPECT_TRUE(log_->Wait("Cancelled delayed request for message M5 from phone"));
  EXPECT_TRUE(relay_->Inbox(phone_->lid()).empty());
}

// Resends: over the existing session for a plain receipt, over a new one
// from the device's keys, and in a group with our distribution message.
TEST_F(RetryTest, DevicesGetResendsTheyDecrypt) {
  StartClient();
  const JID alice = Dev(kAliceLID, 0);
  Result<SendResponse> dm = Send(kAliceLID, Text("hello"));
  ASSERT_TRUE(dm) << dm.error().Text();
  ASSERT_EQ(relay_->Inbox(alice).size(), 1u);
  // Alice answers, so the bot's session is no longer a pending prekey one.
  auto reply = alice_->DirectMessage(Dev(kBotLID, 7), "R0", Text("re"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(Attr(reply->GetChildren().front(), "type"), "msg");
  ASSERT_FALSE(conn_->Send(*reply));
  EXPECT_EQ(Seen(NextAnswer()), "receipt class=- id=R0 type=inactive");

  struct Case {
    std::string name;
    bool drop_session;
    bool keys;
    int count;
    std::string enc_type;
  };
  for (const Case& c : {Case{"existing session", false, false, 1, "msg"},
                        Case{"keys of a device that lost its session", true, true, 2, "pkmsg"}}) {
    SCOPED_TRACE(c.name);
    if (c.drop_session) {
      ASSERT_FALSE(alice_->DropSession(Dev(kBotLID, 7)));
    }
    std::size_t before = relay_->Inbox(alice).size();
    ASSERT_FALSE(conn_->Send(alice_->RetryReceipt({.id = dm->id, .count = c.count, .keys = c.keys})));
    EXPECT_EQ(Seen(NextAnswer()), "ack class=receipt id=" + dm->id + " type=retry");
    std::vector<Node> sent = Sent(dm->id, 1 + (before));
    ASSERT_EQ(sent.size(), before + 1);
    const Node& resend = sent.back();
    EXPECT_EQ(Attr(resend, "to"), alice.String());
    EXPECT_EQ(Attr(resend, "type"), "text");
    EXPECT_EQ(Attr(resend, "device_fanout"), "false");
    ASSERT_NE(Child(resend, "enc"), nullptr);
    EXPECT_EQ(Attr(*Child(resend, "enc"), "count"), std::to_string(c.count));
    EXPECT_EQ(Attr(*Child(resend, "enc"), "type"), c.enc_type);
    EXPECT_EQ(Child(resend, "device-identity") != nullptr, c.enc_type == "pkmsg");
    std::vector<Delivered> inbox = relay_->Inbox(alice);
    ASSERT_EQ(inbox.size(), before + 1);
    ASSERT_TRUE(inbox.back().message) << inbox.back().message.error().Text();
    EXPECT_EQ(inbox.back().message->conversation(), "hello");
  }

  Result<SendResponse> group = Send(kGroup, Text("group hello"));
  ASSERT_TRUE(group) << group.error().Text();
  ASSERT_FALSE(conn_->Send(alice_->RetryReceipt({.id = group->id, .group = kGroup})));
  std::vector<Node> sent = Sent(group->id, 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Attr(sent[1], "to"), kGroup.String());
  EXPECT_EQ(Attr(sent[1], "participant"), alice.String());
  EXPECT_EQ(Attr(sent[1], "device_fanout"), "-");
  std::vector<Delivered> inbox = relay_->Inbox(alice);
  ASSERT_TRUE(inbox.back().message) << inbox.back().message.error().Text();
  EXPECT_TRUE(inbox.back().distribution);
  EXPECT_EQ(inbox.back().message->conversation(), "group hello");
}

// A device that lost its session asks by its phone number, with keys, and
// its LID is known: the resend is a prekey message from those keys that it
// decrypts, and the session it starts is the LID's, which the next send uses.
TEST_F(RetryTest, ReceiptWithKeysFromAPhoneNumberIsAnsweredOverTheLIDSession) {
  StartClient();
  const JID alice = Dev(kAliceLID, 0);
  ASSERT_FALSE(OnIo([this] {
    return device_->lids->PutLIDMapping(Ctx::Background(), kAliceLID, kAlicePN);
  }));
  Result<SendResponse> dm = Send(kAliceLID, Text("hello"));
  ASSERT_TRUE(dm) << dm.error().Text();
  ASSERT_EQ(relay_->Inbox(alice).size(), 1u);
  ASSERT_FALSE(alice_->DropSession(Dev(kBotLID, 7)));

  Node receipt = alice_->RetryReceipt({.id = dm->id, .count = 2, .keys = true, .from_pn = true});
  ASSERT_EQ(Attr(receipt, "from"), kAlicePN.String());
  ASSERT_FALSE(conn_->Send(receipt));
  EXPECT_EQ(Seen(NextAnswer()), "ack class=receipt id=" + dm->id + " type=retry");
  std::vector<Node> sent = Sent(dm->id, 2);
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_NE(Child(sent[1], "enc"), nullptr);
  EXPECT_EQ(Attr(*Child(sent[1], "enc"), "type"), "pkmsg");
  std::vector<Delivered> inbox = relay_->Inbox(alice);
  ASSERT_EQ(inbox.size(), 2u);
  ASSERT_TRUE(inbox.back().message) << inbox.back().message.error().Text();
  EXPECT_EQ(inbox.back().message->conversation(), "hello");

  Result<SendResponse> next = Send(kAliceLID, Text("and then"));
  ASSERT_TRUE(next) << next.error().Text();
  inbox = relay_->Inbox(alice);
  ASSERT_EQ(inbox.size(), 3u);
  ASSERT_TRUE(inbox.back().message) << inbox.back().message.error().Text();
  EXPECT_EQ(inbox.back().message->conversation(), "and then");
}

// A device without a session on our side and no keys in its receipt: the
// bot fetches its bundle and resends as a prekey message.
TEST_F(RetryTest, ReceiptWithoutKeysFromDeviceWithoutSessionFetchesPrekeys) {
  StartClient();
  const JID alice = Dev(kAliceLID, 0);
  Result<SendResponse> dm = Send(kAliceLID, Text("hello"));
  ASSERT_TRUE(dm) << dm.error().Text();
  EXPECT_FALSE(OnIo([&] { return device_->sessions->DeleteSession(Ctx::Background(), alice.SignalAddressString()); }));
  ASSERT_FALSE(alice_->DropSession(Dev(kBotLID, 7)));
  ASSERT_FALSE(conn_->Send(alice_->RetryReceipt({.id = dm->id})));
  std::vector<Node> sent = Sent(dm->id, 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Attr(*Child(sent[1], "enc"), "type"), "pkmsg");
  std::vector<Delivered> inbox = relay_->Inbox(alice);
  ASSERT_TRUE(inbox.back().message) << inbox.back().message.error().Text();
  EXPECT_EQ(inbox.back().message->conversation(), "hello");
}

// Nine answers per device and message within the hour; the tenth receipt is
// acked and dropped.
TEST_F(RetryTest, TenthIncomingRetryIsDropped) {
  StartClient();
  Result<SendResponse> dm = Send(kAliceLID, Text("hello"));
  ASSERT_TRUE(dm) << dm.error().Text();
  Result<SendResponse> other = Send(kAliceLID, Text("other"));
  ASSERT_TRUE(other) << other.error().Text();
  // Nine at once: each resend is encrypted under the device's session lock
  // in turn, so the device decrypts every one.
  for (int i = 1; i <= 9; ++i) ASSERT_FALSE(conn_->Send(alice_->RetryReceipt({.id = dm->id})));
  ASSERT_EQ(Sent(dm->id, 10).size(), 10u);
  std::vector<Delivered> inbox = relay_->Inbox(Dev(kAliceLID, 0));
  ASSERT_EQ(inbox.size(), 11u);
  for (const Delivered& d : inbox) EXPECT_TRUE(d.message) << d.message.error().Text();
  ASSERT_FALSE(conn_->Send(alice_->RetryReceipt({.id = dm->id})));
  EXPECT_TRUE(log_->Wait("Dropping retry request from 888001@lid for " + dm->id + ": internal retry counter is 10"))
      << log_->Matching("retry");
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(Seen(NextAnswer()), "ack class=receipt id=" + dm->id + " type=retry") << i;
  }
  // A later receipt is still answered, and nothing more went out for the first.
  ASSERT_FALSE(conn_->Send(alice_->RetryReceipt({.id = other->id})));
  ASSERT_EQ(Sent(other->id, 2).size(), 2u);
  EXPECT_EQ(Sent(dm->id, 0).size(), 10u);
}

// With the retry store, a new client over the same database answers a
// retry receipt for a message the previous one sent.
TEST_F(RetryTest, RestartedClientAnswersFromTheRetryStore) {
  auto tune = [](Client& c) { c.options().use_retry_message_store = true; };
  StartClient(tune);
  Result<SendResponse> dm = Send(kAliceLID, Text("before restart"));
  ASSERT_TRUE(dm) << dm.error().Text();
  StopClient();
  OnIo([this] {
    device_ = container_->GetDevice(Ctx::Background(), Dev(kBotPN, 7)).value();
    return 0;
  });
  StartClient(tune);
  std::size_t before = relay_->Inbox(Dev(kAliceLID, 0)).size();
  ASSERT_FALSE(conn_->Send(alice_->RetryReceipt({.id = dm->id})));
  EXPECT_EQ(Seen(NextAnswer()), "ack class=receipt id=" + dm->id + " type=retry");
  ASSERT_EQ(Sent(dm->id, 2).size(), 2u);
  std::vector<Delivered> inbox = relay_->Inbox(Dev(kAliceLID, 0));
  ASSERT_EQ(inbox.size(), before + 1);
  ASSERT_TRUE(inbox.back().message) << inbox.back().message.error().Text();
  EXPECT_EQ(inbox.back().message->conversation(), "before restart");
}

// Malformed or unanswerable retry receipts: each is acked, nothing is
// resent, and the connection stays for the next good one.
TEST_F(RetryTest, RefusedRetryReceiptsAreAckedAndResendNothing) {
  StartClient();
  Result<SendResponse> dm = Send(kAliceLID, Text("hello"));
  ASSERT_TRUE(dm) << dm.error().Text();
  Result<SendResponse> group = Send(kGroup, Text("group hello"));
  ASSERT_TRUE(group) << group.error().Text();
  const std::size_t sent_before = relay_->messages().size();

  auto base = [&] { return alice_->RetryReceipt({.id = dm->id, .keys = true}); };
  auto retry_of = [](Node& n) -> Node& {
    for (Node& c : std::get<Nodes>(n.content)) {
      if (c.tag == "retry") return c;
    }
    throw std::runtime_error("no retry child");
  };
  auto keys_child = [](Node& n, std::string_view tag) -> Node& {
    for (Node& c : std::get<Nodes>(n.content)) {
      if (c.tag != "keys") continue;
      for (Node& k : std::get<Nodes>(c.content)) {
        if (k.tag == tag) return k;
      }
    }
    throw std::runtime_error("no such keys child");
  };
  auto without_retry_attr = [&](std::string_view name) {
    Node n = base();
    Node& r = retry_of(n);
    binary::Attrs kept;
    for (const auto& [k, v] : r.attrs) {
      if (k != name) kept.Set(k, v);
    }
    r.attrs = kept;
    return n;
  };
  struct Case {
    std::string name;
    std::function<Node()> make;
    std::string logged;  // in the line "Failed to handle retry receipt ..."
  };
  const std::string dm_id = dm->id;
  std::vector<Case> cases = {
      {"no retry child",
       [&] {
         Node n = base();
         std::get<Nodes>(n.content).erase(std::get<Nodes>(n.content).begin());
         return n;
       },
       "missing <retry> element in retry receipt"},
      {"bad count",
       [&] {
         Node n = base();
         retry_of(n).attrs.Set("count", std::string("many"));
         return n;
       },
       "failed to parse int in attribute 'count'"},
      {"no t", [&] { return without_retry_attr("t"); },
       "didn't find required attribute 't'"},
      {"no id", [&] { return without_retry_attr("id"); },
       "didn't find required attribute 'id'"},
      {"unknown message id", [&] { return alice_->RetryReceipt({.id = "3EB0UNKNOWN"}); },
       "couldn't find message 3EB0UNKNOWN"},
      {"short registration",
       [&] {
         Node n = base();
         std::get<Nodes>(n.content)[1].content = Bytes{1, 2, 3};
         return n;
       },
       "failed to read prekey bundle in retry receipt: invalid registration ID in prekey response"},
      {"short identity",
       [&] {
         Node n = base();
         keys_child(n, "identity").content = Bytes(31, 7);
         return n;
       },
       "failed to read prekey bundle in retry receipt: invalid identity key in prekey response"},
      {"signed prekey without signature",
       [&] {
         Node n = base();
         Node& skey = keys_child(n, "skey");
         std::get<Nodes>(skey.content).pop_back();
         return n;
       },
       "invalid signed prekey in prekey response: prekey node doesn't contain signature tag"},
      {"another user's message", [&] { return eve_->RetryReceipt({.id = dm_id}); },
       "from 888009@lid: couldn't find message " + dm_id},
      {"group sender not a participant", [&] { return eve_->RetryReceipt({.id = group->id, .group = kGroup}); },
       "888009@lid is not a participant of 120363001@g.us"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node receipt = c.make();
    ASSERT_FALSE(conn_->Send(receipt));
    EXPECT_EQ(Seen(NextAnswer()), "ack class=receipt id=" + Attr(receipt, "id") + " type=retry");
    EXPECT_TRUE(log_->Wait(c.logged)) << c.logged << "\n" << log_->Matching("retry");
  }
  // A good receipt after all of them is answered; it is the only resend.
  ASSERT_FALSE(conn_->Send(alice_->RetryReceipt({.id = dm->id})));
  ASSERT_EQ(Sent(dm->id, 2).size(), 2u);
  EXPECT_EQ(relay_->messages().size(), sent_before + 1);
  EXPECT_TRUE(OnIo([this] { return client_->IsConnected(); }));
}

}  // namespace
}  // namespace rw::client
