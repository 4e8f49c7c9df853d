// The account's own state through the real executable: our phone (a
// simulated device of the bot's own account, with its own Signal session with
// the bot) sends protocol messages, and the simulated service's app-state
// server holds the account's settings.
//
// | what the phone sends        | what the host sees                                        |
// |-----------------------------|-----------------------------------------------------------|
// | history-sync notice         | an incoming_message only: no download, no "hist_sync"     |
// |                             | receipt, nothing of the record stored                     |
// | LID-migration payload       | the pair in resolve_identity                              |
// | app-state key share         | the push name as displayName (get_current_user, the next  |
// |                             | connection_open), presence "available" with the name, a   |
// |                             | contact's username in resolve_identity, the NCT salt's    |
// |                             | cstoken on a send                                         |

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/binary/attr_utility.h"
#include "client/proto/e2e.pb.h"
#include "client/proto/history_sync.pb.h"
#include "client/proto/sync_action.pb.h"
#include "common/bytes.h"
#include "sidecar/auth_storage.h"
#include "testing/fakeservice/appstate_builder.h"
#include "testing/fakeservice/appstate_server.h"
#include "testing/fakeservice/chat_server.h"
#include "testing/fakeservice/directory.h"
#include "testing/fakeservice/media_conn.h"
#include "testing/fakeservice/media_host.h"
#include "testing/fakeservice/messages.h"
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
using fakeservice::AppStateKey;
using fakeservice::AppStateRecordSpec;
using fakeservice::AppStateServer;
using fakeservice::ChatConnection;
using fakeservice::ChatServer;
using fakeservice::DirectoryUser;
using fakeservice::MediaHost;
using fakeservice::MessageRelay;
using fakeservice::UserDevice;
using fakeservice::UserDirectory;
using testing::SidecarProcess;
using E2E = WAWebProtobufsE2E::Message;
using Action = WAWebProtobufSyncAction::SyncActionValue;
using namespace std::chrono_literals;

// Takes the parsed value without a check, so the text must be a valid JID; it is meant for
// literals.
JID J(std::string_view text) { return client::ParseJID(text).value(); }
// The same user with a device number: the bot runs as device 7 of its account, while the phone and
// Alice use device 0.
JID Dev(const JID& user, std::uint16_t device) {
  JID out = user;
  out.device = device;
  return out;
}

const JID kBotPN = J("5511999@s.whatsapp.net");
const JID kBotLID = J("777000@lid");
const JID kAlicePN = J("123@s.whatsapp.net");
const JID kAliceLID = J("456@lid");
// The key the app-state server is installed with. The bot starts without it and gets it only when
// the phone shares it in the second test.
const AppStateKey kKey{Bytes{0, 0, 0, 5}, Bytes(32, 0x33)};
const Bytes kSalt(32, 0x07);

E2E Protocol(WAWebProtobufsE2E::ProtocolMessage protocol) {
  E2E m;
  *m.mutable_protocolmessage() = std::move(protocol);
  return m;
}

AppStateRecordSpec Record(std::vector<std::string> index, Action action) {
  action.set_timestamp(1700000000000);
  AppStateRecordSpec spec;
  spec.index = std::move(index);
  spec.value = std::move(action);
  return spec;
}

json::object Address(std::string kind, std::string value) {
  return json::object{{"kind", std::move(kind)}, {"value", std::move(value)}};
}

