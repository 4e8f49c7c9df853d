// Message receive end to end: simulated users with their own Signal state
// send to the client through the simulated chat service over a loopback
// WebSocket; the test checks the events raised and the acks and receipts the
// service sees for each case.
//
// | case                               | service sees                          | event                  |
// |------------------------------------|---------------------------------------|------------------------|
// | pkmsg, then msg                    | delivery receipt ("inactive") each    | Message                |
// | group pkmsg(SKDM) + skmsg          | one receipt to the group, participant | Message x2             |
// | the same from a phone-number group | as above; sender key under the LID    | Message x2             |
// | a bot's msmsg (answer, edits)      | delivery receipt                      | Message                |
// | own message from our other device  | receipt type "sender"                 | Message                |
// | undecryptable msg                  | retry receipt, ack                    | UndecryptableMessage   |
// | duplicate msg                      | receipt again                         | none                   |
// | unparsable stanza                  | ack error 487                         | none                   |
// | no enc child                       | ack error 488                         | none                   |
// | decrypted protobuf does not parse  | ack error 491                         | none                   |
// | bad padding                        | retry receipt, ack; session unchanged | UndecryptableMessage   |
// | forged pkmsg under a new identity  | retry receipt, ack; nothing changed   | UndecryptableMessage   |
// | incoming read receipt with a list  | ack type "read"                       | Receipt (3 ids)        |

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/ranges.h>

#include <algorithm>
#include <future>
#include <random>
#include <source_location>
#include <utility>

#include "client/binary/decoder.h"
#include "client/binary/encoder.h"
#include "client/client.h"
#include "client/messaging/message_nodes.h"
#include "client/users/presence.h"
#include "client/util/gcmutil.h"
#include "client/proto/e2e.pb.h"
#include "client/store/device.h"
#include "signal/kdf/hkdf.h"
#include "signal/protocol/signal_address.h"
#include "signal/session/session_cipher.h"
#include "testing/fakeservice/chat_server.h"
#include "testing/fakeservice/directory.h"
#include "testing/fakeservice/user.h"
#include "testing/harness/client_rig.h"

namespace rw::client {
namespace {

using binary::Node;
using binary::Nodes;
using fakeservice::ChatConnection;
using fakeservice::UserDevice;
using namespace std::chrono_literals;
using E2E = WAWebProtobufsE2E::Message;

JID J(std::string_view text) { return ParseJID(text).value(); }

const JID kBotPN = J("5511999:7@s.whatsapp.net");
const JID kBotLID = J("777000:7@lid");
const JID kGroup = J("120363000@g.us");
using events::Time;

std::string Attr(const Node& n, std::string_view key) {
  const binary::AttrValue* v = n.attrs.Find(key);
  return v ? v->ToString() : std::string("-");
}

// "receipt id=M1 type=- participant=-" and the like, for the table.
std::string Seen(const Node& n) {
  if (n.tag == "ack") {
    return fmt::format("ack class={} id={} error={}", Attr(n, "class"), Attr(n, "id"), Attr(n, "error"));
  }
  if (n.tag == "receipt") {
    return fmt::format("receipt id={} type={} participant={}", Attr(n, "id"), Attr(n, "type"),
                       Attr(n, "participant"));
  }
  return n.tag;
}

std::string Summarize(const events::Event& e) {
  if (auto* m = events::As<events::Message>(e)) {
    std::string text = m->message->conversation();
    if (m->message->has_extendedtextmessage()) text = m->message->extendedtextmessage().text();
    return fmt::format("Message {} from={} group={} me={} text={} eph={} quoted={}", m->info.id,
                       m->info.source.sender, m->info.source.is_group, m->info.source.is_from_me, text,
                       m->is_ephemeral,
                       m->message->extendedtextmessage().contextinfo().stanzaid());
  }
  if (auto* u = events::As<events::UndecryptableMessage>(e)) {
    return fmt::format("Undecryptable {} unavailable={}", u->info.id, u->is_unavailable);
  }
  if (auto* i = events::As<events::IdentityChange>(e)) {
    return fmt::format("IdentityChange {} implicit={}", i->jid, i->implicit);
  }
  if (auto* r = events::As<events::Receipt>(e)) {
    return fmt::format("Receipt {} type={}", fmt::join(r->message_ids, ","), r->type.value);
  }
  return {};  // the connection events are not recorded
}

E2E Text(std::string text) {
  E2E m;
  m.set_conversation(std::move(text));
  return m;
}

class ReceiveTest : public ::testing::Test {
 protected:
  template <class F>
  auto OnIo(F f, std::source_location where = std::source_location::current()) {
    return rig_.OnIo(std::move(f), 10s, where);
  }

