// Device lists of a thousand users, through a client connected over a
// loopback WebSocket to the simulated service and its user directory:
//
//   BM_GetUserDevicesCold   GetUserDevices for 1,000 users with an empty
//                           device cache: one usync query the directory
//                           answers (3 devices a user), parsed and cached
//   BM_GetUserDevicesWarm   the same call answered from the cache; the loop
//                           runs on the client's io thread, so that no
//                           cross-thread hop is counted
//   BM_BareUsyncCodec       the binary encode and decode of the same request
//                           and answer stanzas, once each: the floor under
//                           the cold figure
//
// The ratio BM_GetUserDevicesCold / BM_BareUsyncCodec is the cost of the
// client (and the loopback service) over the stanza codec; the items/s of
// BM_GetUserDevicesWarm is users/s of the cache path. The CPU column is the
// client's thread only (the benchmark's thread runs the client's io_context);
// the counter service_cpu_us is the CPU the rest of the process (the
// simulated service's thread) spent a call, part of the wall time.

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/binary/decoder.h"
#include "client/binary/encoder.h"
#include "client/client.h"
#include "client/store/sqlstore/container.h"
#include "client/store/sqlstore/db.h"
#include "client/users/users.h"
#include "testing/fakeservice/chat_server.h"
#include "testing/fakeservice/directory.h"
#include "testing/harness/paired_device.h"