// Runs the real sidecar against simulated services that live in this process. SetUp builds the
// services and a database with bot 1 already paired; StartBot starts the child on that database
// and keeps the service's end of the connection in conn_. FromPhone and Receipts work on conn_, so
// they need a StartBot first.
class AccountProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test's name keep the directories of tests that run at the same time apart;
    // remove_all clears what an earlier run with the same pid left.
    dir_ = fs::temp_directory_path() /
           ("rw-account-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = (dir_ / "auth.db").string();
    auto server = ChatServer::Start({.login = {.lid = kBotLID.String()}});
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    auto host = MediaHost::Start();
    ASSERT_TRUE(host) << host.error().Text();
    media_ = std::move(*host);
    fakeservice::AnswerMediaConn(*server_, *media_);
    appstate_ = AppStateServer::Install(*server_, media_.get(), kKey);
    directory_ = UserDirectory::Install(*server_);
    relay_ = MessageRelay::Install(*server_, directory_);
    phone_ = std::make_shared<UserDevice>(Dev(kBotLID, 0), Dev(kBotPN, 0));
    alice_ = std::make_shared<UserDevice>(Dev(kAliceLID, 0), Dev(kAlicePN, 0));
    relay_->AddDevice(phone_, server_->prekeys().get());
    relay_->AddDevice(alice_, server_->prekeys().get());
    directory_->AddUser(DirectoryUser{.pn = kBotPN, .lid = kBotLID, .devices = {0, 7}});
    directory_->AddUser(DirectoryUser{.pn = kAlicePN, .lid = kAliceLID, .devices = {0}});
    PairBot();
  }
  void TearDown() override {
    // The connection goes before the server it came from, and the server before the media host
    // that its media answers were set up with. The sidecar is a local of the test body and has
    // ended by now, so its database can be removed.
    conn_.reset();
    server_.reset();
    media_.reset();
    fs::remove_all(dir_);
  }

  // Bot 1 as pairing leaves it; our phone holds a session with it.
  void PairBot() {
    // The test opens the database itself, before a sidecar runs, and closes it at the end of this
    // method so that the child opens it alone.
    auto storage = sidecar::AuthStorage::Open(Ctx::Background(), db_);
    ASSERT_TRUE(storage) << storage.error().Text();
    auto device = testing::SavePairedDevice(*(*storage)->Store(), Dev(kBotPN, 7).String());
    ASSERT_TRUE(device) << device.error().Text();
    (*device)->lid = Dev(kBotLID, 7);
    // Error is true when something failed, hence ASSERT_FALSE for success. SavePairedDevice saved
    // the device before lid was set, so it needs this second save.
    ASSERT_FALSE((*device)->Save(Ctx::Background()));
    ASSERT_FALSE((*device)->lids->PutLIDMapping(Ctx::Background(), kBotLID, kBotPN));
    ASSERT_FALSE((*storage)->BindBot(Ctx::Background(), 1, **device));
    // The session starts from the bot's own key bundle, read here directly, so the phone can
    // encrypt to device 7 before the bot has ever connected.
    auto bundle = fakeservice::BundleOf(Ctx::Background(), **device);
    ASSERT_TRUE(bundle) << bundle.error().Text();
    ASSERT_FALSE(phone_->StartSession(Dev(kBotLID, 7), *bundle));
    ASSERT_FALSE((*storage)->Close());
  }

  // The sidecar with bot 1 connected; its connection_open event.
  SidecarProcess StartBot(json::object* opened = nullptr) {
    // Two hex digits per byte: 0x0a must become 0a, since a dropped zero would shift the rest of
    // the key.
    std::string key;
    for (std::uint8_t b : server_->RootKey()) key += fmt::format("{:02x}", b);
    auto p = SidecarProcess::Start({"--serve", "--database", db_, "--chat-url", server_->URL(),
                                    "--noise-root-key", key, "--ca-file", media_->ca_file()});
    if (!p) throw std::runtime_error(p.error().Text());
    auto started = p->Call("start", 1, json::object{});
    EXPECT_TRUE(started) << started.error().Text();
    // Events before connection_open are read and dropped. Event returns an empty object when none
    // came in time, which ends the loop with a failure already recorded.
    for (;;) {
      json::object e = Event(*p);
      if (e.empty()) break;
      if (e.at("type") == "connection_open") {
        if (opened) *opened = e;
        break;
      }
    }
    auto conn = server_->NextConnection();
    EXPECT_TRUE(conn) << conn.error().Text();
    if (conn) conn_ = *conn;
    // SidecarProcess can only be moved. The move passes the child on, so destroying p here does
    // not kill it.
    return std::move(*p);
  }

  static json::object Event(SidecarProcess& p) {
    auto event = p.NextEvent(1, 15s);
    EXPECT_TRUE(event) << event.error().Text() << "\n" << p.Stderr();
    return event ? *event : json::object{};
  }
  // Reads on to the next incoming_message; other events on the way are dropped. The empty object
  // returned on a timeout makes a caller's at() throw.
  static json::object Envelope(SidecarProcess& p) {
    for (;;) {
      json::object e = Event(p);
      if (e.empty()) return e;
      if (e.at("type") == "incoming_message") return e.at("envelope").as_object();
    }
  }
  // Records a failure on ok false but still returns. A missing result and a failed call both
  // become null, so callers check is_object() before reading members.
  static json::value Result(SidecarProcess& p, std::string_view method, json::object params) {
    auto r = p.Call(method, 1, json::value(std::move(params)));
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return nullptr;
    EXPECT_EQ(r->at("ok"), true) << json::serialize(*r);
    return r->as_object().if_contains("result") ? r->at("result") : json::value(nullptr);
  }

  // Our phone sends `message` to the bot (a peer message when `peer`).
  void FromPhone(std::string id, const E2E& message, bool peer = false) {
    // An ASSERT here leaves only this helper: the test goes on and then fails at its next wait for
    // the message.
    auto stanza = phone_->DirectMessage(Dev(kBotLID, 7), std::move(id), message);
    ASSERT_TRUE(stanza) << stanza.error().Text();
    if (peer) stanza->attrs.Set("category", std::string("peer"));
    ASSERT_FALSE(conn_->Send(*stanza));
  }
  // The receipts the service got within `limit`, sorted: "<id> <type or ->".
  std::vector<std::string> Receipts(std::chrono::milliseconds limit = 1500ms) {
    std::vector<std::string> out;
    // Collects for the whole limit rather than stopping at the first receipt, so that an unwanted
    // extra one is seen too. The sort below makes the result independent of arrival order.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      auto n = conn_->NextNode(left);
      if (!n) break;
      if (n->tag != "receipt") continue;
      client::binary::AttrUtility ag = n->AttrGetter();
      std::string type = ag.OptionalString("type");
      out.push_back(ag.OptionalString("id") + " " + (type.empty() ? "-" : type));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  std::string db_;
  std::unique_ptr<ChatServer> server_;
  std::unique_ptr<MediaHost> media_;
  std::shared_ptr<AppStateServer> appstate_;
  std::shared_ptr<UserDirectory> directory_;
  std::shared_ptr<MessageRelay> relay_;
  std::shared_ptr<UserDevice> phone_, alice_;
  std::shared_ptr<ChatConnection> conn_;
};

