#include "sidecar/auth_storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/store/sqlstore/container.h"
#include "client/store/sqlstore/db.h"
#include "testing/harness/paired_device.h"
#include "testing/harness/sqlite_shell.h"

namespace rw::sidecar {
namespace {

namespace fs = std::filesystem;

class AuthStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("rw-auth-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    path_ = (dir_ / "nested" / "auth.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<AuthStorage> OpenStorage() {
    auto s = AuthStorage::Open(Ctx::Background(), path_);
    if (!s) throw std::runtime_error(s.error().Text());
    return std::move(*s);
  }

  static std::int64_t Count(AuthStorage& s, const std::string& table) {
    auto db = s.Store()->Database();
    auto stmt = db->Query("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(stmt && *stmt->Step());
    return stmt->Int64(0);
  }

  static std::string Shell(const std::string& db, const std::string& sql) {
    return testing::RunSqliteShell(db, sql);
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(AuthStorageTest, MappingRules) {
  auto s = OpenStorage();
  Ctx ctx = Ctx::Background();

  // Unknown bot: an unpaired device, and nothing written.
  auto fresh = s->DeviceForBot(ctx, 1);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_FALSE((*fresh)->id.has_value());
  EXPECT_EQ(Count(*s, "quillwork_device"), 0);
  EXPECT_EQ(s->BindBot(ctx, 1, **fresh), kErrBindBeforePairing);
  EXPECT_EQ(Count(*s, "mossharbor_ravenwire_sessions"), 0);

  auto paired = testing::SavePairedDevice(*s->Store(), "123:4@s.whatsapp.net");
  ASSERT_TRUE(paired) << paired.error().Text();
  ASSERT_FALSE(s->BindBot(ctx, 1, **paired));
  ASSERT_FALSE(s->BindBot(ctx, 1, **paired));  // an upsert
  auto loaded = s->DeviceForBot(ctx, 1);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE((*loaded)->id.has_value());
  EXPECT_EQ((*loaded)->id->String(), "123:4@s.whatsapp.net");

  // One device cannot serve two bots.
  Error twice = s->BindBot(ctx, 2, **paired);
  ASSERT_TRUE(twice);
  EXPECT_TRUE(twice.Text().starts_with("persist bot session mapping: ")) << twice.Text();

  // A device deleted behind the storage's back leaves a stale row, which the
  // next lookup removes.
  ASSERT_FALSE(s->Store()->DeleteDevice(ctx, **loaded));
  auto after = s->DeviceForBot(ctx, 1);
  ASSERT_TRUE(after);
  EXPECT_FALSE((*after)->id.has_value());
  EXPECT_EQ(Count(*s, "mossharbor_ravenwire_sessions"), 0);

  // DeleteBot deletes the mapped device, not the one passed in.
  auto a = testing::SavePairedDevice(*s->Store(), "200:1@s.whatsapp.net");
  auto b = testing::SavePairedDevice(*s->Store(), "300:1@s.whatsapp.net");
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(s->BindBot(ctx, 7, **a));
  ASSERT_FALSE(s->DeleteBot(ctx, 7, *b));
  EXPECT_EQ(Count(*s, "quillwork_device"), 1);
  EXPECT_EQ(Count(*s, "mossharbor_ravenwire_sessions"), 0);
  // Without a mapping, the device passed in goes.
  ASSERT_FALSE(s->DeleteBot(ctx, 8, *b));
  EXPECT_EQ(Count(*s, "quillwork_device"), 0);

  EXPECT_FALSE(s->Close());
  EXPECT_FALSE(s->Close());
  auto closed = s->DeviceForBot(ctx, 1);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(client::store::sqlstore::kErrDatabaseClosed));
}

TEST_F(AuthStorageTest, FilesAreOwnerOnlyWhateverTheUmask) {
  mode_t old = ::umask(0);
  auto s = OpenStorage();
  ::umask(old);
  auto paired = testing::SavePairedDevice(*s->Store(), "1:1@s.whatsapp.net");
  ASSERT_TRUE(paired);
  std::string snap = (dir_ / "snap.db").string();
  ASSERT_FALSE(s->Snapshot(Ctx::Background(), snap));
  for (const std::string& f : {path_, path_ + "-wal", path_ + "-shm", snap}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  struct stat dir {};
  ASSERT_EQ(::stat((dir_ / "nested").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0755u);
}

TEST_F(AuthStorageTest, SnapshotsAreValidCopies) {
  auto s = OpenStorage();
  ASSERT_TRUE(testing::SavePairedDevice(*s->Store(), "55:2@s.whatsapp.net"));
  // A quote in the path, in a directory that does not exist yet.
  std::string snap = (dir_ / "it's here" / "o'clock.db").string();
  ASSERT_FALSE(s->Snapshot(Ctx::Background(), snap));
  EXPECT_EQ(Shell(snap, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(Shell(snap, "SELECT jid FROM quillwork_device"), "55:2@s.whatsapp.net\n");
  // An existing file is replaced.
  std::string other = (dir_ / "existing.db").string();
  std::ofstream(other) << "not a database";
  ASSERT_FALSE(s->Snapshot(Ctx::Background(), other));
  EXPECT_FALSE(ValidateAuthDatabase(Ctx::Background(), other));
}

// A snapshot reads through a connection of its own: it sees the bots' latest
// writes without a checkpoint, a path under a regular file fails at the
// directory step, and a context that ends stops the copy and leaves no file.
TEST_F(AuthStorageTest, SnapshotsUseTheirOwnConnectionAndHonourTheContext) {
  auto s = OpenStorage();
  ASSERT_TRUE(testing::SavePairedDevice(*s->Store(), "56:2@s.whatsapp.net"));
  auto db = s->Store()->Database();
  ASSERT_FALSE(db->Exec("CREATE TABLE filler (x BLOB)"));
  for (int i = 0; i < 500; ++i) ASSERT_FALSE(db->Exec("INSERT INTO filler VALUES (randomblob(4000))"));

  // Made on another thread, as the service runs it on the pool.
  std::string snap = (dir_ / "snap.db").string();
  Error err;
  std::thread([&] { err = s->Snapshot(Ctx::Background(), snap); }).join();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Shell(snap, "SELECT count(*) FROM filler"), "500\n");

  std::string file = (dir_ / "plain").string();
  std::ofstream(file) << "x";
  Error not_dir = s->Snapshot(Ctx::Background(), file + "/snap.db");
  EXPECT_EQ(not_dir.Text(), "create snapshot directory: mkdir " + file + ": not a directory");

  Ctx ended = Ctx::Background().WithCancel();
  ended.Cancel();
  std::string cut = (dir_ / "cut.db").string();
  Error interrupted = s->Snapshot(ended, cut);
  EXPECT_EQ(interrupted.Text(), "snapshot Ravenwire auth database: interrupted");
  EXPECT_FALSE(fs::exists(cut));
}

// Regression: the device and the mapping went in two statements, so a failure
// of the second left a bot mapped to a device that no longer existed.
TEST_F(AuthStorageTest, DeleteBotRemovesDeviceAndMappingTogetherOrNeither) {
  auto s = OpenStorage();
  Ctx ctx = Ctx::Background();
  auto paired = testing::SavePairedDevice(*s->Store(), "57:1@s.whatsapp.net");
  ASSERT_TRUE(paired);
  ASSERT_FALSE(s->BindBot(ctx, 3, **paired));
  auto db = s->Store()->Database();
  ASSERT_FALSE(db->Exec(
      "CREATE TRIGGER keep BEFORE DELETE ON mossharbor_ravenwire_sessions "
      "BEGIN SELECT RAISE(ABORT, 'mapping is kept'); END"));
  Error err = s->DeleteBot(ctx, 3, nullptr);
  EXPECT_EQ(err.Text(), "delete bot session mapping: mapping is kept");
  EXPECT_EQ(Count(*s, "quillwork_device"), 1);
  EXPECT_EQ(Count(*s, "mossharbor_ravenwire_sessions"), 1);
  ASSERT_FALSE(db->Exec("DROP TRIGGER keep"));
  ASSERT_FALSE(s->DeleteBot(ctx, 3, nullptr));
  EXPECT_EQ(Count(*s, "quillwork_device"), 0);
  EXPECT_EQ(Count(*s, "mossharbor_ravenwire_sessions"), 0);
}

TEST_F(AuthStorageTest, ValidateRejectsForeignFiles) {
  fs::create_directories(dir_);
  std::string junk = (dir_ / "junk.db").string();
  std::ofstream(junk) << std::string(4096, 'x');
  Error err = ValidateAuthDatabase(Ctx::Background(), junk);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("run Ravenwire integrity_check: ")) << err.Text();

  std::string other = (dir_ / "other.db").string();
  Shell(other, "CREATE TABLE t (x)");
  EXPECT_EQ(ValidateAuthDatabase(Ctx::Background(), other).Text(),
            "unsupported Ravenwire auth schema: missing table quillwork_version");

  // A newer schema than ours is refused at open.
  {
    auto s = OpenStorage();
  }
  Shell(path_, "UPDATE quillwork_version SET version = 99, compat = 99");
  auto newer = AuthStorage::Open(Ctx::Background(), path_);
  ASSERT_FALSE(newer);
  EXPECT_TRUE(newer.error().Text().starts_with("upgrade Ravenwire auth schema: ")) << newer.error().Text();
}

TEST_F(AuthStorageTest, OrphanedWalOfARemovedDatabaseIsDropped) {
  std::string copy = (dir_ / "keep.db").string();
  {
    auto s = OpenStorage();
    ASSERT_TRUE(testing::SavePairedDevice(*s->Store(), "9:9@s.whatsapp.net"));
    fs::create_directories(dir_);
    // Keep the live -wal of a database whose main file then disappears, as an
    // interrupted reset leaves it.
    fs::copy_file(path_ + "-wal", copy + "-wal");
  }
  fs::remove(path_);
  fs::copy_file(copy + "-wal", path_ + "-wal", fs::copy_options::overwrite_existing);
  auto s = OpenStorage();
  EXPECT_EQ(Count(*s, "quillwork_device"), 0);
  EXPECT_EQ(Shell(path_, "PRAGMA integrity_check"), "ok\n");
}

// Past 1000 WAL pages a commit wakes the checkpointer's thread; once that has
// copied the frames back, the next commit starts the WAL over, so writing the
// same amount again leaves the file the size it was instead of doubling it.
TEST_F(AuthStorageTest, BackgroundCheckpointsLetTheWalStartOver) {
  auto s = OpenStorage();
  s->CheckpointInBackground();
  auto db = s->Store()->Database();
  ASSERT_FALSE(db->ExecScript("CREATE TABLE scratch (data BLOB)"));
  const fs::path wal = path_ + "-wal";
  // One transaction each, so the thread's checkpoint never runs beside a commit.
  auto write_pages = [&](int pages) {
    ASSERT_FALSE(db->Transaction([&]() -> Error {
      for (int i = 0; i < pages; ++i) {
        if (Error err = db->Exec("INSERT INTO scratch (data) VALUES (randomblob(3000))")) return err;
      }
      return {};
    }));
  };
  write_pages(1200);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (s->checkpoint_counts().background == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(s->checkpoint_counts().background, 0u);
  const auto first_size = fs::file_size(wal);
  write_pages(1200);
  EXPECT_LT(fs::file_size(wal), first_size * 5 / 4);
  EXPECT_EQ(s->checkpoint_counts().inline_, 0u);
  EXPECT_FALSE(s->Close());
}

TEST_F(AuthStorageTest, BindingSurvivesSigkill) {
  { auto s = OpenStorage(); }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto s = AuthStorage::Open(Ctx::Background(), path_);
    if (!s) ::_exit(3);
    auto paired = testing::SavePairedDevice(*(*s)->Store(), "77:3@s.whatsapp.net");
    if (!paired || (*s)->BindBot(Ctx::Background(), 5, **paired)) ::_exit(4);
    ::kill(::getpid(), SIGKILL);
    ::_exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  auto s = OpenStorage();
  auto device = s->DeviceForBot(Ctx::Background(), 5);
  ASSERT_TRUE(device);
  ASSERT_TRUE((*device)->id.has_value());
  EXPECT_EQ((*device)->id->String(), "77:3@s.whatsapp.net");
}

}  // namespace
}  // namespace rw::sidecar
