/*
 * Exercises SQLStore against a real SQLite file that is created and upgraded anew for each test.
 * The fixture owns the database, one device row, a store for that device, a recording logger and a
 * clock that tests move by assigning now_. Tests write through the store, then check results
 * through it, through raw queries, or through a second store on the same database whose cache
 * starts empty. A statement trace shows when an answer came from memory and how batches were split
 * into INSERTs and transactions. Raw SQL also plants damaged rows and forced failures that the
 * store's own methods would not produce.
 */
#include "client/store/sqlstore/sql_store.h"

#include <gmock/gmock.h>
#include <algorithm>
#include <gtest/gtest.h>
#include <sqlite3.h>


#include "client/store/sqlstore/sql_test_util.h"
#include "client/store/sqlstore/upgrade.h"

namespace rw::client::store::sqlstore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::CountRows;
using testing::OpenTestDB;
using testing::TempDir;

constexpr const char* kOurJID = "1000:1@s.whatsapp.net";

// Counts the statements SQLite starts, by their first word.
class StatementTrace {
 public:
  // SQLite keeps the raw this pointer as callback context, so the object must stay at one address
  // while tracing. A connection has a single trace callback, so a second trace on the same DB
  // would replace this one.
  explicit StatementTrace(DB& db) : db_(db) {
    sqlite3_trace_v2(db_.Handle(), SQLITE_TRACE_STMT, &StatementTrace::Callback, this);
  }
  // Unregisters the callback before the object goes away; otherwise the next statement on the
  // connection would call into a dead object.
  ~StatementTrace() { sqlite3_trace_v2(db_.Handle(), 0, nullptr, nullptr); }
  std::vector<std::string> statements;
  // Number of statements starting with `prefix`.
  int Count(std::string_view prefix) const {
    int n = 0;
    for (const auto& s : statements) n += s.starts_with(prefix);
    return n;
  }
  // Rows of each multi-row INSERT into `table`, in order.
  std::vector<int> InsertRows(std::string_view table) const {
    // Counts opening parentheses between VALUES and ON CONFLICT, one per tuple: "VALUES ($1, $2),
    // ($3, $4)" gives 2. The traced text holds placeholders rather than bound values, so data
    // containing a parenthesis cannot change the count.
    std::vector<int> out;
    for (const auto& s : statements) {
      // The trailing space makes the table name match in full, so a table whose name merely begins
      // with the same text is skipped.
      if (!s.starts_with("INSERT INTO " + std::string(table) + " ")) continue;
      std::size_t values = s.find("VALUES");
      std::size_t end = s.find(" ON CONFLICT");
      // Without an ON CONFLICT clause end is npos, and the resulting huge length is clamped by
      // substr to the rest of the statement.
      std::string_view tuples = std::string_view(s).substr(values, end - values);
      out.push_back(static_cast<int>(std::count(tuples.begin(), tuples.end(), '(')));
    }
    return out;
  }

 private:
  // For a statement event the last argument is the SQL text. It is copied into a string because
  // SQLite owns the buffer.
  static int Callback(unsigned, void* self, void*, void* x) {
    static_cast<StatementTrace*>(self)->statements.emplace_back(static_cast<const char*>(x));
    return 0;
  }
  DB& db_;
};

