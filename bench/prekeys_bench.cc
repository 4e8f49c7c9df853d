// The first prekey upload of a new device (812 keys generated and stored in
// one transaction, the signed prekey, the upload stanza built and encoded)
// next to what it cannot avoid, measured in the same run: 812 bare key
// generations and 812 bare inserts of the same rows in one transaction.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "client/binary/encoder.h"
#include "client/messaging/prekey_nodes.h"
#include "client/store/sqlstore/container.h"
#include "client/store/sqlstore/db.h"
#include "client/types/jid.h"

namespace {

using namespace rw;
using namespace rw::client;
using namespace rw::client::store::sqlstore;

// Compares a first prekey upload with its raw key and insert costs on a temporary SQLite file. One
// fixture, built on first use and shared by the two database benchmarks, holds the open store and
// a saved device. Both empty the prekey table with the timer paused before each round, so every
// round starts from no stored keys. The third benchmark generates keys alone and never touches the
// database.
constexpr int kKeys = kInitialPreKeyCount;

// A true Error means failure. Aborting ends the run at once, so no figures are reported for work
// that did not complete.
void Check(const rw::Error& err, const char* what) {
  if (!err) return;
  std::fprintf(stderr, "%s: %s\n", what, err.Text().c_str());
  std::abort();
}


struct Fixture {
  std::string path;
  std::shared_ptr<DB> db;
  std::shared_ptr<Container> container;
  std::shared_ptr<store::Device> device;

  Fixture() {
    // The process id in the name keeps concurrent runs from sharing a database file.
    path = (std::filesystem::temp_directory_path() / ("rw-prekeys-bench-" + std::to_string(::getpid()) + ".db")).string();
    std::filesystem::remove(path);
    db = *DB::Open(path);
    // SQLite keeps foreign_keys and synchronous per connection, so they are set on this handle
    // before any work.
    for (const char* p : {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL"}) {
      Check(db->Exec(p), p);
    }
    container = Container::NewWithDB(db, "sqlite3", nullptr);
    Check(container->Upgrade(Ctx::Background()), "upgrade");
    device = container->NewDevice();
    // The bare insert benchmark dereferences this id to fill its jid column.
    device->id = *ParseJID("5511999:7@s.whatsapp.net");
    device->account = store::SignedDeviceIdentity{.details = Bytes{1},
                                                   .account_signature_key = Bytes(32, 1),
                                                   .account_signature = Bytes(64, 2),
                                                   .device_signature = Bytes(64, 3)};
    Check(device->Save(Ctx::Background()), "save device");
  }
  // Both handles close before the files go. In WAL mode SQLite keeps -wal and -shm files beside
  // the database; removing one that is already gone is no error.
  ~Fixture() {
    container->Close();
    db->Close();
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
  }
  void Clear() {
    Check(db->Exec("DELETE FROM quillwork_pre_keys"), "clear");
  }
};

// Callers fetch the fixture ahead of their timing loop, which keeps schema creation and the device
// save out of the figures.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_FirstUpload(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    state.PauseTiming();
    f.Clear();
    state.ResumeTiming();
    auto stored = f.device->pre_keys->StoreNewPreKeys(Ctx::Background(), keys::NewKeyPairs(kKeys));
    // error() is read only on failure; on success the stored keys go into the stanza below.
    if (!stored) Check(stored.error(), "generate");
    binary::Node iq{"iq",
                    {{"id", "1"}, {"xmlns", "encrypt"}, {"type", "set"}, {"to", kServerAddress}},
                    PreKeyUploadContent(f.device->registration_id, f.device->identity_key.pub, *stored,
                                        f.device->signed_pre_key)};
    Bytes wire = binary::Marshal(iq);
    // Nothing reads the encoded bytes, so this stops the compiler from dropping the work.
    benchmark::DoNotOptimize(wire);
  }
}
BENCHMARK(BM_FirstUpload)->Unit(benchmark::kMillisecond);

// The floor: the same key generations and the same rows, nothing else.
void BM_BareKeysAndInserts(benchmark::State& state) {
  Fixture& f = F();
  const std::string jid = f.device->id->String();
  for (auto _ : state) {
    state.PauseTiming();
    f.Clear();
    state.ResumeTiming();
    Error err = f.db->Transaction([&]() -> Error {
      // Ids run from 1 to kKeys in every round, reusing the same values because Clear removed the
      // previous rows.
      for (int i = 1; i <= kKeys; ++i) {
        keys::KeyPair pair = keys::NewKeyPair();
        if (Error e = f.db->Exec("INSERT INTO quillwork_pre_keys (jid, key_id, key, uploaded) VALUES ($1, $2, $3, $4)",
                                 jid, i, ByteView(pair.priv), false)) {
          return e;
        }
      }
      return {};
    });
    Check(err, "bare inserts");
  }
}
BENCHMARK(BM_BareKeysAndInserts)->Unit(benchmark::kMillisecond);

// Subtracting this time from BM_BareKeysAndInserts gives roughly the share of the inserts and
// their commit.
void BM_BareKeysOnly(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kKeys; ++i) {
      keys::KeyPair pair = keys::NewKeyPair();
      benchmark::DoNotOptimize(pair);
    }
  }
}
BENCHMARK(BM_BareKeysOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