  void TearDown() override { rig_.Close(); }

  void StartClient(std::function<void(Client&)> tune = {}) {
    client_ = rig_.StartClient({.tune = [this, tune](Client& c) {
      c.AddEventHandlerWithSuccessStatus([this](const events::Event& e) {
        return !fail_next_message_ || !events::As<events::Message>(e) || !std::exchange(fail_next_message_, false);
      });
      if (tune) tune(c);
    }});
    conn_ = rig_.conn();
  }

  // The acks and receipts the service got within `limit` (other stanzas are
  // left out).
  std::vector<std::string> Answers(std::chrono::milliseconds limit = 600ms) {
    std::vector<std::string> out;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      auto n = conn_->NextNode(left);
      if (!n) break;
      if (n->tag == "ack" || n->tag == "receipt") out.push_back(Seen(*n));
    }
    return out;
  }
  Node NextAnswer() {
    for (;;) {
      auto n = conn_->NextNode(5s);
      EXPECT_TRUE(n);
      if (!n) return Node{};
      if (n->tag == "ack" || n->tag == "receipt") return *n;
    }
  }

  bool WaitEvents(std::size_t count, std::chrono::milliseconds limit = 5s) {
    return rig_.events().WaitSize(count, limit);
  }
  std::vector<std::string> Events() { return rig_.events().Lines(); }
  void ClearEvents() { rig_.events().Clear(); }

  // The bot's bundle as the service would hand it to a user.
  signal::prekey::Bundle BotBundle() {
    return OnIo([this] { return fakeservice::BundleOf(Ctx::Background(), *device_).value(); });
  }
  std::optional<Bytes> StoredSession(const JID& jid) {
    return OnIo([&] { return device_->sessions->GetSession(Ctx::Background(), jid.SignalAddressString()).value(); });
  }
  // The bot answers `user` once over the stored session, as its send would,
  // so that the user's next messages are normal messages.
  void BotAnswers(UserDevice& user) {
    auto sent = OnIo([&] {
      signal::session::Cipher cipher(signal::session::Builder(*device_, user.lid().SignalAddress()));
      Bytes padded{'o', 'k', 1};
      return cipher.Encrypt(Ctx::Background(), padded);
    });
    ASSERT_TRUE(sent) << sent.error().Text();
    auto plain = user.Decrypt(kBotLID, sent->Type() == signal::protocol::kPreKeyType ? "pkmsg" : "msg",
                              sent->Serialize());
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ(*plain, (Bytes{'o', 'k'}));
  }

