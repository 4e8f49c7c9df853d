#ifndef RW_COMMON_TASK_GROUP_H_
#define RW_COMMON_TASK_GROUP_H_

#include <cstddef>
#include <exception>
#include <memory>
#include <vector>

#include "common/async.h"
#include "common/log.h"

namespace rw {

// Completion handler of a spawned task: a stray exception is logged at error
// level with the task's name instead of being lost or rethrown into the event
// loop. `name` must outlive the task (a string literal).
inline auto LogTaskFailure(std::shared_ptr<Logger> log, const char* name) {
  return [log = std::move(log), name](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log->Errorf("task {} failed: {}", name, ex.what());
    } catch (...) {
      log->Errorf("task {} failed", name);
    }
  };
}

// The tasks of one owner (a connection, a bot): each is started with a
// handler that logs a stray failure, all observe the group's context, and the
// owner stops them together: Cancel() ends the context, Wait() returns once
// the last task has finished. Tasks end by honouring ctx(); the group does not
// tear down their operations by other means.
//
// Lives on one single-threaded executor. The group may be destroyed while tasks
// still run (their bookkeeping is shared), but an owner whose members the tasks
// use must Stop() before it goes.
class TaskGroup {
 public:
  TaskGroup(asio::any_io_executor executor, Ctx parent, std::shared_ptr<Logger> log = nullptr);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The context every task of the group should run under.
  const Ctx& ctx() const { return ctx_; }
  const asio::any_io_executor& executor() const { return executor_; }

  // Starts `task` on the group's executor. `name` (a literal) names it in logs.
  void Spawn(const char* name, awaitable<void> task);

  // Cancels the group's context; tasks spawned later start cancelled.
  void Cancel() { ctx_.Cancel(); }
  // Waits until no task of the group is running. Ends early with false when
  // `ctx` ends first.
  awaitable<bool> Wait(Ctx ctx = Ctx::Background());
  // Cancel, then Wait.
  awaitable<void> Stop();

  // Tasks still running.
  std::size_t size() const { return state_->running; }

 private:
  struct State {
    std::size_t running = 0;
    std::vector<std::shared_ptr<ParkedWaiter>> idle_waiters;
  };
  asio::any_io_executor executor_;
  Ctx ctx_;
  std::shared_ptr<Logger> log_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace rw

#endif  // RW_COMMON_TASK_GROUP_H_
