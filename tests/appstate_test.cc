// App state through a logged-in Client against the simulated service's
// app-state server: snapshots as blobs on its HTTPS media host, patches
// inline and external, all of it built from the primitives in
// testing/fakeservice/appstate_builder.cc (not by the client's decoder).
//
// | case                                   | what the client does                                  |
// |----------------------------------------|-------------------------------------------------------|
// | first sync of the five collections     | one snapshot each; push name, contacts (one bulk      |
// |                                        | write), mute, NCT salt, archive stored; one           |
// |                                        | AppStateSyncComplete each and no other event          |
// | "server_sync" notification             | patches from the stored version, page by page; the    |
// |                                        | events of each mutation                               |
// | bad patch MAC, bad value MAC           | AppStateSyncError; version kept; asks from it again   |
// | snapshot whose LTHash does not match   | nothing stored; the next fetch is a full sync again   |
// | missing key                            | one key request to our own devices (not a second one  |
// |                                        | within a day); the key share fetches all five         |
// | recovery older than the stored version | ignored                                               |
// | unasked snapshot                       | refused, version kept, connection kept                |

#include <gtest/gtest.h>

#include <optional>

#include "client/account/app_state.h"
#include "client/binary/attr_utility.h"
#include "client/client.h"
#include "client/proto/e2e.pb.h"
#include "client/proto/sync_action.pb.h"
#include "client/store/device.h"
#include "client/store/sqlstore/container.h"
#include "client/store/sqlstore/db.h"
#include "testing/fakeservice/appstate_builder.h"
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
using fakeservice::AppStateKey;
using fakeservice::AppStateRecordSpec;
using fakeservice::AppStateServer;
using fakeservice::ChatConnection;
using fakeservice::DirectoryUser;
using fakeservice::UserDevice;
using Action = WAWebProtobufSyncAction::SyncActionValue;
using namespace std::chrono_literals;

// Unwraps the parse result without a check, so it is meant for literals that are known to parse.
JID J(std::string_view text) { return ParseJID(text).value(); }
// Works on a copy: the user JID passed in keeps its own device number, and the shared constants
// below can be reused for several devices.
JID Dev(const JID& user, std::uint16_t device) {
  JID out = user;
  out.device = device;
  return out;
}

const JID kBotPN = J("5511999@s.whatsapp.net");
const JID kBotLID = J("777@lid");
const JID kAlice = J("5550001@s.whatsapp.net");
const JID kBob = J("5550002@s.whatsapp.net");
const JID kCarol = J("5550003@s.whatsapp.net");
const JID kChat = J("120363001@g.us");

// Both sides use this one key. The simulated server gets it in SetUp and seals records with it,
// while the client has it only after ShareKey. Its id prints as 00000001 in the missing-key error
// and is compared as four raw bytes in the key request.
const AppStateKey kKey{Bytes{0, 0, 0, 1}, Bytes(32, 0x42)};

// Records of the kinds the client applies.
AppStateRecordSpec Record(std::vector<std::string> index, Action action) {
  // The first index element names the kind of record and the ones after it say what it applies to,
  // such as a contact's JID or a chat. The helpers below differ only in that index and in which
  // action they fill.
  AppStateRecordSpec spec;
  spec.index = std::move(index);
  spec.value = std::move(action);
  return spec;
}
AppStateRecordSpec PushName(std::string name) {
  Action a;
  a.set_timestamp(1700000000000);
  a.mutable_pushnamesetting()->set_name(std::move(name));
  return Record({"setting_pushName"}, a);
}
AppStateRecordSpec ContactRecord(const JID& jid, std::string full_name) {
  Action a;
  a.set_timestamp(1700000000000);
  a.mutable_contactaction()->set_fullname(std::move(full_name));
  a.mutable_contactaction()->set_firstname("first");
  return Record({"contact", jid.String()}, a);
}
// The end time goes into the record as given, and the client scales it when storing: 1800000000000
// here ends up as 1800000000 in the chat settings, while the special value -1 is stored as -1.
AppStateRecordSpec MuteRecord(const JID& chat, std::int64_t until) {
  Action a;
  a.set_timestamp(1700000000000);
  a.mutable_muteaction()->set_muted(true);
  a.mutable_muteaction()->set_muteendtimestamp(until);
  return Record({"mute", chat.String()}, a);
}
AppStateRecordSpec ArchiveRecord(const JID& chat) {
  Action a;
  a.set_timestamp(1700000000000);
  a.mutable_archivechataction()->set_archived(true);
  return Record({"archive", chat.String(), "0"}, a);
}
AppStateRecordSpec SaltRecord(Bytes salt) {
  Action a;
  a.set_timestamp(1700000000000);
  a.mutable_nctsaltsyncaction()->set_salt(std::string(salt.begin(), salt.end()));
  return Record({"nct_salt_sync"}, a);
}

