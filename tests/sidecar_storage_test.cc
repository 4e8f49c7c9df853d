// The storage methods of the real executable: snapshots, validation, resets and
// logout of a bot that is not running, and what a SIGKILL in the middle leaves.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "sidecar/auth_storage.h"
#include "testing/harness/paired_device.h"
#include "testing/harness/sidecar_process.h"
#include "testing/harness/sqlite_shell.h"

namespace rw::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Sqlite(const std::string& db, const std::string& sql) { return RunSqliteShell(db, sql); }

// Works on the database from both sides: Prepare fills it before a sidecar runs, the sidecar
// changes it through its methods, and the SQLite shell reads the files to check the result.
class SidecarStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("rw-storage-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = (dir_ / "auth.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Prepares the database before the sidecar starts: bot 1 paired as
  // 111:1@s.whatsapp.net, plus `session_mib` MiB of session rows.
  void Prepare(int session_mib = 0) {
    // Uses the sidecar's own storage code, so that the tables and the pairing are laid out as the
    // executable expects them.
    auto storage = sidecar::AuthStorage::Open(Ctx::Background(), db_);
    ASSERT_TRUE(storage) << storage.error().Text();
    auto device = SavePairedDevice(*(*storage)->Store(), "111:1@s.whatsapp.net");
    ASSERT_TRUE(device) << device.error().Text();
    ASSERT_FALSE((*storage)->BindBot(Ctx::Background(), 1, **device));
    // Closed before the shell or a sidecar opens the same file.
    ASSERT_FALSE((*storage)->Close());
    // A blob of 65536 bytes is a sixteenth of a MiB, hence sixteen rows per MiB: 24 gives 384
    // rows, peer1 to peer384. Random content differs from row to row.
    if (session_mib > 0) {
      ASSERT_EQ(Sqlite(db_, "INSERT INTO quillwork_sessions (our_jid, their_id, session) "
                            "SELECT '111:1@s.whatsapp.net', 'peer' || value, randomblob(65536) "
                            "FROM generate_series(1, " + std::to_string(session_mib * 16) + ")"),
                "");
    }
  }

  SidecarProcess Serve() {
    auto p = SidecarProcess::Start({"--serve", "--database", db_});
    if (!p) throw std::runtime_error(p.error().Text());
    return std::move(*p);
  }

  static json::value Path(const std::string& path) { return json::object{{"path", path}}; }

  // ASSERT_TRUE returns from this helper and not from the test, so after a failed call the test is
  // marked as failed but carries on.
  static void ExpectOk(const Result<json::value>& r) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->at("ok"), true) << json::serialize(*r);
  }

  fs::path dir_;
  std::string db_;
};

TEST_F(SidecarStorageTest, SnapshotAndValidate) {
  Prepare();
  SidecarProcess p = Serve();
  // A missing parent directory, a space and an apostrophe in one path: the snapshot has to create
  // the directory and must not let the quote break the name.
  std::string quoted = (dir_ / "new dir" / "bob's snapshot.db").string();
  ExpectOk(p.Call("snapshot", 0, Path(quoted)));
  EXPECT_EQ(Sqlite(quoted, "PRAGMA integrity_check"), "ok\n");
  // An empty database would pass the integrity check too; finding the paired device shows that the
  // contents were copied.
  EXPECT_EQ(Sqlite(quoted, "SELECT device_jid FROM mossharbor_ravenwire_sessions"), "111:1@s.whatsapp.net\n");

  std::string existing = (dir_ / "existing.db").string();
  // The temporary stream closes at the end of the statement, so the old text is in the file before
  // the sidecar replaces it.
  std::ofstream(existing) << "old contents";
  ExpectOk(p.Call("snapshot", 0, Path(existing)));
  EXPECT_EQ(Sqlite(existing, "PRAGMA integrity_check"), "ok\n");
  ExpectOk(p.Call("validate_file", 0, Path(existing)));

  std::string junk = (dir_ / "junk.bin").string();
  std::ofstream(junk) << std::string(8192, 'j');
  auto bad = p.Call("validate_file", 0, Path(junk));
  ASSERT_TRUE(bad);
  EXPECT_TRUE(std::string(bad->at("error").as_string()).starts_with("run Ravenwire integrity_check: "))
      << json::serialize(*bad);

  std::string foreign = (dir_ / "foreign.db").string();
  // A sound SQLite file with the wrong tables. Unlike the junk file it gets past the integrity
  // check and is refused by the schema check.
  Sqlite(foreign, "CREATE TABLE notes (body TEXT)");
  auto missing = p.Call("validate_file", 0, Path(foreign));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->at("error"), "unsupported Ravenwire auth schema: missing table quillwork_version");

  // A JSON string where the method expects an object.
  auto no_params = p.Call("snapshot", 0, json::value("oops"));
  ASSERT_TRUE(no_params);
  EXPECT_TRUE(std::string(no_params->at("error").as_string()).starts_with("invalid request parameters: "));
}

