#include "common/async_semaphore.h"

#include <algorithm>

namespace rw {

void AsyncSemaphore::Take() {
  ++in_use_;
  peak_ = std::max(peak_, in_use_);
}

awaitable<Result<AsyncSemaphore::Permit>> AsyncSemaphore::Acquire(Ctx ctx) {
  if (Error err = ctx.Err()) co_return Unexpected(err);
  // Waiters first: a permit given back while others wait is already theirs.
  if (in_use_ < limit_ && waiters_.empty()) {
    Take();
    co_return Permit(this);
  }
  ++waited_;
  auto waiter = std::make_shared<ParkedWaiter>(executor_);
  waiters_.push_back(waiter);
  if (co_await Park(ctx, waiter)) co_return Permit(this);
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
  Error err = ctx.Err();
  co_return Unexpected(err ? err : ErrCanceled());
}

void AsyncSemaphore::Release() {
  if (waiters_.empty()) {
    --in_use_;
    return;
  }
  // The permit stays taken: it passes to the first waiter.
  std::shared_ptr<ParkedWaiter> next = std::move(waiters_.front());
  waiters_.pop_front();
  next->Wake();
}

}  // namespace rw
