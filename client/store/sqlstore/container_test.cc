/*
 * Exercises the SQLite-backed device container through real database files: creating, saving,
 * loading, updating and deleting devices, then using a loaded or saved device as a Signal protocol
 * store. Most tests share a fixture that upgrades the schema before the test body runs, and a
 * helper that pairs and saves a device, after which its store handles can be used. Results are
 * checked both through the public API and with raw SQL on the same connection, so a fault in
 * loading cannot hide one in saving. Setup failures get their own tests without the fixture,
 * because the fixture needs a working upgrade. A forwarding session store near the end makes the
 * device take its non-streaming batch path and counts what reaches the store.
 */
#include "client/store/sqlstore/container.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "client/store/sqlstore/sql_store.h"
#include "client/store/sqlstore/sql_test_util.h"
#include "client/store/sqlstore/upgrade.h"
#include "signal/ecc/curve.h"
#include "signal/keys/chain_key.h"
#include "signal/keys/root_key.h"

namespace rw::client::store::sqlstore {
namespace {

using ::testing::HasSubstr;
using signal::protocol::SignalAddress;
using testing::CountRows;
using testing::OpenTestDB;
using testing::TempDir;

// The second argument picks the address space and the third is the device number: 0 gives a phone
// number address here, while 1 gives a LID, so kLidDevice is stored as "987654:7@lid".
const JID kPhoneDevice = NewADJID("15550001", 0, 7);
const JID kLidDevice = NewADJID("987654", 1, 7);

// Fixed bytes stand in for a signed identity, so a loaded account can be compared with the saved
// one. A device row cannot be inserted without an account, and the leading {1, 2, 3} is the
// details value that the update test expects to survive a second save.
SignedDeviceIdentity TestAccount() {
  return SignedDeviceIdentity{Bytes{1, 2, 3}, Bytes(32, 4), Bytes(64, 5), Bytes(64, 6)};
}

// Members are destroyed in reverse order, so the container and the database references go before
// dir_, whose directory holds the database file. Keep dir_ declared ahead of db_.
class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = OpenTestDB(dir_.File("auth.db"));
    container_ = Container::NewWithDB(db_, "sqlite3", nullptr);
    // An Error is true when it holds a failure, so ASSERT_FALSE means success throughout these
    // tests. Success here also shows that OpenTestDB turned foreign keys on, since Upgrade refuses
    // to run without them.
    ASSERT_FALSE(container_->Upgrade(ctx_));
  }

  // A new device paired as `jid` and saved.
  std::shared_ptr<Device> Paired(const JID& jid) {
    // Every device made here gets the same LID, so two paired devices differ by JID and by their
    // generated keys. A failed save is only recorded with EXPECT, because ASSERT cannot be used in
    // a function that returns a value.
    auto device = container_->NewDevice();
    device->id = jid;
    device->lid = kLidDevice;
    device->account = TestAccount();
    device->platform = "android";
    device->push_name = "Bot";
    EXPECT_FALSE(device->Save(ctx_));
    return device;
  }

  Ctx ctx_ = Ctx::Background();
  TempDir dir_;
  std::shared_ptr<DB> db_;
  std::shared_ptr<Container> container_;
};

TEST_F(ContainerTest, NewDeviceHasFreshKeysAndIsNotStored) {
  auto a = container_->NewDevice();
  auto b = container_->NewDevice();
  EXPECT_NE(a->noise_key.pub, b->noise_key.pub);
  EXPECT_NE(a->noise_key.pub, a->identity_key.pub);
  EXPECT_EQ(a->adv_secret_key.size(), 32u);
  EXPECT_NE(a->adv_secret_key, b->adv_secret_key);
  EXPECT_EQ(a->signed_pre_key.key_id, 1u);
  ASSERT_TRUE(a->signed_pre_key.signature);
  // The signature covers the key in its serialised Signal form, the type byte followed by the raw
  // public key, so the message is one byte longer than the key. Checking against the raw key alone
  // would fail.
  Bytes signed_message = {signal::ecc::kDjbType};
  signed_message.insert(signed_message.end(), a->signed_pre_key.pub.begin(), a->signed_pre_key.pub.end());
  EXPECT_TRUE(signal::ecc::VerifySignature(signal::ecc::DjbECPublicKey(a->identity_key.pub),
                                           signed_message, *a->signed_pre_key.signature));
}

