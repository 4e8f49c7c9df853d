// Signal key material of one device: identities, sessions, sender keys and the
// migration of a contact's phone-number rows to its LID.

#include "client/store/sqlstore/sql_store.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

namespace rw::client::store::sqlstore {

namespace {

// Adds `key` to a bounded cache: a new key that would exceed `max` first pushes
// out whichever entry the map enumerates first.
template <class Map, class Key, class Value>
void BoundedPut(Map& map, const Key& key, Value&& value, std::size_t max) {
  // Replacing the value of a known key never evicts, even when the map is full. The empty check
  // below keeps erase away from an empty map should max be zero.
  auto it = map.find(key);
  if (it != map.end()) {
    it->second = std::forward<Value>(value);
    return;
  }
  if (map.size() >= max && !map.empty()) map.erase(map.begin());
  map.emplace(key, std::forward<Value>(value));
}

// The set form of BoundedPut: a key already present returns early, so inserting it again pushes
// nothing out.
template <class Set, class Key>
void BoundedInsert(Set& set, const Key& key, std::size_t max) {
  if (set.contains(key)) return;
  if (set.size() >= max && !set.empty()) set.erase(set.begin());
  set.insert(key);
}

// Upper end (exclusive) of the address range of `phone`: every "phone:<n>" sorts
// in [phone + ":", phone + ";").
std::string RangeStart(std::string_view phone) { return std::string(phone) + ":"; }
// The byte after ':' is ';', which makes the range cover exactly the addresses that start with
// "phone:". For 123 it runs from "123:" up to "123;": "123:45" lies inside, while "1234:1" sorts
// before "123:" because '4' is less than ':'.
std::string RangeEnd(std::string_view phone) { return std::string(phone) + ";"; }

constexpr std::string_view kPutSession =
    "INSERT INTO quillwork_sessions (our_jid, their_id, session) VALUES ($1, $2, $3) "
    "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session";
// Prefix and suffix enclose the groups from MultiRowPlaceholders; the conflict clause makes each
// row overwrite an existing session, as kPutSession does for one.
constexpr std::string_view kPutManySessionsPrefix =
    "INSERT INTO quillwork_sessions (our_jid, their_id, session) VALUES ";
constexpr std::string_view kPutManySessionsSuffix =
    " ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session";
constexpr std::string_view kGetSession =
    "SELECT session FROM quillwork_sessions WHERE our_jid=$1 AND their_id=$2";

}  // namespace

// Builds the VALUES groups of an insert in which every row starts with the shared parameter $1.
// Two rows of two values give ($1,$2,$3),($1,$4,$5). Callers must bind their values from $2
// upwards, row by row, in that order. Zero rows give an empty string.
std::string MultiRowPlaceholders(std::size_t rows, std::size_t values_per_row) {
  std::string out;
  // Seven characters per value hold a comma, the $ and five digits; six per row cover the
  // separator, "($1" and the closing bracket.
  out.reserve(rows * (values_per_row * 7 + 6));
  std::size_t n = 2;
  for (std::size_t r = 0; r < rows; ++r) {
    if (r > 0) out.push_back(',');
    out.append("($1");
    for (std::size_t v = 0; v < values_per_row; ++v) fmt::format_to(std::back_inserter(out), ",${}", n++);
    out.push_back(')');
  }
  return out;
}

SQLStore::SQLStore(std::shared_ptr<DB> db, std::string jid, std::shared_ptr<Logger> log)
    : db_(std::move(db)), jid_(std::move(jid)), log_(log ? std::move(log) : NoopLogger()) {}

// --- identities ---

void SQLStore::CacheIdentity(const std::string& address, CachedIdentity value) {
  // Absence is cached as well, as an entry whose present flag is false, so an address without a
  // key does not need a query each time.
  BoundedPut(identity_cache_, address, value, kIdentityCacheSize);
}

Error SQLStore::PutIdentity(Ctx, std::string_view address, const Key32& key) {
  std::string addr(address);
  {
    auto it = identity_cache_.find(addr);
    // The same key cached as present means that the row already holds it, so the write is skipped.
    // An entry that records absence never matches, whatever its key bytes are.
    if (it != identity_cache_.end() && it->second.present && it->second.key == key) return {};
  }
  auto it = identity_cache_.find(addr);
  if (it != identity_cache_.end() && it->second.present && it->second.key == key) return {};
  if (Error err = db_->Exec(
          "INSERT INTO quillwork_identity_keys (our_jid, their_id, identity) VALUES ($1, $2, $3) "
          "ON CONFLICT (our_jid, their_id) DO UPDATE SET identity=excluded.identity",
          jid_, addr, ByteView(key))) {
    return err;
  }
  // Cached only once the row is written; after a failed insert the cache still holds what it held
  // before.
  CacheIdentity(addr, {key, true});
  return {};
}

// Deletes the rows of every device of phone by address range, then brings the cache in line. The
// database goes first, so an error leaves the cached keys as they were.
Error SQLStore::DeleteAllIdentities(Ctx, std::string_view phone) {
  if (Error err = db_->Exec(
          "DELETE FROM quillwork_identity_keys WHERE our_jid=$1 AND their_id>=$2 AND their_id<$3",
          jid_, RangeStart(phone), RangeEnd(phone))) {
    return err;
  }
  std::string prefix = RangeStart(phone);
  for (auto& [address, cached] : identity_cache_) {
    // Marked absent instead of erased: this is now the true answer, and erasing inside the range
    // loop would invalidate its iterator. The prefix ends in a colon, so 123 does not touch
    // addresses of 1234.
    if (address.starts_with(prefix)) cached = CachedIdentity{};
  }
  return {};
}

Error SQLStore::DeleteIdentity(Ctx, std::string_view address) {
  if (Error err = db_->Exec("DELETE FROM quillwork_identity_keys WHERE our_jid=$1 AND their_id=$2",
                            jid_, address)) {
    return err;
  }
  // The entry now records absence, so the next IsTrustedIdentity for this address answers true
  // without a query.
  CacheIdentity(std::string(address), CachedIdentity{});
  return {};
}

// Answers whether key may be used for address: true when no key is stored yet or when the stored
// one is equal, false when a different one is stored. The cache is asked first, and a result read
// from the table is cached, absence included. A database error is returned as an error and not
// turned into an answer.
Result<bool> SQLStore::IsTrustedIdentity(Ctx, std::string_view address, const Key32& key) {
  std::string addr(address);
  auto answer = [&](const CachedIdentity& cached) { return !cached.present || cached.key == key; };
  {
    auto it = identity_cache_.find(addr);
    if (it != identity_cache_.end()) return answer(it->second);
  }
  auto it = identity_cache_.find(addr);
  if (it != identity_cache_.end()) return answer(it->second);
  RW_TRY(Stmt stmt,
         db_->Query("SELECT identity FROM quillwork_identity_keys WHERE our_jid=$1 AND their_id=$2",
                    jid_, addr),
         "query identity");
  Result<bool> row = stmt.Step();
  if (!row) return Unexpected(row.error());
  CachedIdentity cached;
  if (*row) {
    ByteView stored = stmt.Blob(0);
    // The copy below reads exactly the size of the key array, so a stored blob of another length
    // must be refused first. Nothing is cached in that case.
    if (stored.size() != cached.key.size()) return Unexpected(kErrInvalidLength);
    std::memcpy(cached.key.data(), stored.data(), cached.key.size());
    cached.present = true;
  }
  CacheIdentity(addr, cached);
  return answer(cached);
}

// --- sessions ---

Result<std::optional<Bytes>> SQLStore::GetSession(Ctx, std::string_view address) {
  RW_TRY(Stmt stmt, db_->Query(kGetSession, jid_, address), "query session");
  Result<bool> row = stmt.Step();
  if (!row) return Unexpected(row.error());
  // An empty optional means that there is no row; a stored session of zero length comes back as an
  // optional holding empty Bytes.
  if (!*row) return std::optional<Bytes>();
  ByteView data = stmt.Blob(0);
  // Copied because the view from Blob ends when stmt is returned to the cache.
  return std::optional<Bytes>(Bytes(data.begin(), data.end()));
}

// Hands fn the stored session without copying it, and returns false without calling fn when there
// is no row. The view is valid only during the call, so fn must copy what it wants to keep. An
// error from fn becomes the result.
Result<bool> SQLStore::IterateSession(Ctx, std::string_view address,
                                      const std::function<Error(ByteView)>& fn) {
  RW_TRY(Stmt stmt, db_->Query(kGetSession, jid_, address), "query session");
  Result<bool> row = stmt.Step();
  if (!row) return Unexpected(row.error());
  if (!*row) return false;
  if (Error err = fn(stmt.Blob(0))) return Unexpected(err);
  return true;
}

Result<bool> SQLStore::HasSession(Ctx, std::string_view address) {
  RW_TRY(Stmt stmt,
         db_->Query("SELECT true FROM quillwork_sessions WHERE our_jid=$1 AND their_id=$2", jid_,
                    address),
         "query session");
  // Step already says whether a row exists, so the selected value is never read.
  return stmt.Step();
}

// Calls fn once for each session found among addresses, in whatever order SQLite returns the rows.
// An address without a session causes no call, and one listed twice still yields a single row. The
// first error from fn stops the loop and is returned.
Error SQLStore::IterateSessions(Ctx, std::span<const std::string> addresses,
                                const std::function<Error(std::string_view, ByteView)>& fn) {
  if (addresses.empty()) return {};
  std::string sql = "SELECT their_id, session FROM quillwork_sessions WHERE our_jid=$1 AND their_id IN (";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    // Numbering starts at 2 because $1 is the own JID: three addresses give $2,$3,$4.
    fmt::format_to(std::back_inserter(sql), "{}${}", i == 0 ? "" : ",", i + 2);
  }
  sql.push_back(')');
  Result<Stmt> stmt = db_->Prepare(sql);
  if (!stmt) return stmt.error();
  stmt->Bind(1, jid_);
  // Prepare, unlike Query, leaves bound text uncopied, so the strings behind addresses must stay
  // alive and unchanged until the loop ends. That includes whatever fn does.
  for (std::size_t i = 0; i < addresses.size(); ++i) stmt->Bind(static_cast<int>(i + 2), addresses[i]);
  while (true) {
    Result<bool> row = stmt->Step();
    if (!row) return row.error();
    if (!*row) return {};
    if (Error err = fn(stmt->Text(0), stmt->Blob(1))) return err;
  }
}

