#pragma once

// The plugin loader: creates every table of the agent with its initial state,
// applies each remote table configuration, keeps the tables' rows fresh with
// one refresh task per table, and drives the native event monitor (start,
// log lines, lost-events metric, restart on a settings change).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/build/build.h"
#include "common/env/environmenter.h"
#include "common/logging/logger.h"
#include "common/metrics/agent_metrics.h"
#include "common/osquery/tableplugins/loader/contract.h"
#include "common/osquery/tableplugins/plugins/pvxmonitor/monitor.h"
#include "common/osquery/tableplugins/plugins/pvxmonitor/processes_of_interest.h"
#include "common/utils/clock.h"
#include "common/utils/context.h"
#include "common/utils/result.h"

namespace vireth::common::osquery::tableplugins::loader {

namespace pvx = plugins::pvxmonitor;

// What a table constructor may be handed besides its configuration, the
// agent logger and its initial state.
struct TableDeps {
  std::shared_ptr<env::Environmenter> environment;
  std::shared_ptr<pvx::Monitor> monitor;
  std::shared_ptr<metrics::AgentMetrics> metrics;
  logging::Logger pellix_logger;
  std::shared_ptr<pvx::ProcessesOfInterest> processes_of_interest;
  std::vector<std::string> explicit_process_include;
  std::optional<std::vector<std::string>> monitor_process_exclude;
};

using TableConstructor = std::function<utils::Result<std::shared_ptr<Plugin>>(
    const TableConfig& config, const logging::Logger& logger, const PluginState& initial_state,
    const TableDeps& deps)>;

// The table constructors the loader knows, by table key. A key without one
// is not built.
class TableFactory {
 public:
  void Register(std::string key, TableConstructor constructor) {
    constructors_[std::move(key)] = std::move(constructor);
  }
  const TableConstructor* Find(const std::string& key) const {
    auto it = constructors_.find(key);
    return it == constructors_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, TableConstructor> constructors_;
};

// The host facts the loader decides by.
struct HostOs {
  std::string os_name = "Linux";      // "Linux", "Darwin", "Windows"
  std::string os_platform = "linux";  // for the platform-check warning
  bool is_linux = true;
};

struct LoaderDeps {
  // The monitor (may be absent) and its settings: the agent configuration's
  // own record, which a monitor restart writes its enable flags into. A
  // loader with a monitor and no settings uses a record of its own.
  std::shared_ptr<pvx::Monitor> monitor;
  PvxMonitorConfig* pvx_monitor_config = nullptr;
  std::shared_ptr<env::Environmenter> environment;
  logging::Logger logger;
  logging::Logger pellix_logger;
  // May be absent; then no metric is emitted.
  std::shared_ptr<metrics::AgentMetrics> metrics;
  bool is_test = false;
  ExplicitMonitorConfig explicit_monitor_config;

  TableFactory factory;
  HostOs host;
  // The build flavour the conditional tables look at.
  std::string agent_suffix = std::string(build::agentSuffix);
  utils::Clock* clock = nullptr;  // the system clock when null
};

// The loader as the agent core and the config plugin use it.
class Loader {
 public:
  virtual ~Loader() = default;
  // Creates the tables and returns them as osquery table plugins for the
  // extension server.
  virtual std::vector<std::shared_ptr<sdk::OsqueryPlugin>> CustomTablePlugins(
      const TableConfigs& configs) = 0;
  virtual void UpdateConfigs(const ConfigResponse& response) = 0;
  virtual void UpdateRows() = 0;
};

class PluginLoader : public Loader {
 public:
  ~PluginLoader() override;
  PluginLoader(const PluginLoader&) = delete;
  PluginLoader& operator=(const PluginLoader&) = delete;

  struct Created {
    std::unique_ptr<PluginLoader> loader;
    // The monitor's start failure; every caller treats it as fatal.
    utils::Status status;
  };
  static Created NewLoader(LoaderDeps deps);

  std::vector<std::shared_ptr<sdk::OsqueryPlugin>> CustomTablePlugins(
      const TableConfigs& configs) override;
  void UpdateConfigs(const ConfigResponse& response) override;
  void UpdateRows() override;

  // Builds the tables in their fixed order; table name to table.
  std::map<std::string, std::shared_ptr<Plugin>> InitializeTablePlugins(
      const TableConfigs& configs);

  // Restarts the monitor when the requested kinds (table key to flag) differ
  // from its settings; failures are logged and counted.
  void RestartPvxMonitorIfNeeded(const std::map<std::string, bool>& requested);

  // The native log handler given to the monitor.
  pvx::PvxLogCallback PvxLogCallback() const;
  // Emits the lost-events metric and resets the count.
  void EmitPvxLostEventsMetric();

  const std::map<std::string, std::shared_ptr<Plugin>>& plugins() const { return plugins_; }
  const std::shared_ptr<pvx::ProcessesOfInterest>& processes_of_interest() const {
    return processes_of_interest_;
  }

 private:
  explicit PluginLoader(LoaderDeps deps);

  // The state native log lines reach, shared with the callback the monitor
  // keeps (which may outlive the loader).
  struct PvxData {
    logging::Logger logger;
    std::shared_ptr<metrics::AgentMetrics> metrics;
    std::mutex mu;  // guards numOfLostEvents
    double numOfLostEvents = 0;
  };

  void Emit(std::string_view name, double value);
  void EmitWithDimensions(std::string_view name, double value, metrics::Dimensions dims);
  void UpdateTableRows(Plugin& plugin);
  void RefreshLoop(std::shared_ptr<Plugin> plugin, utils::Context ctx);
  void EmitPvxData(utils::Context ctx);

  LoaderDeps deps_;
  // The settings used when the caller holds none.
  PvxMonitorConfig own_pvx_monitor_config_;
  utils::Clock& clock_;
  std::map<std::string, std::shared_ptr<Plugin>> plugins_;
  std::shared_ptr<pvx::ProcessesOfInterest> processes_of_interest_;
  std::shared_ptr<PvxData> pvx_data_;
  // Ends the refresh and lost-events tasks when the loader goes away.
  utils::CancelableContext tasks_ctx_;
  std::vector<std::jthread> tasks_;
};

// The number after "New lost events: " in a native log line.
utils::Result<double> GetPvxLostEvents(std::string_view text);

// The wait of a refresh task: the table's "frequency" ("event_frequency" for
// an event table); a wait of zero or less, or one that does not parse, is one
// second so a loop never spins.
utils::Duration RefreshWait(const Plugin& plugin);

}  // namespace vireth::common::osquery::tableplugins::loader
