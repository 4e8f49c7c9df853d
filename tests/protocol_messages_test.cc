// Protocol messages from our own devices through a logged-in Client: our
// phone (a simulated device of our own account with its own Signal session
// with the bot) sends each kind inside a real end-to-end message.
//
// | what the phone sends              | defaults                              | receipts the service sees   |
// |-----------------------------------|---------------------------------------|-----------------------------|
// | history-sync notice (blob, inline)| downloaded, stored, HistorySync,      | sender, hist_sync           |
// |                                   | blob deleted, nonce saved once        |                             |
// | the same, sidecar settings        | a message only                        | sender                      |
// | LID-migration payload             | pairs resolvable, time set once       | sender                      |
// | placeholder-resend answer         | the resent message raised once        | sender                      |
// | app-state key share               | keys stored, the five collections     | sender, peer_msg (peer)     |
// | any of these from another user    | a message only                        | inactive                    |

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <thread>

#include "client/account/app_state.h"
#include "client/account/history_sync_nodes.h"
#include "client/account/protocol_messages.h"
#include "client/binary/attr_utility.h"
#include "client/client.h"
#include "client/media/media_crypto.h"
#include "client/proto/e2e.pb.h"
#include "client/proto/history_sync.pb.h"
#include "client/proto/web.pb.h"
#include "client/store/device.h"
#include "client/store/sqlstore/container.h"
#include "client/store/sqlstore/db.h"
#include "testing/fakeservice/appstate_server.h"
#include "testing/fakeservice/chat_server.h"
#include "testing/fakeservice/directory.h"
#include "testing/fakeservice/media_host.h"
#include "testing/fakeservice/messages.h"
#include "testing/fakeservice/user.h"
#include "testing/harness/client_rig.h"

namespace rw::client {
namespace {

using binary::Node;
using binary::Nodes;
using fakeservice::AppStateServer;
using fakeservice::ChatConnection;
using fakeservice::DirectoryUser;
using fakeservice::UserDevice;
using E2E = WAWebProtobufsE2E::Message;
using HistorySync = WAWebProtobufsHistorySync::HistorySync;
using namespace std::chrono_literals;

// Takes the parsed value straight out of the result, so it is meant for well-formed literals like
// the ones below; text that does not parse has no value to take.
JID J(std::string_view text) { return ParseJID(text).value(); }
// Works on a copy, so the shared constants below stay without a device. Dev(kBotLID, 7) is the
// address of device 7 of 777@lid, and kBotLID itself does not change.
JID Dev(const JID& user, std::uint16_t device) {
  JID out = user;
  out.device = device;
  return out;
}

// One account under two addresses, phone number and LID. The fixture derives three devices from
// the pair: 0 is the phone, 3 another device of the same account, and 7 the client under test.
const JID kBotPN = J("5511999@s.whatsapp.net");
const JID kBotLID = J("777@lid");
const JID kAlicePN = J("5550001@s.whatsapp.net");
const JID kAliceLID = J("888001@lid");
// Used in two places that must agree: SetUp installs the app-state server with this key, and the
// key-share test sends the same id and data to the client.
const fakeservice::AppStateKey kKey{Bytes{0, 0, 0, 9}, Bytes(32, 0x24)};

// compressBound gives the worst-case size, so the buffer is large enough for whatever the input
// compresses to. compress2 then overwrites `size` with the length it really wrote, and without the
// resize below the blob would carry unused bytes at its end.
Bytes Zlib(const std::string& data) {
  uLongf size = compressBound(data.size());
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(), 6), Z_OK);
  out.resize(size);
  return out;
}

E2E Protocol(WAWebProtobufsE2E::ProtocolMessage protocol) {
  E2E m;
  *m.mutable_protocolmessage() = std::move(protocol);
  return m;
}

// Turns an event into the line that the tests compare. Only three kinds get text; other events
// give an empty string. A resent message reads "Message U1 resent-for=REQ1 text=resent", while one
// without a request id or conversation text is just "Message R1".
std::string Summary(const events::Event& e) {
  std::string line;
  if (auto* m = events::As<events::Message>(e)) {
    line = "Message " + m->info.id;
    if (!m->unavailable_request_id.empty()) line += " resent-for=" + m->unavailable_request_id;
    if (m->message && !m->message->conversation().empty()) {
      line += " text=" + m->message->conversation();
    }
  } else if (auto* h = events::As<events::HistorySync>(e)) {
    line = "HistorySync " + h->message_id;
  } else if (auto* c = events::As<events::AppStateSyncComplete>(e)) {
    line = "AppStateSyncComplete " + c->name;
  }
  return line;
}

