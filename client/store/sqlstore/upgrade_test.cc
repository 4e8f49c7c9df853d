/*
 * Drives the store's schema upgrades against real database files and checks where each run leaves
 * the version row, the schema and the stored rows. A typical test opens a file in its own
 * temporary directory, puts it at some starting version, runs Upgrade with a recording logger,
 * then compares the logged steps and the (version, compat) pair. Starting points are an empty
 * file, the version 2 schema below, or a hand-made version table. An Error converts to true when
 * it holds a failure, so ASSERT_FALSE around a call means that the call succeeded. The last two
 * tests need no database and check the statement splitter and the parsed step list.
 */
#include "client/store/sqlstore/upgrade.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/store/sqlstore/sql_test_util.h"

namespace rw::client::store::sqlstore {
namespace {

using ::testing::ElementsAre;
using testing::CountRows;
using testing::NormalizedSchema;
using testing::OpenTestDB;
using testing::SchemaDump;
using testing::TempDir;

// The tables as they stood at schema version 2, before any of files 03 to 19.
constexpr const char* kV2Schema = R"sql(
CREATE TABLE quillwork_device (
	jid TEXT PRIMARY KEY,
	registration_id BIGINT NOT NULL CHECK ( registration_id >= 0 AND registration_id < 4294967296 ),
	noise_key    bytea NOT NULL CHECK ( length(noise_key) = 32 ),
	identity_key bytea NOT NULL CHECK ( length(identity_key) = 32 ),
	signed_pre_key     bytea   NOT NULL CHECK ( length(signed_pre_key) = 32 ),
	signed_pre_key_id  INTEGER NOT NULL CHECK ( signed_pre_key_id >= 0 AND signed_pre_key_id < 16777216 ),
	signed_pre_key_sig bytea   NOT NULL CHECK ( length(signed_pre_key_sig) = 64 ),
	adv_key             bytea NOT NULL,
	adv_details         bytea NOT NULL,
	adv_account_sig     bytea NOT NULL CHECK ( length(adv_account_sig) = 64 ),
	adv_account_sig_key bytea NOT NULL CHECK ( length(adv_account_sig_key) = 32 ),
	adv_device_sig      bytea NOT NULL CHECK ( length(adv_device_sig) = 64 ),
	platform      TEXT NOT NULL DEFAULT '',
	business_name TEXT NOT NULL DEFAULT '',
	push_name     TEXT NOT NULL DEFAULT ''
);
CREATE TABLE quillwork_identity_keys (
	our_jid  TEXT,
	their_id TEXT,
	identity bytea NOT NULL CHECK ( length(identity) = 32 ),
	PRIMARY KEY (our_jid, their_id),
	FOREIGN KEY (our_jid) REFERENCES quillwork_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE quillwork_pre_keys (
	jid      TEXT,
	key_id   INTEGER          CHECK ( key_id >= 0 AND key_id < 16777216 ),
	key      bytea   NOT NULL CHECK ( length(key) = 32 ),
	uploaded BOOLEAN NOT NULL,
	PRIMARY KEY (jid, key_id),
	FOREIGN KEY (jid) REFERENCES quillwork_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE quillwork_sessions (
	our_jid  TEXT,
	their_id TEXT,
	session  bytea,
	PRIMARY KEY (our_jid, their_id),
	FOREIGN KEY (our_jid) REFERENCES quillwork_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE quillwork_sender_keys (
	our_jid    TEXT,
	chat_id    TEXT,
	sender_id  TEXT,
	sender_key bytea NOT NULL,
	PRIMARY KEY (our_jid, chat_id, sender_id),
	FOREIGN KEY (our_jid) REFERENCES quillwork_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE quillwork_app_state_sync_keys (
	jid         TEXT,
	key_id      bytea,
	key_data    bytea  NOT NULL,
	timestamp   BIGINT NOT NULL,
	fingerprint bytea  NOT NULL,
	PRIMARY KEY (jid, key_id),
	FOREIGN KEY (jid) REFERENCES quillwork_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE quillwork_app_state_version (
	jid     TEXT,
	name    TEXT,
	version BIGINT NOT NULL,
	hash    bytea  NOT NULL CHECK ( length(hash) = 128 ),
	PRIMARY KEY (jid, name),
	FOREIGN KEY (jid) REFERENCES quillwork_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE quillwork_app_state_mutation_macs (
	jid       TEXT,
	name      TEXT,
	version   BIGINT,
	index_mac bytea          CHECK ( length(index_mac) = 32 ),
	value_mac bytea NOT NULL CHECK ( length(value_mac) = 32 ),
	PRIMARY KEY (jid, name, version, index_mac),
	FOREIGN KEY (jid, name) REFERENCES quillwork_app_state_version(jid, name) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE quillwork_contacts (
	our_jid       TEXT,
	their_jid     TEXT,
	first_name    TEXT,
	full_name     TEXT,
	push_name     TEXT,
	business_name TEXT,
	PRIMARY KEY (our_jid, their_jid),
	FOREIGN KEY (our_jid) REFERENCES quillwork_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE quillwork_chat_settings (
	our_jid     TEXT,
	chat_jid    TEXT,
	muted_until BIGINT  NOT NULL DEFAULT 0,
	pinned      BOOLEAN NOT NULL DEFAULT false,
	archived    BOOLEAN NOT NULL DEFAULT false,
	PRIMARY KEY (our_jid, chat_jid),
	FOREIGN KEY (our_jid) REFERENCES quillwork_device(jid) ON DELETE CASCADE ON UPDATE CASCADE
);
CREATE TABLE quillwork_version (version INTEGER, compat INTEGER);
INSERT INTO quillwork_version (version, compat) VALUES (2, 2);
INSERT INTO quillwork_device VALUES ('123.0:5@s.whatsapp.net', 42, zeroblob(32), zeroblob(32),
  zeroblob(32), 1, zeroblob(64), zeroblob(32), x'0102', zeroblob(64), zeroblob(32), zeroblob(64),
  'android', '', 'Old Name');
INSERT INTO quillwork_sessions VALUES ('123.0:5@s.whatsapp.net', '999:0', x'aabb');
)sql";

// A failed read marks the test as failed and yields {-1, -1}, a pair that no test expects. EXPECT
// is used because ASSERT macros return without a value and so can't be used in a function that
// returns one.
std::pair<int, int> Version(DB& db) {
  auto v = ReadSchemaVersion(db, kVersionTable);
  EXPECT_TRUE(v) << v.error().Text();
  return v ? *v : std::pair<int, int>{-1, -1};
}

// Records the info lines so a test can see which steps ran.
class RecordingLogger : public Logger {
 public:
  // Lines written to a sub-logger go nowhere, so `lines` holds only what is written to this logger
  // directly.
  std::shared_ptr<Logger> Sub(std::string_view) override { return NoopLogger(); }
  // Write does no filtering of its own; keeping debug lines out of the counts relies on callers
  // asking here first.
  bool Enabled(LogLevel level) const override { return level >= LogLevel::kInfo; }
  void Write(LogLevel, std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// GoogleTest builds a new fixture for each test, so file names such as "fresh.db" can be reused
// between tests.
class UpgradeTest : public ::testing::Test {
 protected:
  // Builds a reference database by running the full store upgrades on an empty file. A failed
  // upgrade fails the test but still returns the handle.
  std::shared_ptr<DB> Fresh(const std::string& name) {
    auto db = OpenTestDB(dir_.File(name));
    RecordingLogger log;
    EXPECT_FALSE(StoreUpgrades().Upgrade(Ctx::Background(), *db, kVersionTable, log));
    return db;
  }
  // Outlives the database handles that are local to a test body, because those are destroyed
  // before the fixture.
  TempDir dir_;
};

// A database without a version row counts as version 0, and the one step starting there goes
// straight to 19. The incremental files must therefore leave no line in the log.
TEST_F(UpgradeTest, EmptyDatabaseRunsOnlyTheLatestSchema) {
  auto db = OpenTestDB(dir_.File("fresh.db"));
  RecordingLogger log;
  ASSERT_FALSE(StoreUpgrades().Upgrade(Ctx::Background(), *db, kVersionTable, log));
  EXPECT_THAT(log.lines, ElementsAre("Upgrading database from v0 to v19: Latest schema"));
  EXPECT_EQ(Version(*db), (std::pair<int, int>{19, 8}));
  EXPECT_EQ(CountRows(*db, "quillwork_version"), 1);
  // A second run is a no-op.
  ASSERT_FALSE(StoreUpgrades().Upgrade(Ctx::Background(), *db, kVersionTable, log));
  // The log is not cleared between the runs, so a size of 1 shows that the second run added no
  // line.
  EXPECT_EQ(log.lines.size(), 1u);
}

// Guards the rule that a schema change goes into both the 0 to 19 file and an incremental one: if
// they drift apart, the normalized schemas differ.
TEST_F(UpgradeTest, OldDatabasesEndWithTheFreshSchemaAndKeepTheirRows) {
  auto fresh = Fresh("fresh.db");
  const auto want = NormalizedSchema(dir_.File("fresh.db"));
  // Keeps the comparison below from passing on two empty or nearly empty schemas.
  ASSERT_GT(want.size(), 15u);

  // No step starts at version 1, so a database at 1 must be picked up by the 2 to 3 step. Both
  // starts therefore run the same 17 steps (19 - 2).
  for (int start : {1, 2}) {
    std::string name = "v" + std::to_string(start) + ".db";
    auto db = OpenTestDB(dir_.File(name));
    ASSERT_FALSE(db->ExecScript(kV2Schema));
    // $1 appears twice but is bound once, so start 1 gives the row (1, 1).
    ASSERT_FALSE(db->Exec("UPDATE quillwork_version SET version=$1, compat=$1", start));
    RecordingLogger log;
    ASSERT_FALSE(StoreUpgrades().Upgrade(Ctx::Background(), *db, kVersionTable, log));
    EXPECT_EQ(log.lines.size(), 17u) << "files 03 to 19";
    EXPECT_EQ(Version(*db), (std::pair<int, int>{19, 8}));
    EXPECT_EQ(NormalizedSchema(dir_.File(name)), want)
        << "upgraded:\n" << SchemaDump(dir_.File(name)) << "\nfresh:\n" << SchemaDump(dir_.File("fresh.db"));

    // Step 05 rewrote the old agent-0 address, and the session followed it.
    auto stmt = db->Query("SELECT d.jid, d.push_name, d.lid_migration_ts, d.companion_meta_nonce, "
                          "s.their_id FROM quillwork_device d JOIN quillwork_sessions s ON s.our_jid=d.jid");
    ASSERT_TRUE(stmt);
    // The join gives a row only if the session's our_jid still equals the device's jid, so a
    // session left behind under the old address fails here.
    ASSERT_TRUE(*stmt->Step());
    EXPECT_EQ(stmt->Text(0), "123:5@s.whatsapp.net");
    EXPECT_EQ(stmt->Text(1), "Old Name");
    // The version 2 table lacks this column and the nonce column, so these two checks show what
    // the upgrades give a row that existed before them.
    EXPECT_EQ(stmt->Int64(2), 0);
    EXPECT_EQ(stmt->Text(3), "");
    EXPECT_EQ(stmt->Text(4), "999:0");
  }
}

TEST_F(UpgradeTest, FailingStepKeepsEarlierStepsApplied) {
  auto db = OpenTestDB(dir_.File("v12.db"));
  ASSERT_FALSE(db->ExecScript(kV2Schema));
  RecordingLogger log;
  // Bring it to 12 with the real files, then forge a column that file 15 adds.
  UpgradeTable to12 = [] {
    std::vector<std::pair<std::string, std::string>> files;
    for (const UpgradeStep& s : StoreUpgrades().Steps()) {
      // Leaves out the 0 to 19 step and keeps 2 to 3 up to 11 to 12, so this table leads to
      // version 12. `sql` still includes the header line, which FromFiles needs to parse the text
      // again.
      if (s.from >= 2 && s.to <= 12) files.emplace_back(s.file_name, s.sql);
    }
    return UpgradeTable::FromFiles(files);
  }();
  ASSERT_FALSE(to12.Upgrade(Ctx::Background(), *db, kVersionTable, log));
  ASSERT_EQ(Version(*db).first, 12);
  ASSERT_FALSE(db->ExecScript("ALTER TABLE quillwork_device ADD COLUMN companion_meta_nonce TEXT"));

  // Drops the lines of the run up to 12, so that only the second run is compared.
  log.lines.clear();
  Error err = StoreUpgrades().Upgrade(Ctx::Background(), *db, kVersionTable, log);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "failed to run upgrade v14->v15: duplicate column name: companion_meta_nonce");
  // The v14 to v15 line is present although that step fails, so a step is logged before its
  // outcome is known.
  EXPECT_THAT(log.lines, ElementsAre(::testing::HasSubstr("v12 to v13"),
                                     ::testing::HasSubstr("v13 to v14"),
                                     ::testing::HasSubstr("v14 to v15")));
  // Steps 13 and 14 stay recorded; the failing step must not move the row to 15.
  EXPECT_EQ(Version(*db), (std::pair<int, int>{14, 8}));
}

// What decides is compat, not version, against the latest known 19. Compat 20 is refused, 8 is
// accepted, and 19 is the boundary that is still accepted, even though the versions 21 and 20 are
// all newer.
TEST_F(UpgradeTest, NewerSchemaVersions) {
  struct Case {
    int version, compat;
    bool refused;
  } cases[] = {{21, 20, true}, {21, 8, false}, {20, 19, false}};
  for (const Case& c : cases) {
    auto db = OpenTestDB(dir_.File("newer.db"));
    // Every case reopens the same file, so the previous case's version table has to go first.
    ASSERT_FALSE(db->ExecScript("DROP TABLE IF EXISTS quillwork_version;"
                                "CREATE TABLE quillwork_version (version INTEGER, compat INTEGER)"));
    ASSERT_FALSE(db->Exec("INSERT INTO quillwork_version VALUES ($1, $2)", c.version, c.compat));
    RecordingLogger log;
    Error err = StoreUpgrades().Upgrade(Ctx::Background(), *db, kVersionTable, log);
    EXPECT_TRUE(log.lines.empty());
    if (c.refused) {
      // The error still matches the sentinel although its text is wrapped with the versions.
      ASSERT_TRUE(err.Is(kErrUnsupportedDatabaseVersion));
      EXPECT_EQ(err.Text(), "unsupported database schema version: currently on v21 (compatible down "
                            "to v20), latest known: v19");
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    // Accepted or refused, the row stays as it was; a newer version is not lowered to 19.
    EXPECT_EQ(Version(*db), (std::pair<int, int>{c.version, c.compat}));
  }
}

TEST_F(UpgradeTest, Step17ChangesOnlyTheVersionRow) {
  auto db = OpenTestDB(dir_.File("v16.db"));
  ASSERT_FALSE(db->ExecScript(kV2Schema));
  std::vector<std::pair<std::string, std::string>> to16, step17;
  for (const UpgradeStep& s : StoreUpgrades().Steps()) {
    // Selects the 14 steps from 2 to 3 up to 15 to 16. Step 17 goes into a table of its own, so
    // the two schema dumps enclose that step alone.
    if (s.from >= 2 && s.to <= 16) to16.emplace_back(s.file_name, s.sql);
    if (s.to == 17) step17.emplace_back(s.file_name, s.sql);
  }
  RecordingLogger log;
  ASSERT_FALSE(UpgradeTable::FromFiles(to16).Upgrade(Ctx::Background(), *db, kVersionTable, log));
  std::string before = SchemaDump(dir_.File("v16.db"));
  ASSERT_FALSE(UpgradeTable::FromFiles(step17).Upgrade(Ctx::Background(), *db, kVersionTable, log));
  EXPECT_EQ(SchemaDump(dir_.File("v16.db")), before);
  EXPECT_EQ(Version(*db), (std::pair<int, int>{17, 8}));
}

TEST_F(UpgradeTest, VersionTableWithoutCompatColumnGetsOne) {
  auto db = OpenTestDB(dir_.File("old.db"));
  ASSERT_FALSE(db->ExecScript(kV2Schema));
  ASSERT_FALSE(db->ExecScript("DROP TABLE quillwork_version;"
                              "CREATE TABLE quillwork_version (version INTEGER);"
                              "INSERT INTO quillwork_version VALUES (2)"));
  // With no compat column to read, the version stands in for it: a row holding 2 reads as (2, 2).
  EXPECT_EQ(Version(*db), (std::pair<int, int>{2, 2}));
  RecordingLogger log;
  ASSERT_FALSE(StoreUpgrades().Upgrade(Ctx::Background(), *db, kVersionTable, log));
  EXPECT_EQ(Version(*db), (std::pair<int, int>{19, 8}));
}

// A missing version table means version 0, so the full schema is tried and stops at the table that
// already exists. The version must then still read as (0, 0).
TEST_F(UpgradeTest, ForeignDatabaseGivesAClearError) {
  auto db = OpenTestDB(dir_.File("foreign.db"));
  // Somebody else's table under one of our names, without our version table.
  ASSERT_FALSE(db->ExecScript("CREATE TABLE quillwork_device (id INTEGER PRIMARY KEY)"));
  RecordingLogger log;
  Error err = StoreUpgrades().Upgrade(Ctx::Background(), *db, kVersionTable, log);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to run upgrade v0->v19: table quillwork_device already exists");
  EXPECT_EQ(Version(*db), (std::pair<int, int>{0, 0}));

  auto junk = OpenTestDB(dir_.File("junk.db"));
  ASSERT_FALSE(junk->ExecScript("CREATE TABLE quillwork_version (version TEXT, compat TEXT);"
                                "INSERT INTO quillwork_version VALUES ('x', 'y')"));
  // Text in the version columns has to give an error rather than pass for version 0, which would
  // start the full schema step.
  EXPECT_TRUE(StoreUpgrades().Upgrade(Ctx::Background(), *junk, kVersionTable, log));
}

// A semicolon inside quotes or a comment does not end a statement, and text between statements,
// such as a newline, stays at the front of the next one. A postgres marker drops just the
// statement after it, and two markers in a row still drop only one. Comments with no statement
// after them yield nothing.
TEST(SplitUpgradeStatementsTest, Table) {
  struct Case {
    const char* sql;
    std::vector<std::string> want;
  } cases[] = {
      {"-- v3: x\nCREATE TABLE a (b TEXT);\n", {"-- v3: x\nCREATE TABLE a (b TEXT);"}},
      {"SELECT ';';\nSELECT 2;", {"SELECT ';';", "\nSELECT 2;"}},
      {"-- only: postgres\nCREATE INDEX i ON t (a);\nSELECT 1;\n", {"\nSELECT 1;"}},
      {"-- only: postgres\n-- only: postgres\nSELECT 1;", {}},
      {"-- comment; with semicolon\nSELECT 1;", {"-- comment; with semicolon\nSELECT 1;"}},
      {"\n\n-- trailing comment\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitUpgradeStatements(c.sql), c.want) << c.sql;
}

TEST(UpgradeTableTest, StoreFilesParse) {
  const UpgradeTable& t = StoreUpgrades();
  EXPECT_EQ(t.LatestVersion(), 19);
  std::vector<std::tuple<int, int, int>> got;
  for (const UpgradeStep& s : t.Steps()) got.emplace_back(s.from, s.to, s.compat);
  // Sorted by `from`, so the full schema comes first, followed by an unbroken chain from 2 to 19.
  // Compat stays behind when older code can still use the result: 6 to 7 keeps 6, and everything
  // from 7 to 8 onwards keeps 8. A new upgrade file needs a row here and a new end version in the
  // first entry.
  std::vector<std::tuple<int, int, int>> want = {
      {0, 19, 8}, {2, 3, 3},   {3, 4, 4},   {4, 5, 5},   {5, 6, 6},   {6, 7, 6},
      {7, 8, 8},  {8, 9, 8},   {9, 10, 8},  {10, 11, 8}, {11, 12, 8}, {12, 13, 8},
      {13, 14, 8}, {14, 15, 8}, {15, 16, 8}, {16, 17, 8}, {17, 18, 8}, {18, 19, 8}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace rw::client::store::sqlstore