TEST_F(ContainerTest, UnpairedDeviceCannotBeSaved) {
  auto device = container_->NewDevice();
  Error err = device->Save(ctx_);
  // Is() matches the sentinel error, which callers can branch on; the text is pinned separately.
  // The row count shows that the refusal left nothing behind.
  EXPECT_TRUE(err.Is(kErrDeviceJIDUnknown));
  EXPECT_EQ(err.Text(), "device JID must be known before accessing database");
  EXPECT_EQ(CountRows(*db_, "quillwork_device"), 0);
}

// Regression: the device used to be marked initialised (with store handles)
// even when its first INSERT failed.
TEST_F(ContainerTest, AFailedFirstSaveLeavesTheDeviceUninitialised) {
  auto device = container_->NewDevice();
  device->id = kPhoneDevice;  // but no signed identity yet: the row's checks fail
  EXPECT_TRUE(device->Save(ctx_));
  EXPECT_FALSE(device->initialized);
  // Supplying the account is the only change before the retry, so the same object, with the keys
  // it was created with, must still be able to do its first INSERT. A final count of one shows
  // that the failed attempt left no row.
  device->account = TestAccount();
  Error second = device->Save(ctx_);
  ASSERT_FALSE(second) << second.Text();
  EXPECT_TRUE(device->initialized);
  EXPECT_EQ(CountRows(*db_, "quillwork_device"), 1);
}

TEST_F(ContainerTest, SaveLoadRoundTrip) {
  auto saved = container_->NewDevice();
  saved->id = kPhoneDevice;
  saved->lid = kLidDevice;
  saved->account = TestAccount();
  saved->platform = "smba";
  saved->business_name = "Shop";
  saved->push_name = "Bot";
  saved->lid_migration_timestamp = 1700000000;
  saved->companion_meta_nonce = "nonce";
  // The value must be non-zero to test the column, because an all-zero UUID is stored as NULL and
  // would load back equal even if the text conversion were wrong.
  saved->facebook_uuid = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                          0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  ASSERT_FALSE(saved->Save(ctx_));
  EXPECT_TRUE(saved->initialized);

  auto loaded = container_->GetDevice(ctx_, kPhoneDevice);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  ASSERT_NE(*loaded, nullptr);
  const Device& d = **loaded;
  EXPECT_TRUE(d.initialized);
  EXPECT_EQ(d.id, saved->id);
  EXPECT_EQ(d.lid, saved->lid);
  EXPECT_EQ(d.noise_key, saved->noise_key);
  EXPECT_EQ(d.identity_key, saved->identity_key);
  EXPECT_EQ(d.signed_pre_key, saved->signed_pre_key);
  EXPECT_EQ(d.registration_id, saved->registration_id);
  EXPECT_EQ(d.adv_secret_key, saved->adv_secret_key);
  EXPECT_EQ(d.account, saved->account);
  EXPECT_EQ(d.platform, "smba");
  EXPECT_EQ(d.business_name, "Shop");
  EXPECT_EQ(d.push_name, "Bot");
  EXPECT_EQ(d.lid_migration_timestamp, 1700000000);
  EXPECT_EQ(d.companion_meta_nonce, "nonce");
  EXPECT_EQ(d.facebook_uuid, saved->facebook_uuid);
  EXPECT_NE(d.sessions, nullptr);
  // This compares pointers: the loaded device must share the container's own LID map rather than a
  // second one with its own cache.
  EXPECT_EQ(d.lids, container_->LIDMap());
  // Reading the column directly pins the stored form, which a round trip alone would not. The 16
  // bytes become lower-case hex in groups of 4, 2, 2, 2 and 6 bytes, so 0x12, 0x34, 0x56, 0x78
  // turn into "12345678".
  auto stmt = db_->Query("SELECT facebook_uuid FROM quillwork_device");
  ASSERT_TRUE(*stmt->Step());
  EXPECT_EQ(stmt->Text(0), "12345678-9abc-def0-0123-456789abcdef");
}