// The client runs as device 7 of the bot's account, and each simulated device holds its own Signal
// session with it. A test calls StartClient first, which opens the connection and the sessions
// that Send needs. It then reads the outcome from the recorded events, the receipts on the
// connection, the media requests and the store's tables.
class ProtocolMessagesTest : public ::testing::Test {
 protected:
  template <class F>
  auto OnIo(F f) {
    return rig_->OnIo(std::move(f));
  }

  // Builds everything except the client. The rig is told not to start one, so the app-state server
  // and the account's device list are in place before the first connect, and each test can still
  // choose its own options in StartClient.
  void SetUp() override {
    rig_.emplace(testing::ClientRig::Options{.relay = true,
                                             .media_listeners = 1,
                                             .pn = Dev(kBotPN, 7).String(),
                                             .lid = Dev(kBotLID, 7).String(),
                                             .start_client = false,
                                             .summarize = Summary,
                                             .capture_log = true});
    appstate_ = AppStateServer::Install(*rig_->server(), rig_->media_host(), kKey);
    // Lists all three devices of the bot's account, the client's own number 7 included. Alice is
    // not added here; she exists only as a simulated device that sends.
    rig_->directory()->AddUser(DirectoryUser{.pn = kBotPN, .lid = kBotLID, .devices = {0, 3, 7}});
    phone_ = std::make_shared<UserDevice>(Dev(kBotLID, 0), Dev(kBotPN, 0));
    other_own_ = std::make_shared<UserDevice>(Dev(kBotLID, 3), Dev(kBotPN, 3));
    alice_ = std::make_shared<UserDevice>(Dev(kAliceLID, 1), Dev(kAlicePN, 1));
    log_ = rig_->log();
    media_ = rig_->media_host();
    device_ = rig_->device();
  }

  // Gives up the fixture's references to the connection and the client before the rig that made
  // them is closed.
  void TearDown() override {
    conn_.reset();
    client_.reset();
    rig_->Close();
  }

  // The client, with `tune` setting its options before it connects; each
  // simulated device starts its session with it on a one-time prekey of its
  // own.
  void StartClient(std::function<void(Client&)> tune = {}) {
    client_ = rig_->StartClient({.tune = std::move(tune)});
    conn_ = rig_->conn();
    // A new bundle is taken for each device inside the loop, because a one-time prekey serves a
    // single session. It is read on the io thread, where the client works with the same device
    // store.
    for (auto* user : {phone_.get(), other_own_.get(), alice_.get()}) {
      signal::prekey::Bundle bundle =
          OnIo([this] { return fakeservice::BundleOf(Ctx::Background(), *device_).value(); });
      // An ASSERT in a helper returns from that helper only, so the test body carries on after a
      // failure here. The same holds for Send.
      ASSERT_FALSE(user->StartSession(Dev(kBotLID, 7), bundle));
    }
  }

