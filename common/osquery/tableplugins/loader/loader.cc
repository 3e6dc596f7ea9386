/*
 * Builds the agent's table plugins from the fixed creation table kTables, applies each remote
 * table configuration to them, keeps their rows fresh, and drives the native event monitor.
 * NewLoader constructs the loader and, when a monitor is given, starts it with the serialized
 * settings and a log callback, then starts the lost-events task. CustomTablePlugins fills
 * plugins_, which UpdateConfigs and UpdateRows then work over, so it has to run first. Every
 * background task runs on a jthread in tasks_ and watches tasks_ctx_, which the destructor cancels
 * before joining them. PvxData is shared between the loader and the callback the monitor keeps,
 * and its mutex guards the lost-events count.
 */
#include "common/osquery/tableplugins/loader/loader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "common/build/build.h"
#include "common/osquery/tableplugins/table_adapter.h"
#include "common/utils/format.h"

namespace vireth::common::osquery::tableplugins::loader {

using logging::Err;
using logging::String;

namespace {

// The states as the creation table names them.
constexpr const char* kDisabled = "disabled";
constexpr const char* kLongRunning = "long_running";
constexpr const char* kSync = "sync";

// Both the log callback's filter and GetPvxLostEvents search for this text, and its trailing space
// is part of the match, so "New lost events:3" is not recognised.
constexpr std::string_view kLostEventsMarker = "New lost events: ";
// The lost-events total gathered since the previous tick is emitted and reset once per interval.
constexpr auto kLostEventsInterval = std::chrono::minutes(5);
// Used when a table has no usable frequency, so a refresh loop never runs back to back.
constexpr auto kMinRefreshWait = std::chrono::seconds(1);

// These three keys serve both as creation-table rows and as the keys of the monitor restart
// request, so the names must agree in both places.
constexpr const char* kProcessEventsKey = "kelvra_process_events";
constexpr const char* kSocketEventsKey = "kelvra_socket_events";
constexpr const char* kFileEventsKey = "kelvra_file_events";

// Decides for each row whether InitializeTablePlugins attempts the table; it is checked before the
// factory is consulted.
enum class Condition {
  kAlways,
  kEventTables,    // all but production builds on hosts other than Linux
  kUnstableBuild,  // build suffix "UNSTABLE"
  kEnabledIsTrue,  // key present with "enabled" exactly "true"
  // The table's key is present in the configurations, whatever its settings.
  kKeyPresent,
};

// One row of the creation table: the key looked up in the configurations and the factory, the
// initial state in production and under is_test, the creation condition, and whether creation is
// counted.
struct TableRow {
  const char* key;
  const char* state;
  const char* test_state;
  Condition condition;
  // When true, every creation attempt emits pluginLoader.createPlugin.fault with the key as
  // dimension: 1 on failure, 0 on success.
  bool fault_metric;
};

// Every table of the agent, in creation order.
constexpr TableRow kTables[] = {
    {"kelvra_containers", kDisabled, kSync, Condition::kAlways, true},
    {"kelvra_container_port_bindings", kDisabled, kSync, Condition::kAlways, true},
    {"kelvra_container_mounts", kDisabled, kSync, Condition::kAlways, true},
    {"kelvra_chef", kDisabled, kSync, Condition::kAlways, true},
    {"kelvra_instance_metadata", kSync, kSync, Condition::kAlways, true},
    {"kelvra_agent_metadata", kSync, kSync, Condition::kAlways, true},
    {"kelvra_aide", kDisabled, kSync, Condition::kAlways, true},
    {"kelvra_clam", kDisabled, kSync, Condition::kAlways, true},
    {"kelvra_pellix", kDisabled, kSync, Condition::kAlways, true},
    {"kelvra_ostrev", kDisabled, kSync, Condition::kAlways, true},
    {"kelvra_badlogins", kLongRunning, kSync, Condition::kAlways, true},
    {"kelvra_ntp", kDisabled, kSync, Condition::kAlways, true},
    {"kelvra_softwareinventory", kDisabled, kSync, Condition::kAlways, true},
    {"kelvra_users", kDisabled, kSync, Condition::kAlways, true},
    {"kelvra_permission_users", kDisabled, kSync, Condition::kAlways, true},
    {"kelvra_hostmetrics", kDisabled, kSync, Condition::kAlways, true},
    {kFileEventsKey, kLongRunning, kSync, Condition::kEventTables, true},
    {kSocketEventsKey, kLongRunning, kSync, Condition::kEventTables, true},
    {kProcessEventsKey, kLongRunning, kSync, Condition::kEventTables, true},
    {"kelvra_splunk", kDisabled, kSync, Condition::kAlways, true},
    {"kelvra_selinux", kDisabled, kSync, Condition::kAlways, true},
    {"kelvra_trelk", kDisabled, kSync, Condition::kAlways, true},
    {"kelvra_os_version", kLongRunning, kSync, Condition::kAlways, false},
    {"kelvra_plenk_whitelist", kLongRunning, kSync, Condition::kUnstableBuild, true},
    {"kelvra_plenk_lookup", kLongRunning, kSync, Condition::kUnstableBuild, true},
    // The openscap table starts "disabled" whatever it is given.
    {"kelvra_openscap", kDisabled, kSync, Condition::kAlways, false},
    {"kelvra_chkconfig", kSync, kSync, Condition::kAlways, false},
    {"kelvra_file_collection", kLongRunning, kSync, Condition::kEnabledIsTrue, false},
    {"kelvra_query_auth", kLongRunning, kSync, Condition::kKeyPresent, false},
};

// The cast to unsigned char keeps std::toupper defined for bytes above 127; the build suffix is
// compared in upper case, so "Prod" and "PROD" both match.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}
// Used to find "linux" in a platform value whatever its case, e.g. "Linux,Windows" becomes
// "linux,windows".
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Only for the debug log; a std::map of maps serializes as nested JSON objects.
std::string ConfigsJson(const TableConfigs& configs) { return nlohmann::json(configs).dump(); }

// ordered_json keeps the flag ahead of the table settings in the logged text.
std::string ResponseJson(const ConfigResponse& r) {
  nlohmann::ordered_json j;
  j["isEventLoggingEnabled"] = r.isEventLoggingEnabled;
  j["tableConfiguration"] = r.tableConfiguration;
  return j.dump();
}

// Matches space and the control characters tab through carriage return, the C-locale whitespace
// set, without going through the locale.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// Takes the first occurrence of the marker, skips the whitespace after it, and parses the
// following run of non-whitespace characters as a double, which must be consumed entirely. For
// "ring: New lost events: 2.5 since last poll" the token is "2.5" and the result is 2.5; "New lost
// events:   7\tmore" gives 7.
utils::Result<double> GetPvxLostEvents(std::string_view text) {
  const size_t pos = text.find(kLostEventsMarker);
  if (pos == std::string_view::npos) {
    return utils::Error(fmt::format("failed to find {} in {}", kLostEventsMarker, text));
  }
  std::string_view rest = text.substr(pos + kLostEventsMarker.size());
  size_t begin = 0;
  while (begin < rest.size() && IsSpace(rest[begin])) ++begin;
  size_t end = begin;
  while (end < rest.size() && !IsSpace(rest[end])) ++end;
  // The marker is at the end of the text or is followed only by whitespace.
  if (begin == end) return utils::Error(fmt::format("failed to find lost events in {}", text));
  // strtod needs a NUL-terminated buffer and a string_view has none, so the token is copied.
  const std::string piece(rest.substr(begin, end - begin));
  // Cleared so that a stale ERANGE from an earlier call cannot make a good value look like an
  // overflow.
  errno = 0;
  char* parsed_end = nullptr;
  const double value = std::strtod(piece.c_str(), &parsed_end);
  // A token such as "12x" leaves parsed_end at the 'x' and is refused; an overflow to infinity is
  // refused, while an underflow (ERANGE with a tiny finite value) is accepted.
  if (parsed_end != piece.c_str() + piece.size() || (errno == ERANGE && std::isinf(value))) {
    return utils::Error(fmt::format("failed to parse {}", piece));
  }
  return value;
}

utils::Duration RefreshWait(const Plugin& plugin) {
  const TableConfig config = plugin.GetConfig();
  // An event table reads only "event_frequency": with event_frequency "1m" and frequency "1h" it
  // waits one minute.
  auto it = config.find(plugin.IsEventsPlugin() ? "event_frequency" : "frequency");
  if (it == config.end()) return kMinRefreshWait;
  auto wait = utils::ParseDuration(it->second);
  if (!wait.ok() || *wait <= utils::Duration::zero()) return kMinRefreshWait;
  return *wait;
}

// Members are initialized in header declaration order: deps_ first, then clock_, which refers into
// deps_ after the move, and tasks_ctx_ after clock_, which it needs.
PluginLoader::PluginLoader(LoaderDeps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock != nullptr ? *deps_.clock : utils::Clock::System()),
      processes_of_interest_(std::make_shared<pvx::ProcessesOfInterest>()),
      pvx_data_(std::make_shared<PvxData>()),
      tasks_ctx_(utils::WithCancel(utils::Context::Background(clock_))) {
  // The callback reaches the logger and metrics through PvxData and not through the loader, so
  // lines that arrive after the loader is gone still have them.
  pvx_data_->logger = deps_.logger;
  pvx_data_->metrics = deps_.metrics;
  // Any later monitor restart writes its enable flags into whichever record this points at: the
  // caller's or the loader's own.
  if (deps_.pvx_monitor_config == nullptr) deps_.pvx_monitor_config = &own_pvx_monitor_config_;
}

// Cancelling first makes every refresh loop and the lost-events loop leave its wait; a jthread
// joins when it is destroyed, so the clear waits for each of them to finish.
PluginLoader::~PluginLoader() {
  tasks_ctx_.Cancel();
  tasks_.clear();  // joins
}

// The constructor is private, so the loader is built with new. On a failed monitor start the
// loader is still returned, together with the error.
PluginLoader::Created PluginLoader::NewLoader(LoaderDeps deps) {
  std::unique_ptr<PluginLoader> loader(new PluginLoader(std::move(deps)));
  // With no monitor there is nothing to start and no lost-events task.
  if (!loader->deps_.monitor) return Created{std::move(loader), utils::Ok()};

  const logging::Logger& log = loader->deps_.logger;
  // The settings are serialized once, and the same text is logged and passed to the monitor.
  const std::string settings = loader->deps_.pvx_monitor_config->GetPvxMonitorConfigAsString();
  log.Info("pvxMonitorConfig", {String("pvx_monitor_config", settings)});
  log.Debug("AgentMemoryLimit()", {logging::Uint("AgentMemoryLimit", build::AgentMemoryLimit())});

  utils::Status started = loader->deps_.monitor->RunWithLog(settings, loader->PvxLogCallback());
  // Becomes "pvxmonitor.init.fail", emitted as 1 on failure and 0 on success.
  const std::string init_fail = fmt::format("{}.fail", "pvxmonitor.init");
  if (!started.ok()) {
    log.Error("error start running the pvx monitor", {Err(started.error())});
    loader->Emit(init_fail, 1);
    return Created{std::move(loader), started};
  }
  loader->Emit(init_fail, 0);
  log.Info("started emitting pvx module related metrics");
  // The task uses a raw pointer to the loader; the destructor cancels and joins it before the
  // loader's members are destroyed.
  PluginLoader* self = loader.get();
  self->tasks_.emplace_back([self, ctx = self->tasks_ctx_.ctx()] { self->EmitPvxData(ctx); });
  return Created{std::move(loader), utils::Ok()};
}

// With no metrics sink this does nothing, which is how a loader without metrics emits none.
void PluginLoader::Emit(std::string_view name, double value) {
  if (deps_.metrics) deps_.metrics->EmitMetric(name, value);
}

void PluginLoader::EmitWithDimensions(std::string_view name, double value,
                                      metrics::Dimensions dims) {
  if (deps_.metrics) deps_.metrics->EmitMetricWithDimension(name, value, std::move(dims));
}

// Walks kTables in order, skips rows whose condition fails or that have no registered constructor,
// and builds the rest with their settings, or with empty settings when their key is absent. The
// result is keyed by the name the table reports, not by the row key, so a later row whose table
// reports the same name replaces the earlier one.
std::map<std::string, std::shared_ptr<Plugin>> PluginLoader::InitializeTablePlugins(
    const TableConfigs& configs) {
  const logging::Logger& log = deps_.logger;
  Emit("pluginLoader.load", 1);
  log.Debug("configs received to construct custom table plugins",
            {logging::Json("configs", ConfigsJson(configs))});

  // One set of dependencies is shared by every constructor, including the single
  // processes-of-interest object the loader owns.
  TableDeps table_deps;
  table_deps.environment = deps_.environment;
  table_deps.monitor = deps_.monitor;
  table_deps.metrics = deps_.metrics;
  table_deps.pellix_logger = deps_.pellix_logger;
  table_deps.processes_of_interest = processes_of_interest_;
  table_deps.explicit_process_include = deps_.explicit_monitor_config.ProcessInclude;
  table_deps.monitor_process_exclude = deps_.pvx_monitor_config->ProcessExclude;

  const std::string suffix = Upper(deps_.agent_suffix);
  // The suffix is compared after upper-casing, so "Prod" on a host other than Linux skips the
  // three event rows, while any other suffix, or any Linux host, keeps them.
  const bool skip_event_tables = !deps_.host.is_linux && suffix == "PROD";
  // The skip is logged once even though three rows are skipped.
  bool skip_logged = false;

  std::map<std::string, std::shared_ptr<Plugin>> result;
  for (const TableRow& row : kTables) {
    const std::string key = row.key;
    auto found = configs.find(key);
    switch (row.condition) {
      case Condition::kAlways:
        break;
      case Condition::kEventTables:
        if (skip_event_tables) {
          if (!skip_logged) log.Info("skip create event table plugins for Prod Windows agent");
          skip_logged = true;
          continue;
        }
        break;
      case Condition::kUnstableBuild:
        // "unstable" also matches because the suffix has been upper-cased.
        if (suffix != "UNSTABLE") continue;
        break;
      case Condition::kEnabledIsTrue: {
        if (found == configs.end()) continue;
        auto enabled = found->second.find("enabled");
        // Only the exact value "true" counts: "True" or a missing "enabled" key leaves the table
        // unbuilt.
        if (enabled == found->second.end() || enabled->second != "true") continue;
        break;
      }
      case Condition::kKeyPresent:
        if (found == configs.end()) continue;
        break;
    }
    const TableConstructor* construct = deps_.factory.Find(key);
    if (construct == nullptr) {
      log.Debug("no table plugin is built for this key", {String("table_plugin", key)});
      continue;
    }
    // A kAlways row without settings is still attempted with an empty configuration, and the
    // constructor decides whether that is acceptable.
    const TableConfig config = found != configs.end() ? found->second : TableConfig{};
    // Every row's test state is sync, so under is_test every table starts as sync.
    const PluginState state = deps_.is_test ? row.test_state : row.state;
    auto plugin = (*construct)(config, log, state, table_deps);
    // A constructor that succeeds but returns no table is treated like a failed one.
    if (!plugin.ok() || *plugin == nullptr) {
      const utils::Error e =
          plugin.ok() ? utils::Error("table plugin constructor returned no table") : plugin.error();
      log.Error("failed to create table plugin", {Err(e), String("table_plugin", key)});
      if (row.fault_metric) {
        EmitWithDimensions("pluginLoader.createPlugin.fault", 1, {{"pluginName", key}});
      }
      continue;
    }
    // Keyed by the table's reported name: if two rows report the same name, the later row's table
    // replaces the earlier one.
    result[(*plugin)->GetName()] = *plugin;
    if (row.fault_metric) {
      EmitWithDimensions("pluginLoader.createPlugin.fault", 0, {{"pluginName", key}});
    }
  }
  return result;
}

std::vector<std::shared_ptr<sdk::OsqueryPlugin>> PluginLoader::CustomTablePlugins(
    const TableConfigs& configs) {
  // Replaces plugins_ as a whole, so the tables come from this call's configurations only.
  plugins_ = InitializeTablePlugins(configs);
  std::vector<std::shared_ptr<sdk::OsqueryPlugin>> out;
  out.reserve(plugins_.size());
  // The adapters come out in plugins_'s order, which is by table name, not creation order.
  for (const auto& [name, plugin] : plugins_) out.push_back(NewTableAdapter(plugin));
  return out;
}

// Passes the event-logging flag to every event table, then applies each entry whose platform fits
// and whose "table_name" names a known table: a disabled table is restarted first, then it is
// given its current settings overlaid with the entry. Every enabled table that no entry named is
// then stopped; long-running and sync tables are left alone. Finally the monitor is restarted if
// its enable flags differ from the request.
void PluginLoader::UpdateConfigs(const ConfigResponse& response) {
  const logging::Logger& log = deps_.logger;
  Emit("pluginLoader.updateConfigs", 1);
  for (const auto& [name, plugin] : plugins_) {
    if (plugin->IsEventsPlugin()) plugin->SetEventLoggingEnabled(response.isEventLoggingEnabled);
  }
  // The request always turns all three kinds on, whatever the response holds, so a restart happens
  // only when the held settings have one of them off.
  const std::map<std::string, bool> requested = {
      {kProcessEventsKey, true}, {kSocketEventsKey, true}, {kFileEventsKey, true}};
  log.Debug("start updating table configs",
            {logging::Json("table configs", ResponseJson(response))});

  std::set<std::string> updated;
  const bool darwin = deps_.host.os_name == "Darwin";
  for (const auto& [key, entry] : response.tableConfiguration) {
    auto get = [&entry = entry](const char* k) {
      auto it = entry.find(k);
      return it == entry.end() ? std::string() : it->second;
    };
    const std::string name = get("table_name");
    const std::string platform = get("platform");
    // Off Darwin an entry with a platform is applied only if its lower-cased platform contains
    // "linux": "Linux,Windows" applies, "windows" is skipped. An empty platform always applies,
    // and Darwin hosts apply every entry.
    if (!darwin && !platform.empty() && Lower(platform).find("linux") == std::string::npos) {
      log.Debug("skipping this plugin due to os mismatch",
                {String("name", name), String("platform", platform)});
      continue;
    }
    log.Debug("now iterating config for", {String("name", name)});
    auto found = plugins_.find(name);
    // The table is looked up by the entry's "table_name" value, not by the entry's key, and an
    // entry that names no table is passed over silently.
    if (found == plugins_.end()) continue;
    Plugin& plugin = *found->second;
    log.Debug("plugin found", {String("name", name)});
    // Restarting before the merge means the table is already enabled when it receives its new
    // settings.
    if (plugin.GetState() == kStateDisabled) {
      log.Debug("restarting the disabled plugin", {String("name", name)});
      plugin.Restart();
      plugin.OnStateChanged();
    }
    TableConfig merged = plugin.GetConfig();
    // Keys missing from the entry keep their current values: an entry with only frequency "10m"
    // leaves event_frequency at "1h".
    for (const auto& [k, v] : entry) merged[k] = v;
    plugin.UpdateConfig(merged);
    // The name counts as updated whether or not the table accepted the settings, so a refused
    // entry still protects its table from being stopped.
    updated.insert(name);
  }

  for (const auto& [name, plugin] : plugins_) {
    // Only enabled tables stop. A table whose entry was skipped for its platform was not marked as
    // updated, so it is stopped if it is enabled.
    if (updated.count(name) != 0 || plugin->GetState() != kStateEnabled) continue;
    log.Debug("stopping the plugin since the plugin config is not found in the remote configs",
              {String("name", name)});
    plugin->Stop();
    plugin->OnStateChanged();
  }

  RestartPvxMonitorIfNeeded(requested);
}

// Tables that fail the platform check get neither a refresh nor a task.
void PluginLoader::UpdateRows() {
  const logging::Logger& log = deps_.logger;
  Emit("pluginLoader.updateRows", 1);
  log.Info("start async update for table plugins");
  for (const auto& [name, plugin] : plugins_) {
    utils::Status supported = plugin->ValidateSupportedPlatform();
    if (!supported.ok()) {
      log.Warn("skip updating table rows since this table plugin is not supported on this platform",
               {String("name", name), String("os_platform", deps_.host.os_platform),
                Err(supported.error())});
      continue;
    }
    // The first refresh runs on the caller's thread, before the task's first wait.
    UpdateTableRows(*plugin);
    // The task holds its own shared pointer, so the table stays alive for as long as its loop
    // runs.
    tasks_.emplace_back(
        [this, plugin = plugin, ctx = tasks_ctx_.ctx()] { RefreshLoop(plugin, ctx); });
  }
}

// Sleep returns false once the context is cancelled, which ends the loop.
void PluginLoader::RefreshLoop(std::shared_ptr<Plugin> plugin, utils::Context ctx) {
  // The configuration is read afresh on every pass, so a new frequency takes
  // effect after the wait in progress.
  while (clock_.Sleep(ctx, RefreshWait(*plugin))) UpdateTableRows(*plugin);
}

// Only enabled and long-running tables update; sync and disabled tables just log their state. The
// time the update took, measured in milliseconds on the clock's steady time, is emitted with the
// table name and an error dimension.
void PluginLoader::UpdateTableRows(Plugin& plugin) {
  const logging::Logger& log = deps_.logger;
  const std::string name = plugin.GetName();
  const PluginState state = plugin.GetState();
  if (state != kStateEnabled && state != kStateLongRunning) {
    log.Info("skip updating table rows", {String("name", name), String("status", state)});
    return;
  }
  log.Info("updating table rows", {String("name", name)});
  const auto start = clock_.SteadyNow();
  // The loader's task context is passed even for the first refresh made inside UpdateRows, so the
  // destructor's cancel reaches any update in progress.
  utils::Status updated = plugin.Update(tasks_ctx_.ctx());
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow() - start);
  EmitWithDimensions("plugin.update", static_cast<double>(took.count()),
                     {{"pluginName", name}, {"error", updated.ok() ? "false" : "true"}});
  if (!updated.ok()) {
    log.Error("failed to update table rows", {String("name", name), Err(updated.error())});
  } else {
    log.Info("updated table rows successfully", {String("name", name)});
  }
}

// Builds the next settings as a copy of the held record with the three flags taken from the
// request (a missing key means off); every other field is kept. When nothing differs it returns at
// once. Otherwise it stops the monitor, starts it again with Run, which is given no log callback,
// and writes the flags back only after both calls succeed. Example: held socket flag off, request
// with all on: the copy turns socket on, the monitor is stopped and run with it, and the held
// record then has socket on.
void PluginLoader::RestartPvxMonitorIfNeeded(const std::map<std::string, bool>& requested) {
  const logging::Logger& log = deps_.logger;
  if (!deps_.monitor) {
    log.Info("skip restart pvxMonitor since it's nil or undefined");
    return;
  }
  auto want = [&requested](const char* key) {
    auto it = requested.find(key);
    return it != requested.end() && it->second;
  };
  PvxMonitorConfig& held = *deps_.pvx_monitor_config;
  PvxMonitorConfig next = held;
  next.EnableProcessMonitoring = want(kProcessEventsKey);
  next.EnableSocketMonitoring = want(kSocketEventsKey);
  next.EnableFileMonitoring = want(kFileEventsKey);
  if (next.EnableProcessMonitoring == held.EnableProcessMonitoring &&
      next.EnableSocketMonitoring == held.EnableSocketMonitoring &&
      next.EnableFileMonitoring == held.EnableFileMonitoring) {
    return;
  }
  log.Info("Config change detected, reloading pvxMonitor",
           {logging::Json("pvx_monitor_config", nlohmann::json(requested).dump())});

  // The held settings change only once the monitor runs with them, so an
  // update that failed is tried again by the next identical one.
  utils::Status stopped = deps_.monitor->Stop();
  // A failed stop ends the attempt with no start and no restart metric.
  if (!stopped.ok()) {
    log.Error("Failed to stop pvxMonitor", {Err(stopped.error())});
    return;
  }
  utils::Status started = deps_.monitor->Run(next.GetPvxMonitorConfigAsString());
  // The restart metric counts every start attempt, successful or not.
  Emit("pvxmonitor.restart", 1);
  const std::string restart_fail = fmt::format("{}.fail", "pvxmonitor.restart");
  // On a failed start the restart failure metric is 1 and the held flags are left as they were.
  if (!started.ok()) {
    log.Error("Failed to start pvxMonitor", {Err(started.error())});
    Emit(restart_fail, 1);
    return;
  }
  held.EnableProcessMonitoring = next.EnableProcessMonitoring;
  held.EnableSocketMonitoring = next.EnableSocketMonitoring;
  held.EnableFileMonitoring = next.EnableFileMonitoring;
  Emit(restart_fail, 0);
}

// The lambda captures a copy of the shared pointer, so the state lives as long as the monitor
// keeps the callback. Level 1 logs an error, 2 a warning, 3 and 4 debug, and any other level is
// not logged; lost-event counting happens whatever the level.
pvx::PvxLogCallback PluginLoader::PvxLogCallback() const {
  std::shared_ptr<PvxData> data = pvx_data_;
  return [data](int64_t level, const std::string& text) {
    const logging::Logger& log = data->logger;
    const std::vector<logging::Field> fields = {String("struct", "pvx_monitoring")};
    switch (level) {
      case 1:
        log.Error(text, fields);
        break;
      case 2:
        log.Warn(text, fields);
        break;
      case 3:
      case 4:
        log.Debug(text, fields);
        break;
      default:
        break;
    }
    // A marker line whose count does not parse is warned about and adds nothing.
    if (text.find(kLostEventsMarker) == std::string::npos) return;
    log.Debug("detected lost events log");
    auto lost = GetPvxLostEvents(text);
    if (!lost.ok()) {
      log.Warn("error getting the number of lost events", {Err(lost.error())});
      return;
    }
    // The callback may run on the monitor's own threads, so the addition is made under the mutex.
    // Lines of 3 and 2.5 make 5.5.
    std::lock_guard<std::mutex> lock(data->mu);
    data->numOfLostEvents += *lost;
  };
}

// The emit and the reset happen under one lock, so a count added between them cannot be lost. A
// window with no lost events emits 0, and the count is reset even when there is no metrics sink.
void PluginLoader::EmitPvxLostEventsMetric() {
  std::lock_guard<std::mutex> lock(pvx_data_->mu);
  if (pvx_data_->metrics) {
    pvx_data_->metrics->EmitMetric("pvxmonitor.lostEvents", pvx_data_->numOfLostEvents);
  }
  pvx_data_->numOfLostEvents = 0;
}

// Wait returns true once per interval and false after the context is cancelled; the cancellation
// cause is then logged.
void PluginLoader::EmitPvxData(utils::Context ctx) {
  utils::Ticker ticker(clock_, kLostEventsInterval);
  while (ticker.Wait(ctx)) EmitPvxLostEventsMetric();
  // ctx.Err() may hold no cause, in which case an empty error field is logged.
  auto why = ctx.Err();
  deps_.logger.Info(
      "received done signal from context, stopping plugin loader pvx metric collector",
      {why ? Err(*why) : String("error", "")});
}

}  // namespace vireth::common::osquery::tableplugins::loader
