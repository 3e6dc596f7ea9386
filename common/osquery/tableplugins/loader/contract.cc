/*
 * Serializes the event-monitor settings into the JSON string handed to the monitor, nesting the
 * three enable flags and the exclusion list under one "pvxmonitor" object.
 */
#include "common/osquery/tableplugins/loader/contract.h"

#include <nlohmann/json.hpp>

namespace vireth::common::osquery::tableplugins::loader {

std::string PvxMonitorConfig::GetPvxMonitorConfigAsString() const {
  nlohmann::ordered_json m;
  m["enableProcessMonitoring"] = EnableProcessMonitoring;
  m["enableSocketMonitoring"] = EnableSocketMonitoring;
  m["enableFileMonitoring"] = EnableFileMonitoring;
  // An absent exclusion list is written as JSON null, not as an empty array.
  m["processExclude"] = ProcessExclude ? nlohmann::ordered_json(*ProcessExclude) : nullptr;
  nlohmann::ordered_json out;
  out["pvxmonitor"] = std::move(m);
  return out.dump();
}

}  // namespace vireth::common::osquery::tableplugins::loader
