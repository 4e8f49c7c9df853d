// Commit latency on the io thread with SQLite's own WAL checkpoints against
// the background checkpointer, the database opened as the sidecar opens it
// (WAL, synchronous NORMAL) on the disk under the working directory.
//
//   BM_CommitLatency/0   SQLite checkpoints inside the commit that crossed
//                        1000 WAL pages (what the sidecar did before)
//   BM_CommitLatency/1   the WAL hook hands checkpoints to a thread of their own
//
// Commits (a 1.5 KB session record each, the shape of a receive) are
// scheduled at a fixed rate; each one's latency runs from its scheduled time
// to its end, so a stall counts for every commit queued behind it, as it
// would for the messages of every bot. Counters: p50_us, p99_us, max_us, and
// the checkpoints the hook ran on its thread and inline.
//
// The disk's other writers decide the figures: run once quiet and once with
// a writer beside it, for example
//   while :; do dd if=/dev/zero of=big bs=1M count=512 conv=fsync status=none; done
// RW_COMMIT_RATE (default 200 per second) and RW_COMMIT_SECONDS (default 20)
// set the load.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/store/device.h"
#include "client/store/sqlstore/container.h"
#include "sidecar/auth_storage.h"

namespace {

using namespace rw;
namespace fs = std::filesystem;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : fallback;
}

void BM_CommitLatency(benchmark::State& state) {
  const bool background = state.range(0) != 0;
  const int rate = EnvInt("RW_COMMIT_RATE", 200);
  const int seconds = EnvInt("RW_COMMIT_SECONDS", 20);
  fs::path dir = fs::current_path() / fmt::format("rw-checkpoint-bench-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (auto _ : state) {
    Ctx ctx = Ctx::Background();
    auto storage = sidecar::AuthStorage::Open(ctx, (dir / "auth.db").string());
    if (!storage) {
      state.SkipWithError(storage.error().Text().c_str());
      return;
    }
    if (background) (*storage)->CheckpointInBackground();
    std::shared_ptr<client::store::Device> device = (*storage)->Store()->NewDevice();
    device->id = client::ParseJID("1000:1@s.whatsapp.net").value();
    device->account = client::store::SignedDeviceIdentity{.details = Bytes{1},
                                                          .account_signature_key = Bytes(32, 1),
                                                          .account_signature = Bytes(64, 2),
                                                          .device_signature = Bytes(64, 3)};
    if (Error err = device->Save(ctx)) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    Bytes record(1500, 0x5A);
    const int total = rate * seconds;
    std::vector<double> latency_us;
    latency_us.reserve(total);
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / rate);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < total; ++i) {
      const auto due = start + i * period;
      std::this_thread::sleep_until(due);
      record[i % record.size()] ^= 1;
      if (Error err = device->sessions->PutSession(ctx, fmt::format("peer{}.0", i % 50), record)) {
        state.SkipWithError(err.Text().c_str());
        return;
      }
      latency_us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - due).count());
    }
    std::sort(latency_us.begin(), latency_us.end());
    state.counters["p50_us"] = latency_us[latency_us.size() / 2];
    state.counters["p99_us"] = latency_us[latency_us.size() * 99 / 100];
    state.counters["max_us"] = latency_us.back();
    state.counters["commits"] = total;
    std::error_code ec;
    state.counters["wal_kib_at_end"] = static_cast<double>(fs::file_size(dir / "auth.db-wal", ec) / 1024);
    sidecar::AuthStorage::CheckpointCounts counts = (*storage)->checkpoint_counts();
    state.counters["thread_checkpoints"] = static_cast<double>(counts.background);
    state.counters["inline_checkpoints"] = static_cast<double>(counts.inline_);
    (void)(*storage)->Close();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_CommitLatency)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
