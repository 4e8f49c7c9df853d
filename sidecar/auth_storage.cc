#include "sidecar/auth_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "client/store/device.h"
#include "client/store/sqlstore/container.h"
#include "client/store/sqlstore/db.h"
#include "client/types/jid.h"
#include "sidecar/wal_checkpointer.h"

namespace rw::sidecar {

namespace fs = std::filesystem;
using client::JID;
using client::store::Device;
using client::store::sqlstore::Container;
using client::store::sqlstore::DB;

namespace {

constexpr const char* kPragmas[] = {
    "PRAGMA foreign_keys = ON",
    "PRAGMA busy_timeout = 5000",
    "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = NORMAL",
    // The WAL file shrinks back to this when it starts over after a checkpoint.
    "PRAGMA journal_size_limit = 67108864",
};

constexpr const char* kRequiredTables[] = {
    "quillwork_version", "quillwork_device", "quillwork_identity_keys", "quillwork_sessions",
    "mossharbor_ravenwire_sessions",
};

const Error kErrNulInPath = Error::New("path contains a NUL byte");

Error ErrnoError(int err) { return Error::New(std::strerror(err)); }

// Creates the missing parent directories of `path` with mode 0755 (before the
// umask). An existing component that is not a directory is an error here
// rather than a puzzling failure of whatever opens the path later.
Error CreateParents(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return {};
  fs::path partial;
  for (const fs::path& part : parent) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    std::string text = std::strerror(err);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return Errorf("mkdir {}: {}", partial.string(), text);
  }
  return {};
}

// Creates `path` as an empty file readable and writable by the owner only,
// whatever the umask; an existing file is left as it is. SQLite gives the -wal
// and -shm files the mode of the database file, so they follow.
Error CreatePrivateFile(const std::string& path, bool exclusive) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : 0), 0600);
  if (fd < 0) {
    if (!exclusive && errno == EEXIST) return {};
    return ErrnoError(errno);
  }
  struct stat st {};
  bool created_now = ::fstat(fd, &st) == 0 && st.st_size == 0;
  if (created_now && ::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return ErrnoError(err);
  }
  ::close(fd);
  return {};
}

// A -wal or -shm file without its database belongs to a database that was
// removed (a reset that was interrupted): replaying it into a new database would
// corrupt that database, so it goes before the new one is created.
void RemoveOrphanedCompanions(const std::string& path) {
  if (::access(path.c_str(), F_OK) == 0 || errno != ENOENT) return;
  ::unlink((path + "-wal").c_str());
  ::unlink((path + "-shm").c_str());
}

// The path as an SQL string literal: in single quotes, each quote doubled.
std::string SQLLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

// The device address mapped to `bot_id`: nullopt when there is no row.
Result<std::optional<std::string>> MappedDevice(DB& db, std::int64_t bot_id) {  auto stmt = db.Query("SELECT device_jid FROM mossharbor_ravenwire_sessions WHERE bot_id = $1", bot_id);
  if (!stmt) return Unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return Unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt->Text(0)));
}

}  // namespace

Result<std::unique_ptr<AuthStorage>> AuthStorage::Open(Ctx ctx, std::string path) {
  if (path.find('\0') != std::string::npos) return Unexpected(Errorf("open auth database: {}", kErrNulInPath));
  if (Error err = CreateParents(path)) return Unexpected(Errorf("create auth directory: {}", err));
  RemoveOrphanedCompanions(path);
  if (Error err = CreatePrivateFile(path, false)) return Unexpected(Errorf("open auth database: {}", err));

  auto db = DB::Open(path);
  if (!db) return Unexpected(Errorf("open auth database: {}", db.error()));
  for (const char* pragma : kPragmas) {
    if (Error err = (*db)->Exec(pragma)) {
      (*db)->Close();
      return Unexpected(Errorf("configure auth database: {}", err));
    }
  }
  // The sidecar creates every client and store without a logger.
  std::shared_ptr<Container> container = Container::NewWithDB(*db, "sqlite3", nullptr);
  if (Error err = container->Upgrade(ctx)) {
    container->Close();
    (*db)->Close();
    return Unexpected(Errorf("upgrade Ravenwire auth schema: {}", err));
  }
  if (Error err = (*db)->Exec(
          "CREATE TABLE IF NOT EXISTS mossharbor_ravenwire_sessions ("
          "bot_id INTEGER PRIMARY KEY, "
          "device_jid TEXT NOT NULL UNIQUE)")) {
    container->Close();
    (*db)->Close();
    return Unexpected(Errorf("create MossHarbor session mapping: {}", err));
  }

  std::unique_ptr<AuthStorage> storage(new AuthStorage());
  storage->path_ = std::move(path);
  storage->db_ = std::move(*db);
  storage->container_ = std::move(container);
  return storage;
}

