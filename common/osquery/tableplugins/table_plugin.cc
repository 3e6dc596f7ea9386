/*
 * Implements the shared table behaviour. Generate builds the closure that osqueryd's queries run:
 * synchronous tables call their per-query function, while other tables refresh first when in the
 * sync state and then serve a copy of the cached rows. Config, rows and state are each read or
 * written under the mutex for that access alone. Platform checks either pass or, through
 * ValidatePlatformOrErrorRow, replace the cached rows with a single error row.
 */
#include "common/osquery/tableplugins/table_plugin.h"

#include <nlohmann/json.hpp>

namespace vireth::common::osquery::tableplugins {

using utils::Error;
using utils::Result;
namespace lg = logging;

namespace {
std::string ConfigJson(const ConfigMap& config) { return nlohmann::json(config).dump(); }
}  // namespace

std::string BuildOs() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

utils::Error NewUnsupportedPlatformErr(const std::string& os) {
  return Error::WithPayload(os + " platform is not supported by this plugin",
                            UnsupportedPlatformErr{});
}

utils::Status ValidatePlatformFor(const std::vector<std::string>& platforms,
                                  const std::string& os) {
  for (const auto& p : platforms) {
    if (p == os) return utils::Ok();
  }
  // Example: platforms {"linux"} with os "windows" fails with an UnsupportedPlatformErr payload,
  // while os "darwin" passes whatever the list holds.
  if (os == "darwin") return utils::Ok();
  return NewUnsupportedPlatformErr(os);
}

TablePlugin::TablePlugin(std::string name, ConfigMap config, PluginState state, PluginType type,
                         std::vector<std::string> platforms, logging::Logger logger)
    : name_(std::move(name)),
      type_(std::move(type)),
      platforms_(std::move(platforms)),
      logger_(std::move(logger)),
      config_(std::move(config)),
      state_(std::move(state)) {}

GenerateFunc TablePlugin::Generate() {
  // The closure captures `this`; NewTableAdapter stores the plugin next to it, which keeps the
  // plugin alive while osqueryd can call it.
  return [this](const utils::Context& ctx, const QueryContext& qc) -> Result<Rows> {
    if (type_ == kTypeSynchronous) {
      if (!get_rows_func_) return Error("table " + name_ + " has no per-query function");
      return get_rows_func_(ctx, qc);
    }
    utils::Status refreshed;
    // GetState takes the mutex only briefly, so update_func_ runs without it and may itself call
    // SetRows.
    if (GetState() == kStateSync && update_func_) refreshed = update_func_(ctx);
    // A refresh error fails the query: osqueryd gets the failure and no rows.
    if (!refreshed.ok()) return refreshed.error();
    return GetRows();
  };
}

ConfigMap TablePlugin::GetConfig() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_;
}

PluginState TablePlugin::GetState() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

Rows TablePlugin::GetRows() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rows_;
}

void TablePlugin::SetRows(Rows rows) {
  std::lock_guard<std::mutex> lock(mu_);
  rows_ = std::move(rows);
}

void TablePlugin::OnStateChanged() {
  // Calls GetState, which takes the non-recursive mutex, so this must not be called while mu_ is
  // held.
  logger_.Debug("plugin state change detected",
                {lg::String("name", name_), lg::String("state", GetState())});
}

void TablePlugin::Restart() {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = kStateEnabled;
}

void TablePlugin::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = kStateDisabled;
  // Generate does not check the state, so after Stop a cached table answers with no rows until
  // something sets them again.
  rows_.clear();
}

void TablePlugin::UpdateConfig(const ConfigMap& config) {
  std::lock_guard<std::mutex> lock(mu_);
  logger_.Debug("updating the plugin with new received config",
                {lg::String("name", name_), lg::Json("old_config", ConfigJson(config_))});
  // Example: {a:1, b:2} merged with {b:3, c:4} gives {a:1, b:3, c:4}.
  for (const auto& [k, v] : config) config_[k] = v;
  logger_.Debug("updated the plugin config",
                {lg::String("name", name_), lg::Json("new_config", ConfigJson(config_))});
}

utils::Status TablePlugin::ValidatePlatform() const {
  return ValidatePlatformFor(platforms_, BuildOs());
}

void TablePlugin::ValidateAndUpdateConfig(const ConfigMap& config) {
  if (auto st = ValidateConfig(config); !st.ok()) {
    logger_.Error("failed to validate plugin config",
                  {lg::String("plugin", name_), lg::Err(st.error())});
    return;
  }
  // The qualified call runs this class's merge even when a derived table overrides UpdateConfig.
  TablePlugin::UpdateConfig(config);
}

utils::Status TablePlugin::ValidatePlatformOrErrorRow(const TableRecord& empty_record) {
  auto st = ValidatePlatform();
  // The status is still returned, so the caller can stop after the error row is cached.
  if (!st.ok()) SetRows(Rows{empty_record.ToError(st.error())});
  return st;
}

}  // namespace vireth::common::osquery::tableplugins
