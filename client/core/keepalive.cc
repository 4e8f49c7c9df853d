// Pings every 20-30 s; after 180 s without an answer the connection is
// replaced.

#include <random>

#include "client/core/connection.h"
#include "client/core/iq.h"

namespace rw::client {

using namespace std::chrono;

// Runs until `ctx` ends, a ping reports kStop, or a reconnect has been started. `ctx` bounds the
// waits and the pings; `connect_ctx` is only handed on to StartAutoReconnect.
awaitable<void> Core::KeepAliveLoop(Ctx connect_ctx, Ctx ctx) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  int error_count = 0;
  // Wall-clock time goes into the event; the steady clock measures the silence, so setting the
  // system clock neither triggers nor delays a reconnect.
  auto last_success = system_clock::now();
  auto last_success_mono = steady_clock::now();
  const ClientTimings& t = timings_;
  for (;;) {
    // The distribution includes both ends, hence the 1 ms less: limits of 20 s and 30 s give 20000
    // to 29999 ms. The max keeps the range valid when both limits are equal.
    std::uniform_int_distribution<std::int64_t> pick(t.keepalive_min.count(),
                                                     std::max(t.keepalive_min, t.keepalive_max - 1ms).count());
    co_await Done(ctx.WithTimeout(milliseconds(pick(rng))));
    if (ctx.Err()) co_return;
    KeepAliveOutcome outcome = co_await SendKeepAlive(ctx);
    if (outcome == KeepAliveOutcome::kStop) co_return;
    if (outcome == KeepAliveOutcome::kAnswered) {
      if (error_count > 0) RaiseEventInTask(std::make_shared<events::KeepAliveRestored>());
      error_count = 0;
      last_success = system_clock::now();
      last_success_mono = steady_clock::now();
      continue;
    }
    ++error_count;
    auto event = std::make_shared<events::KeepAliveTimeout>();
    event->error_count = error_count;
    event->last_success = last_success;
    RaiseEventInTask(std::move(event));
    // Tested only after a failed ping, so the reconnect comes with the first failure past the
    // limit. Without auto-reconnect the loop keeps pinging and raising timeouts.
    if (options_.enable_auto_reconnect &&
        steady_clock::now() - last_success_mono > t.keepalive_force_reconnect) {
      log_->Warnf("Forcing reconnect due to keepalive failure");
      Disconnect();
      // Disconnect marks the close as wanted; this one is not.
      expected_disconnect_ = false;
      StartAutoReconnect(std::move(connect_ctx));
      co_return;
    }
  }
}

awaitable<Core::KeepAliveOutcome> Core::SendKeepAlive(Ctx ctx) {
  InfoQuery q;
  q.ns = "w:p";
  q.type = "get";
  q.to = kServerAddress;
  auto sent = co_await SendIQAsyncAndGetData(ctx, q);
  // The context is tested before the result: an ended one must give kStop, or it would count as a
  // failure and raise KeepAliveTimeout.
  if (ctx.Err()) co_return KeepAliveOutcome::kStop;
  if (!sent) {
    log_->Warnf("Failed to send keepalive: {}", sent.error());
    co_return KeepAliveOutcome::kFailed;
  }
  Result<binary::Node> answer = co_await AwaitResponse(ctx, q.id, sent->first, timings_.keepalive_answer);
  if (ctx.Err()) co_return KeepAliveOutcome::kStop;
  if (!answer) {
    log_->Warnf("Keepalive timed out");
    co_return KeepAliveOutcome::kFailed;
  }
  // The end of the stream released the wait: that is no answer from the server.
  if (IsDisconnectNode(*answer)) co_return KeepAliveOutcome::kFailed;
  co_return KeepAliveOutcome::kAnswered;
}

}  // namespace rw::client
