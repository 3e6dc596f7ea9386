#pragma once

// What the loader drives of its neighbours: the table-plugin contract, the
// event-monitor settings and the parts of a remote configuration that reach
// the tables.

#include <map>
#include <string>

#include "common/config/pvxmonitor_config.h"
#include "common/osquery/sdk/plugin.h"
#include "common/osquery/tableplugins/plugin.h"

namespace vireth::common::osquery::tableplugins::loader {

using tableplugins::ColumnDefinition;
using tableplugins::GenerateFunc;
using tableplugins::Plugin;
using tableplugins::PluginState;
using tableplugins::Row;
using tableplugins::Rows;

// A table's settings: "table_name", "frequency" or "event_frequency",
// optionally "platform", and the table's own keys.
using TableConfig = tableplugins::ConfigMap;
// Table key to its settings.
using TableConfigs = std::map<std::string, TableConfig>;

// The parts of one remote configuration that reach the tables.
struct ConfigResponse {
  bool isEventLoggingEnabled = false;
  TableConfigs tableConfiguration;
};

using config::ExplicitMonitorConfig;
using config::PvxMonitorConfig;

}  // namespace vireth::common::osquery::tableplugins::loader
