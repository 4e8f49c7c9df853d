// The client over a loopback WebSocket to the simulated service:
//
//   BM_IQRoundTrip/<n>     info queries (pings the service answers) with n in
//                          flight, through the whole client: ids, the waiter
//                          table, the stanza codec, the handler routing
//   BM_NoiseEcho/<n>       the same frames through a bare Noise socket, echoed
//                          by the service: the floor under the figure above
//   BM_IdleClientMemory    resident memory added by one idle connected client
//                          (with its device), the service in another process
//
// The ratio BM_IQRoundTrip / BM_NoiseEcho at the same n is the client's cost.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/binary/encoder.h"
#include "client/client.h"
#include "client/core/handshake.h"
#include "client/core/iq.h"
#include "client/core/client_payload.h"
#include "testing/fakeservice/chat_server.h"
#include "testing/harness/client_rig.h"

namespace rw::client {
namespace {

using binary::Node;

// Runs the io_context until `done` or a minute passes (for the bare Noise
// socket, which has no rig).
void RunUntil(asio::io_context& io, const bool& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done && std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::seconds(1));
  if (!done) std::abort();
}

// The rig of these benchmarks: the client runs on the benchmark's thread, and
// its database is opened as the sidecar opens its own.
testing::ClientRig::Options RigOptions() {
  return {.sidecar_database = true, .pn = "1000:1@s.whatsapp.net", .io_thread = false};
}

// `total` round trips, `in_flight` at a time, each made by `one`.
template <class One>
void Pump(asio::io_context& io, int total, int in_flight, One one) {
  int started = 0, finished = 0;
  for (int lane = 0; lane < in_flight; ++lane) {
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          while (started < total) {
            ++started;
            co_await one();
            ++finished;
          }
        },
        [](std::exception_ptr e) {
          if (e) std::abort();
        });
  }
  bool done = false;
  while (finished < total) {
    io.run_one_for(std::chrono::seconds(5));
  }
  (void)done;
}

constexpr int kRoundTrips = 2000;

void BM_IQRoundTrip(benchmark::State& state) {
  testing::ClientRig rig(RigOptions());
  asio::io_context& io = rig.io();
  std::shared_ptr<Client> client = rig.client();
  auto ping = [&]() -> awaitable<void> {
    InfoQuery q{.ns = "w:p", .type = "get", .to = kServerAddress};
    Result<Node> answer = co_await client->core().SendIQ(Ctx::Background(), std::move(q));
    if (!answer) std::abort();
  };
  for (auto _ : state) Pump(io, kRoundTrips, static_cast<int>(state.range(0)), ping);
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}
BENCHMARK(BM_IQRoundTrip)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NoiseEcho(benchmark::State& state) {
  fakeservice::FakeService::Options options;
  options.on_session = [](std::shared_ptr<fakeservice::Session> session) -> awaitable<void> {
    for (;;) {
      Result<Bytes> frame = co_await session->ReceiveFrame(Ctx::Background());
      if (!frame) co_return;
      if (co_await session->SendFrame(std::move(*frame))) co_return;
    }
  };
  auto service = fakeservice::FakeService::Start(std::move(options)).value();
  asio::io_context io;
  std::shared_ptr<socket::NoiseSocket> ns;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        socket::FrameSocket::Options fo;
        fo.url = service->URL();
        fo.compress_outgoing = false;
        auto fsock = socket::FrameSocket::New(io.get_executor(), fo);
        HandshakeConfig hc;
        hc.noise_key = keys::NewKeyPair();
        hc.payload = LoginPayload(1000, 1);
        hc.noise_certificate_authority = service->RootKey();
        ns = (co_await ConnectNoise(Ctx::Background(), fsock, hc)).value();
        done = true;
      },
      [](std::exception_ptr e) {
        if (e) std::abort();
      });
  RunUntil(io, done);
  // The same bytes a ping request puts on the wire.
  Bytes ping = binary::Marshal(BuildIQNode(
      InfoQuery{.ns = "w:p", .type = "get", .to = kServerAddress, .id = "123.45-678"}));
  // One reader hands each echo to the lane waiting longest, as the client's
  // receive loop hands answers to their waiters.
  std::deque<std::shared_ptr<ParkedWaiter>> waiting;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        for (;;) {
          Result<Bytes> frame = co_await ns->ReceiveFrame(Ctx::Background());
          if (!frame) co_return;
          if (waiting.empty()) continue;
          waiting.front()->Wake();
          waiting.pop_front();
        }
      },
      [](std::exception_ptr) {});
  auto echo = [&]() -> awaitable<void> {
    auto w = std::make_shared<ParkedWaiter>(io.get_executor());
    waiting.push_back(w);
    if (co_await ns->SendFrame(Ctx::Background(), ping)) std::abort();
    (void)co_await Park(Ctx::Background(), w);
  };
  for (auto _ : state) Pump(io, kRoundTrips, static_cast<int>(state.range(0)), echo);
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
  ns->Stop(true, false);
  io.run_for(std::chrono::milliseconds(100));
}
BENCHMARK(BM_NoiseEcho)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