class RecordingLogger : public Logger {
 public:
  // Lines written through a sub-logger are dropped, so tests can only look for messages the store
  // writes to this logger directly.
  std::shared_ptr<Logger> Sub(std::string_view) override { return NoopLogger(); }
  // Reports each level as enabled so that code which checks the level first still writes its line.
  bool Enabled(LogLevel) const override { return true; }
  void Write(LogLevel, std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// Keys built from different fill bytes differ, which is all the tests need to tell a matching key
// from a changed one.
Key32 Key(std::uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return k;
}

Bytes Blob(std::size_t n, std::uint8_t fill) { return Bytes(n, fill); }

class SQLStoreTest : public ::testing::Test {
 protected:
  // The order matters: the upgrade creates the tables, the device row goes into one of them, and
  // the store is then opened for that device.
  void SetUp() override {
    db_ = OpenTestDB(dir_.File("store.db"));
    // An Error converts to true when it holds a failure, so ASSERT_FALSE around a call returning
    // Error means it succeeded. A Result is the opposite: true means it holds a value.
    ASSERT_FALSE(StoreUpgrades().Upgrade(ctx_, *db_, kVersionTable, *NoopLogger()));
    AddDevice(kOurJID);
    log_ = std::make_shared<RecordingLogger>();
    store_ = std::make_unique<SQLStore>(db_, kOurJID, log_);
    // The lambda reads now_ on each call, so assigning to now_ in a test takes effect at the
    // store's next look at the clock.
    store_->SetClockForTesting([this] { return now_; });
  }

  // ASSERT_FALSE in a helper returns from the helper only. A failed insert marks the test as
  // failed, but the caller carries on.
  void AddDevice(const std::string& jid) {
    ASSERT_FALSE(db_->Exec(
        "INSERT INTO quillwork_device (jid, registration_id, noise_key, identity_key, signed_pre_key, "
        "signed_pre_key_id, signed_pre_key_sig, adv_key, adv_details, adv_account_sig, "
        "adv_account_sig_key, adv_device_sig) VALUES ($1, 1, zeroblob(32), zeroblob(32), "
        "zeroblob(32), 1, zeroblob(64), zeroblob(32), x'00', zeroblob(64), zeroblob(32), zeroblob(64))",
        jid));
  }

  Ctx ctx_ = Ctx::Background();
  // Members are destroyed in reverse order, so the fixture lets go of the store and the database
  // before the directory object that holds the file.
  TempDir dir_;
  std::shared_ptr<DB> db_;
  std::shared_ptr<RecordingLogger> log_;
  std::unique_ptr<SQLStore> store_;
  // A fixed start time keeps expiry results independent of the real clock.
  Time now_ = Time(std::chrono::seconds(1'700'000'000));
};

// --- identities ---

TEST_F(SQLStoreTest, IdentityTrustOnFirstUseAndCache) {
  // With no key stored for the address, whichever key is offered is trusted. Asking does not store
  // it, as the next check with a different key shows.
  auto trusted = store_->IsTrustedIdentity(ctx_, "5:0", Key(1));
  ASSERT_TRUE(trusted);
  EXPECT_TRUE(*trusted);
  {
    StatementTrace trace(*db_);
    EXPECT_TRUE(*store_->IsTrustedIdentity(ctx_, "5:0", Key(2)));
    EXPECT_TRUE(trace.statements.empty()) << "negative answer comes from the cache";
  }
  ASSERT_FALSE(store_->PutIdentity(ctx_, "5:0", Key(1)));
  EXPECT_TRUE(*store_->IsTrustedIdentity(ctx_, "5:0", Key(1)));
  // Once a key is stored only that key is trusted, so the miss cached earlier must have been
  // replaced by PutIdentity.
  EXPECT_FALSE(*store_->IsTrustedIdentity(ctx_, "5:0", Key(2)));
  {
    StatementTrace trace(*db_);
    ASSERT_FALSE(store_->PutIdentity(ctx_, "5:0", Key(1)));
    EXPECT_TRUE(trace.statements.empty()) << "same key is not written twice";
  }
  ASSERT_FALSE(store_->DeleteIdentity(ctx_, "5:0"));
  // Deleting returns the address to its first-use state: Key(2), refused a moment ago, is accepted
  // again.
  EXPECT_TRUE(*store_->IsTrustedIdentity(ctx_, "5:0", Key(2)));

  // A fresh store reads the key from the database.
  ASSERT_FALSE(store_->PutIdentity(ctx_, "6:0", Key(3)));
  // This store shares the database but not the cache, so refusing Key(4) proves that the row was
  // really written.
  SQLStore other(db_, kOurJID, nullptr);
  EXPECT_FALSE(*other.IsTrustedIdentity(ctx_, "6:0", Key(4)));
  EXPECT_TRUE(*other.IsTrustedIdentity(ctx_, "6:0", Key(3)));
}

TEST_F(SQLStoreTest, DeleteAllIdentitiesCoversOnlyThatUser) {
  // The last two addresses begin with "12" but belong to other users. They would be lost if the
  // match stopped short of the colon that ends the user part.
  for (const char* address : {"12:0", "12:5", "123:0", "12_1:0"}) {
    ASSERT_FALSE(store_->PutIdentity(ctx_, address, Key(9)));
  }
  ASSERT_FALSE(store_->DeleteAllIdentities(ctx_, "12"));
  // The stored key was Key(9), so trust in Key(1) means the row is gone, and refusal means it is
  // still there.
  EXPECT_TRUE(*store_->IsTrustedIdentity(ctx_, "12:0", Key(1)));
  EXPECT_TRUE(*store_->IsTrustedIdentity(ctx_, "12:5", Key(1)));
  EXPECT_FALSE(*store_->IsTrustedIdentity(ctx_, "123:0", Key(1)));
  EXPECT_FALSE(*store_->IsTrustedIdentity(ctx_, "12_1:0", Key(1)));
  EXPECT_EQ(CountRows(*db_, "quillwork_identity_keys"), 2);
}

TEST_F(SQLStoreTest, CorruptIdentityRowIsAnError) {
  // The table's CHECK constraints would reject a two-byte key. Switching them off lets the damaged
  // row in, so that the length check made on reading is what gets tested.
  ASSERT_FALSE(db_->ExecScript("PRAGMA ignore_check_constraints = ON"));
  ASSERT_FALSE(db_->Exec("INSERT INTO quillwork_identity_keys VALUES ($1, '7:0', x'0102')", kOurJID));
  auto trusted = store_->IsTrustedIdentity(ctx_, "7:0", Key(1));
  ASSERT_FALSE(trusted);
  EXPECT_TRUE(trusted.error().Is(kErrInvalidLength));
}

// --- sessions ---

TEST_F(SQLStoreTest, SessionsSingleAndMany) {
  // The outer star unwraps the Result and leaves an optional: a missing session is an empty value,
  // not an error.
  EXPECT_EQ(*store_->GetSession(ctx_, "1:0"), std::nullopt);
  EXPECT_FALSE(*store_->HasSession(ctx_, "1:0"));
  ASSERT_FALSE(store_->PutSession(ctx_, "1:0", Blob(3000, 1)));
  ASSERT_FALSE(store_->PutSession(ctx_, "1:0", Blob(10, 2)));
  EXPECT_EQ(*store_->GetSession(ctx_, "1:0"), Blob(10, 2));
  EXPECT_TRUE(*store_->HasSession(ctx_, "1:0"));

  std::vector<std::string> addresses = {"1:0", "2:0", "3:0"};
  // The result has an entry for each requested address, with nullopt where no session exists, so
  // callers can use at() without checking first.
  auto many = store_->GetManySessions(ctx_, addresses);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 3u);
  EXPECT_EQ(many->at("1:0"), Blob(10, 2));
  EXPECT_EQ(many->at("2:0"), std::nullopt);
  EXPECT_EQ(many->at("3:0"), std::nullopt);

  std::vector<std::string> seen;
  // Unlike GetManySessions, iteration skips addresses without a session, so the callback sees one
  // of the three.
  ASSERT_FALSE(store_->IterateSessions(ctx_, addresses, [&](std::string_view a, ByteView) {
    seen.emplace_back(a);
    return Error();
  }));
  EXPECT_THAT(seen, ElementsAre("1:0"));
  // The callback would return an error if it ran. A successful result holding false therefore
  // shows that it was not called and that nothing was found.
  auto found = store_->IterateSession(ctx_, "2:0", [](ByteView) { return Error::New("not called"); });
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);

  // "1:7" is another device of user 1, while "10:0" is another user whose number merely starts
  // with the same digit and must survive.
  ASSERT_FALSE(store_->PutSession(ctx_, "1:7", Blob(1, 1)));
  ASSERT_FALSE(store_->PutSession(ctx_, "10:0", Blob(1, 1)));
  ASSERT_FALSE(store_->DeleteAllSessions(ctx_, "1"));
  EXPECT_FALSE(*store_->HasSession(ctx_, "1:0"));
  EXPECT_FALSE(*store_->HasSession(ctx_, "1:7"));
  EXPECT_TRUE(*store_->HasSession(ctx_, "10:0"));
}

// User numbers all have six digits, so the map's string order equals numeric order. Entry 7
// becomes "100007:2". Tests rely on this to know which chunk a session falls into.
std::map<std::string, Bytes> ManySessions(int n, std::uint8_t fill) {
  std::map<std::string, Bytes> out;
  for (int i = 0; i < n; ++i) out.emplace(fmt::format("{}:{}", 100000 + i, i % 5), Blob(64, fill));
  return out;
}

// A statement takes at most 1000 rows. One statement is atomic by itself, so 1000 sessions need no
// BEGIN, while 2500 need three statements and one transaction around them.
TEST_F(SQLStoreTest, PutManySessionsChunksInOneTransaction) {
  struct Case {
    int n;
    std::vector<int> rows;  // rows per INSERT statement
    int begins;
  } cases[] = {{1, {1}, 0}, {1000, {1000}, 0}, {2500, {1000, 1000, 500}, 1}};
  for (const Case& c : cases) {
    // Clears the previous case so that the final row count belongs to this one. It runs before the
    // trace starts and so is not recorded.
    ASSERT_FALSE(db_->Exec("DELETE FROM quillwork_sessions"));
    StatementTrace trace(*db_);
    ASSERT_FALSE(store_->PutManySessions(ctx_, ManySessions(c.n, 7)));
    EXPECT_EQ(trace.InsertRows("quillwork_sessions"), c.rows) << c.n;
    EXPECT_EQ(trace.Count("BEGIN"), c.begins) << c.n;
    EXPECT_EQ(CountRows(*db_, "quillwork_sessions"), c.n);
  }
}

TEST_F(SQLStoreTest, PutManySessionsFailureInLastChunkKeepsNothing) {
  auto sessions = ManySessions(2500, 7);
  // With 2500 entries this is "102499:4". The map is written in key order, so two full chunks have
  // already gone in when the trigger fires, and the zero count below proves they were rolled back.
  const std::string last = sessions.rbegin()->first;  // in the third chunk
  // The address is formatted into the script because SQLite does not accept bound parameters
  // inside a trigger definition.
  ASSERT_FALSE(db_->ExecScript(fmt::format(
      "CREATE TRIGGER forge BEFORE INSERT ON quillwork_sessions WHEN NEW.their_id = '{}' "
      "BEGIN SELECT RAISE(ABORT, 'forged failure'); END",
      last)));
  Error err = store_->PutManySessions(ctx_, sessions);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "forged failure");
  EXPECT_EQ(CountRows(*db_, "quillwork_sessions"), 0);
  // A transaction left open here would swallow later writes on the same connection.
  EXPECT_FALSE(db_->InTransaction());
}

TEST_F(SQLStoreTest, MigratePNToLIDMovesEverythingOnce) {
  // User 5511 becomes 77_1 in stored addresses, with the device number after the colon kept:
  // "5511:3" moves to "77_1:3".
  const JID pn = NewJID("5511", kPhoneServer);
  const JID lid = NewJID("77", kLidServer);
  ASSERT_FALSE(store_->PutSession(ctx_, "5511:0", Blob(4, 1)));
  ASSERT_FALSE(store_->PutSession(ctx_, "5511:3", Blob(4, 2)));
  ASSERT_FALSE(store_->PutSession(ctx_, "55110:0", Blob(4, 3)));  // another user
  ASSERT_FALSE(store_->PutIdentity(ctx_, "5511:3", Key(5)));
  ASSERT_FALSE(store_->PutSenderKey(ctx_, "g@g.us", "5511:0", Blob(4, 4)));
  ASSERT_FALSE(store_->PutSession(ctx_, "77_1:3", Blob(4, 9)));  // replaced by the migrated one

  ASSERT_FALSE(store_->MigratePNToLID(ctx_, pn, lid));
  EXPECT_EQ(*store_->GetSession(ctx_, "77_1:0"), Blob(4, 1));
  // This address already held Blob(4, 9). Reading Blob(4, 2) shows that the migrated session
  // overwrites an existing one.
  EXPECT_EQ(*store_->GetSession(ctx_, "77_1:3"), Blob(4, 2));
  EXPECT_FALSE(*store_->HasSession(ctx_, "5511:0"));
  EXPECT_FALSE(*store_->HasSession(ctx_, "5511:3"));
  EXPECT_TRUE(*store_->HasSession(ctx_, "55110:0"));
  // The identity Key(5) moved along: the new address refuses Key(6), while the old address has no
  // key left and accepts it.
  EXPECT_FALSE(*store_->IsTrustedIdentity(ctx_, "77_1:3", Key(6)));
  EXPECT_TRUE(*store_->IsTrustedIdentity(ctx_, "5511:3", Key(6)));
  EXPECT_EQ(*store_->GetSenderKey(ctx_, "g@g.us", "77_1:0"), Blob(4, 4));
  EXPECT_EQ(*store_->GetSenderKey(ctx_, "g@g.us", "5511:0"), std::nullopt);
  EXPECT_THAT(log_->lines,
              ::testing::Contains("Migrated 2 sessions, 1 identity keys and 1 sender keys from 5511 to 77_1"));

  StatementTrace trace(*db_);
  // The finished migration is remembered in memory, so repeating it for the same pair sends no
  // statement at all.
  ASSERT_FALSE(store_->MigratePNToLID(ctx_, pn, lid));
  EXPECT_TRUE(trace.statements.empty());
}

TEST_F(SQLStoreTest, MigratePNToLIDRemembersEmptyUsersFor60Seconds) {
  const JID pn = NewJID("4242", kPhoneServer);
  const JID lid = NewJID("88", kLidServer);
  StatementTrace trace(*db_);
  // No rows exist for this user. The check costs one statement, and its negative answer is then
  // kept for a limited time.
  ASSERT_FALSE(store_->MigratePNToLID(ctx_, pn, lid));
  EXPECT_EQ(trace.statements.size(), 1u) << "one existence check";
  now_ += std::chrono::seconds(59);
  ASSERT_FALSE(store_->MigratePNToLID(ctx_, pn, lid));
  EXPECT_EQ(trace.statements.size(), 1u);
  // Together with the 59 seconds above this makes 61, past the 60-second limit, so the next call
  // looks again and finds the session stored just before it.
  now_ += std::chrono::seconds(2);
  ASSERT_FALSE(store_->PutSession(ctx_, "4242:0", Blob(4, 1)));
  ASSERT_FALSE(store_->MigratePNToLID(ctx_, pn, lid));
  EXPECT_TRUE(*store_->HasSession(ctx_, "88_1:0"));
}

TEST_F(SQLStoreTest, MigrationRewritesOnlyTheUserPart) {
  // A short phone user whose digits also make up the device number.
  ASSERT_FALSE(store_->PutSession(ctx_, "1:1", Blob(4, 1)));
  // Replacing each "1" in "1:1" would damage the device number too. Only the part before the colon
  // may change, which gives "9_1:1".
  ASSERT_FALSE(store_->MigratePNToLID(ctx_, NewJID("1", kPhoneServer), NewJID("9", kLidServer)));
  EXPECT_EQ(*store_->GetSession(ctx_, "9_1:1"), Blob(4, 1));
}

// --- prekeys ---

TEST_F(SQLStoreTest, PreKeyIDsAndUploadState) {
  EXPECT_TRUE(store_->UnuploadedPreKeys(ctx_, 30)->empty());
  const std::vector<keys::KeyPair> pairs = keys::NewKeyPairs(30);
  auto first = store_->StoreNewPreKeys(ctx_, pairs);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->size(), 30u);
  // Ids start at 1 for a device without prekeys and follow the order of the input pairs.
  for (std::uint32_t i = 0; i < 30; ++i) {
    EXPECT_EQ((*first)[i].key_id, i + 1);
    EXPECT_EQ((*first)[i].pub, pairs[i].pub);
  }
  EXPECT_EQ(*store_->UploadedPreKeyCount(ctx_), 0);

