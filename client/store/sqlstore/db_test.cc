/*
 * Exercises the SQLite connection wrapper against real files in a temporary directory. Placeholder
 * rewriting is checked from a table of strings, the rest through Exec, Query, ExecScript and
 * Transaction. An Error converts to true when something failed, so ASSERT_FALSE around a call
 * means that it succeeded.
 */
#include "client/store/sqlstore/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "client/store/sqlstore/sql_test_util.h"

namespace rw::client::store::sqlstore {
namespace {

using testing::CountRows;
using testing::OpenTestDB;
using testing::TempDir;

TEST(RewritePlaceholdersTest, Table) {
  // The digits after a $ are taken as one number, so $22 becomes ?22. A doubled quote does not end
  // a literal, a -- comment ends at the newline, and a $ with no digit after it stays as it is.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"SELECT $1, $22", "SELECT ?1, ?22"},
      {"SELECT '$1', \"$2\", $3", "SELECT '$1', \"$2\", ?3"},
      {"SELECT 'it''s $1' -- $2\n, $3", "SELECT 'it''s $1' -- $2\n, ?3"},
      {"SELECT $a", "SELECT $a"},
      {"SELECT 1$", "SELECT 1$"},
  };
  for (const Case& c : cases) EXPECT_EQ(RewritePlaceholders(c.in), c.want) << c.in;
}

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = OpenTestDB(dir_.File("t.db"));
    ASSERT_FALSE(db_->ExecScript("CREATE TABLE t (k INTEGER PRIMARY KEY, v bytea, s TEXT)"));
  }
  // Declared before db_, so the fixture drops its connection before the directory object is
  // destroyed.
  TempDir dir_;
  std::shared_ptr<DB> db_;
};

// A default string_view has a null data pointer, which SQLite's own bind call would store as NULL,
// so Bind has to treat empty and NULL apart.
TEST_F(DBTest, BindsEmptyValuesAsValuesNotNull) {
  ASSERT_FALSE(db_->Exec("INSERT INTO t (k, v, s) VALUES ($1, $2, $3)", 1, Bytes{},
                         std::string_view{}));
  ASSERT_FALSE(db_->Exec("INSERT INTO t (k, v, s) VALUES ($1, $2, $3)", 2, kNull,
                         std::optional<std::string>{}));
  auto stmt = db_->Query("SELECT v IS NULL, s IS NULL FROM t ORDER BY k");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->Step());
  EXPECT_EQ(stmt->Int64(0), 0);
  EXPECT_EQ(stmt->Int64(1), 0);
  ASSERT_TRUE(*stmt->Step());
  EXPECT_EQ(stmt->Int64(0), 1);
  EXPECT_EQ(stmt->Int64(1), 1);
}

TEST_F(DBTest, PlaceholdersOutOfOrderBindByNumber) {
  // $2 comes first in the text, yet 7 must still reach k, because arguments follow the
  // placeholder's number and not its position.
  ASSERT_FALSE(db_->Exec("INSERT INTO t (s, k) VALUES ($2, $1)", 7, "seven"));
  auto stmt = db_->Query("SELECT s FROM t WHERE k=$1", 7);
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->Step());
  EXPECT_EQ(stmt->Text(0), "seven");
}

TEST_F(DBTest, FailingStatementRollsBackTheWholeTransaction) {
  Error err = db_->Transaction([&]() -> Error {
    if (Error e = db_->Exec("INSERT INTO t (k) VALUES ($1)", 1)) return e;
    if (Error e = db_->Exec("INSERT INTO t (k) VALUES ($1)", 2)) return e;
    return db_->Exec("INSERT INTO t (k) VALUES ($1)", 1);  // duplicate key
  });
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<SQLiteError>(), nullptr);
  EXPECT_EQ(err.As<SQLiteError>()->code, SQLITE_CONSTRAINT);
  EXPECT_EQ(CountRows(*db_, "t"), 0);
  EXPECT_FALSE(db_->InTransaction());
}

// The outer function does not return the inner error, so it commits: keys 1 and 3 stay, key 2 goes
// with its savepoint.
TEST_F(DBTest, NestedTransactionFailureUndoesOnlyItsOwnStatements) {
  Error err = db_->Transaction([&]() -> Error {
    if (Error e = db_->Exec("INSERT INTO t (k) VALUES ($1)", 1)) return e;
    Error inner = db_->Transaction([&]() -> Error {
      if (Error e = db_->Exec("INSERT INTO t (k) VALUES ($1)", 2)) return e;
      return Error::New("inner failure");
    });
    EXPECT_TRUE(inner);
    return db_->Exec("INSERT INTO t (k) VALUES ($1)", 3);
  });
  ASSERT_FALSE(err);
  EXPECT_EQ(CountRows(*db_, "t"), 2);
}

// Three outer rows times three inner rows make 9. Were both loops to share one prepared statement,
// the inner one would move the outer cursor.
TEST_F(DBTest, SameStatementNestedGetsItsOwnCopy) {
  for (int k = 1; k <= 3; ++k) ASSERT_FALSE(db_->Exec("INSERT INTO t (k) VALUES ($1)", k));
  auto outer = db_->Query("SELECT k FROM t ORDER BY k");
  ASSERT_TRUE(outer);
  int pairs = 0;
  while (*outer->Step()) {
    auto inner = db_->Query("SELECT k FROM t ORDER BY k");
    ASSERT_TRUE(inner);
    while (*inner->Step()) ++pairs;
  }
  EXPECT_EQ(pairs, 9);
}

TEST(DBOpenTest, FileThatIsNotADatabaseFailsCleanly) {
  TempDir dir;
  std::string path = dir.File("junk.db");
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(4096, 'x');
  }
  auto db = DB::Open(path);
  ASSERT_TRUE(db);  // SQLite reads the header lazily
  Error err = (*db)->ExecScript("SELECT * FROM sqlite_master");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "file is not a database");
}

}  // namespace
}  // namespace rw::client::store::sqlstore
