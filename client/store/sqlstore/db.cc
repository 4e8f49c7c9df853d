#include "client/store/sqlstore/db.h"

#include <sqlite3.h>

#include <cassert>
#include <utility>

#include <fmt/format.h>

namespace rw::client::store::sqlstore {

namespace {

// Chunked writes produce one statement text per chunk size; past this many
// distinct texts new ones are prepared for one use only.
constexpr std::size_t kMaxCachedStatements = 256;

}  // namespace

Error SQLiteErr(sqlite3* handle, int rc) {
  auto detail = std::make_shared<SQLiteError>();
  detail->code = rc & 0xff;
  detail->extended_code = handle ? sqlite3_extended_errcode(handle) : rc;
  const char* msg = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
  // sqlite3_errmsg can lag behind when the failing call did not set it.
  if (handle && (sqlite3_errcode(handle) & 0xff) != detail->code) msg = sqlite3_errstr(rc);
  return Error::WithDetail(msg ? msg : "unknown SQLite error", std::move(detail));
}

std::string RewritePlaceholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  std::size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      // Quoted text runs to the matching quote; a doubled quote is an escape and
      // simply ends and restarts the run.
      std::size_t end = sql.find(c, i + 1);
      if (end == std::string_view::npos) end = sql.size() - 1;
      out.append(sql.substr(i, end - i + 1));
      i = end + 1;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      std::size_t end = sql.find('\n', i);
      if (end == std::string_view::npos) end = sql.size();
      out.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '$' && i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
      out.push_back('?');
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// --- Stmt ---

Stmt::Stmt(Stmt&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), in_use_(other.in_use_), copy_binds_(other.copy_binds_) {
  other.stmt_ = nullptr;
}

Stmt::~Stmt() {
  if (stmt_) db_->Release(stmt_, in_use_);
}

void Stmt::Bind(int index, std::int64_t v) { sqlite3_bind_int64(stmt_, index, v); }

void Stmt::Bind(int index, std::string_view v) {
  // A null data pointer would bind SQL NULL instead of the empty text.
  sqlite3_bind_text(stmt_, index, v.data() ? v.data() : "", static_cast<int>(v.size()),
                    copy_binds_ ? SQLITE_TRANSIENT : SQLITE_STATIC);
}

void Stmt::Bind(int index, ByteView v) {
  if (v.empty()) {
    // sqlite3_bind_blob with no data binds NULL; an empty value is not NULL.
    sqlite3_bind_zeroblob(stmt_, index, 0);
    return;
  }
  sqlite3_bind_blob(stmt_, index, v.data(), static_cast<int>(v.size()),
                    copy_binds_ ? SQLITE_TRANSIENT : SQLITE_STATIC);
}

void Stmt::Bind(int index, Null) { sqlite3_bind_null(stmt_, index); }

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Unexpected(SQLiteErr(db_->handle_, rc));
}

Error Stmt::Run() {
  while (true) {
    Result<bool> row = Step();
    if (!row) return row.error();
    if (!*row) return {};
  }
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t Stmt::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string_view Stmt::Text(int col) const {
  const unsigned char* data = sqlite3_column_text(stmt_, col);
  int size = sqlite3_column_bytes(stmt_, col);
  if (!data) return {};
  return {reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)};
}

ByteView Stmt::Blob(int col) const {
  const void* data = sqlite3_column_blob(stmt_, col);
  int size = sqlite3_column_bytes(stmt_, col);
  if (!data) return {};
  return {static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_); }

int Stmt::Type(int col) const { return sqlite3_column_type(stmt_, col); }

// --- DB ---

namespace {

Result<std::shared_ptr<DB>> OpenWithFlags(const std::string& path, int flags) {
  sqlite3* handle = nullptr;
  // No SQLite mutex: a connection belongs to one thread (see DB).
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = SQLiteErr(handle, rc);
    sqlite3_close_v2(handle);
    return Unexpected(err);
  }
  sqlite3_extended_result_codes(handle, 1);
  return std::make_shared<DB>(handle, true);
}

}  // namespace