// Turns an event into one line that can be compared, dropping the first seven characters of its
// type name. Sync events gain the collection name, mutes and contacts their JID. Connected and
// KeepAlive events give an empty string, and the exact lists in the tests hold no line for them.
std::string Summary(const events::Event& e) {
  std::string line(e.TypeName().substr(7));
  if (line.starts_with("Connected") || line.starts_with("KeepAlive")) return {};
  if (auto* c = events::As<events::AppStateSyncComplete>(e)) line += " " + c->name;
  if (auto* c = events::As<events::AppStateSyncError>(e)) line += " " + c->name;
  if (auto* m = events::As<events::Mute>(e)) line += " " + m->jid.String();
  if (auto* c = events::As<events::Contact>(e)) line += " " + c->jid.String();
  return line;
}

// Each test puts patches into the simulated server, fetches through the logged-in client, then
// compares three views: the queries the server saw, the events raised and the rows stored. SetUp
// leaves the client without the app-state key, so a test that wants decoding to succeed has to
// call ShareKey first.
class AppStateTest : public ::testing::Test {
 protected:
  // For plain callables. The tests read the device, the store and the client's connection state
  // through here instead of touching them directly from the test body.
  template <class F>
  auto OnIo(F f) {
    return rig_->OnIo(std::move(f));
  }
  template <class F>
  auto Await(F make) {
    // The callable builds the coroutine. A lambda's captures live in the lambda object and not in
    // the coroutine frame, so that object has to stay alive until the coroutine has finished.
    return rig_->Await(std::move(make));
  }

  void SetUp() override {
    // The client is not started with the rig, because the app-state server, the directory entry
    // and the phone must be in place before it logs in. The media listener serves the snapshots
    // and external patches, which travel as blobs.
    rig_.emplace(testing::ClientRig::Options{.relay = true,
                                             .media_listeners = 1,
                                             .pn = Dev(kBotPN, 7).String(),
                                             .lid = Dev(kBotLID, 7).String(),
                                             .start_client = false,
                                             .summarize = Summary});
    appstate_ = AppStateServer::Install(*rig_->server(), rig_->media_host(), kKey);
    // Device 7 is the client under test and device 0 its phone. Both are listed so that the client
    // finds another device of its own to ask for a missing key.
    rig_->directory()->AddUser(DirectoryUser{.pn = kBotPN, .lid = kBotLID, .devices = {0, 7}});
    // Our phone: it reads what the client sends to our own devices.
    phone_ = rig_->AddUserDevice(Dev(kBotLID, 0), Dev(kBotPN, 0));
    client_ = rig_->StartClient();
    // Taken after StartClient, which is what brings up the connection these handles belong to.
    conn_ = rig_->conn();
    device_ = rig_->device();
    db_ = rig_->db();
  }

  void TearDown() override {
    // The test's own references to the connection and the client go first, so that they do not
    // outlive the rig's shutdown.
    conn_.reset();
    client_.reset();
    rig_->Close();
  }

