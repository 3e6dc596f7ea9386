#pragma once

// What the loader drives of its neighbours: the table-plugin contract and the
// remote table configuration, kept to the operations the loader uses so the
// neighbours' own headers can take their place one for one.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/config/pvxmonitor_config.h"
#include "common/osquery/sdk/plugin.h"
#include "common/utils/context.h"
#include "common/utils/result.h"

namespace vireth::common::osquery::tableplugins::loader {

// A table's settings: "table_name", "frequency" or "event_frequency",
// optionally "platform", and the table's own keys.
using TableConfig = std::map<std::string, std::string>;
// Table key to its settings.
using TableConfigs = std::map<std::string, TableConfig>;

using PluginState = std::string;
inline constexpr const char* kStateEnabled = "enabled";
inline constexpr const char* kStateLongRunning = "long_running";
inline constexpr const char* kStateSync = "sync";
inline constexpr const char* kStateDisabled = "disabled";

using Row = sdk::Row;
using Rows = sdk::Rows;
using ColumnDefinition = sdk::ColumnDefinition;
// The per-query callback osqueryd's generate calls reach.
using GenerateFunc = sdk::TablePluginAdapter::GenerateFunc;

// One osquery table of the agent. Every operation may be called from several
// tasks at once; the table guards its configuration, state and rows.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::vector<ColumnDefinition> Columns() const = 0;
  virtual GenerateFunc Generate() = 0;
  // A copy of the configuration.
  virtual TableConfig GetConfig() const = 0;
  virtual std::string GetName() const = 0;
  virtual PluginState GetState() const = 0;
  virtual std::string GetType() const = 0;
  virtual bool IsEventLoggingEnabled() const = 0;
  virtual bool IsEventsPlugin() const = 0;
  virtual void OnStateChanged() = 0;
  virtual void Restart() = 0;
  virtual void SetEventLoggingEnabled(bool enabled) = 0;
  virtual void Stop() = 0;
  virtual utils::Status Update(const utils::Context& ctx) = 0;
  virtual void UpdateConfig(const TableConfig& config) = 0;
  virtual utils::Status ValidateConfig(const TableConfig& config) const = 0;
  virtual utils::Status ValidateSupportedPlatform() = 0;
};

// The parts of one remote configuration that reach the tables.
struct ConfigResponse {
  bool isEventLoggingEnabled = false;
  TableConfigs tableConfiguration;
};

using config::ExplicitMonitorConfig;
using config::PvxMonitorConfig;

}  // namespace vireth::common::osquery::tableplugins::loader
