// The per-account stores of one device that are not Signal key material:
// app-state keys, versions and MACs, contacts, chat settings, message secrets,
// privacy tokens, the NCT salt and the event and retry buffers.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "client/store/sqlstore/sql_store.h"

namespace rw::client::store::sqlstore {

namespace {

// The cast truncates toward zero, so a fraction of a second is dropped: 100.9 s is stored as 100.
std::int64_t UnixSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
// The event and retry buffers stamp their rows in milliseconds, while privacy tokens, mutes and
// server times use seconds. A column must be read back with the helper of the same unit, or the
// time is off by a factor of 1000.
std::int64_t UnixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
// Stored times outside what Time can hold (a damaged row) are clamped rather
// than overflowing the conversion.
Time FromUnixMillis(std::int64_t ms) {
  // With a nanosecond clock the largest duration is 9223372036854775807 ns, which casts to
  // 9223372036854 ms; less one, the limit is 9223372036853. Any value within plus or minus that
  // converts back to the clock's tick without overflow.
  constexpr std::int64_t kLimit = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      Time::duration::max()).count() - 1;
  return Time(std::chrono::milliseconds(std::clamp(ms, -kLimit, kLimit)));
}
// Same clamp in seconds: with a nanosecond clock the limit is 9223372036 - 1 = 9223372035.
Time FromUnixSeconds(std::int64_t s) {
  constexpr std::int64_t kLimit = std::chrono::duration_cast<std::chrono::seconds>(
                                      Time::duration::max()).count() - 1;
  return Time(std::chrono::seconds(std::clamp(s, -kLimit, kLimit)));
}

// Detaches column bytes from their statement. SQLite keeps a column's memory only until the next
// step, reset or finalize, so a returned value must own its bytes.
Bytes Copy(ByteView v) { return Bytes(v.begin(), v.end()); }

// The insert of `rows` record MACs of one collection version. The text of a
// full chunk is made once: it is also the statement cache's key.
std::string MakeMutationMACInsertSQL(std::size_t rows) {
  std::string sql =
      "INSERT INTO quillwork_app_state_mutation_macs (jid, name, version, index_mac, value_mac) "
      "VALUES ";
  // $1 to $3 are shared by all rows, so row 0 takes $4 and $5, row 1 takes $6 and $7, and row 399
  // ends at $803. PutAppStateMutationMACs binds in this same order.
  for (std::size_t i = 0; i < rows; ++i) {
    fmt::format_to(std::back_inserter(sql), "{}($1, $2, $3, ${}, ${})", i == 0 ? "" : ",",
                   2 * i + 4, 2 * i + 5);
  }
  return sql;
}

// The static is built on the first call and lives until the program ends, so the returned
// reference stays valid.
const std::string& FullChunkMutationMACInsertSQL() {
  static const std::string sql = MakeMutationMACInsertSQL(kMutationMACChunk);
  return sql;
}

// 336 hours, measured from when the event was inserted, not from its server time.
constexpr std::chrono::hours kEventBufferAge{14 * 24};
// 604800 s is 7 days of 86400 s.
constexpr std::chrono::seconds kRetryBufferAge{604800};

// SQL for "the stored JID text, or its counterpart through the LID map" of the
// JID bound at parameter `param`'s user part (bound at `user_param`): a LID maps
// to its phone number and back; other servers have no counterpart.
std::string CounterpartExpr(const JID& jid, int user_param) {
  // The result is a scalar subquery meant to stand inside an IN list next to the JID itself. Only
  // the server constants are formatted into the text; the user part is bound as a parameter.
  if (jid.server == kLidServer) {
    return fmt::format("(SELECT pn || '@{}' FROM quillwork_lid_map WHERE lid=${})", kPhoneServer,
                       user_param);
  }
  if (jid.server == kPhoneServer) {
    return fmt::format("(SELECT lid || '@{}' FROM quillwork_lid_map WHERE pn=${})", kLidServer,
                       user_param);
  }
  // NULL in an IN list never makes a row match, so the query falls back to the JID itself. A
  // subquery that finds no mapping also yields NULL and behaves the same way.
  return "NULL";
}

// Merges entries with the same JID: the first one's position, the last one's
// values. Returns how many entries were merged away.
template <class Entry>
std::size_t Dedupe(std::span<const Entry> in, std::vector<Entry>& out) {
  // Maps each JID to its slot in `out`. For input A1, B1, A2 the slots are A=0 and B=1; A2 then
  // overwrites slot 0, leaving A2, B1 and a return value of 3 - 2 = 1.
  std::unordered_map<JID, std::size_t> index;
  out.clear();
  out.reserve(in.size());
  for (const Entry& e : in) {
    auto [it, inserted] = index.emplace(e.jid, out.size());
    if (inserted) {
      out.push_back(e);
    } else {
      // The entry is replaced whole, not field by field: a value set only in the earlier duplicate
      // is lost.
      out[it->second] = e;
    }
  }
  return in.size() - out.size();
}

}  // namespace

// --- app-state sync keys ---

Error SQLStore::PutAppStateSyncKey(Ctx, ByteView id, const AppStateSyncKey& key) {
  // An existing key is replaced only by one with a strictly newer timestamp. An older or equal
  // timestamp leaves the row unchanged, and the statement still succeeds.
  return db_->Exec(
      "INSERT INTO quillwork_app_state_sync_keys (jid, key_id, key_data, timestamp, fingerprint) "
      "VALUES ($1, $2, $3, $4, $5) "
      "ON CONFLICT (jid, key_id) DO UPDATE "
      "SET key_data=excluded.key_data, timestamp=excluded.timestamp, fingerprint=excluded.fingerprint "
      "WHERE excluded.timestamp > quillwork_app_state_sync_keys.timestamp",
      jid_, id, key.data, key.timestamp, key.fingerprint);
}

