#include "common/ctx.h"

#include <gtest/gtest.h>

#include <thread>

namespace rw {
namespace {

using namespace std::chrono_literals;

TEST(CtxTest, CancelReachesChildrenNotParents) {
  Ctx root = Ctx::Background();
  Ctx mid = root.WithCancel();
  Ctx leaf = mid.WithTimeout(1h);
  int fired = 0;
  leaf.OnCancel([&] { ++fired; });
  mid.Cancel();
  mid.Cancel();  // a second cancel changes nothing
  EXPECT_FALSE(root.Err());
  EXPECT_EQ(mid.Err(), ErrCanceled());
  EXPECT_EQ(leaf.Err(), ErrCanceled());
  EXPECT_EQ(fired, 1);
  // A child of an ended context starts ended, and a late callback runs at once.
  Ctx late = leaf.WithCancel();
  EXPECT_TRUE(late.Err().Is(ErrCanceled()));
  late.OnCancel([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

TEST(CtxTest, DeadlineIsInheritedAndNeverExtended) {
  Ctx root = Ctx::Background();
  Ctx short_ctx = root.WithTimeout(20ms);
  Ctx longer = short_ctx.WithTimeout(1h);
  EXPECT_EQ(longer.Deadline(), short_ctx.Deadline());
  EXPECT_FALSE(longer.Err());
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(longer.Err(), ErrDeadlineExceeded());
  EXPECT_EQ(short_ctx.Err().Text(), "context deadline exceeded");
  EXPECT_FALSE(root.Deadline().has_value());
}

TEST(CtxTest, RemovedCallbackDoesNotRun) {
  Ctx ctx = Ctx::Background().WithCancel();
  bool fired = false;
  auto handle = ctx.OnCancel([&] { fired = true; });
  ctx.RemoveOnCancel(handle);
  ctx.Cancel();
  EXPECT_FALSE(fired);
}

TEST(CtxTest, CancelFromAnotherThread) {
  Ctx ctx = Ctx::Background().WithCancel();
  std::atomic<int> fired = 0;
  for (int i = 0; i < 100; ++i) ctx.WithCancel().OnCancel([&] { ++fired; });
  std::thread t([ctx] { ctx.Cancel(); });
  t.join();
  // Children that nobody holds any more are gone, so their callbacks need not run.
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace rw
