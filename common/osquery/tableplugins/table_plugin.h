#pragma once

// The base every table builds on: the cached rows, the configuration, the
// state and type, and the common operations of Plugin.
//
// The mutex guards Config, Rows and State; each read or write takes it for
// that access alone, and neither the refresh nor the per-query function is
// ever called with it held.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging/logger.h"
#include "common/osquery/tableplugins/plugin.h"

namespace vireth::common::osquery::tableplugins {

class TablePlugin : public Plugin {
 public:
  TablePlugin(std::string name, ConfigMap config, PluginState state, PluginType type,
              std::vector<std::string> platforms, logging::Logger logger);

  // Synchronous tables answer from the per-query function; others serve the
  // cached rows, refreshing first when "sync".
  GenerateFunc Generate() override;
  ConfigMap GetConfig() const override;
  std::string GetName() const override { return name_; }
  PluginState GetState() const override;
  PluginType GetType() const override { return type_; }
  bool IsEventLoggingEnabled() const override { return false; }
  bool IsEventsPlugin() const override { return false; }
  void OnStateChanged() override;
  void Restart() override;
  void SetEventLoggingEnabled(bool) override {}
  void Stop() override;
  // Merges `config` into the configuration: given keys replace, others stay.
  void UpdateConfig(const ConfigMap& config) override;

  // Passes when the build OS is one of the platforms (compared exactly), and
  // always on macOS builds.
  utils::Status ValidatePlatform() const;

  // The cached rows.
  Rows GetRows() const;
  void SetRows(Rows rows);

  const std::vector<std::string>& Platforms() const { return platforms_; }
  const logging::Logger& logger() const { return logger_; }

 protected:
  // Tables bind their Update here (called without the mutex).
  void SetUpdateFunc(UpdateFunc fn) { update_func_ = std::move(fn); }
  // The per-query function of a "synchronous" table.
  void SetGetRowsFunc(GenerateFunc fn) { get_rows_func_ = std::move(fn); }

  // The common table steps: validate with ValidateConfig, then merge, or log
  // "failed to validate plugin config" and keep the old configuration.
  void ValidateAndUpdateConfig(const ConfigMap& config);
  // The common platform step: on failure the cached rows become the one
  // error row of `empty_record`.
  utils::Status ValidatePlatformOrErrorRow(const TableRecord& empty_record);

 private:
  const std::string name_;
  const PluginType type_;
  const std::vector<std::string> platforms_;
  UpdateFunc update_func_;
  GenerateFunc get_rows_func_;
  logging::Logger logger_;
  mutable std::mutex mu_;  // guards config_, rows_, state_
  ConfigMap config_;
  Rows rows_;
  PluginState state_;
};

// Platform check against `os`, for tests of other builds.
utils::Status ValidatePlatformFor(const std::vector<std::string>& platforms, const std::string& os);

}  // namespace vireth::common::osquery::tableplugins