TEST_F(AccountProcessTest, AHistoryNoticeIsOnlyAMessageWhileALIDMigrationIsHandled) {
  SidecarProcess p = StartBot();

  // The record travels inside the notice, so no download would be needed to use it. Its
  // phone-to-LID pair is a probe: had the sidecar stored the record, resolve_identity would show
  // the pair at the end.
  WAWebProtobufsHistorySync::HistorySync record;
  record.set_synctype(WAWebProtobufsHistorySync::HistorySync::INITIAL_BOOTSTRAP);
  auto* pair = record.add_phonenumbertolidmappings();
  pair->set_pnjid("5550002@s.whatsapp.net");
  pair->set_lidjid("888002@lid");
  const std::string plain = record.SerializeAsString();
  // size goes in as the room available and comes out as the length written; the resize cuts off
  // the unused tail.
  uLongf size = compressBound(plain.size());
  std::string blob(size, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(blob.data()), &size,
                      reinterpret_cast<const Bytef*>(plain.data()), plain.size(), 6),
            Z_OK);
  blob.resize(size);
  WAWebProtobufsE2E::ProtocolMessage notice;
  notice.set_type(WAWebProtobufsE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
  notice.mutable_historysyncnotification()->set_initialhistbootstrapinlinepayload(blob);
  FromPhone("P1", Protocol(notice));
  json::object envelope = Envelope(p);
  EXPECT_EQ(envelope.at("ref").at("messageId"), "P1");
  EXPECT_EQ(envelope.at("fromMe"), true);
  // Comparing the whole list also rules out a hist_sync receipt for P1 within the 1.5 seconds.
  EXPECT_EQ(Receipts(), std::vector<std::string>{"P1 sender"});

  WAWebProtobufsHistorySync::LIDMigrationMappingSyncPayload payload;
  auto* mapping = payload.add_pntolidmappings();
  mapping->set_pn(5550006);
  mapping->set_assignedlid(888006);
  WAWebProtobufsE2E::ProtocolMessage migration;
  migration.set_type(WAWebProtobufsE2E::ProtocolMessage::LID_MIGRATION_MAPPING_SYNC);
  migration.mutable_lidmigrationmappingsyncmessage()->set_encodedmappingpayload(
      payload.SerializeAsString());
  FromPhone("L1", Protocol(migration));
  EXPECT_EQ(Envelope(p).at("ref").at("messageId"), "L1");
  EXPECT_EQ(Receipts(), std::vector<std::string>{"L1 sender"});

  // The serialized form tells three cases apart: a LID in quotes, null for a number without one,
  // and ? when the call gave no identity.
  auto lid_of = [&](std::string pn) {
    json::value identity =
        Result(p, "resolve_identity", json::object{{"address", Address("phone", std::move(pn))}});
    return identity.is_object() ? json::serialize(identity.at("lid")) : std::string("?");
  };
  // This hit comes first so that the null below means a missing pair and not a lookup that never
  // works.
  EXPECT_EQ(lid_of("5550006@s.whatsapp.net"), R"("888006@lid")");
  // The record's pair was not stored: the sidecar keeps no history.
  EXPECT_EQ(lid_of("5550002@s.whatsapp.net"), "null");
  p.CloseInput();
  EXPECT_EQ(p.Wait(5000ms).value_or(-1), 0) << p.Stderr();
}

