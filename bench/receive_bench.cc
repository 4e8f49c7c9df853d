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
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "client/client.h"
#include "client/proto/e2e.pb.h"
#include "client/store/sqlstore/container.h"
#include "client/store/sqlstore/db.h"
#include "signal/protocol/signal_message.h"
#include "signal/session/session_cipher.h"
#include "testing/fakeservice/chat_server.h"
#include "testing/fakeservice/user.h"
#include "testing/harness/paired_device.h"

namespace rw::client {
namespace {

namespace fs = std::filesystem;
using binary::Node;
using fakeservice::UserDevice;

constexpr int kBatch = 500;
constexpr int kInFlight = 64;

JID J(std::string_view text) { return ParseJID(text).value(); }
const JID kBotPN = J("5511999:7@s.whatsapp.net");
const JID kBotLID = J("777000:7@lid");

std::string TempDir(std::string_view name) {
  fs::path dir = fs::temp_directory_path() / fmt::format("rw-receive-bench-{}-{}", ::getpid(), name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

void RunUntil(asio::io_context& io, const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done() && std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::seconds(1));
  if (!done()) std::abort();
}

WAWebProtobufsE2E::Message Text200() {
  WAWebProtobufsE2E::Message m;
  m.set_conversation(std::string(200, 'x'));
  return m;
}

// A paired bot device in its own SQLite file, and a user with a session to it
// that the bot has answered, so the user's messages are normal messages.
struct Pair {
  std::shared_ptr<store::sqlstore::DB> db;
  std::shared_ptr<store::sqlstore::Container> container;
  std::shared_ptr<store::Device> device;
  std::unique_ptr<UserDevice> user;

  explicit Pair(const std::string& dir) {
    db = store::sqlstore::DB::Open(dir + "/auth.db").value();
    (void)db->Exec("PRAGMA journal_mode = WAL");
    (void)db->Exec("PRAGMA synchronous = NORMAL");  // as the sidecar opens its database
    (void)db->Exec("PRAGMA foreign_keys = ON");
    container = store::sqlstore::Container::NewWithDB(db, "sqlite3", nullptr);
    if (container->Upgrade(Ctx::Background())) std::abort();
    device = testing::SavePairedDevice(*container, kBotPN.String()).value();
    device->lid = kBotLID;
    if (device->Save(Ctx::Background())) std::abort();
    if (device->lids->PutLIDMapping(Ctx::Background(), kBotLID.ToNonAD(), kBotPN.ToNonAD())) std::abort();
    user = std::make_unique<UserDevice>(J("456:3@lid"), J("123:3@s.whatsapp.net"));
    if (user->StartSession(kBotLID, fakeservice::BundleOf(Ctx::Background(), *device).value())) std::abort();
  }
  // The bot answers once, as its send would: the user's pending prekey clears.
  void Answer() {
    signal::session::Cipher cipher(signal::session::Builder(*device, user->lid().SignalAddress()));
    Bytes padded{'o', 'k', 1};
    auto sent = cipher.Encrypt(Ctx::Background(), padded).value();
    const char* type = sent.Type() == signal::protocol::kPreKeyType ? "pkmsg" : "msg";
    if (!user->Decrypt(kBotLID, type, sent.Serialize())) std::abort();
  }
};

void BM_Receive(benchmark::State& state) {
  const bool buffer = state.range(0) != 0;
  auto server = fakeservice::ChatServer::Start({}).value();
  std::string dir = TempDir(buffer ? "buffered" : "plain");
  asio::io_context io;
  Pair pair(dir);

  ClientConfig config;
  config.chat_url = server->URL();
  config.noise_root_key = server->RootKey();
  auto client = Client::New(io.get_executor(), pair.device, config);
  client->options().enable_decrypted_event_buffer = buffer;
  int received = 0;
  bool connected = false;
  client->AddEventHandler([&](const events::Event& e) {
    if (events::As<events::Message>(e)) ++received;
    if (events::As<events::Connected>(e)) connected = true;
  });
  asio::co_spawn(
      io, [&]() -> awaitable<void> { (void)co_await client->Connect(Ctx::Background()); },
      [](std::exception_ptr) {});
  RunUntil(io, [&] { return connected; });
  auto conn = server->NextConnection().value();
  // Drains what the client sent (receipts, acks) so the service holds none.
  auto drain = [&] {
    while (conn->NextNode(std::chrono::milliseconds(0))) {
    }
  };
  // The first message is a prekey message; the answer makes the rest normal.
  auto first = pair.user->DirectMessage(kBotLID, "warm", Text200()).value();
  if (conn->Send(first)) std::abort();
  RunUntil(io, [&] { return received == 1; });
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
  bool stopped = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await client->Stop();
        stopped = true;
      },
      [](std::exception_ptr) {});
  RunUntil(io, [&] { return stopped; });
  drain();
  conn.reset();
  client.reset();
  pair.container->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_Receive)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareDecrypt(benchmark::State& state) {
  std::string dir = TempDir("bare");
  Pair pair(dir);
  // The session as the client has it after the first prekey message.
  auto first = pair.user->Encrypt(kBotLID, Bytes(201, 1)).value();
  {
    signal::session::Cipher cipher(signal::session::Builder(*pair.device, pair.user->lid().SignalAddress()));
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
      if (pair.db->Exec("BEGIN IMMEDIATE")) std::abort();
      signal::session::Cipher cipher(signal::session::Builder(*pair.device, pair.user->lid().SignalAddress()));
      auto parsed = signal::protocol::NewSignalMessageFromBytes(ciphertext);
      if (!parsed) std::abort();
      auto out = cipher.DecryptAndGetKey(Ctx::Background(), *parsed);
      if (!out) std::abort();
      benchmark::DoNotOptimize(out->plaintext.data());
      if (pair.db->Exec("COMMIT")) std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  pair.container->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_BareDecrypt)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rw::client

BENCHMARK_MAIN();
