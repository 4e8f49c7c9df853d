// Answering retry receipts against a plain send, through a client connected
// over a loopback WebSocket to the simulated service, whose relay only
// acknowledges (it decrypts nothing, so the figures are the client's):
//
//   BM_RetryAnswerVsSend  per iteration: one retry receipt from a device the
//                         client has a session with, for a message still in
//                         the recent-message cache, answered with a resend
//                         (timed from handing the receipt to the service
//                         until the service has the resend); then one plain
//                         send of the same message to the same one-device
//                         user (timed until the client has the server's
//                         answer). Each includes one loopback trip.
//                         Counters: answer_us, send_us, answers_per_s,
//                         sends_per_s and ratio = answer time / send time.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/messaging/send_nodes.h"
#include "client/store/sqlstore/container.h"
#include "client/store/sqlstore/db.h"
#include "testing/fakeservice/chat_server.h"
#include "testing/fakeservice/directory.h"
#include "testing/fakeservice/messages.h"
#include "testing/fakeservice/prekeys_service.h"
#include "testing/fakeservice/user.h"
#include "testing/harness/paired_device.h"

namespace rw::client {
namespace {

namespace fs = std::filesystem;
using fakeservice::DirectoryUser;
using fakeservice::MessageRelay;
using fakeservice::UserDevice;
using fakeservice::UserDirectory;
using E2E = WAWebProtobufsE2E::Message;
using Clock = std::chrono::steady_clock;

// Each receipt asks for the message of the previous plain send, so every
// (device, message) pair is new: below the 1,024 pairs the client counts
// per hour.
constexpr int kIterations = 900;

// Runs the client's handlers until `done`, checking after each one, so that
// an answer counts as done when the service has it (a resend) and a send
// when the client has the service's answer: one trip over the loopback each
// besides the client's own work.
void RunUntil(asio::io_context& io, const std::function<bool()>& done) {
  auto end = Clock::now() + std::chrono::minutes(5);
  while (!done() && Clock::now() < end) {
    if (io.poll_one() == 0) std::this_thread::yield();
  }
  if (!done()) std::abort();
}

template <class T>
T RunOn(asio::io_context& io, awaitable<T> task) {
  bool done = false;
  std::optional<T> out;
  asio::co_spawn(
      io,
      [](awaitable<T> t, std::optional<T>* o, bool* d) -> awaitable<void> {
        o->emplace(co_await std::move(t));
        *d = true;
      }(std::move(task), &out, &done),
      [](std::exception_ptr e) {
        if (e) std::abort();
      });
  RunUntil(io, [&] { return done; });
  return std::move(*out);
}

E2E Text(std::string text) {
  E2E m;
  m.set_conversation(std::move(text));
  return m;
}

class Fixture {
 public:
  Fixture() {
    server_ = fakeservice::ChatServer::Start({}).value();
    directory_ = UserDirectory::Install(*server_);
    relay_ = MessageRelay::Install(*server_, directory_);
    relay_->SetAckOnly(true);
    directory_->AddUser(DirectoryUser{.pn = NewJID("5511999", kPhoneServer), .lid = NewJID("777", kLidServer), .devices = {7}});
    const JID pn = NewJID("4400000000", kPhoneServer);
    to_ = NewJID("9900000000", kLidServer);
    directory_->AddUser(DirectoryUser{.pn = pn, .lid = to_, .devices = {0}});
    JID dl = to_, dp = pn;
    dl.device = dp.device = 0;
    peer_ = std::make_unique<UserDevice>(dl, dp);
    server_->prekeys()->Put(dl, peer_->Upload());

    dir_ = fs::temp_directory_path() / ("rw-retry-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = store::sqlstore::DB::Open((dir_ / "auth.db").string()).value();
    // As the sidecar opens its database.
    (void)db_->Exec("PRAGMA journal_mode = WAL");
    (void)db_->Exec("PRAGMA synchronous = NORMAL");
    (void)db_->Exec("PRAGMA foreign_keys = ON");
    container_ = store::sqlstore::Container::NewWithDB(db_, "sqlite3", nullptr);
    if (container_->Upgrade(Ctx::Background())) std::abort();
    device_ = testing::SavePairedDevice(*container_, "5511999:7@s.whatsapp.net").value();
    device_->lid = ParseJID("777:7@lid").value();
    (void)device_->Save(Ctx::Background());
    ClientConfig config;
    config.chat_url = server_->URL();
    config.noise_root_key = server_->RootKey();
    client_ = Client::New(io_.get_executor(), device_, config);
    Error err = RunOn(io_, [](std::shared_ptr<Client> c) -> awaitable<Error> {
      co_return co_await c->Connect(Ctx::Background());
    }(client_));
    if (err || !RunOn(io_, [](std::shared_ptr<Client> c) -> awaitable<bool> {
          co_return co_await c->WaitForConnection(std::chrono::seconds(10));
        }(client_))) {
      std::abort();
    }
    conn_ = server_->NextConnection().value();
    last_id_ = Send();
  }

  ~Fixture() {
    RunOn(io_, [](std::shared_ptr<Client> c) -> awaitable<int> {
      co_await c->Stop();
      co_return 0;
    }(client_));
    conn_.reset();
    client_.reset();
    device_.reset();
    container_->Close();
    container_.reset();
    server_.reset();
    fs::remove_all(dir_);
  }

  std::string Send() {
    Result<SendResponse> r = RunOn(io_, [](std::shared_ptr<Client> c, JID to) -> awaitable<Result<SendResponse>> {
      Result<SendResponse> out = co_await c->SendMessage(Ctx::Background(), to, Text("benchmark message"));
      co_return out;
    }(client_, to_));
    if (!r) {
      std::fprintf(stderr, "send: %s\n", r.error().Text().c_str());
      std::abort();
    }
    last_id_ = r->id;
    return r->id;
  }

  // One retry receipt for the last sent message, until its resend reached
  // the service.
  void Retry() {
    const std::size_t before = relay_->handled();
    UserDevice::RetryReceiptOptions o;
    o.id = last_id_;
    if (conn_->Send(peer_->RetryReceipt(o))) std::abort();
    RunUntil(io_, [&] { return relay_->handled() > before; });
  }

 private:
  asio::io_context io_;
  std::unique_ptr<fakeservice::ChatServer> server_;
  std::shared_ptr<UserDirectory> directory_;
  std::shared_ptr<MessageRelay> relay_;
  std::shared_ptr<fakeservice::ChatConnection> conn_;
  std::unique_ptr<UserDevice> peer_;
  JID to_;
  std::string last_id_;
  fs::path dir_;
  std::shared_ptr<store::sqlstore::DB> db_;
  std::shared_ptr<store::sqlstore::Container> container_;
  std::shared_ptr<store::Device> device_;
  std::shared_ptr<Client> client_;
};

void BM_RetryAnswerVsSend(benchmark::State& state) {
  Fixture f;
  double answer_s = 0, send_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    f.Retry();
    auto t1 = Clock::now();
    f.Send();
    auto t2 = Clock::now();
    answer_s += std::chrono::duration<double>(t1 - t0).count();
    send_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  double iterations = static_cast<double>(state.iterations());
  state.counters["answer_us"] = answer_s / iterations * 1e6;
  state.counters["send_us"] = send_s / iterations * 1e6;
  state.counters["answers_per_s"] = iterations / answer_s;
  state.counters["sends_per_s"] = iterations / send_s;
  state.counters["ratio"] = answer_s / send_s;
}
BENCHMARK(BM_RetryAnswerVsSend)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(kIterations);

}  // namespace
}  // namespace rw::client

BENCHMARK_MAIN();