// Gives every requested address an entry, with an empty optional where no session is stored. On an
// error the caller gets no partial map.
Result<std::map<std::string, std::optional<Bytes>>> SQLStore::GetManySessions(
    Ctx ctx, std::span<const std::string> addresses) {
  std::map<std::string, std::optional<Bytes>> out;
  if (addresses.empty()) return out;
  // Rows first, map nodes after: building the map up front and filling it in
  // interleaves small and large allocations so badly that freeing the result
  // costs glibc several times the query (measured in bench/sqlstore_bench).
  std::unordered_map<std::string, Bytes> found;
  found.reserve(addresses.size());
  Error err = IterateSessions(ctx, addresses, [&](std::string_view address, ByteView data) {
    // The views passed in last only until the next row, so both are copied.
    found.emplace(std::string(address), Bytes(data.begin(), data.end()));
    return Error();
  });
  if (err) return Unexpected(err);
  for (const std::string& address : addresses) {
    auto it = found.find(address);
    if (it == found.end()) {
      out.emplace(address, std::nullopt);
    } else {
      // When an address is listed twice, the second pass finds a value already moved from, but
      // emplace leaves the existing entry alone and the first result stands.
      out.emplace(address, std::move(it->second));
    }
  }
  return out;
}

Error SQLStore::PutSession(Ctx, std::string_view address, ByteView session) {
  // The address and the session are bound without a copy, which is enough because Exec finishes
  // the statement before it returns.
  return db_->Exec(kPutSession, jid_, address, session);
}