Result<std::optional<AppStateSyncKey>> SQLStore::GetAppStateSyncKey(Ctx, ByteView id) {
  RW_TRY(Stmt stmt,
         db_->Query("SELECT key_data, timestamp, fingerprint FROM quillwork_app_state_sync_keys "
                    "WHERE jid=$1 AND key_id=$2",
                    jid_, id),
         "query app state sync key");
  Result<bool> row = stmt.Step();
  if (!row) return Unexpected(row.error());
  if (!*row) return std::optional<AppStateSyncKey>();
  // The struct takes data, fingerprint, timestamp, while the query selects the timestamp second,
  // hence the column order 0, 2, 1.
  return std::optional<AppStateSyncKey>(
      AppStateSyncKey{Copy(stmt.Blob(0)), Copy(stmt.Blob(2)), stmt.Int64(1)});
}

// --- app-state versions and mutation MACs ---

Error SQLStore::PutAppStateVersion(Ctx, std::string_view name, std::uint64_t version,
                                   const AppStateHash& hash) {
  // SQL integers are signed, so the version is stored as int64 and cast back on reading; the round
  // trip keeps all 64 bits. Do not store version 0: GetAppStateVersion refuses such a row.
  return db_->Exec(
      "INSERT INTO quillwork_app_state_version (jid, name, version, hash) VALUES ($1, $2, $3, $4) "
      "ON CONFLICT (jid, name) DO UPDATE SET version=excluded.version, hash=excluded.hash",
      jid_, name, static_cast<std::int64_t>(version), ByteView(hash));
}

Result<std::pair<std::uint64_t, AppStateHash>> SQLStore::GetAppStateVersion(Ctx,
                                                                            std::string_view name) {
  std::pair<std::uint64_t, AppStateHash> out{0, {}};
  RW_TRY(Stmt stmt,
         db_->Query("SELECT version, hash FROM quillwork_app_state_version WHERE jid=$1 AND name=$2",
                    jid_, name),
         "query app state version");
  Result<bool> row = stmt.Step();
  if (!row) return Unexpected(row.error());
  // No row yet: version 0 with the zeroed hash tells the caller the collection starts from
  // nothing.
  if (!*row) return out;
  ByteView hash = stmt.Blob(1);
  // The length must be checked before the memcpy below, which writes hash.size() bytes into a
  // fixed array.
  if (hash.size() != out.second.size()) return Unexpected(kErrInvalidLength);
  std::memcpy(out.second.data(), hash.data(), hash.size());
  out.first = static_cast<std::uint64_t>(stmt.Int64(0));
  // Since 0 is the answer for a missing row, a stored 0 would be taken for a new collection. It is
  // reported as an error, with the hash in hex to help find the cause.
  if (out.first == 0) {
    return Unexpected(Error::New(fmt::format("invalid saved app state version 0 for name {} (hash {})",
                                             name, HexEncode(hash))));
  }
  return out;
}

Error SQLStore::DeleteAppStateVersion(Ctx, std::string_view name) {
  // Drops only the version row; the collection's mutation MACs are in a table of their own and
  // stay.
  return db_->Exec("DELETE FROM quillwork_app_state_version WHERE jid=$1 AND name=$2", jid_, name);
}

Error SQLStore::PutAppStateMutationMACs(Ctx ctx, std::string_view name, std::uint64_t version,
                                        std::span<const AppStateMutationMAC> macs) {
  // An empty batch returns before the context check, so it succeeds even when the context has
  // already ended.
  if (macs.empty()) return {};
  if (Error err = ctx.Err()) return err;
  // Rows go in ordered by index MAC. Both indexes of the table lead with (jid,
  // name) and then the index MAC (the primary key after the version, which is
  // the same for every row here), so a new collection's rows append at the
  // right edge of each index: full pages, no splits in the middle and a few
  // hot pages, where rows in the server's order land all over both indexes.
  // (SQLite orders blobs as memcmp does, the shorter first on a tie.)
  std::vector<const AppStateMutationMAC*> order(macs.size());
  // Sorting pointers leaves the caller's span untouched and moves no MAC bytes. The pointers refer
  // into `macs`, which stays valid for the whole call.
  for (std::size_t i = 0; i < macs.size(); ++i) order[i] = &macs[i];
  auto before = [](const AppStateMutationMAC* a, const AppStateMutationMAC* b) {
    return std::ranges::lexicographical_compare(a->index_mac, b->index_mac);
  };
  // Checking first costs one linear pass and spares the sort when the input is already in order.
  if (!std::is_sorted(order.begin(), order.end(), before)) {
    std::sort(order.begin(), order.end(), before);
  }
  // Writes one chunk. The statement text depends only on the number of rows, so full chunks share
  // one text and only a short last chunk builds its own.
  auto put_chunk = [&](std::span<const AppStateMutationMAC* const> chunk) -> Error {
    // Declared outside the Prepare call because the conditional below yields a reference: the
    // built text needs an owner.
    std::string partial;
    Result<Stmt> stmt = db_->Prepare(chunk.size() == kMutationMACChunk
                                         ? FullChunkMutationMACInsertSQL()
                                         : (partial = MakeMutationMACInsertSQL(chunk.size())));
    if (!stmt) return stmt.error();
    stmt->BindAll(jid_, name, static_cast<std::int64_t>(version));
    // Parameters 1 to 3 were bound just above; the row values start at $4.
    int n = 4;
    for (const AppStateMutationMAC* mac : chunk) {
      stmt->Bind(n++, mac->index_mac);
      stmt->Bind(n++, mac->value_mac);
    }
    return stmt->Run();
  };
  std::span<const AppStateMutationMAC* const> rows(order);
  // One transaction over all chunks keeps a version's MACs from being stored in part. 1000 rows go
  // as chunks of 400, 400 and 200; the first failing chunk ends the loop and its error is
  // returned.
  return db_->Transaction([&]() -> Error {
    for (std::size_t i = 0; i < rows.size(); i += kMutationMACChunk) {
      if (Error err = put_chunk(rows.subspan(i, std::min(kMutationMACChunk, rows.size() - i)))) {
        return err;
      }
    }
    return {};
  });
}

