// Throughput and tail latency of the agent logger with concurrent writers,
// and memory growth over a million records. The logger writes to a real
// rotated, compressed file in a private temporary directory; the console
// output goes to /dev/null.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "common/logging/agent_logger.h"
#include "common/pellixlogger/pellix_logger.h"

namespace {

using vireth::common::logging::Logger;
namespace logging = vireth::common::logging;

// Owns a fresh temporary directory holding the agent log and the audit events log, and the two
// loggers that write them.
struct Fixture {
  std::string dir;
  Logger agent;
  Logger events;

  Fixture() {
    char tmpl[] = "/tmp/logging_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    logging::LogConfig config;
    config.rotating_file =
        logging::RotatingFileSettings{dir + "/agent.log", 20, 30, 10, false, true};
    // Console output goes to /dev/null, so terminal speed stays out of the timings.
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    agent =
        logging::NewLogger(config, {nullptr, std::make_shared<logging::FdOutput>(null_fd)}).value();
    logging::LogPellixConfig events_config{
        logging::RotatingFileSettings{dir + "/audit/events.log", 20, 30, 10, false, true}};
    events = vireth::common::pellixlogger::NewPellixLogger(&events_config).value();
  }
  // The loggers are replaced with empty ones before the directory is removed, so nothing still
  // writes into it.
  ~Fixture() {
    agent = Logger();
    events = Logger();
    std::filesystem::remove_all(dir);
  }
};

Fixture& Shared() {
  // Created once and never deleted. Every thread and every run of the two throughput benchmarks
  // share it.
  static Fixture* f = new Fixture();
  return *f;
}

// Each call writes the same record, except that rows changes with i.
void LogOne(const Logger& logger, int64_t i) {
  logger.Info("refreshed table",
              {logging::String("table", "kelvra_process_events"), logging::Int("rows", i),
               logging::Dur("took", std::chrono::microseconds(1234)),
               logging::String("token", "never written")});
}

// Records per second over all threads, and the 99th percentile of one call's
// latency (averaged over the threads).
void BM_AgentLogger(benchmark::State& state) {
  const Logger& logger = Shared().agent;
  std::vector<int64_t> lat;
  // Reserves 2^20 slots. Only the first 1048576 calls per thread are sampled, so the vector never
  // reallocates inside the timed loop.
  lat.reserve(1 << 20);
  int64_t i = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    LogOne(logger, i++);
    auto t1 = std::chrono::steady_clock::now();
    if (lat.size() < lat.capacity()) {
      lat.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (!lat.empty()) {
    // Index of the 99th percentile: 1000 samples give k = 990. nth_element places that value at k
    // without fully sorting.
    size_t k = lat.size() * 99 / 100;
    std::nth_element(lat.begin(), lat.begin() + static_cast<long>(k), lat.end());
    // kAvgThreads divides the sum over threads by the thread count, which gives the mean of the
    // per-thread p99 values.
    state.counters["p99_us"] =
        benchmark::Counter(static_cast<double>(lat[k]) / 1000.0, benchmark::Counter::kAvgThreads);
  }
}
// Runs once with 1 thread and once with 8, each for at least 2 s.
BENCHMARK(BM_AgentLogger)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

void BM_EventLogger(benchmark::State& state) {
  const Logger& logger = Shared().events;
  int64_t i = 0;
  for (auto _ : state) LogOne(logger, i++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventLogger)->Threads(8)->UseRealTime()->MinTime(2.0);

int64_t RssKb() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  // Resident pages times kilobytes per page.
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Resident memory after a million records, measured from a warmed-up logger.
void BM_RssGrowthOverOneMillionRecords(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh fixture, so this run does not share logger state or files with the throughput
    // benchmarks.
    Fixture f;
    // The first 10,000 records warm up the logger, so the baseline excludes first-use allocations.
    for (int i = 0; i < 10000; ++i) LogOne(f.agent, i);
    const int64_t before = RssKb();
    for (int i = 0; i < 1000000; ++i) LogOne(f.agent, i);
    const int64_t after = RssKb();
    state.counters["rss_before_kb"] = static_cast<double>(before);
    state.counters["rss_growth_kb"] = static_cast<double>(after - before);
    state.SetItemsProcessed(1000000);
  }
}
BENCHMARK(BM_RssGrowthOverOneMillionRecords)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