TEST_F(ContainerTest, ZeroFacebookUUIDIsStoredAsNull) {
  Paired(kPhoneDevice);
  {
    // The enclosing block ends the statement's life before the device is loaded. Its destructor
    // hands it back to the DB, which resets it, so no half-read SELECT stays open on the
    // connection.
    auto stmt = db_->Query("SELECT facebook_uuid IS NULL, lid FROM quillwork_device");
    ASSERT_TRUE(*stmt->Step());
    EXPECT_EQ(stmt->Int64(0), 1);
    EXPECT_EQ(stmt->Text(1), "987654:7@lid");
  }
  auto loaded = container_->GetDevice(ctx_, kPhoneDevice);
  // NULL loads as the all-zero array, so "no UUID" survives the round trip without an error.
  EXPECT_EQ((*loaded)->facebook_uuid, (std::array<std::uint8_t, 16>{}));
}

TEST_F(ContainerTest, SecondPutUpdatesOnlyProfileValues) {
  auto device = Paired(kPhoneDevice);
  // The original key is copied before the object is changed. Of the three changes below only
  // push_name may reach the row; the new noise key and the new account details stay in memory,
  // which is why the checks run on a freshly loaded device.
  const keys::KeyPair original_noise = device->noise_key;
  device->push_name = "Renamed";
  device->noise_key = keys::NewKeyPair();
  device->account->details = Bytes{9};
  ASSERT_FALSE(device->Save(ctx_));
  auto loaded = container_->GetDevice(ctx_, kPhoneDevice);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->push_name, "Renamed");
  EXPECT_EQ((*loaded)->noise_key, original_noise);
  EXPECT_EQ((*loaded)->account->details, (Bytes{1, 2, 3}));
}