Error SQLStore::DeleteAppStateMutationMACs(Ctx, std::string_view name,
                                           std::span<const Bytes> index_macs) {
  // With nothing to delete there is no list to build, and the call succeeds.
  if (index_macs.empty()) return {};
  std::string sql =
      "DELETE FROM quillwork_app_state_mutation_macs WHERE jid=$1 AND name=$2 AND index_mac IN (";
  // $1 and $2 are the device and the collection, so entry i is $(i + 3): three MACs give $3,$4,$5.
  // The bind loop below uses the same offset.
  for (std::size_t i = 0; i < index_macs.size(); ++i) {
    fmt::format_to(std::back_inserter(sql), "{}${}", i == 0 ? "" : ",", i + 3);
  }
  sql.push_back(')');
  Result<Stmt> stmt = db_->Prepare(sql);
  if (!stmt) return stmt.error();
  stmt->BindAll(jid_, name);
  for (std::size_t i = 0; i < index_macs.size(); ++i) stmt->Bind(static_cast<int>(i + 3), index_macs[i]);
  return stmt->Run();
}

Result<std::optional<Bytes>> SQLStore::GetAppStateMutationMAC(Ctx, std::string_view name,
                                                              ByteView index_mac) {
  // The same index MAC can be stored under several versions; descending order with LIMIT 1 picks
  // the value from the highest one.
  RW_TRY(Stmt stmt,
         db_->Query("SELECT value_mac FROM quillwork_app_state_mutation_macs "
                    "WHERE jid=$1 AND name=$2 AND index_mac=$3 ORDER BY version DESC LIMIT 1",
                    jid_, name, index_mac),
         "query app state mutation MAC");
  Result<bool> row = stmt.Step();
  if (!row) return Unexpected(row.error());
  if (!*row) return std::optional<Bytes>();
  return std::optional<Bytes>(Copy(stmt.Blob(0)));
}

// --- contacts ---

void SQLStore::CacheContact(const JID& user, ContactPtr info) {
  // Replacing an entry that is already cached does not grow the map, so it must not evict another
  // one.
  auto it = contact_cache_.find(user);
  if (it != contact_cache_.end()) {
    it->second = std::move(info);
    return;
  }
  // Evicts whichever entry the hash map lists first, not the oldest or least used. That is enough
  // to bound the size, and an evicted contact is simply read again.
  if (contact_cache_.size() >= kContactCacheSize) contact_cache_.erase(contact_cache_.begin());
  contact_cache_.emplace(user, std::move(info));
}

// Every single-contact read and write in this group passes through here, so they all see the same
// cached object.
Result<SQLStore::ContactPtr> SQLStore::LookupContact(const JID& user) {
  auto it = contact_cache_.find(user);
  if (it != contact_cache_.end()) return it->second;
  auto info = std::make_shared<ContactInfo>();
  {
    RW_TRY(Stmt stmt,
           db_->Query("SELECT first_name, full_name, push_name, business_name, redacted_phone, "
                      "username FROM quillwork_contacts WHERE our_jid=$1 AND their_jid=$2",
                      jid_, user.String()),
           "query contact");
    Result<bool> row = stmt.Step();
    // A failed read returns before anything is cached, so an error is not remembered as a missing
    // contact.
    if (!row) return Unexpected(row.error());
    if (*row) {
      info->found = true;
      // NULL columns read as empty text.
      info->first_name = stmt.Text(0);
      info->full_name = stmt.Text(1);
      info->push_name = stmt.Text(2);
      info->business_name = stmt.Text(3);
      info->redacted_phone = stmt.Text(4);
      info->username = stmt.Text(5);
    }
  }
  // A contact without a row is cached as well, with `found` left unset, so repeated lookups of an
  // unknown user do not query again. The writers set `found` once they have created the row.
  CacheContact(user, info);
  return info;
}

// The column name is formatted into the SQL text, so it must come from a literal in the code; the
// name itself is bound. `column` and `field` must stand for the same value, or the comparison and
// the write concern different things.
Result<NameUpdate> SQLStore::PutNameIfChanged(const JID& user, std::string_view name,
                                                               std::string_view column,
                                                               std::string ContactInfo::*field) {
  RW_TRY(ContactPtr cached, LookupContact(user), "get contact");
  // A contact without a row reads as empty names, so storing an empty name for an unknown user
  // counts as unchanged and creates no row.
  if ((*cached).*field == name) return NameUpdate{false, ""};
  if (Error err = db_->Exec(
          fmt::format("INSERT INTO quillwork_contacts (our_jid, their_jid, {0}) VALUES ($1, $2, $3) "
                      "ON CONFLICT (our_jid, their_jid) DO UPDATE SET {0}=excluded.{0}",
                      column),
          jid_, user.String(), name)) {
    return Unexpected(err);
  }
  // Reached only after the upsert succeeded. The exchange updates the shared cached entry and
  // hands back the old name: with "Ann" cached and "Anna" stored, the result is (true, "Ann").
  std::string previous = std::exchange((*cached).*field, std::string(name));
  cached->found = true;
  return NameUpdate{true, std::move(previous)};
}

Result<NameUpdate> SQLStore::PutPushName(Ctx, const JID& user,
                                                           std::string_view name) {
  // The cached entry holds the name last read or written, which is how a repeated push name avoids
  // a database write.
  return PutNameIfChanged(user, name, "push_name", &ContactInfo::push_name);
}