  // Writes the key straight into the client's key store. No key-share message is involved, so a
  // test starts its fetches itself afterwards. The store call returns an Error that is true on
  // failure, hence EXPECT_FALSE.
  void ShareKey() {
    EXPECT_FALSE(OnIo([this] {
      store::AppStateSyncKey key{.data = kKey.data, .fingerprint = {}, .timestamp = 1700000000};
      return device_->app_state_keys->PutAppStateSyncKey(Ctx::Background(), kKey.id, key);
    }));
  }
  // Returns the client's Error, which tests as true when the fetch failed. Without full_sync the
  // stored version decides what is asked for: version 0 leads to a snapshot request, version 1 to
  // a request for the patches after 1.
  Error Fetch(std::string name, bool full_sync = false) {
    return Await([this, name, full_sync]() -> awaitable<Error> {
      Error err = co_await client_->app_state().FetchAppState(Ctx::Background(), name, full_sync, false);
      co_return err;
    });
  }
  // The first half of the stored pair is the version. A collection that was never synced reads as
  // 0.
  std::uint64_t StoredVersion(const std::string& name) {
    return OnIo([&] { return device_->app_state->GetAppStateVersion(Ctx::Background(), name).value().first; });
  }
  // One column of one row of the store, as text.
  std::string Column(const std::string& sql) {
    return OnIo([&] {
      auto stmt = db_->Query(sql);
      EXPECT_TRUE(stmt) << sql;
      if (!stmt || !stmt->Step().value_or(false)) return std::string("<none>");
      return std::string(stmt->Text(0));
    });
  }
  // Clearing makes each call report what came since the previous one. Tests also call it just to
  // drop the events of their set-up.
  std::vector<std::string> TakeEvents() {
    std::vector<std::string> lines = rig_->events().Lines();
    rig_->events().Clear();
    return lines;
  }

  // Built in SetUp, hence optional. It is declared first so that it is destroyed last, after the
  // shared handles below it.
  std::optional<testing::ClientRig> rig_;
  std::shared_ptr<AppStateServer> appstate_;
  std::shared_ptr<UserDevice> phone_;
  std::shared_ptr<ChatConnection> conn_;
  std::shared_ptr<store::sqlstore::DB> db_;
  std::shared_ptr<store::Device> device_;
  std::shared_ptr<Client> client_;
};

TEST_F(AppStateTest, FirstSyncOfTheFiveCollectionsStoresWhatTheyHold) {
  // One patch per collection puts each of them at version 1 on the server.
  appstate_->AddPatch("critical_block", {PushName("Harbor Owner")});
  appstate_->AddPatch("critical_unblock_low",
                      {ContactRecord(kAlice, "Alice A"), ContactRecord(kBob, "Bob B"), ContactRecord(kCarol, "Carol C")});
  appstate_->AddPatch("regular_high", {MuteRecord(kChat, -1)});
  appstate_->AddPatch("regular", {SaltRecord(Bytes(32, 0x07))});
  appstate_->AddPatch("regular_low", {ArchiveRecord(kChat)});
  ShareKey();
  Await([this]() -> awaitable<int> {
    co_await client_->app_state().FetchAll(Ctx::Background(), false);
    // The returned 0 only gives Await a value to hand back.
    co_return 0;
  });

  EXPECT_EQ(appstate_->Queries(),
            (std::vector<std::string>{"critical_block:snapshot", "critical_unblock_low:snapshot",
                                      "regular_high:snapshot", "regular:snapshot", "regular_low:snapshot"}));
  // A full sync raises only its completion (the emit options are off).
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{
                              "AppStateSyncComplete critical_block", "AppStateSyncComplete critical_unblock_low",
                              "AppStateSyncComplete regular_high", "AppStateSyncComplete regular",
                              "AppStateSyncComplete regular_low"}));
  // Each collection had a single patch, so a stored version of 1 shows that its whole snapshot was
  // taken in.
  for (std::string_view name : kAppStateCollections) EXPECT_EQ(StoredVersion(std::string(name)), 1u) << name;
  // The push name has to change in two places: in the device object that the running client uses
  // and in its database row.
  EXPECT_EQ(OnIo([this] { return device_->push_name; }), "Harbor Owner");
  EXPECT_EQ(Column("SELECT push_name FROM quillwork_device"), "Harbor Owner");
  EXPECT_EQ(Column("SELECT full_name FROM quillwork_contacts WHERE their_jid='5550002@s.whatsapp.net'"), "Bob B");
  EXPECT_EQ(Column("SELECT COUNT(*) FROM quillwork_contacts"), "3");
  EXPECT_EQ(Column("SELECT muted_until FROM quillwork_chat_settings WHERE chat_jid='120363001@g.us'"), "-1");
  // The mute came from regular_high and the archive flag from regular_low, yet both belong to the
  // same chat row. Finding both values shows that the later write did not wipe the earlier one.
  EXPECT_EQ(Column("SELECT archived FROM quillwork_chat_settings WHERE chat_jid='120363001@g.us'"), "1");
  std::string salt_hex;
  for (int i = 0; i < 32; ++i) salt_hex += "07";
  EXPECT_EQ(Column("SELECT hex(salt) FROM quillwork_nct_salt"), salt_hex);
}