  // Not uploaded yet: the same keys come back, their public halves derived
  // again from the stored private ones.
  auto again = store_->UnuploadedPreKeys(ctx_, 40);
  // Forty were requested but thirty exist: the call reports what is pending and creates nothing.
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 30u);
  EXPECT_EQ((*again)[29].key_id, 30u);
  EXPECT_EQ((*again)[29].pub, (*first)[29].pub);

  ASSERT_FALSE(store_->MarkPreKeysAsUploaded(ctx_, 30));
  EXPECT_EQ(*store_->UploadedPreKeyCount(ctx_), 30);
  EXPECT_TRUE(store_->UnuploadedPreKeys(ctx_, 30)->empty());
  // Numbering continues after the highest stored id whether or not those keys were uploaded, so
  // this batch gets 31 to 60.
  auto second = store_->StoreNewPreKeys(ctx_, keys::NewKeyPairs(30));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->front().key_id, 31u);
  EXPECT_EQ(second->back().key_id, 60u);

  auto [one, err] = store_->GenOnePreKey(ctx_);
  ASSERT_FALSE(err);
  EXPECT_EQ(one.key_id, 61u);
  // Thirty were marked earlier and GenOnePreKey stores its key as already uploaded, which makes
  // 31. The second batch is still pending and does not count.
  EXPECT_EQ(*store_->UploadedPreKeyCount(ctx_), 31);

  auto loaded = store_->GetPreKey(ctx_, 45);
  ASSERT_TRUE(loaded && *loaded);
  // The second batch starts at id 31, so id 45 sits at index 14.
  EXPECT_EQ((*loaded)->pub, (*second)[14].pub);
  EXPECT_EQ((*loaded)->priv, (*second)[14].priv);
  ASSERT_FALSE(store_->RemovePreKey(ctx_, 45));
  EXPECT_EQ(*store_->GetPreKey(ctx_, 45), std::nullopt);
}

