// The logger plugin's intake of 1 MB snapshot results, and the build and
// compression of a 500 KB scheduled-query batch into its log request.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "common/logging/logger.h"
#include "common/metrics/fake_agent_metrics.h"
#include "common/osquery/logger/collector.h"
#include "common/osquery/logger/log_intake.h"

namespace vireth::common::osquery::logger {
namespace {

using nlohmann::json;

// Keeps the size of the last request; sends nothing.
class NullDp : public vrk_dp_api::VrkDpService {
 public:
  // Only the size of the request is kept, for the request_bytes counter.
  utils::Status PostLog(std::string log_request, const utils::Context&) override {
    last_size = log_request.size();
    return utils::Ok();
  }
  size_t last_size = 0;

  // The remaining overrides return an error or do nothing.
  utils::Result<vrk_dp_api::ConfigResponse> GetConfig(const utils::Context&) override {
    return utils::Error("unused");
  }
  utils::Result<std::string> GetHealthCheckStatus(const utils::Context&) override {
    return utils::Error("unused");
  }
  utils::Status PostMetrics(std::string, const utils::Context&) override {
    return utils::Error("unused");
  }
  utils::Result<std::string> GetAgentId(const utils::Context&) override {
    return utils::Error("unused");
  }
  utils::Result<std::string> GetAgentIdFromRpst(const ProviderFactory&) override {
    return utils::Error("unused");
  }
  utils::Status UnregisterAgent(const std::string&, const utils::Context&) override {
    return utils::Error("unused");
  }
  utils::Result<vrk_dp_api::models::CreateAgentResponse> CreateAgentCert(
      const vrk_dp_api::models::CreateAgentRequest&, const utils::Context&) override {
    return utils::Error("unused");
  }
  utils::Result<vrk_dp_api::models::UpdateAgentResponse> UpdateAgent(
      const vrk_dp_api::models::UpdateAgentRequest&, const utils::Context&) override {
    return utils::Error("unused");
  }
  void SetAgentId(std::string) override {}
  void SetIfConfigModifiedSince(std::optional<int64_t>) override {}
  void SetMetricsReporter(metrics::AgentMetrics*) override {}
};

// A snapshot text of about `bytes` bytes: rows of ten text columns, the
// shape of an inventory query.
std::string SnapshotText(size_t bytes, int seed) {
  // The loop counts each dumped row plus one byte for its separating comma and stops once that
  // reaches bytes. The envelope fields make the whole document somewhat larger.
  json rows = json::array();
  size_t size = 0;
  for (int r = 0; size < bytes; ++r) {
    json row = json::object();
    for (int c = 0; c < 10; ++c) {
      // Values differ by seed, row and column. Seed 1, row 2, column 3 gives "value-1-83" (2×31 +
      // 3×7).
      row["column_" + std::to_string(c)] =
          "value-" + std::to_string(seed) + "-" + std::to_string(r * 31 + c * 7);
    }
    size += row.dump().size() + 1;
    rows.push_back(std::move(row));
  }
  json doc = {{"name", "pack_scheduled_query_1_ocid1.juntradatasource.oc1..bench"},
              {"snapshot", rows},
              {"action", "snapshot"},
              {"hostIdentifier", "bench-host"},
              {"calendarTime", "Tue Sep 29 09:12:14 2020 UTC"},
              {"unixTime", 1601370734},
              {"epoch", 0},
              {"counter", 0},
              {"numerics", false},
              {"decorations", {{"vrk_agent_version", "1.1.231"}}}};
  return doc.dump();
}

struct Setup {
  Setup() {
    config.LogPluginBatch.SnapshotLogBatchConfig.Size = int64_t{1} << 40;  // never full
    // 500000 bytes: the ten results of at least 50,000 bytes in BM_BuildAndCompress500KB together
    // reach it.
    config.LogPluginBatch.SnapshotLogBatchConfig.CompressThreshold = 500000;
  }
  config::AgentConfig config;
  std::shared_mutex lock;
  metrics::RecordingAgentMetrics metrics;
  // Shared with LogIntake, which fills it, and read by PostSnapshotLog.
  std::shared_ptr<Batches> batches = std::make_shared<Batches>();
};

void BM_IntakeSnapshot1MB(benchmark::State& state) {
  Setup s;
  // Info records only, dropped: the intake's own cost, not a log file's.
  LogIntake intake({logging::Logger(),
                    logging::Logger(),
                    SharedSettings{&s.config, &s.lock},
                    &s.metrics,
                    s.batches,
                    nullptr,
                    {}});
  // Built once, outside the timed loop.
  const std::string text = SnapshotText(1 << 20, 1);
  int64_t bytes = 0;
  for (auto _ : state) {
    utils::Status st = intake.Log(utils::Context::Background(), sdk::LogType::kSnapshot, text);
    if (!st.ok()) state.SkipWithError(st.error().Text().c_str());
    // Adds the text size per call for the bytes-per-second figure.
    bytes += static_cast<int64_t>(text.size());
    state.PauseTiming();
    // Empties the batch and the recorded metrics outside the timed region. Each iteration then
    // starts from the same empty state.
    s.batches->scheduled_query.Take();
    s.metrics.Clear();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations());  // records: one 1 MB snapshot each
}
BENCHMARK(BM_IntakeSnapshot1MB)->Unit(benchmark::kMillisecond);

void BM_BuildAndCompress500KB(benchmark::State& state) {
  Setup s;
  NullDp dp;
  // deps points at the same config, lock and metrics as the intake. The post step therefore sees
  // the batch the intake filled.
  CollectorDeps deps;
  deps.dp = &dp;
  deps.settings = {&s.config, &s.lock};
  deps.metrics = &s.metrics;
  LogIntake intake({logging::Logger(),
                    logging::Logger(),
                    SharedSettings{&s.config, &s.lock},
                    &s.metrics,
                    s.batches,
                    nullptr,
                    {}});
  // Ten results of 50 KB: a batch of 500 KB, just at the compression threshold.
  std::vector<std::string> texts;
  for (int i = 0; i < 10; ++i) texts.push_back(SnapshotText(50 * 1000, i));
  // Filling the batch is paused. Only PostSnapshotLog, which builds and compresses the request, is
  // timed.
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& t : texts) {
      (void)intake.Log(utils::Context::Background(), sdk::LogType::kSnapshot, t);
    }
    s.metrics.Clear();
    state.ResumeTiming();
    // Sent to NullDp, whose last_size then holds the built request's length.
    PostSnapshotLog(deps, utils::Context::Background(), s.batches->scheduled_query,
                    kTriggerBatchSize);
  }
  // The request size from the last iteration.
  state.counters["request_bytes"] = static_cast<double>(dp.last_size);
}
BENCHMARK(BM_BuildAndCompress500KB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vireth::common::osquery::logger

BENCHMARK_MAIN();
