#ifndef RW_COMMON_ASYNC_H_
#define RW_COMMON_ASYNC_H_

// Asio glue for async layers only; pure layers never include this header.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>

#include "common/ctx.h"

namespace rw {

namespace asio = boost::asio;
template <class T>
using awaitable = asio::awaitable<T>;

inline constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);

// Completes when `ctx` is cancelled or its deadline passes. Meant as one branch
// of an `||` race; when the race cancels it, it unregisters and returns.
inline awaitable<void> Done(Ctx ctx) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  timer->expires_at(ctx.Deadline().value_or(asio::steady_timer::time_point::max()));
  auto handle = ctx.OnCancel([executor, weak = std::weak_ptr(timer)] {
    asio::post(executor, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  co_await timer->async_wait(kUseAwaitable);
  ctx.RemoveOnCancel(handle);
}

// Runs `fn` on `pool` and resumes the caller on its own executor with the
// result. For blocking work (a VACUUM INTO, an integrity check, large crypto)
// that must not hold up the thread that runs every socket and timer.
//
// Deliberately not a coroutine itself: GCC 12 destroys a by-value functor
// parameter of a coroutine twice when it is moved into a nested lambda. co_spawn
// keeps the function object alive in its own frame instead.
template <class F>
awaitable<std::invoke_result_t<F>> RunBlocking(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  return asio::co_spawn(
      pool, [fn = std::move(fn)]() mutable -> awaitable<R> { co_return fn(); }, asio::use_awaitable);
}

}  // namespace rw

#endif  // RW_COMMON_ASYNC_H_