TEST_F(SQLStoreTest, CorruptPreKeyRowIsAnError) {
  ASSERT_FALSE(db_->ExecScript("PRAGMA ignore_check_constraints = ON"));
  // The row holds a one-byte key and is marked as not uploaded, so both the lookup by id and the
  // pending list reach it, and both must refuse it.
  ASSERT_FALSE(db_->Exec("INSERT INTO quillwork_pre_keys VALUES ($1, 3, x'01', false)", kOurJID));
  auto key = store_->GetPreKey(ctx_, 3);
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().Is(kErrInvalidLength));
  auto keys = store_->UnuploadedPreKeys(ctx_, 5);
  ASSERT_FALSE(keys);
  EXPECT_TRUE(keys.error().Is(kErrInvalidLength));
}

// --- app state ---

TEST_F(SQLStoreTest, AppStateSyncKeyKeepsTheNewest) {
  const Bytes id = {1, 2, 3};
  EXPECT_EQ(*store_->GetAppStateSyncKey(ctx_, id), std::nullopt);
  // The last field is the timestamp that decides which key is kept. Writing 100 after 200 succeeds
  // but changes nothing, while 300 replaces the stored key.
  AppStateSyncKey newer{Blob(32, 1), Blob(5, 1), 200};
  AppStateSyncKey older{Blob(32, 2), Blob(5, 2), 100};
  ASSERT_FALSE(store_->PutAppStateSyncKey(ctx_, id, newer));
  ASSERT_FALSE(store_->PutAppStateSyncKey(ctx_, id, older));
  EXPECT_EQ(**store_->GetAppStateSyncKey(ctx_, id), newer);
  AppStateSyncKey newest{Blob(32, 3), Blob(5, 3), 300};
  ASSERT_FALSE(store_->PutAppStateSyncKey(ctx_, id, newest));
  EXPECT_EQ(**store_->GetAppStateSyncKey(ctx_, id), newest);
}

