#pragma once

// The extension side of the osquery extension API: registers with osqueryd's
// extension manager, announces the plugins' routes, serves osqueryd's calls
// ("ping", "call", "shutdown") on "<manager socket>.<uuid>" and pings the
// manager every interval. A failed ping ends the run loop.

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/logger.h"
#include "common/osquery/sdk/manager_client.h"
#include "common/osquery/sdk/plugin.h"
#include "common/osquery/sdk/types.h"
#include "common/utils/clock.h"
#include "common/utils/context.h"
#include "common/utils/result.h"

namespace vireth::common::osquery::sdk {

// The extension-manager server as its owner uses it.
class OsqueryExtensionServer {
 public:
  virtual ~OsqueryExtensionServer() = default;
  // The extension's own liveness answer, computed locally.
  virtual ExtensionStatus Ping() = 0;
  // Adds plugins, keyed by registry and name (a later one replaces an earlier).
  virtual void RegisterPlugin(std::vector<std::shared_ptr<OsqueryPlugin>> plugins) = 0;
  // Registers, serves and pings until Shutdown or a failure; blocks.
  virtual utils::Status Run() = 0;
  // Deregisters, stops serving and closes the client; returns the
  // deregistration error, if any.
  virtual utils::Status Shutdown() = 0;
};

struct ServerOptions {
  // Bounds waiting for the manager socket and every socket operation.
  std::chrono::nanoseconds timeout = std::chrono::seconds(3);
  // Period of the ping of the manager.
  std::chrono::nanoseconds ping_interval = std::chrono::seconds(5);
  // The extension's version as registered.
  std::string version = "0.0.0";
  // Connections served at once; further ones are closed at once.
  size_t max_connections = 64;
  // Time of the ping loop and of the wait for the manager socket.
  utils::Clock* clock = nullptr;
  logging::Logger logger;
};

class ExtensionManagerServer : public OsqueryExtensionServer {
 public:
  // Checks the socket path, waits up to the timeout for the manager socket and
  // connects the server's client to it.
  static utils::Result<std::unique_ptr<ExtensionManagerServer>> New(std::string name,
                                                                    std::string socket,
                                                                    ServerOptions options);
  ~ExtensionManagerServer() override;

  ExtensionStatus Ping() override;
  void RegisterPlugin(std::vector<std::shared_ptr<OsqueryPlugin>> plugins) override;
  utils::Status Run() override;
  utils::Status Shutdown() override;

  // The route uuid osqueryd gave (0 before registration).
  int64_t Uuid() const { return uuid_.load(); }
  // "<manager socket>.<uuid>", empty before registration.
  std::string ExtensionSocketPath() const;

  // Answers one "call" (also used by the serving tasks).
  ExtensionResponse Dispatch(const std::string& registry, const std::string& item,
                             const PluginRequest& request);

 private:
  ExtensionManagerServer(std::string name, std::string socket, ServerOptions options,
                         std::unique_ptr<ManagerClient> client);
  void AcceptLoop();
  void ServeConnection(int fd);
  void StopServing();

  const std::string name_;
  const std::string socket_;
  const ServerOptions options_;
  utils::Clock& clock_;
  logging::Logger logger_;
  utils::CancelableContext stop_;  // ends the run loop and the plugins' calls

  mutable std::mutex mu_;  // guards plugins_, client_, registered_, ext_path_
  std::map<std::string, std::map<std::string, std::shared_ptr<OsqueryPlugin>>> plugins_;
  std::unique_ptr<ManagerClient> client_;
  bool registered_ = false;
  std::string ext_path_;
  std::atomic<int64_t> uuid_{0};

  std::mutex conn_mu_;  // guards listen_fd_, listen_path_, conns_, workers_, serve_error_
  int listen_fd_ = -1;
  std::string listen_path_;
  int wake_pipe_[2] = {-1, -1};
  std::map<int, bool> conns_;  // open connection fds
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers_;
  utils::Status serve_error_;  // why the acceptor stopped on its own
  std::thread acceptor_;
};

}  // namespace vireth::common::osquery::sdk
