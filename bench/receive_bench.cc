// Receiving 1:1 messages (200 bytes, established session) through the client,
// its store on a SQLite file in WAL mode (synchronous NORMAL, as the sidecar), from a simulated user over the
// loopback service:
//
//   BM_Receive/0          the client's whole path: frame, stanza decode,
//                         staged decryption, one commit, the Message event,
//                         the delivery receipt
//   BM_Receive/1          the same with the decrypted-event buffer on (the
//                         plaintext is committed with the ratchet step, and
//                         cleared once the handler returned)
//   BM_BareDecrypt        the floor: the same decryptions through the session
//                         cipher on the same kind of store, one SQLite
//                         transaction per message
//
// BM_Receive runs the floor in the same run (a second user's messages through
// the bare cipher) and reports `ratio` (wall time) and `ratio_cpu` (the
// benchmark thread's CPU time, which runs the client; the service's Noise
// layer and compression run on the service's thread) of the client path to
// the floor: the cost of the client around the Signal layer. The simulated
// users encrypt outside the timed region.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/proto/e2e.pb.h"
#include "client/store/device.h"
#include "client/store/sqlstore/db.h"
#include "signal/protocol/signal_message.h"
#include "signal/session/session_cipher.h"
#include "testing/fakeservice/chat_server.h"
#include "testing/fakeservice/user.h"
#include "testing/harness/client_rig.h"

namespace rw::client {
namespace {

using binary::Node;
using fakeservice::UserDevice;

constexpr int kBatch = 500;
constexpr int kInFlight = 64;

JID J(std::string_view text) { return ParseJID(text).value(); }
const JID kBotPN = J("5511999:7@s.whatsapp.net");
const JID kBotLID = J("777000:7@lid");

WAWebProtobufsE2E::Message Text200() {
  WAWebProtobufsE2E::Message m;
  m.set_conversation(std::string(200, 'x'));
  return m;
}

// A paired bot device in its own SQLite file (opened as the sidecar opens its
// database; the benchmark's thread runs the client), and a user with a
// session to it that the bot has answered, so the user's messages are normal
// messages.
struct Pair {
  testing::ClientRig rig{{.sidecar_database = true, .pn = kBotPN.String(), .lid = kBotLID.String(),
                          .start_client = false, .io_thread = false}};
  store::Device& device = *rig.device();
  std::unique_ptr<UserDevice> user = NewUser(J("456:3@lid"), J("123:3@s.whatsapp.net"));