TEST_F(AppStateTest, ServerSyncNotificationFetchesPatchesPageByPage) {
  ShareKey();
  // Version 1, for a different chat, is fetched as a snapshot. It gives the client a stored
  // version from which the notification can continue.
  appstate_->AddPatch("regular_high", {MuteRecord(J("120363009@g.us"), 0)});
  Error first = Fetch("regular_high");
  ASSERT_FALSE(first) << first.Text();
  TakeEvents();
  // Version 2 is external, so its mutations sit in a blob on the media host. Version 3 below is
  // inline, and one run covers both forms.
  appstate_->AddPatch("regular_high", {MuteRecord(kChat, 1800000000000)}, {}, /*external=*/true);
  appstate_->AddPatch("regular_high", {ContactRecord(kAlice, "Alice A")});
  // With one patch per page, going from version 1 to version 3 takes two requests.
  appstate_->SetPageSize(1);
  ASSERT_FALSE(conn_->Send(Node{"notification",
                                {{"id", "s1"}, {"type", "server_sync"}, {"from", kServerAddress}},
                                Nodes{Node{"collection", {{"name", "regular_high"}, {"version", "3"}}, {}}}}));
  ASSERT_TRUE(conn_->NextNodeWith("ack"));
  // The ack does not prove that the patches are stored, so the test polls the version before it
  // compares anything.
  rig_->WaitUntil("version 3 of regular_high", [&] { return StoredVersion("regular_high") >= 3; });
  EXPECT_EQ(StoredVersion("regular_high"), 3u);
  // The request from v1 brings version 2 and the request from v2 brings version 3. There is no
  // request from v3, because the client learns that nothing more is waiting.
  EXPECT_EQ(appstate_->Queries(), (std::vector<std::string>{"regular_high:snapshot", "regular_high:v1",
                                                            "regular_high:v2"}));
  // Not a full sync: each mutation raises its raw and its typed event.
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"AppState", "Mute 120363001@g.us", "AppState",
                                                    "Contact 5550001@s.whatsapp.net"}));
  EXPECT_EQ(Column("SELECT muted_until FROM quillwork_chat_settings WHERE chat_jid='120363001@g.us'"),
            "1800000000");
}

