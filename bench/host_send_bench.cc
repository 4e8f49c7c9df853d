// A host's `send` of a text through the real executable against the simulated
// service (host frame in, encryption for a user's 4 devices, server ack,
// response frame out), beside the client's own SendMessage in this process
// against the same service, in the same run:
//
//   BM_HostSend/inflight:N  each iteration sends a batch of 256 texts keeping
//                           N in flight, once through the sidecar and once
//                           in process. Time is the sidecar's batch; counters:
//                           host_per_s, in_process_per_s and ratio =
//                           host_per_s / in_process_per_s (goal >= 0.8);
//                           host_cpu_us, the sidecar process's CPU time per
//                           send, and in_process_cpu_us, the in-process
//                           client thread's; ratio_cpu = in_process_cpu_us /
//                           host_cpu_us.
//   BM_HostRoundTrip        a `health` request and its response, one at a
//                           time: the pipe's round trip between two processes
//                           that every request pays, without any send.
//
// The service's relay only acknowledges (it decrypts nothing), so the figures
// are the client's and the sidecar's. Both databases are opened the way the
// sidecar opens its own (WAL, synchronous NORMAL), and both clients keep their
// sends in the retry store, as the sidecar's do. Runs the executable of the
// build tree it was built in, or of $RW_BINARY_DIR.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "client/client.h"
#include "client/messaging/send_nodes.h"
#include "sidecar/auth_storage.h"
#include "testing/fakeservice/chat_server.h"
#include "testing/fakeservice/directory.h"
#include "testing/fakeservice/messages.h"
#include "testing/fakeservice/prekeys_service.h"
#include "testing/fakeservice/user.h"
#include "testing/harness/client_rig.h"
#include "testing/harness/paired_device.h"
#include "testing/harness/sidecar_process.h"

namespace rw::client {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using fakeservice::DirectoryUser;
using fakeservice::UserDevice;
using fakeservice::UserDirectory;
using testing::SidecarProcess;
using E2E = WAWebProtobufsE2E::Message;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 256;
constexpr const char* kText = "benchmark message";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "host_send_bench: %s\n", what.c_str());
  std::abort();
}

