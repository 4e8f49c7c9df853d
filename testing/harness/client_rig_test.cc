// The client rig itself: what a wait that runs out does (it throws at once,
// naming what was awaited, and the teardown still ends), and the rig without
// an io thread, as the benchmarks run it.

#include "testing/harness/client_rig.h"

#include <gtest/gtest.h>

#include <string>

#include "common/async.h"

namespace rw::testing {
namespace {

using namespace std::chrono_literals;

// True when `text` contains `part`; the whole text otherwise, for the failure message.
::testing::AssertionResult Contains(const std::string& text, std::string_view part) {
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << part << "\" is not in: " << text;
}

TEST(ClientRigTest, AnAwaitThatRunsOutThrowsAndTheRigStillClosesWithoutResumingIt) {
  ClientRig rig;
  auto waiter = std::make_shared<ParkedWaiter>(rig.io().get_executor());
  std::string error;
  {
    // A frame the exception unwinds; the parked coroutine refers to it and
    // must never resume.
    int local = 0;
    try {
      rig.Await(
          [&]() -> awaitable<int> {
            (void)co_await Park(Ctx::Background(), waiter);
            co_return ++local;
          },
          200ms);
    } catch (const WaitTimeout& e) {
      error = e.what();
    }
  }
  EXPECT_TRUE(Contains(error, "timed out after 200 ms waiting for a coroutine started at "));
  EXPECT_TRUE(Contains(error, "client_rig_test.cc:"));
  // The io_context no longer runs: later waits refuse at once.
  EXPECT_THROW(rig.OnIo([] { return 0; }), RigError);
  rig.Close();
}

TEST(ClientRigTest, AnEventWaitThatRunsOutNamesTheEventsSeen) {
  ClientRig rig;
  ASSERT_TRUE(rig.events().Wait("Connected"));
  try {
    rig.events().Wait("LoggedOut", 1, 50ms);
    ADD_FAILURE() << "the wait did not run out";
  } catch (const WaitTimeout& e) {
    EXPECT_TRUE(Contains(e.what(), "timed out after 50 ms waiting for 1 event(s) \"LoggedOut\""));
    EXPECT_TRUE(Contains(e.what(), "events so far: [Connected]"));
  }
  // The client is untouched by it and stops as usual.
  EXPECT_TRUE(rig.OnIo([&rig] { return rig.client()->IsLoggedIn(); }));
  rig.Close();
}

TEST(ClientRigTest, WithoutAnIoThreadTheCallersThreadRunsTheClient) {
  ClientRig rig({.io_thread = false});
  const std::thread::id caller = std::this_thread::get_id();
  EXPECT_EQ(rig.OnIo([] { return std::this_thread::get_id(); }), caller);
  auto ran_on =
      rig.Await([]() -> awaitable<std::thread::id> { co_return std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, caller);
  EXPECT_TRUE(rig.client()->IsLoggedIn());
  rig.Close();
}

}  // namespace
}  // namespace rw::testing
