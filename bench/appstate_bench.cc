// Decoding and verifying a 10,000-record app-state snapshot (its blob already
// downloaded) through Processor::DecodePatches into the SQL store, against the
// bare primitive work it has to do, measured in the same run so that the ratio
// survives a noisy machine:
//   BM_DecodeSnapshot    parse the blob, update and check the LTHash and the
//                        snapshot MAC, check each record's value MAC, decrypt
//                        it, parse it, check its index MAC, parse its index,
//                        and store the version, hash and 10,000 record MACs;
//                        counter `ratio` = its CPU time / BM_BarePrimitives'
//                        work, both timed inside each iteration; `store_ms` is the
//                        share of the SQL writes and `ratio_without_store`
//                        the ratio without them.
//   BM_BarePrimitives    per record: HMAC-SHA512 over the value, AES-256-CBC
//                        decryption, HMAC-SHA256 over the index and one LTHash
//                        add, with HMAC pads and cipher keys prepared once.
//   BM_StoreRecordMACs   the store's share alone: the version and 10,000 MAC
//                        rows, as DecodePatches writes them.
// The store is opened as the sidecar opens it (WAL, synchronous NORMAL).

// The bare HMACs use the low-level SHA-2 interface (deprecated in OpenSSL 3)
// for the cheapest possible per-record HMAC: pads hashed once, copied by value.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "client/appstate/lthash/lthash.h"
#include "client/appstate/patch_list.h"
#include "client/appstate/processor.h"
#include "client/store/sqlstore/db.h"
#include "client/store/sqlstore/sql_store.h"
#include "client/store/sqlstore/upgrade.h"
#include "testing/fakeservice/appstate_builder.h"

namespace rw::client::appstate {
namespace {

// CPU time of the calling thread (user and system): the machine is shared, and
// wall time would charge other processes' turns to whichever side they hit.
struct Clock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<Clock, duration>;
  static time_point now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec));
  }
};

constexpr int kRecords = 10'000;
constexpr const char* kOurJID = "1000:1@s.whatsapp.net";
constexpr const char* kName = "regular_low";

fakeservice::AppStateKey Key() { return {{0x00, 0x00, 0x00, 0x00, 0x2A, 0x17}, Bytes(32, 0x3C)}; }