// Writes the sessions of chunk with one multi-row upsert. The chunk holds pointers to map entries
// whose strings and bytes are bound without copying, so the map must outlive the call. It must not
// be empty, as VALUES without a row is not valid SQL; PutManySessions never passes an empty one.
Error SQLStore::PutSessionChunk(
    std::span<const std::pair<const std::string, Bytes>* const> chunk) {
  std::string sql;
  sql.reserve(kPutManySessionsPrefix.size() + kPutManySessionsSuffix.size() + chunk.size() * 14);
  sql.append(kPutManySessionsPrefix);
  sql.append(MultiRowPlaceholders(chunk.size(), 2));
  sql.append(kPutManySessionsSuffix);
  Result<Stmt> stmt = db_->Prepare(sql);
  if (!stmt) return stmt.error();
  stmt->Bind(1, jid_);
  // Has to follow the numbering of MultiRowPlaceholders: the first entry takes $2 and $3, the
  // second $4 and $5.
  int n = 2;
  for (const auto* entry : chunk) {
    stmt->Bind(n++, entry->first);
    stmt->Bind(n++, entry->second);
  }
  return stmt->Run();
}

// Stores all sessions or none. One session uses the plain upsert, up to kSessionChunk go into one
// multi-row statement, and more are split into chunks. The context is checked once, before any
// write.
Error SQLStore::PutManySessions(Ctx ctx, const std::map<std::string, Bytes>& sessions) {
  if (sessions.empty()) return {};
  if (Error err = ctx.Err()) return err;
  if (sessions.size() == 1) {
    const auto& [address, data] = *sessions.begin();
    return PutSession(ctx, address, data);
  }
  // std::map keeps the addresses in ascending byte order, so every writer
  // touches rows in the same order.
  std::vector<const std::pair<const std::string, Bytes>*> entries;
  entries.reserve(sessions.size());
  for (const auto& entry : sessions) entries.push_back(&entry);
  // A single statement is atomic by itself, so a transaction is needed only when there are several
  // chunks.
  if (entries.size() <= kSessionChunk) return PutSessionChunk(entries);
  return db_->Transaction([&]() -> Error {
    for (std::size_t i = 0; i < entries.size(); i += kSessionChunk) {
      // The last chunk may be shorter: with three entries more than two full chunks, the third
      // pass has n = 3.
      std::size_t n = std::min(kSessionChunk, entries.size() - i);
      if (Error err = PutSessionChunk(std::span(entries).subspan(i, n))) return err;
    }
    return {};
  });
}