  // `from` sends `message` to the bot; `peer` marks it as a peer message.
  void Send(UserDevice& from, std::string id, const E2E& message, bool peer = false) {
    auto stanza = from.DirectMessage(Dev(kBotLID, 7), std::move(id), message);
    ASSERT_TRUE(stanza) << stanza.error().Text();
    // The mark is an attribute of the outer stanza, added once the message is built, so the
    // content inside is the same with and without it.
    if (peer) stanza->attrs.Set("category", std::string("peer"));
    ASSERT_FALSE(conn_->Send(*stanza));
  }
  // The receipts the service got within `limit`: "<id> <type or ->".
  std::vector<std::string> Receipts(std::chrono::milliseconds limit = 800ms) {
    std::vector<std::string> out;
    // One deadline covers the whole call. Reading goes on until it passes, even after the expected
    // receipts have come, so a surplus receipt within the limit also ends up in the list and fails
    // the comparison.
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Each read gets only the time that remains. With 800 ms in all, a node that arrives after
      // 300 ms leaves at most 500 ms for the next one.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      auto n = conn_->NextNode(left);
      if (!n) break;
      // Stanzas of other kinds are taken off the connection and dropped here, so a test cannot
      // read them afterwards.
      if (n->tag != "receipt") continue;
      binary::AttrUtility ag = n->AttrGetter();
      std::string type = ag.OptionalString("type");
      out.push_back(ag.OptionalString("id") + " " + (type.empty() ? "-" : type));
    }
    // Sorting makes the result independent of the order in which the receipts were sent; "P1
    // hist_sync" comes before "P1 sender" whichever arrived first.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Counts the lines recorded since the last TakeEvents, which clears them. A test that has not
  // taken its events in between must wait for the running total: 1 after the first message, 2
  // after the second.
  bool WaitEvents(std::size_t count) { return rig_->events().WaitSize(count); }
  std::vector<std::string> TakeEvents() {
    std::vector<std::string> lines = rig_->events().Lines();
    rig_->events().Clear();
    return lines;
  }
  // One column of one row of the store, as text.
  std::string Column(const std::string& sql) {
    // The query runs on the io thread, like the client's own work on the store. Only the first
    // column of the first row is read.
    return OnIo([&] {
      auto stmt = rig_->db()->Query(sql);
      EXPECT_TRUE(stmt) << sql;
      if (!stmt || !stmt->Step().value_or(false)) return std::string("<none>");
      return std::string(stmt->Text(0));
    });
  }