Result<NameUpdate> SQLStore::PutBusinessName(Ctx, const JID& user,
                                                               std::string_view name) {
  return PutNameIfChanged(user, name, "business_name", &ContactInfo::business_name);
}

Error SQLStore::PutContactName(Ctx, const JID& user, std::string_view full_name,
                               std::string_view first_name) {
  Result<ContactPtr> cached = LookupContact(user);
  if (!cached) return cached.error();
  ContactInfo& info = **cached;
  // Both names must match to skip the write, because the upsert sets the two columns together.
  if (info.first_name == first_name && info.full_name == full_name) return {};
  if (Error err = db_->Exec(
          "INSERT INTO quillwork_contacts (our_jid, their_jid, first_name, full_name) "
          "VALUES ($1, $2, $3, $4) ON CONFLICT (our_jid, their_jid) "
          "DO UPDATE SET first_name=excluded.first_name, full_name=excluded.full_name",
          jid_, user.String(), first_name, full_name)) {
    return err;
  }
  // The cached entry changes only now, after the database accepted the names.
  info.first_name = first_name;
  info.full_name = full_name;
  info.found = true;
  return {};
}

Error SQLStore::PutContactUsername(Ctx, const JID& user, std::string_view username) {
  Result<ContactPtr> cached = LookupContact(user);
  if (!cached) return cached.error();
  // An equal username needs no write; for a contact without a row this includes the empty one.
  if ((*cached)->username == username) return {};
  if (Error err = db_->Exec(
          "INSERT INTO quillwork_contacts (our_jid, their_jid, username) VALUES ($1, $2, $3) "
          "ON CONFLICT (our_jid, their_jid) DO UPDATE SET username=excluded.username",
          jid_, user.String(), username)) {
    return err;
  }
  (*cached)->username = username;
  (*cached)->found = true;
  return {};
}

Error SQLStore::PutAllContactNames(Ctx ctx, std::span<const ContactEntry> contacts) {
  if (contacts.empty()) return {};
  if (Error err = ctx.Err()) return err;
  // After merging, each JID appears once, in the position it first had and with its last values.
  std::vector<ContactEntry> unique;
  if (std::size_t dupes = Dedupe(contacts, unique)) {
    log_->Warnf("{} duplicate contacts found in PutAllContactNames", dupes);
  }
  // The two groups need different column lists. Writing an empty username for an entry that has
  // none would erase the stored one, so such entries go through a statement that does not mention
  // the column. An explicitly set empty username does clear it.
  std::vector<const ContactEntry*> with_username, names_only;
  for (const ContactEntry& e : unique) {
    (e.username_set || !e.username.empty() ? with_username : names_only).push_back(&e);
  }
  // Builds and runs one insert for a chunk whose entries all belong to the same group, as
  // `username` fixes the number of values per row.
  auto put_chunk = [&](std::span<const ContactEntry* const> chunk, bool username) -> Error {
    std::string sql = username ? "INSERT INTO quillwork_contacts (our_jid, their_jid, first_name, "
                                 "full_name, username) VALUES "
                               : "INSERT INTO quillwork_contacts (our_jid, their_jid, first_name, "
                                 "full_name) VALUES ";
    const std::size_t per_row = username ? 4 : 3;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      // $1 is the shared device JID, so rows start at $2. With four values per row, row 0 uses $2
      // to $5 and row 1 uses $6 to $9; with three, row 1 starts at $5.
      std::size_t base = 2 + i * per_row;
      if (username) {
        fmt::format_to(std::back_inserter(sql), "{}($1, ${}, ${}, ${}, ${})", i == 0 ? "" : ",", base,
                       base + 1, base + 2, base + 3);
      } else {
        fmt::format_to(std::back_inserter(sql), "{}($1, ${}, ${}, ${})", i == 0 ? "" : ",", base,
                       base + 1, base + 2);
      }
    }
    // On conflict only the listed columns change, so push name, business name and redacted phone
    // survive a contact sync.
    sql.append(" ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, "
               "full_name=excluded.full_name");
    if (username) sql.append(", username=excluded.username");
    // Holds the JID texts until the statement has run; a temporary String() result would be gone
    // by the end of its bind line.
    std::vector<std::string> jids;
    jids.reserve(chunk.size());
    for (const ContactEntry* e : chunk) jids.push_back(e->jid.String());
    Result<Stmt> stmt = db_->Prepare(sql);
    if (!stmt) return stmt.error();
    stmt->Bind(1, jid_);
    // The bind order must follow the column list: JID, first name, full name, then the username if
    // this group has one.
    int n = 2;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      stmt->Bind(n++, jids[i]);
      stmt->Bind(n++, chunk[i]->first_name);
      stmt->Bind(n++, chunk[i]->full_name);
      if (username) stmt->Bind(n++, chunk[i]->username);
    }
    return stmt->Run();
  };
  Error err = db_->Transaction([&]() -> Error {
    // Chunks are cut within each group, never across them. 650 entries without usernames go as
    // 300, 300 and 50 rows.
    for (bool username : {true, false}) {
      std::span<const ContactEntry* const> all = username ? with_username : names_only;
      for (std::size_t i = 0; i < all.size(); i += kContactChunk) {
        if (Error e = put_chunk(all.subspan(i, std::min(kContactChunk, all.size() - i)), username)) {
          return e;
        }
      }
    }
    return {};
  });
  // On failure the cache is kept, because the new names were not stored.
  if (err) return err;
  // Names of many contacts changed at once: cheaper to forget than to patch.
  contact_cache_.clear();
  return {};
}