// Resident memory of this process: (RSS, private anonymous) in KiB.
std::pair<double, double> Memory() {
  double rss = 0, anon = 0;
  std::ifstream rollup("/proc/self/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Rss:", 0) == 0) rss = std::stod(line.substr(4));
    if (line.rfind("Anonymous:", 0) == 0) anon = std::stod(line.substr(10));
  }
  return {rss, anon};
}

void BM_IdleClientMemory(benchmark::State& state) {
  constexpr int kClients = 100;
  // The service in a child process, so that its memory is not counted.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::abort();
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto server = fakeservice::ChatServer::Start({}).value();
    std::string line = server->URL() + " " + HexEncode(server->RootKey()) + "\n";
    if (::write(pipe_fds[1], line.data(), line.size()) < 0) _exit(1);
    ::pause();  // until the parent kills it
    _exit(0);
  }
  ::close(pipe_fds[1]);
  char buf[256] = {};
  ssize_t n = ::read(pipe_fds[0], buf, sizeof buf - 1);
  if (n <= 0) std::abort();
  std::string url(buf, std::string_view(buf).find(' '));
  NoiseRootKey root = ParseNoiseRootKey(std::string_view(buf + url.size() + 1, 64)).value();

  double per_client_rss = 0, per_client_anon = 0;
  for (auto _ : state) {
    testing::ClientRig::Options options = RigOptions();
    options.external = testing::ClientRig::External{url, root};
    options.start_client = false;
    // Nothing recorded per event: the figure is the clients'.
    options.summarize = [](const events::Event&) { return std::string(); };
    testing::ClientRig rig(std::move(options));
    std::vector<std::shared_ptr<store::Device>> devices;
    for (int i = 0; i <= kClients; ++i) {
      devices.push_back(rig.SaveDevice(fmt::format("{}:1@s.whatsapp.net", 1000 + i)));
    }
    // One client first, so that what every process pays once (code pages,
    // the TLS and protobuf statics, the database connection) is not counted.
    rig.StartClient({.device = devices[0]});
    rig.io().run_for(std::chrono::milliseconds(200));
    auto [rss0, anon0] = Memory();
    for (int i = 1; i <= kClients; ++i) rig.StartClient({.device = devices[i]});
    rig.io().run_for(std::chrono::milliseconds(500));
    auto [rss1, anon1] = Memory();
    per_client_rss = (rss1 - rss0) / kClients;
    per_client_anon = (anon1 - anon0) / kClients;
    rig.Close();
  }
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  state.counters["rss_KiB_per_client"] = per_client_rss;
  state.counters["anon_KiB_per_client"] = per_client_anon;
}
BENCHMARK(BM_IdleClientMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rw::client

BENCHMARK_MAIN();
