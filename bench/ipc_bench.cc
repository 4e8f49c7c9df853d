// `health` requests through the real executable over pipes with 64 in flight,
// against a raw pipe echo (`cat`) of the same frames measured in the same run;
// and the resident memory of an idle sidecar.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int kInFlight = 64;

struct Child {
  pid_t pid = -1;
  int in = -1;   // we write
  int out = -1;  // we read

  static Child Spawn(std::vector<std::string> argv) {
    int a[2], b[2];
    if (::pipe2(a, O_CLOEXEC) != 0 || ::pipe2(b, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, a[0], 0);
    posix_spawn_file_actions_adddup2(&fa, b[1], 1);
    std::vector<char*> args;
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    Child c;
    if (::posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(a[0]);
    ::close(b[1]);
    c.in = a[1];
    c.out = b[0];
    return c;
  }
  void Stop() {
    ::close(in);
    int st;
    ::waitpid(pid, &st, 0);
    ::close(out);
  }
};

std::string Frame(const std::string& payload) {
  std::string f(4, '\0');
  auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>(n >> (24 - 8 * i));
  return f + payload;
}

// Keeps `kInFlight` frames outstanding: writes a frame for every frame read
// back, until `total` replies have arrived. Returns the count of replies.
std::int64_t Pump(Child& c, const std::string& frame, std::int64_t total) {
  std::string batch;
  for (int i = 0; i < kInFlight; ++i) batch += frame;
  if (::write(c.in, batch.data(), batch.size()) != static_cast<ssize_t>(batch.size())) std::abort();
  std::int64_t sent = kInFlight, got = 0;
  std::string buf;
  std::vector<char> chunk(1 << 16);
  std::string refill;
  while (got < total) {
    ssize_t n = ::read(c.out, chunk.data(), chunk.size());
    if (n <= 0) std::abort();
    buf.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t pos = 0;
    refill.clear();
    while (buf.size() - pos >= 4) {
      std::uint32_t len = 0;
      for (int i = 0; i < 4; ++i) len = len << 8 | static_cast<unsigned char>(buf[pos + i]);
      if (buf.size() - pos < 4 + len) break;
      pos += 4 + len;
      ++got;
      if (sent < total) {
        refill += frame;
        ++sent;
      }
    }
    buf.erase(0, pos);
    if (!refill.empty() && ::write(c.in, refill.data(), refill.size()) != static_cast<ssize_t>(refill.size())) {
      std::abort();
    }
  }
  return got;
}

std::string TempDb() {
  return "/tmp/rw-ipc-bench-" + std::to_string(::getpid()) + ".db";
}

const std::string kHealth = Frame(R"({"kind":"request","id":"1234","method":"health"})");

void BM_HealthThroughSidecar(benchmark::State& state) {
  Child c = Child::Spawn({RW_SIDECAR_BINARY, "--serve", "--database", TempDb()});
  for (auto _ : state) {
    benchmark::DoNotOptimize(Pump(c, kHealth, state.range(0)));
  }
  c.Stop();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HealthThroughSidecar)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the same frames echoed by `cat` through the same pipes. The
// echo returns the request frame itself, which is the same size class as a
// `health` response.
void BM_RawPipeEcho(benchmark::State& state) {
  Child c = Child::Spawn({"cat"});
  for (auto _ : state) {
    benchmark::DoNotOptimize(Pump(c, kHealth, state.range(0)));
  }
  c.Stop();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawPipeEcho)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident memory of an idle sidecar: all of it (RSS, which counts the shared
// library pages it touched), its proportional share (PSS) and its private
// anonymous memory.
void BM_IdleResidentMemory(benchmark::State& state) {
  double kib = 0, pss = 0, anon = 0;
  for (auto _ : state) {
    Child c = Child::Spawn({RW_SIDECAR_BINARY, "--serve", "--database", TempDb()});
    // One request proves the loop is up; then it idles.
    (void)Pump(c, kHealth, kInFlight);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ifstream rollup("/proc/" + std::to_string(c.pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      if (line.rfind("Rss:", 0) == 0) kib = std::stod(line.substr(4));
      if (line.rfind("Pss:", 0) == 0) pss = std::stod(line.substr(4));
      if (line.rfind("Anonymous:", 0) == 0) anon = std::stod(line.substr(10));
    }
    c.Stop();
  }
  state.counters["idle_rss_MiB"] = kib / 1024.0;
  state.counters["idle_pss_MiB"] = pss / 1024.0;
  state.counters["idle_anon_MiB"] = anon / 1024.0;
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