TEST_F(ContainerTest, GetDeviceAndGetAllDevices) {
  auto missing = container_->GetDevice(ctx_, kPhoneDevice);
  // This tests the Result, not the pointer inside it: a missing device is a successful lookup that
  // holds null. Callers have to check both, as the other tests do with `loaded && *loaded`.
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, nullptr);
  Paired(kPhoneDevice);
  Paired(NewADJID("15550002", 0, 3));
  auto all = container_->GetAllDevices(ctx_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

TEST_F(ContainerTest, DeleteRemovesEveryRowTheDeviceOwned) {
  auto device = Paired(kPhoneDevice);
  auto other = Paired(NewADJID("15550002", 0, 3));
  const JID contact = NewJID("4444", kPhoneServer);
  AppStateHash hash{};
  hash[0] = 1;
  // Both devices get identical rows under identical keys, such as session "1:0". That shows that
  // rows are kept apart per device, and it makes the counts after deletion meaningful: whatever
  // remains must belong to the other device.
  for (Device* d : {device.get(), other.get()}) {
    ASSERT_FALSE(d->identities->PutIdentity(ctx_, "1:0", Key32{}));
    ASSERT_FALSE(d->sessions->PutSession(ctx_, "1:0", Bytes{1}));
    // Three keys per device make this table the exception in the counts below: six rows before the
    // deletion and three after, where the other listed tables go from two to one.
    ASSERT_TRUE(d->pre_keys->StoreNewPreKeys(ctx_, keys::NewKeyPairs(3)));
    ASSERT_FALSE(d->sender_keys->PutSenderKey(ctx_, "g@g.us", "1:0", Bytes{1}));
    ASSERT_FALSE(d->app_state_keys->PutAppStateSyncKey(ctx_, Bytes{1}, {Bytes{1}, Bytes{1}, 1}));
    ASSERT_FALSE(d->app_state->PutAppStateVersion(ctx_, "regular", 1, hash));
    const Bytes index_mac(32, 1), value_mac(32, 2);
    std::vector<AppStateMutationMAC> macs = {{index_mac, value_mac}};
    ASSERT_FALSE(d->app_state->PutAppStateMutationMACs(ctx_, "regular", 1, macs));
    ASSERT_TRUE(d->contacts->PutPushName(ctx_, contact, "C"));
    ASSERT_FALSE(d->chat_settings->PutPinned(ctx_, contact, true));
    ASSERT_FALSE(d->msg_secrets->PutMessageSecret(ctx_, contact, contact, "ID", Bytes(32, 1)));
    std::vector<PrivacyToken> tokens = {{contact, Bytes{1}, Time(std::chrono::seconds(5)), Time{}}};
    ASSERT_FALSE(d->privacy_tokens->PutPrivacyTokens(ctx_, tokens));
    ASSERT_FALSE(d->nct_salt->PutNCTSalt(ctx_, Bytes{1}));
    ASSERT_FALSE(d->event_buffer->PutBufferedEvent(ctx_, Key32{}, Bytes{1}, Time{}));
    ASSERT_FALSE(d->event_buffer->AddOutgoingEvent(ctx_, contact, "ID", "f", Bytes{1}));
  }
  const char* tables[] = {"quillwork_device", "quillwork_identity_keys", "quillwork_sessions",
                          "quillwork_pre_keys", "quillwork_sender_keys",
                          "quillwork_app_state_sync_keys", "quillwork_app_state_version",
                          "quillwork_app_state_mutation_macs", "quillwork_contacts",
                          "quillwork_chat_settings", "quillwork_message_secrets",
                          "quillwork_nct_salt", "quillwork_event_buffer", "quillwork_retry_buffer"};
  // One call has to empty all the tables listed above for this device, which relies on cascading
  // foreign keys. A new per-device table with a foreign key should be filled in the loop and added
  // to the list, or its cleanup goes untested.
  ASSERT_FALSE(device->Delete(ctx_));
  for (const char* table : tables) {
    EXPECT_EQ(CountRows(*db_, table), std::string(table) == "quillwork_pre_keys" ? 3 : 1) << table;
  }
  // Privacy tokens have no foreign key and outlive the device.
  EXPECT_EQ(CountRows(*db_, "quillwork_privacy_tokens"), 2);

  // Deletion also changes the object in memory: it is flagged, and its ID and LID are cleared. A
  // later Save must be refused, since otherwise a stale handle could bring the device back.
  EXPECT_TRUE(device->deleted);
  EXPECT_FALSE(device->id);
  EXPECT_TRUE(device->lid.IsEmpty());
  EXPECT_TRUE(device->Save(ctx_).Is(kErrInvalidDeletedDevice));
  // The store handles remain callable after deletion, but they do not all answer alike. The
  // pre-key store returns an error, while the event buffer reports an ordinary miss, so code that
  // holds a deleted device cannot rely on the event buffer to notice.
  auto prekey = device->pre_keys->GetPreKey(ctx_, 1);
  ASSERT_FALSE(prekey);
  EXPECT_EQ(prekey.error().Text(), "invalid use of deleted device");
  auto event = device->event_buffer->GetBufferedEvent(ctx_, Key32{});
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, std::nullopt);
  EXPECT_FALSE(device->Delete(ctx_)) << "deleting twice does nothing";
  // Only the success of the lookup is tested; no LID was ever stored for this contact.
  EXPECT_TRUE(device->lids->GetLIDForPN(ctx_, contact)) << "the LID map stays usable";

  // The other device kept everything.
  EXPECT_TRUE(*other->sessions->HasSession(ctx_, "1:0"));
}

