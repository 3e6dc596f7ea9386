/*
 * Collects agent metrics in memory and posts them in batches. Emit calls only push onto queue_ and
 * wake the worker thread, which takes items off the queue in order and, in Add, tags each with
 * environment dimensions under mu_ before appending it to metric_data_. Each PostMetricData call
 * starts a collector thread whose ticker calls PostMetrics once per batch interval. A post
 * serialises metric_data_ to JSON, hands it to the poster and clears the batch, then emits fresh
 * usage and CPU figures, which open the next batch. ReadHostCpuTimes and ReadUsageStats are the
 * default sources of those figures.
 */
#include "common/metrics/metrics.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/build/build.h"

namespace vireth::common::metrics {

using logging::Err;
using logging::Int;
using logging::Json;
using utils::Error;
using utils::Result;

namespace {

// Shapes a sample for the debug log only; these camel-case keys never reach a posted request.
nlohmann::json CpuJson(const CpuTimes& t) {
  return {{"user", t.user},           {"nice", t.nice},     {"system", t.system},
          {"idle", t.idle},           {"iowait", t.iowait}, {"irq", t.irq},
          {"softirq", t.softirq},     {"steal", t.steal},   {"guest", t.guest},
          {"guestNice", t.guest_nice}};
}

}  // namespace

// Reads only the first line of /proc/stat, the aggregate "cpu" row, whose fields are clock ticks.
// Fewer than 4 numbers is an error; fields beyond those present stay 0, so a row with only 7
// numbers yields zero steal and guest times.
Result<CpuTimes> ReadHostCpuTimes() {
  std::ifstream in("/proc/stat");
  if (!in) return Error("open /proc/stat: cannot read the file");
  std::string line;
  std::getline(in, line);
  std::istringstream ss(line);
  std::string label;
  ss >> label;
  if (label != "cpu") return Error("unexpected first line of /proc/stat");
  double v[10] = {0};
  int n = 0;
  while (n < 10 && (ss >> v[n])) ++n;
  if (n < 4) return Error("too few fields in the cpu line of /proc/stat");
  // Ticks become seconds: at 100 ticks per second, a user field of 12345 gives 123.45.
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  CpuTimes t;
  t.user = v[0] / hz;
  t.nice = v[1] / hz;
  t.system = v[2] / hz;
  t.idle = v[3] / hz;
  t.iowait = v[4] / hz;
  t.irq = v[5] / hz;
  t.softirq = v[6] / hz;
  t.steal = v[7] / hz;
  t.guest = v[8] / hz;
  t.guest_nice = v[9] / hz;
  return t;
}

// Never fails: each source that cannot be read leaves a fixed fallback value.
UsageStats ReadUsageStats() {
  UsageStats s;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this process may run on, not all of the host's; 1 when the affinity query
  // fails.
  s.cpus = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
  std::ifstream status("/proc/self/status");
  std::string line;
  s.tasks = 1;
  // The last "Threads:" line wins, with a floor of 1; if the file cannot be opened the loop never
  // runs and tasks stays 1.
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) s.tasks = std::max(1.0, std::stod(line.substr(8)));
  }
  // uordblks is bytes in use inside the arenas, hblkhd bytes in mmapped blocks, and arena bytes
  // the arenas hold from the system.
  const struct mallinfo2 mi = ::mallinfo2();
  s.mem_alloc = static_cast<double>(mi.uordblks + mi.hblkhd);
  s.mem_system_alloc = static_cast<double>(mi.arena + mi.hblkhd);
  // glibc gives memory back by shrinking what it holds, which the figure
  // above no longer counts.
  s.mem_heap_released = 0;
  return s;
}

// clock_ binds by reference to the caller's clock, which must outlive this object. Host dimensions
// are added only when the suffix (the options' one, else the build's own) is not a prod build.
Metrics::Metrics(MetricsPoster post_metrics, logging::Logger logger,
                 std::shared_ptr<env::Environmenter> environment, config::MetricsBatchConfig batch,
                 MetricsOptions options)
    : post_metrics_(std::move(post_metrics)),
      logger_(std::move(logger)),
      environment_(std::move(environment)),
      batch_config_(batch),
      clock_(options.clock != nullptr ? *options.clock : utils::Clock::System()),
      add_host_dimensions_(!build::IsProdBuild(
          options.agent_suffix.empty() ? build::agentSuffix : options.agent_suffix)),
      cpu_times_(options.cpu_times ? options.cpu_times : ReadHostCpuTimes),
      usage_(options.usage ? options.usage : ReadUsageStats) {
  // A zero or negative interval, as a default-constructed config gives, falls back to the default.
  if (batch_config_.Interval <= utils::Duration::zero()) {
    batch_config_.Interval = config::DefaultMetricsBatchInterval;
  }
  logger_.Info("Initializing VRK agent Metrics");
  // The worker must exist before the two updates below, because their emissions only queue up and
  // only the worker moves them into the batch.
  worker_ = std::jthread([this](std::stop_token stop) { Worker(stop); });
  UpdateUsageStat();
  // This first CPU call only stores a sample; no cpu_load metric exists until the next call.
  UpdateCpuStat();
}

