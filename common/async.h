#ifndef RW_COMMON_ASYNC_H_
#define RW_COMMON_ASYNC_H_

// Asio glue for async layers only; pure layers never include this header.
//
// Everything here assumes one single-threaded executor per object (the io
// thread that runs every bot): state is touched only from that thread, so the
// primitives need no lock, and "wake" never races "resume".

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <type_traits>
#include <vector>

#include "common/ctx.h"

namespace rw {

namespace asio = boost::asio;
template <class T>
using awaitable = asio::awaitable<T>;

inline constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);

// One parked coroutine: a timer that runs until the waiting context's
// deadline and that another task cancels to wake it. `woken` tells a wake
// from the context ending; it is set before the cancel, so a wake that lands
// after the deadline fired but before the waiter resumed still counts.
struct ParkedWaiter {
  explicit ParkedWaiter(asio::any_io_executor executor) : timer(std::move(executor)) {}
  void Wake() {
    woken = true;
    timer.cancel();
  }
  asio::steady_timer timer;
  bool woken = false;
};

// Waits until `waiter` is woken (true) or `ctx` ends (false). A waiter woken
// before the call returns at once.
awaitable<bool> Park(Ctx ctx, std::shared_ptr<ParkedWaiter> waiter);

// Coroutines waiting for the next time something happens (a login, a wanted
// disconnect): WakeAll wakes every one waiting now; later waiters wait for the
// next WakeAll. Lives on one single-threaded executor.
class WaitList {
 public:
  explicit WaitList(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  void WakeAll();
  // True when woken, false when `ctx` ended first.
  awaitable<bool> Wait(Ctx ctx);

 private:
  asio::any_io_executor executor_;
  std::vector<std::shared_ptr<ParkedWaiter>> waiters_;
};

// Completes when `ctx` is cancelled or its deadline passes. Meant as one branch
// of an `||` race; when the race cancels it, it unregisters and returns.
awaitable<void> Done(Ctx ctx);

// Runs `fn` on `pool` and resumes the caller on its own executor with the
// result. For blocking work (a VACUUM INTO, an integrity check, large crypto,
// a batch of key pairs) that must not hold up the thread that runs every
// socket and timer. The wait is not cut short by a context: `fn` itself must
// honour one (see the SQLite progress handler of the snapshot) so that its
// result is never orphaned. An exception of `fn` is rethrown to the caller.
// The result type must be default-constructible.
//
// A plain post to the pool, not co_spawn: a coroutine spawned on the pool
// posts its completion to the back of the pool's queue before handing the
// result over, so with many jobs queued every caller waited for all of them.
// Here the result goes to the caller's executor as soon as `fn` returns.
template <class F>
awaitable<std::invoke_result_t<F>> RunBlocking(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  static_assert(std::is_default_constructible_v<R>, "RunBlocking needs a default-constructible result");
  auto initiate = [&pool](auto handler, F work_fn) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(pool, [handler = std::move(handler), work = std::move(work),
                      work_fn = std::move(work_fn)]() mutable {
      std::exception_ptr error;
      R result{};
      try {
        result = work_fn();
      } catch (...) {
        error = std::current_exception();
      }
      auto executor = work.get_executor();
      asio::post(executor, [handler = std::move(handler), work = std::move(work), error,
                            result = std::move(result)]() mutable {
        std::move(handler)(error, std::move(result));
      });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
      std::move(initiate), asio::use_awaitable, std::move(fn));
}

}  // namespace rw

#endif  // RW_COMMON_ASYNC_H_