// Callers pass rows with unique JIDs and a column name from a literal, since the name becomes part
// of the SQL text. The cache is not touched here: each caller brings it up to date after success.
Error SQLStore::UpsertContactColumn(std::string_view column,
                                    std::span<const std::pair<std::string, std::string>> rows) {
  return db_->Transaction([&]() -> Error {
    for (std::size_t i = 0; i < rows.size(); i += kContactChunk) {
      auto chunk = rows.subspan(i, std::min(kContactChunk, rows.size() - i));
      std::string sql = "INSERT INTO quillwork_contacts (our_jid, their_jid, ";
      fmt::format_to(std::back_inserter(sql), "{}) VALUES ", column);
      // Two values per row after the shared $1: row 0 is ($1, $2, $3), row 1 is ($1, $4, $5). The
      // binds below advance in the same order.
      for (std::size_t j = 0; j < chunk.size(); ++j) {
        fmt::format_to(std::back_inserter(sql), "{}($1, ${}, ${})", j == 0 ? "" : ",", 2 + 2 * j,
                       3 + 2 * j);
      }
      fmt::format_to(std::back_inserter(sql),
                     " ON CONFLICT (our_jid, their_jid) DO UPDATE SET {0}=excluded.{0}", column);
      Result<Stmt> stmt = db_->Prepare(sql);
      if (!stmt) return stmt.error();
      stmt->Bind(1, jid_);
      int n = 2;
      for (const auto& [their_jid, value] : chunk) {
        stmt->Bind(n++, their_jid);
        stmt->Bind(n++, value);
      }
      // An error leaves the transaction's function at once, so no later chunk is attempted.
      if (Error e = stmt->Run()) return e;
    }
    return {};
  });
}

Error SQLStore::PutManyContactUsernames(Ctx ctx, std::span<const ContactUsernameEntry> entries) {
  if (entries.empty()) return {};
  if (Error err = ctx.Err()) return err;
  std::vector<ContactUsernameEntry> unique;
  // Unlike the other bulk writers, the number of merged duplicates is not logged.
  Dedupe(entries, unique);
  std::vector<std::pair<std::string, std::string>> rows;
  rows.reserve(unique.size());
  for (const ContactUsernameEntry& e : unique) rows.emplace_back(e.jid.String(), e.username);
  Error err = UpsertContactColumn("username", rows);
  if (err) return err;
  for (const ContactUsernameEntry& e : unique) {
    auto it = contact_cache_.find(e.jid);
    // Contacts that are not cached stay uncached. An entry made here would hold only the username
    // and pass for a complete row, hiding the stored names from LookupContact.
    if (it == contact_cache_.end()) continue;
    // Patches the shared object in place, which keeps its other fields without reading the row
    // again.
    it->second->username = e.username;
    it->second->found = true;
  }
  return {};
}

Error SQLStore::PutManyRedactedPhones(Ctx ctx, std::span<const RedactedPhoneEntry> entries) {
  if (entries.empty()) return {};
  if (Error err = ctx.Err()) return err;
  std::vector<RedactedPhoneEntry> unique;
  if (std::size_t dupes = Dedupe(entries, unique)) {
    log_->Warnf("{} duplicate contacts found in PutManyRedactedPhones", dupes);
  }
  std::vector<std::pair<std::string, std::string>> rows;
  rows.reserve(unique.size());
  // The JID text becomes the row key, while the parsed JID is kept in `unique` to find the cache
  // entry afterwards.
  for (const RedactedPhoneEntry& e : unique) rows.emplace_back(e.jid.String(), e.redacted_phone);
  Error err = UpsertContactColumn("redacted_phone", rows);
  if (err) return err;
  for (const RedactedPhoneEntry& e : unique) {
    auto it = contact_cache_.find(e.jid);
    // An entry whose phone changed is dropped and reloaded on its next lookup; one that already
    // has this value stays cached.
    if (it != contact_cache_.end() && it->second->redacted_phone != e.redacted_phone) {
      contact_cache_.erase(it);
    }
  }
  return {};
}

Result<ContactInfo> SQLStore::GetContact(Ctx, const JID& user) {
  RW_TRY(ContactPtr info, LookupContact(user), "get contact");
  // Returns a copy, so the caller cannot alter the cached entry. An unknown user is not an error:
  // the result has `found` unset and empty fields.
  return *info;
}

Result<std::unordered_map<JID, ContactInfo>> SQLStore::GetAllContacts(Ctx) {
  std::unordered_map<JID, ContactInfo> out;
  RW_TRY(Stmt stmt,
         db_->Query("SELECT their_jid, first_name, full_name, push_name, business_name, "
                    "redacted_phone, username FROM quillwork_contacts WHERE our_jid=$1",
                    jid_),
         "query contacts");
  // Steps until the rows run out. A failed step or an unreadable JID returns an error instead of a
  // partial map.
  while (true) {
    Result<bool> row = stmt.Step();
    if (!row) return Unexpected(row.error());
    if (!*row) break;
    Result<JID> jid = ParseJID(stmt.Text(0));
    if (!jid) {
      return Unexpected(Errorf("failed to parse contact JID {}: {}", Quote(stmt.Text(0)), jid.error()));
    }
    auto info = std::make_shared<ContactInfo>();
    info->found = true;
    info->first_name = stmt.Text(1);
    info->full_name = stmt.Text(2);
    info->push_name = stmt.Text(3);
    info->business_name = stmt.Text(4);
    info->redacted_phone = stmt.Text(5);
    info->username = stmt.Text(6);
    // The map gets its own copy before the pointer moves into the cache, so later cached updates
    // do not show in the returned map.
    out.emplace(*jid, *info);
    // Each row refreshes the cache. With more contacts than kContactCacheSize, earlier entries are
    // evicted along the way and the cache keeps just a part of them.
    CacheContact(*jid, std::move(info));
  }
  return out;
}

// --- chat settings ---