// Alice with 4 devices whose keys are on the server; the sidecar's bot 1 and
// an in-process client, each its own account and database.
class Fixture {
 public:
  Fixture() {
    server_ = rig_.server();
    rig_.relay()->SetAckOnly(true);
    UserDirectory& directory = *rig_.directory();
    directory.AddUser(DirectoryUser{.pn = NewJID("5511999", kPhoneServer),
                                    .lid = NewJID("777000", kLidServer),
                                    .devices = {7}});
    directory.AddUser(DirectoryUser{.pn = NewJID("5511888", kPhoneServer),
                                    .lid = NewJID("777888", kLidServer),
                                    .devices = {7}});
    directory.AddUser(DirectoryUser{.pn = NewJID("123", kPhoneServer),
                                    .lid = NewJID("456", kLidServer),
                                    .devices = {0, 1, 2, 3}});
    for (int d = 0; d < 4; ++d) {
      JID lid = NewJID("456", kLidServer), pn = NewJID("123", kPhoneServer);
      lid.device = pn.device = static_cast<std::uint16_t>(d);
      server_->prekeys()->Put(lid, UserDevice(lid, pn).Upload());
    }
    dir_ = fs::temp_directory_path() / ("rw-host-send-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    StartSidecar();
    // As the sidecar configures its clients: every send is also kept for retries.
    rig_.StartClient({.tune = [](Client& c) { c.options().use_retry_message_store = true; }});
    // Sessions with Alice's devices: the first sends build them from bundles.
    RunBatch(1, 1, true);
    RunBatch(1, 1, false);
  }

  ~Fixture() {
    sidecar_->CloseInput();
    (void)sidecar_->Wait(std::chrono::seconds(10));
    sidecar_.reset();
    rig_.Close();
    fs::remove_all(dir_);
  }

  // CPU seconds the sidecar process has used so far (user + system).
  double SidecarCPU() const {
    std::FILE* f = std::fopen(fmt::format("/proc/{}/stat", sidecar_->pid()).c_str(), "r");
    if (!f) return 0;
    char buf[1024] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    // The fields after the command name (in parentheses): utime and stime are
    // the 12th and 13th of them.
    const char* p = std::strrchr(buf, ')');
    if (!p || n == 0) return 0;
    unsigned long utime = 0, stime = 0;
    std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  // CPU seconds of this thread (the in-process client runs on it).
  static double ThreadCPU() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

  // One `health` request answered.
  void HealthRoundTrip() {
    std::string frame = fmt::format(R"({{"kind":"request","id":"h{}","method":"health"}})", next_id_++);
    if (Error err = sidecar_->WritePayload(frame)) Fail(err.Text());
    auto answer = sidecar_->ReadFrame(std::chrono::seconds(60));
    if (!answer || answer->at("kind") != "response") Fail("no health response");
  }

  // `count` sends with `window` in flight through the sidecar (`host`) or the
  // in-process client; the wall time in seconds.
  double RunBatch(int count, int window, bool host) {
    const auto start = Clock::now();
    if (host) {
      HostBatch(count, window);
    } else {
      ClientBatch(count, window);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  void StartSidecar() {
    const std::string db = (dir_ / "sidecar.db").string();
    {
      auto storage = sidecar::AuthStorage::Open(Ctx::Background(), db);
      if (!storage) Fail(storage.error().Text());
      auto device = testing::SavePairedDevice(*(*storage)->Store(), "5511999:7@s.whatsapp.net");
      if (!device) Fail(device.error().Text());
      (*device)->lid = ParseJID("777000:7@lid").value();
      (void)(*device)->Save(Ctx::Background());
      (void)(*device)->lids->PutLIDMapping(Ctx::Background(), NewJID("777000", kLidServer),
                                            NewJID("5511999", kPhoneServer));
      if (Error err = (*storage)->BindBot(Ctx::Background(), 1, **device)) Fail(err.Text());
      (void)(*storage)->Close();
    }
    std::string key;
    for (std::uint8_t b : server_->RootKey()) key += fmt::format("{:02x}", b);
    auto p = SidecarProcess::Start({"--serve", "--database", db, "--chat-url", server_->URL(),
                                    "--noise-root-key", key, "--log-level", "error"});
    if (!p) Fail(p.error().Text());
    sidecar_ = std::make_unique<SidecarProcess>(std::move(*p));
    if (!sidecar_->Call("start", 1, json::object{})) Fail("start");
    for (;;) {
      auto e = sidecar_->NextEvent(1, std::chrono::seconds(20));
      if (!e) Fail("no connection_open: " + sidecar_->Stderr());
      if (e->at("type") == "connection_open") break;
    }
    params_ = json::serialize(json::object{
        {"target", json::object{{"kind", "phone"}, {"value", "+123"}}},
        {"content", json::object{{"kind", "text"}, {"text", kText}}},
        {"options", json::object{}}});
  }

  void HostRequest() {
    // The params are serialised once; only the id changes.
    std::string frame = fmt::format(R"({{"kind":"request","id":"s{}","method":"send","botId":1,"params":{}}})",
                                    next_id_++, params_);
    if (Error err = sidecar_->WritePayload(frame)) Fail(err.Text());
  }

  void HostBatch(int count, int window) {
    int issued = 0, answered = 0;
    while (issued < count && issued < window) {
      HostRequest();
      ++issued;
    }
    while (answered < count) {
      auto frame = sidecar_->ReadFrame(std::chrono::seconds(60));
      if (!frame) Fail(frame.error().Text());
      const json::object& f = frame->as_object();
      if (f.at("kind") != "response") continue;
      if (f.at("ok") != true) Fail(json::serialize(f));
      ++answered;
      if (issued < count) {
        HostRequest();
        ++issued;
      }
    }
  }

  void ClientBatch(int count, int window) {
    struct Shared {
      int left;
      int running;
    } shared{count, window};
    bool done = false;
    std::shared_ptr<Client> client = rig_.client();
    auto worker = [](std::shared_ptr<Client> c, Shared* s, bool* d) -> awaitable<void> {
      const JID to = NewJID("123", kPhoneServer);
      while (s->left > 0) {
        --s->left;
        E2E m;
        m.set_conversation(kText);
        Result<SendResponse> r = co_await c->SendMessage(Ctx::Background(), to, std::move(m));
        if (!r) Fail("send: " + r.error().Text());
      }
      if (--s->running == 0) *d = true;
    };
    for (int i = 0; i < window; ++i) {
      asio::co_spawn(rig_.io(), worker(client, &shared, &done), [](std::exception_ptr e) {
        if (e) std::abort();
      });
    }
    rig_.WaitUntil("the in-process batch", [&done] { return done; }, std::chrono::minutes(5));
  }

  // The in-process client: the benchmark's thread runs it; its database is
  // opened as the sidecar opens its own.
  testing::ClientRig rig_{{.relay = true,
                           .sidecar_database = true,
                           .pn = "5511888:7@s.whatsapp.net",
                           .lid = "777888:7@lid",
                           .start_client = false,
                           .io_thread = false}};
  fakeservice::ChatServer* server_ = nullptr;
  fs::path dir_;
  std::unique_ptr<SidecarProcess> sidecar_;
  std::string params_;
  std::uint64_t next_id_ = 1;
};

Fixture& Shared() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

void BM_HostSend(benchmark::State& state) {
  Fixture& f = Shared();
  const int window = static_cast<int>(state.range(0));
  double host = 0, in_process = 0, host_cpu = 0, in_process_cpu = 0;
  for (auto _ : state) {
    const double sidecar_before = f.SidecarCPU();
    const double h = f.RunBatch(kBatch, window, true);
    host_cpu += f.SidecarCPU() - sidecar_before;
    const double thread_before = Fixture::ThreadCPU();
    in_process += f.RunBatch(kBatch, window, false);
    in_process_cpu += Fixture::ThreadCPU() - thread_before;
    host += h;
    state.SetIterationTime(h);
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.counters["host_per_s"] = n / host;
  state.counters["in_process_per_s"] = n / in_process;
  state.counters["ratio"] = in_process / host;
  state.counters["ratio_cpu"] = in_process_cpu / host_cpu;
  state.counters["host_cpu_us"] = host_cpu / n * 1e6;
  state.counters["in_process_cpu_us"] = in_process_cpu / n * 1e6;
}
BENCHMARK(BM_HostSend)->ArgName("inflight")->Arg(1)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_HostRoundTrip(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) f.HealthRoundTrip();
}
BENCHMARK(BM_HostRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace rw::client

BENCHMARK_MAIN();