Error SQLStore::DeleteAllSessions(Ctx, std::string_view phone) {
  // Covers every device of phone through the address range. Matching no row is not an error.
  return db_->Exec("DELETE FROM quillwork_sessions WHERE our_jid=$1 AND their_id>=$2 AND their_id<$3",
                   jid_, RangeStart(phone), RangeEnd(phone));
}

Error SQLStore::DeleteSession(Ctx, std::string_view address) {
  return db_->Exec("DELETE FROM quillwork_sessions WHERE our_jid=$1 AND their_id=$2", jid_, address);
}

// --- sender keys ---

Error SQLStore::PutSenderKey(Ctx, std::string_view group, std::string_view user, ByteView session) {
  // A sender key belongs to a group and a sender together; storing it again for the same two
  // replaces the old one.
  return db_->Exec(
      "INSERT INTO quillwork_sender_keys (our_jid, chat_id, sender_id, sender_key) "
      "VALUES ($1, $2, $3, $4) "
      "ON CONFLICT (our_jid, chat_id, sender_id) DO UPDATE SET sender_key=excluded.sender_key",
      jid_, group, user, session);
}

Result<std::optional<Bytes>> SQLStore::GetSenderKey(Ctx, std::string_view group,
                                                    std::string_view user) {
  RW_TRY(Stmt stmt,
         db_->Query("SELECT sender_key FROM quillwork_sender_keys "
                    "WHERE our_jid=$1 AND chat_id=$2 AND sender_id=$3",
                    jid_, group, user),
         "query sender key");
  Result<bool> row = stmt.Step();
  if (!row) return Unexpected(row.error());
  // As in GetSession, no row gives an empty optional, which differs from a stored key of zero
  // length.
  if (!*row) return std::optional<Bytes>();
  ByteView data = stmt.Blob(0);
  return std::optional<Bytes>(Bytes(data.begin(), data.end()));
}

