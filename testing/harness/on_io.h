#ifndef RW_TESTING_HARNESS_ON_IO_H_
#define RW_TESTING_HARNESS_ON_IO_H_

// Test support: run work on the io thread of an io_context that another
// thread runs, and wait for its result from the test's thread, bounded. A
// wait that runs out fails the test.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>

namespace rw::testing {

// Runs f() on `io`'s thread and returns its result.
template <class F>
auto RunOnIo(boost::asio::io_context& io, F f, std::chrono::seconds limit) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto done = task.get_future();
  boost::asio::post(io, [&task] { task(); });
  EXPECT_EQ(done.wait_for(limit), std::future_status::ready);
  return done.get();
}

// Runs the coroutine make() returns on `io` and returns its result.
template <class F>
auto AwaitOnIo(boost::asio::io_context& io, F make, std::chrono::seconds limit) {
  auto done = boost::asio::co_spawn(io, make(), boost::asio::use_future);
  EXPECT_EQ(done.wait_for(limit), std::future_status::ready);
  return done.get();
}

}  // namespace rw::testing

#endif  // RW_TESTING_HARNESS_ON_IO_H_