TEST_F(ContainerTest, DamagedDeviceRowsGiveErrors) {
  Paired(kPhoneDevice);
  // The schema's CHECK constraints would reject some of these updates, so they are switched off to
  // let damaged values into the row and exercise the loader's own validation.
  ASSERT_FALSE(db_->ExecScript("PRAGMA ignore_check_constraints = ON"));
  struct Case {
    const char* damage;
    const char* want;
  } cases[] = {
      {"UPDATE quillwork_device SET noise_key=x'0102'", "database returned byte array with illegal length"},
      {"UPDATE quillwork_device SET signed_pre_key_sig=zeroblob(63)",
       "database returned byte array with illegal length"},
      {"UPDATE quillwork_device SET registration_id='many'", "failed to scan session: invalid registration ID"},
      {"UPDATE quillwork_device SET facebook_uuid='not-a-uuid'", "failed to scan session: invalid UUID"},
      {"UPDATE quillwork_device SET lid='1.2.3@lid'", "failed to scan session: unexpected number of dots"},
  };
  // Each case damages the row inside a savepoint and then undoes it, so the cases do not add up.
  // For example, the signature case writes 63 bytes, one short of a Signal signature, and the LID
  // case has two dots in its user part.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    ASSERT_FALSE(db_->ExecScript("SAVEPOINT damage"));
    ASSERT_FALSE(db_->ExecScript(c.damage));
    auto loaded = container_->GetDevice(ctx_, kPhoneDevice);
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error().Text(), HasSubstr(c.want));
    // ROLLBACK TO restores the row but leaves the savepoint open; RELEASE then removes it, so the
    // next round starts outside any transaction.
    ASSERT_FALSE(db_->ExecScript("ROLLBACK TO damage; RELEASE damage"));
  }
  // With its JID damaged the row can no longer be found under kPhoneDevice, so the error has to
  // come from loading all devices. One bad row fails the whole load instead of being skipped.
  ASSERT_FALSE(db_->Exec("UPDATE quillwork_device SET jid='a.b.c@s.whatsapp.net'"));
  auto all = container_->GetAllDevices(ctx_);
  ASSERT_FALSE(all);
  EXPECT_THAT(all.error().Text(), HasSubstr("failed to scan session: invalid device JID"));
}

TEST(ContainerSetupTest, RefusesDatabaseWithoutForeignKeys) {
  TempDir dir;
  // DB::Open does not touch the foreign key setting, and SQLite leaves enforcement off by default,
  // so this connection is in exactly the state that Upgrade must refuse.
  auto db = DB::Open(dir.File("nofk.db"));
  ASSERT_TRUE(db);
  auto container = Container::NewWithDB(*db, "sqlite3", nullptr);
  EXPECT_TRUE(container->Upgrade(Ctx::Background()).Is(kErrForeignKeysDisabled));
  EXPECT_THROW(Container::NewWithDB(*db, "postgresql", nullptr), std::invalid_argument);
}

TEST(ContainerSetupTest, FileThatIsNotADatabase) {
  TempDir dir;
  {
    std::ofstream out(dir.File("junk.db"), std::ios::binary);
    // 8192 bytes of 'j' give a file that is large enough to hold pages but lacks the SQLite
    // header.
    out << std::string(8192, 'j');
  }
  // Opening succeeds because SQLite does not read the file's header until a statement needs the
  // contents. The damage therefore shows up in Upgrade and GetDevice, not here.
  auto db = DB::Open(dir.File("junk.db"));
  ASSERT_TRUE(db);
  // Without this, Upgrade could stop at kErrForeignKeysDisabled and the test would never reach the
  // unreadable file.
  ASSERT_FALSE((*db)->ExecScript("PRAGMA foreign_keys = ON"));
  auto container = Container::NewWithDB(*db, "sqlite3", nullptr);
  Error err = container->Upgrade(Ctx::Background());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("file is not a database"));
  // The load must report the failure too. Returning null here would tell the caller that the
  // device simply does not exist.
  auto device = container->GetDevice(Ctx::Background(), kPhoneDevice);
  ASSERT_FALSE(device);
  EXPECT_THAT(device.error().Text(), HasSubstr("file is not a database"));
}

// --- the device as Signal protocol store ---

