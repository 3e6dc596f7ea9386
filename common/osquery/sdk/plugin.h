#pragma once

// A plugin that the extension serves to osqueryd: it belongs to one registry
// ("table", "config", "logger", "distributed"), announces its routes when the
// extension registers and answers osqueryd's calls to it.

#include <functional>
#include <map>
#include <string>

#include "common/osquery/sdk/query_context.h"
#include "common/osquery/sdk/types.h"
#include "common/utils/context.h"
#include "common/utils/result.h"

namespace vireth::common::osquery::sdk {

class OsqueryPlugin {
 public:
  virtual ~OsqueryPlugin() = default;
  virtual std::string RegistryName() const = 0;
  virtual std::string Name() const = 0;
  // The route rows announced at registration (a table's columns; empty for
  // the other registries).
  virtual Rows Routes() const = 0;
  // Answers one call. Runs on a serving task, concurrently with other calls.
  virtual ExtensionResponse Call(const utils::Context& ctx, const PluginRequest& request) = 0;
};

// The route rows of a table: one "column" row per column, in order.
Rows ColumnRoutes(const std::vector<ColumnDefinition>& columns);

// A table: generate returns the rows for one query.
class TablePluginAdapter : public OsqueryPlugin {
 public:
  using GenerateFunc =
      std::function<utils::Result<Rows>(const utils::Context&, const QueryContext&)>;

  TablePluginAdapter(std::string name, std::vector<ColumnDefinition> columns,
                     GenerateFunc generate);

  std::string RegistryName() const override { return kRegistryTable; }
  std::string Name() const override { return name_; }
  Rows Routes() const override { return ColumnRoutes(columns_); }
  ExtensionResponse Call(const utils::Context& ctx, const PluginRequest& request) override;

 private:
  std::string name_;
  std::vector<ColumnDefinition> columns_;
  GenerateFunc generate_;
};

// A configuration source: genConfig returns source name to config JSON text.
class ConfigPluginAdapter : public OsqueryPlugin {
 public:
  using GenerateConfigsFunc =
      std::function<utils::Result<std::map<std::string, std::string>>(const utils::Context&)>;
  // Given the pack's name and its configured value, returns the pack JSON.
  using GeneratePackFunc = std::function<utils::Result<std::string>(
      const utils::Context&, const std::string& name, const std::string& value)>;

  ConfigPluginAdapter(std::string name, GenerateConfigsFunc configs,
                      GeneratePackFunc pack = nullptr);

  std::string RegistryName() const override { return kRegistryConfig; }
  std::string Name() const override { return name_; }
  Rows Routes() const override { return {}; }
  ExtensionResponse Call(const utils::Context& ctx, const PluginRequest& request) override;

 private:
  std::string name_;
  GenerateConfigsFunc configs_;
  GeneratePackFunc pack_;
};

// What osqueryd hands a logger plugin.
enum class LogType {
  kString,    // a scheduled query's result (key "string")
  kSnapshot,  // a snapshot query's result (key "snapshot")
  kStatus,    // a JSON array of status records (key "log" with "status")
  kEvent,     // one event (key "event")
  kHealth,    // a health record (key "health", older daemons)
  kInit,      // the logger is being initialised (key "init", the daemon's name)
};

class LoggerPluginAdapter : public OsqueryPlugin {
 public:
  using LogFunc =
      std::function<utils::Status(const utils::Context&, LogType type, const std::string& text)>;

  // `features` is the bitmask answered to "features": 1 asks for status logs,
  // 2 for events.
  LoggerPluginAdapter(std::string name, LogFunc log, int32_t features = 1);

  std::string RegistryName() const override { return kRegistryLogger; }
  std::string Name() const override { return name_; }
  Rows Routes() const override { return {}; }
  ExtensionResponse Call(const utils::Context& ctx, const PluginRequest& request) override;

 private:
  std::string name_;
  LogFunc log_;
  int32_t features_;
};

class DistributedPluginAdapter : public OsqueryPlugin {
 public:
  // The queries document: {"queries": {id: sql}, "discovery": {...}, ...}.
  using GetQueriesFunc = std::function<utils::Result<std::string>(const utils::Context&)>;
  // The results document osqueryd writes back.
  using WriteResultsFunc =
      std::function<utils::Status(const utils::Context&, const std::string& results)>;

  DistributedPluginAdapter(std::string name, GetQueriesFunc get, WriteResultsFunc write);

  std::string RegistryName() const override { return kRegistryDistributed; }
  std::string Name() const override { return name_; }
  Rows Routes() const override { return {}; }
  ExtensionResponse Call(const utils::Context& ctx, const PluginRequest& request) override;

 private:
  std::string name_;
  GetQueriesFunc get_;
  WriteResultsFunc write_;
};

}  // namespace vireth::common::osquery::sdk
