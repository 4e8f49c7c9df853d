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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "client/client.h"
#include "client/messaging/send_nodes.h"
#include "testing/fakeservice/chat_server.h"
#include "testing/fakeservice/directory.h"
#include "testing/fakeservice/messages.h"
#include "testing/fakeservice/prekeys_service.h"
#include "testing/fakeservice/user.h"
#include "testing/harness/client_rig.h"

namespace rw::client {
namespace {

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

E2E Text(std::string text) {
  E2E m;
  m.set_conversation(std::move(text));
  return m;
}

class Fixture {
 public:
  Fixture() {
    rig_.relay()->SetAckOnly(true);
    UserDirectory& directory = *rig_.directory();
    directory.AddUser(DirectoryUser{
        .pn = NewJID("5511999", kPhoneServer), .lid = NewJID("777", kLidServer), .devices = {7}});
    const JID pn = NewJID("4400000000", kPhoneServer);
    to_ = NewJID("9900000000", kLidServer);
    directory.AddUser(DirectoryUser{.pn = pn, .lid = to_, .devices = {0}});
    JID dl = to_, dp = pn;
    dl.device = dp.device = 0;
    peer_ = std::make_unique<UserDevice>(dl, dp);
    rig_.server()->prekeys()->Put(dl, peer_->Upload());
    rig_.StartClient();
    last_id_ = Send();
  }

  std::string Send() {
    std::shared_ptr<Client> client = rig_.client();
    Result<SendResponse> r = rig_.Await([client, to = to_]() -> awaitable<Result<SendResponse>> {
      Result<SendResponse> out =
          co_await client->SendMessage(Ctx::Background(), to, Text("benchmark message"));
      co_return out;
    });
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
    MessageRelay& relay = *rig_.relay();
    const std::size_t before = relay.handled();
    UserDevice::RetryReceiptOptions o;
    o.id = last_id_;
    if (rig_.conn()->Send(peer_->RetryReceipt(o))) std::abort();
    rig_.WaitUntil("the resend", [&] { return relay.handled() > before; });
  }

 private:
  // The benchmark's thread runs the client's handlers and looks after each
  // one (polling, without sleeping), so that an answer counts as done when
  // the service has it (a resend) and a send when the client has the
  // service's answer: one trip over the loopback each besides the client's
  // own work. The database is opened as the sidecar opens its own.
  testing::ClientRig rig_{{.relay = true, .sidecar_database = true, .lid = "777:7@lid",
                           .start_client = false, .io_thread = false, .busy_poll = true}};
  std::unique_ptr<UserDevice> peer_;
  JID to_;
  std::string last_id_;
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
