#ifndef RW_COMMON_CTX_H_
#define RW_COMMON_CTX_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.h"

namespace rw {

// A cancellation token: cancel, deadline, and parent/child. Cancelling a context
// cancels every context derived from it; a child's deadline is never later than
// its parent's. Copies share one state. Safe to use from any thread.
//
// The token itself knows nothing of executors; common/async.h turns it into an
// awaitable that completes when the context ends.
class Ctx {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Ctx Background();

  // A child that ends when this one ends or when the child is cancelled.
  Ctx WithCancel() const;
  // A child that also ends at `deadline` (or at this context's, if earlier).
  Ctx WithDeadline(Clock::time_point deadline) const;
  Ctx WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

  // Ends this context and its children with ErrCanceled(); later calls do nothing.
  void Cancel() const;

  // Success while the context is live; otherwise ErrCanceled() or ErrDeadlineExceeded().
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }

  std::optional<Clock::time_point> Deadline() const;

  // A child that carries `value` under `key` (compared by address; use the
  // address of a static of your own). It and every context derived from it
  // read the value back with Value(key).
  Ctx WithValue(const void* key, std::shared_ptr<void> value) const;
  // The value of the nearest WithValue for `key` up the chain; null when none.
  std::shared_ptr<void> Value(const void* key) const;

  // Runs `fn` once when the context is cancelled (at once, on this thread, if it
  // already is). A deadline passing does not run it by itself: waiters use a timer
  // for that. Returns a handle for RemoveOnCancel.
  std::uint64_t OnCancel(std::function<void()> fn) const;
  // Drops a callback that has not run yet.
  void RemoveOnCancel(std::uint64_t handle) const;

 private:
  struct State;
  explicit Ctx(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace rw

#endif  // RW_COMMON_CTX_H_
