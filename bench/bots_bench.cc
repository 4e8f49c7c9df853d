// Many paired bots in one sidecar against the simulated service running in a
// process of its own: the time until every bot reports connection_open, at a
// first login (each device uploads its first prekeys) and at a restart (the
// prekeys are on the server already), the slowest `health` answer meanwhile,
// the sidecar's resident memory per connected idle bot, its CPU use while all
// of them sit idle with their pings running, and the time to shut down.
//
//   bots_bench [--bots=N] [--idle_seconds=S] [--inflate_window_bits=B]
//
// (defaults 1000, 30 and the sidecar's own 15; B is passed on as the
// sidecar's --inflate-window-bits)
//
// The file-descriptor limit is raised here, for the children too; the
// product leaves it to whoever starts it.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sidecar/auth_storage.h"
#include "testing/harness/paired_device.h"
#include "testing/harness/sidecar_process.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace rw;
using Clock = std::chrono::steady_clock;

int g_bots = 1000;
int g_idle_seconds = 30;
int g_inflate_window_bits = 0;  // 0: the sidecar's default

// The simulated service as a child: its first output line, and its standard
// input held open (closing it ends the service).
struct ServiceProcess {
  pid_t pid = -1;
  int in_fd = -1;
  json::object ready;

  static ServiceProcess Start() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    ServiceProcess p;
    p.pid = ::fork();
    if (p.pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(RW_FAKESERVICE_BINARY, RW_FAKESERVICE_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    p.in_fd = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    p.ready = json::parse(line).as_object();
    return p;
  }
  ~ServiceProcess() {
    if (pid <= 0) return;
    ::close(in_fd);
    ::waitpid(pid, nullptr, 0);
  }
};

std::int64_t RssKiB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::int64_t kib = 0;
      status >> kib;
      return kib;
    }
    std::getline(status, key);
  }
  return 0;
}

// utime + stime of the process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void PairBots(const std::string& db, int n) {
  auto storage = sidecar::AuthStorage::Open(Ctx::Background(), db);
  if (!storage) throw std::runtime_error(storage.error().Text());
  for (int bot = 1; bot <= n; ++bot) {
    auto device = testing::SavePairedDevice(*(*storage)->Store(), fmt::format("55110{:05}:1@s.whatsapp.net", bot));
    if (!device) throw std::runtime_error(device.error().Text());
    if (Error err = (*storage)->BindBot(Ctx::Background(), bot, **device)) throw std::runtime_error(err.Text());
  }
  (void)(*storage)->Close();
}

// What one sidecar run measured.
struct RunFigures {
  double open_s = 0;         // from the first `start` to the last connection_open
  double health_max_ms = 0;  // slowest `health` answer while they connected
  std::int64_t rss_before_kib = 0;
  std::int64_t rss_after_kib = 0;
  double idle_cpu_pct = 0;
  double shutdown_s = 0;
};

