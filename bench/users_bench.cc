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

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/binary/decoder.h"
#include "client/binary/encoder.h"
#include "client/client.h"
#include "client/users/users.h"
#include "testing/fakeservice/directory.h"
#include "testing/harness/client_rig.h"

namespace rw::client {
namespace {

using binary::Node;
using fakeservice::DirectoryUser;
using fakeservice::UserDirectory;

constexpr int kUsers = 1000;
constexpr std::size_t kDevicesPerUser = 3;

// The simulated service with 1,000 users of three devices each, and a
// paired, connected client on an io_context that the benchmark's thread runs.
class Fixture {
 public:
  Fixture() {
    for (int i = 0; i < kUsers; ++i) {
      JID pn = NewJID(std::to_string(4400000000LL + i), kPhoneServer);
      DirectoryUser user;
      user.pn = pn;
      user.devices = {0, 1, 2};
      rig_.directory()->AddUser(std::move(user));
      users_.push_back(pn);
    }
    rig_.StartClient();
  }

  testing::ClientRig& rig() { return rig_; }
  Client& client() { return *rig_.client(); }
  UserDirectory& directory() { return *rig_.directory(); }
  const std::vector<JID>& users() const { return users_; }

 private:
  testing::ClientRig rig_{{.directory = true, .push_name = "Harbor Bench", .start_client = false,
                           .io_thread = false}};
  std::vector<JID> users_;
};

// One GetUserDevices call for `asked`, checked.
awaitable<void> DevicesOnce(Users& users, std::vector<JID> asked) {
  std::size_t n = asked.size();
  Result<std::vector<JID>> devices = co_await users.GetUserDevices(Ctx::Background(), std::move(asked));
  if (!devices || devices->size() != n * kDevicesPerUser) std::abort();
}

// The benchmark loop itself runs as a coroutine on the io_context, which the
// benchmark's thread runs: every call is made on the client's executor.
// `cold` empties the device cache (untimed) before each call.
awaitable<void> DevicesLoop(benchmark::State& state, Users& users, const std::vector<JID>& jids,
                            bool cold) {
  for (auto _ : state) {
    // The caller's list is handed over, as a sender hands over its
    // recipients; making the copy is not the client's work.
    state.PauseTiming();
    if (cold) users.device_cache().Clear();
    std::vector<JID> asked = jids;
    state.ResumeTiming();
    co_await DevicesOnce(users, std::move(asked));
  }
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
  if (!cold) f.rig().Await([&] { return DevicesOnce(users, f.users()); });
  int queries_before = f.directory().usync_queries();
  double process_before = CpuMicros(CLOCK_PROCESS_CPUTIME_ID);
  double thread_before = CpuMicros(CLOCK_THREAD_CPUTIME_ID);
  f.rig().Await([&] { return DevicesLoop(state, users, f.users(), cold); },
                std::chrono::minutes(5));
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
    f.rig().Await([&] { return DevicesOnce(f.client().users(), f.users()); });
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