namespace {

// Inserts or updates a single setting, so pinning a chat does not disturb its mute or archive
// state. The column is formatted into the text and must be a literal; the value is bound.
std::string ChatSettingSQL(std::string_view column) {
  return fmt::format(
      "\n\t\tINSERT INTO quillwork_chat_settings (our_jid, chat_jid, {0}) VALUES ($1, $2, $3)\n"
      "\t\tON CONFLICT (our_jid, chat_jid) DO UPDATE SET {0}=excluded.{0}\n\t",
      column);
}

}  // namespace

Error SQLStore::PutMutedUntil(Ctx, const JID& chat, Time until) {
  // Three cases share the column: 0 for the zero Time (not muted), -1 for kMutedForever, and
  // otherwise the end of the mute in Unix seconds. The sentinel must be tested first, as it must
  // not be converted like an ordinary time.
  std::int64_t value = 0;
  if (until == kMutedForever) {
    value = -1;
  } else if (until != Time{}) {
    value = UnixSeconds(until);
  }
  // Built once, on the first call, and reused for every device, since the device JID is a bound
  // value.
  static const std::string sql = ChatSettingSQL("muted_until");
  return db_->Exec(sql, jid_, chat.String(), value);
}

Error SQLStore::PutPinned(Ctx, const JID& chat, bool pinned) {
  static const std::string sql = ChatSettingSQL("pinned");
  return db_->Exec(sql, jid_, chat.String(), pinned);
}

Error SQLStore::PutArchived(Ctx, const JID& chat, bool archived) {
  static const std::string sql = ChatSettingSQL("archived");
  return db_->Exec(sql, jid_, chat.String(), archived);
}

// --- message secrets ---

Error SQLStore::PutMessageSecret(Ctx, const JID& chat, const JID& sender, std::string_view id,
                                 ByteView secret) {
  // Chat and sender are stored in their ToNonAD form, the same form GetMessageSecret searches
  // with. Dropping the conversion on one side would make the lookup miss.
  return db_->Exec(
      "INSERT INTO quillwork_message_secrets (our_jid, chat_jid, sender_jid, message_id, key) "
      "VALUES ($1, $2, $3, $4, $5) "
      "ON CONFLICT (our_jid, chat_jid, sender_jid, message_id) DO NOTHING",
      jid_, chat.ToNonAD().String(), sender.ToNonAD().String(), id, secret);
}

Error SQLStore::PutMessageSecrets(Ctx ctx, std::span<const MessageSecretInsert> inserts) {
  if (inserts.empty()) return {};
  if (Error err = ctx.Err()) return err;
  // Writes one chunk with a single statement. DO NOTHING also covers repeats inside the batch, so
  // the input needs no merging first.
  auto put_chunk = [&](std::span<const MessageSecretInsert> chunk) -> Error {
    std::string sql =
        "INSERT INTO quillwork_message_secrets (our_jid, chat_jid, sender_jid, message_id, key) "
        "VALUES ";
    // Four values per row after $1: two rows give ($1,$2,$3,$4,$5),($1,$6,$7,$8,$9).
    sql.append(MultiRowPlaceholders(chunk.size(), 4));
    sql.append(" ON CONFLICT (our_jid, chat_jid, sender_jid, message_id) DO NOTHING");
    // Two texts per insert, the chat at 2 * i and the sender at 2 * i + 1, kept alive until the
    // statement has run.
    std::vector<std::string> texts;
    texts.reserve(chunk.size() * 2);
    for (const auto& e : chunk) {
      texts.push_back(e.chat.ToNonAD().String());
      texts.push_back(e.sender.ToNonAD().String());
    }
    Result<Stmt> stmt = db_->Prepare(sql);
    if (!stmt) return stmt.error();
    stmt->Bind(1, jid_);
    int n = 2;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      stmt->Bind(n++, texts[2 * i]);
      stmt->Bind(n++, texts[2 * i + 1]);
      stmt->Bind(n++, chunk[i].id);
      stmt->Bind(n++, chunk[i].secret);
    }
    return stmt->Run();
  };
  // One SQL statement either applies whole or not at all, so a batch that fits one chunk needs no
  // transaction around it.
  if (inserts.size() <= kMessageSecretChunk) return put_chunk(inserts);
  return db_->Transaction([&]() -> Error {
    // 1200 secrets go as 500, 500 and 200 rows, stored together.
    for (std::size_t i = 0; i < inserts.size(); i += kMessageSecretChunk) {
      if (Error e = put_chunk(inserts.subspan(i, std::min(kMessageSecretChunk, inserts.size() - i)))) {
        return e;
      }
    }
    return {};
  });
}

Result<std::optional<MessageSecret>> SQLStore::GetMessageSecret(Ctx, const JID& chat,
                                                                const JID& sender,
                                                                std::string_view id) {
  // A secret may have been stored under the LID while the caller asks with the phone number, or
  // the reverse. The query accepts either form for the chat and for the sender independently, up
  // to four combinations. The ORDER BY term is 1 for the exact pair and 0 for the others, so an
  // exact match comes first.
  const JID chat_non_ad = chat.ToNonAD();
  const JID sender_non_ad = sender.ToNonAD();
  // $1 our jid, $2 chat, $3 sender, $4 id, $5 chat user, $6 sender user.
  std::string sql = fmt::format(
      "SELECT key, sender_jid FROM quillwork_message_secrets "
      "WHERE our_jid=$1 AND message_id=$4 AND chat_jid IN ($2, {}) AND sender_jid IN ($3, {}) "
      "ORDER BY chat_jid=$2 AND sender_jid=$3 DESC LIMIT 1",
      CounterpartExpr(chat_non_ad, 5), CounterpartExpr(sender_non_ad, 6));
  const std::string chat_text = chat_non_ad.String();
  const std::string sender_text = sender_non_ad.String();
  Result<Stmt> stmt = db_->Prepare(sql);
  if (!stmt) return Unexpected(stmt.error());
  stmt->BindAll(jid_, chat_text, sender_text, id, chat_non_ad.user, sender_non_ad.user);
  Result<bool> row = stmt->Step();
  if (!row) return Unexpected(row.error());
  if (!*row) return std::optional<MessageSecret>();
  // The stored text is parsed rather than the requested sender returned, because the match may
  // have come through the LID map.
  Result<JID> stored_sender = ParseJID(stmt->Text(1));
  if (!stored_sender) {
    return Unexpected(Errorf("failed to parse stored sender {}: {}", Quote(stmt->Text(1)),
                             stored_sender.error()));
  }
  return std::optional<MessageSecret>(MessageSecret{Copy(stmt->Blob(0)), *stored_sender});
}

