#pragma once

// A client of osqueryd's extension manager over its Unix socket. It keeps one
// connection (reopened after a transport failure) and lets one call use it at
// a time; a caller that cannot get its turn within the lock wait fails.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/osquery/sdk/types.h"
#include "common/utils/clock.h"
#include "common/utils/result.h"

namespace vireth::common::osquery::sdk {

struct ExtensionInfo {
  std::string name;
  std::string version;
  std::string sdk_version;
  std::string min_sdk_version;
};

struct OptionInfo {
  std::string value;
  std::string default_value;
  std::string type;
};

// Registry name to plugin name to route rows.
using Registry = std::map<std::string, std::map<std::string, Rows>>;

struct ClientOptions {
  // Bounds waiting for the socket to appear and every socket operation.
  std::chrono::nanoseconds timeout = std::chrono::seconds(3);
  // How long a call waits for another call on the same client to finish.
  std::chrono::milliseconds lock_wait = std::chrono::milliseconds(200);
  // Clock of the wait for the socket file.
  utils::Clock* clock = nullptr;
};

class ManagerClient {
 public:
  // Waits up to the timeout for `path` to exist (looking every 200 ms), then
  // connects.
  static utils::Result<std::unique_ptr<ManagerClient>> Open(const std::string& path,
                                                            ClientOptions options);
  ~ManagerClient();
  ManagerClient(const ManagerClient&) = delete;
  ManagerClient& operator=(const ManagerClient&) = delete;

  utils::Result<ExtensionStatus> Ping();
  utils::Result<ExtensionResponse> Call(const std::string& registry, const std::string& item,
                                        const PluginRequest& request);
  utils::Result<ExtensionStatus> RegisterExtension(const ExtensionInfo& info,
                                                   const Registry& registry);
  utils::Result<ExtensionStatus> DeregisterExtension(int64_t uuid);
  utils::Result<std::map<int64_t, ExtensionInfo>> Extensions();
  utils::Result<std::map<std::string, OptionInfo>> Options();
  utils::Result<ExtensionResponse> Query(const std::string& sql);
  utils::Result<ExtensionResponse> GetQueryColumns(const std::string& sql);

  // The rows of `sql`; fails with "query returned error: <message>" when
  // osqueryd refuses it.
  utils::Result<Rows> QueryRows(const std::string& sql);
  // As QueryRows, but exactly one row must come back.
  utils::Result<Row> QueryRow(const std::string& sql);

  // Closes the connection; a later call reopens it.
  void Close();

  struct Conn;

 private:
  ManagerClient(std::string path, ClientOptions options);
  template <typename T, typename F>
  utils::Result<T> Invoke(const char* method, F&& f);

  const std::string path_;
  const ClientOptions options_;
  std::timed_mutex mu_;  // one call at a time; guards conn_
  std::unique_ptr<Conn> conn_;
};

// Stops Thrift from writing its own failure reports on standard error.
void QuietThriftOutput();

// Waits up to `timeout` for `path` to exist, looking every 200 ms.
utils::Status WaitForSocket(const std::string& path, std::chrono::nanoseconds timeout,
                            utils::Clock& clock);

}  // namespace vireth::common::osquery::sdk
