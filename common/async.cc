#include "common/async.h"

namespace rw {

awaitable<bool> Park(Ctx ctx, std::shared_ptr<ParkedWaiter> waiter) {
  if (waiter->woken) co_return true;
  if (ctx.Err()) co_return false;
  waiter->timer.expires_at(ctx.Deadline().value_or(asio::steady_timer::time_point::max()));
  // Cancellation may come from any thread: the callback only posts the cancel
  // to the waiter's executor, and a waiter gone by then is skipped.
  auto handle = ctx.OnCancel([executor = waiter->timer.get_executor(),
                              weak = std::weak_ptr<ParkedWaiter>(waiter)] {
    asio::post(executor, [weak] {
      if (auto w = weak.lock()) w->timer.cancel();
    });
  });
  // A cancel or a wake before the wait starts would be lost: both post, or
  // set `woken` on this thread while this coroutine runs, so neither can.
  co_await waiter->timer.async_wait(kUseAwaitable);
  ctx.RemoveOnCancel(handle);
  co_return waiter->woken;
}

void WaitList::WakeAll() {
  std::vector<std::shared_ptr<ParkedWaiter>> woken;
  woken.swap(waiters_);
  for (auto& w : woken) w->Wake();
}

awaitable<bool> WaitList::Wait(Ctx ctx) {
  auto waiter = std::make_shared<ParkedWaiter>(executor_);
  waiters_.push_back(waiter);
  if (co_await Park(std::move(ctx), waiter)) co_return true;
  std::erase(waiters_, waiter);
  co_return false;
}

awaitable<void> Done(Ctx ctx) {
  auto executor = co_await asio::this_coro::executor;
  (void)co_await Park(std::move(ctx), std::make_shared<ParkedWaiter>(executor));
}

}  // namespace rw