  // A history-sync notice for `record`: its blob encrypted on the media host,
  // or inline.
  WAWebProtobufsE2E::HistorySyncNotification Notice(const HistorySync& record, bool inline_payload) {
    // The record is compressed in both forms. The inline form carries the zlib bytes as they are,
    // while the other form encrypts them as well and leaves them on the media host.
    Bytes blob = Zlib(record.SerializeAsString());
    WAWebProtobufsE2E::HistorySyncNotification notice;
    // The record and the notice have separate enum types, and the cast carries the number over
    // unchanged, so it depends on both enums numbering their sync types alike.
    notice.set_synctype(static_cast<WAWebProtobufsE2E::HistorySyncNotification::HistorySyncType>(record.synctype()));
    // Returns before a path, key or hash is set, so an inline notice offers nothing to download.
    if (inline_payload) {
      notice.set_initialhistbootstrapinlinepayload(std::string(blob.begin(), blob.end()));
      return notice;
    }
    Bytes key(32, 0x31);
    auto encrypted = media::EncryptMedia(blob, key, media::MediaType::kHistory).value();
    // The counter goes up before use and gives each blob its own path. The first is
    // /m/history1.enc, and the handle set further down reuses the same number as handle-1.
    std::string path = "/m/history" + std::to_string(++blobs_) + ".enc?ccb=1";
    media_->Put(path, encrypted.blob);
    notice.set_directpath(path);
    notice.set_mediakey(std::string(key.begin(), key.end()));
    notice.set_filesha256(std::string(encrypted.file_sha256.begin(), encrypted.file_sha256.end()));
    notice.set_fileencsha256(std::string(encrypted.file_enc_sha256.begin(), encrypted.file_enc_sha256.end()));
    // The length is that of the compressed blob before encryption, not of the encrypted bytes on
    // the host. The two hashes above are likewise separate, one for the file and one for its
    // encrypted form.
    notice.set_filelength(blob.size());
    notice.set_enchandle("handle-" + std::to_string(blobs_));
    return notice;
  }
  E2E NoticeMessage(const HistorySync& record, bool inline_payload) {
    WAWebProtobufsE2E::ProtocolMessage p;
    p.set_type(WAWebProtobufsE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
    *p.mutable_historysyncnotification() = Notice(record, inline_payload);
    return Protocol(std::move(p));
  }
  int MediaRequests(std::string_view method) {
    int n = 0;
    // Adds 1 for each request with this method. The total covers the requests the host has on
    // record, so to check a single step a test compares the counts before and after it.
    for (const auto& r : media_->Requests()) n += r.method == method;
    return n;
  }

  std::optional<testing::ClientRig> rig_;
  std::shared_ptr<testing::LogCapture> log_;
  // A plain pointer into the rig, which owns the host; it must not be used once the rig is gone.
  fakeservice::MediaHost* media_ = nullptr;
  std::shared_ptr<AppStateServer> appstate_;
  std::shared_ptr<UserDevice> phone_, other_own_, alice_;
  std::shared_ptr<ChatConnection> conn_;
  std::shared_ptr<store::Device> device_;
  std::shared_ptr<Client> client_;
  int blobs_ = 0;
};

// A record with something of each kind the client stores.
HistorySync FullRecord() {
  // Each field here has its counterpart in the history-sync test, which looks up the same values
  // in the store's tables and on the device. Change a value here and the expected one there has to
  // follow.
  HistorySync record;
  record.set_synctype(HistorySync::INITIAL_BOOTSTRAP);
  record.set_nctsalt(std::string(32, '\x05'));
  auto* pair = record.add_phonenumbertolidmappings();
  pair->set_pnjid("5550002@c.us");  // a legacy phone address
  pair->set_lidjid("888002@lid");
  // The second pair has a LID that does not parse. It must be logged and passed over, while the
  // good pair before it and the contact after it are still stored.
  auto* bad = record.add_phonenumbertolidmappings();
  bad->set_pnjid("5550009@s.whatsapp.net");
  bad->set_lidjid("not:an:address@");
  // The contact carries both addresses, so it leads to two rows: the name Carol C under
  // 888003@lid, and a mapping from LID 888003 to number 5550003.
  auto* contact = record.add_inlinecontacts();
  contact->set_pnjid("5550003@s.whatsapp.net");
  contact->set_lidjid("888003@lid");
  contact->set_fullname("Carol C");
  auto* conversation = record.add_conversations();
  conversation->set_id("888001@lid");
  conversation->set_tctoken("alice-token");
  conversation->set_tctokentimestamp(1700000000);
  auto* web = conversation->add_messages()->mutable_message();
  web->mutable_key()->set_remotejid("888001@lid");
  web->mutable_key()->set_id("H1");
  web->set_messagesecret(std::string(32, '\x11'));
  record.set_companionmetanonce("nonce-1");
  record.mutable_globalsettings()->set_chatdblidmigrationtimestamp(1700000001);
  return record;
}

// Follows one downloaded notice through all its effects, then sends an inline one of another sync
// type over the same connection to show which of them depend on the form and the type.
TEST_F(ProtocolMessagesTest, HistorySyncIsDownloadedStoredAcknowledgedAndDeleted) {
  StartClient();
  Send(*phone_, "P1", NoticeMessage(FullRecord(), false));
  // Two events come from one notice: the message that carried it and then the parsed history.
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"Message P1", "HistorySync P1"}));
  EXPECT_EQ(Receipts(), (std::vector<std::string>{"P1 hist_sync", "P1 sender"}));
  // The events do not show that the deletion has been requested, so the test waits for it before
  // it checks that there was exactly one.
  rig_->WaitUntil("the blob's deletion", [&] { return MediaRequests("DELETE") > 0; });
  EXPECT_EQ(MediaRequests("DELETE"), 1);

  // Storing can end after HistorySync has been raised, so the test polls until a message secret is
  // there before it reads the tables.
  rig_->WaitUntil("the stored record", [&] {
    return Column("SELECT COUNT(*) FROM quillwork_message_secrets") != "0";
  });
  EXPECT_EQ(Column("SELECT COUNT(*) FROM quillwork_message_secrets WHERE message_id='H1'"), "1");
  // The token is compared as hex: 616C696365 is "alice", 2D the hyphen and 746F6B656E "token".
  EXPECT_EQ(Column("SELECT hex(token) FROM quillwork_privacy_tokens WHERE their_jid='888001@lid'"),
            "616C6963652D746F6B656E");
  EXPECT_EQ(Column("SELECT pn FROM quillwork_lid_map WHERE lid='888002'"), "5550002");
  EXPECT_EQ(Column("SELECT pn FROM quillwork_lid_map WHERE lid='888003'"), "5550003");
  EXPECT_EQ(Column("SELECT full_name FROM quillwork_contacts WHERE their_jid='888003@lid'"), "Carol C");
  EXPECT_EQ(Column("SELECT length(salt) FROM quillwork_nct_salt"), "32");
  EXPECT_EQ(OnIo([this] { return device_->companion_meta_nonce; }), "nonce-1");
  EXPECT_EQ(OnIo([this] { return device_->lid_migration_timestamp; }), 1700000001);
  EXPECT_TRUE(log_->Wait("Failed to parse LID from history sync"));

  // An inline PUSH_NAME sync: no download; push names stored, the secrets of
  // its conversations are not.
  HistorySync names;
  names.set_synctype(HistorySync::PUSH_NAME);
  auto* name = names.add_pushnames();
  name->set_id("5550004@s.whatsapp.net");
  name->set_pushname("Dave");
  auto* conversation = names.add_conversations();
  conversation->set_id("888005@lid");
  auto* web = conversation->add_messages()->mutable_message();
  web->mutable_key()->set_id("H2");
  web->set_messagesecret(std::string(32, '\x12'));
  // The first notice has already caused downloads, so their count is kept here, and an unchanged
  // count after P2 shows that the inline payload needed none.
  const int downloads = MediaRequests("GET");
  Send(*phone_, "P2", NoticeMessage(names, true));
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"Message P2", "HistorySync P2"}));
  EXPECT_EQ(Receipts(), (std::vector<std::string>{"P2 hist_sync", "P2 sender"}));
  EXPECT_EQ(MediaRequests("GET"), downloads);
  const std::string push_name =
      "SELECT push_name FROM quillwork_contacts WHERE their_jid='5550004@s.whatsapp.net'";
  rig_->WaitUntil("the stored push name", [&] { return Column(push_name) != "<none>"; });
  EXPECT_EQ(Column(push_name), "Dave");
  EXPECT_EQ(Column("SELECT COUNT(*) FROM quillwork_message_secrets WHERE message_id='H2'"), "0");
}

