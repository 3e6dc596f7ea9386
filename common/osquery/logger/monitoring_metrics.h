#pragma once

// The rows of the monitoring queries (osqueryd's and the agent's own process
// performance, the scheduled queries' performance, the event log file) turned
// into agent metrics: one metric per column, named after what the row
// measures, with the measured thing's name as the dimension "name".

#include <map>
#include <string>

#include "common/logging/logger.h"
#include "common/metrics/agent_metrics.h"

namespace vireth::common::osquery::logger {

// The schedule names whose rows become metrics.
bool IsMonitoringQuery(const std::string& name);

// Emits the metrics of one row (column name to text). Never fails: a row whose
// name cannot be resolved is skipped with a warning, a column that is not a
// number with an error message.
void ConvertMonitoringQueryResultsToMetrics(metrics::AgentMetrics& metrics,
                                            const logging::Logger& logger,
                                            const std::map<std::string, std::string>& columns);

}  // namespace vireth::common::osquery::logger