TEST_F(AppStateTest, BadMACsKeepTheVersionAndTheNextFetchAsksFromItAgain) {
  ShareKey();
  // This fault sits in a single record's value, while the other case spoils the MAC of the patch
  // as a whole. They are caught by different checks and give different errors.
  AppStateRecordSpec bad_value = ArchiveRecord(kChat);
  bad_value.wrong_value_mac = true;
  struct Case {
    std::string collection;
    AppStateRecordSpec record;
    fakeservice::AppStatePatchFaults faults;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"regular", ArchiveRecord(kChat), {.wrong_patch_mac = true, .key = {}},
       "failed to decode app state regular patches: failed to verify patch v2: mismatching patch MAC"},
      {"regular_low", bad_value, {},
       "failed to decode app state regular_low patches: failed to verify mutation #1: mismatching content "
       "MAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collection);
    // A good patch first, so that version 1 is stored. The faulty patch is then version 2, the
    // number named in the first expected error.
    appstate_->AddPatch(c.collection, {ArchiveRecord(kChat)});
    ASSERT_FALSE(Fetch(c.collection));
    appstate_->AddPatch(c.collection, {c.record}, c.faults);
    TakeEvents();
    EXPECT_EQ(Fetch(c.collection).Text(), c.error);
    // One error event and no mutation event: nothing from the rejected patch reached the host.
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"AppStateSyncError " + c.collection});
    EXPECT_EQ(StoredVersion(c.collection), 1u);
    // The next fetch asks from the same version again.
    EXPECT_TRUE(Fetch(c.collection));
    // The query list keeps growing over both cases, so just the last two entries are compared: the
    // failed fetch and its repeat.
    std::vector<std::string> queries = appstate_->Queries();
    ASSERT_GE(queries.size(), 2u);
    EXPECT_EQ(queries[queries.size() - 2], c.collection + ":v1");
    EXPECT_EQ(queries.back(), c.collection + ":v1");
  }
  EXPECT_TRUE(OnIo([this] { return client_->IsConnected(); }));
}

TEST_F(AppStateTest, ASnapshotWhoseLTHashDoesNotMatchLeavesTheCollectionUnsynced) {
  ShareKey();
  appstate_->AddPatch("regular_high", {MuteRecord(kChat, -1)});
  appstate_->SetWrongSnapshotMAC("regular_high", true);
  Error err = Fetch("regular_high");
  EXPECT_EQ(err.Text(),
            "failed to decode app state regular_high patches: failed to verify snapshot: failed to verify "
            "patch v1: mismatching LTHash");
  EXPECT_EQ(StoredVersion("regular_high"), 0u);
  // The mute had been sent in the snapshot, but verification comes before applying, so no chat row
  // may exist.
  EXPECT_EQ(Column("SELECT COUNT(*) FROM quillwork_chat_settings"), "0");
  appstate_->SetWrongSnapshotMAC("regular_high", false);
  ASSERT_FALSE(Fetch("regular_high"));
  // The second fetch did not ask for a full sync. It still requests a snapshot, because the stored
  // version stayed at 0.
  EXPECT_EQ(appstate_->Queries(), (std::vector<std::string>{"regular_high:snapshot", "regular_high:snapshot"}));
  EXPECT_EQ(StoredVersion("regular_high"), 1u);
}

TEST_F(AppStateTest, AMissingKeyIsAskedOfOurDevicesOnceAndItsShareFetchesEverything) {
  appstate_->AddPatch("critical_block", {PushName("Harbor Owner")});
  // ShareKey has not been called, so the snapshot arrives but cannot be verified.
  Error err = Fetch("critical_block");
  EXPECT_EQ(err.Text(), "failed to decode app state critical_block patches: failed to verify snapshot: failed "
                        "to get key 00000001 to verify patch v1 MACs: didn't find app state key");
  // The request goes to our phone as a peer message that it decrypts.
  std::vector<fakeservice::Delivered> inbox;
  // The key request is not tied to the return of the fetch, so the inbox is polled. The lambda
  // leaves its last reading in inbox for the checks below.
  rig_->WaitUntil("the key request in our phone's inbox", [&] {
    inbox = rig_->relay()->Inbox(phone_->lid());
    return !inbox.empty();
  });
  ASSERT_EQ(inbox.size(), 1u);
  ASSERT_TRUE(inbox[0].message) << inbox[0].message.error().Text();
  const auto& protocol = inbox[0].message->protocolmessage();
  EXPECT_EQ(protocol.type(), WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST);
  ASSERT_EQ(protocol.appstatesynckeyrequest().keyids_size(), 1);
  // The explicit length is needed: built from the bare literal, the string would end at the first
  // zero byte and be empty.
  EXPECT_EQ(protocol.appstatesynckeyrequest().keyids(0).keyid(), std::string("\0\0\0\1", 4));
  // A second failing fetch within the day asks nothing again.
  EXPECT_TRUE(Fetch("critical_block"));
  // That nothing arrives cannot be polled for, so a wrong second request is given a moment to show
  // up before the inbox is counted again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig_->relay()->Inbox(phone_->lid()).size(), 1u);

  // The phone shares the key: every collection is fetched.
  ShareKey();
  Await([this]() -> awaitable<int> {
    co_await client_->app_state().FetchAll(Ctx::Background(), false);
    co_return 0;
  });
  EXPECT_EQ(StoredVersion("critical_block"), 1u);
  EXPECT_EQ(OnIo([this] { return device_->push_name; }), "Harbor Owner");
}

