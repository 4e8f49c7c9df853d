// A 100-mutation app-state patch fetched and applied by the client, per
// mutation: the sync query, the answer's decoding and verification, the
// store writes of the collection state and record MACs, and each contact
// written to the contact store with its event. The client runs on the
// benchmark's thread (no io thread), so `cpu_us_per_mutation` is the
// client's own CPU time; the simulated app-state server builds each patch
// before the timed region and answers on its own thread.
// The store is opened as the sidecar opens it (WAL, synchronous NORMAL).

#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/account/app_state.h"
#include "client/client.h"
#include "client/proto/sync_action.pb.h"
#include "client/store/device.h"
#include "testing/fakeservice/appstate_builder.h"
#include "testing/fakeservice/appstate_server.h"
#include "testing/harness/client_rig.h"

namespace rw::client {
namespace {

double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr int kMutations = 100;
const fakeservice::AppStateKey kKey{Bytes{0, 0, 0, 1}, Bytes(32, 0x42)};

std::vector<fakeservice::AppStateRecordSpec> Contacts(int round) {
  std::vector<fakeservice::AppStateRecordSpec> out;
  out.reserve(kMutations);
  for (int i = 0; i < kMutations; ++i) {
    WAWebProtobufSyncAction::SyncActionValue action;
    action.set_timestamp(1700000000000 + round);
    action.mutable_contactaction()->set_fullname("Contact " + std::to_string(i));
    action.mutable_contactaction()->set_firstname("C");
    fakeservice::AppStateRecordSpec spec;
    spec.index = {"contact", std::to_string(5550000000 + round * kMutations + i) + "@s.whatsapp.net"};
    spec.value = std::move(action);
    out.push_back(std::move(spec));
  }
  return out;
}

void BM_ApplyPatchOf100Mutations(benchmark::State& state) {
  testing::ClientRig rig{{.media_listeners = 1,
                          .sidecar_database = true,
                          .lid = "777000:7@lid",
                          .start_client = false,
                          .io_thread = false}};
  auto server = fakeservice::AppStateServer::Install(*rig.server(), rig.media_host(), kKey);
  std::shared_ptr<Client> client = rig.StartClient();
  store::AppStateSyncKey key{.data = kKey.data, .fingerprint = {}, .timestamp = 1700000000};
  if (rig.device()->app_state_keys->PutAppStateSyncKey(Ctx::Background(), kKey.id, key)) {
    std::abort();
  }
  auto fetch = [&] {
    return rig.Await([&]() -> awaitable<Error> {
      co_return co_await client->app_state().FetchAppState(Ctx::Background(), "regular", false,
                                                           false);
    });
  };
  // The first fetch takes the (empty) snapshot; patches follow from there.
  server->AddPatch("regular", {});
  if (fetch()) std::abort();

  double cpu = 0;
  std::int64_t mutations = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    server->AddPatch("regular", Contacts(++round));
    state.ResumeTiming();
    const double start = ThreadSeconds();
    if (Error err = fetch()) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    cpu += ThreadSeconds() - start;
    mutations += kMutations;
  }
  state.counters["cpu_us_per_mutation"] = 1e6 * cpu / static_cast<double>(mutations);
  state.SetItemsProcessed(mutations);
  rig.Close();
}
BENCHMARK(BM_ApplyPatchOf100Mutations)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace rw::client

BENCHMARK_MAIN();
