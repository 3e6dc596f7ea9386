// vrk-agent under the osqueryd stand-in with the sample configuration,
// against the fake cloud services on loopback: the time from the agent's
// start to its registration with osqueryd (every random wait set to zero),
// and its resident memory and CPU time while idle for 60 s.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/cmd/testing/agent_harness.h"

namespace {

using vireth::internal::cmd::testing::AgentHarness;
using vireth::internal::cmd::testing::HarnessOptions;

std::vector<std::string> StandInArgs() {
  return {"--require",  "vrk-agent", "--timeout", "120",
          "--interval", "3",         "--serve",   "--die-with-parent"};
}

// Resident set size in kB (VmRSS of /proc/<pid>/status).
double RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind(..., 0) == 0 is a prefix test. stod skips the spaces after the 6-character tag and
    // stops at " kB", so "VmRSS:   51234 kB" gives 51234.
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  // A missing file (the process has exited) or a missing VmRSS line reads as 0.
  return 0;
}

// User plus system CPU time in seconds (/proc/<pid>/stat).
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Field 2 is the command name in parentheses, and it may itself hold spaces or ')'. So parsing
  // starts after the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // close + 2 skips ") ", which makes the first token field 3 (the state). That is why the loop
  // counter starts at 3.
  std::istringstream ss(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields 14 and 15 are utime and stime in clock ticks. The loop ends after field 15 or when the
  // stream runs dry.
  for (int i = 3; i <= 15 && ss >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  // Ticks divided by ticks per second: 250 ticks at 100 ticks/s gives 2.5 s.
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_StartToRegistered(benchmark::State& state) {
  for (auto _ : state) {
    AgentHarness h;
    h.StartStandIn(StandInArgs());
    if (!h.standin().WaitFor("listening")) state.SkipWithError("stand-in did not start");
    const auto start = std::chrono::steady_clock::now();
    h.StartAgent();
    if (!h.standin().WaitFor("registered", {{"name", "vrk-agent"}}, std::chrono::seconds(120))) {
      state.SkipWithError("the agent did not register");
      break;
    }
    // With UseManualTime this value is the iteration's time. Building and destroying the harness
    // are left out of it.
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_StartToRegistered)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Idle60s(benchmark::State& state) {
  for (auto _ : state) {
    AgentHarness h;
    h.StartStandIn(StandInArgs());
    if (!h.standin().WaitFor("listening")) state.SkipWithError("stand-in did not start");
    h.StartAgent();
    if (!h.WaitForOutput("VRK Agent is running", std::chrono::seconds(120))) {
      state.SkipWithError("the agent did not start");
      break;
    }
    // This is the process whose CPU and memory are read from /proc below.
    const pid_t pid = h.agent()->pid();
    const double cpu0 = CpuSeconds(pid);
    const auto t0 = std::chrono::steady_clock::now();
    double rss_max = 0;
    // Samples every 500 ms, which is about 120 samples in 60 s, and keeps the largest.
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
      rss_max = std::max(rss_max, RssKb(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // Measured rather than taken as 60 s, because the last sleep can run past the deadline.
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["rss_end_MiB"] = RssKb(pid) / 1024;
    state.counters["rss_max_MiB"] = rss_max / 1024;
    // Percent of one core: 0.3 s of CPU over 60 s of wall time gives 0.5.
    state.counters["cpu_percent"] = 100 * (CpuSeconds(pid) - cpu0) / wall;
  }
}
BENCHMARK(BM_Idle60s)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