AuthStorage::~AuthStorage() { (void)Close(); }

std::shared_ptr<Container> AuthStorage::Store() {
  return container_;
}

void AuthStorage::CheckpointInBackground() {
  if (!db_ || checkpointer_) return;
  checkpointer_ = WalCheckpointer::Attach(db_->Handle(), path_);
}

AuthStorage::CheckpointCounts AuthStorage::checkpoint_counts() const {
  if (!checkpointer_) return {};
  return {checkpointer_->background_checkpoints(), checkpointer_->inline_checkpoints()};
}

Error AuthStorage::Close() {
  if (checkpointer_) {
    checkpointer_->Detach();
    checkpointer_.reset();
  }
  if (!container_) return {};
  container_->Close();
  db_->Close();
  container_.reset();
  db_.reset();
  return {};
}

Result<std::int64_t> AuthStorage::BoundBots() {
  if (!db_) return Unexpected(client::store::sqlstore::kErrDatabaseClosed);
  auto stmt = db_->Query("SELECT COUNT(*) FROM mossharbor_ravenwire_sessions");
  if (!stmt) return Unexpected(Errorf("count bound bots: {}", stmt.error()));
  auto row = stmt->Step();
  if (!row) return Unexpected(Errorf("count bound bots: {}", row.error()));
  return *row ? stmt->Int64(0) : 0;
}

Result<std::shared_ptr<Device>> AuthStorage::DeviceForBot(Ctx ctx, std::int64_t bot_id) {
  if (!db_) return Unexpected(client::store::sqlstore::kErrDatabaseClosed);
  auto mapped = MappedDevice(*db_, bot_id);
  if (!mapped) return Unexpected(Errorf("load bot session mapping: {}", mapped.error()));
  if (!*mapped) return container_->NewDevice();

  auto jid = client::ParseJID(**mapped);
  if (!jid) return Unexpected(Errorf("parse mapped device JID: {}", jid.error()));
  auto device = container_->GetDevice(ctx, *jid);
  if (!device) return Unexpected(Errorf("load mapped device: {}", device.error()));
  if (*device) return *device;

  // The store no longer has the device: the mapping is stale.
  if (Error err = db_->Exec("DELETE FROM mossharbor_ravenwire_sessions WHERE bot_id = $1", bot_id)) {
    return Unexpected(Errorf("remove stale bot session mapping: {}", err));
  }
  return container_->NewDevice();
}

Error AuthStorage::BindBot(Ctx, std::int64_t bot_id, const Device& device) {
  if (!device.id) return kErrBindBeforePairing;
  if (!db_) return Errorf("persist bot session mapping: {}", client::store::sqlstore::kErrDatabaseClosed);
  if (Error err = db_->Exec(
          "INSERT INTO mossharbor_ravenwire_sessions (bot_id, device_jid) VALUES ($1, $2) "
          "ON CONFLICT (bot_id) DO UPDATE SET device_jid = excluded.device_jid",
          bot_id, device.id->String())) {
    return Errorf("persist bot session mapping: {}", err);
  }
  return {};
}

