/*
 * Drives the mutex, queue, semaphore, RunBlocking and task group on real io_contexts with short
 * timers. Coroutines and their test share plain locals without locks, because a single thread runs
 * the context; only the RunBlocking jobs run on a pool thread. Spawned work makes progress only
 * while the context runs, either directly through run_for or through RunTask. Those time limits
 * turn a lost wake-up into a failed expectation instead of a test that hangs.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/async.h"
#include "common/async_mutex.h"
#include "common/async_queue.h"
#include "common/async_semaphore.h"
#include "common/task_group.h"

namespace rw {
namespace {

using namespace std::chrono_literals;

// Collects log lines for assertions.
class CaptureLogger final : public Logger {
 public:
  std::shared_ptr<Logger> Sub(std::string_view) override { return nullptr; }
  bool Enabled(LogLevel) const override { return true; }
  void Write(LogLevel, std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// Suspends only the calling coroutine, so the others on the same context go on meanwhile.
awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kUseAwaitable);
}

// Completion handler of the side tasks: a failure fails the test.
void Check(std::exception_ptr e) {
  // Rethrowing from a completion handler carries the exception out of the run_for call that is
  // driving the context.
  if (e) std::rethrow_exception(e);
}

// Runs `body` as a task and the context until everything finished.
template <class F>
void RunTask(asio::io_context& io, F body) {
  // Stays false when the time limit ends the run first, so a body that hangs fails the assertion
  // below.
  bool done = false;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  io.run_for(10s);
  ASSERT_TRUE(done);
}

TEST(AsyncMutexTest, HoldersNeverOverlapAndWaitersGetItInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mu(io.get_executor());
  std::vector<std::string> trace;
  // The name is a by-value parameter and so lives in the coroutine's frame; the captured
  // references belong to the named lambda, which outlives the run.
  auto holder = [&](std::string name) -> awaitable<void> {
    auto guard = co_await mu.Lock(Ctx::Background());
    EXPECT_TRUE(guard.has_value());
    trace.push_back(name + "+");
    co_await Sleep(5ms);  // held across a wait
    trace.push_back(name + "-");
  };
  for (const char* name : {"a", "b", "c"}) asio::co_spawn(io, holder(name), Check);
  io.run_for(5s);
  EXPECT_EQ(trace, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
  // The last guard found no waiter to hand the lock to, so its release cleared the flag.
  EXPECT_FALSE(mu.locked());
}

TEST(AsyncMutexTest, AWaiterWhoseContextEndsLeavesTheQueueAndTheNextOneGetsTheLock) {
  asio::io_context io;
  AsyncMutex mu(io.get_executor());
  RunTask(io, [&]() -> awaitable<void> {
    // Keeps the lock taken while three more requests wait: one ends by its deadline, one by a
    // cancel, and one has no end of its own.
    auto first = mu.TryLock();
    EXPECT_TRUE(first.has_value());
    EXPECT_FALSE(mu.TryLock().has_value());

    Ctx short_wait = Ctx::Background().WithTimeout(10ms);
    Ctx cancelled = Ctx::Background().WithCancel();
    bool third_got_it = false;
    bool second_done = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto r = co_await mu.Lock(cancelled);
          EXPECT_FALSE(r.has_value());
          if (!r) {
            EXPECT_TRUE(r.error().Is(ErrCanceled()));
          }
          second_done = true;
        },
        Check);
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto r = co_await mu.Lock(Ctx::Background());
          third_got_it = r.has_value();
        },
        Check);
    auto timed_out = co_await mu.Lock(short_wait);
    EXPECT_FALSE(timed_out.has_value());
    EXPECT_TRUE(timed_out.error().Is(ErrDeadlineExceeded()));
    cancelled.Cancel();
    // The cancel reaches the waiter through two posted steps: a loaded machine
    // can fire a short timer in between.
    while (!second_done) co_await Sleep(1ms);
    // A waiter that gives up only leaves the list. The lock still belongs to the first guard, so
    // nobody may have been let in yet.
    EXPECT_FALSE(third_got_it);
    // The hand-over must reach the one remaining waiter. If an ended waiter were still listed
    // ahead of it, the lock would pass to a request that no longer exists.
    first->Release();
    // Bounded, so a lost hand-over shows up as a failed expectation.
    for (int i = 0; i < 1000 && !third_got_it; ++i) co_await Sleep(1ms);
    EXPECT_TRUE(third_got_it);
    EXPECT_FALSE(mu.locked());  // the third holder's guard went with its task
  });
}

TEST(RunBlockingTest, AResultReachesItsCallerWhileLaterJobsStillOccupyThePool) {
  asio::io_context io;
  // A single thread, so the second job can occupy the whole pool while the first result is on its
  // way back.
  asio::thread_pool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool first_done = false, second_done = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        int v = co_await RunBlocking(pool, [] { return 1; });
        EXPECT_EQ(v, 1);
        first_done = true;
        // Only now may the job behind it end: a first result that waited for
        // the pool to drain would never arrive.
        release.set_value();
      },
      Check);
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        // Named first: GCC 12 destroys a lambda temporary inside a co_await
        // twice, which would release the future's state once too often.
        auto wait_for_release = [released] {
          // Blocks the pool thread itself until the first caller has resumed and set the promise.
          // If the first result needed that thread again, neither job could finish.
          released.wait();
          return 2;
        };
        int v = co_await RunBlocking(pool, std::move(wait_for_release));
        EXPECT_EQ(v, 2);
        second_done = true;
      },
      Check);
  // At most 1000 rounds of 10 ms, about 10 seconds, before the test gives up.
  for (int i = 0; i < 1000 && !second_done; ++i) io.run_for(10ms);
  if (!first_done) release.set_value();  // lets the pool end when the test failed
  EXPECT_TRUE(first_done);
  EXPECT_TRUE(second_done);
  pool.join();
}

TEST(RunBlockingTest, AnExceptionOfTheJobReachesTheCaller) {
  asio::io_context io;
  asio::thread_pool pool(1);
  bool caught = false;
  RunTask(io, [&]() -> awaitable<void> {
    // The job throws on the pool thread; the exception is carried over and rethrown here, on the
    // thread that runs the context.
    try {
      (void)co_await RunBlocking(pool, []() -> int { throw std::runtime_error("fault"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "fault";
    }
  });
  EXPECT_TRUE(caught);
  pool.join();
}

TEST(AsyncSemaphoreTest, NeverMoreHoldersThanTheLimitAndWaitersGetPermitsInArrivalOrder) {
  asio::io_context io;
  AsyncSemaphore sem(io.get_executor(), 3);
  std::vector<std::string> started;
  std::size_t holding = 0, most = 0;
  auto holder = [&](std::string name) -> awaitable<void> {
    auto permit = co_await sem.Acquire(Ctx::Background());
    EXPECT_TRUE(permit.has_value());
    started.push_back(name);
    // Counts the holders independently of the semaphore's own figures, so that peak() below is
    // checked against something else.
    most = std::max(most, ++holding);
    co_await Sleep(2ms);  // held across a wait
    --holding;
  };
  for (int i = 0; i < 10; ++i) asio::co_spawn(io, holder(std::to_string(i)), Check);
  io.run_for(5s);
  EXPECT_EQ(started, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
  EXPECT_EQ(most, 3u);
  // A permit handed to a waiter stays counted as in use throughout, so hand-overs do not push the
  // peak above the limit.
  EXPECT_EQ(sem.peak(), 3u);
  // The first three took a permit without waiting.
  EXPECT_EQ(sem.waited(), 7u);
  EXPECT_EQ(sem.in_use(), 0u);
}

TEST(AsyncSemaphoreTest, AWaiterWhoseContextEndsLeavesTheQueueWithoutAPermit) {
  asio::io_context io;
  AsyncSemaphore sem(io.get_executor(), 1);
  RunTask(io, [&]() -> awaitable<void> {
    auto first = co_await sem.Acquire(Ctx::Background());
    EXPECT_TRUE(first.has_value());
    auto timed_out = co_await sem.Acquire(Ctx::Background().WithTimeout(5ms));
    EXPECT_FALSE(timed_out.has_value());
    EXPECT_TRUE(timed_out.error().Is(ErrDeadlineExceeded()));
    // Had the timed-out waiter stayed listed, the release below would pass it the permit, and
    // in_use would remain 1.
    EXPECT_EQ(sem.waiting(), 0u);
    first->Release();
    EXPECT_EQ(sem.in_use(), 0u);
    auto again = co_await sem.Acquire(Ctx::Background());
    EXPECT_TRUE(again.has_value());
    EXPECT_EQ(sem.in_use(), 1u);
  });
  // The second permit was still held when the body ended; destroying the coroutine's locals gave
  // it back.
  EXPECT_EQ(sem.in_use(), 0u);
}

TEST(AsyncQueueTest, AFullQueueHoldsTheProducerBackAndKeepsOrder) {
  asio::io_context io;
  AsyncQueue<int> q(io.get_executor(), 2);
  int pushed = 0;
  std::vector<int> popped;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        for (int i = 0; i < 6; ++i) {
          // Push returns an Error that tests true when set, so false means the value was accepted.
          EXPECT_FALSE(co_await q.Push(Ctx::Background(), i));
          ++pushed;
        }
        // The last values may still be queued at this point. Close lets them be popped, and only
        // then does Pop report the closed queue that ends the consumer's loop.
        q.Close();
      },
      Check);
  RunTask(io, [&]() -> awaitable<void> {
    co_await Sleep(5ms);
    EXPECT_EQ(pushed, 2);  // the third push waits for room
    for (;;) {
      auto v = co_await q.Pop(Ctx::Background());
      if (!v) {
        EXPECT_TRUE(v.error().Is(kErrQueueClosed));
        break;
      }
      popped.push_back(*v);
      // Accepted values are either popped or among the two the queue can hold. After the first
      // pop, for example, at most 3 pushes can have completed.
      EXPECT_LE(pushed, static_cast<int>(popped.size()) + 2);
      co_await Sleep(1ms);
    }
  });
  EXPECT_EQ(popped, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(AsyncQueueTest, CloseFailsWaitingProducersAndAContextEndDropsTheValue) {
  asio::io_context io;
  AsyncQueue<std::string> q(io.get_executor(), 1);
  RunTask(io, [&]() -> awaitable<void> {
    std::string first = "kept";
    // Fills the only slot, so both later pushes have to wait. TryPush takes a reference because it
    // moves from the value only on success.
    EXPECT_TRUE(q.TryPush(first));
    Error timed_out = co_await q.Push(Ctx::Background().WithTimeout(5ms), "dropped");
    EXPECT_TRUE(timed_out.Is(ErrDeadlineExceeded()));
    Error closed;
    asio::co_spawn(
        io, [&]() -> awaitable<void> { closed = co_await q.Push(Ctx::Background(), "refused"); },
        Check);
    co_await Sleep(1ms);
    // Wakes the waiting producer with its value still in the waiter, which is how Push tells a
    // close from a Pop that took the value.
    q.Close();
    co_await Sleep(1ms);
    EXPECT_TRUE(closed.Is(kErrQueueClosed));
    auto v = co_await q.Pop(Ctx::Background());
    EXPECT_EQ(v.value_or(""), "kept");
    auto end = co_await q.Pop(Ctx::Background());
    EXPECT_FALSE(end.has_value());
  });
}

TEST(AsyncQueueTest, AWaitingConsumerGetsTheValueEvenWhenItsDeadlineFiresAtTheSameTime) {
  // The deadline must not run out before the thread is blocked; on a machine
  // so loaded that it did, the case is tried again with a longer one.
  for (auto deadline : {20ms, 200ms, 2000ms}) {
    // A context that has run out of work stays stopped, so each try gets a new one.
    asio::io_context io;
    AsyncQueue<int> q(io.get_executor(), 4);
    bool tried = false;
    RunTask(io, [&]() -> awaitable<void> {
      Ctx ctx = Ctx::Background().WithTimeout(deadline);
      // A placeholder error, so the final check cannot pass unless Pop has delivered a value.
      Result<int> got = Unexpected(Error::New("not yet"));
      bool done = false;
      asio::co_spawn(
          io,
          [&]() -> awaitable<void> {
            got = co_await q.Pop(ctx);
            done = true;
          },
          Check);
      // Lets the consumer start waiting.
      co_await asio::post(io, kUseAwaitable);
      if (done || ctx.Err()) co_return;
      // Block the thread past the deadline so the timer has fired when the
      // value arrives: the hand-over must still win.
      std::this_thread::sleep_for(deadline + 10ms);
      int v = 7;
      // The consumer is still listed, because its coroutine could not resume on the blocked
      // thread. TryPush stores the 7 and marks the waiter woken, and Park goes by that mark, not
      // by how the timer ended.
      EXPECT_TRUE(q.TryPush(v));
      co_await Sleep(1ms);
      EXPECT_TRUE(done);
      EXPECT_EQ(got.value_or(-1), 7);
      // The value went straight to the consumer and was not left in the queue as well.
      EXPECT_EQ(q.size(), 0u);
      tried = true;
    });
    if (tried) return;
  }
  FAIL() << "the deadline ran out before the thread could be blocked, every time";
}

TEST(TaskGroupTest, StopCancelsAndWaitsAndAFailingTaskIsLoggedByName) {
  asio::io_context io;
  auto log = std::make_shared<CaptureLogger>();
  TaskGroup group(io.get_executor(), Ctx::Background(), log);
  int finished = 0;
  for (int i = 0; i < 3; ++i) {
    // Parameters, not captures: the closure is a temporary.
    group.Spawn("sleeper", [](int& count, Ctx ctx) -> awaitable<void> {
      // Returns when the group's context is cancelled, so the count below rises only if Stop lets
      // the tasks run to their end.
      co_await Done(ctx);
      ++count;
    }(finished, group.ctx()));
  }
  group.Spawn("thrower", []() -> awaitable<void> {
    co_await Sleep(1ms);
    throw std::runtime_error("boom");
  }());
  RunTask(io, [&]() -> awaitable<void> {
    co_await Sleep(5ms);
    // The thrower has failed and left the group by now; the three sleepers remain.
    EXPECT_EQ(group.size(), 3u);
    // A wait that times out reports false and leaves the sleepers running, so it is Stop that has
    // to end them.
    EXPECT_FALSE(co_await group.Wait(Ctx::Background().WithTimeout(5ms)));
    co_await group.Stop();
    EXPECT_EQ(group.size(), 0u);
  });
  EXPECT_EQ(finished, 3);
  // Exactly one line: the sleepers ended by cancellation and count as normal ends, not failures.
  EXPECT_EQ(log->lines, (std::vector<std::string>{"task thrower failed: boom"}));
}

}  // namespace
}  // namespace rw
