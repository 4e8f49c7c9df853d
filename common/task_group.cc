/*
 * Starts an owner's coroutines and counts them in a state block shared with their completion
 * handlers; the last one to finish wakes every coroutine parked in Wait. Stop cancels before
 * waiting, since tasks end by observing the context.
 */
#include "common/task_group.h"

namespace rw {

TaskGroup::TaskGroup(asio::any_io_executor executor, Ctx parent, std::shared_ptr<Logger> log)
    : executor_(std::move(executor)), ctx_(parent.WithCancel()), log_(log ? log : NoopLogger()) {}

TaskGroup::~TaskGroup() { ctx_.Cancel(); }

void TaskGroup::Spawn(const char* name, awaitable<void> task) {
  // Counted before the launch, so a Wait that follows at once already sees this task.
  ++state_->running;
  asio::co_spawn(executor_, std::move(task),
                 [state = state_, report = LogTaskFailure(log_, name)](std::exception_ptr e) {
                   report(e);
                   if (--state->running > 0) return;
                   for (auto& w : state->idle_waiters) w->Wake();
                   state->idle_waiters.clear();
                 });
}

awaitable<bool> TaskGroup::Wait(Ctx ctx) {
  // Checked again after each wake, because a new task may have been spawned before this coroutine
  // resumed.
  while (state_->running > 0) {
    auto waiter = std::make_shared<ParkedWaiter>(executor_);
    state_->idle_waiters.push_back(waiter);
    if (!co_await Park(ctx, waiter)) {
      // The wait ended early, so its waiter must not linger in the shared list.
      std::erase(state_->idle_waiters, waiter);
      co_return false;
    }
  }
  co_return true;
}

awaitable<void> TaskGroup::Stop() {
  Cancel();
  (void)co_await Wait();
}

}  // namespace rw
