// The LID map: look-ups from its cache and from SQLite (a cold cache), and a
// batch put of 10,000 pairs, each next to bare SQLite statements doing the same
// work in the same run.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "client/store/sqlstore/container.h"
#include "client/store/sqlstore/db.h"
#include "client/store/sqlstore/lid_map.h"
#include "client/types/jid.h"

namespace {

using namespace rw;
using namespace rw::client;
using namespace rw::client::store;
using namespace rw::client::store::sqlstore;

// Times look-ups and batch writes of phone-number/LID pairs against one temporary SQLite database.
// The first benchmark to run builds that database through a process-wide fixture, and the later
// ones reuse it, so state carries over between them. Each map benchmark creates its own
// CachedLIDMap over the shared connection, which lets it choose between a warm and an empty cache.
// The put benchmarks empty the table and write the same pairs back, so they leave the rows that
// look-ups expect.
constexpr int kPairs = 10000;

// Pn and Lid are pure functions of the index, so any benchmark can rebuild a stored pair: index 3
// gives "4915100000003" and "100000000000021".
std::string Pn(int i) { return std::to_string(4915100000000LL + i); }
std::string Lid(int i) { return std::to_string(100000000000000LL + i * 7); }

std::vector<LIDMapping> Mappings(int offset) {
  std::vector<LIDMapping> out;
  out.reserve(kPairs);
  for (int i = 0; i < kPairs; ++i) {
    out.push_back({NewJID(Lid(offset + i), kLidServer), NewJID(Pn(offset + i), kPhoneServer)});
  }
  return out;
}

// A fresh, upgraded database with the first kPairs pairs stored.
struct Fixture {
  std::string path;
  std::shared_ptr<DB> db;
  std::shared_ptr<Container> container;