// --- privacy tokens ---

Error SQLStore::PutPrivacyTokens(Ctx, std::span<const PrivacyToken> tokens) {
  // Callers always pass at least one token; with none there is nothing to do
  // (and no valid statement to build).
  if (tokens.empty()) return {};
  std::string sql =
      "INSERT INTO quillwork_privacy_tokens (our_jid, their_jid, token, timestamp, sender_timestamp) "
      "VALUES ";
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Row i starts at $(2 + 4 * i): row 0 uses $2 to $5, row 1 uses $6 to $9.
    std::size_t base = 2 + 4 * i;
    fmt::format_to(std::back_inserter(sql), "{}($1, ${}, ${}, ${}, ${})", i == 0 ? "" : ",", base,
                   base + 1, base + 2, base + 3);
  }
  // A token with an older timestamp does not replace the stored one, but an equal timestamp does.
  // COALESCE keeps the known sender timestamp when the new token brings none.
  sql.append(
      " ON CONFLICT (our_jid, their_jid) DO UPDATE SET token=excluded.token, "
      "timestamp=excluded.timestamp, "
      "sender_timestamp=COALESCE(excluded.sender_timestamp, quillwork_privacy_tokens.sender_timestamp) "
      "WHERE excluded.timestamp >= quillwork_privacy_tokens.timestamp");
  // Owns the JID texts until the statement has run. The ToNonAD form matches what GetPrivacyToken
  // looks up.
  std::vector<std::string> users;
  users.reserve(tokens.size());
  for (const PrivacyToken& t : tokens) users.push_back(t.user.ToNonAD().String());
  Result<Stmt> stmt = db_->Prepare(sql);
  if (!stmt) return stmt.error();
  stmt->Bind(1, jid_);
  int n = 2;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    stmt->Bind(n++, users[i]);
    stmt->Bind(n++, tokens[i].token);
    stmt->Bind(n++, UnixSeconds(tokens[i].timestamp));
    // The zero Time means there is no sender timestamp. It is bound as NULL because a stored 0
    // would count as a value and defeat the COALESCE above.
    if (tokens[i].sender_timestamp == Time{}) {
      stmt->Bind(n++, kNull);
    } else {
      stmt->Bind(n++, UnixSeconds(tokens[i].sender_timestamp));
    }
  }
  return stmt->Run();
}

Result<std::optional<PrivacyToken>> SQLStore::GetPrivacyToken(Ctx, const JID& user) {
  const JID non_ad = user.ToNonAD();
  // Tokens may exist under both the phone number and the LID of a user; the newer timestamp wins,
  // whichever JID it is stored under. token.user reports that stored JID.
  std::string sql = fmt::format(
      "SELECT their_jid, token, timestamp, sender_timestamp FROM quillwork_privacy_tokens "
      "WHERE our_jid=$1 AND their_jid IN ($2, {}) ORDER BY timestamp DESC LIMIT 1",
      CounterpartExpr(non_ad, 3));
  const std::string text = non_ad.String();
  Result<Stmt> stmt = db_->Prepare(sql);
  if (!stmt) return Unexpected(stmt.error());
  stmt->BindAll(jid_, text, non_ad.user);
  Result<bool> row = stmt->Step();
  if (!row) return Unexpected(row.error());
  if (!*row) return std::optional<PrivacyToken>();
  Result<JID> stored = ParseJID(stmt->Text(0));
  if (!stored) {
    return Unexpected(Errorf("failed to parse privacy token JID {}: {}", Quote(stmt->Text(0)),
                             stored.error()));
  }
  PrivacyToken token;
  token.user = *stored;
  token.token = Copy(stmt->Blob(1));
  token.timestamp = FromUnixSeconds(stmt->Int64(2));
  // A NULL column leaves sender_timestamp at its default, mirroring how PutPrivacyTokens writes a
  // missing one.
  if (!stmt->IsNull(3)) token.sender_timestamp = FromUnixSeconds(stmt->Int64(3));
  return std::optional<PrivacyToken>(std::move(token));
}

Result<std::int64_t> SQLStore::DeleteExpiredPrivacyTokens(Ctx, Time before) {
  // The cutoff is reduced to whole seconds like the stored values: with a cutoff of 100.9 s, a
  // token stamped 99 is deleted and one stamped 100 stays.
  return db_->ExecChanges("DELETE FROM quillwork_privacy_tokens WHERE our_jid=$1 AND timestamp<$2",
                          jid_, UnixSeconds(before));
}

// --- NCT salt ---

Error SQLStore::PutNCTSalt(Ctx, ByteView salt) {
  // The device JID alone is the conflict key, so a device has at most one salt and a new one
  // replaces it.
  return db_->Exec(
      "INSERT INTO quillwork_nct_salt (our_jid, salt) VALUES ($1, $2) "
      "ON CONFLICT (our_jid) DO UPDATE SET salt=excluded.salt",
      jid_, salt);
}

