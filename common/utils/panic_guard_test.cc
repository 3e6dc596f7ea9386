/*
 * Tests that the guard passes results through untouched, and that a fault logs both entries. It
 * also checks that the fault is held for exactly the drawn wait on a fake clock and then raised
 * again unchanged, and that the stack dump keeps to its limit.
 */
#include "common/utils/panic_guard.h"

#include <stdexcept>
#include <thread>

#include "common/logging/recording_logger.h"
#include "gtest/gtest.h"

namespace vireth::common::utils {
namespace {

using logging::NewRecordingLogger;

TEST(PanicGuardTest, NoFaultPassesThrough) {
  auto [logger, core] = NewRecordingLogger();
  FakeClock clock;
  EXPECT_EQ(RecoverAndLogPanic(logger, [] { return 42; }, {&clock, nullptr}), 42);
  int ran = 0;
  // A void body goes through the same path, and ran shows it ran exactly once.
  RecoverAndLogPanic(logger, [&] { ++ran; }, {&clock, nullptr});
  EXPECT_EQ(ran, 1);
  // With no fault, nothing at all is logged.
  EXPECT_TRUE(core->Entries().empty());
}

// This type does not derive from std::exception, so its text must come from its demangled type
// name, anonymous namespace included.
struct CustomFault {
  int code;
};

TEST(PanicGuardTest, LogsWaitsOnTheClockAndRethrows) {
  struct Case {
    std::function<void()> body;
    std::string want_recover;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("boom"); }, "boom"},
      {[] { throw CustomFault{7}; },
       "exception of type vireth::common::utils::(anonymous "
       "namespace)::CustomFault"},
  };
  for (const auto& c : cases) {
    auto [logger, core] = NewRecordingLogger();
    FakeClock clock;
    SeededRng rng(3);
    std::atomic<bool> rethrown{false};
    std::exception_ptr caught;
    // The guard sleeps before rethrowing, so it runs on its own thread while the test drives the
    // fake clock.
    std::thread task([&] {
      try {
        RecoverAndLogPanic(logger, c.body, {&clock, &rng});
      } catch (...) {
        caught = std::current_exception();
        rethrown = true;
      }
    });
    // Once the sleep's timer exists, both entries are already logged, because logging comes before
    // the sleep.
    ASSERT_TRUE(clock.WaitForTimers(1));
    auto details = core->WithMessage("panic error details");
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0].level, logging::Level::kError);
    EXPECT_EQ(details[0].Text("recover"), c.want_recover);
    auto stack = details[0].Text("stacktrace");
    ASSERT_TRUE(stack.has_value());
    EXPECT_FALSE(stack->empty());
    // Even a deep stack must stay within kPanicStackLimit bytes.
    EXPECT_LE(stack->size(), kPanicStackLimit);
    auto wait = core->WithMessage("wait to panic and restart the agent");
    ASSERT_EQ(wait.size(), 1u);
    const auto* f = wait[0].Find("jitter_sleep");
    ASSERT_NE(f, nullptr);
    const auto jitter = std::get<std::chrono::nanoseconds>(f->value);
    EXPECT_GE(jitter, kPanicWaitMin);
    EXPECT_LT(jitter, kPanicWaitMax);

    // One nanosecond short of the drawn wait, the fault must still be held. The final nanosecond
    // releases it and lets the thread end.
    clock.Advance(jitter - std::chrono::nanoseconds(1));
    EXPECT_FALSE(rethrown.load());
    clock.Advance(std::chrono::nanoseconds(1));
    task.join();
    ASSERT_TRUE(rethrown.load());
    // The very same fault comes out again.
    EXPECT_EQ(DescribeFault(caught), c.want_recover);
  }
}

TEST(PanicGuardTest, WaitWithoutAnInjectedGeneratorStaysInTheWindow) {
  auto [logger, core] = NewRecordingLogger();
  FakeClock clock;
  std::thread task([&] {
    try {
      // Without an injected generator, the clock-based draw is used. Advancing by kPanicWaitMax
      // always wakes the sleep, since every wait is below that bound.
      RecoverAndLogPanic(logger, [] { throw std::logic_error("x"); }, {&clock, nullptr});
    } catch (const std::logic_error&) {
    }
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(kPanicWaitMax);
  task.join();
  auto wait = core->WithMessage("wait to panic and restart the agent");
  ASSERT_EQ(wait.size(), 1u);
  const auto jitter = std::get<std::chrono::nanoseconds>(wait[0].Find("jitter_sleep")->value);
  EXPECT_GE(jitter, kPanicWaitMin);
  EXPECT_LT(jitter, kPanicWaitMax);
}

TEST(PanicGuardTest, StackDumpIsCut) {
  // The cut applies even when the first frame line alone is longer than the limit.
  EXPECT_LE(StackDump(10).size(), 10u);
  EXPECT_FALSE(StackDump().empty());
}

}  // namespace
}  // namespace vireth::common::utils
