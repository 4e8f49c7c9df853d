// Pings every 20-30 s; after 180 s without an answer the connection is
// replaced.

#include <random>

#include "client/client.h"
#include "client/core/connection.h"
#include "client/core/iq.h"

namespace rw::client {

using namespace std::chrono;

awaitable<void> Client::KeepAliveLoop(std::shared_ptr<Client> self, Ctx connect_ctx, Ctx ctx) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  int error_count = 0;
  auto last_success = system_clock::now();
  auto last_success_mono = steady_clock::now();
  const ClientTimings& t = self->timings;
  for (;;) {
    std::uniform_int_distribution<std::int64_t> pick(t.keepalive_min.count(),
                                                     std::max(t.keepalive_min, t.keepalive_max - 1ms).count());
    co_await Done(ctx.WithTimeout(milliseconds(pick(rng))));
    if (ctx.Err()) co_return;
    auto [ok, keep_going] = co_await self->SendKeepAlive(ctx);
    if (!keep_going) co_return;
    if (ok) {
      if (error_count > 0) self->RaiseEventInTask(std::make_shared<events::KeepAliveRestored>());
      error_count = 0;
      last_success = system_clock::now();
      last_success_mono = steady_clock::now();
      continue;
    }
    ++error_count;
    auto event = std::make_shared<events::KeepAliveTimeout>();
    event->error_count = error_count;
    event->last_success = last_success;
    self->RaiseEventInTask(std::move(event));
    if (self->options.enable_auto_reconnect &&
        steady_clock::now() - last_success_mono > t.keepalive_force_reconnect) {
      self->log_->Warnf("Forcing reconnect due to keepalive failure");
      self->Disconnect();
      // Disconnect marks the close as wanted; this one is not.
      self->expected_disconnect_ = false;
      self->StartAutoReconnect(std::move(connect_ctx));
      co_return;
    }
  }
}

awaitable<std::pair<bool, bool>> Client::SendKeepAlive(Ctx ctx) {
  InfoQuery q;
  q.ns = "w:p";
  q.type = "get";
  q.to = kServerAddress;
  auto sent = co_await SendIQAsyncAndGetData(ctx, q);
  if (ctx.Err()) co_return std::pair{false, false};
  if (!sent) {
    log_->Warnf("Failed to send keepalive: {}", sent.error());
    co_return std::pair{false, true};
  }
  Result<binary::Node> answer = co_await AwaitResponse(ctx, q.id, sent->first, timings.keepalive_answer);
  if (ctx.Err()) co_return std::pair{false, false};
  if (!answer) {
    log_->Warnf("Keepalive timed out");
    co_return std::pair{false, true};
  }
  // The end of the stream released the wait: that is no answer from the server.
  if (IsDisconnectNode(*answer)) co_return std::pair{false, true};
  co_return std::pair{true, true};
}

}  // namespace rw::client
