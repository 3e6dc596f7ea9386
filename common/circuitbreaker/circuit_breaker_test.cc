/*
 * Exercises the circuit breaker against a fake clock. While closed, the breaker counts outcomes
 * until its trip rule fires. While open, it refuses calls without running them. Once the timeout
 * has passed, it lets a limited number of trial requests through and then closes or reopens. Tests
 * drive it either through Execute, which runs a callable and records the error it returns, or
 * through Allow and Done, which split one request into a ticket and a later outcome. The
 * on_state_change callback collects each state change so it can be compared in order.
 */
#include "common/circuitbreaker/circuit_breaker.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vireth::common::circuitbreaker {
namespace {

using std::chrono::seconds;
using utils::Error;

// A callable that returns an error counts as a failure, and one that returns nullopt counts as a
// success. Execute hands that result back, so EXPECT_TRUE on Execute(Fail) means an error came
// out.
std::optional<Error> Fail() { return Error("boom"); }
std::optional<Error> Succeed() { return std::nullopt; }

// The rule the agent's breakers use: enough requests and a high failure rate.
Settings RateSettings(std::vector<std::pair<State, State>>* changes) {
  Settings s;
  s.name = "svc";
  s.max_requests = 2;
  s.interval = seconds(120);
  s.timeout = seconds(30);
  // Both conditions must hold. At 9 requests, even all failures do not trip. At 10 requests the
  // ratio must reach 0.8, so 2 successes plus 8 failures (8/10 = 0.8) is the first mix that opens
  // the breaker.
  s.ready_to_trip = [](const Counts& c) {
    return c.requests >= 10 &&
           static_cast<double>(c.total_failures) / static_cast<double>(c.requests) >= 0.8;
  };
  // Each transition is appended as a (from, to) pair, and the breaker's name argument is ignored.
  s.on_state_change = [changes](const std::string&, State from, State to) {
    changes->emplace_back(from, to);
  };
  return s;
}

TEST(CircuitBreakerTest, OpensOnTheTripRuleThenHalfOpensAndCloses) {
  utils::FakeClock clock;
  std::vector<std::pair<State, State>> changes;
  CircuitBreaker cb(RateSettings(&changes), clock);
  // 2 successes then 8 failures: the tenth request trips it.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(cb.Execute(Succeed));
  // After 2 successes and 7 failures there are 9 requests, one short of the minimum. The breaker
  // therefore stays closed despite a 7/9 failure rate.
  for (int i = 0; i < 7; ++i) {
    EXPECT_TRUE(cb.Execute(Fail));
    EXPECT_EQ(cb.state(), State::kClosed) << i;
  }
  // The call that trips the breaker still returns the callable's own error, not a refusal.
  EXPECT_EQ(cb.Execute(Fail)->Text(), "boom");
  EXPECT_EQ(cb.state(), State::kOpen);

  bool ran = false;
  auto refused = cb.Execute([&] {
    ran = true;
    return Succeed();
  });
  EXPECT_FALSE(ran);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Text(), "circuit breaker is open");
  EXPECT_TRUE(IsRefusal(*refused));

  // 30 seconds is the open timeout. 31 seconds later, state() already reports half-open without
  // any call having been made.
  clock.Advance(seconds(31));
  EXPECT_EQ(cb.state(), State::kHalfOpen);
  // Two trial requests, a third is refused while they are out.
  auto t1 = cb.Allow();
  auto t2 = cb.Allow();
  ASSERT_TRUE(t1.ok() && t2.ok());
  auto t3 = cb.Allow();
  ASSERT_FALSE(t3.ok());
  EXPECT_EQ(t3.error().Text(), "too many requests");
  // Both trials succeed, and the breaker closes only after the second Done, matching max_requests
  // of 2.
  cb.Done(*t1, true);
  cb.Done(*t2, true);
  EXPECT_EQ(cb.state(), State::kClosed);
  EXPECT_EQ(changes, (std::vector<std::pair<State, State>>{{State::kClosed, State::kOpen},
                                                           {State::kOpen, State::kHalfOpen},
                                                           {State::kHalfOpen, State::kClosed}}));
}

TEST(CircuitBreakerTest, AFailedTrialReopens) {
  utils::FakeClock clock;
  std::vector<std::pair<State, State>> changes;
  CircuitBreaker cb(RateSettings(&changes), clock);
  // Ten failures give 10 requests at a ratio of 1.0, which trips the breaker.
  for (int i = 0; i < 10; ++i) (void)cb.Execute(Fail);
  ASSERT_EQ(cb.state(), State::kOpen);
  clock.Advance(seconds(31));
  (void)cb.Execute(Fail);
  // A single failed trial in half-open sends the breaker straight back to open.
  EXPECT_EQ(cb.state(), State::kOpen);
}

TEST(CircuitBreakerTest, TheCountingPeriodClearsTheCounts) {
  utils::FakeClock clock;
  std::vector<std::pair<State, State>> changes;
  CircuitBreaker cb(RateSettings(&changes), clock);
  for (int i = 0; i < 9; ++i) (void)cb.Execute(Fail);
  // 121 seconds passes the 120-second interval, so the nine failures are forgotten. The next
  // failure is the first of a new period, far below the 10-request minimum.
  clock.Advance(seconds(121));
  EXPECT_EQ(cb.counts().requests, 0u);
  (void)cb.Execute(Fail);
  EXPECT_EQ(cb.state(), State::kClosed);
  EXPECT_TRUE(changes.empty());
}

TEST(CircuitBreakerTest, AnOutcomeFromAnEndedPeriodIsNotCounted) {
  utils::FakeClock clock;
  std::vector<std::pair<State, State>> changes;
  CircuitBreaker cb(RateSettings(&changes), clock);
  auto t = cb.Allow();
  ASSERT_TRUE(t.ok());
  clock.Advance(seconds(121));
  // The ticket was issued in the earlier period. Reporting its failure after the interval has
  // rolled over leaves the new period's counts untouched.
  cb.Done(*t, false);
  EXPECT_EQ(cb.counts().total_failures, 0u);
}

TEST(CircuitBreakerTest, TheSuccessTestDecides) {
  utils::FakeClock clock;
  Settings s;
  // Only errors whose text is "counts" are failures. A null error or any other text counts as
  // success, so the ten "other" errors never trip the breaker.
  s.is_successful = [](const Error* e) { return e == nullptr || e->Text() != "counts"; };
  CircuitBreaker cb(s, clock);
  for (int i = 0; i < 10; ++i)
    (void)cb.Execute([] { return std::optional<Error>(Error("other")); });
  EXPECT_EQ(cb.state(), State::kClosed);
  // Default rule: more than five consecutive failures.
  for (int i = 0; i < 6; ++i)
    (void)cb.Execute([] { return std::optional<Error>(Error("counts")); });
  EXPECT_EQ(cb.state(), State::kOpen);
}

TEST(CircuitBreakerTest, ManyThreadsShareOneBreaker) {
  utils::FakeClock clock;
  std::vector<std::pair<State, State>> changes;
  CircuitBreaker cb(RateSettings(&changes), clock);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) (void)cb.Execute(Succeed);
    });
  }
  // Destroying the jthreads joins them, so all 8 × 200 = 1600 successes are recorded before the
  // count is read. The clock never advances, so the interval never clears them.
  threads.clear();
  EXPECT_EQ(cb.counts().total_successes, 1600u);
}

}  // namespace
}  // namespace vireth::common::circuitbreaker
