// Batched session writes and reads of the SQL store against bare SQLite doing the
// same rows in one transaction, on the same file in the same run. The sessions
// are 1000 rows of about 3 KB, the size of a stored session record with a few
// receiver chains.
//
// Reads that return owned copies are sensitive to how glibc hands the freed
// 3 MB back to the kernel between rounds; MALLOC_TRIM_THRESHOLD_=268435456
// takes the allocator out of the figures. BareSelectFreshCopies is the fair
// reference for GetManySessions, BareSelect for IterateSessions.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/store/sqlstore/db.h"
#include "client/store/sqlstore/sql_store.h"
#include "client/store/sqlstore/upgrade.h"

namespace {

using namespace rw;
using namespace rw::client::store::sqlstore;

// Times writing and reading a thousand sessions through SQLStore and through plain SQLite
// statements on the same database. One Fixture, built on first use, creates a temporary database,
// applies the schema and generates the sessions in memory. The insert benchmarks put those rows
// into the table and the read benchmarks fetch them by address, so a write has to run before any
// read. Unexpected results abort the process instead of yielding a figure.
constexpr int kSessions = 1000;
constexpr std::size_t kSessionSize = 3000;
constexpr const char* kOurJID = "1000:1@s.whatsapp.net";

struct Fixture {
  std::string dir;
  std::shared_ptr<DB> db;
  std::unique_ptr<SQLStore> store;
  // The map feeds the writes and the vector the reads. All numbers in the addresses have nine
  // digits, so the map's text order is also the order of the vector.
  std::map<std::string, Bytes> sessions;
  std::vector<std::string> addresses;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rw-store-bench-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so tmpl must be a writable string and holds
    // the real directory name afterwards.
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    db = *DB::Open(dir + "/bench.db");
    // The sidecar's pragmas.
    if (db->ExecScript("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; "
                       "PRAGMA synchronous = NORMAL; PRAGMA busy_timeout = 5000")) {
      std::abort();
    }
    // The upgrade creates the tables, so it has to come before the device row is inserted.
    if (StoreUpgrades().Upgrade(Ctx::Background(), *db, kVersionTable, *NoopLogger())) std::abort();
    // The device row for kOurJID, under which all the sessions are stored, goes in before any of
    // them, as foreign keys are enforced. Filler blobs are enough for its key columns.
    if (db->Exec("INSERT INTO quillwork_device (jid, registration_id, noise_key, identity_key, "
                 "signed_pre_key, signed_pre_key_id, signed_pre_key_sig, adv_key, adv_details, "
                 "adv_account_sig, adv_account_sig_key, adv_device_sig) VALUES ($1, 1, zeroblob(32), "
                 "zeroblob(32), zeroblob(32), 1, zeroblob(64), zeroblob(32), x'00', zeroblob(64), "
                 "zeroblob(32), zeroblob(64))",
                 kOurJID)) {
      std::abort();
    }
    store = std::make_unique<SQLStore>(db, kOurJID, nullptr);
    // A fixed seed gives the same session bytes in every run.
    std::mt19937 rng(42);
    for (int i = 0; i < kSessions; ++i) {
      Bytes session(kSessionSize);
      for (auto& b : session) b = static_cast<std::uint8_t>(rng());
      // The step of 7 keeps every address distinct, so no emplace is dropped: i = 5 gives
      // 100000035_1:1 and i = 999 gives 100006993_1:3.
      std::string address = fmt::format("{}_1:{}", 100000000 + i * 7, i % 4);
      addresses.push_back(address);
      sessions.emplace(address, std::move(session));
    }
  }
  ~Fixture() {
    // The store is released before the DB it was built on, and both before their directory is
    // deleted.
    store.reset();
    db.reset();
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    std::filesystem::remove_all(dir, ec);
  }
};

// The static is built on the first call and shared by all benchmarks, so rows written by one are
// there for the next. Callers fetch it before their loop, which keeps the setup untimed.
Fixture& F() {
  static Fixture f;
  return f;
}

void Check(int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) std::abort();
}

