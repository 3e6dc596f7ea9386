/*
 * Tests the fake clock's ordering and sleeping, and the ticker's single kept tick, reset and stop.
 * It also tests WaitAny over a ticker and a one-slot queue, the system clock's timers, and a timer
 * that drops its own handle from its callback. Tests that block in another thread call
 * WaitForTimers first, so an advance cannot happen before the sleep has armed its timer.
 */
#include "common/utils/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/utils/one_slot_queue.h"

namespace vireth::common::utils {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Timers are added out of order and one is stopped; the others must run in due order with the
// clock reading their own due time, and the clock ends at the full advance.
TEST(FakeClockTest, TimersFireInDueOrderWithTheClockAtTheirDueTime) {
  FakeClock clock;
  auto start = clock.SteadyNow();
  std::vector<std::pair<int, Duration>> fired;
  auto t2 = clock.AfterFunc(seconds(2), [&] { fired.push_back({2, clock.SteadyNow() - start}); });
  auto t1 = clock.AfterFunc(seconds(1), [&] { fired.push_back({1, clock.SteadyNow() - start}); });
  auto t3 = clock.AfterFunc(seconds(3), [&] { fired.push_back({3, clock.SteadyNow() - start}); });
  // Stopping before the due time returns true and keeps the callback from ever running.
  EXPECT_TRUE(t3->Stop());
  clock.Advance(seconds(5));
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], (std::pair<int, Duration>{1, seconds(1)}));
  EXPECT_EQ(fired[1], (std::pair<int, Duration>{2, seconds(2)}));
  EXPECT_EQ(clock.SteadyNow() - start, seconds(5));
  // A timer that already ran reports false.
  EXPECT_FALSE(t1->Stop());
}

TEST(FakeClockTest, SleepEndsWhenAdvancedOrCancelled) {
  FakeClock clock;
  auto ctx = WithCancel(Context::Background(clock));
  std::atomic<int> result{-1};
  std::jthread sleeper([&] { result = clock.Sleep(ctx, minutes(5)) ? 1 : 0; });
  // Without this wait, Advance could run before Sleep armed its timer, and the sleep would then
  // never end.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(minutes(4));
  // -1 means Sleep has not returned: four of five minutes have passed.
  EXPECT_EQ(result.load(), -1);
  clock.Advance(minutes(1));
  sleeper.join();
  EXPECT_EQ(result.load(), 1);

  std::jthread cancelled([&] { result = clock.Sleep(ctx, minutes(5)) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForTimers(1));
  ctx.Cancel();
  cancelled.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(clock.Sleep(ctx, seconds(1)));  // a done context does not sleep
}

TEST(TickerTest, KeepsAtMostOneTickForASlowReader) {
  FakeClock clock;
  Ticker ticker(clock, seconds(10));
  EXPECT_FALSE(ticker.TryConsume());
  clock.Advance(seconds(35));  // three ticks, one kept
  EXPECT_TRUE(ticker.TryConsume());
  EXPECT_FALSE(ticker.TryConsume());
  clock.Advance(seconds(5));  // the fourth, at 40 s
  EXPECT_TRUE(ticker.TryConsume());
}

TEST(TickerTest, ResetRestartsThePeriodAndStopEndsIt) {
  FakeClock clock;
  Ticker ticker(clock, seconds(10));
  // Reset at 8 s restarts the period from there, so there is no tick at 10 s or 16 s; the first
  // one comes at 18 s.
  clock.Advance(seconds(8));
  ticker.Reset(seconds(10));
  clock.Advance(seconds(8));
  EXPECT_FALSE(ticker.TryConsume());
  clock.Advance(seconds(2));
  EXPECT_TRUE(ticker.TryConsume());
  ticker.Stop();
  clock.Advance(minutes(1));
  EXPECT_FALSE(ticker.TryConsume());
  // Stop leaves no timer of the ticker armed on the clock.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(TickerTest, WaitAnyPicksWhicheverSourceIsReady) {
  FakeClock clock;
  auto ctx = WithCancel(Context::Background(clock));
  Ticker ticker(clock, seconds(1));
  OneSlotQueue<bool> queue;
  std::atomic<int> got{-2};
  // The ticker is source 0 and the queue source 1; WaitAny returns the index of a ready source, or
  // -1 when the context ends.
  std::jthread waiter([&] { got = WaitAny(ctx, {&ticker, &queue}); });
  EXPECT_TRUE(queue.TryPush(true));
  waiter.join();
  EXPECT_EQ(got.load(), 1);
  // WaitAny only reports readiness; it does not take the item, so the slot stays full.
  EXPECT_FALSE(queue.TryPush(false));  // the slot is still full
  EXPECT_EQ(queue.TryPop(), std::optional<bool>(true));

  std::jthread tick_waiter([&] { got = WaitAny(ctx, {&ticker, &queue}); });
  clock.Advance(seconds(1));
  tick_waiter.join();
  EXPECT_EQ(got.load(), 0);

  // The tick is taken and the clock stays put, so neither source is ready and only the cancel can
  // end the next wait.
  ticker.TryConsume();
  std::jthread cancel_waiter([&] { got = WaitAny(ctx, {&ticker, &queue}); });
  ctx.Cancel();
  cancel_waiter.join();
  EXPECT_EQ(got.load(), -1);
}

TEST(SystemClockTest, AfterFuncRunsAndStopPreventsIt) {
  SystemClock clock;
  std::atomic<bool> ran{false}, stopped_ran{false};
  // The hour-long timer is stopped at once, so only the 1 ms one can run.
  auto stopped = clock.AfterFunc(std::chrono::hours(1), [&] { stopped_ran = true; });
  auto t = clock.AfterFunc(milliseconds(1), [&] { ran = true; });
  EXPECT_TRUE(stopped->Stop());
  auto ctx = Context::Background();
  while (!ran) clock.Sleep(ctx, milliseconds(1));
  EXPECT_FALSE(stopped_ran);
}

// The callback destroys its own handle on the clock's thread; Stop sees that thread as the runner
// and returns instead of waiting for itself.
TEST(SystemClockTest, ATimerMayDropItselfFromItsOwnCallback) {
  SystemClock clock;
  std::unique_ptr<Timer> self;
  Event done;
  std::mutex mu;
  {
    std::lock_guard<std::mutex> lock(mu);
    self = clock.AfterFunc(milliseconds(1), [&] {
      std::lock_guard<std::mutex> lock(mu);
      self.reset();  // must not wait for itself
      done.Set();
    });
  }
  EXPECT_TRUE(done.Wait(Context::Background()));
}

// Pop returns the pushed item, and returns nullopt once the context is cancelled while the slot is
// empty.
TEST(OneSlotQueueTest, PopWaitsForAnItemOrTheContext) {
  OneSlotQueue<int> q;
  auto ctx = WithCancel(Context::Background());
  std::optional<int> got;
  std::jthread consumer([&] { got = q.Pop(ctx); });
  ASSERT_TRUE(q.TryPush(7));
  consumer.join();
  EXPECT_EQ(got, 7);
  std::jthread cancelled([&] { got = q.Pop(ctx); });
  ctx.Cancel();
  cancelled.join();
  EXPECT_EQ(got, std::nullopt);
}

}  // namespace
}  // namespace vireth::common::utils
