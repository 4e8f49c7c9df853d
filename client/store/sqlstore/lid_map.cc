/*
 * Translates between phone-number users and LID users, with one in-memory map per direction in
 * front of a database table. A look-up checks the server, then the cache, then the table, and
 * records what it found in both directions. Writes replace the table row inside a transaction and
 * update the caches through the same RecordPair. Caches and table hold user parts only, so the
 * device is carried over from the JID that was asked about.
 */
#include "client/store/sqlstore/lid_map.h"

#include <set>

#include <fmt/format.h>

namespace rw::client::store::sqlstore {

// A null logger becomes a no-op one, so the methods can log without checking the pointer.
CachedLIDMap::CachedLIDMap(std::shared_ptr<DB> db, std::shared_ptr<Logger> log)
    : db_(std::move(db)), log_(log ? std::move(log) : NoopLogger()) {}

// Sets key to value in cache, where reverse is the map of the other direction. Only a new key can
// push an entry out: at 65536 entries a new key removes one and takes its place, while updating a
// known key removes nothing. Neither key nor value may refer into the maps, since the eviction can
// destroy the string before the last line copies it.
void CachedLIDMap::CachePut(std::unordered_map<std::string, std::string>& cache,
                            std::unordered_map<std::string, std::string>& reverse,
                            const std::string& key, const std::string& value) {
  auto it = cache.find(key);
  if (it == cache.end() && cache.size() >= kLIDCacheSize) {
    // Push out an arbitrary entry, and its mirror image when it has one.
    auto victim = cache.begin();
    // An empty value marks a known absence, which has no mirror entry to remove.
    if (!victim->second.empty()) {
      auto back = reverse.find(victim->second);
      if (back != reverse.end() && back->second == victim->first) reverse.erase(back);
    }
    // Erased only now, because the search for the mirror entry reads the victim's strings.
    cache.erase(victim);
  }
  cache[key] = value;
}

// Keeps the two caches mirror images when a pair changes. With L1 and 5 cached, recording L2 and 5
// finds L1 as the old LID of 5 and erases L1 from lid_to_pn_, then stores 5 to L2 and L2 to 5.
// Without the erase, a look-up of L1 would go on answering 5.
void CachedLIDMap::RecordPair(const std::string& lid, const std::string& pn) {
  auto old_lid = pn_to_lid_.find(pn);
  if (old_lid != pn_to_lid_.end() && !old_lid->second.empty() && old_lid->second != lid) {
    auto back = lid_to_pn_.find(old_lid->second);
    if (back != lid_to_pn_.end() && back->second == pn) lid_to_pn_.erase(back);
  }
  // The same for a LID that moves to another phone number. The old number's entry is erased rather
  // than set empty, so its next look-up asks the database.
  auto old_pn = lid_to_pn_.find(lid);
  if (old_pn != lid_to_pn_.end() && !old_pn->second.empty() && old_pn->second != pn) {
    auto back = pn_to_lid_.find(old_pn->second);
    if (back != pn_to_lid_.end() && back->second == lid) pn_to_lid_.erase(back);
  }
  CachePut(pn_to_lid_, lid_to_pn_, pn, lid);
  CachePut(lid_to_pn_, pn_to_lid_, lid, pn);
}

namespace {

struct Direction {
  std::string_view from_server;
  std::string_view to_server;
  std::string_view query;
  // A format string whose single {} takes the offending JID; it is filled in at run time.
  std::string_view bad_call;
};

constexpr Direction kPNToLID = {kPhoneServer, kLidServer,
                                "SELECT lid FROM quillwork_lid_map WHERE pn=$1",
                                "invalid GetLIDForPN call with non-PN JID {}"};
constexpr Direction kLIDToPN = {kLidServer, kPhoneServer,
                                "SELECT pn FROM quillwork_lid_map WHERE lid=$1",
                                "invalid GetPNForLID call with non-LID JID {}"};

JID Counterpart(const JID& from, const std::string& user, std::string_view server) {
  JID out = NewJID(user, server);
  // Asking for device 7 of user 111, stored with LID 999, gives device 7 of 999.
  out.device = from.device;
  return out;
}

}  // namespace

Result<JID> CachedLIDMap::GetLIDForPN(Ctx, const JID& pn) {
  // Caches and table are keyed by user alone, so a JID of another server with the same user part
  // would otherwise find a stranger's entry.
  if (pn.server != kPhoneServer) {
    return Unexpected(Error::New(fmt::format(fmt::runtime(kPNToLID.bad_call), pn.String())));
  }
  {
    auto it = pn_to_lid_.find(pn.user);
    if (it != pn_to_lid_.end()) {
      // A cached empty string answers with the empty JID, without a query.
      return it->second.empty() ? JID{} : Counterpart(pn, it->second, kLidServer);
    }
  }
  std::string lid;
  {
    RW_TRY(Stmt stmt, db_->Query(kPNToLID.query, pn.user), "query LID");
    RW_TRY(bool row, stmt.Step(), "query LID");
    // Text returns a view that ends with the statement at the close of this block, hence the copy
    // into lid.
    if (row) lid = stmt.Text(0);
  }
  if (lid.empty()) {
    // Remembers that the table has no LID for this number. RecordPair overwrites the entry once a
    // mapping is stored or read.
    if (!pn_to_lid_.contains(pn.user)) CachePut(pn_to_lid_, lid_to_pn_, pn.user, "");
    return JID{};
  }
  RecordPair(lid, pn.user);
  return Counterpart(pn, lid, kLidServer);
}

// Mirrors GetLIDForPN with the roles of the two caches swapped, including the cached empty answer
// for a LID without a phone number.
Result<JID> CachedLIDMap::GetPNForLID(Ctx, const JID& lid) {
  if (lid.server != kLidServer) {
    return Unexpected(Error::New(fmt::format(fmt::runtime(kLIDToPN.bad_call), lid.String())));
  }
  {
    auto it = lid_to_pn_.find(lid.user);
    if (it != lid_to_pn_.end()) {
      return it->second.empty() ? JID{} : Counterpart(lid, it->second, kPhoneServer);
    }
  }
  std::string pn;
  {
    RW_TRY(Stmt stmt, db_->Query(kLIDToPN.query, lid.user), "query phone number");
    RW_TRY(bool row, stmt.Step(), "query phone number");
    if (row) pn = stmt.Text(0);
  }
  if (pn.empty()) {
    if (!lid_to_pn_.contains(lid.user)) CachePut(lid_to_pn_, pn_to_lid_, lid.user, "");
    return JID{};
  }
  RecordPair(lid.user, pn);
  return Counterpart(lid, pn, kPhoneServer);
}

Result<std::unordered_map<JID, JID>> CachedLIDMap::GetManyLIDsForPNs(Ctx, std::span<const JID> pns) {
  std::unordered_map<JID, JID> out;
  if (pns.empty()) return out;
  // Copies the whole JID and replaces only user and server, so each requested device gets its own
  // LID JID.
  auto mapped = [](const JID& pn, const std::string& lid) {
    JID copy = pn;
    copy.user = lid;
    copy.server = std::string(kLidServer);
    return copy;
  };
  // A set, so several devices of one user take one placeholder. Devices 1 and 2 of user 1 plus
  // user 3 give IN ($1,$2). A user cached as having no LID lands here too and is asked for again.
  std::set<std::string> missing;
  {
    for (const JID& pn : pns) {
      if (pn.server != kPhoneServer) continue;
      auto it = pn_to_lid_.find(pn.user);
      if (it != pn_to_lid_.end() && !it->second.empty()) {
        out[pn] = mapped(pn, it->second);
      } else {
        missing.insert(pn.user);
      }
    }
  }
  if (missing.empty()) return out;
  std::string sql = "SELECT lid, pn FROM quillwork_lid_map WHERE pn IN (";
  std::vector<std::string> users(missing.begin(), missing.end());
  for (std::size_t i = 0; i < users.size(); ++i) {
    fmt::format_to(std::back_inserter(sql), "{}${}", i == 0 ? "" : ",", i + 1);
  }
  sql.push_back(')');
  Result<Stmt> stmt = db_->Prepare(sql);
  if (!stmt) return Unexpected(stmt.error());
  // Bind keeps a view of each string, so users must stay unchanged until the last Step.
  for (std::size_t i = 0; i < users.size(); ++i) stmt->Bind(static_cast<int>(i + 1), users[i]);
  while (true) {
    Result<bool> row = stmt->Step();
    // The rows read so far stay in the caches; the caller gets the error.
    if (!row) return Unexpected(row.error());
    if (!*row) break;
    std::string lid(stmt->Text(0));
    std::string pn(stmt->Text(1));
    RecordPair(lid, pn);
    // One row can answer several requested JIDs, one for each device of that phone user.
    for (const JID& requested : pns) {
      if (requested.server == kPhoneServer && requested.user == pn) out[requested] = mapped(requested, lid);
    }
  }
  return out;
}

// Makes lid and pn each other's only partner in the table. With the row L1/5 present, storing L2/5
// first deletes L1 and then inserts L2; storing L1/6 deletes nothing of L1 and updates its row to
// 6. Callers run it inside Transaction, so that the delete and the insert take effect together.
Error CachedLIDMap::StorePair(const std::string& lid, const std::string& pn) {
  if (Error err = db_->Exec("DELETE FROM quillwork_lid_map WHERE (lid<>$1 AND pn=$2)", lid, pn)) {
    return err;
  }
  if (Error err = db_->Exec(
          "INSERT INTO quillwork_lid_map (lid, pn)\n"
          "VALUES ($1, $2)\n"
          "ON CONFLICT (lid) DO UPDATE SET pn=excluded.pn WHERE quillwork_lid_map.pn<>excluded.pn",
          lid, pn)) {
    return err;
  }
  RecordPair(lid, pn);
  return {};
}

Error CachedLIDMap::PutLIDMapping(Ctx, const JID& lid, const JID& pn) {
  if (lid.server != kLidServer || pn.server != kPhoneServer) {
    return Error::New(fmt::format("invalid PutLIDMapping call {}/{}", lid.String(), pn.String()));
  }
  auto it = pn_to_lid_.find(pn.user);
  // A pair that is already cached needs no write, so this path runs no SQL at all.
  if (it != pn_to_lid_.end() && it->second == lid.user) return {};
  return db_->Transaction([&] { return StorePair(lid.user, pn.user); });
}

Error CachedLIDMap::PutManyLIDMappings(Ctx, std::span<const LIDMapping> mappings) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::set<std::pair<JID, JID>> seen_jids;
  for (const LIDMapping& m : mappings) {
    if (m.lid.server != kLidServer || m.pn.server != kPhoneServer) {
      log_->Debugf("Ignoring invalid entry in PutManyLIDMappings entry_lid={} entry_pn={}",
                   m.lid.String(), m.pn.String());
      continue;
    }
    auto it = pn_to_lid_.find(m.pn.user);
    if (it != pn_to_lid_.end() && it->second == m.lid.user) continue;
    // Compares full JIDs, so pairs that differ only in device both pass. The second one then finds
    // its row already in place and changes nothing.
    if (!seen_jids.insert({m.lid, m.pn}).second) continue;
    pairs.emplace_back(m.lid.user, m.pn.user);
  }
  if (pairs.empty()) return {};
  // The first pair that fails ends the loop, and its error rolls back the rows of the whole batch.
  return db_->Transaction([&]() -> Error {
    for (const auto& [lid, pn] : pairs) {
      if (Error err = StorePair(lid, pn)) return err;
    }
    return {};
  });
}

}  // namespace rw::client::store::sqlstore