// Sends the same full record as the test above, so the different outcome comes from the four
// options alone.
TEST_F(ProtocolMessagesTest, UnderTheSidecarSettingsANoticeIsOnlyAMessage) {
  StartClient([](Client& c) {
    c.options().manual_history_sync_download = true;
    c.options().disable_history_sync_receipt = true;
    c.options().disable_history_sync_storage = true;
    c.options().disable_history_sync_media_delete = true;
  });
  Send(*phone_, "P1", NoticeMessage(FullRecord(), false));
  ASSERT_TRUE(WaitEvents(1));
  // Collecting receipts first takes up its whole time limit, which also gives an unwanted
  // HistorySync event time to show up before the events are compared.
  EXPECT_EQ(Receipts(), std::vector<std::string>{"P1 sender"});
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"Message P1"});
  EXPECT_EQ(MediaRequests("GET"), 0);
  EXPECT_EQ(Column("SELECT COUNT(*) FROM quillwork_message_secrets"), "0");
  EXPECT_EQ(OnIo([this] { return device_->companion_meta_nonce; }), "");
}

TEST_F(ProtocolMessagesTest, LIDMigrationMakesThePairsResolvableAndSetsItsTimeOnce) {
  StartClient();
  auto migration = [](std::uint64_t pn, std::uint64_t lid, std::uint64_t time) {
    WAWebProtobufsHistorySync::LIDMigrationMappingSyncPayload payload;
    auto* mapping = payload.add_pntolidmappings();
    mapping->set_pn(pn);
    mapping->set_assignedlid(lid);
    payload.set_chatdbmigrationtimestamp(time);
    WAWebProtobufsE2E::ProtocolMessage p;
    p.set_type(WAWebProtobufsE2E::ProtocolMessage::LID_MIGRATION_MAPPING_SYNC);
    p.mutable_lidmigrationmappingsyncmessage()->set_encodedmappingpayload(payload.SerializeAsString());
    return Protocol(std::move(p));
  };
  Send(*phone_, "L1", migration(5550006, 888006, 1700000005));
  ASSERT_TRUE(WaitEvents(1));
  // Read without polling: the pair must already resolve by the time the carrying message is
  // raised.
  EXPECT_EQ(OnIo([this] { return device_->lids->GetLIDForPN(Ctx::Background(), J("5550006@s.whatsapp.net")).value(); }),
            J("888006@lid"));
  EXPECT_EQ(OnIo([this] { return device_->lid_migration_timestamp; }), 1700000005);
  Send(*phone_, "L2", migration(5550007, 888007, 1700000009));
  ASSERT_TRUE(WaitEvents(2));
  // The second payload brings 1700000009, but the first time, 1700000005, has to stay. Only an
  // unset time is filled in.
  EXPECT_EQ(OnIo([this] { return device_->lid_migration_timestamp; }), 1700000005);
  EXPECT_EQ(Receipts(), (std::vector<std::string>{"L1 sender", "L2 sender"}));
}