TEST_F(SQLStoreTest, AppStateVersionAndMACs) {
  // A name that was never stored reads as version 0 with an all-zero hash rather than as an error.
  auto unknown = store_->GetAppStateVersion(ctx_, "regular");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->first, 0u);
  EXPECT_EQ(unknown->second, AppStateHash{});

  AppStateHash hash;
  hash.fill(0xab);
  ASSERT_FALSE(store_->PutAppStateVersion(ctx_, "regular", 5, hash));
  auto stored = store_->GetAppStateVersion(ctx_, "regular");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first, 5u);
  EXPECT_EQ(stored->second, hash);

  // Given in descending index MAC order: the store sorts them for the insert.
  std::vector<Bytes> indexes;
  // The counter goes into the first two bytes with the high byte first, so byte order equals
  // numeric order: 258 becomes 1, 2. This gives the sort a known right answer.
  for (int i = 0; i < 1000; ++i) {
    Bytes index(32, 0);
    index[0] = static_cast<std::uint8_t>(i >> 8);
    index[1] = static_cast<std::uint8_t>(i);
    indexes.push_back(index);
  }
  std::reverse(indexes.begin(), indexes.end());
  const Bytes one = Blob(32, 1), two = Blob(32, 2), nine = Blob(32, 9);
  std::vector<AppStateMutationMAC> macs;
  for (const Bytes& index : indexes) macs.push_back({index, one});
  {
    StatementTrace trace(*db_);
    ASSERT_FALSE(store_->PutAppStateMutationMACs(ctx_, "regular", 5, macs));
    // A statement takes at most 400 rows here, so 1000 MACs split into 400, 400 and 200 within one
    // transaction.
    EXPECT_EQ(trace.InsertRows("quillwork_app_state_mutation_macs"), (std::vector<int>{400, 400, 200}));
    EXPECT_EQ(trace.Count("BEGIN"), 1);
  }
  // The rows went in by index MAC (appending to both indexes of the table).
  {
    // Rowid order is insertion order. Walking the descending list backwards yields ascending index
    // MACs, which is the order the rows must have been written in.
    auto stmt = db_->Query("SELECT index_mac FROM quillwork_app_state_mutation_macs ORDER BY rowid");
    ASSERT_TRUE(stmt);
    for (auto index = indexes.rbegin(); index != indexes.rend(); ++index) {
      ASSERT_EQ(*stmt->Step(), true);
      ASSERT_EQ(Bytes(stmt->Blob(0).begin(), stmt->Blob(0).end()), *index);
    }
  }
  // The same index MAC may exist once per version, so this adds a row beside the one from version
  // 5 and brings the total to 1001.
  ASSERT_FALSE(store_->PutAppStateMutationMACs(ctx_, "regular", 6, std::span(macs).first(1)));
  // Inserting an existing (name, version, index) fails, and the whole call with it.
  ASSERT_TRUE(store_->PutAppStateMutationMACs(
      ctx_, "regular", 6, std::vector<AppStateMutationMAC>{{nine, nine}, macs[0]}));
  // The new MAC shared a call with the duplicate, so it must be absent as well.
  EXPECT_EQ(*store_->GetAppStateMutationMAC(ctx_, "regular", Blob(32, 9)), std::nullopt);
  EXPECT_EQ(CountRows(*db_, "quillwork_app_state_mutation_macs"), 1001);

  // Moving the version from 5 to 6 must leave the MAC rows in place; the later count of 998 would
  // fail otherwise.
  ASSERT_FALSE(store_->PutAppStateVersion(ctx_, "regular", 6, hash));
  std::vector<AppStateMutationMAC> newer = {{macs[0].index_mac, two}};
  ASSERT_FALSE(store_->PutAppStateMutationMACs(ctx_, "regular", 7, newer));
  // This index now has rows for versions 5, 6 and 7, and the lookup returns the value of the
  // highest version.
  EXPECT_EQ(*store_->GetAppStateMutationMAC(ctx_, "regular", macs[0].index_mac), Blob(32, 2));

  // Deletion covers each version of an index. The first has three rows and the second has one, so
  // 1002 rows become 998.
  std::vector<Bytes> gone = {indexes[0], indexes[1]};
  ASSERT_FALSE(store_->DeleteAppStateMutationMACs(ctx_, "regular", gone));
  EXPECT_EQ(*store_->GetAppStateMutationMAC(ctx_, "regular", macs[0].index_mac), std::nullopt);
  EXPECT_EQ(CountRows(*db_, "quillwork_app_state_mutation_macs"), 998);

  // Removing the version also removes the MACs stored under that name.
  ASSERT_FALSE(store_->DeleteAppStateVersion(ctx_, "regular"));
  EXPECT_EQ(CountRows(*db_, "quillwork_app_state_mutation_macs"), 0);
}

TEST_F(SQLStoreTest, DamagedAppStateVersionRows) {
  // The hash has the right length, so the version is what gets rejected. Zero already stands for a
  // name without a row, and a stored row may not carry it.
  ASSERT_FALSE(db_->Exec("INSERT INTO quillwork_app_state_version VALUES ($1, 'zero', 0, zeroblob(128))",
                         kOurJID));
  auto zero = store_->GetAppStateVersion(ctx_, "zero");
  ASSERT_FALSE(zero);
  EXPECT_THAT(zero.error().Text(), HasSubstr("invalid saved app state version 0 for name zero (hash 0000"));

  ASSERT_FALSE(db_->ExecScript("PRAGMA ignore_check_constraints = ON"));
  // Here the version is valid and the hash is one byte long, so the length check is the one that
  // fails.
  ASSERT_FALSE(db_->Exec("INSERT INTO quillwork_app_state_version VALUES ($1, 'short', 3, x'01')", kOurJID));
  auto shorter = store_->GetAppStateVersion(ctx_, "short");
  ASSERT_FALSE(shorter);
  EXPECT_TRUE(shorter.error().Is(kErrInvalidLength));
}

// --- contacts ---

TEST_F(SQLStoreTest, PushNameWritesOnlyChanges) {
  const JID user = NewJID("321", kPhoneServer);
  auto first = store_->PutPushName(ctx_, user, "Ann");
  ASSERT_TRUE(first);
  // The first field tells whether the name changed. The second holds the name that was replaced
  // and is empty when there was none.
  EXPECT_EQ(*first, (store::NameUpdate{true, ""}));
  StatementTrace trace(*db_);
  EXPECT_EQ(*store_->PutPushName(ctx_, user, "Ann"), (store::NameUpdate{false, ""}));
  // The unchanged name is recognised from the cached contact, so not even a SELECT is sent.
  EXPECT_TRUE(trace.statements.empty());
  EXPECT_EQ(*store_->PutPushName(ctx_, user, "Anna"), (store::NameUpdate{true, "Ann"}));
  EXPECT_EQ(*store_->PutBusinessName(ctx_, user, "Shop"), (store::NameUpdate{true, ""}));

  SQLStore fresh(db_, kOurJID, nullptr);
  auto info = fresh.GetContact(ctx_, user);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->found);
  EXPECT_EQ(info->push_name, "Anna");
  EXPECT_EQ(info->business_name, "Shop");
  // An unknown contact is a successful result with found set to false.
  EXPECT_FALSE(fresh.GetContact(ctx_, NewJID("999", kPhoneServer))->found);
}