TEST_F(AccountProcessTest, AKeyShareBringsTheAccountsNameContactsAndSalt) {
  Action name;
  name.mutable_pushnamesetting()->set_name("Harbor Owner");
  appstate_->AddPatch("critical_block", {Record({"setting_pushName"}, name)});
  Action contact;
  contact.mutable_contactaction()->set_fullname("Alice A");
  contact.mutable_contactaction()->set_username("alice.a");
  appstate_->AddPatch("critical_unblock_low", {Record({"contact", kAlicePN.String()}, contact)});
  Action salt;
  salt.mutable_nctsaltsyncaction()->set_salt(std::string(kSalt.begin(), kSalt.end()));
  appstate_->AddPatch("regular", {Record({"nct_salt_sync"}, salt)});

  json::object opened;
  {
    SidecarProcess p = StartBot(&opened);
    // The key has not been shared yet. The null here shows that the name seen later arrived after
    // the share and was not there from the start.
    EXPECT_EQ(opened.at("user").at("displayName"), nullptr);

    WAWebProtobufsE2E::ProtocolMessage share;
    share.set_type(WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
    auto* key = share.mutable_appstatesynckeyshare()->add_keys();
    key->mutable_keyid()->set_keyid(std::string(kKey.id.begin(), kKey.id.end()));
    key->mutable_keydata()->set_keydata(std::string(kKey.data.begin(), kKey.data.end()));
    key->mutable_keydata()->set_timestamp(1700000000);
    FromPhone("K1", Protocol(share), /*peer=*/true);
    EXPECT_EQ(Envelope(p).at("ref").at("messageId"), "K1");

    // The name comes with the first collection; the fetch goes on through
    // the other four (in order, so the fifth query means "regular", which
    // holds the salt, was applied).
    json::value user;
    // Polls for about 5 seconds (100 times 50 ms) plus the time of the calls, as the test awaits
    // no event for the end of the fetch.
    for (int i = 0; i < 100; ++i) {
      user = Result(p, "get_current_user", {});
      if (user.is_object() && user.at("displayName") == "Harbor Owner" && appstate_->Queries().size() >= 5) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(user.is_object());
    EXPECT_EQ(user.at("displayName"), "Harbor Owner") << json::serialize(user);
    // The loop accepts five or more queries; this line also fails when a sixth was made.
    EXPECT_EQ(appstate_->Queries().size(), 5u);

    json::value alice = Result(p, "resolve_identity",
                               json::object{{"address", Address("phone", kAlicePN.String())}});
    ASSERT_TRUE(alice.is_object());
    EXPECT_EQ(alice.at("username"), "alice.a") << json::serialize(alice);

    // With the salt, a send to a chat without a privacy token carries the
    // client-side token: HMAC-SHA256 over the LID under the salt.
    auto sent = p.Call("send", 1,
                       json::object{{"target", Address("phone", "+123")},
                                    {"content", json::object{{"kind", "text"}, {"text", "hi"}}}});
    ASSERT_TRUE(sent) << sent.error().Text();
    EXPECT_EQ(sent->at("ok"), true) << json::serialize(*sent);
    // Call has returned the response, and this is the test's only send, so the last relayed stanza
    // is the one to Alice (+123).
    std::vector<Node> stanzas = relay_->messages();
    ASSERT_FALSE(stanzas.empty());
    auto [cstoken, found] = stanzas.back().GetOptionalChildByTag("cstoken");
    ASSERT_TRUE(found);
    unsigned char mac[32];
    unsigned int mac_size = 0;
    const std::string lid = kAliceLID.String();
    HMAC(EVP_sha256(), kSalt.data(), static_cast<int>(kSalt.size()),
         reinterpret_cast<const unsigned char*>(lid.data()), lid.size(), mac, &mac_size);
    const Bytes* content = std::get_if<Bytes>(&cstoken.content);
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(*content, Bytes(mac, mac + mac_size));

    p.CloseInput();
    EXPECT_EQ(p.Wait(5000ms).value_or(-1), 0) << p.Stderr();
  }

  // After a restart: the name in connection_open and in the presence.
  const std::size_t earlier = directory_->presences().size();  // the stop's "unavailable"
  // No key share is sent this time, so the name must follow from what the first process stored in
  // the database.
  SidecarProcess p = StartBot(&opened);
  EXPECT_EQ(opened.at("user").at("displayName"), "Harbor Owner");
  // The directory takes the presence stanzas the service gets.
  std::string presence;
  // earlier is the index of the first new stanza: with 2 seen before the restart, presences[2] is
  // the one wanted. The count was taken after the first process exited, so that its last presence
  // is not mistaken for the new one.
  for (int i = 0; i < 100 && presence.empty(); ++i) {
    std::vector<Node> presences = directory_->presences();
    if (presences.size() > earlier) {
      client::binary::AttrUtility ag = presences[earlier].AttrGetter();
      presence = ag.OptionalString("type") + " " + ag.OptionalString("name");
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_EQ(presence, "available Harbor Owner");
  p.CloseInput();
  EXPECT_EQ(p.Wait(5000ms).value_or(-1), 0) << p.Stderr();
}

}  // namespace
}  // namespace rw
