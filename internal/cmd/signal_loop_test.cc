/*
 * Tests the signal loop, the stack dump and the exit wait. The loop tests push signals straight
 * into a OneSlotQueue or cancel the context, with no SignalSource involved. The stack-dump test
 * installs the real handler and looks for a named worker thread. The exit-wait tests use a
 * FakeClock, so the window and the sleep are checked without waiting in real time.
 */
#include "internal/cmd/signal_loop.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/logging/recording_logger.h"
#include "internal/cmd/stack_dump.h"

namespace vireth::internal::cmd {
namespace {

struct StopCase {
  std::string name;
  int signal;
  std::vector<std::string> logged;
};

class StopSignalTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopSignalTest, EndsTheLoopAfterItsLines) {
  const auto& c = GetParam();
  auto [logger, core] = logging::NewRecordingLogger();
  utils::OneSlotQueue<int> q;
  // The signal is queued before the loop starts, so the first wait finds it. The dumper fails the
  // test because stop signals must never dump.
  ASSERT_TRUE(q.TryPush(c.signal));
  std::string buffer;
  auto ctx = utils::WithCancel(utils::Context::Background());
  EXPECT_EQ(RunSignalLoop(q, ctx, logger, buffer, [](std::string&) { FAIL() << "no dump"; }),
            LoopEnd::kStopSignal);
  std::vector<std::string> messages;
  for (const auto& e : core->Entries()) messages.push_back(e.message);
  // The messages are compared in order, so the extra first line for SIGINT is checked too.
  EXPECT_EQ(messages, c.logged);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopSignalTest,
    ::testing::Values(
        StopCase{"Interrupt",
                 SIGINT,
                 {"received an OS interrupt", "received a SIGTERM signal, stopping the VRK agent"}},
        StopCase{"Terminate", SIGTERM, {"received a SIGTERM signal, stopping the VRK agent"}},
        StopCase{"Hangup", SIGHUP, {"received a SIGHUP signal, stopping the VRK agent"}}),
    [](const auto& info) { return info.param.name; });

TEST(SignalLoop, EveryQuitDumpsAndTheLoopGoesOn) {
  auto [logger, core] = logging::NewRecordingLogger();
  utils::OneSlotQueue<int> q;
  std::string buffer;
  int dumps = 0;
  auto ctx = utils::WithCancel(utils::Context::Background());
  // The feeder spins on TryPush because the slot holds one signal. Each push therefore waits until
  // the loop has taken the previous one, and no SIGQUIT is dropped.
  std::jthread feeder([&] {
    for (int i = 0; i < 3; ++i) {
      while (!q.TryPush(SIGQUIT)) std::this_thread::yield();
    }
    while (!q.TryPush(SIGTERM)) std::this_thread::yield();
  });
  EXPECT_EQ(RunSignalLoop(q, ctx, logger, buffer,
                          [&](std::string& b) {
                            ++dumps;
                            // Each dump gets its own text, so each logged message can be matched
                            // to its dump in order.
                            b = "stack text " + std::to_string(dumps);
                          }),
            LoopEnd::kStopSignal);
  EXPECT_EQ(dumps, 3);
  EXPECT_EQ(core->WithMessage("received a Quit signal").size(), 3u);
  int found = 0;
  for (const auto& e : core->Entries()) {
    // rfind with position 0 works as a starts-with test on the start marker.
    if (e.message.rfind(std::string(kDumpStartMarker), 0) == 0) {
      ++found;
      EXPECT_NE(e.message.find("stack text " + std::to_string(found)), std::string::npos);
      EXPECT_TRUE(e.message.ends_with(kDumpEndMarker));
      EXPECT_TRUE(e.fields.empty());
    }
  }
  EXPECT_EQ(found, 3);
}

// The queue stays empty, so only cancelling the context can end the loop.
TEST(SignalLoop, EndsWhenTheAgentContextEnds) {
  auto [logger, core] = logging::NewRecordingLogger();
  utils::OneSlotQueue<int> q;
  std::string buffer;
  auto ctx = utils::WithCancel(utils::Context::Background());
  std::jthread canceller([&] { ctx.Cancel(); });
  EXPECT_EQ(RunSignalLoop(q, ctx, logger, buffer, [](std::string&) {}), LoopEnd::kContextDone);
}

TEST(StackDump, ListsEveryThreadWithItsNameAndStack) {
  // The handler must be installed before any dump.
  InstallStackDumpHandler();
  std::atomic<bool> stop{false};
  std::jthread worker([&] {
    ::pthread_setname_np(::pthread_self(), "dump-target");
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // Give the worker time to set its name; the dump reads it from /proc.
  for (int i = 0; i < 200; ++i) {
    std::string probe;
    DumpAllThreadStacks(probe, kDumpBufferSize);
    if (probe.find("\"dump-target\"") != std::string::npos) break;
  }
  std::string out;
  DumpAllThreadStacks(out, kDumpBufferSize);
  stop = true;
  const size_t at = out.find("\"dump-target\":\n");
  ASSERT_NE(at, std::string::npos) << out;
  // 15 is the length of "\"dump-target\":\n", so the five characters checked are those right after
  // the name line.
  EXPECT_EQ(out.compare(at + 15, 5, "  #0 "), 0) << "the worker's stack follows its name";
  EXPECT_NE(out.find("(dumping)"), std::string::npos);

  std::string cut;
  // A limit of 40 cuts the dump to exactly 40 bytes.
  DumpAllThreadStacks(cut, 40);
  EXPECT_EQ(cut.size(), 40u);
}

TEST(ExitWait, StaysInItsWindowAndFollowsTheScale) {
  utils::FakeClock clock;
  for (int i = 0; i < 50; ++i) {
    // The clock moves by a different step each round before the wait is drawn.
    clock.Advance(std::chrono::nanoseconds(7919 * (i + 1)));
    const auto d = ExitWait(clock, 1);
    EXPECT_GE(d, std::chrono::seconds(60));
    EXPECT_LT(d, std::chrono::seconds(300));
    // Scale 0.001 keeps any wait under 300 s below 300 ms.
    EXPECT_LT(ExitWait(clock, 0.001), std::chrono::milliseconds(300));
  }
  // Scale 0 lies inside [0, 1), so it is applied and gives a zero wait.
  EXPECT_EQ(ExitWait(clock, 0), utils::Duration::zero());
}

TEST(ExitWait, SleepsOnTheInjectedClock) {
  utils::FakeClock clock;
  auto [logger, core] = logging::NewRecordingLogger();
  std::atomic<bool> done{false};
  std::jthread waiter([&] {
    WaitBeforeExit(logger, clock, 1);
    done = true;
  });
  // WaitForTimers(1) returns once the waiter has started its sleep, and done still being false
  // shows it is blocked on the clock.
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_FALSE(done);
  // 300 s passes any drawn wait, since every wait is under 300 s.
  clock.Advance(std::chrono::seconds(300));
  waiter.join();
  EXPECT_TRUE(done);
  ASSERT_TRUE(core->Has("wait before exiting the agent"));
}

}  // namespace
}  // namespace vireth::internal::cmd