TEST_F(SQLStoreTest, PutAllContactNamesMergesDuplicatesAndKeepsUsernames) {
  const JID a = NewJID("1", kPhoneServer), b = NewJID("2", kPhoneServer);
  ASSERT_FALSE(store_->PutContactUsername(ctx_, b, "bee"));
  // Leaves a "not found" answer in the cache, so the later read succeeds only if the batch write
  // updates or drops it.
  ASSERT_TRUE(store_->GetContact(ctx_, a));  // cached as not found

  std::vector<ContactEntry> entries = {
      {a, "A1", "Alpha One", "", false},
      {b, "B", "Beta", "", false},
      {a, "A2", "Alpha Two", "alpha", false},
  };
  ASSERT_FALSE(store_->PutAllContactNames(ctx_, entries));
  EXPECT_THAT(log_->lines, ::testing::Contains("1 duplicate contacts found in PutAllContactNames"));
  auto ca = store_->GetContact(ctx_, a);
  EXPECT_TRUE(ca->found);
  // Of two entries for the same JID the later one wins, including its username.
  EXPECT_EQ(ca->first_name, "A2");
  EXPECT_EQ(ca->full_name, "Alpha Two");
  EXPECT_EQ(ca->username, "alpha");
  auto cb = store_->GetContact(ctx_, b);
  EXPECT_EQ(cb->first_name, "B");
  EXPECT_EQ(cb->username, "bee") << "an entry without username keeps the stored one";

  // username_set stores an empty username.
  std::vector<ContactEntry> clear = {{b, "B", "Beta", "", true}};
  ASSERT_FALSE(store_->PutAllContactNames(ctx_, clear));
  EXPECT_EQ(store_->GetContact(ctx_, b)->username, "");

  auto all = store_->GetAllContacts(ctx_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(a).full_name, "Alpha Two");
}

TEST_F(SQLStoreTest, ContactBatchesAcrossChunks) {
  std::vector<ContactEntry> entries;
  std::vector<RedactedPhoneEntry> phones;
  std::vector<ContactUsernameEntry> names;
  for (int i = 0; i < 650; ++i) {
    JID jid = NewJID(std::to_string(5000 + i), kPhoneServer);
    // Odd entries carry a username and even ones do not. The two kinds need different INSERTs
    // because only one may touch the stored username, so 650 entries become two groups of 325.
    entries.push_back({jid, "F", fmt::format("Full {}", i), i % 2 ? "u" : "", false});
    phones.push_back({jid, fmt::format("+1 *** {}", i)});
    names.push_back({jid, fmt::format("user{}", i)});
  }
  StatementTrace trace(*db_);
  ASSERT_FALSE(store_->PutAllContactNames(ctx_, entries));
  // 325 with a username, 325 without: two chunks each.
  EXPECT_EQ(trace.InsertRows("quillwork_contacts"), (std::vector<int>{300, 25, 300, 25}));
  ASSERT_FALSE(store_->PutManyRedactedPhones(ctx_, phones));
  ASSERT_FALSE(store_->PutManyContactUsernames(ctx_, names));
  // User 5649 is entry 649, the last of the final chunk in each batch. Its username "u" from the
  // first call has been replaced by the third.
  auto c = store_->GetContact(ctx_, NewJID("5649", kPhoneServer));
  EXPECT_EQ(c->full_name, "Full 649");
  EXPECT_EQ(c->redacted_phone, "+1 *** 649");
  EXPECT_EQ(c->username, "user649");
  EXPECT_EQ(CountRows(*db_, "quillwork_contacts"), 650);
}

TEST_F(SQLStoreTest, RedactedPhoneDropsStaleCacheEntry) {
  const JID a = NewJID("1", kPhoneServer);
  ASSERT_TRUE(store_->PutPushName(ctx_, a, "Ann"));
  std::vector<RedactedPhoneEntry> phones = {{a, "+1 ***"}};
  ASSERT_FALSE(store_->PutManyRedactedPhones(ctx_, phones));
  // PutPushName left this contact in the cache without a phone. Reading the new phone shows that
  // the batch write does not leave that copy in use.
  EXPECT_EQ(store_->GetContact(ctx_, a)->redacted_phone, "+1 ***");
  EXPECT_EQ(store_->GetContact(ctx_, a)->push_name, "Ann");
}

// --- chat settings ---

TEST_F(SQLStoreTest, ChatSettings) {
  const JID chat = NewJID("555", kPhoneServer);
  // Mute times are stored as Unix seconds, with -1 for a mute without end and 0 for no mute.
  struct Case {
    Time until;
    std::int64_t stored;
  } cases[] = {{kMutedForever, -1}, {Time{}, 0}, {Time(std::chrono::seconds(1234)), 1234}};
  // The order of the cases matters: the last one leaves 1234 in the row, and the checks after the
  // loop expect to find it.
  for (const Case& c : cases) {
    ASSERT_FALSE(store_->PutMutedUntil(ctx_, chat, c.until));
    auto stmt = db_->Query("SELECT muted_until, pinned, archived FROM quillwork_chat_settings");
    ASSERT_TRUE(*stmt->Step());
    EXPECT_EQ(stmt->Int64(0), c.stored);
  }
  ASSERT_FALSE(store_->PutPinned(ctx_, chat, true));
  ASSERT_FALSE(store_->PutArchived(ctx_, chat, true));
  auto stmt = db_->Query("SELECT muted_until, pinned, archived FROM quillwork_chat_settings");
  ASSERT_TRUE(*stmt->Step());
  // Pinning and archiving update their own columns in the same row, so the mute time must come
  // through unchanged.
  EXPECT_EQ(stmt->Int64(0), 1234);
  EXPECT_EQ(stmt->Int64(1), 1);
  EXPECT_EQ(stmt->Int64(2), 1);
}

// --- message secrets ---