TEST_F(AppStateTest, ARecoveryOlderThanTheStoredVersionIsIgnored) {
  ShareKey();
  appstate_->AddPatch("regular", {ArchiveRecord(kChat)});
  // A separate collection built with the same key and stopped at version 1, one behind what the
  // client is about to store.
  auto old_recovery = fakeservice::AppStateCollection("regular", kKey);
  old_recovery.Patch(std::vector<AppStateRecordSpec>{ArchiveRecord(kChat)});
  appstate_->AddPatch("regular", {MuteRecord(kChat, -1)});
  ASSERT_FALSE(Fetch("regular"));
  ASSERT_EQ(StoredVersion("regular"), 2u);
  TakeEvents();
  // Wraps a recovery snapshot as the phone's answer would carry it, serialized inside the
  // response, and passes it directly to the client. The result says whether the client took the
  // response as handled.
  auto respond = [this](const fakeservice::AppStateCollection& from) {
    WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage response;
    auto* result = response.add_peerdataoperationresult()->mutable_syncdsnapshotfatalrecoveryresponse();
    result->set_collectionsnapshot(from.Recovery().SerializeAsString());
    return Await([this, response]() -> awaitable<bool> {
      bool handled = co_await client_->app_state().HandleRecovery(Ctx::Background(), "phone", response);
      co_return handled;
    });
  };
  // Ignoring an old recovery still counts as handling it: the answer is true, but the version
  // stays at 2 and no event is raised.
  EXPECT_TRUE(respond(old_recovery));
  EXPECT_EQ(StoredVersion("regular"), 2u);
  EXPECT_TRUE(TakeEvents().empty());

  // A newer one replaces the collection.
  auto newer = fakeservice::AppStateCollection("regular", kKey);
  // Three patches bring this one to version 3, which is above the stored 2 and is therefore
  // accepted.
  for (int i = 0; i < 3; ++i) newer.Patch(std::vector<AppStateRecordSpec>{ArchiveRecord(kChat)});
  EXPECT_TRUE(respond(newer));
  EXPECT_EQ(StoredVersion("regular"), 3u);
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"AppStateSyncComplete regular"});
}

TEST_F(AppStateTest, AnUnaskedSnapshotIsRefusedAndChangesNothing) {
  ShareKey();
  appstate_->AddPatch("regular", {ArchiveRecord(kChat)});
  ASSERT_FALSE(Fetch("regular"));
  appstate_->AddPatch("regular", {MuteRecord(kChat, -1)});
  // The client holds version 1 and asks for patches, but the server answers with a snapshot. The
  // client must refuse it rather than replace its state.
  appstate_->SendUnaskedSnapshot("regular");
  EXPECT_EQ(Fetch("regular").Text(), "server unexpectedly returned snapshot for regular without asking");
  EXPECT_EQ(StoredVersion("regular"), 1u);
  EXPECT_TRUE(OnIo([this] { return client_->IsConnected(); }));
}

}  // namespace
}  // namespace rw::client
