/*
 * Grants a free lock at once and otherwise parks the caller in a list that Unlock serves from the
 * front.
 */
#include "common/async_mutex.h"

#include <algorithm>

namespace rw {

awaitable<Result<AsyncMutex::Guard>> AsyncMutex::Lock(Ctx ctx) {
  if (Error err = ctx.Err()) co_return Unexpected(err);
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  auto waiter = std::make_shared<ParkedWaiter>(executor_);
  waiters_.push_back(waiter);
  // Unlock has already removed this waiter and left locked_ set, so only the guard remains to be
  // made. After a failed wait the waiter is still listed.
  if (co_await Park(ctx, waiter)) co_return Guard(this);
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
  Error err = ctx.Err();
  co_return Unexpected(err ? err : ErrCanceled());
}

std::optional<AsyncMutex::Guard> AsyncMutex::TryLock() {
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::Unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // The lock stays taken: it passes to the first waiter.
  std::shared_ptr<ParkedWaiter> next = std::move(waiters_.front());
  waiters_.pop_front();
  next->Wake();
}

}  // namespace rw