// --- phone number to LID migration ---

namespace {

// One table's part of the migration: copy the rows of the phone user's address
// range under the LID user, then delete the originals. The address is rewritten
// by replacing its user prefix only, so a device number that happens to contain
// the phone user's digits is left alone.
struct MigrationTable {
  std::string_view what;  // for error texts
  // Takes $1 as the own JID, $2 and $3 as the address range, $4 as the LID user and $5 as the
  // phone user.
  std::string_view copy_sql;
  // Uses only $1 to $3 and must run after copy_sql, whose source rows it removes.
  std::string_view delete_sql;
};

// For phone user 123 and LID user 999, the address 123:7 is cut from its fourth character, which
// leaves ":7", and becomes 999:7. A row already stored under the LID address is overwritten by the
// phone number's row. The order matters to MigratePNToLID, which counts rows by index and reports
// them as sessions, identity keys and sender keys.
constexpr MigrationTable kMigrationTables[] = {
    {"sessions",
     "INSERT INTO quillwork_sessions (our_jid, their_id, session) "
     "SELECT our_jid, $4 || substr(their_id, length($5) + 1), session FROM quillwork_sessions "
     "WHERE our_jid=$1 AND their_id>=$2 AND their_id<$3 "
     "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session",
     "DELETE FROM quillwork_sessions WHERE our_jid=$1 AND their_id>=$2 AND their_id<$3"},
    {"identity keys",
     "INSERT INTO quillwork_identity_keys (our_jid, their_id, identity) "
     "SELECT our_jid, $4 || substr(their_id, length($5) + 1), identity FROM quillwork_identity_keys "
     "WHERE our_jid=$1 AND their_id>=$2 AND their_id<$3 "
     "ON CONFLICT (our_jid, their_id) DO UPDATE SET identity=excluded.identity",
     "DELETE FROM quillwork_identity_keys WHERE our_jid=$1 AND their_id>=$2 AND their_id<$3"},
    {"sender keys",
     "INSERT INTO quillwork_sender_keys (our_jid, chat_id, sender_id, sender_key) "
     "SELECT our_jid, chat_id, $4 || substr(sender_id, length($5) + 1), sender_key "
     "FROM quillwork_sender_keys WHERE our_jid=$1 AND sender_id>=$2 AND sender_id<$3 "
     "ON CONFLICT (our_jid, chat_id, sender_id) DO UPDATE SET sender_key=excluded.sender_key",
     "DELETE FROM quillwork_sender_keys WHERE our_jid=$1 AND sender_id>=$2 AND sender_id<$3"},
};

}  // namespace