TEST_F(ProtocolMessagesTest, APlaceholderResendFromThePrimaryIsRaisedOnce) {
  StartClient();
  auto answer = [](std::string request) {
    WAWebProtobufsWeb::WebMessageInfo web;
    web.mutable_key()->set_remotejid("888001@lid");
    web.mutable_key()->set_id("U1");
    web.mutable_message()->set_conversation("resent");
    web.set_messagetimestamp(1700000000);
    WAWebProtobufsE2E::ProtocolMessage p;
    p.set_type(WAWebProtobufsE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE);
    auto* response = p.mutable_peerdataoperationrequestresponsemessage();
    response->set_peerdataoperationrequesttype(WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND);
    // The id of the request being answered. It comes back in the raised event as resent-for, which
    // ties the resent message to its request.
    response->set_stanzaid(std::move(request));
    response->add_peerdataoperationresult()->mutable_placeholdermessageresendresponse()->set_webmessageinfobytes(
        web.SerializeAsString());
    // An item whose web message does not parse is logged and skipped.
    response->add_peerdataoperationresult()->mutable_placeholdermessageresendresponse()->set_webmessageinfobytes(
        "\xff\xff");
    return Protocol(std::move(p));
  };
  Send(*phone_, "R1", answer("REQ1"));
  ASSERT_TRUE(WaitEvents(2)) << ::testing::PrintToString(TakeEvents()) << log_->Matching("REQ1");
  // The resent message U1 comes before R1, the message that carried it, so the answer is worked
  // through before its carrier is raised.
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"Message U1 resent-for=REQ1 text=resent", "Message R1"}));
  // Items are numbered from 1 in the log, so the unparsable second result is #2. The good first
  // one has been raised all the same.
  EXPECT_TRUE(log_->Wait("Failed to unmarshal protobuf web message in item #2 of response to REQ1"));
  // From another device of ours: only the message itself.
  Send(*other_own_, "R2", answer("REQ2"));
  ASSERT_TRUE(WaitEvents(1));
  // Nothing signals that an event will not come, so the test allows some time in which a wrongly
  // accepted answer would show up as a second line.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"Message R2"});
}

