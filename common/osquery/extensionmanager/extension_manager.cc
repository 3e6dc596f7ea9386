/*
 * Wraps the osquery SDK's extension manager server and manager client behind the agent's Server
 * and ExtensionClient interfaces. NewServer and NewClient first run the shared config check, then
 * build SDK options from defaults plus config overrides and open the SDK object, prefixing any
 * failure with which side failed. ExtensionServer starts the SDK's blocking run loop on a thread
 * of its own in Run and reports a failed loop to the owner's handler. On destruction it shuts the
 * SDK server down and joins that thread. ThriftExtensionClient forwards each query call to the SDK
 * client unchanged.
 */
#include "common/osquery/extensionmanager/extension_manager.h"

#include "common/build/build.h"
#include "common/osquery/sdk/manager_client.h"

namespace vireth::common::osquery::extensionmanager {

using utils::Error;
using utils::Result;
namespace lg = logging;

// Name is checked before socket, so a config with both empty reports only the missing name.
utils::Status ValidateExtensionServerConfig(const config::ExtensionServerConfig& config) {
  if (config.Name.empty()) return Error("extension manager server name is not set");
  if (config.Socket.empty()) return Error("extension socket path is not set");
  return utils::Ok();
}

ExtensionServer::ExtensionServer(std::unique_ptr<sdk::OsqueryExtensionServer> server,
                                 logging::Logger logger, RunFailureHandler on_run_failure)
    : extensionManagerServer_(std::move(server)),
      logger_(std::move(logger)),
      on_run_failure_(std::move(on_run_failure)) {}

ExtensionServer::~ExtensionServer() {
  // run_task_ is moved out under mu_ so that the join below runs with the lock released, leaving
  // the member non-joinable.
  std::thread task;
  {
    std::lock_guard<std::mutex> lock(mu_);
    task = std::move(run_task_);
  }
  // Joinable whenever Run started a task, even one whose loop has already returned; Shutdown is
  // then issued anyway and its status dropped.
  if (task.joinable()) {
    // Ends a run loop still going, so the task can be joined.
    (void)extensionManagerServer_->Shutdown();
    task.join();
  }
}

Result<ExtensionStatus> ExtensionServer::Ping(const utils::Context&) {
  // Forwards to the SDK server; the context is not used.
  return extensionManagerServer_->Ping();
}

void ExtensionServer::RegisterPlugin(std::vector<std::shared_ptr<sdk::OsqueryPlugin>> plugins) {
  if (plugins.empty()) {
    logger_.Warn("no plugins provided to register");
    return;
  }
  std::vector<std::string> names;
  names.reserve(plugins.size());
  // A null entry is logged with an empty name but is still passed on to the SDK in the moved
  // vector.
  for (const auto& p : plugins) names.push_back(p ? p->Name() : "");
  logger_.Debug("registering plugins", {lg::Strings("plugins", std::move(names))});
  extensionManagerServer_->RegisterPlugin(std::move(plugins));
}

utils::Status ExtensionServer::Restart(const utils::Context&) { return utils::Ok(); }

utils::Status ExtensionServer::Run(const utils::Context&) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the destructor clears run_task_, so once Run has started a task every later call fails
  // here, even after that loop has ended.
  if (run_task_.joinable()) return Error("extension manager server is already running");
  // The thread uses this, which stays valid because the destructor joins the thread before the
  // members go; a clean return just ends the thread.
  run_task_ = std::thread([this] {
    logger_.Debug("running extension manager server");
    auto st = extensionManagerServer_->Run();
    if (!st.ok()) {
      logger_.Warn("error running extension manager server", {lg::Err(st.error())});
      if (on_run_failure_) on_run_failure_(st.error());
    }
  });
  return utils::Ok();
}

utils::Status ExtensionServer::Shutdown(const utils::Context&) {
  logger_.Info("shutting down extension manager server");
  // Only asks the SDK server to stop; the run thread is joined only by the destructor.
  return extensionManagerServer_->Shutdown();
}

Result<std::unique_ptr<ExtensionServer>> NewServer(const config::ExtensionServerConfig& config,
                                                   logging::Logger logger, ServerDeps deps) {
  if (auto st = ValidateExtensionServerConfig(config); !st.ok()) {
    return Error::Wrap("invalid extension manager config for server", st.error());
  }
  sdk::ServerOptions opts;
  // Defaults first; each ServerOpts entry overrides its kind, so with two entries of one kind the
  // later one wins.
  opts.timeout = kDefaultServerTimeout;
  opts.ping_interval = kDefaultPingInterval;
  for (const auto& o : config.ServerOpts) {
    switch (o.kind) {
      case config::ExtensionServerOption::Kind::kServerTimeout:
        opts.timeout = o.value;
        break;
      case config::ExtensionServerOption::Kind::kPingInterval:
        opts.ping_interval = o.value;
        break;
    }
  }
  opts.version = deps.version.empty() ? build::DisplayVersion() : deps.version;
  opts.clock = deps.clock;
  // Copied, not moved, because the same logger is moved into the ExtensionServer below.
  opts.logger = logger;
  auto server = sdk::ExtensionManagerServer::New(config.Name, config.Socket, std::move(opts));
  if (!server.ok()) {
    return Error::Wrap("failed to initialize osquery extension manager server", server.error());
  }
  return std::make_unique<ExtensionServer>(std::move(server).value(), std::move(logger),
                                           std::move(deps.on_run_failure));
}

ThriftExtensionClient::ThriftExtensionClient(std::unique_ptr<sdk::ManagerClient> client,
                                             logging::Logger logger)
    : extManagerClient_(std::move(client)), logger_(std::move(logger)) {}

ThriftExtensionClient::~ThriftExtensionClient() = default;

Result<Rows> ThriftExtensionClient::QueryRows(const std::string& sql) {
  return extManagerClient_->QueryRows(sql);
}

Result<Row> ThriftExtensionClient::QueryRow(const std::string& sql) {
  return extManagerClient_->QueryRow(sql);
}

Result<ExtensionResponse> ThriftExtensionClient::GetQueryColumns(const std::string& sql) {
  return extManagerClient_->GetQueryColumns(sql);
}

void ThriftExtensionClient::Close() { extManagerClient_->Close(); }

Result<std::unique_ptr<ExtensionClient>> NewClient(const config::ExtensionServerConfig& config,
                                                   logging::Logger logger) {
  if (auto st = ValidateExtensionServerConfig(config); !st.ok()) {
    return Error::Wrap("invalid extension manager config for client", st.error());
  }
  sdk::ClientOptions opts;
  // The client ignores ServerOpts; a zero or negative Timeout falls back to the 3-second default.
  opts.timeout = config.Timeout.count() > 0 ? config.Timeout : kDefaultServerTimeout;
  auto client = sdk::ManagerClient::Open(config.Socket, opts);
  if (!client.ok()) {
    return Error::Wrap("failed to initiate extension manager client", client.error());
  }
  // Converted to the base-class pointer explicitly so it fits the Result type.
  return std::unique_ptr<ExtensionClient>(
      std::make_unique<ThriftExtensionClient>(std::move(client).value(), std::move(logger)));
}

}  // namespace vireth::common::osquery::extensionmanager