  Fixture() {
    path = (std::filesystem::temp_directory_path() / ("rw-lid-bench-" + std::to_string(::getpid()) + ".db")).string();
    // A file left under the same process id would bring old rows into the run, so it goes before
    // the open.
    std::filesystem::remove(path);
    db = *DB::Open(path);
    for (const char* p : {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL"}) {
      if (db->Exec(p)) std::abort();
    }
    container = Container::NewWithDB(db, "sqlite3", nullptr);
    if (container->Upgrade(Ctx::Background())) std::abort();
    auto all = Mappings(0);
    if (container->LIDMap()->PutManyLIDMappings(Ctx::Background(), all)) std::abort();
  }
  // Both handles are closed before the files go. WAL mode can leave the -wal and -shm companions
  // beside the database, hence three removals.
  ~Fixture() {
    container->Close();
    db->Close();
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
  }
};

// Built on the first call and destroyed at program exit, so the cost of filling the table is paid
// once.
Fixture& Shared() {
  static Fixture f;
  return f;
}

// The fixed seed gives the same look-up order in each run. Numbers may repeat, but all lie below
// kPairs and so have a stored row.
std::vector<JID> Queries() {
  std::vector<JID> q;
  std::mt19937 rng(7);
  for (int i = 0; i < 4096; ++i) q.push_back(NewJID(Pn(static_cast<int>(rng() % kPairs)), kPhoneServer));
  return q;
}

void BM_LookupCached(benchmark::State& state) {
  Fixture& f = Shared();
  auto queries = Queries();
  CachedLIDMap map(f.db, nullptr);
  for (const JID& q : queries) (void)map.GetLIDForPN(Ctx::Background(), q);  // warm
  std::size_t i = 0;
  Ctx ctx = Ctx::Background();
  for (auto _ : state) {
    // The mask wraps the index without a division; it works because Queries returns 4096 entries,
    // a power of two.
    benchmark::DoNotOptimize(map.GetLIDForPN(ctx, queries[i++ & 4095]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupCached);

// Every look-up misses: a new map (empty cache) for each batch of distinct users.
void BM_LookupCold(benchmark::State& state) {
  Fixture& f = Shared();
  Ctx ctx = Ctx::Background();
  std::vector<JID> all;
  for (int i = 0; i < kPairs; ++i) all.push_back(NewJID(Pn(i), kPhoneServer));
  std::unique_ptr<CachedLIDMap> map;
  // Starting at the end makes the first iteration create the map before it is used.
  std::size_t i = kPairs;
  for (auto _ : state) {
    if (i == kPairs) {
      state.PauseTiming();
      // Replacing the map here also destroys the old one while the clock is stopped.
      map = std::make_unique<CachedLIDMap>(f.db, nullptr);
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(map->GetLIDForPN(ctx, all[i++]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupCold);

// The bare reference: one prepared SELECT by phone number per look-up.
void BM_LookupBareSQLite(benchmark::State& state) {
  Fixture& f = Shared();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(f.db->Handle(), "SELECT lid FROM quillwork_lid_map WHERE pn=?1", -1, &stmt, nullptr);
  auto queries = Queries();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& pn = queries[i++ & 4095].user;
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying; the text lives in queries,
    // which outlasts the step.
    sqlite3_bind_text(stmt, 1, pn.data(), static_cast<int>(pn.size()), SQLITE_STATIC);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      // The column pointer is valid only until the reset below, so the text is copied out first.
      benchmark::DoNotOptimize(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))));
    }
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupBareSQLite);

void ClearTable(DB& db) {
  if (db.Exec("DELETE FROM quillwork_lid_map")) std::abort();
}

void BM_PutBatch10k(benchmark::State& state) {
  Fixture& f = Shared();
  auto batch = Mappings(0);
  for (auto _ : state) {
    state.PauseTiming();
    // Without the clearing, the second iteration would meet rows that already exist and measure a
    // different path.
    ClearTable(*f.db);
    CachedLIDMap map(f.db, nullptr);
    state.ResumeTiming();
    if (map.PutManyLIDMappings(Ctx::Background(), batch)) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
}
BENCHMARK(BM_PutBatch10k)->Unit(benchmark::kMillisecond);

// The bare reference: the same two statements per pair (drop a conflicting
// phone number, then upsert), prepared once, in one transaction.
void BM_PutBatch10kBareSQLite(benchmark::State& state) {
  Fixture& f = Shared();
  sqlite3* h = f.db->Handle();
  sqlite3_stmt *del = nullptr, *ins = nullptr;
  sqlite3_prepare_v2(h, "DELETE FROM quillwork_lid_map WHERE (lid<>?1 AND pn=?2)", -1, &del, nullptr);
  sqlite3_prepare_v2(h,
                     "INSERT INTO quillwork_lid_map (lid, pn) VALUES (?1, ?2) ON CONFLICT (lid) DO UPDATE "
                     "SET pn=excluded.pn WHERE quillwork_lid_map.pn<>excluded.pn",
                     -1, &ins, nullptr);
  auto batch = Mappings(0);
  for (auto _ : state) {
    state.PauseTiming();
    ClearTable(*f.db);
    state.ResumeTiming();
    // One explicit transaction spares a commit for each of the 20,000 statements.
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    for (const LIDMapping& m : batch) {
      // Both statements take the LID as ?1 and the phone number as ?2, so one pair of binds serves
      // both. The delete must come first: it removes a row that holds this number under another
      // LID before the upsert writes the new one.
      for (sqlite3_stmt* s : {del, ins}) {
        sqlite3_bind_text(s, 1, m.lid.user.data(), static_cast<int>(m.lid.user.size()), SQLITE_STATIC);
        sqlite3_bind_text(s, 2, m.pn.user.data(), static_cast<int>(m.pn.user.size()), SQLITE_STATIC);
        sqlite3_step(s);
        sqlite3_reset(s);
      }
    }
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(del);
  sqlite3_finalize(ins);
  state.SetItemsProcessed(state.iterations() * kPairs);
}
BENCHMARK(BM_PutBatch10kBareSQLite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