// Collectors get a stop request first, which cancels their contexts and ends their tickers; they
// are joined when collectors_ is destroyed. The worker still drains anything queued before it
// returns.
Metrics::~Metrics() {
  {
    std::lock_guard<std::mutex> lock(collectors_mu_);
    for (auto& t : collectors_) t.request_stop();
  }
  worker_.request_stop();
  queue_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void Metrics::EmitMetric(std::string_view name, double value) {
  EmitMetricWithDimension(name, value, std::nullopt);
}

// Takes only queue_mu_, never mu_, so a caller is not held up by a post in progress.
void Metrics::EmitMetricWithDimension(std::string_view name, double value,
                                      const std::optional<Dimensions>& dimensions) {
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    queue_.push_back(Pending{std::string(name), value, dimensions});
  }
  queue_cv_.notify_one();
}

// Holds queue_mu_ except while adding an item, so Add, which takes mu_ and queries the
// environment, runs without blocking emitters.
void Metrics::Worker(std::stop_token stop) {
  ::pthread_setname_np(::pthread_self(), "vrk-metrics");
  std::unique_lock<std::mutex> lock(queue_mu_);
  while (true) {
    queue_cv_.wait(lock, [&] { return stop.stop_requested() || !queue_.empty(); });
    // The wait also wakes on stop, but the loop keeps taking items until the queue is empty, so
    // nothing queued is dropped at shutdown.
    if (queue_.empty()) return;  // stopping with nothing left
    Pending p = std::move(queue_.front());
    queue_.pop_front();
    // busy_ covers an item that has left the queue but is not yet in the batch; without it
    // WaitQueued could return while that item is still being added.
    busy_ = true;
    lock.unlock();
    Add(p);
    lock.lock();
    busy_ = false;
    // WaitQueued is woken only once the queue is drained.
    if (queue_.empty()) idle_cv_.notify_all();
  }
}

// Returns once nothing is queued or in flight; emissions from other threads after that moment are
// not covered.
void Metrics::WaitQueued() {
  std::unique_lock<std::mutex> lock(queue_mu_);
  idle_cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void Metrics::Add(const Pending& p) {
  std::lock_guard<std::mutex> lock(mu_);
  Dimensions dims;
  std::string kind;
  // Substrate is checked before on-prem, anything else is overlay, and a Tolmar host gets a
  // prefix, e.g. "tolmar-onprem".
  if (environment_->IsSubstrate()) {
    kind = "substrate";
  } else if (environment_->IsOnPrem()) {
    kind = "onprem";
  } else {
    kind = "overlay";
  }
  if (environment_->IsTolmar()) kind = "tolmar-" + kind;
  dims["environment"] = kind;
  // Lookup failures give an empty string rather than dropping the key.
  if (add_host_dimensions_) {
    auto host = environment_->GetHostname();
    auto compartment = environment_->GetCompartmentId();
    dims["host_name"] = host.ok() ? *host : std::string();
    dims["compartment_id"] = compartment.ok() ? *compartment : std::string();
  }
  if (p.dimensions) {
    // Applied last, so a caller's key overwrites the same detected one, as the "Caller_wins" test
    // shows for "environment".
    for (const auto& [k, v] : *p.dimensions) dims[k] = v;
  }
  metric_data_.push_back(MetricsDataItem{p.name, p.value, std::move(dims)});
}

// Each call adds another collector thread, so two calls post twice per interval; the status
// returned is always Ok.
utils::Status Metrics::PostMetricData(const utils::Context& ctx) {
  logger_.Info("Initializing VRK agent Metrics Submitter");
  std::lock_guard<std::mutex> lock(collectors_mu_);
  // ctx is captured by value, so the thread does not depend on the caller's copy.
  collectors_.emplace_back([this, ctx](std::stop_token stop) {
    // The task also ends when the reporter goes away.
    auto local = utils::WithCancel(ctx);
    // Stop on this thread, as the destructor requests, cancels the local context and so ends the
    // ticker wait in CollectMetrics.
    std::stop_callback on_stop(stop, [&local] { local.Cancel(); });
    CollectMetrics(local.ctx());
  });
  return utils::Ok();
}

// Runs on a collector thread: one PostMetrics per tick of batch_config_.Interval measured on
// clock_, until ctx ends.
void Metrics::CollectMetrics(utils::Context ctx) {
  utils::Ticker ticker(clock_, batch_config_.Interval);
  while (ticker.Wait(ctx)) {
    logger_.Info("reached metrics batch ticker interval");
    PostMetrics(ctx);
  }
  logger_.Info("received context done signal, stop collecting metrics");
  ticker.Stop();
}

// mu_ stays held across the poster call, so the worker's Add waits during a post while emitters
// keep queueing.
void Metrics::PostMetrics(const utils::Context& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (metric_data_.empty()) {
      logger_.Info("no metrics will be posted");
      return;
    }
    logger_.Info("creating metrics request",
                 {Int("metrics_num", static_cast<int64_t>(metric_data_.size()))});
    // The body is {"data":[{"key":name,"value":number,"dimensions":{...}}]}, with the dimensions
    // key left out for an item that has none.
    nlohmann::json data = nlohmann::json::array();
    for (const auto& item : metric_data_) {
      nlohmann::json j = {{"key", item.key}, {"value", item.value}};
      if (!item.dimensions.empty()) j["dimensions"] = item.dimensions;
      data.push_back(std::move(j));
    }
    const auto size = static_cast<int64_t>(metric_data_.size());
    auto st = post_metrics_(nlohmann::json{{"data", data}}.dump(), ctx);
    if (!st.ok()) {
      logger_.Error("failed to submit agent metrics", {Err(st.error()), Int("metrics_size", size)});
    } else {
      logger_.Info("successfully submitted agent metrics", {Int("metrics_size", size)});
    }
    // A failed batch is not kept: the client has retried already.
    metric_data_.clear();
  }
  // These run after mu_ is released because UpdateCpuStat takes mu_ itself and std::mutex is not
  // recursive. Their emissions go through the queue, so they open the next batch; an empty batch
  // returns early and skips them.
  UpdateUsageStat();
  UpdateCpuStat();
}

