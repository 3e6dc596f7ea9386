#pragma once

// The agent's metrics reporter: gathers emitted metrics in memory with the
// agent's environment dimensions, adds its own usage and host CPU figures,
// and posts the batch to the data-plane service on a ticker.
//
// Emitting never blocks the caller: items go onto a queue that one worker
// task moves into the batch (asking the environment for the dimensions), so
// a caller never waits for the batch lock, not even while a post holds it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/config/sections.h"
#include "common/env/environmenter.h"
#include "common/logging/logger.h"
#include "common/metrics/agent_metrics.h"
#include "common/utils/clock.h"

namespace vireth::common::metrics {

struct MetricsDataItem {
  std::string key;
  double value = 0;
  Dimensions dimensions;
};

// The host's CPU times summed over all CPUs, in seconds.
struct CpuTimes {
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0,
         guest = 0, guest_nice = 0;
};

// The agent's own usage figures.
struct UsageStats {
  double cpus = 0;
  double tasks = 0;
  double mem_alloc = 0;
  double mem_system_alloc = 0;
  double mem_heap_released = 0;
};

// Posts one MetricsRequest (its JSON text, without the agent id, which the
// data-plane client fills in): `PostMetrics` of the data-plane client.
using MetricsPoster = std::function<utils::Status(std::string request, const utils::Context& ctx)>;

struct MetricsOptions {
  // The ticker's clock; the system clock when null.
  utils::Clock* clock = nullptr;
  // The build flavour that decides the host dimensions.
  std::string agent_suffix;
  // Host CPU times; the host's /proc/stat when empty.
  std::function<utils::Result<CpuTimes>()> cpu_times;
  // The agent's usage; the process's own figures when empty.
  std::function<UsageStats()> usage;
};

class Metrics : public AgentMetrics {
 public:
  // Logs "Initializing VRK agent Metrics" and emits the usage metrics and the
  // first CPU sample (which only stores the sample).
  Metrics(MetricsPoster post_metrics, logging::Logger logger,
          std::shared_ptr<env::Environmenter> environment, config::MetricsBatchConfig batch,
          MetricsOptions options = {});
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void EmitMetric(std::string_view name, double value) override;
  void EmitMetricWithDimension(std::string_view name, double value,
                               const std::optional<Dimensions>& dimensions) override;
  // Starts a collector task of its own that posts on every tick until `ctx`
  // ends; returns at once.
  utils::Status PostMetricData(const utils::Context& ctx) override;

  // Moves every queued item into the batch and posts it once, now, under
  // `ctx`. The agent's stop uses it so the last interval is not lost.
  void Flush(const utils::Context& ctx);

  // One post of the batch (what a tick does).
  void PostMetrics(const utils::Context& ctx);
  void UpdateUsageStat();
  void UpdateCpuStat();

  // Waits until the queued items are in the batch.
  void WaitQueued();
  // A copy of the current batch.
  std::vector<MetricsDataItem> MetricData() const;

 private:
  struct Pending {
    std::string name;
    double value;
    std::optional<Dimensions> dimensions;
  };
  void Worker(std::stop_token stop);
  void Add(const Pending& p);
  void CollectMetrics(utils::Context ctx);

  MetricsPoster post_metrics_;
  logging::Logger logger_;
  std::shared_ptr<env::Environmenter> environment_;
  config::MetricsBatchConfig batch_config_;
  utils::Clock& clock_;
  bool add_host_dimensions_;
  std::function<utils::Result<CpuTimes>()> cpu_times_;
  std::function<UsageStats()> usage_;

  mutable std::mutex mu_;  // guards metric_data_ and cpu_times_sample_
  std::vector<MetricsDataItem> metric_data_;
  std::optional<CpuTimes> cpu_times_sample_;

  std::mutex queue_mu_;  // guards queue_ and busy_
  std::condition_variable queue_cv_;
  std::condition_variable idle_cv_;
  std::deque<Pending> queue_;
  bool busy_ = false;

  std::mutex collectors_mu_;  // guards collectors_
  std::vector<std::jthread> collectors_;
  std::jthread worker_;
};

// The host's total CPU times from /proc/stat.
utils::Result<CpuTimes> ReadHostCpuTimes();
// The process's own usage figures.
UsageStats ReadUsageStats();

}  // namespace vireth::common::metrics
