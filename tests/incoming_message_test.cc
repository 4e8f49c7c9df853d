// Received messages through the real executable: the simulated service
// delivers stanzas from simulated users (with their own Signal state) to a
// bot, and the host reads "incoming_message" events; a host that stops
// reading holds the message's receipt back; the crash test ends the process
// right after a decryption was committed and checks that the message still
// reaches the host after a restart.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/proto/e2e.pb.h"
#include "common/bytes.h"
#include "sidecar/auth_storage.h"
#include "testing/fakeservice/chat_server.h"
#include "testing/fakeservice/user.h"
#include "testing/harness/paired_device.h"
#include "testing/harness/sidecar_process.h"

namespace rw {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using client::JID;
using client::binary::Node;
using client::binary::Nodes;
using fakeservice::ChatConnection;
using fakeservice::ChatServer;
using fakeservice::UserDevice;
using testing::SidecarProcess;
using E2E = WAWebProtobufsE2E::Message;
using namespace std::chrono_literals;

constexpr auto kEventWait = 15s;

JID J(std::string_view text) { return client::ParseJID(text).value(); }

const JID kBotPN = J("5511999:7@s.whatsapp.net");
const JID kBotLID = J("777000:7@lid");
const JID kGroup = J("120363000@g.us");
// 2025-12-06T05:46:40Z: every stanza of these tests carries it.
const auto kSent = std::chrono::system_clock::time_point(std::chrono::seconds(1765000000));

E2E Text(std::string text) {
  E2E m;
  m.set_conversation(std::move(text));
  return m;
}

std::string B64(const E2E& m) {
  std::string bytes = m.SerializeAsString();
  return Base64Encode(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

class IncomingMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rw-incoming-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = (dir_ / "auth.db").string();
    auto server = ChatServer::Start({.login = {.lid = kBotLID.String()}});
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    // The sidecar inherits it: the envelopes' times are then in UTC.
    ::setenv("TZ", "UTC0", 1);
    PairBot();
  }
  void TearDown() override {
    ::unsetenv("RAVENWIRE_TEST_KILL_AFTER_DECRYPT");
    conn_.reset();
    server_.reset();
    fs::remove_all(dir_);
  }

  // The bot's device as pairing leaves it, bound to bot 1, and the bundle a
  // user fetches for it (one per user: each takes a one-time prekey).
  void PairBot() {
    auto storage = sidecar::AuthStorage::Open(Ctx::Background(), db_);
    ASSERT_TRUE(storage) << storage.error().Text();
    auto device = testing::SavePairedDevice(*(*storage)->Store(), kBotPN.String());
    ASSERT_TRUE(device) << device.error().Text();
    (*device)->lid = kBotLID;
    ASSERT_FALSE((*device)->Save(Ctx::Background()));
    ASSERT_FALSE((*device)->lids->PutLIDMapping(Ctx::Background(), kBotLID.ToNonAD(), kBotPN.ToNonAD()));
    ASSERT_FALSE((*storage)->BindBot(Ctx::Background(), 1, **device));
    for (int i = 0; i < 3; ++i) {
      auto bundle = fakeservice::BundleOf(Ctx::Background(), **device);
      ASSERT_TRUE(bundle) << bundle.error().Text();
      bundles_.push_back(*bundle);
    }
    ASSERT_FALSE((*storage)->Close());
  }

  // Starts the sidecar and bot 1 and waits until it is connected.
  SidecarProcess StartBot() {
    std::string key;
    for (std::uint8_t b : server_->RootKey()) key += fmt::format("{:02x}", b);
    auto p = SidecarProcess::Start(
        {"--serve", "--database", db_, "--chat-url", server_->URL(), "--noise-root-key", key});
    if (!p) throw std::runtime_error(p.error().Text());
    auto started = p->Call("start", 1, json::object{});
    EXPECT_TRUE(started) << started.error().Text();
    for (;;) {
      json::object e = Event(*p);
      if (e.empty() || e.at("type") == "connection_open") break;
    }
    auto conn = server_->NextConnection();
    EXPECT_TRUE(conn) << conn.error().Text();
    if (conn) conn_ = *conn;
    return std::move(*p);
  }

  static json::object Event(SidecarProcess& p) {
    auto event = p.NextEvent(1, kEventWait);
    EXPECT_TRUE(event) << event.error().Text() << "\n" << p.Stderr();
    return event ? *event : json::object{};
  }
  // The next incoming_message envelope (other events are skipped).
  static json::object Envelope(SidecarProcess& p) {
    for (;;) {
      json::object e = Event(p);
      if (e.empty()) return e;
      if (e.at("type") == "incoming_message") return e.at("envelope").as_object();
    }
  }

  void Send(const Node& node) { ASSERT_FALSE(conn_->Send(node)); }
  void SendIB(std::string child, client::binary::Attrs attrs) {
    Send(Node{"ib", {}, Nodes{Node{std::move(child), std::move(attrs), {}}}});
  }
  // "receipt M1 inactive" or "ack M1": the next receipt or ack the service got.
  std::string Answer() {
    for (;;) {
      auto n = conn_->NextNode(5s);
      if (!n) return "none";
      if (n->tag != "receipt" && n->tag != "ack") continue;
      const auto* type = n->attrs.Find("type");
      return fmt::format("{} {} {}", n->tag, n->attrs.Find("id")->ToString(),
                         type ? type->ToString() : std::string("-"));
    }
  }

  fs::path dir_;
  std::string db_;
  std::vector<signal::prekey::Bundle> bundles_;  // one one-time prekey each
  std::unique_ptr<ChatServer> server_;
  std::shared_ptr<ChatConnection> conn_;
};

TEST_F(IncomingMessageTest, EnvelopesOfTheOfflineBacklogThenLiveMessages) {
  SidecarProcess p = StartBot();
  UserDevice alice(J("456:3@lid"), J("123:3@s.whatsapp.net"));
  alice.now = kSent;
  ASSERT_FALSE(alice.StartSession(kBotLID, bundles_[0]));

  // The backlog: one prekey message between the preview and its end.
  SendIB("offline_preview", {{"count", std::string("1")}, {"message", std::string("1")}});
  auto first = alice.DirectMessage(kBotLID, "M1", Text("hello"));
  ASSERT_TRUE(first);
  Send(*first);
  SendIB("offline", {{"count", std::string("1")}});
  json::object m1 = Envelope(p);
  const std::string native = fmt::format(
      R"({{"providerId":"ravenwire","codecVersion":1,"payload":{{"rawMessageBase64":"{}",)"
      R"("chat":"456@lid","sender":"456:3@lid","messageId":"M1","timestamp":1765000000,)"
      R"("fromMe":false,"isGroup":false}}}})",
      B64(Text("hello")));
  EXPECT_EQ(json::serialize(m1),
            R"({"ref":{"chat":{"kind":"lid","value":"456@lid"},"messageId":"M1","participant":null,)"
            R"("nativePayload":)" + native + R"(},)"
            R"("chat":{"kind":"lid","value":"456@lid"},"sender":{"kind":"lid","value":"456:3@lid"},)"
            R"("senderIdentity":{"address":{"kind":"lid","value":"456@lid"},"canonicalPhoneE164":"+123",)"
            R"("lid":"456@lid","username":null,"aliases":[{"kind":"lid","value":"456:3@lid"},)"
            R"({"kind":"phone","value":"123:3@s.whatsapp.net"}]},)"
            R"("source":"direct","origin":"offline","occurredAt":"2025-12-06T05:46:40Z","fromMe":false,)"
            R"("content":"hello","mediaKind":null,"ephemeralExpiration":null,"nativePayload":)" + native + "}");
  EXPECT_EQ(Answer(), "receipt M1 inactive");

  // Live from here: a quoted, disappearing reply wrapped as ephemeral.
  E2E reply;
  auto* ext = reply.mutable_ephemeralmessage()->mutable_message()->mutable_extendedtextmessage();
  ext->set_text("re");
  ext->mutable_contextinfo()->set_stanzaid("M1");
  ext->mutable_contextinfo()->set_expiration(86400);
  auto second = alice.DirectMessage(kBotLID, "M2", reply);
  ASSERT_TRUE(second);
  Send(*second);
  json::object m2 = Envelope(p);
  EXPECT_EQ(m2.at("origin"), "live");
  EXPECT_EQ(m2.at("content"), "re");
  EXPECT_EQ(m2.at("ephemeralExpiration"), 86400);
  // The payload is the message as it came, wrapper included.
  EXPECT_EQ(m2.at("nativePayload").at("payload").at("rawMessageBase64").as_string(), B64(reply));
  EXPECT_EQ(Answer(), "receipt M2 inactive");

  // A group image with its distribution message: media kind, caption, source.
  UserDevice bob(J("458:1@lid"), J("125:1@s.whatsapp.net"));
  bob.now = kSent;
  ASSERT_FALSE(bob.StartSession(kBotLID, bundles_[1]));
  E2E image;
  image.mutable_imagemessage()->set_caption("look");
  auto group = bob.GroupMessage(kGroup, "G1", image, &kBotLID);
  ASSERT_TRUE(group);
  Send(*group);
  // The distribution message arrives as a message of its own, without content.
  json::object skdm = Envelope(p);
  EXPECT_EQ(skdm.at("ref").at("messageId"), "G1");
  EXPECT_EQ(skdm.at("content"), nullptr);
  json::object g1 = Envelope(p);
  EXPECT_EQ(json::serialize(g1.at("ref").at("participant")), R"({"kind":"lid","value":"458:1@lid"})");
  EXPECT_EQ(g1.at("source"), "group");
  EXPECT_EQ(json::serialize(g1.at("chat")), R"({"kind":"group","value":"120363000@g.us"})");
  EXPECT_EQ(g1.at("content"), "look");
  EXPECT_EQ(g1.at("mediaKind"), "image");
  EXPECT_EQ(g1.at("nativePayload").at("payload").at("isGroup"), true);
  EXPECT_EQ(Answer(), "receipt G1 inactive");

  // Our own phone's message to someone else: fromMe, chat is the recipient.
  UserDevice phone(J("777000:0@lid"), J("5511999:0@s.whatsapp.net"));
  phone.now = kSent;
  ASSERT_FALSE(phone.StartSession(kBotLID, bundles_[2]));
  E2E sent;
  sent.mutable_devicesentmessage()->set_destinationjid("123@s.whatsapp.net");
  sent.mutable_devicesentmessage()->mutable_message()->set_conversation("from my phone");
  auto own = phone.DirectMessage(kBotLID, "O1", sent, /*from_pn=*/true);
  ASSERT_TRUE(own);
  own->attrs.Set("recipient", J("123@s.whatsapp.net"));
  Send(*own);
  json::object o1 = Envelope(p);
  EXPECT_EQ(o1.at("fromMe"), true);
  EXPECT_EQ(o1.at("content"), "from my phone");
  EXPECT_EQ(json::serialize(o1.at("chat")), R"({"kind":"phone","value":"123@s.whatsapp.net"})");
  EXPECT_EQ(Answer(), "receipt O1 sender");

  p.CloseInput();
  EXPECT_EQ(p.Wait(5000ms).value_or(-1), 0) << p.Stderr();
}

// The host stops reading while the frame of a message is being written:
// the frame is larger than the pipe, so it cannot be written whole, and the
// service must get no receipt until the host has read it. (The kill test
// below ends the process before the event is queued; this covers the time
// between queueing the frame and writing it.)
TEST_F(IncomingMessageTest, NoReceiptWhileTheMessageFrameIsUnwritten) {
  SidecarProcess p = StartBot();
  UserDevice alice(J("456:3@lid"), J("123:3@s.whatsapp.net"));
  alice.now = kSent;
  ASSERT_FALSE(alice.StartSession(kBotLID, bundles_[0]));
  // With its payload (twice in base64) the envelope is far larger than a pipe.
  const std::string text(200000, 'w');
  auto stanza = alice.DirectMessage(kBotLID, "W1", Text(text));
  ASSERT_TRUE(stanza);
  Send(*stanza);
  // Half a pipe of unread bytes: only the message's frame is that large.
  ASSERT_FALSE(p.WaitUnreadOutput(32768, kEventWait)) << p.Stderr();
  EXPECT_EQ(Answer(), "none") << "a receipt left while the message's frame was unwritten";

  json::object w1 = Envelope(p);
  EXPECT_EQ(w1.at("ref").at("messageId"), "W1");
  EXPECT_EQ(w1.at("content").as_string().size(), text.size());
  EXPECT_EQ(Answer(), "receipt W1 inactive");
  p.CloseInput();
  EXPECT_EQ(p.Wait(5000ms).value_or(-1), 0) << p.Stderr();
}

// The process dies right after the ratchet step and the plaintext were
// committed, before the event was written. The service never got a receipt,
// so it delivers the stanza again after the restart: the host gets the
// message (from the buffer: the ratchet has moved on), never an
// undecryptable one, and the session goes on working.
TEST_F(IncomingMessageTest, AKillBetweenDecryptionAndTheEventLosesNothing) {
  ::setenv("RAVENWIRE_TEST_KILL_AFTER_DECRYPT", "K1", 1);
  UserDevice alice(J("456:3@lid"), J("123:3@s.whatsapp.net"));
  alice.now = kSent;
  ASSERT_FALSE(alice.StartSession(kBotLID, bundles_[0]));
  auto stanza = alice.DirectMessage(kBotLID, "K1", Text("keep me"));
  ASSERT_TRUE(stanza);
  {
    SidecarProcess p = StartBot();
    Send(*stanza);
    auto status = p.Wait(10000ms);
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(*status, 128 + SIGKILL);
    for (;;) {
      auto left = p.NextEvent(1, 1000ms);
      if (!left) break;
      EXPECT_NE(left->at("type"), "incoming_message") << json::serialize(*left);
    }
    EXPECT_EQ(Answer(), "none") << "no receipt before the host had the message";
  }
  ::unsetenv("RAVENWIRE_TEST_KILL_AFTER_DECRYPT");

  SidecarProcess p = StartBot();
  Send(*stanza);
  json::object again = Envelope(p);
  EXPECT_EQ(again.at("ref").at("messageId"), "K1");
  EXPECT_EQ(again.at("content"), "keep me");
  EXPECT_EQ(Answer(), "receipt K1 inactive");

  auto next = alice.DirectMessage(kBotLID, "K2", Text("and more"));
  ASSERT_TRUE(next);
  Send(*next);
  EXPECT_EQ(Envelope(p).at("content"), "and more");
  EXPECT_EQ(Answer(), "receipt K2 inactive");
  p.CloseInput();
  EXPECT_EQ(p.Wait(5000ms).value_or(-1), 0) << p.Stderr();
}

}  // namespace
}  // namespace rw