// Starts a sidecar on `db` against `service`, starts every bot and waits for
// all of them to report connection_open, sending a `health` request every
// 20 ms meanwhile (one at a time); then (when `idle_seconds` > 0) measures memory and CPU
// while they idle, and ends the sidecar by closing its input.
RunFigures RunSidecar(const std::string& db, const ServiceProcess& service, int idle_seconds) {
  RunFigures out;
  std::vector<std::string> args = {
      "--serve", "--database", db, "--chat-url", std::string(service.ready.at("chatUrl").as_string()),
      "--noise-root-key", std::string(service.ready.at("noiseRootKey").as_string())};
  if (g_inflate_window_bits != 0) {
    args.push_back("--inflate-window-bits");
    args.push_back(std::to_string(g_inflate_window_bits));
  }
  auto started = testing::SidecarProcess::Start(std::move(args), RW_SIDECAR_BINARY);
  if (!started) throw std::runtime_error(started.error().Text());
  testing::SidecarProcess& p = *started;
  (void)p.Call("health");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  out.rss_before_kib = RssKiB(p.pid());

  // At most 48 starts in flight: the sidecar refuses more than 64.
  auto t0 = Clock::now();
  Clock::time_point last_frame = t0;
  int sent = 0, answered = 0, opened = 0, health_sent = 0;
  std::optional<Clock::time_point> health_since;
  Clock::time_point health_answered{};
  while (opened < g_bots) {
    while (sent < g_bots && sent - answered < 48) {
      ++sent;
      if (Error err = p.Request(fmt::format("s{}", sent), "start", sent, json::object{})) {
        throw std::runtime_error(err.Text());
      }
    }
    if (!health_since && Clock::now() - health_answered >= std::chrono::milliseconds(20)) {
      ++health_sent;
      if (Error err = p.Request(fmt::format("h{}", health_sent), "health")) throw std::runtime_error(err.Text());
      health_since = Clock::now();
    }
    // Short reads, so that the next `health` leaves on time; a long silence
    // is still an error.
    auto frame = p.ReadFrame(std::chrono::milliseconds(20));
    if (!frame) {
      if (Clock::now() - last_frame > std::chrono::seconds(120)) {
        throw std::runtime_error("no frame: " + frame.error().Text());
      }
      continue;
    }
    last_frame = Clock::now();
    const json::object& o = frame->as_object();
    if (o.at("kind") == "response") {
      if (o.contains("error")) throw std::runtime_error(json::serialize(o));
      if (o.at("id").as_string().starts_with("h")) {
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - *health_since).count();
        out.health_max_ms = std::max(out.health_max_ms, ms);
        health_since.reset();
        health_answered = Clock::now();
      } else {
        ++answered;
      }
    } else if (o.at("event").at("type") == "connection_open") {
      ++opened;
    } else if (o.at("event").at("type") == "connection_close") {
      throw std::runtime_error(json::serialize(o));
    }
  }
  out.open_s = std::chrono::duration<double>(Clock::now() - t0).count();

  if (idle_seconds > 0) {
    // Idle: every bot connected, pings every 20-30 s.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    out.rss_after_kib = RssKiB(p.pid());
    const double cpu0 = CpuSeconds(p.pid());
    auto idle0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double idle_cpu = CpuSeconds(p.pid()) - cpu0;
    const double idle_wall = std::chrono::duration<double>(Clock::now() - idle0).count();
    out.idle_cpu_pct = 100.0 * idle_cpu / idle_wall;
  }

  auto t1 = Clock::now();
  p.CloseInput();
  auto status = p.Wait(std::chrono::milliseconds(60000));
  out.shutdown_s = std::chrono::duration<double>(Clock::now() - t1).count();
  if (!status || *status != 0) throw std::runtime_error("sidecar did not end cleanly: " + p.Stderr());
  return out;
}

// Two sidecar runs against one simulated service, which keeps what the
// devices uploaded. The first is each bot's first login: its device has no
// prekeys yet, so it generates, stores and uploads a first batch before it
// reports connection_open. The second is a restart of the same paired bots,
// which find their prekeys on the server and upload nothing; the memory, idle
// CPU and shutdown figures are taken from it.
void BM_ManyBots(benchmark::State& state) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  fs::path dir = fs::temp_directory_path() / fmt::format("rw-bots-bench-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string db = (dir / "auth.db").string();
  PairBots(db, g_bots);

  for (auto _ : state) {
    ServiceProcess service = ServiceProcess::Start();
    const RunFigures first = RunSidecar(db, service, 0);
    const RunFigures restart = RunSidecar(db, service, g_idle_seconds);

    state.counters["bots"] = g_bots;
    state.counters["inflate_window_bits"] = g_inflate_window_bits != 0 ? g_inflate_window_bits : 15;
    state.counters["first_login_open_all_s"] = first.open_s;
    state.counters["first_login_health_max_ms"] = first.health_max_ms;
    state.counters["restart_open_all_s"] = restart.open_s;
    state.counters["restart_health_max_ms"] = restart.health_max_ms;
    state.counters["rss_before_MiB"] = static_cast<double>(restart.rss_before_kib) / 1024;
    state.counters["rss_after_MiB"] = static_cast<double>(restart.rss_after_kib) / 1024;
    state.counters["rss_per_bot_KiB"] =
        static_cast<double>(restart.rss_after_kib - restart.rss_before_kib) / g_bots;
    state.counters["idle_cpu_pct"] = restart.idle_cpu_pct;
    state.counters["shutdown_s"] = restart.shutdown_s;
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ManyBots)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Our own flags first; the rest are Google Benchmark's.
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--bots=")) {
      g_bots = std::atoi(argv[i] + 7);
    } else if (a.starts_with("--idle_seconds=")) {
      g_idle_seconds = std::atoi(argv[i] + 15);
    } else if (a.starts_with("--inflate_window_bits=")) {
      g_inflate_window_bits = std::atoi(argv[i] + 22);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
