#pragma once

// The collector tasks of the logger plugin: each waits until its batch
// signals that it is full or its ticker fires, takes the whole batch and
// posts it to the data-plane service as one log request; snapshot lists are
// compressed when their batch is large.

#include <functional>
#include <string>
#include <string_view>

#include "common/logging/logger.h"
#include "common/metrics/agent_metrics.h"
#include "common/osquery/logger/batches.h"
#include "common/osquery/logger/log_intake.h"
#include "common/utils/clock.h"
#include "common/utils/context.h"
#include "common/utils/panic_guard.h"
#include "common/utils/rng.h"
#include "common/vrk-dp-api/vrk_dp_client.h"

namespace vireth::common::osquery::logger {

// Gzip of a JSON text (compress::Compress unless a test says otherwise).
using CompressFunc =
    std::function<utils::Result<std::string>(std::string_view json, const logging::Logger&)>;

inline constexpr std::string_view kTriggerBatchSize = "batch size";
inline constexpr std::string_view kTriggerBatchInterval = "batch interval";

struct CollectorDeps {
  vrk_dp_api::VrkDpService* dp = nullptr;
  logging::Logger logger;
  SharedSettings settings;
  metrics::AgentMetrics* metrics = nullptr;
  utils::Clock* clock = nullptr;  // the system clock when null
  utils::Rng* rng = nullptr;      // the process generator when null
  CompressFunc compress;          // compress::Compress when empty
  utils::PanicGuardOptions panic;

  utils::Clock& Clock() const { return clock ? *clock : utils::Clock::System(); }
  utils::Rng& Rng() const { return rng ? *rng : utils::DefaultRng(); }
};

// The jitter of one snapshot collector: the entry of the configuration's
// JitterVrkCall map it follows (read afresh at every draw; no jitter when
// the map has no such entry) and whether jitter is skipped.
struct LoggerJitterConfig {
  std::string entry;  // "postScheduledQueryLog" or "postDetectorRuleLog"
  bool skip_jitter = false;
};

struct BatchInterval {
  utils::Duration interval{0};
  utils::Duration jitter{0};
};

BatchInterval GetBatchInterval(std::string_view query_type, const CollectorDeps& deps,
                               const LoggerJitterConfig& jitter);

// Bodies of the collector tasks; they return when `ctx` ends, without a
// last post.
void CollectSnapshotLog(const utils::Context& ctx, const CollectorDeps& deps,
                        OsqueryResultLog& batch, const LoggerJitterConfig& jitter);
void CollectStatusLog(const utils::Context& ctx, const CollectorDeps& deps,
                      OsqueryStatusLog& batch);

// Take one batch and post it; a failed post loses what was taken.
void PostSnapshotLog(const CollectorDeps& deps, const utils::Context& ctx, OsqueryResultLog& batch,
                     std::string_view trigger);
void PostStatusLog(const CollectorDeps& deps, const utils::Context& ctx, OsqueryStatusLog& batch,
                   std::string_view trigger);

}  // namespace vireth::common::osquery::logger