void BM_BareInsert(benchmark::State& state) {
  Fixture& f = F();
  sqlite3* h = f.db->Handle();
  sqlite3_stmt* stmt = nullptr;
  // Only the first write of an address inserts; later rounds take the conflict branch and
  // overwrite the same 1000 rows, so the table does not grow with the iteration count.
  Check(sqlite3_prepare_v2(h,
                           "INSERT INTO quillwork_sessions (our_jid, their_id, session) VALUES (?1, ?2, ?3) "
                           "ON CONFLICT (our_jid, their_id) DO UPDATE SET session=excluded.session",
                           -1, &stmt, nullptr));
  for (auto _ : state) {
    // Without an explicit transaction each step would commit on its own, and the figure would
    // measure 1000 commits.
    Check(sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr));
    for (const auto& [address, data] : f.sessions) {
      sqlite3_bind_text(stmt, 1, kOurJID, -1, SQLITE_STATIC);
      // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so the bound data must
      // stay put until the step is done; the fixture's map is not changed meanwhile.
      sqlite3_bind_text(stmt, 2, address.data(), static_cast<int>(address.size()), SQLITE_STATIC);
      sqlite3_bind_blob(stmt, 3, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
      Check(sqlite3_step(stmt));
      // A stepped statement has to be reset before new values can be bound to it.
      sqlite3_reset(stmt);
    }
    Check(sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr));
  }
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(state.iterations() * kSessions);
}

void BM_PutManySessions(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    if (f.store->PutManySessions(Ctx::Background(), f.sessions)) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}

// `fresh`: each round hands out newly allocated copies, as a store read must;
// otherwise the copies reuse the previous round's buffers.
void BareSelect(benchmark::State& state, bool fresh) {
  Fixture& f = F();
  sqlite3* h = f.db->Handle();
  sqlite3_stmt* stmt = nullptr;
  Check(sqlite3_prepare_v2(h, "SELECT session FROM quillwork_sessions WHERE our_jid=?1 AND their_id=?2",
                           -1, &stmt, nullptr));
  std::vector<Bytes> out(kSessions);
  for (auto _ : state) {
    // Dropping the old vector frees its buffers, so each assign below must allocate. Otherwise
    // assign reuses the capacity, as every blob is 3000 bytes. Both the freeing and the allocating
    // are timed.
    if (fresh) out = std::vector<Bytes>(kSessions);
    Check(sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr));
    for (int i = 0; i < kSessions; ++i) {
      const std::string& address = f.addresses[i];
      sqlite3_bind_text(stmt, 1, kOurJID, -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 2, address.data(), static_cast<int>(address.size()), SQLITE_STATIC);
      if (sqlite3_step(stmt) != SQLITE_ROW) std::abort();
      auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 0));
      // The blob pointer is valid only until the statement is stepped again or reset, so the copy
      // comes first.
      out[i].assign(data, data + sqlite3_column_bytes(stmt, 0));
      sqlite3_reset(stmt);
    }
    Check(sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr));
    benchmark::DoNotOptimize(out.data());
  }
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(state.iterations() * kSessions);
}

void BM_BareSelect(benchmark::State& state) { BareSelect(state, false); }
void BM_BareSelectFreshCopies(benchmark::State& state) { BareSelect(state, true); }

void BM_GetManySessions(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto got = f.store->GetManySessions(Ctx::Background(), f.addresses);
    // Checks the number of sessions returned, not their bytes.
    if (!got || got->size() != kSessions) std::abort();
    benchmark::DoNotOptimize(got->begin()->second);
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}

void BM_IterateSessions(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    std::size_t total = 0;
    Error err = f.store->IterateSessions(Ctx::Background(), f.addresses,
                                         [&](std::string_view, ByteView data) {
                                           // Adds up sizes without copying the data. The sum must
                                           // reach 1000 * 3000 = 3,000,000, so a missing or
                                           // shortened session aborts.
                                           total += data.size();
                                           return Error();
                                         });
    if (err || total != kSessions * kSessionSize) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}

// Benchmarks run in the order they are registered, so the two writers stay ahead of the reads,
// which abort when rows are missing.
BENCHMARK(BM_BareInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutManySessions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSelect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSelectFreshCopies)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetManySessions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IterateSessions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