// Draining the queue first makes items emitted just before the call part of this post.
void Metrics::Flush(const utils::Context& ctx) {
  WaitQueued();
  PostMetrics(ctx);
}

// Six metrics per call; ActualUsage is system minus released, e.g. 300 - 50 = 250.
void Metrics::UpdateUsageStat() {
  const UsageStats s = usage_();
  EmitMetric("UsageStat_Cpu", s.cpus);
  EmitMetric("UsageStat_Num_Threads", s.tasks);
  EmitMetric("UsageStat_Mem_Alloc", s.mem_alloc);
  EmitMetric("UsageStat_Mem_SystemAlloc", s.mem_system_alloc);
  EmitMetric("UsageStat_Mem_HeapReleased", s.mem_heap_released);
  EmitMetric("UsageStat_Mem_ActualUsage", s.mem_system_alloc - s.mem_heap_released);
}

// Emits differences between consecutive samples, in seconds. A failed read returns before the
// stored sample changes, so the next good read is compared with the last good one.
void Metrics::UpdateCpuStat() {
  auto current = cpu_times_();
  if (!current.ok()) {
    logger_.Warn("failed to get cpu times information", {Err(current.error())});
    return;
  }
  std::optional<CpuTimes> previous;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The swap happens under mu_, so two concurrent callers each get a distinct previous sample.
    previous = cpu_times_sample_;
    cpu_times_sample_ = *current;
  }
  logger_.Debug("cpu times information", {Json("current", CpuJson(*current).dump()),
                                          previous ? Json("previous", CpuJson(*previous).dump())
                                                   : logging::Null("previous")});
  if (!previous) {
    logger_.Info("skip emitting the cpu times metrics since it's not loaded yet");
    return;
  }
  const CpuTimes& c = *current;
  const CpuTimes& p = *previous;
  // Example: user times of 12 then 14 emit cpu_load_user 2.
  EmitMetric("cpu_load_iowait", c.iowait - p.iowait);
  EmitMetric("cpu_load_idle", c.idle - p.idle);
  EmitMetric("cpu_load_irq", c.irq - p.irq);
  EmitMetric("cpu_load_soft_irq", c.softirq - p.softirq);
  EmitMetric("cpu_load_sys", c.system - p.system);
  EmitMetric("cpu_load_user", c.user - p.user);
  EmitMetric("cpu_load_nice", c.nice - p.nice);
  EmitMetric("cpu_load_steal", c.steal - p.steal);
  EmitMetric("cpu_load_guest", c.guest - p.guest);
  EmitMetric("cpu_load_guest_nice", c.guest_nice - p.guest_nice);
}

// Items still in the queue are not in this copy; call WaitQueued first.
std::vector<MetricsDataItem> Metrics::MetricData() const {
  std::lock_guard<std::mutex> lock(mu_);
  return metric_data_;
}

}  // namespace vireth::common::metrics
