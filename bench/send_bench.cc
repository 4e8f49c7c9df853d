// Message send through a client connected over a loopback WebSocket to the
// simulated service, whose relay acknowledges each message (it decrypts
// nothing, so the figures are the client's):
//
//   BM_GroupSendNewDistribution  a group of 256 participants with 4 devices
//                                each (1,024 devices, sessions established):
//                                each send goes to a group new to the client,
//                                so our sender key is distributed to every
//                                device. Counters: bare_ms, the bare pairwise
//                                encryptions of the same 1,024 distribution
//                                messages plus one group encryption against
//                                the same device store in one transaction,
//                                measured in the same run; ratio = send time /
//                                bare_ms, ratio_cpu the same for the CPU time
//                                of the benchmark's thread (which runs the
//                                client; the relay runs on the service's).
//   BM_GroupSendSteady           the same group again and again: one group
//                                encryption, no distribution; items/s is
//                                messages/s.
//   BM_DirectSend                a 1:1 send to a user with 4 devices
//                                (sessions established); messages/s.

#include <benchmark/benchmark.h>

#include <openssl/rand.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/groups/groups.h"
#include "client/messaging/message_nodes.h"
#include "client/messaging/send_nodes.h"
#include "client/store/device.h"
#include "client/store/sqlstore/db.h"
#include "client/users/users.h"
#include "signal/groups/group_cipher.h"
#include "signal/groups/group_session_builder.h"
#include "signal/session/session_builder.h"
#include "signal/session/session_cipher.h"
#include "testing/fakeservice/chat_server.h"
#include "testing/fakeservice/directory.h"
#include "testing/fakeservice/messages.h"
#include "testing/fakeservice/prekeys_service.h"
#include "testing/fakeservice/user.h"
#include "testing/harness/client_rig.h"

namespace rw::client {
namespace {

using fakeservice::DirectoryUser;
using fakeservice::UserDevice;
using fakeservice::UserDirectory;
using E2E = WAWebProtobufsE2E::Message;
using Clock = std::chrono::steady_clock;

constexpr int kParticipants = 256;
constexpr int kDevicesPerUser = 4;

E2E Text(std::string text) {
  E2E m;
  m.set_conversation(std::move(text));
  return m;
}

// 256 users of 4 devices each with keys on the server, and a connected
// client whose group source answers with all of them.
class Fixture {
 public:
  Fixture() {
    rig_.relay()->SetAckOnly(true);
    UserDirectory& directory = *rig_.directory();
    directory.AddUser(DirectoryUser{
        .pn = NewJID("5511999", kPhoneServer), .lid = NewJID("777", kLidServer), .devices = {7}});
    for (int i = 0; i < kParticipants; ++i) {
      JID pn = NewJID(std::to_string(4400000000LL + i), kPhoneServer);
      JID lid = NewJID(std::to_string(9900000000LL + i), kLidServer);
      directory.AddUser(DirectoryUser{.pn = pn, .lid = lid, .devices = {0, 1, 2, 3}});
      participants_.push_back(lid);
      for (int d = 0; d < kDevicesPerUser; ++d) {
        JID dl = lid, dp = pn;
        dl.device = dp.device = static_cast<std::uint16_t>(d);
        UserDevice device(dl, dp);
        rig_.server()->prekeys()->Put(dl, device.Upload());
        devices_.push_back(dl);
      }
    }
    rig_.StartClient();
    // Sessions with every device: the first send builds them from bundles.
    Send(NewGroup());
  }

  JID NewGroup() { return NewJID("1203630" + std::to_string(groups_++), kGroupChatServer); }

  void Send(JID to) {
    // A group's members as if queried before: the send reads them from the
    // group cache.
    std::shared_ptr<Client> client = rig_.client();
    if (to.server == kGroupChatServer) {
      client->groups().cache().Put(
          to, GroupMetaCacheEntry{.addressing_mode = "lid", .members = participants_});
    }
    Result<SendResponse> r = rig_.Await([client, to]() -> awaitable<Result<SendResponse>> {
      Result<SendResponse> out =
          co_await client->SendMessage(Ctx::Background(), to, Text("benchmark message"));
      co_return out;
    });
    if (!r) {
      std::fprintf(stderr, "send: %s\n", r.error().Text().c_str());
      std::abort();
    }
  }