TEST_F(SQLStoreTest, MessageSecretsThroughTheLIDMap) {
  ASSERT_FALSE(db_->Exec("INSERT INTO quillwork_lid_map (lid, pn) VALUES ('77', '5511')"));
  JID pn_chat = NewJID("5511", kPhoneServer);
  JID lid_chat = NewJID("77", kLidServer);
  // The sender has device number 4, but the secret is kept per user: the lookups below find it
  // without that device, and it comes back with the plain user JID.
  JID sender_device = NewADJID("5511", 0, 4);
  ASSERT_FALSE(store_->PutMessageSecret(ctx_, pn_chat, sender_device, "MSG1", Blob(32, 1)));
  ASSERT_FALSE(store_->PutMessageSecret(ctx_, pn_chat, sender_device, "MSG1", Blob(32, 2)));

  // Chat and sender may each be given as phone number or LID, since the map links 77 with 5511.
  // LID 78 has no mapping and group x is a different chat, so neither finds the secret.
  struct Case {
    JID chat, sender;
    bool found;
  } cases[] = {
      {pn_chat, pn_chat, true},
      {lid_chat, pn_chat, true},
      {lid_chat, NewADJID("77", 1, 2), true},
      {NewJID("78", kLidServer), pn_chat, false},
      {NewJID("x", kGroupChatServer), pn_chat, false},
  };
  for (const Case& c : cases) {
    auto got = store_->GetMessageSecret(ctx_, c.chat, c.sender, "MSG1");
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->has_value(), c.found) << c.chat.String() << " " << c.sender.String();
    if (c.found) {
      EXPECT_EQ((*got)->secret, Blob(32, 1)) << "first write wins";
      EXPECT_EQ((*got)->sender, pn_chat);
    }
  }
  EXPECT_FALSE(store_->GetMessageSecret(ctx_, pn_chat, pn_chat, "MSG2")->has_value());
}

TEST_F(SQLStoreTest, PutMessageSecretsChunks) {
  std::vector<MessageSecretInsert> inserts;
  // The message ids must differ, because a repeated secret keeps its first row and the final count
  // would fall below 1200.
  for (int i = 0; i < 1200; ++i) {
    inserts.push_back({NewJID("1", kGroupChatServer), NewJID("2", kPhoneServer), fmt::format("ID{}", i),
                       Blob(32, 1)});
  }
  StatementTrace trace(*db_);
  ASSERT_FALSE(store_->PutMessageSecrets(ctx_, inserts));
  EXPECT_EQ(trace.InsertRows("quillwork_message_secrets"), (std::vector<int>{500, 500, 200}));
  EXPECT_EQ(trace.Count("BEGIN"), 1);
  EXPECT_EQ(CountRows(*db_, "quillwork_message_secrets"), 1200);
}

// --- privacy tokens ---

TEST_F(SQLStoreTest, PrivacyTokensOnlyMoveForward) {
  const JID user = NewJID("42", kPhoneServer);
  auto at = [](std::int64_t s) { return Time(std::chrono::seconds(s)); };
  // The first time decides which token is newer. The second is a separate timestamp that is
  // carried along with it.
  std::vector<PrivacyToken> first = {{user, Blob(8, 1), at(1000), at(900)}};
  ASSERT_FALSE(store_->PutPrivacyTokens(ctx_, first));

  // The first time is one second older, so the whole entry is ignored, even though its second
  // time, 950, is later than the stored 900.
  std::vector<PrivacyToken> older = {{user, Blob(8, 2), at(999), at(950)}};
  ASSERT_FALSE(store_->PutPrivacyTokens(ctx_, older));
  EXPECT_EQ(**store_->GetPrivacyToken(ctx_, user), first[0]);

  // A zero second time means none was given: the token and first time are replaced while the
  // stored 900 stays.
  std::vector<PrivacyToken> newer = {{user, Blob(8, 3), at(2000), Time{}}};
  ASSERT_FALSE(store_->PutPrivacyTokens(ctx_, newer));
  PrivacyToken want{user, Blob(8, 3), at(2000), at(900)};
  EXPECT_EQ(**store_->GetPrivacyToken(ctx_, user), want);

  // Through the LID map.
  ASSERT_FALSE(db_->Exec("INSERT INTO quillwork_lid_map (lid, pn) VALUES ('66', '42')"));
  EXPECT_EQ(**store_->GetPrivacyToken(ctx_, NewJID("66", kLidServer)), want);
  EXPECT_EQ(*store_->GetPrivacyToken(ctx_, NewJID("43", kPhoneServer)), std::nullopt);

  // The cutoff is exclusive: a token dated exactly 2000 survives a cutoff of 2000 and is deleted
  // at 2001. The result is the number of rows removed.
  EXPECT_EQ(*store_->DeleteExpiredPrivacyTokens(ctx_, at(2000)), 0);
  EXPECT_EQ(*store_->DeleteExpiredPrivacyTokens(ctx_, at(2001)), 1);
}

// --- NCT salt, sender keys ---

TEST_F(SQLStoreTest, SaltAndSenderKeys) {
  EXPECT_EQ(*store_->GetNCTSalt(ctx_), std::nullopt);
  ASSERT_FALSE(store_->PutNCTSalt(ctx_, Blob(16, 1)));
  // A device has one salt, so a second write replaces the first instead of adding a row.
  ASSERT_FALSE(store_->PutNCTSalt(ctx_, Blob(16, 2)));
  EXPECT_EQ(*store_->GetNCTSalt(ctx_), Blob(16, 2));
  ASSERT_FALSE(store_->DeleteNCTSalt(ctx_));
  EXPECT_EQ(*store_->GetNCTSalt(ctx_), std::nullopt);

  EXPECT_EQ(*store_->GetSenderKey(ctx_, "g@g.us", "1:0"), std::nullopt);
  ASSERT_FALSE(store_->PutSenderKey(ctx_, "g@g.us", "1:0", Blob(100, 1)));
  ASSERT_FALSE(store_->PutSenderKey(ctx_, "g@g.us", "1:0", Blob(100, 2)));
  EXPECT_EQ(*store_->GetSenderKey(ctx_, "g@g.us", "1:0"), Blob(100, 2));
}

// --- event buffer and retry buffer ---