// Forwards to the SQL store without its streaming extras, and counts batch writes.
class PlainSessions final : public SessionStore {
 public:
  explicit PlainSessions(std::shared_ptr<SessionStore> inner) : inner_(std::move(inner)) {}
  Result<std::optional<Bytes>> GetSession(Ctx c, std::string_view a) override {
    return inner_->GetSession(c, a);
  }
  Result<bool> HasSession(Ctx c, std::string_view a) override { return inner_->HasSession(c, a); }
  Result<std::map<std::string, std::optional<Bytes>>> GetManySessions(
      Ctx c, std::span<const std::string> a) override {
    return inner_->GetManySessions(c, a);
  }
  Error PutSession(Ctx c, std::string_view a, ByteView s) override {
    ++puts;
    return inner_->PutSession(c, a, s);
  }
  Error PutManySessions(Ctx c, const std::map<std::string, Bytes>& s) override {
    // Counted before forwarding, so a call that fails in the inner store is counted as well.
    ++put_many;
    last_put_many = s.size();
    return inner_->PutManySessions(c, s);
  }
  Error DeleteAllSessions(Ctx c, std::string_view p) override { return inner_->DeleteAllSessions(c, p); }
  Error DeleteSession(Ctx c, std::string_view a) override { return inner_->DeleteSession(c, a); }
  Error MigratePNToLID(Ctx c, const JID& p, const JID& l) override {
    return inner_->MigratePNToLID(c, p, l);
  }
  int puts = 0;
  int put_many = 0;
  // Holds the size of the latest batch only, not a running total.
  std::size_t last_put_many = 0;

 private:
  // Shared ownership keeps the original store alive after the device's own handle has been
  // replaced by this wrapper.
  std::shared_ptr<SessionStore> inner_;
};

// A session that survives its stored form, told apart by `mark`.
signal::record::Session Marked(std::uint32_t mark) {
  // The state is a reference into the session, so the setters below change the object that is
  // returned. The mark travels in the remote registration ID, the one value the tests read back.
  // The keys are random filler that gives the session the parts it needs to be serialised, which
  // is why one key pair can serve as ratchet, chain and root key alike.
  signal::record::Session s;
  signal::record::State& state = s.SessionState();
  state.SetRemoteRegistrationID(mark);
  state.SetLocalIdentityPublic(signal::identity::Key(signal::ecc::DjbECPublicKey(keys::NewKeyPair().pub)));
  state.SetRemoteIdentityPublic(signal::identity::Key(signal::ecc::DjbECPublicKey(keys::NewKeyPair().pub)));
  state.SetSenderBaseKey(signal::ecc::DjbECPublicKey(keys::NewKeyPair().pub));
  keys::KeyPair ratchet = keys::NewKeyPair();
  state.SetSenderChain(signal::ecc::ECKeyPair(signal::ecc::DjbECPublicKey(ratchet.pub),
                                              signal::ecc::DjbECPrivateKey(ratchet.priv)),
                       signal::keys::ChainKey(ratchet.pub, 0));
  state.SetRootKey(signal::keys::RootKey(ratchet.pub));
  return s;
}

