#pragma once

// The contract every osquery table of the agent fulfils. The plugin loader
// creates, configures, refreshes, stops and restarts tables only through it;
// osqueryd reaches a table through the generate callback.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/osquery/sdk/query_context.h"
#include "common/osquery/sdk/types.h"
#include "common/utils/context.h"
#include "common/utils/result.h"

namespace vireth::common::osquery::extensionmanager {
class ExtensionClient;
}

namespace vireth::common::osquery::tableplugins {

using sdk::ColumnDefinition;
using sdk::Constraint;
using sdk::ConstraintList;
using sdk::QueryContext;
using sdk::Row;
using sdk::Rows;

// A table's configuration: "table_name", "frequency" (or "event_frequency")
// and the table's own keys.
using ConfigMap = std::map<std::string, std::string>;

// How the loader and queries treat a table (see TablePlugin).
using PluginState = std::string;
inline const PluginState kStateEnabled = "enabled";
inline const PluginState kStateLongRunning = "long_running";
inline const PluginState kStateSync = "sync";
inline const PluginState kStateDisabled = "disabled";

// "synchronous" computes every query's rows from the query itself; any other
// value (the empty text by default) serves the cached rows.
using PluginType = std::string;
inline const PluginType kTypeSynchronous = "synchronous";

// The per-query callback osqueryd's generate calls reach.
using GenerateFunc = std::function<utils::Result<Rows>(const utils::Context&, const QueryContext&)>;
// One refresh of a table's cached rows.
using UpdateFunc = std::function<utils::Status(const utils::Context&)>;

// One row record of a table.
class TableRecord {
 public:
  virtual ~TableRecord() = default;
  virtual std::vector<ColumnDefinition> ToColumns() const = 0;
  // The table's error row: "error_message" holds the error, "last_updated"
  // the time.
  virtual Row ToError(const utils::Error& error) const = 0;
  virtual Row ToRow() const = 0;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The column definitions announced when the extension registers.
  virtual std::vector<ColumnDefinition> Columns() const = 0;
  // The table's self-test through osqueryd.
  virtual utils::Status ExecuteValidation(extensionmanager::ExtensionClient& client) = 0;
  virtual GenerateFunc Generate() = 0;
  virtual ConfigMap GetConfig() const = 0;
  virtual std::string GetName() const = 0;
  virtual PluginState GetState() const = 0;
  virtual PluginType GetType() const = 0;
  virtual bool IsEventLoggingEnabled() const = 0;
  virtual bool IsEventsPlugin() const = 0;
  // Called after the loader changed the table's state.
  virtual void OnStateChanged() = 0;
  // Makes the table "enabled".
  virtual void Restart() = 0;
  virtual void SetEventLoggingEnabled(bool enabled) = 0;
  // Makes the table "disabled" and drops its cached rows.
  virtual void Stop() = 0;
  virtual utils::Status Update(const utils::Context& ctx) = 0;
  virtual void UpdateConfig(const ConfigMap& config) = 0;
  virtual utils::Status ValidateConfig(const ConfigMap& config) const = 0;
  virtual utils::Status ValidateSupportedPlatform() = 0;
};

// Payload of the error of a table that does not work on this OS.
struct UnsupportedPlatformErr {};

// The OS the agent is built for, in lower case ("linux", "darwin", "windows").
std::string BuildOs();

// "<os> platform is not supported by this plugin".
utils::Error NewUnsupportedPlatformErr(const std::string& os = BuildOs());

}  // namespace vireth::common::osquery::tableplugins