namespace rw::client {
namespace {

namespace fs = std::filesystem;
using binary::Node;
using fakeservice::DirectoryUser;
using fakeservice::UserDirectory;

constexpr int kUsers = 1000;
constexpr std::size_t kDevicesPerUser = 3;

// Runs the io_context until `done` or a minute passes.
void RunUntil(asio::io_context& io, const bool& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done && std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::seconds(1));
  if (!done) std::abort();
}

// The simulated service with 1,000 users of three devices each, and a
// paired, connected client on an io_context that the benchmark's thread runs.
class Fixture {
 public:
  Fixture() {
    server_ = fakeservice::ChatServer::Start({}).value();
    directory_ = UserDirectory::Install(*server_);
    for (int i = 0; i < kUsers; ++i) {
      JID pn = NewJID(std::to_string(4400000000LL + i), kPhoneServer);
      DirectoryUser user;
      user.pn = pn;
      user.devices = {0, 1, 2};
      directory_->AddUser(std::move(user));
      users_.push_back(pn);
    }
    dir_ = fs::temp_directory_path() / ("rw-users-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto db = store::sqlstore::DB::Open((dir_ / "auth.db").string()).value();
    (void)db->Exec("PRAGMA foreign_keys = ON");
    container_ = store::sqlstore::Container::NewWithDB(db, "sqlite3", nullptr);
    if (container_->Upgrade(Ctx::Background())) std::abort();
    auto device = testing::SavePairedDevice(*container_, "5511999:7@s.whatsapp.net").value();
    device->push_name = "Harbor Bench";
    ClientConfig config;
    config.chat_url = server_->URL();
    config.noise_root_key = server_->RootKey();
    client_ = Client::New(io_.get_executor(), std::move(device), config);
    bool connected = false;
    client_->AddEventHandler([&connected](const events::Event& e) {
      if (events::As<events::Connected>(e)) connected = true;
    });
    bool done = false;
    asio::co_spawn(io_, ConnectClient(client_, &done), [](std::exception_ptr e) {
      if (e) std::abort();
    });
    RunUntil(io_, done);
    RunUntil(io_, connected);
    client_->RemoveEventHandlers();
  }

  ~Fixture() {
    bool done = false;
    asio::co_spawn(io_, StopClient(client_, &done), [](std::exception_ptr) {});
    RunUntil(io_, done);
    client_.reset();
    container_->Close();
    container_.reset();
    server_.reset();
    fs::remove_all(dir_);
  }

  asio::io_context& io() { return io_; }
  Client& client() { return *client_; }
  UserDirectory& directory() { return *directory_; }
  const std::vector<JID>& users() const { return users_; }

 private:
  static awaitable<void> ConnectClient(std::shared_ptr<Client> client, bool* done) {
    if (Error err = co_await client->Connect(Ctx::Background())) {
      std::fprintf(stderr, "connect: %s\n", err.Text().c_str());
      std::abort();
    }
    *done = true;
  }
  static awaitable<void> StopClient(std::shared_ptr<Client> client, bool* done) {
    co_await client->Stop();
    *done = true;
  }

  asio::io_context io_;
  std::unique_ptr<fakeservice::ChatServer> server_;
  std::shared_ptr<UserDirectory> directory_;
  std::vector<JID> users_;
  fs::path dir_;
  std::shared_ptr<store::sqlstore::Container> container_;
  std::shared_ptr<Client> client_;
};

// One GetUserDevices call for `asked`, checked.
awaitable<void> DevicesOnce(Users& users, std::vector<JID> asked) {
  std::size_t n = asked.size();
  Result<std::vector<JID>> devices = co_await users.GetUserDevices(Ctx::Background(), std::move(asked));
  if (!devices || devices->size() != n * kDevicesPerUser) std::abort();
}

// The same, then `*done` set: for a caller that runs the io_context.
awaitable<void> DevicesOnceAndFlag(Users& users, std::vector<JID> asked, bool* done) {
  co_await DevicesOnce(users, std::move(asked));
  *done = true;
}

// The benchmark loop itself runs as a coroutine on the io_context, which the
// benchmark's thread runs: every call is made on the client's executor.
// `cold` empties the device cache (untimed) before each call.
awaitable<void> DevicesLoop(benchmark::State& state, Users& users, const std::vector<JID>& jids,
                            bool cold, bool* done) {
  for (auto _ : state) {
    // The caller's list is handed over, as a sender hands over its
    // recipients; making the copy is not the client's work.
    state.PauseTiming();
    if (cold) users.device_cache().Clear();
    std::vector<JID> asked = jids;
    state.ResumeTiming();
    co_await DevicesOnce(users, std::move(asked));
  }
  *done = true;
}

// CPU time of `clock` in microseconds.
double CpuMicros(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void RunDevices(benchmark::State& state, bool cold) {
  Fixture f;
  Users& users = f.client().users();
  users.device_cache().Clear();
  // The cache is filled once before a warm run; a cold run checks that each
  // call is one query.
  if (!cold) {
    bool warmed = false;
    asio::co_spawn(f.io(), DevicesOnceAndFlag(users, f.users(), &warmed), [](std::exception_ptr e) {
      if (e) std::abort();
    });
    RunUntil(f.io(), warmed);
  }
  int queries_before = f.directory().usync_queries();
  double process_before = CpuMicros(CLOCK_PROCESS_CPUTIME_ID);
  double thread_before = CpuMicros(CLOCK_THREAD_CPUTIME_ID);
  bool done = false;
  asio::co_spawn(f.io(), DevicesLoop(state, users, f.users(), cold, &done),
                 [](std::exception_ptr e) {
                   if (e) std::abort();
                 });
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!done && std::chrono::steady_clock::now() < end) f.io().run_one_for(std::chrono::seconds(1));
  if (!done) std::abort();
  double others = (CpuMicros(CLOCK_PROCESS_CPUTIME_ID) - process_before) -
                  (CpuMicros(CLOCK_THREAD_CPUTIME_ID) - thread_before);
  int queries = f.directory().usync_queries() - queries_before;
  if (cold && queries != static_cast<int>(state.iterations())) std::abort();
  if (!cold && queries != 0) std::abort();
  state.SetItemsProcessed(state.iterations() * kUsers);
  state.counters["usync_queries"] = queries;
  state.counters["service_cpu_us"] = others / static_cast<double>(state.iterations());
}

void BM_GetUserDevicesCold(benchmark::State& state) { RunDevices(state, true); }
BENCHMARK(BM_GetUserDevicesCold)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GetUserDevicesWarm(benchmark::State& state) { RunDevices(state, false); }
BENCHMARK(BM_GetUserDevicesWarm)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareUsyncCodec(benchmark::State& state) {
  Node request, answer;
  {
    // The request the client sends for 1,000 users, as the service decoded it,
    // and the directory's answer to it.
    Fixture f;
    bool done = false;
    asio::co_spawn(f.io(), DevicesOnceAndFlag(f.client().users(), f.users(), &done),
                   [](std::exception_ptr e) {
                     if (e) std::abort();
                   });
    RunUntil(f.io(), done);
    request = f.directory().usync_requests().back();
    answer = f.directory().AnswerUsync(request);
  }
  for (auto _ : state) {
    Bytes r = binary::Marshal(request);
    Bytes a = binary::Marshal(answer);
    Result<Node> dr = binary::UnmarshalFrame(r);
    Result<Node> da = binary::UnmarshalFrame(a);
    if (!dr || !da) std::abort();
    benchmark::DoNotOptimize(dr);
    benchmark::DoNotOptimize(da);
  }
  state.SetItemsProcessed(state.iterations() * kUsers);
  state.counters["request_bytes"] = static_cast<double>(binary::Marshal(request).size());
  state.counters["answer_bytes"] = static_cast<double>(binary::Marshal(answer).size());
}
BENCHMARK(BM_BareUsyncCodec)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace rw::client

BENCHMARK_MAIN();
