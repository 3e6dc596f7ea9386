/*
 * Exercises contexts through their public API. It checks that cancellation reaches descendants but
 * not ancestors and that a child of a done parent starts done. It also checks that the earlier
 * deadline is inherited under a FakeClock, that OnDone runs at most once and stops after its
 * subscription ends, that Wait wakes across threads, and that a parent cancels cleanly after many
 * short-lived children.
 */
#include "common/utils/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/utils/clock.h"

namespace vireth::common::utils {
namespace {

using std::chrono::seconds;

TEST(ContextTest, CancelReachesChildrenButNotParents) {
  auto parent = WithCancel(Context::Background());
  auto child = WithCancel(parent.ctx());
  auto grandchild = WithCancel(child.ctx());
  // Only the child's callbacks run, including the grandchild's parent link. Nothing subscribes a
  // parent to its child.
  child.Cancel();
  EXPECT_FALSE(parent.ctx().Done());
  EXPECT_TRUE(child.ctx().Done());
  EXPECT_TRUE(grandchild.ctx().Done());
  // The grandchild's error is the child's error, copied by its parent link.
  EXPECT_EQ(grandchild.ctx().Err()->Text(), "context canceled");
  EXPECT_TRUE(IsContextError(*grandchild.ctx().Err()));
  EXPECT_FALSE(parent.ctx().Err().has_value());
}

TEST(ContextTest, ChildOfADoneParentIsBornDone) {
  auto parent = WithCancel(Context::Background());
  parent.Cancel();
  auto child = WithCancel(parent.ctx());
  EXPECT_TRUE(child.ctx().Done());
  int runs = 0;
  auto sub = child.ctx().OnDone([&] { ++runs; });
  // Registering on a context that is already done runs the callback at once on this thread.
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, DeadlineFollowsTheFakeClockAndTheEarlierDeadlineWins) {
  FakeClock clock;
  auto root = Context::Background(clock);
  auto outer = WithTimeout(root, seconds(10));
  // inner asks for 60s but inherits outer's 10s deadline, so both deadlines are equal.
  auto inner = WithTimeout(outer.ctx(), seconds(60));
  EXPECT_EQ(*inner.ctx().Deadline(), *outer.ctx().Deadline());
  clock.Advance(seconds(9));
  EXPECT_FALSE(inner.ctx().Done());
  clock.Advance(seconds(1));
  EXPECT_TRUE(outer.ctx().Done());
  EXPECT_TRUE(inner.ctx().Done());
  // inner's own timer and its parent link would both give this same error.
  EXPECT_EQ(inner.ctx().Err()->Text(), "context deadline exceeded");
  EXPECT_EQ(inner.ctx().Err()->Find<ContextError>()->kind, ContextError::Kind::kDeadlineExceeded);
}

TEST(ContextTest, OnDoneRunsOnceAndNotAfterItsSubscriptionEnds) {
  auto c = WithCancel(Context::Background());
  int kept = 0, dropped = 0;
  auto keep = c.ctx().OnDone([&] { ++kept; });
  {
    // This subscription is destroyed at the end of the block, so its callback is removed before
    // the cancel.
    auto drop = c.ctx().OnDone([&] { ++dropped; });
  }
  c.Cancel();
  // The second Cancel finds an error already set and notifies no one, so kept stays 1.
  c.Cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto c = WithCancel(Context::Background());
  std::atomic<bool> woke{false};
  // The waiter may reach Wait before or after Cancel; it returns either way.
  std::jthread waiter([&] {
    c.ctx().Wait();
    woke = true;
  });
  c.Cancel();
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST(ContextTest, ManyShortLivedChildrenDoNotPileUpOnTheParent) {
  auto parent = WithCancel(Context::Background());
  for (int i = 0; i < 10000; ++i) {
    // Each child registers on the parent and arms a 100s timer. Destroying it at the end of the
    // iteration drops its state, its subscription and its timer.
    auto child = WithTimeout(parent.ctx(), seconds(100));
    child.Cancel();
  }
  // Cancelling the parent now only reaches live children: nothing to do.
  parent.Cancel();
  EXPECT_TRUE(parent.ctx().Done());
}

}  // namespace
}  // namespace vireth::common::utils
