#pragma once

// Settings of the osquery extension server and client (the "extensionServer"
// section of the agent configuration). A plain record: the configuration
// reader fills it and applies the defaults.

#include <chrono>
#include <string>
#include <vector>

namespace vireth::common::config {

// One option of the extension server.
struct ExtensionServerOption {
  enum class Kind {
    kServerTimeout,  // bounds waiting for the manager socket and every socket operation
    kPingInterval,   // period of the server's ping of osqueryd
  };
  Kind kind;
  std::chrono::nanoseconds value;
};

struct ExtensionServerConfig {
  // The extension's name as registered with osqueryd.
  std::string Name;
  // osqueryd's extension-manager socket.
  std::string Socket;
  // The manager socket of the perf-test osquery process.
  std::string PerfTestSocket;
  // Options of the extension server, in this order: the server timeout, the
  // ping interval. Each is a plain duration.
  std::vector<ExtensionServerOption> ServerOpts;
  // Timeout of the extension client's socket operations.
  std::chrono::nanoseconds Timeout{0};
};

}  // namespace vireth::common::config