Error AuthStorage::DeleteBot(Ctx ctx, std::int64_t bot_id, std::shared_ptr<Device> device) {
  if (!db_) return client::store::sqlstore::kErrDatabaseClosed;
  auto mapped = MappedDevice(*db_, bot_id);
  if (!mapped) return Errorf("load bot mapping for deletion: {}", mapped.error());
  if (*mapped) {
    auto jid = client::ParseJID(**mapped);
    if (!jid) return Errorf("parse mapped device JID: {}", jid.error());
    auto loaded = container_->GetDevice(ctx, *jid);
    if (!loaded) return Errorf("load device for deletion: {}", loaded.error());
    device = *loaded;
  }
  // One transaction: a bot is never left mapped to a device that is gone, nor
  // its device kept after its mapping went.
  return db_->Transaction([&]() -> Error {
    if (device && device->id && !device->deleted) {
      if (Error err = container_->DeleteDevice(ctx, *device)) {
        return Errorf("delete Ravenwire device: {}", err);
      }
    }
    if (Error err = db_->Exec("DELETE FROM mossharbor_ravenwire_sessions WHERE bot_id = $1", bot_id)) {
      return Errorf("delete bot session mapping: {}", err);
    }
    return Error();
  });
}

Error AuthStorage::Snapshot(Ctx ctx, const std::string& destination) {
  if (destination.find('\0') != std::string::npos) return Errorf("snapshot Ravenwire auth database: {}", kErrNulInPath);
  if (Error err = CreateParents(destination)) return Errorf("create snapshot directory: {}", err);
  // A failure to remove shows up below, when the copy cannot be written.
  ::unlink(destination.c_str());
  if (closed_) return Errorf("checkpoint Ravenwire auth database: {}", client::store::sqlstore::kErrDatabaseClosed);
  // The copy reads through the WAL, so the bots' connection is neither
  // checkpointed nor held while it runs.
  auto source = DB::OpenReadOnly(path_);
  if (!source) return Errorf("snapshot Ravenwire auth database: {}", source.error());
  struct Closer {
    DB& db;
    ~Closer() { db.Close(); }
  } closer{**source};
  (*source)->InterruptWhen(ctx);
  // The copy holds every private key: it starts as an empty owner-only file,
  // which VACUUM INTO accepts as its target.
  if (Error err = CreatePrivateFile(destination, true)) return Errorf("snapshot Ravenwire auth database: {}", err);
  if (Error err = (*source)->Exec("VACUUM INTO " + SQLLiteral(destination))) {
    // A partial copy of private keys is worth nothing to anyone.
    ::unlink(destination.c_str());
    return Errorf("snapshot Ravenwire auth database: {}", err);
  }
  return ValidateAuthDatabase(ctx, destination);
}

Error ValidateAuthDatabase(Ctx ctx, const std::string& path) {
  if (path.find('\0') != std::string::npos) return Errorf("open Ravenwire auth candidate: {}", kErrNulInPath);
  auto opened = DB::Open(path);
  if (!opened) return Errorf("open Ravenwire auth candidate: {}", opened.error());
  std::shared_ptr<DB> db = std::move(*opened);
  struct Closer {
    DB& db;
    ~Closer() { db.Close(); }
  } closer{*db};
  db->InterruptWhen(ctx);
  {
    auto stmt = db->Query("PRAGMA integrity_check");
    if (!stmt) return Errorf("run Ravenwire integrity_check: {}", stmt.error());
    auto row = stmt->Step();
    if (!row) return Errorf("run Ravenwire integrity_check: {}", row.error());
    std::string result = *row ? std::string(stmt->Text(0)) : std::string();
    if (result != "ok") return Errorf("Ravenwire integrity_check failed: {}", result);
  }
  std::vector<std::string> tables;
  Error iteration_err;
  {
    auto stmt = db->Query("SELECT name FROM sqlite_master WHERE type = 'table'");
    if (!stmt) return Errorf("read Ravenwire auth schema: {}", stmt.error());
    for (;;) {
      auto row = stmt->Step();
      if (!row) {
        iteration_err = row.error();
        break;
      }
      if (!*row) break;
      if (stmt->Type(0) != 3 /* SQLITE_TEXT */) return Errorf("scan Ravenwire auth schema: unexpected column type {}", stmt->Type(0));
      tables.emplace_back(stmt->Text(0));
    }
  }
  for (const char* required : kRequiredTables) {
    if (std::find(tables.begin(), tables.end(), required) == tables.end()) {
      return Errorf("unsupported Ravenwire auth schema: missing table {}", required);
    }
  }
  return iteration_err;
}

}  // namespace rw::sidecar
