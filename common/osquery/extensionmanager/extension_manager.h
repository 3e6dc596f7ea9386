#pragma once

// The agent's connection to osqueryd's extension manager: the extension
// server, which registers the agent's plugins and answers osqueryd's calls to
// them, and the extension client, which runs SQL through osqueryd.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/config/extension_server_config.h"
#include "common/logging/logger.h"
#include "common/osquery/sdk/plugin.h"
#include "common/osquery/sdk/server.h"
#include "common/osquery/sdk/types.h"
#include "common/utils/clock.h"
#include "common/utils/context.h"
#include "common/utils/result.h"

namespace vireth::common::osquery::sdk {
class ManagerClient;
}

namespace vireth::common::osquery::extensionmanager {

using sdk::ExtensionResponse;
using sdk::ExtensionStatus;
using sdk::Row;
using sdk::Rows;

inline constexpr std::chrono::seconds kDefaultServerTimeout{3};
inline constexpr std::chrono::seconds kDefaultPingInterval{5};

// The checks shared by NewServer and NewClient: "extension manager server
// name is not set", then "extension socket path is not set".
utils::Status ValidateExtensionServerConfig(const config::ExtensionServerConfig& config);

// The extension server as the agent uses it.
class Server {
 public:
  virtual ~Server() = default;
  virtual utils::Result<ExtensionStatus> Ping(const utils::Context& ctx) = 0;
  virtual void RegisterPlugin(std::vector<std::shared_ptr<sdk::OsqueryPlugin>> plugins) = 0;
  virtual utils::Status Restart(const utils::Context& ctx) = 0;
  virtual utils::Status Run(const utils::Context& ctx) = 0;
  virtual utils::Status Shutdown(const utils::Context& ctx) = 0;
};

// Told when the run loop ends with an error (osqueryd gone, registration
// refused, serving failed); the owner decides what the process does then.
using RunFailureHandler = std::function<void(const utils::Error&)>;

struct ServerDeps {
  // The registered version; empty means the build version ("SNAPSHOT" when
  // the build carries none).
  std::string version;
  // Clock of the ping loop and of the wait for osqueryd's socket.
  utils::Clock* clock = nullptr;
  RunFailureHandler on_run_failure;
};

class ExtensionServer : public Server {
 public:
  ExtensionServer(std::unique_ptr<sdk::OsqueryExtensionServer> server, logging::Logger logger,
                  RunFailureHandler on_run_failure);
  ~ExtensionServer() override;

  // Answered locally: code 0, "OK", uuid 0.
  utils::Result<ExtensionStatus> Ping(const utils::Context& ctx) override;
  void RegisterPlugin(std::vector<std::shared_ptr<sdk::OsqueryPlugin>> plugins) override;
  // Does nothing.
  utils::Status Restart(const utils::Context& ctx) override;
  // Starts the blocking run loop on a task of its own and returns at once.
  utils::Status Run(const utils::Context& ctx) override;
  utils::Status Shutdown(const utils::Context& ctx) override;

 private:
  std::unique_ptr<sdk::OsqueryExtensionServer> extensionManagerServer_;
  logging::Logger logger_;
  RunFailureHandler on_run_failure_;
  std::mutex mu_;  // guards run_task_
  std::thread run_task_;
};

utils::Result<std::unique_ptr<ExtensionServer>> NewServer(
    const config::ExtensionServerConfig& config, logging::Logger logger, ServerDeps deps = {});

// Runs SQL through osqueryd.
class ExtensionClient {
 public:
  virtual ~ExtensionClient() = default;
  virtual utils::Result<Rows> QueryRows(const std::string& sql) = 0;
  // Exactly one row must come back ("expected 1 row, got %d").
  virtual utils::Result<Row> QueryRow(const std::string& sql) = 0;
  // One row per result column, each {column name: type name}.
  virtual utils::Result<ExtensionResponse> GetQueryColumns(const std::string& sql) = 0;
  virtual void Close() = 0;
};

class ThriftExtensionClient : public ExtensionClient {
 public:
  ThriftExtensionClient(std::unique_ptr<sdk::ManagerClient> client, logging::Logger logger);
  ~ThriftExtensionClient() override;

  utils::Result<Rows> QueryRows(const std::string& sql) override;
  utils::Result<Row> QueryRow(const std::string& sql) override;
  utils::Result<ExtensionResponse> GetQueryColumns(const std::string& sql) override;
  void Close() override;

 private:
  std::unique_ptr<sdk::ManagerClient> extManagerClient_;
  logging::Logger logger_;  // kept for the owner's use
};

utils::Result<std::unique_ptr<ExtensionClient>> NewClient(
    const config::ExtensionServerConfig& config, logging::Logger logger);

}  // namespace vireth::common::osquery::extensionmanager