TEST_F(SidecarStorageTest, LogoutAndResetOfBotsThatAreNotRunning) {
  Prepare();
  SidecarProcess p = Serve();
  // Bot 1 was bound by Prepare but never started in this process, so logout has to work from the
  // stored data alone.
  ExpectOk(p.Call("logout", 1));
  ExpectOk(p.Call("reset_auth", 2));  // nothing mapped, nothing to delete
  // Shutdown and wait come first, so the counts are read after the process has finished with the
  // file.
  ExpectOk(p.Call("shutdown"));
  ASSERT_TRUE(p.Wait());
  EXPECT_EQ(Sqlite(db_, "SELECT COUNT(*) FROM quillwork_device"), "0\n");
  EXPECT_EQ(Sqlite(db_, "SELECT COUNT(*) FROM mossharbor_ravenwire_sessions"), "0\n");
}

TEST_F(SidecarStorageTest, ResetAllRemovesCompanionsAndReopensFresh) {
  // One MiB of session rows gives the reset something to delete; otherwise the zero count at the
  // end would prove nothing.
  Prepare(1);
  SidecarProcess p = Serve();
  ExpectOk(p.Call("health"));  // the database is open once the first answer arrives
  // SQLite keeps these two files beside a database in write-ahead-log mode while it is open. The
  // reset has to deal with them as well as with the main file.
  ASSERT_TRUE(fs::exists(db_ + "-wal"));
  ASSERT_TRUE(fs::exists(db_ + "-shm"));
  ExpectOk(p.Call("reset_all_auth"));
  ExpectOk(p.Call("health"));
  // The storage answers again, on a fresh database.
  auto state = p.Call("logout", 1);
  ExpectOk(state);
  ExpectOk(p.Call("shutdown"));
  ASSERT_TRUE(p.Wait());
  EXPECT_EQ(Sqlite(db_, "SELECT COUNT(*) FROM quillwork_sessions"), "0\n");
  EXPECT_EQ(Sqlite(db_, "SELECT COUNT(*) FROM quillwork_device"), "0\n");
  // The version row shows that the schema was set up again after the reset, not just that the old
  // rows are gone.
  EXPECT_EQ(Sqlite(db_, "SELECT version FROM quillwork_version"), "19\n");
  EXPECT_EQ(Sqlite(db_, "PRAGMA integrity_check"), "ok\n");
}

// SIGKILL during a long operation; the next start must find a usable database
// and a snapshot to the same destination must then succeed.
TEST_F(SidecarStorageTest, SigkillInTheMiddleLeavesAUsableDatabase) {
  // The 24 MiB make the operation long enough for the kill to have a chance of landing inside it.
  Prepare(24);
  std::string snap = (dir_ / "snap.db").string();
  // The four combinations share one database and one snapshot path, so each start has to cope with
  // what the kill before it left.
  for (const char* method : {"snapshot", "reset_all_auth"}) {
    for (auto delay : {5ms, 40ms}) {
      {
        SidecarProcess p = Serve();
        ExpectOk(p.Call("health"));
        // Request does not wait for the answer, which leaves the test free to kill the process
        // while the method runs.
        ASSERT_FALSE(p.Request("long", method, 0, Path(snap)));
        std::this_thread::sleep_for(delay);
        p.Signal(SIGKILL);
        // Waits until the killed process is really gone, so that its hold on the database has
        // ended before the next sidecar opens it.
        auto status = p.Wait();
        ASSERT_TRUE(status);
      }
      SidecarProcess p = Serve();
      ExpectOk(p.Call("health"));
      ExpectOk(p.Call("snapshot", 0, Path(snap)));
      EXPECT_EQ(Sqlite(snap, "PRAGMA integrity_check"), "ok\n") << method;
      ExpectOk(p.Call("shutdown"));
      ASSERT_TRUE(p.Wait());
      EXPECT_EQ(Sqlite(db_, "PRAGMA integrity_check"), "ok\n") << method;
    }
  }
}

}  // namespace
}  // namespace rw::testing