// Records shaped like an account's contacts, mutes, pins and archives.
std::vector<fakeservice::AppStateRecordSpec> Records() {
  std::vector<fakeservice::AppStateRecordSpec> out(kRecords);
  for (int i = 0; i < kRecords; ++i) {
    fakeservice::AppStateRecordSpec& r = out[i];
    std::string jid = fmt::format("{}@s.whatsapp.net", 491'700'000'000LL + i * 7919);
    r.value.set_timestamp(1'700'000'000'000 + i);
    switch (i % 4) {
      case 0:
        r.index = {"contact", jid};
        r.value.mutable_contactaction()->set_fullname(fmt::format("Contact number {}", i));
        r.value.mutable_contactaction()->set_firstname("Contact");
        break;
      case 1:
        r.index = {"mute", jid};
        r.value.mutable_muteaction()->set_muted(true);
        r.value.mutable_muteaction()->set_muteendtimestamp(1'800'000'000'000);
        break;
      case 2:
        r.index = {"pin_v1", jid};
        r.value.mutable_pinaction()->set_pinned(true);
        break;
      default:
        r.index = {"archive", jid};
        r.value.mutable_archivechataction()->set_archived(true);
        break;
    }
  }
  return out;
}

// The SQL store, timing the calls that DecodePatches makes.
class TimedAppStateStore : public store::AppStateStore {
 public:
  explicit TimedAppStateStore(std::shared_ptr<store::AppStateStore> inner)
      : inner_(std::move(inner)) {}

  Error PutAppStateVersion(Ctx ctx, std::string_view name, std::uint64_t version,
                           const store::AppStateHash& hash) override {
    return Timed([&] { return inner_->PutAppStateVersion(ctx, name, version, hash); });
  }
  Result<std::pair<std::uint64_t, store::AppStateHash>> GetAppStateVersion(
      Ctx ctx, std::string_view name) override {
    return inner_->GetAppStateVersion(ctx, name);
  }
  Error DeleteAppStateVersion(Ctx ctx, std::string_view name) override {
    return inner_->DeleteAppStateVersion(ctx, name);
  }
  Error PutAppStateMutationMACs(Ctx ctx, std::string_view name, std::uint64_t version,
                                std::span<const store::AppStateMutationMAC> macs) override {
    return Timed([&] { return inner_->PutAppStateMutationMACs(ctx, name, version, macs); });
  }
  Error DeleteAppStateMutationMACs(Ctx ctx, std::string_view name,
                                   std::span<const Bytes> index_macs) override {
    return Timed([&] { return inner_->DeleteAppStateMutationMACs(ctx, name, index_macs); });
  }
  Result<std::optional<Bytes>> GetAppStateMutationMAC(Ctx ctx, std::string_view name,
                                                      ByteView index_mac) override {
    return inner_->GetAppStateMutationMAC(ctx, name, index_mac);
  }

  Clock::duration spent{};

 private:
  template <class Fn>
  Error Timed(Fn fn) {
    auto t0 = Clock::now();
    Error err = fn();
    spent += Clock::now() - t0;
    return err;
  }
  std::shared_ptr<store::AppStateStore> inner_;
};

struct Fixture {
  std::string dir;
  std::shared_ptr<store::sqlstore::DB> db;
  std::shared_ptr<store::sqlstore::SQLStore> sql;
  std::shared_ptr<TimedAppStateStore> timed;
  std::shared_ptr<store::Device> device;
  std::unique_ptr<Processor> processor;
  Bytes blob;  // the serialised snapshot, as downloaded
  WAWebProtobufsServerSync::SyncdSnapshot snapshot;
  std::vector<std::string> indexes;  // each record's plaintext index, for the bare work

  Fixture() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "rw-appstate-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    db = *store::sqlstore::DB::Open(dir + "/bench.db");
    // The sidecar's pragmas.
    if (db->ExecScript("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; "
                       "PRAGMA synchronous = NORMAL; PRAGMA busy_timeout = 5000")) {
      std::abort();
    }
    if (store::sqlstore::StoreUpgrades().Upgrade(Ctx::Background(), *db,
                                                 store::sqlstore::kVersionTable, *NoopLogger())) {
      std::abort();
    }
    if (db->Exec("INSERT INTO quillwork_device (jid, registration_id, noise_key, identity_key, "
                 "signed_pre_key, signed_pre_key_id, signed_pre_key_sig, adv_key, adv_details, "
                 "adv_account_sig, adv_account_sig_key, adv_device_sig) VALUES ($1, 1, "
                 "zeroblob(32), zeroblob(32), zeroblob(32), 1, zeroblob(64), zeroblob(32), x'00', "
                 "zeroblob(64), zeroblob(32), zeroblob(64))",
                 kOurJID)) {
      std::abort();
    }
    sql = std::make_shared<store::sqlstore::SQLStore>(db, kOurJID, nullptr);
    if (sql->PutAppStateSyncKey(Ctx::Background(), Key().id, {Key().data, {}, 1})) std::abort();
    device = std::make_shared<store::Device>();
    device->app_state_keys = sql;
    timed = std::make_shared<TimedAppStateStore>(sql);
    device->app_state = timed;
    processor = std::make_unique<Processor>(device, nullptr);

    fakeservice::AppStateCollection server(kName, Key());
    std::vector<fakeservice::AppStateRecordSpec> records = Records();
    server.Patch(records);
    snapshot = server.Snapshot();
    std::string bytes = snapshot.SerializeAsString();
    blob.assign(bytes.begin(), bytes.end());
    for (const auto& r : records) indexes.push_back(fakeservice::AppStateIndexJSON(r.index));
  }
  ~Fixture() {
    processor.reset();
    device.reset();
    sql.reset();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void ResetStore() {
    if (sql->DeleteAppStateVersion(Ctx::Background(), kName)) std::abort();
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

// HMAC with its pads hashed once.
template <class Ctx, std::size_t kBlock, std::size_t kDigest, int (*Init)(Ctx*),
          int (*Update)(Ctx*, const void*, std::size_t), int (*Final)(unsigned char*, Ctx*)>
class Hmac {
 public:
  explicit Hmac(ByteView key) {
    unsigned char pad[kBlock] = {};
    std::memcpy(pad, key.data(), key.size());
    for (auto& b : pad) b ^= 0x36;
    Init(&inner_);
    Update(&inner_, pad, kBlock);
    for (auto& b : pad) b ^= 0x36 ^ 0x5c;
    Init(&outer_);
    Update(&outer_, pad, kBlock);
  }
  void Sum(std::initializer_list<ByteView> parts, unsigned char* out) const {
    Ctx c = inner_;
    for (ByteView p : parts) Update(&c, p.data(), p.size());
    unsigned char digest[kDigest];
    Final(digest, &c);
    Ctx o = outer_;
    Update(&o, digest, kDigest);
    Final(out, &o);
  }

 private:
  Ctx inner_;
  Ctx outer_;
};
using Hmac256 = Hmac<SHA256_CTX, SHA256_CBLOCK, 32, SHA256_Init, SHA256_Update, SHA256_Final>;
using Hmac512 = Hmac<SHA512_CTX, SHA512_CBLOCK, 64, SHA512_Init, SHA512_Update, SHA512_Final>;

// The primitive work of decoding the snapshot, nothing else.
class Bare {
 public:
  Bare()
      : keys_(fakeservice::ExpandAppStateKey(Key())),
        index_(keys_.index),
        value_(keys_.value_mac),
        cipher_(EVP_CIPHER_CTX_new()) {
    EVP_DecryptInit_ex2(cipher_, EVP_aes_256_cbc(), keys_.value_encryption.data(),
                        keys_.value_encryption.data(), nullptr);
  }
  ~Bare() { EVP_CIPHER_CTX_free(cipher_); }

  // Returns a checksum so that nothing is optimised away.
  unsigned Run(const Fixture& f) {
    unsigned sum = 0;
    lthash::Hash hash{};
    Bytes plain(512);
    const std::uint8_t op = 1;
    std::uint8_t length[8] = {0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(keys_.id.size() + 1)};
    for (int i = 0; i < f.snapshot.records_size(); ++i) {
      ByteView blob = AsBytes(f.snapshot.records(i).value().blob());
      ByteView content = blob.first(blob.size() - 32);
      unsigned char mac[64];
      value_.Sum({ByteView(&op, 1), keys_.id, content, ByteView(length, 8)}, mac);
      sum += mac[0];
      int n = 0, tail = 0;
      EVP_DecryptInit_ex2(cipher_, nullptr, nullptr, content.data(), nullptr);
      if (plain.size() < content.size()) plain.resize(content.size());
      EVP_DecryptUpdate(cipher_, plain.data(), &n, content.data() + 16,
                        static_cast<int>(content.size() - 16));
      EVP_DecryptFinal_ex(cipher_, plain.data() + n, &tail);
      sum += plain[0];
      index_.Sum({AsBytes(f.indexes[static_cast<std::size_t>(i)])}, mac);
      sum += mac[0];
      lthash::WAPatchIntegrity().Add(hash, blob.last(32));
    }
    return sum + hash[0];
  }

 private:
  fakeservice::AppStateKeyMaterial keys_;
  Hmac256 index_;
  Hmac512 value_;
  EVP_CIPHER_CTX* cipher_;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_DecodeSnapshot(benchmark::State& state) {
  Fixture& f = F();
  Bare bare;
  double decode_s = 0, bare_s = 0;
  f.timed->spent = {};
  for (auto _ : state) {
    state.PauseTiming();
    f.ResetStore();
    auto b0 = Clock::now();
    benchmark::DoNotOptimize(bare.Run(f));
    bare_s += Seconds(Clock::now() - b0);
    const Result<Bytes> downloaded = f.blob;
    state.ResumeTiming();

    // Timed up to the release of the list and the mutations, which is part of
    // the work: 10,000 records parsed and decoded are 10,000 to free.
    auto t0 = Clock::now();
    bool failed = false;
    {
      PatchList list;
      list.name = kName;
      if (AddDownloadedBlob(list, PendingDownload{}, downloaded)) {
        state.SkipWithError("snapshot blob");
        failed = true;
      } else {
        DecodeResult result =
            f.processor->DecodePatches(Ctx::Background(), list, HashState{}, true);
        if (result.err || result.mutations.size() != kRecords) {
          state.SkipWithError(result.err ? result.err.Text().c_str() : "wrong number of mutations");
          failed = true;
        }
        benchmark::DoNotOptimize(result);
      }
    }
    decode_s += Seconds(Clock::now() - t0);
    if (failed) break;
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  if (bare_s > 0) {
    const double n = static_cast<double>(state.iterations());
    const double store_s = Seconds(f.timed->spent);
    state.counters["ratio"] = decode_s / bare_s;
    state.counters["ratio_without_store"] = (decode_s - store_s) / bare_s;
    state.counters["bare_ms"] = 1e3 * bare_s / n;
    state.counters["store_ms"] = 1e3 * store_s / n;
  }
}
BENCHMARK(BM_DecodeSnapshot)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_BarePrimitives(benchmark::State& state) {
  Fixture& f = F();
  Bare bare;
  for (auto _ : state) benchmark::DoNotOptimize(bare.Run(f));
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_BarePrimitives)->Unit(benchmark::kMillisecond);

void BM_StoreRecordMACs(benchmark::State& state) {
  Fixture& f = F();
  std::vector<store::AppStateMutationMAC> macs;
  for (const auto& r : f.snapshot.records()) {
    ByteView blob = AsBytes(r.value().blob());
    macs.push_back({AsBytes(r.index().blob()), blob.last(32)});
  }
  store::AppStateHash hash{};
  for (auto _ : state) {
    state.PauseTiming();
    f.ResetStore();
    state.ResumeTiming();
    if (f.sql->PutAppStateVersion(Ctx::Background(), kName, 1, hash) ||
        f.sql->PutAppStateMutationMACs(Ctx::Background(), kName, 1, macs)) {
      state.SkipWithError("store");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_StoreRecordMACs)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rw::client::appstate

BENCHMARK_MAIN();
