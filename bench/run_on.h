#ifndef RW_BENCH_RUN_ON_H_
#define RW_BENCH_RUN_ON_H_

// Benchmark support: run a coroutine on an io_context that this thread drives
// (the benchmarks own their client's io_context), bounded by five minutes;
// running out aborts the benchmark.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>

#include "common/async.h"

namespace rw::bench {

// Runs `io` until `done` is set.
inline void RunUntil(boost::asio::io_context& io, const bool& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!done && std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::seconds(1));
  if (!done) std::abort();
}

// Runs `task` on `io` to its end and returns its result.
template <class T>
T RunOn(boost::asio::io_context& io, awaitable<T> task) {
  bool done = false;
  std::optional<T> out;
  boost::asio::co_spawn(
      io,
      [](awaitable<T> t, std::optional<T>* o, bool* d) -> awaitable<void> {
        o->emplace(co_await std::move(t));
        *d = true;
      }(std::move(task), &out, &done),
      [](std::exception_ptr e) {
        if (e) std::abort();
      });
  RunUntil(io, done);
  return std::move(*out);
}

}  // namespace rw::bench

#endif  // RW_BENCH_RUN_ON_H_
