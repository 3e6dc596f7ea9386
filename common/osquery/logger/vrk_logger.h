#pragma once

// The logger plugin "vrkLogger": the log callback that osqueryd's logger
// requests reach, its three batches and the three collector tasks that post
// them to the data-plane service. The collectors run from construction until
// the agent context ends or the plugin is destroyed.

#include <memory>
#include <thread>

#include "common/logging/logger.h"
#include "common/metrics/agent_metrics.h"
#include "common/osquery/logger/collector.h"
#include "common/osquery/logger/log_intake.h"
#include "common/osquery/sdk/plugin.h"
#include "common/utils/clock.h"
#include "common/utils/context.h"
#include "common/utils/panic_guard.h"
#include "common/utils/rng.h"
#include "common/vrk-dp-api/vrk_dp_client.h"

namespace vireth::common::osquery::logger {

inline constexpr std::string_view kLoggerPluginName = "vrkLogger";
inline constexpr std::string_view kScheduledQueryJitter = "postScheduledQueryLog";
inline constexpr std::string_view kDetectorRuleJitter = "postDetectorRuleLog";

class VrkLogger {
 public:
  struct Deps {
    utils::Context agent_ctx = utils::Context::Background();
    vrk_dp_api::VrkDpService* dp = nullptr;
    logging::Logger logger;
    logging::Logger pellix;
    // The configuration and the lock the config plugin takes for its writes.
    SharedSettings settings;
    metrics::AgentMetrics* metrics = nullptr;
    bool skip_jitter = false;
    utils::Clock* clock = nullptr;  // the system clock when null
    utils::Rng* rng = nullptr;      // the process generator when null
    CompressFunc compress;          // compress::Compress when empty
    utils::PanicGuardOptions panic;
  };

  // Creates the batches and starts the scheduled-query, detector-rule and
  // status collectors, in this order.
  explicit VrkLogger(Deps deps);
  // Ends the collectors (without a last post) and waits for them.
  ~VrkLogger();
  VrkLogger(const VrkLogger&) = delete;
  VrkLogger& operator=(const VrkLogger&) = delete;

  // The log callback; it keeps the batches alive on its own.
  sdk::LoggerPluginAdapter::LogFunc LogFunc() const;
  // The plugin to register with the extension server.
  std::shared_ptr<sdk::OsqueryPlugin> Plugin() const;

  Batches& batches() { return *batches_; }

 private:
  std::shared_ptr<Batches> batches_;
  std::shared_ptr<LogIntake> intake_;
  CollectorDeps collector_;
  utils::CancelableContext ctx_;
  std::jthread scheduled_query_;
  std::jthread detector_rule_;
  std::jthread status_;
};

}  // namespace vireth::common::osquery::logger
