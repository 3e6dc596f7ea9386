#pragma once

// The distributed plugin "vrkAdhocQueries": getQueries from the intake,
// writeResults to the result writer.

#include <memory>

#include "common/osquery/adhoc/query_intake.h"
#include "common/osquery/adhoc/result_writer.h"
#include "common/osquery/sdk/plugin.h"

namespace vireth::common::osquery::adhoc {

inline constexpr const char* kAdhocPluginName = "vrkAdhocQueries";

// Both halves must outlive the plugin.
std::shared_ptr<sdk::DistributedPluginAdapter> NewAdhocPlugin(AdhocQueryIntake& intake,
                                                              AdhocResultWriter& writer);

}  // namespace vireth::common::osquery::adhoc