// Moves everything stored under the phone user to the LID user, at most once while the user is
// remembered in migrated_pns_. Three collections keyed by the phone user steer it: finished users,
// users in progress, and users found to have no rows, each with an expiry time. The LID is not
// part of the key, so a later call with another LID for a finished user does nothing.
Error SQLStore::MigratePNToLID(Ctx ctx, const JID& pn, const JID& lid) {
  const std::string p = pn.SignalAddressUser();
  const std::string l = lid.SignalAddressUser();
  {
    if (migrated_pns_.contains(p) || migrating_pns_.contains(p)) return {};
    auto it = empty_pns_.find(p);
    if (it != empty_pns_.end()) {
      // Found to have no rows a short while ago, so the tables are not asked again until the time
      // has passed.
      if (it->second > Now()) return {};
      empty_pns_.erase(it);
    }
    // Every way out from here on must remove p again, or later calls would return at once and its
    // rows would never move.
    migrating_pns_.insert(p);
  }
  const std::string start = RangeStart(p);
  const std::string end = RangeEnd(p);

  // The lambda catches the early return of RW_TRY, so a failed query ends up in exists and does
  // not leave the method with p still marked as in progress. Its end also gives the statement back
  // before the transaction starts.
  Result<std::int64_t> exists = [&]() -> Result<std::int64_t> {
    RW_TRY(Stmt stmt,
           db_->Query("SELECT EXISTS(SELECT 1 FROM quillwork_sessions "
                      "WHERE our_jid=$1 AND their_id>=$2 AND their_id<$3) "
                      "OR EXISTS(SELECT 1 FROM quillwork_identity_keys "
                      "WHERE our_jid=$1 AND their_id>=$2 AND their_id<$3) "
                      "OR EXISTS(SELECT 1 FROM quillwork_sender_keys "
                      "WHERE our_jid=$1 AND sender_id>=$2 AND sender_id<$3)",
                      jid_, start, end),
           "query");
    Result<bool> row = stmt.Step();
    if (!row) return Unexpected(row.error());
    return *row ? stmt.Int64(0) : 0;
  }();
  if (!exists) {
    // A failed check is not fatal: the migration is tried anyway, and its own result decides.
    log_->Warnf("Failed to check for PN rows to migrate from {}: {}", p, exists.error());
  } else if (*exists == 0) {
    migrating_pns_.erase(p);
    // For the next 60 seconds further calls for p return without a query; after that the check
    // runs again, as rows may have been added.
    BoundedPut(empty_pns_, p, Now() + std::chrono::seconds(60), kMigrationCacheSize);
    return {};
  }

  // One slot for each entry of kMigrationTables, so a table added there needs a slot here.
  std::int64_t counts[3] = {0, 0, 0};
  // An ended context skips the transaction but still passes through the clean-up below.
  Error err = ctx.Err();
  if (!err) {
    err = db_->Transaction([&]() -> Error {
      for (std::size_t i = 0; i < std::size(kMigrationTables); ++i) {
        const MigrationTable& t = kMigrationTables[i];
        if (Error e = db_->Exec(t.copy_sql, jid_, start, end, l, p)) {
          return Errorf("failed to migrate {}: {}", t.what, e);
        }
        // Read before the delete runs, because Changes reports only the last finished statement.
        counts[i] = db_->Changes();
        if (Error e = db_->Exec(t.delete_sql, jid_, start, end)) {
          return Errorf("failed to delete extra {}: {}", t.what, e);
        }
      }
      return {};
    });
  }
  {
    // Done on success and on failure, so that a failed migration can be tried again by the next
    // call. Only success adds p to the finished users.
    migrating_pns_.erase(p);
    empty_pns_.erase(p);
    if (!err) BoundedInsert(migrated_pns_, p, kMigrationCacheSize);
  }
  if (err) return err;
  {
    // The rewritten addresses may sit in the cache under either user.
    identity_cache_.clear();
  }
  if (counts[0] > 0 || counts[1] > 0 || counts[2] > 0) {
    log_->Infof("Migrated {} sessions, {} identity keys and {} sender keys from {} to {}", counts[0],
                counts[1], counts[2], p, l);
  } else {
    log_->Debugf("No sessions or sender keys found to migrate from {} to {}", p, l);
  }
  return {};
}

}  // namespace rw::client::store::sqlstore
