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
// The ratio BM_Receive / BM_BareDecrypt (items per second) is the cost of the
// client around the Signal layer. The simulated user encrypts outside the
// timed region; the service's Noise layer runs on its own thread.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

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
  std::unique_ptr<UserDevice> user;

  Pair() {
    user = std::make_unique<UserDevice>(J("456:3@lid"), J("123:3@s.whatsapp.net"));
    auto bundle = fakeservice::BundleOf(Ctx::Background(), device).value();
    if (user->StartSession(kBotLID, bundle)) std::abort();
  }
  // The bot answers once, as its send would: the user's pending prekey clears.
  void Answer() {
    signal::session::Cipher cipher(signal::session::Builder(device, user->lid().SignalAddress()));
    Bytes padded{'o', 'k', 1};
    auto sent = cipher.Encrypt(Ctx::Background(), padded).value();
    const char* type = sent.Type() == signal::protocol::kPreKeyType ? "pkmsg" : "msg";
    if (!user->Decrypt(kBotLID, type, sent.Serialize())) std::abort();
  }
};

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

  const auto text = Text200();
  int id = 0;
  std::vector<Node> batch;
  batch.reserve(kBatch);
  for (auto _ : state) {
    state.PauseTiming();
    drain();
    batch.clear();
    for (int i = 0; i < kBatch; ++i) {
      batch.push_back(pair.user->DirectMessage(kBotLID, fmt::format("M{}", ++id), text).value());
    }
    const int base = received;
    state.ResumeTiming();
    int sent = 0;
    while (received - base < kBatch) {
      while (sent < kBatch && sent - (received - base) < kInFlight) {
        if (conn->Send(batch[static_cast<std::size_t>(sent++)])) std::abort();
      }
      io.run_one_for(std::chrono::seconds(5));
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  pair.rig.StopClient();
  drain();
}
BENCHMARK(BM_Receive)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareDecrypt(benchmark::State& state) {
  Pair pair;
  // The session as the client has it after the first prekey message.
  auto first = pair.user->Encrypt(kBotLID, Bytes(201, 1)).value();
  {
    signal::session::Cipher cipher(signal::session::Builder(pair.device, pair.user->lid().SignalAddress()));
    auto parsed = signal::protocol::NewPreKeySignalMessageFromBytes(first.ciphertext).value();
    if (!cipher.DecryptMessageReturnKey(Ctx::Background(), parsed)) std::abort();
  }
  pair.Answer();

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
    for (const Bytes& ciphertext : batch) {
      if (pair.rig.db()->Exec("BEGIN IMMEDIATE")) std::abort();
      signal::session::Cipher cipher(
          signal::session::Builder(pair.device, pair.user->lid().SignalAddress()));
      auto parsed = signal::protocol::NewSignalMessageFromBytes(ciphertext);
      if (!parsed) std::abort();
      auto out = cipher.DecryptAndGetKey(Ctx::Background(), *parsed);
      if (!out) std::abort();
      benchmark::DoNotOptimize(out->plaintext.data());
      if (pair.rig.db()->Exec("COMMIT")) std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BareDecrypt)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rw::client

BENCHMARK_MAIN();