TEST_F(ProtocolMessagesTest, AKeyShareStoresTheKeysAndFetchesTheFiveCollections) {
  StartClient();
  appstate_->AddPatch("regular", {});
  WAWebProtobufsE2E::ProtocolMessage p;
  p.set_type(WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
  auto* key = p.mutable_appstatesynckeyshare()->add_keys();
  // Id and data are those the app-state server was installed with, so the shared key matches the
  // one the server uses.
  key->mutable_keyid()->set_keyid(std::string(kKey.id.begin(), kKey.id.end()));
  key->mutable_keydata()->set_keydata(std::string(kKey.data.begin(), kKey.data.end()));
  key->mutable_keydata()->set_timestamp(1700000000);
  key->mutable_keydata()->mutable_fingerprint()->set_rawid(7);
  // The peer mark is what adds the peer_msg receipt here, next to the sender receipt that the
  // phone's other messages get.
  Send(*phone_, "K1", Protocol(std::move(p)), /*peer=*/true);
  rig_->WaitUntil("five app-state queries", [&] { return appstate_->Queries().size() >= 5; });
  // The list is compared in order, and each entry names the collection and what was asked for. On
  // this new store all five ask for a snapshot.
  EXPECT_EQ(appstate_->Queries(),
            (std::vector<std::string>{"critical_block:snapshot", "critical_unblock_low:snapshot",
                                      "regular_high:snapshot", "regular:snapshot", "regular_low:snapshot"}));
  EXPECT_EQ(Receipts(), (std::vector<std::string>{"K1 peer_msg", "K1 sender"}));
  EXPECT_EQ(Column("SELECT COUNT(*) FROM quillwork_app_state_sync_keys"), "1");
}

TEST_F(ProtocolMessagesTest, TheSameKindsFromAnotherUserChangeNothing) {
  StartClient();
  WAWebProtobufsE2E::ProtocolMessage share;
  share.set_type(WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
  auto* key = share.mutable_appstatesynckeyshare()->add_keys();
  key->mutable_keyid()->set_keyid("evil");
  key->mutable_keydata()->set_keydata(std::string(32, 'x'));
  Send(*alice_, "A1", Protocol(std::move(share)));
  // The notice is inline, so a failed download cannot be the reason that nothing is stored; the
  // client has the whole record in hand and must still leave it alone.
  Send(*alice_, "A2", NoticeMessage(FullRecord(), true));
  ASSERT_TRUE(WaitEvents(2));
  // Leaves time for work that might follow the messages, so that the empty tables and the missing
  // queries below mean something.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"Message A1", "Message A2"}));
  EXPECT_EQ(Receipts(), (std::vector<std::string>{"A1 inactive", "A2 inactive"}));
  EXPECT_TRUE(appstate_->Queries().empty());
  EXPECT_EQ(Column("SELECT COUNT(*) FROM quillwork_app_state_sync_keys"), "0");
  EXPECT_EQ(Column("SELECT COUNT(*) FROM quillwork_message_secrets"), "0");
}

TEST_F(ProtocolMessagesTest, BrokenPayloadsAreLoggedAndTheNextOneStillWorks) {
  StartClient();
  // A blob that is not zlib, then a zlib stream that is not a record, then a
  // LID-migration payload that does not parse; each still reaches the host
  // as a message, and a good notice after them is handled.
  WAWebProtobufsE2E::ProtocolMessage not_zlib;
  not_zlib.set_type(WAWebProtobufsE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
  // A zlib stream names its compression method in the low four bits of its first byte, and deflate
  // is 8. The letter p is 0x70, which gives 0, so decompression fails at the header.
  not_zlib.mutable_historysyncnotification()->set_initialhistbootstrapinlinepayload("plain text");
  // A copy keeps the notice type, and only the payload is replaced below. This one gets past
  // decompression and fails one step later, when the record is parsed.
  WAWebProtobufsE2E::ProtocolMessage garbage = not_zlib;
  // In protobuf a byte with its high bit set says that the number goes on. Four 0xff bytes never
  // finish the first field's tag, so the parse fails.
  Bytes junk = Zlib("\xff\xff\xff\xff");
  garbage.mutable_historysyncnotification()->set_initialhistbootstrapinlinepayload(std::string(junk.begin(), junk.end()));
  WAWebProtobufsE2E::ProtocolMessage migration;
  migration.set_type(WAWebProtobufsE2E::ProtocolMessage::LID_MIGRATION_MAPPING_SYNC);
  // The byte 0x08 is the tag of field 1 with a varint value, and the payload ends before that
  // value.
  migration.mutable_lidmigrationmappingsyncmessage()->set_encodedmappingpayload("\x08");
  Send(*phone_, "B1", Protocol(not_zlib));
  Send(*phone_, "B2", Protocol(garbage));
  Send(*phone_, "B3", Protocol(migration));
  Send(*phone_, "B4", NoticeMessage(FullRecord(), true));
  // Four carrying messages and one history: only B4 has a usable payload, so it alone adds a
  // HistorySync event.
  ASSERT_TRUE(WaitEvents(5));
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"Message B1", "Message B2", "Message B3", "Message B4",
                                                    "HistorySync B4"}));
  EXPECT_TRUE(log_->Wait("Failed to download history sync: failed to prepare to decompress"));
  EXPECT_TRUE(log_->Wait("Failed to download history sync: failed to unmarshal"));
  EXPECT_TRUE(log_->Wait("Failed to unmarshal LID migration mapping sync payload"));
  EXPECT_TRUE(OnIo([this] { return client_->IsConnected(); }));
}

}  // namespace
}  // namespace rw::client
