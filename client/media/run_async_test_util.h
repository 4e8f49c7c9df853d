#ifndef RW_CLIENT_MEDIA_RUN_ASYNC_TEST_UTIL_H_
#define RW_CLIENT_MEDIA_RUN_ASYNC_TEST_UTIL_H_

// Test support: runs one coroutine to its end on a fresh io_context.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>

#include "common/async.h"

namespace rw::client::media::testing {

// The coroutine's result; fails the test (and returns a default value) when it
// has not finished within `limit` of io time.
template <class T>
T RunAsync(asio::io_context& ioc, awaitable<T> task,
           std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    out = std::move(value);
  });
  ioc.restart();
  ioc.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  EXPECT_TRUE(out.has_value()) << "coroutine did not finish";
  return out ? std::move(*out) : T{};
}

}  // namespace rw::client::media::testing

#endif  // RW_CLIENT_MEDIA_RUN_ASYNC_TEST_UTIL_H_
