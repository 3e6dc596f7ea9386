#pragma once

// The log callback of the logger plugin: every log line osqueryd hands over
// is decoded and classified (scheduled-query results, detector-rule results,
// results of log-forwarding rules, monitoring-query rows, status records),
// turned into its data-plane item, held to its size limit and added to one of
// the three batches that the collectors post.

#include <memory>
#include <shared_mutex>
#include <string>

#include "common/config/agent_config.h"
#include "common/logging/logger.h"
#include "common/metrics/agent_metrics.h"
#include "common/osquery/logger/batches.h"
#include "common/osquery/logger/osquery_logs.h"
#include "common/osquery/sdk/plugin.h"
#include "common/utils/clock.h"
#include "common/utils/context.h"
#include "common/utils/panic_guard.h"
#include "common/utils/result.h"

namespace vireth::common::osquery::logger {

// The settings of the agent configuration that the config plugin rewrites
// after each fetch (batch intervals and sizes, jitter maxima, the
// scheduled-query size limits) and the one lock that its writes and the
// logger plugin's reads take.
struct SharedSettings {
  config::AgentConfig* config = nullptr;
  std::shared_mutex* lock = nullptr;
};

// The three batches, owned by the plugin for the life of the agent.
struct Batches {
  OsqueryResultLog scheduled_query{std::string(kScheduledQuery)};
  OsqueryResultLog detector_rule{std::string(kDetectorRule)};
  OsqueryStatusLog status;
};

// The marker of scheduled-query names (scheduled-query ids carry it).
inline constexpr std::string_view kScheduledQueryMarker = "juntradatasource";

// The message of a result emptied for its size limit.
std::string SizeLimitExceededMessage(int64_t actual, int64_t limit);

// The detector-rule item of a result, or the error of reading its name as a
// RuleKey.
utils::Result<LogDataItem> ConvertToLogDataItem(const SnapshotLog& log, const utils::Clock& clock);
// The scheduled-query item of a result whose name is already the id.
ResultLogDataItem ConvertToQueryLogDataItem(const SnapshotLog& log, const utils::Clock& clock);
// The size of an emptied scheduled-query result in the measuring form.
int64_t GetSnapshotResultSize(const ResultLogDataItem& item);

class LogIntake {
 public:
  struct Deps {
    logging::Logger logger;
    logging::Logger pellix;  // the event log of log-forwarding rules
    SharedSettings settings;
    metrics::AgentMetrics* metrics = nullptr;
    std::shared_ptr<Batches> batches;
    utils::Clock* clock = nullptr;  // the system clock when null
    utils::PanicGuardOptions panic;
  };

  explicit LogIntake(Deps deps);

  // The callback: one log line of `type`. A status text carries one record,
  // or a list of records that the adapter could not split. Safe to call from
  // several tasks at once.
  utils::Status Log(const utils::Context& ctx, sdk::LogType type, const std::string& text);

 private:
  utils::Status Dispatch(sdk::LogType type, const std::string& text);
  utils::Status Differential(const std::string& text);
  utils::Status Snapshot(const std::string& text);
  utils::Status DetectorRuleResult(const SnapshotLog& log, const std::string& text);
  utils::Status ScheduledQueryResult(SnapshotLog& log, const std::string& text);
  void Forward(const SnapshotLog& log);
  utils::Status Statuses(const std::string& text);
  utils::Status StatusRecord(const std::string& text);
  utils::Status WarningRecord(const StatusLog& log);
  utils::Status ErrorRecord(const StatusLog& log);
  void LogSignal(StatusSignal signal, std::string_view level) const;
  int64_t StatusBatchSize() const;

  Deps d_;
  utils::Clock& clock_;
};

}  // namespace vireth::common::osquery::logger