TEST_F(SQLStoreTest, EventBuffer) {
  const Key32 h1 = Key(1), h2 = Key(2), h3 = Key(3);
  const Time server = Time(std::chrono::seconds(1'699'999'000));
  EXPECT_EQ(*store_->GetBufferedEvent(ctx_, h1), std::nullopt);
  ASSERT_FALSE(store_->PutBufferedEvent(ctx_, h1, Blob(10, 1), server));
  // A repeated hash is an error rather than an overwrite, and the plaintext read back afterwards
  // is still the first one.
  EXPECT_TRUE(store_->PutBufferedEvent(ctx_, h1, Blob(10, 2), server)) << "duplicate hash";
  auto event = store_->GetBufferedEvent(ctx_, h1);
  ASSERT_TRUE(event && *event);
  EXPECT_EQ((*event)->plaintext, Blob(10, 1));
  EXPECT_EQ((*event)->server_time, server);
  EXPECT_EQ((*event)->insert_time, now_);
  ASSERT_FALSE(store_->ClearBufferedEventPlaintext(ctx_, h1));
  event = store_->GetBufferedEvent(ctx_, h1);
  ASSERT_TRUE(event && *event);
  // Clearing removes the plaintext but keeps the row, so the hash is still recognised as already
  // seen.
  EXPECT_EQ((*event)->plaintext, std::nullopt);

  // Ages: h1 15 days old, h2 13 days old, h3 new.
  Time start = now_;
  now_ = start - std::chrono::hours(24 * 13);
  ASSERT_FALSE(store_->PutBufferedEvent(ctx_, h2, Blob(1, 1), server));
  now_ = start + std::chrono::hours(24 * 2);
  ASSERT_FALSE(store_->PutBufferedEvent(ctx_, h3, Blob(1, 1), server));
  // At this moment h1 is 15 days old, h2 28 and h3 13, so h3 alone survives the clean-up.
  now_ = start + std::chrono::hours(24 * 15);
  ASSERT_FALSE(store_->DeleteOldBufferedHashes(ctx_));
  EXPECT_EQ(*store_->GetBufferedEvent(ctx_, h1), std::nullopt);
  EXPECT_EQ(*store_->GetBufferedEvent(ctx_, h2), std::nullopt);
  EXPECT_NE(*store_->GetBufferedEvent(ctx_, h3), std::nullopt);
}

TEST_F(SQLStoreTest, EventBufferAgeBoundary) {
  Time start = now_;
  now_ = start - std::chrono::hours(24 * 15);
  // Both events get the same server time, so only the insert time taken from the clock can tell
  // them apart. The 15-day-old one goes and the 13-day-old one stays.
  ASSERT_FALSE(store_->PutBufferedEvent(ctx_, Key(1), Blob(1, 1), start));
  now_ = start - std::chrono::hours(24 * 13);
  ASSERT_FALSE(store_->PutBufferedEvent(ctx_, Key(2), Blob(1, 1), start));
  now_ = start;
  ASSERT_FALSE(store_->DeleteOldBufferedHashes(ctx_));
  EXPECT_EQ(*store_->GetBufferedEvent(ctx_, Key(1)), std::nullopt);
  EXPECT_NE(*store_->GetBufferedEvent(ctx_, Key(2)), std::nullopt);
}

TEST_F(SQLStoreTest, DecryptionTxnRollsBackEveryStoreWrite) {
  // The writes are given the inner context, the one the transaction hands to its callback.
  // Returning an error after both have succeeded must undo both.
  Error err = store_->DoDecryptionTxn(ctx_, [&](Ctx inner) -> Error {
    if (Error e = store_->PutSession(inner, "1:0", Blob(10, 1))) return e;
    if (Error e = store_->PutBufferedEvent(inner, Key(1), Blob(10, 1), now_)) return e;
    return Error::New("decryption failed");
  });
  ASSERT_TRUE(err);
  EXPECT_FALSE(*store_->HasSession(ctx_, "1:0"));
  EXPECT_EQ(*store_->GetBufferedEvent(ctx_, Key(1)), std::nullopt);

  // The same session write with a successful return is kept, so the earlier absence came from the
  // rollback.
  ASSERT_FALSE(store_->DoDecryptionTxn(ctx_, [&](Ctx inner) -> Error {
    return store_->PutSession(inner, "1:0", Blob(10, 1));
  }));
  EXPECT_TRUE(*store_->HasSession(ctx_, "1:0"));
}

TEST_F(SQLStoreTest, RetryBuffer) {
  const JID chat = NewJID("77", kLidServer);
  const JID alt = NewJID("5511", kPhoneServer);
  auto missing = store_->GetOutgoingEvent(ctx_, chat, alt, "ID1");
  ASSERT_FALSE(missing);
  // Unlike most lookups in these tests, a missing outgoing event is reported as an error of its
  // own and not as an empty optional.
  EXPECT_TRUE(missing.error().Is(kErrOutgoingEventNotFound));

  ASSERT_FALSE(store_->AddOutgoingEvent(ctx_, alt, "ID1", "msg", Blob(5, 1)));
  ASSERT_FALSE(store_->AddOutgoingEvent(ctx_, alt, "ID1", "msg2", Blob(5, 2)));
  // The event was stored under the phone number and is requested by LID. It is found through the
  // alternative JID, and the second write under the same id has replaced the first.
  auto got = store_->GetOutgoingEvent(ctx_, chat, alt, "ID1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->format, "msg2");
  EXPECT_EQ(got->plaintext, Blob(5, 2));

  // 604800 seconds are 7 × 24 × 3600. An event of exactly that age is kept, and one more second
  // makes it old enough to delete.
  now_ += std::chrono::seconds(604800);
  ASSERT_FALSE(store_->DeleteOldOutgoingEvents(ctx_));
  EXPECT_TRUE(store_->GetOutgoingEvent(ctx_, chat, alt, "ID1")) << "exactly 7 days is kept";
  now_ += std::chrono::seconds(1);
  ASSERT_FALSE(store_->DeleteOldOutgoingEvents(ctx_));
  EXPECT_FALSE(store_->GetOutgoingEvent(ctx_, chat, alt, "ID1"));
}

TEST_F(SQLStoreTest, StoresOfTwoDevicesStayApart) {
  AddDevice("2000:1@s.whatsapp.net");
  // Both stores use the same tables, so the device JID in each row is what keeps them apart. It is
  // checked in both directions, with a session and with a salt.
  SQLStore other(db_, "2000:1@s.whatsapp.net", nullptr);
  ASSERT_FALSE(store_->PutSession(ctx_, "1:0", Blob(3, 1)));
  EXPECT_FALSE(*other.HasSession(ctx_, "1:0"));
  ASSERT_FALSE(other.PutNCTSalt(ctx_, Blob(3, 2)));
  EXPECT_EQ(*store_->GetNCTSalt(ctx_), std::nullopt);
}

}  // namespace
}  // namespace rw::client::store::sqlstore