  // The bare work of a distribution round: one pairwise encryption of a
  // distribution message for each device, and one group encryption, against
  // the device store.
  void BareDistribution(const JID& group) {
    Ctx ctx = Ctx::Background();
    store::Device& device = *rig_.device();
    signal::protocol::SenderKeyName name(group.String(), device.lid.SignalAddress());
    auto dist = signal::groups::SessionBuilder(device).Create(ctx, name);
    E2E skdm;
    skdm.mutable_senderkeydistributionmessage()->set_groupid(group.String());
    skdm.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
        std::string(dist->Serialize().begin(), dist->Serialize().end()));
    std::string plain = skdm.SerializeAsString();
    std::uint8_t pad = 0;
    (void)RAND_bytes(&pad, 1);
    Bytes padded = PadMessage(AsBytes(plain), pad);
    // One transaction, as the send writes its sessions.
    store::sqlstore::DB& db = *rig_.db();
    if (db.Exec("BEGIN IMMEDIATE")) std::abort();
    for (const JID& d : devices_) {
      signal::session::Cipher cipher(signal::session::Builder(device, d.SignalAddress()));
      auto m = cipher.Encrypt(ctx, padded);
      if (!m) std::abort();
      benchmark::DoNotOptimize(m);
    }
    auto g = signal::groups::GroupCipher(name, device).Encrypt(ctx, padded);
    if (!g) std::abort();
    benchmark::DoNotOptimize(g);
    if (db.Exec("COMMIT")) std::abort();
  }

  const std::vector<JID>& participants() const { return participants_; }

 private:
  // The client runs on the benchmark's thread; its database is opened as the
  // sidecar opens its own.
  testing::ClientRig rig_{{.relay = true, .sidecar_database = true, .lid = "777:7@lid",
                           .start_client = false, .io_thread = false}};
  std::vector<JID> participants_;
  std::vector<JID> devices_;
  int groups_ = 0;
};

double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_GroupSendNewDistribution(benchmark::State& state) {
  Fixture& f = Shared();
  double send_s = 0, bare_s = 0, send_cpu = 0, bare_cpu = 0;
  for (auto _ : state) {
    const double c0 = ThreadSeconds();
    auto t0 = Clock::now();
    f.Send(f.NewGroup());
    auto t1 = Clock::now();
    const double c1 = ThreadSeconds();
    f.BareDistribution(f.NewGroup());
    auto t2 = Clock::now();
    const double c2 = ThreadSeconds();
    double s = std::chrono::duration<double>(t1 - t0).count();
    send_s += s;
    bare_s += std::chrono::duration<double>(t2 - t1).count();
    send_cpu += c1 - c0;
    bare_cpu += c2 - c1;
    state.SetIterationTime(s);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["send_ms"] = send_s / n * 1e3;
  state.counters["bare_ms"] = bare_s / n * 1e3;
  state.counters["ratio"] = send_s / bare_s;
  state.counters["ratio_cpu"] = send_cpu / bare_cpu;
  state.counters["devices"] = kParticipants * kDevicesPerUser;
}
BENCHMARK(BM_GroupSendNewDistribution)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

void BM_GroupSendSteady(benchmark::State& state) {
  Fixture& f = Shared();
  JID group = f.NewGroup();
  f.Send(group);  // the distribution round, untimed
  for (auto _ : state) f.Send(group);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GroupSendSteady)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DirectSend(benchmark::State& state) {
  Fixture& f = Shared();
  JID to = f.participants().front();
  f.Send(to);
  for (auto _ : state) f.Send(to);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectSend)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace rw::client

BENCHMARK_MAIN();
