#ifndef RW_CLIENT_STORE_SQLSTORE_DB_H_
#define RW_CLIENT_STORE_SQLSTORE_DB_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "common/ctx.h"
#include "common/error.h"
#include "common/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace rw::client::store::sqlstore {

// Carried by every error that SQLite itself reports, so callers can tell a
// constraint violation from a broken file without reading the text.
struct SQLiteError final : ErrorDetail {
  int code = 0;           // primary result code (SQLITE_CONSTRAINT, ...)
  int extended_code = 0;  // extended result code (SQLITE_CONSTRAINT_UNIQUE, ...)
};

inline const Error kErrDatabaseClosed = Error::New("database is closed");

// SQL NULL as a bind argument.
struct Null {};
inline constexpr Null kNull{};

class DB;

// A prepared statement borrowed from the connection's statement cache. Text and
// blobs bound through Bind are not copied: they must outlive every Step() of
// the statement (DB::Query, whose arguments are often temporaries, copies
// them instead). Returned to the cache (reset, bindings cleared) on destruction.
//
// Not thread-safe; used on the connection's thread like the DB itself.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Binds one argument to the 1-based parameter `index`.
  void Bind(int index, std::int64_t v);
  void Bind(int index, std::string_view v);
  void Bind(int index, ByteView v);
  void Bind(int index, Null);
  void Bind(int index, const std::string& v) { Bind(index, std::string_view(v)); }
  void Bind(int index, const char* v) { Bind(index, std::string_view(v)); }
  void Bind(int index, const Bytes& v) { Bind(index, ByteView(v)); }
  void Bind(int index, bool v) { Bind(index, std::int64_t{v ? 1 : 0}); }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, std::int64_t>)
  void Bind(int index, T v) {
    Bind(index, static_cast<std::int64_t>(v));
  }
  template <class T>
  void Bind(int index, const std::optional<T>& v) {
    if (v) {
      Bind(index, *v);
    } else {
      Bind(index, kNull);
    }
  }

  // Binds the arguments to parameters 1, 2, ... in order.
  template <class... Args>
  void BindAll(const Args&... args) {
    int index = 0;
    (Bind(++index, args), ...);
  }

  // Advances to the next row: true when a row is ready, false when done.
  Result<bool> Step();
  // Steps until done, ignoring rows.
  Error Run();

  // Column readers for the current row (0-based). Views stay valid until the
  // next Step() or the statement's destruction.
  bool IsNull(int col) const;
  std::int64_t Int64(int col) const;
  std::string_view Text(int col) const;
  ByteView Blob(int col) const;
  int ColumnCount() const;
  // SQLite's storage class of the column (SQLITE_INTEGER, SQLITE_TEXT, ...).
  int Type(int col) const;

 private:
  friend class DB;
  // `in_use` is the cache slot's flag, or null for a one-off statement.
  Stmt(DB* db, sqlite3_stmt* stmt, bool* in_use) : db_(db), stmt_(stmt), in_use_(in_use) {}
  DB* db_;
  sqlite3_stmt* stmt_;
  bool* in_use_;
  bool copy_binds_ = false;
};

// One SQLite connection with a cache of prepared statements and nestable
// transactions. SQL text uses numbered placeholders written $1, $2, ...; they are
// turned into SQLite's ?1, ?2, ... when a statement is prepared.
//
// Threads: a connection belongs to one thread, the one that opened it (for the
// sidecar and every bot, the io thread). Statements are short and run to
// completion in the calling function; a transaction never spans a co_await, so
// no other statement can slip into it. Nothing here locks: blocking work on
// the same file (a snapshot, an integrity check) opens a connection of its own
// on the pool. Debug builds check that every call comes from the owning thread.
class DB {
 public:
  // Opens (creating when missing) the file at `path`.
  static Result<std::shared_ptr<DB>> Open(const std::string& path);
  // Opens an existing file for reading only, for work beside the owner's
  // connection (a snapshot, a check); WAL lets it read while the owner writes.
  static Result<std::shared_ptr<DB>> OpenReadOnly(const std::string& path);

  // Makes a running statement stop with SQLite's "interrupted" error once
  // `ctx` ends, so that long work (VACUUM INTO) honours a deadline.
  void InterruptWhen(Ctx ctx);
  // Wraps an open handle; the DB closes it on destruction when `owned`.
  DB(sqlite3* handle, bool owned);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  sqlite3* Handle() const { return handle_; }

  // Runs SQL text that may hold several statements and no parameters.
  Error ExecScript(std::string_view sql);

  // Prepares `sql` (reusing a cached statement when there is one).
  Result<Stmt> Prepare(std::string_view sql);

  // Prepares, binds `args` to $1..$n and runs to completion.
  template <class... Args>
  Error Exec(std::string_view sql, const Args&... args) {
    Result<Stmt> stmt = Prepare(sql);
    if (!stmt) return stmt.error();
    stmt->BindAll(args...);
    return stmt->Run();
  }
  // As Exec, returning the number of rows changed.
  template <class... Args>
  Result<std::int64_t> ExecChanges(std::string_view sql, const Args&... args) {
    if (Error err = Exec(sql, args...)) return Unexpected(err);
    return Changes();
  }
  // Prepares and binds copies of `args`; the caller steps through the rows.
  template <class... Args>
  Result<Stmt> Query(std::string_view sql, const Args&... args) {
    Result<Stmt> stmt = Prepare(sql);
    if (stmt) {
      stmt->copy_binds_ = true;
      stmt->BindAll(args...);
    }
    return stmt;
  }

  // Rows changed by the last finished statement on this connection.
  std::int64_t Changes() const;

  // Runs `fn` inside a transaction: committed when fn succeeds, rolled back
  // when it fails (its error is returned) or when the commit fails. A
  // transaction started inside another becomes a savepoint of it, so a failing
  // inner one undoes only its own statements and the outer one decides.
  Error Transaction(const std::function<Error()>& fn);
  bool InTransaction() const { return tx_depth_ > 0; }

  // Hands the connection to the calling thread (it moved to another owner,
  // such as a pool thread that opened it for a one-off job).
  void BindToCurrentThread() { owner_ = std::this_thread::get_id(); }

  // Drops every cached statement not in use.
  void ClearStatementCache();

  // Closes the connection (when owned); every later call fails with
  // kErrDatabaseClosed. Statements still borrowed are finalised by SQLite once
  // they are returned.
  void Close();

 private:
  friend class Stmt;
  struct CacheEntry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  void Release(sqlite3_stmt* stmt, bool* in_use);
  Error LastError(int rc) const;

  sqlite3* handle_;
  bool owned_;
  bool closed_ = false;
  std::optional<Ctx> interrupt_;
  void CheckThread() const;

  std::thread::id owner_ = std::this_thread::get_id();
  int tx_depth_ = 0;
  std::unordered_map<std::string, CacheEntry> cache_;
};

// Text of SQLite's error for `rc` on `handle` as an Error with a SQLiteError detail.
Error SQLiteErr(sqlite3* handle, int rc);

// SQL with $N placeholders rewritten to ?N (outside quoted text and comments).
std::string RewritePlaceholders(std::string_view sql);

}  // namespace rw::client::store::sqlstore

#endif  // RW_CLIENT_STORE_SQLSTORE_DB_H_