Result<std::optional<Bytes>> SQLStore::GetNCTSalt(Ctx) {
  RW_TRY(Stmt stmt, db_->Query("SELECT salt FROM quillwork_nct_salt WHERE our_jid=$1", jid_),
         "query NCT salt");
  Result<bool> row = stmt.Step();
  if (!row) return Unexpected(row.error());
  // No salt stored is a normal answer, returned as an empty optional rather than an error.
  if (!*row) return std::optional<Bytes>();
  return std::optional<Bytes>(Copy(stmt.Blob(0)));
}

Error SQLStore::DeleteNCTSalt(Ctx) {
  return db_->Exec("DELETE FROM quillwork_nct_salt WHERE our_jid=$1", jid_);
}

// --- decrypted-event buffer ---

Result<std::optional<BufferedEvent>> SQLStore::GetBufferedEvent(Ctx, const Key32& hash) {
  RW_TRY(Stmt stmt,
         db_->Query("SELECT plaintext, server_timestamp, insert_timestamp FROM quillwork_event_buffer "
                    "WHERE our_jid=$1 AND ciphertext_hash=$2",
                    jid_, ByteView(hash)),
         "query buffered event");
  Result<bool> row = stmt.Step();
  if (!row) return Unexpected(row.error());
  if (!*row) return std::optional<BufferedEvent>();
  BufferedEvent event;
  // After ClearBufferedEventPlaintext the column is NULL and the plaintext stays unset. The event
  // is still returned, so the caller can tell an event already handled from a hash never seen.
  if (!stmt.IsNull(0)) event.plaintext = Copy(stmt.Blob(0));
  // The two times use different units, seconds from the server and milliseconds for the local
  // insert, matching PutBufferedEvent.
  event.server_time = FromUnixSeconds(stmt.Int64(1));
  event.insert_time = FromUnixMillis(stmt.Int64(2));
  return std::optional<BufferedEvent>(std::move(event));
}

Error SQLStore::PutBufferedEvent(Ctx, const Key32& hash, ByteView plaintext, Time server_time) {
  // A plain insert with no conflict clause: a repeated hash is not turned into an update of the
  // earlier row. The insert time comes from Now() and decides when DeleteOldBufferedHashes removes
  // the row.
  return db_->Exec(
      "INSERT INTO quillwork_event_buffer (our_jid, ciphertext_hash, plaintext, server_timestamp, "
      "insert_timestamp) VALUES ($1, $2, $3, $4, $5)",
      jid_, ByteView(hash), plaintext, UnixSeconds(server_time), UnixMillis(Now()));
}

Error SQLStore::DoDecryptionTxn(Ctx ctx, const std::function<Error(Ctx)>& fn) {
  // The context is tested once, before the transaction opens; after that it is up to `fn`, which
  // receives the same context.
  if (Error err = ctx.Err()) return err;
  // Every statement of `fn` joins the open transaction; `fn` runs to the end
  // without waiting, so nothing else on the connection slips in.
  return db_->Transaction([&] { return fn(ctx); });
}

Error SQLStore::ClearBufferedEventPlaintext(Ctx, const Key32& hash) {
  // An update that matches no row still succeeds, so clearing an unknown hash is harmless.
  return db_->Exec(
      "UPDATE quillwork_event_buffer SET plaintext=NULL WHERE our_jid=$1 AND ciphertext_hash=$2",
      jid_, ByteView(hash));
}

Error SQLStore::DeleteOldBufferedHashes(Ctx) {
  // The insert time is compared in milliseconds, as it was written. A row inserted exactly 14 days
  // ago is kept, because the comparison is strict.
  return db_->Exec("DELETE FROM quillwork_event_buffer WHERE insert_timestamp<$1",
                   UnixMillis(Now() - kEventBufferAge));
}

// --- retry buffer ---

Error SQLStore::AddOutgoingEvent(Ctx, const JID& chat, std::string_view id, std::string_view format,
                                 ByteView plaintext) {
  // Adding the same message again replaces its format and plaintext and renews the timestamp,
  // which restarts its 7 days in the buffer.
  return db_->Exec(
      "INSERT INTO quillwork_retry_buffer (our_jid, chat_jid, message_id, format, plaintext, "
      "timestamp) VALUES ($1, $2, $3, $4, $5, $6) "
      "ON CONFLICT (our_jid, chat_jid, message_id) DO UPDATE "
      "SET format=excluded.format, plaintext=excluded.plaintext, timestamp=excluded.timestamp",
      jid_, chat.String(), id, format, plaintext, UnixMillis(Now()));
}

Result<OutgoingEvent> SQLStore::GetOutgoingEvent(Ctx, const JID& chat, const JID& alt_chat,
                                                 std::string_view id) {
  // The chat JIDs are used in full, without ToNonAD, as in AddOutgoingEvent; the caller must pass
  // the same form it stored. If rows exist under both JIDs, the query sets no preference between
  // them.
  const std::string chat_text = chat.String();
  const std::string alt_text = alt_chat.String();
  RW_TRY(Stmt stmt,
         db_->Query("SELECT format, plaintext FROM quillwork_retry_buffer "
                    "WHERE our_jid=$1 AND chat_jid IN ($2, $3) AND message_id=$4 LIMIT 1",
                    jid_, chat_text, alt_text, id),
         "query outgoing event");
  Result<bool> row = stmt.Step();
  if (!row) return Unexpected(row.error());
  if (!*row) return Unexpected(kErrOutgoingEventNotFound);
  // The format text and the plaintext are copied out, since the statement ends with this call.
  return OutgoingEvent{std::string(stmt.Text(0)), Copy(stmt.Blob(1))};
}

Error SQLStore::DeleteOldOutgoingEvents(Ctx) {
  // Uses the same millisecond clock as AddOutgoingEvent and is limited to this device's rows.
  return db_->Exec("DELETE FROM quillwork_retry_buffer WHERE our_jid=$1 AND timestamp<$2", jid_,
                   UnixMillis(Now() - kRetryBufferAge));
}

}  // namespace rw::client::store::sqlstore