Result<std::shared_ptr<DB>> DB::Open(const std::string& path) {
  return OpenWithFlags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

Result<std::shared_ptr<DB>> DB::OpenReadOnly(const std::string& path) {
  return OpenWithFlags(path, SQLITE_OPEN_READONLY);
}

void DB::InterruptWhen(Ctx ctx) {
  interrupt_ = std::move(ctx);
  // Every 1000 virtual-machine steps: often enough to stop within a
  // millisecond or so, rare enough to cost nothing measurable.
  sqlite3_progress_handler(
      handle_, 1000,
      [](void* self) -> int { return static_cast<DB*>(self)->interrupt_->Err() ? 1 : 0; }, this);
}

void DB::CheckThread() const {
  assert(owner_ == std::this_thread::get_id() && "a DB is used only by the thread that owns it");
}

DB::DB(sqlite3* handle, bool owned) : handle_(handle), owned_(owned) {}

DB::~DB() { Close(); }

void DB::Close() {
  if (closed_) return;
  ClearStatementCache();
  closed_ = true;
  // close_v2 defers the real close until borrowed statements are finalised.
  if (owned_) sqlite3_close_v2(handle_);
}

void DB::ClearStatementCache() {
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second.in_use) {
      ++it;
      continue;
    }
    sqlite3_finalize(it->second.stmt);
    it = cache_.erase(it);
  }
}

Error DB::LastError(int rc) const { return SQLiteErr(handle_, rc); }

Error DB::ExecScript(std::string_view sql) {
  CheckThread();
  if (closed_) return kErrDatabaseClosed;
  std::string text = RewritePlaceholders(sql);
  char* errmsg = nullptr;
  int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &errmsg);
  if (rc == SQLITE_OK) return {};
  Error err = LastError(rc);
  sqlite3_free(errmsg);
  return err;
}

Result<Stmt> DB::Prepare(std::string_view sql) {
  CheckThread();
  if (closed_) return Unexpected(kErrDatabaseClosed);
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Stmt(this, it->second.stmt, &it->second.in_use);
  }
  std::string text = RewritePlaceholders(sql);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(handle_, text.c_str(), static_cast<int>(text.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return Unexpected(LastError(rc));
  if (!stmt) return Unexpected(Error::New("empty SQL statement"));
  // Only an unused slot is reused; a statement already running (a nested use of
  // the same text) gets a one-off copy.
  if (it == cache_.end() && cache_.size() < kMaxCachedStatements) {
    auto slot = cache_.emplace(std::string(sql), CacheEntry{stmt, true}).first;
    return Stmt(this, stmt, &slot->second.in_use);
  }
  return Stmt(this, stmt, nullptr);
}

void DB::Release(sqlite3_stmt* stmt, bool* in_use) {
  if (!in_use) {
    sqlite3_finalize(stmt);
    return;
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (closed_) {
    // The cache is gone with the connection; finish this one off.
    sqlite3_finalize(stmt);
    return;
  }
  *in_use = false;
}

std::int64_t DB::Changes() const { return sqlite3_changes64(handle_); }

Error DB::Transaction(const std::function<Error()>& fn) {
  CheckThread();
  const int depth = tx_depth_;
  std::string savepoint = fmt::format("rw_sp_{}", depth);
  if (Error err = ExecScript(depth == 0 ? std::string("BEGIN") : "SAVEPOINT " + savepoint)) {
    return err;
  }
  ++tx_depth_;
  Error err = fn();
  --tx_depth_;
  if (!err) {
    err = ExecScript(depth == 0 ? std::string("COMMIT") : "RELEASE " + savepoint);
    if (!err) return {};
  }
  // The rollback's own failure would only hide the cause; SQLite has already
  // rolled back when COMMIT fails hard, which makes ROLLBACK fail harmlessly.
  if (depth == 0) {
    (void)ExecScript("ROLLBACK");
  } else {
    (void)ExecScript("ROLLBACK TO " + savepoint);
    (void)ExecScript("RELEASE " + savepoint);
  }
  return err;
}

}  // namespace rw::client::store::sqlstore