  testing::ClientRig rig_{{.lid = kBotLID.String(), .start_client = false, .summarize = Summarize}};
  asio::io_context& io_ = rig_.io();
  fakeservice::ChatServer* server_ = rig_.server();
  std::shared_ptr<store::Device> device_ = rig_.device();
  std::shared_ptr<Client> client_;
  std::shared_ptr<ChatConnection> conn_;
  bool fail_next_message_ = false;  // read and cleared on the io thread
};

TEST_F(ReceiveTest, PrekeyThenNormalMessageThenDuplicate) {
  StartClient();
  UserDevice alice(J("456:3@lid"), J("123:3@s.whatsapp.net"));
  ASSERT_FALSE(alice.StartSession(kBotLID, BotBundle()));

  auto first = alice.DirectMessage(kBotLID, "M1", Text("hello"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetChildren()[0].attrs.Find("type")->ToString(), "pkmsg");
  ASSERT_FALSE(conn_->Send(*first));
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_EQ(Events()[0], "Message M1 from=456:3@lid group=false me=false text=hello eph=false quoted=");
  EXPECT_EQ(NextAnswer().String(),
            (Node{"receipt", {{"id", std::string("M1")}, {"to", J("456:3@lid")}, {"type", std::string("inactive")}}, {}})
                .String());

  // The LID-phone pair of the sender was learnt.
  EXPECT_EQ(OnIo([&] { return device_->lids->GetPNForLID(Ctx::Background(), J("456@lid")).value(); }),
            J("123@s.whatsapp.net"));

  BotAnswers(alice);
  E2E quoted;
  quoted.mutable_ephemeralmessage()->mutable_message()->mutable_extendedtextmessage()->set_text("re");
  auto* ctx_info = quoted.mutable_ephemeralmessage()->mutable_message()->mutable_extendedtextmessage()->mutable_contextinfo();
  ctx_info->set_stanzaid("M1");
  ctx_info->set_expiration(86400);
  auto second = alice.DirectMessage(kBotLID, "M2", quoted);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->GetChildren()[0].attrs.Find("type")->ToString(), "msg");
  ASSERT_FALSE(conn_->Send(*second));
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(Events()[1], "Message M2 from=456:3@lid group=false me=false text=re eph=true quoted=M1");
  EXPECT_EQ(Seen(NextAnswer()), "receipt id=M2 type=inactive participant=-");

  // The same stanza again: the old counter is logged and skipped, and the
  // server still gets its receipt.
  std::optional<Bytes> before = StoredSession(alice.lid());
  ASSERT_FALSE(conn_->Send(*second));
  EXPECT_EQ(Seen(NextAnswer()), "receipt id=M2 type=inactive participant=-");
  EXPECT_EQ(Events().size(), 2u);
  EXPECT_EQ(StoredSession(alice.lid()), before);
}

// The flag that says whether this device was marked available has one
// owner: after a presence "available" delivery receipts go without a type,
// after any other presence they say "inactive" again.
TEST_F(ReceiveTest, DeliveryReceiptsArePlainWhileMarkedAvailable) {
  StartClient();
  OnIo([this] {
    device_->push_name = "Harbor Bot";
    return 0;
  });
  auto presence = [this](std::string state) {
    auto done = asio::co_spawn(
        io_, [this, state]() -> awaitable<Error> {
          co_return co_await client_->presence().SendPresence(Ctx::Background(), state);
        },
        asio::use_future);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    ASSERT_FALSE(done.get());
  };
  UserDevice alice(J("456:3@lid"), J("123:3@s.whatsapp.net"));
  ASSERT_FALSE(alice.StartSession(kBotLID, BotBundle()));

  presence("available");
  auto first = alice.DirectMessage(kBotLID, "A1", Text("hello"));
  ASSERT_TRUE(first);
  ASSERT_FALSE(conn_->Send(*first));
  EXPECT_EQ(Seen(NextAnswer()), "receipt id=A1 type=- participant=-");

  presence("unavailable");
  auto second = alice.DirectMessage(kBotLID, "A2", Text("again"));
  ASSERT_TRUE(second);
  ASSERT_FALSE(conn_->Send(*second));
  EXPECT_EQ(Seen(NextAnswer()), "receipt id=A2 type=inactive participant=-");
}

TEST_F(ReceiveTest, GroupMessageAfterSenderKeyDistribution) {
  StartClient();
  UserDevice bob(J("458:1@lid"), J("125:1@s.whatsapp.net"));
  ASSERT_FALSE(bob.StartSession(kBotLID, BotBundle()));
  auto stanza = bob.GroupMessage(kGroup, "G1", Text("to all"), &kBotLID);
  ASSERT_TRUE(stanza);
  ASSERT_FALSE(conn_->Send(*stanza));
  ASSERT_TRUE(WaitEvents(2));
  auto events = Events();
  EXPECT_EQ(events[0], "Message G1 from=458:1@lid group=true me=false text= eph=false quoted=");
  EXPECT_EQ(events[1], "Message G1 from=458:1@lid group=true me=false text=to all eph=false quoted=");
  Node receipt = NextAnswer();
  EXPECT_EQ(Seen(receipt), "receipt id=G1 type=inactive participant=458:1@lid");
  EXPECT_EQ(Attr(receipt, "to"), kGroup.String()) << "a group message's receipt goes to the group";

  // A later group message needs only the sender key.
  auto later = bob.GroupMessage(kGroup, "G2", Text("again"));
  ASSERT_TRUE(later);
  ASSERT_FALSE(conn_->Send(*later));
  ASSERT_TRUE(WaitEvents(3));
  EXPECT_EQ(Events()[2], "Message G2 from=458:1@lid group=true me=false text=again eph=false quoted=");
  EXPECT_EQ(Seen(NextAnswer()), "receipt id=G2 type=inactive participant=458:1@lid");

  // A sender we have no key of: undecryptable, unavailable, retry receipt.
  UserDevice carol(J("459:1@lid"), J("126:1@s.whatsapp.net"));
  auto unknown = carol.GroupMessage(kGroup, "G3", Text("who"));
  ASSERT_TRUE(unknown);
  ASSERT_FALSE(conn_->Send(*unknown));
  ASSERT_TRUE(WaitEvents(4));
  EXPECT_EQ(Events()[3], "Undecryptable G3 unavailable=true");
  auto answers = Answers();
  EXPECT_EQ(answers, (std::vector<std::string>{"receipt id=G3 type=retry participant=459:1@lid",
                                               "ack class=message id=G3 error=-"}));
}

// A group that addresses its members by phone number: the distribution
// message and the group text of one stanza decrypt, the receipt goes to the
// group with the sender's number as participant, and the sender key is kept
// under the sender's LID, whether the stanza names it or the LID map knows it.
TEST_F(ReceiveTest, PhoneNumberAddressedGroupKeepsTheSenderKeyUnderTheLID) {
  StartClient();
  struct Case {
    const char* name;
    JID lid, pn;
    bool stanza_names_lid;
  };
  const Case cases[] = {
      {"participant_lid in the stanza", J("460:2@lid"), J("127:2@s.whatsapp.net"), true},
      {"LID from the map", J("461:4@lid"), J("128:4@s.whatsapp.net"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearEvents();
    if (!c.stanza_names_lid) {
      ASSERT_FALSE(OnIo([&] {
        return device_->lids->PutLIDMapping(Ctx::Background(), c.lid.ToNonAD(), c.pn.ToNonAD());
      }));
    }
    UserDevice carol(c.lid, c.pn);
    ASSERT_FALSE(carol.StartSession(kBotLID, BotBundle()));
    const std::string id = c.stanza_names_lid ? "P1" : "P2";
    auto stanza = carol.GroupMessage(kGroup, id, Text("by number"), &kBotLID, /*from_pn=*/true);
    ASSERT_TRUE(stanza);
    if (!c.stanza_names_lid) {
      ASSERT_TRUE(stanza->attrs.Erase("participant_lid"));
    }
    ASSERT_FALSE(conn_->Send(*stanza));
    ASSERT_TRUE(WaitEvents(2));
    EXPECT_EQ(Events()[1], fmt::format("Message {} from={} group=true me=false text=by number "
                                       "eph=false quoted=",
                                       id, c.pn));
    Node receipt = NextAnswer();
    EXPECT_EQ(Seen(receipt), fmt::format("receipt id={} type=inactive participant={}", id, c.pn));
    EXPECT_EQ(Attr(receipt, "to"), kGroup.String());

    auto [under_lid, under_pn] = OnIo([&] {
      auto load = [&](const JID& who) {
        signal::protocol::SenderKeyName name(kGroup.String(), who.SignalAddress());
        return device_->LoadSenderKeyBytes(Ctx::Background(), name).value_or(std::nullopt);
      };
      return std::make_pair(load(c.lid), load(c.pn));
    });
    EXPECT_TRUE(under_lid.has_value());
    EXPECT_FALSE(under_pn.has_value());

    // The next message of the sender needs only that key.
    auto later = carol.GroupMessage(kGroup, id + "b", Text("again"), nullptr, /*from_pn=*/true);
    ASSERT_TRUE(later);
    if (!c.stanza_names_lid) {
      ASSERT_TRUE(later->attrs.Erase("participant_lid"));
    }
    ASSERT_FALSE(conn_->Send(*later));
    ASSERT_TRUE(WaitEvents(3));
    EXPECT_EQ(Events()[2], fmt::format("Message {}b from={} group=true me=false text=again "
                                       "eph=false quoted=",
                                       id, c.pn));
    EXPECT_EQ(Seen(NextAnswer()),
              fmt::format("receipt id={}b type=inactive participant={}", id, c.pn));
  }
}

// A bot's answer ("msmsg") is sealed with the secret of our prompt, which
// its <meta target_id> names; the key is bound to the answer's own id, or,
// for an edit of an answer, to the id of the answer it edits. An answer to
// a prompt whose secret we do not have is refused with ack 495.
TEST_F(ReceiveTest, BotAnswersOpenWithTheSecretOfThePromptTheyAnswer) {
  StartClient();
  const JID bot = J("867051314767696@bot");
  const Bytes secret(32, 0x5a);
  // Stored as a send stores the secret of the message it sends.
  ASSERT_FALSE(OnIo([&] {
    return device_->msg_secrets->PutMessageSecret(Ctx::Background(), bot, kBotLID, "PROMPT1",
                                                  secret);
  }));
  struct Case {
    const char* name;
    std::string id;
    std::string edit, edit_target;  // the <bot> child; none when `edit` is empty
    std::string prompt;             // <meta target_id>
    std::string seen;               // event, else the ack
  };
  const Case cases[] = {
      {"the answer", "B1", "", "", "PROMPT1",
       "Message B1 from=867051314767696@bot group=false me=false text=the answer eph=false "
       "quoted="},
      {"an edit of the answer", "B2", "inner", "B1", "PROMPT1",
       "Message B2 from=867051314767696@bot group=false me=false text=an edit of the answer "
       "eph=false quoted="},
      {"the last edit", "B3", "last", "B1", "PROMPT1",
       "Message B3 from=867051314767696@bot group=false me=false text=the last edit eph=false "
       "quoted="},
      {"a prompt we never sent", "B4", "", "", "PROMPT9", "ack class=message id=B4 error=495"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearEvents();
    Result<Bytes> key0 = signal::kdf::DeriveSecrets(secret, {}, AsBytes("Bot Message"), 32);
    ASSERT_TRUE(key0);
    const std::string& bound_to = c.edit.empty() ? c.id : c.edit_target;
    MessageSecretKeys keys = MessageSecretKey("", kBotLID, bot, bound_to, *key0);
    const Bytes iv(12, 0x07);
    Result<Bytes> sealed = gcmutil::Encrypt(keys.key, iv, AsBytes(Text(c.name).SerializeAsString()),
                                            keys.additional_data);
    ASSERT_TRUE(sealed);
    WAWebProtobufsE2E::MessageSecretMessage msm;
    msm.set_version(1);
    msm.set_enciv(std::string(iv.begin(), iv.end()));
    msm.set_encpayload(std::string(sealed->begin(), sealed->end()));
    Nodes children;
    if (!c.edit.empty()) {
      children.push_back(Node{"bot",
                              {{"edit", c.edit},
                               {"edit_target_id", c.edit_target},
                               {"sender_timestamp_ms", std::string("1765000000000")}},
                              {}});
    }
    children.push_back(Node{"meta", {{"target_id", c.prompt}}, {}});
    children.push_back(Node{"enc", {{"v", std::string("2")}, {"type", std::string("msmsg")}},
                            ToBytes(msm.SerializeAsString())});
    ASSERT_FALSE(conn_->Send(Node{"message",
                                  {{"from", bot},
                                   {"id", c.id},
                                   {"t", std::string("1765000000")},
                                   {"type", std::string("text")}},
                                  std::move(children)}));
    if (c.seen.starts_with("ack")) {
      EXPECT_EQ(Seen(NextAnswer()), c.seen);
      ASSERT_TRUE(WaitEvents(1));
      EXPECT_EQ(Events()[0], "Undecryptable " + c.id + " unavailable=false");
    } else {
      ASSERT_TRUE(WaitEvents(1));
      EXPECT_EQ(Events()[0], c.seen);
      EXPECT_EQ(Seen(NextAnswer()), "receipt id=" + c.id + " type=inactive participant=-");
    }
  }
}

TEST_F(ReceiveTest, OwnMessageFromAnotherDevice) {
  StartClient();
  UserDevice phone(J("777000:0@lid"), J("5511999:0@s.whatsapp.net"));
  ASSERT_FALSE(phone.StartSession(kBotLID, BotBundle()));
  E2E sent;
  sent.mutable_devicesentmessage()->set_destinationjid("123@s.whatsapp.net");
  sent.mutable_devicesentmessage()->mutable_message()->set_conversation("from my phone");
  auto stanza = phone.DirectMessage(kBotLID, "O1", sent, /*from_pn=*/true);
  ASSERT_TRUE(stanza);
  stanza->attrs.Set("recipient", J("123@s.whatsapp.net"));
  ASSERT_FALSE(conn_->Send(*stanza));
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_EQ(Events()[0], "Message O1 from=5511999@s.whatsapp.net group=false me=true text=from my phone eph=false quoted=");
  EXPECT_EQ(Seen(NextAnswer()), "receipt id=O1 type=sender participant=-");
}

TEST_F(ReceiveTest, BadInputEndsInTheDocumentedAnswers) {
  StartClient();
  UserDevice alice(J("456:3@lid"), J("123:3@s.whatsapp.net"));
  ASSERT_FALSE(alice.StartSession(kBotLID, BotBundle()));
  auto first = alice.DirectMessage(kBotLID, "M1", Text("hello"));
  ASSERT_FALSE(conn_->Send(*first));
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_EQ(Seen(NextAnswer()), "receipt id=M1 type=inactive participant=-");
  BotAnswers(alice);
  const std::optional<Bytes> session = StoredSession(alice.lid());
  ASSERT_TRUE(session);

  // No id: 487.
  ASSERT_FALSE(conn_->Send(Node{"message", {{"from", alice.lid()}, {"t", std::string("1")}}, {}}));
  EXPECT_EQ(Seen(NextAnswer()), "ack class=message id=- error=487");
  // No enc child: 488.
  ASSERT_FALSE(conn_->Send(Node{"message", {{"from", alice.lid()}, {"id", std::string("N1")}, {"t", std::string("1")}}, {}}));
  EXPECT_EQ(Seen(NextAnswer()), "ack class=message id=N1 error=488");
  // An enc of an unknown type only: delivery receipt.
  ASSERT_FALSE(conn_->Send(Node{"message",
                                {{"from", alice.lid()}, {"id", std::string("N2")}, {"t", std::string("1")}},
                                Nodes{Node{"enc", {{"v", std::string("2")}, {"type", std::string("frob")}}, Bytes{1}}}}));
  EXPECT_EQ(Seen(NextAnswer()), "receipt id=N2 type=inactive participant=-");
  // Truncated ciphertext: retry receipt and ack, session unchanged.
  auto good = alice.Encrypt(kBotLID, AsBytes(Text("x").SerializeAsString()));
  ASSERT_TRUE(good);
  Bytes truncated(good->ciphertext.begin(), good->ciphertext.begin() + 10);
  ASSERT_FALSE(conn_->Send(Node{"message",
                                {{"from", alice.lid()}, {"id", std::string("N3")}, {"t", std::string("1")}},
                                Nodes{Node{"enc", {{"v", std::string("2")}, {"type", std::string("msg")}}, truncated}}}));
  EXPECT_EQ(Answers(), (std::vector<std::string>{"receipt id=N3 type=retry participant=-",
                                                 "ack class=message id=N3 error=-"}));
  EXPECT_EQ(StoredSession(alice.lid()), session);
  // Bad padding (a zero count): undecryptable, session unchanged.
  Bytes zero_pad{8, 1, 0};
  auto bad_pad = alice.Encrypt(kBotLID, zero_pad, 0);
  ASSERT_TRUE(bad_pad);
  ASSERT_FALSE(conn_->Send(Node{"message",
                                {{"from", alice.lid()}, {"id", std::string("N4")}, {"t", std::string("1")}},
                                Nodes{Node{"enc", {{"v", std::string("2")}, {"type", bad_pad->type}}, bad_pad->ciphertext}}}));
  EXPECT_EQ(Answers(), (std::vector<std::string>{"receipt id=N4 type=retry participant=-",
                                                 "ack class=message id=N4 error=-"}));
  EXPECT_EQ(StoredSession(alice.lid()), session);
  // Padding fine, protobuf not: 491, no event.
  Bytes not_proto{0xff, 0xff, 0xff};
  auto junk = alice.Encrypt(kBotLID, not_proto);
  ASSERT_TRUE(junk);
  ASSERT_FALSE(conn_->Send(Node{"message",
                                {{"from", alice.lid()}, {"id", std::string("N5")}, {"t", std::string("1")}},
                                Nodes{Node{"enc", {{"v", std::string("2")}, {"type", junk->type}}, junk->ciphertext}}}));
  EXPECT_EQ(Seen(NextAnswer()), "ack class=message id=N5 error=491");

  // The handler queue still runs: a good message after all that.
  auto after = alice.DirectMessage(kBotLID, "M9", Text("still here"));
  ASSERT_FALSE(conn_->Send(*after));
  EXPECT_EQ(Seen(NextAnswer()), "receipt id=M9 type=inactive participant=-");
  auto events = Events();
  ASSERT_EQ(events.size(), 4u) << fmt::format("{}", fmt::join(events, "\n"));
  EXPECT_EQ(events[1], "Undecryptable N3 unavailable=false");
  EXPECT_EQ(events[2], "Undecryptable N4 unavailable=false");
  EXPECT_EQ(events[3], "Message M9 from=456:3@lid group=false me=false text=still here eph=false quoted=");
}

// A prekey message under a new identity replaces the stored identity and
// session only once its inner message decrypted; a forged one changes nothing.
TEST_F(ReceiveTest, ForgedPrekeyMessageLeavesTheSessionAlone) {
  StartClient();
  UserDevice alice(J("456:3@lid"), J("123:3@s.whatsapp.net"));
  ASSERT_FALSE(alice.StartSession(kBotLID, BotBundle()));
  ASSERT_FALSE(conn_->Send(*alice.DirectMessage(kBotLID, "M1", Text("hello"))));
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_EQ(Seen(NextAnswer()), "receipt id=M1 type=inactive participant=-");
  const std::optional<Bytes> session = StoredSession(alice.lid());

  UserDevice mallory(alice.lid(), alice.pn());  // same address, new keys
  ASSERT_FALSE(mallory.StartSession(kBotLID, BotBundle()));
  auto forged = mallory.DirectMessage(kBotLID, "F1", Text("trust me"));
  ASSERT_TRUE(forged);
  Node& enc = std::get<Nodes>(forged->content)[0];
  Bytes ct = *enc.ContentBytes();
  ct[ct.size() - 1] ^= 0x01;  // the inner message's MAC no longer verifies
  enc.content = ct;
  ASSERT_FALSE(conn_->Send(*forged));
  EXPECT_EQ(Answers(), (std::vector<std::string>{"receipt id=F1 type=retry participant=-",
                                                 "ack class=message id=F1 error=-"}));
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(Events()[1], "Undecryptable F1 unavailable=false");
  EXPECT_EQ(StoredSession(alice.lid()), session);

  // The real session still works.
  BotAnswers(alice);
  ASSERT_FALSE(conn_->Send(*alice.DirectMessage(kBotLID, "M2", Text("fine"))));
  ASSERT_TRUE(WaitEvents(3));
  EXPECT_EQ(Events()[2], "Message M2 from=456:3@lid group=false me=false text=fine eph=false quoted=");
  EXPECT_EQ(Seen(NextAnswer()), "receipt id=M2 type=inactive participant=-");

  // A genuine new identity (a reinstalled app) is taken, with the event.
  ASSERT_FALSE(conn_->Send(*mallory.DirectMessage(kBotLID, "F2", Text("new phone"))));
  ASSERT_TRUE(WaitEvents(5));
  auto events = Events();
  std::sort(events.begin() + 3, events.end());
  EXPECT_EQ(events[3], "IdentityChange 456:3@lid implicit=true");
  EXPECT_EQ(events[4], "Message F2 from=456:3@lid group=false me=false text=new phone eph=false quoted=");
  EXPECT_EQ(Seen(NextAnswer()), "receipt id=F2 type=inactive participant=-");
}

// With the event buffer on, a message whose handler failed (no receipt, so
// the service delivers it again) is raised again from the buffer; once
// handled, a further copy is ignored.
TEST_F(ReceiveTest, EventBufferRaisesARedeliveredMessageAgain) {
  StartClient([](Client& c) { c.options().enable_decrypted_event_buffer = true; });
  UserDevice alice(J("456:3@lid"), J("123:3@s.whatsapp.net"));
  ASSERT_FALSE(alice.StartSession(kBotLID, BotBundle()));
  auto stanza = alice.DirectMessage(kBotLID, "M1", Text("keep me"));
  OnIo([this] {
    fail_next_message_ = true;
    return 0;
  });
  ASSERT_FALSE(conn_->Send(*stanza));
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_TRUE(Answers().empty()) << "a failed handler gets neither ack nor receipt";

  ASSERT_FALSE(conn_->Send(*stanza));
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(Events()[1], "Message M1 from=456:3@lid group=false me=false text=keep me eph=false quoted=");
  EXPECT_EQ(Seen(NextAnswer()), "receipt id=M1 type=inactive participant=-");

  ASSERT_FALSE(conn_->Send(*stanza));
  EXPECT_EQ(Seen(NextAnswer()), "receipt id=M1 type=inactive participant=-");
  EXPECT_EQ(Events().size(), 2u);
}

TEST_F(ReceiveTest, IncomingReceiptsAndMarkRead) {
  // A read receipt looks at the account's read-receipt setting first.
  auto directory = fakeservice::UserDirectory::Install(*server_);
  StartClient();
  ASSERT_FALSE(conn_->Send(Node{"receipt",
                                {{"from", J("456:3@lid")}, {"id", std::string("A")}, {"t", std::string("10")},
                                 {"type", std::string("read")}},
                                Nodes{Node{"list", {}, Nodes{Node{"item", {{"id", std::string("B")}}, {}},
                                                             Node{"item", {{"id", std::string("C")}}, {}}}}}}));
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_EQ(Events()[0], "Receipt A,B,C type=read");
  Node ack = NextAnswer();
  EXPECT_EQ(Seen(ack), "ack class=receipt id=A error=-");
  EXPECT_EQ(Attr(ack, "type"), "read");

  ASSERT_FALSE(conn_->Send(Node{"receipt", {{"from", J("456:3@lid")}, {"t", std::string("10")}}, {}}));
  EXPECT_EQ(Seen(NextAnswer()), "ack class=receipt id=- error=487");

  auto done = asio::co_spawn(
      io_,
      [this]() -> awaitable<Error> {
        std::vector<std::string> ids{"X", "Y", "Z"};
        co_return co_await client_->MarkRead(Ctx::Background(), ids, Time(std::chrono::seconds(20)), kGroup,
                                             J("456:3@lid"));
      },
      asio::use_future);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  ASSERT_FALSE(done.get());
  Node read = NextAnswer();
  EXPECT_EQ(Seen(read), "receipt id=X type=read participant=456@lid");
  ASSERT_EQ(read.GetChildren().size(), 1u);
  EXPECT_EQ(read.GetChildren()[0].GetChildren().size(), 2u);
}

// Stanzas made from damaged bytes of real ones: whatever decodes is handed to
// the client, which must answer or drop each without crashing or stalling,
// and must keep its session with the sender.
TEST_F(ReceiveTest, DamagedStanzasNeverStallTheHandlerQueue) {
  StartClient();
  UserDevice alice(J("456:3@lid"), J("123:3@s.whatsapp.net"));
  ASSERT_FALSE(alice.StartSession(kBotLID, BotBundle()));
  ASSERT_FALSE(conn_->Send(*alice.DirectMessage(kBotLID, "M1", Text("hello"))));
  EXPECT_EQ(Seen(NextAnswer()), "receipt id=M1 type=inactive participant=-");
  BotAnswers(alice);
  UserDevice bob(J("458:1@lid"), J("125:1@s.whatsapp.net"));
  ASSERT_FALSE(bob.StartSession(kBotLID, BotBundle()));

  std::vector<Bytes> seeds;
  for (int i = 0; i < 4; ++i) {
    seeds.push_back(binary::Marshal(*alice.DirectMessage(kBotLID, "S" + std::to_string(i), Text("seed"))));
  }
  seeds.push_back(binary::Marshal(*bob.GroupMessage(kGroup, "SG", Text("seed"), &kBotLID)));
  seeds.push_back(binary::Marshal(Node{"receipt", {{"from", alice.lid()}, {"id", std::string("R")},
                                                   {"t", std::string("1")}}, {}}));
  std::mt19937 rng(1234);
  int sent = 0;
  for (int i = 0; i < 300; ++i) {
    Bytes b = seeds[rng() % seeds.size()];
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    if (rng() % 5 == 0) b.resize(rng() % b.size());
    // Marshal's output starts with the frame's flag byte.
    auto node = binary::UnmarshalFrame(b);
    // Damage to the tag would make another kind of stanza (a stream error, a
    // login failure) that ends the connection by design.
    if (!node || (node->tag != "message" && node->tag != "receipt")) continue;
    if (conn_->Send(*node)) break;
    ++sent;
  }
  EXPECT_GT(sent, 50);
  // Everything above is handled before this; its receipt proves the queue runs.
  ASSERT_FALSE(conn_->Send(*alice.DirectMessage(kBotLID, "LAST", Text("last"))));
  bool seen = false;
  for (int i = 0; i < 2000 && !seen; ++i) {
    auto n = conn_->NextNode(10s);
    ASSERT_TRUE(n) << "the client stopped answering";
    seen = n->tag == "receipt" && Attr(*n, "id") == "LAST" && Attr(*n, "type") == "inactive";
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(OnIo([this] { return client_->IsConnected(); }));
}

}  // namespace
}  // namespace rw::client