  std::unique_ptr<UserDevice> NewUser(const JID& lid, const JID& pn) {
    auto u = std::make_unique<UserDevice>(lid, pn);
    auto bundle = fakeservice::BundleOf(Ctx::Background(), device).value();
    if (u->StartSession(kBotLID, bundle)) std::abort();
    return u;
  }
  // The bot answers once, as its send would: the user's pending prekey clears.
  void Answer(UserDevice& u) {
    signal::session::Cipher cipher(signal::session::Builder(device, u.lid().SignalAddress()));
    Bytes padded{'o', 'k', 1};
    auto sent = cipher.Encrypt(Ctx::Background(), padded).value();
    const char* type = sent.Type() == signal::protocol::kPreKeyType ? "pkmsg" : "msg";
    if (!u.Decrypt(kBotLID, type, sent.Serialize())) std::abort();
  }
  void Answer() { Answer(*user); }
  // The session as the bot holds it after `u`'s first prekey message.
  void Establish(UserDevice& u) {
    auto first = u.Encrypt(kBotLID, Bytes(201, 1)).value();
    signal::session::Cipher cipher(signal::session::Builder(device, u.lid().SignalAddress()));
    auto parsed = signal::protocol::NewPreKeySignalMessageFromBytes(first.ciphertext).value();
    if (!cipher.DecryptMessageReturnKey(Ctx::Background(), parsed)) std::abort();
    Answer(u);
  }
  // The floor's work for `batch`: each message decrypted through the session
  // cipher in a transaction of its own.
  void BareDecrypt(UserDevice& u, const std::vector<Bytes>& batch) {
    for (const Bytes& ciphertext : batch) {
      if (rig.db()->Exec("BEGIN IMMEDIATE")) std::abort();
      signal::session::Cipher cipher(signal::session::Builder(device, u.lid().SignalAddress()));
      auto parsed = signal::protocol::NewSignalMessageFromBytes(ciphertext);
      if (!parsed) std::abort();
      auto out = cipher.DecryptAndGetKey(Ctx::Background(), *parsed);
      if (!out) std::abort();
      benchmark::DoNotOptimize(out->plaintext.data());
      if (rig.db()->Exec("COMMIT")) std::abort();
    }
  }
};

// CPU time of the calling thread: the client runs on the benchmark's thread,
// the simulated service on its own.
double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void BM_Receive(benchmark::State& state) {
  const bool buffer = state.range(0) != 0;
  Pair pair;
  int received = 0;
  pair.rig.StartClient({.tune = [&](Client& client) {
    client.options().enable_decrypted_event_buffer = buffer;
    client.AddEventHandler([&](const events::Event& e) {
      if (events::As<events::Message>(e)) ++received;
    });
  }});
  asio::io_context& io = pair.rig.io();
  std::shared_ptr<fakeservice::ChatConnection> conn = pair.rig.conn();
  // Drains what the client sent (receipts, acks) so the service holds none.
  auto drain = [&] {
    while (conn->NextNode(std::chrono::milliseconds(0))) {
    }
  };
  // The first message is a prekey message; the answer makes the rest normal.
  auto first = pair.user->DirectMessage(kBotLID, "warm", Text200()).value();
  if (conn->Send(first)) std::abort();
  pair.rig.WaitUntil("the first message", [&] { return received == 1; });
  pair.Answer();

  // The floor, in the same run: a second user's messages, encrypted ahead,
  // decrypted bare on the same store.
  std::unique_ptr<UserDevice> floor_user = pair.NewUser(J("457:3@lid"), J("124:3@s.whatsapp.net"));
  pair.Establish(*floor_user);
  std::string padded = Text200().SerializeAsString();
  padded.append(1, '\x01');
  const ByteView floor_plain(reinterpret_cast<const std::uint8_t*>(padded.data()), padded.size());

  const auto text = Text200();
  int id = 0;
  std::vector<Node> batch;
  std::vector<Bytes> floor_batch;
  batch.reserve(kBatch);
  floor_batch.reserve(kBatch);
  double client_wall = 0, client_cpu = 0, floor_wall = 0, floor_cpu = 0;
  for (auto _ : state) {
    drain();
    batch.clear();
    floor_batch.clear();
    for (int i = 0; i < kBatch; ++i) {
      batch.push_back(pair.user->DirectMessage(kBotLID, fmt::format("M{}", ++id), text).value());
      floor_batch.push_back(floor_user->Encrypt(kBotLID, floor_plain).value().ciphertext);
    }
    const int base = received;
    double wall = WallSeconds(), cpu = ThreadSeconds();
    int sent = 0;
    while (received - base < kBatch) {
      while (sent < kBatch && sent - (received - base) < kInFlight) {
        if (conn->Send(batch[static_cast<std::size_t>(sent++)])) std::abort();
      }
      io.run_one_for(std::chrono::seconds(5));
    }
    const double batch_wall = WallSeconds() - wall;
    client_wall += batch_wall;
    client_cpu += ThreadSeconds() - cpu;
    state.SetIterationTime(batch_wall);

    wall = WallSeconds();
    cpu = ThreadSeconds();
    pair.BareDecrypt(*floor_user, floor_batch);
    floor_wall += WallSeconds() - wall;
    floor_cpu += ThreadSeconds() - cpu;
  }
  const double messages = static_cast<double>(state.iterations()) * kBatch;
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["ratio"] = client_wall / floor_wall;
  state.counters["ratio_cpu"] = client_cpu / floor_cpu;
  state.counters["cpu_us_per_msg"] = 1e6 * client_cpu / messages;
  state.counters["floor_cpu_us_per_msg"] = 1e6 * floor_cpu / messages;
  pair.rig.StopClient();
  drain();
}
BENCHMARK(BM_Receive)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BareDecrypt(benchmark::State& state) {
  Pair pair;
  pair.Establish(*pair.user);
  std::string padded = Text200().SerializeAsString();
  padded.append(1, '\x01');
  const ByteView plain(reinterpret_cast<const std::uint8_t*>(padded.data()), padded.size());
  std::vector<Bytes> batch;
  batch.reserve(kBatch);
  for (auto _ : state) {
    state.PauseTiming();
    batch.clear();
    for (int i = 0; i < kBatch; ++i) batch.push_back(pair.user->Encrypt(kBotLID, plain).value().ciphertext);
    state.ResumeTiming();
    pair.BareDecrypt(*pair.user, batch);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BareDecrypt)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rw::client

BENCHMARK_MAIN();