TEST_F(ContainerTest, SignalStoreSessionsAndBatch) {
  for (bool streaming : {true, false}) {
    SCOPED_TRACE(streaming ? "streaming store" : "plain store");
    // Both rounds use the same database. Deleting the device row also removes the sessions of the
    // previous round through the foreign keys, so the second round starts with none.
    ASSERT_FALSE(db_->Exec("DELETE FROM quillwork_device"));
    auto device = Paired(kPhoneDevice);
    std::shared_ptr<PlainSessions> plain;
    if (!streaming) {
      // The wrapper has to take the current handle before that handle is overwritten, as it
      // forwards to it.
      plain = std::make_shared<PlainSessions>(device->sessions);
      device->sessions = plain;
    }
    const SignalAddress a("111", 0), b("222", 1), c("333", 2), bad("444", 0);
    auto empty = device->LoadSession(ctx_, a);
    ASSERT_TRUE(empty);
    // A missing session loads as a fresh one, not as an error, and loading does not create a row,
    // as the next check shows.
    EXPECT_TRUE(empty->IsFresh());
    EXPECT_FALSE(*device->ContainsSession(ctx_, a));

    ASSERT_FALSE(device->StoreSession(ctx_, a, Marked(11)));
    // Writing through the store handle skips serialisation, which is how an unreadable session
    // gets into the table under "444:0".
    ASSERT_FALSE(device->sessions->PutSession(ctx_, bad.String(), ToBytes("{not json")));

    std::vector<SignalAddress> addresses = {a, b, bad};
    auto batch = device->WithCachedSessions(ctx_, addresses);
    ASSERT_TRUE(batch) << batch.error().Text();
    auto& [exists, bctx] = *batch;
    // Three addresses were asked for but only two are listed: the unreadable session is left out
    // of the map, and its error appears only when it is loaded. The batch itself still succeeds.
    EXPECT_EQ(exists, (std::map<std::string, bool>{{"111:0", true}, {"222:1", false}}));

    auto loaded_a = device->LoadSession(bctx, a);
    ASSERT_TRUE(loaded_a) << loaded_a.error().Text();
    EXPECT_EQ(loaded_a->SessionState().RemoteRegistrationID(), 11u);
    EXPECT_TRUE(*device->ContainsSession(bctx, a));
    EXPECT_FALSE(*device->ContainsSession(bctx, b));

    // The batch travels in bctx. Storing with it changes only the cached entry, so the same
    // question gets true through bctx and false through ctx_ until the flush.
    ASSERT_FALSE(device->StoreSession(bctx, b, Marked(22)));
    EXPECT_EQ(device->LoadSession(bctx, b)->SessionState().RemoteRegistrationID(), 22u);
    EXPECT_TRUE(*device->ContainsSession(bctx, b));
    EXPECT_FALSE(*device->ContainsSession(ctx_, b)) << "nothing written before the flush";
    // Outside the batch's addresses the store answers.
    ASSERT_FALSE(device->StoreSession(bctx, c, Marked(33)));
    EXPECT_EQ(device->LoadSession(bctx, c)->SessionState().RemoteRegistrationID(), 33u);

    // An unreadable session must not be passed off as a fresh one; the error names the address it
    // belongs to.
    auto corrupt = device->LoadSession(bctx, bad);
    ASSERT_FALSE(corrupt);
    EXPECT_THAT(corrupt.error().Text(), HasSubstr("failed to deserialize session with 444:0: "));

    // The two dirty entries are b and c: c was not in the requested addresses, but storing it
    // through bctx made it part of the batch. The session for a was only read, so it is not
    // written again.
    ASSERT_FALSE(device->PutCachedSessions(bctx));
    if (plain) {
      EXPECT_EQ(plain->put_many, 1);
      EXPECT_EQ(plain->last_put_many, 2u) << "the two dirty entries, not the clean one";
    }
    // Loading with the plain context bypasses the batch, so these values come from the store and
    // prove that the flush wrote them.
    EXPECT_EQ(device->LoadSession(ctx_, b)->SessionState().RemoteRegistrationID(), 22u);
    EXPECT_EQ(device->LoadSession(ctx_, c)->SessionState().RemoteRegistrationID(), 33u);
    // The batch is empty now: the token answers from the store.
    ASSERT_FALSE(device->sessions->DeleteSession(ctx_, "222:1"));
    // The row was deleted behind the batch's back. If b were still cached under bctx, this would
    // answer true.
    EXPECT_FALSE(*device->ContainsSession(bctx, b));

    auto none = device->WithCachedSessions(ctx_, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->first.empty());
  }
}

TEST_F(ContainerTest, SignalStoreKeysAndIdentities) {
  auto device = Paired(kPhoneDevice);
  auto spk = device->LoadSignedPreKey(ctx_, 1);
  ASSERT_TRUE(spk && *spk);
  EXPECT_EQ((*spk)->KeyPair().PublicKey().PublicKey(), device->signed_pre_key.pub);
  EXPECT_EQ((*spk)->Signature(), *device->signed_pre_key.signature);
  // An unknown key ID is a successful lookup without a value, unlike a store failure.
  EXPECT_EQ(*device->LoadSignedPreKey(ctx_, 2), std::nullopt);

  auto prekeys = device->pre_keys->StoreNewPreKeys(ctx_, keys::NewKeyPairs(2));
  ASSERT_TRUE(prekeys);
  auto loaded = device->LoadPreKey(ctx_, 2);
  ASSERT_TRUE(loaded && *loaded);
  // Pre-key IDs start at 1 for a new device, so ID 2 is the second generated key, at index 1.
  EXPECT_EQ((*loaded)->KeyPair().PublicKey().PublicKey(), (*prekeys)[1].pub);
  ASSERT_FALSE(device->RemovePreKey(ctx_, 2));
  EXPECT_EQ(*device->LoadPreKey(ctx_, 2), std::nullopt);

  const SignalAddress peer("5511", 0);
  signal::identity::Key k1(signal::ecc::DjbECPublicKey(keys::NewKeyPair().pub));
  signal::identity::Key k2(signal::ecc::DjbECPublicKey(keys::NewKeyPair().pub));
  // With no identity stored for the peer, any key is accepted. Once k1 is saved, k1 still passes
  // and the different k2 is rejected.
  EXPECT_TRUE(*device->IsTrustedIdentity(ctx_, peer, k1));
  ASSERT_FALSE(device->SaveIdentity(ctx_, peer, k1));
  EXPECT_TRUE(*device->IsTrustedIdentity(ctx_, peer, k1));
  EXPECT_FALSE(*device->IsTrustedIdentity(ctx_, peer, k2));
  EXPECT_EQ(device->GetIdentityKeyPair(ctx_).PublicKey().PublicKey().PublicKey(),
            device->identity_key.pub);

  // A group has no counterpart address, which is reported as an empty JID and not as an error.
  EXPECT_EQ(*device->GetAltJID(ctx_, NewJID("g", kGroupChatServer)), JID{});
  ASSERT_FALSE(device->lids->PutLIDMapping(ctx_, NewJID("77", kLidServer), NewJID("5511", kPhoneServer)));
  // The mapping is stored without device numbers, and the lookup carries the device over: device 2
  // of 5511 becomes device 2 of 77. The next line checks the opposite direction.
  EXPECT_EQ(*device->GetAltJID(ctx_, NewADJID("5511", 0, 2)), NewADJID("77", 1, 2));
  EXPECT_EQ(*device->GetAltJID(ctx_, NewJID("77", kLidServer)), NewJID("5511", kPhoneServer));
}

TEST_F(ContainerTest, SenderKeyBytesAndDeletedStores) {
  auto device = Paired(kPhoneDevice);
  const signal::protocol::SenderKeyName name("123@g.us", SignalAddress("77_1", 2));
  EXPECT_EQ(*device->LoadSenderKeyBytes(ctx_, name), std::nullopt);
  ASSERT_FALSE(device->StoreSenderKeyBytes(ctx_, name, Bytes{7, 7}));
  EXPECT_EQ(*device->LoadSenderKeyBytes(ctx_, name), (Bytes{7, 7}));
  EXPECT_EQ(*device->sender_keys->GetSenderKey(ctx_, "123@g.us", "77_1:2"), (Bytes{7, 7}));
  ASSERT_FALSE(device->Delete(ctx_));
  // After deletion the store's error comes back wrapped with the sender and the group, so the full
  // text is checked here.
  auto gone = device->LoadSenderKeyBytes(ctx_, name);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(),
            "failed to load sender key from 77_1:2 for 123@g.us: invalid use of deleted device");
  EXPECT_TRUE(device->StoreSession(ctx_, SignalAddress("1", 0), signal::record::Session())
                  .Is(kErrInvalidDeletedDevice));
}

TEST_F(ContainerTest, SaveHonoursCancellation) {
  // This first save uses the live context, so the failure below can only come from the cancelled
  // one and not from an incomplete device.
  auto device = Paired(kPhoneDevice);
  Ctx cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  EXPECT_TRUE(device->Save(cancelled).Is(ErrCanceled()));
}

}  // namespace
}  // namespace rw::client::store::sqlstore
