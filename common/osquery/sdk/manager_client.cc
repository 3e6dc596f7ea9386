/*
 * Implements ManagerClient on Thrift: a buffered transport over the socket path, with the binary
 * protocol and the generated ExtensionManagerClient. Open waits for the socket file and connects.
 * Every RPC then goes through Invoke, which takes the timed mutex within lock_wait, reconnects if
 * there is no connection, runs a lambda that calls the generated client, and converts Thrift
 * structs with FromThrift. Any exception drops the connection, so the next call reconnects.
 * QueryRows and QueryRow add status and row-count checks on top of the query RPC.
 */
#include "common/osquery/sdk/manager_client.h"

#include <sys/stat.h>

#include <thrift/TOutput.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <exception>
#include <mutex>

#include "common/osquery/sdk/thrift_convert.h"
#include "common/osquery/thrift/ExtensionManager.h"
#include "common/utils/format.h"

namespace vireth::common::osquery::sdk {

namespace gen = ::vireth::common::osquery::thrift;
using ::apache::thrift::protocol::TBinaryProtocol;
using ::apache::thrift::transport::TBufferedTransport;
using ::apache::thrift::transport::TSocket;
using utils::Error;
using utils::Result;

// The socket and transport are kept alongside the client so that Close can reach the transport and
// all three are released together.
struct ManagerClient::Conn {
  std::shared_ptr<TSocket> socket;
  std::shared_ptr<TBufferedTransport> transport;
  std::unique_ptr<gen::ExtensionManagerClient> client;
};

namespace {

// Clamps to 1..INT32_MAX milliseconds. A 3 s timeout gives 3000, while 500 µs, which truncates to
// 0, gives 1, so a positive timeout is never passed as 0.
int Millis(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0) ms = 1;
  if (ms > INT32_MAX) ms = INT32_MAX;
  return static_cast<int>(ms);
}

// Opens a connection; throws what Thrift throws.
std::unique_ptr<ManagerClient::Conn> Connect(const std::string& path,
                                             std::chrono::nanoseconds timeout) {
  auto conn = std::make_unique<ManagerClient::Conn>();
  conn->socket = std::make_shared<TSocket>(path);
  // One bound serves connecting, receiving and sending alike.
  const int ms = Millis(timeout);
  conn->socket->setConnTimeout(ms);
  conn->socket->setRecvTimeout(ms);
  conn->socket->setSendTimeout(ms);
  conn->transport = std::make_shared<TBufferedTransport>(conn->socket);
  // open throws on failure; Open and Invoke catch the exception and turn it into an error.
  conn->transport->open();
  conn->client = std::make_unique<gen::ExtensionManagerClient>(
      std::make_shared<TBinaryProtocol>(conn->transport));
  return conn;
}

}  // namespace

void QuietThriftOutput() {
  static std::once_flag once;
  // Thrift also reports every socket failure on standard error; the SDK turns
  // them into errors of its own instead.
  std::call_once(once,
                 [] { ::apache::thrift::GlobalOutput.setOutputFunction([](const char*) {}); });
}

utils::Status WaitForSocket(const std::string& path, std::chrono::nanoseconds timeout,
                            utils::Clock& clock) {
  // The deadline is fixed once on the steady clock, so sleeps that overrun cannot extend it.
  const auto deadline = clock.SteadyNow() + timeout;
  auto ctx = utils::Context::Background();
  while (true) {
    struct stat st {};
    // Only the existence of the path is checked, not the kind of file.
    if (::stat(path.c_str(), &st) == 0) return utils::Ok();
    const auto now = clock.SteadyNow();
    if (now >= deadline) {
      return Error("extension socket " + path + " did not appear within " +
                   utils::FormatDuration(timeout));
    }
    // Sleeps 200 ms or the time left, whichever is shorter. With a 500 ms timeout and exact
    // sleeps, the path is checked at 0, 200, 400 and 500 ms, and the check at 500 ms fails with
    // the error.
    clock.Sleep(ctx,
                std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(200), deadline - now));
  }
}

ManagerClient::ManagerClient(std::string path, ClientOptions options)
    : path_(std::move(path)), options_(options) {}

ManagerClient::~ManagerClient() { Close(); }

Result<std::unique_ptr<ManagerClient>> ManagerClient::Open(const std::string& path,
                                                           ClientOptions options) {
  QuietThriftOutput();
  // Without a clock in the options, the system clock is used.
  utils::Clock& clock = options.clock ? *options.clock : utils::Clock::System();
  if (auto st = WaitForSocket(path, options.timeout, clock); !st.ok()) return st.error();
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<ManagerClient> c(new ManagerClient(path, options));
  // The lock is declared after `c`, so on the error return it is released before `c` is destroyed;
  // the destructor's Close takes mu_ again.
  std::lock_guard<std::timed_mutex> lock(c->mu_);
  std::unique_ptr<Conn> conn;
  try {
    conn = Connect(path, options.timeout);
  } catch (const std::exception& e) {
    return Error(std::string("failed to connect to ") + path + ": " + e.what());
  }
  c->conn_ = std::move(conn);
  return c;
}

void ManagerClient::Close() {
  std::lock_guard<std::timed_mutex> lock(mu_);
  if (conn_) {
    try {
      // Close may throw on a broken connection; the error is dropped and conn_ is cleared either
      // way.
      conn_->transport->close();
    } catch (const std::exception&) {
      // closing a broken connection can only fail the same way again
    }
    conn_.reset();
  }
}

template <typename T, typename F>
Result<T> ManagerClient::Invoke(const char* method, F&& f) {
  std::unique_lock<std::timed_mutex> lock(mu_, std::defer_lock);
  // Waits at most lock_wait (200 ms by default) for a call in progress on another thread, then
  // fails without touching the connection.
  if (!lock.try_lock_for(options_.lock_wait)) {
    return Error("timeout after " + utils::FormatDuration(options_.lock_wait));
  }
  try {
    // Reconnects lazily after Close or an earlier failure. A failing Connect throws into the
    // handler below and leaves conn_ empty.
    if (!conn_) conn_ = Connect(path_, options_.timeout);
    // The result is value-initialized, so the lambda only fills in what the response carries.
    T out{};
    f(*conn_->client, out);
    return out;
  } catch (const std::exception& e) {
    // The connection's state is unknown after a failure: start afresh.
    if (conn_) {
      try {
        conn_->transport->close();
      } catch (const std::exception&) {
      }
      conn_.reset();
    }
    // The method name prefixes the error, for example "ping failed: …".
    return Error(std::string(method) + " failed: " + e.what());
  }
}

Result<ExtensionStatus> ManagerClient::Ping() {
  return Invoke<ExtensionStatus>("ping", [](gen::ExtensionManagerClient& c, ExtensionStatus& out) {
    gen::ExtensionStatus s;
    c.ping(s);
    out = FromThrift(s);
  });
}

Result<ExtensionResponse> ManagerClient::Call(const std::string& registry, const std::string& item,
                                              const PluginRequest& request) {
  return Invoke<ExtensionResponse>("call",
                                   [&](gen::ExtensionManagerClient& c, ExtensionResponse& out) {
                                     gen::ExtensionResponse r;
                                     c.call(r, registry, item, request);
                                     out = FromThrift(r);
                                   });
}

Result<ExtensionStatus> ManagerClient::RegisterExtension(const ExtensionInfo& info,
                                                         const Registry& registry) {
  return Invoke<ExtensionStatus>("registerExtension",
                                 [&](gen::ExtensionManagerClient& c, ExtensionStatus& out) {
                                   gen::InternalExtensionInfo i;
                                   i.__set_name(info.name);
                                   i.__set_version(info.version);
                                   i.__set_sdk_version(info.sdk_version);
                                   i.__set_min_sdk_version(info.min_sdk_version);
                                   gen::ExtensionRegistry reg;
                                   for (const auto& [kind, plugins] : registry) {
                                     // Indexing creates the registry kind even when it has no
                                     // plugins, so every kind in `registry` is sent.
                                     auto& table = reg[kind];
                                     for (const auto& [name, routes] : plugins)
                                       table[name] = routes;
                                   }
                                   gen::ExtensionStatus s;
                                   c.registerExtension(s, i, reg);
                                   out = FromThrift(s);
                                 });
}

Result<ExtensionStatus> ManagerClient::DeregisterExtension(int64_t uuid) {
  return Invoke<ExtensionStatus>("deregisterExtension",
                                 [&](gen::ExtensionManagerClient& c, ExtensionStatus& out) {
                                   gen::ExtensionStatus s;
                                   c.deregisterExtension(s, uuid);
                                   out = FromThrift(s);
                                 });
}

Result<std::map<int64_t, ExtensionInfo>> ManagerClient::Extensions() {
  return Invoke<std::map<int64_t, ExtensionInfo>>(
      "extensions", [](gen::ExtensionManagerClient& c, std::map<int64_t, ExtensionInfo>& out) {
        gen::InternalExtensionList list;
        c.extensions(list);
        for (const auto& [uuid, i] : list) {
          out[uuid] = ExtensionInfo{i.name, i.version, i.sdk_version, i.min_sdk_version};
        }
      });
}

Result<std::map<std::string, OptionInfo>> ManagerClient::Options() {
  return Invoke<std::map<std::string, OptionInfo>>(
      "options", [](gen::ExtensionManagerClient& c, std::map<std::string, OptionInfo>& out) {
        gen::InternalOptionList list;
        c.options(list);
        for (const auto& [name, o] : list) {
          out[name] = OptionInfo{o.value, o.default_value, o.type};
        }
      });
}

Result<ExtensionResponse> ManagerClient::Query(const std::string& sql) {
  return Invoke<ExtensionResponse>("query",
                                   [&](gen::ExtensionManagerClient& c, ExtensionResponse& out) {
                                     gen::ExtensionResponse r;
                                     c.query(r, sql);
                                     out = FromThrift(r);
                                   });
}

Result<ExtensionResponse> ManagerClient::GetQueryColumns(const std::string& sql) {
  return Invoke<ExtensionResponse>("getQueryColumns",
                                   [&](gen::ExtensionManagerClient& c, ExtensionResponse& out) {
                                     gen::ExtensionResponse r;
                                     c.getQueryColumns(r, sql);
                                     // A response without a status fails as "getQueryColumns
                                     // failed: response carries no status", and because it is
                                     // thrown, the connection is also dropped.
                                     if (!r.__isset.status)
                                       throw std::runtime_error("response carries no status");
                                     out = FromThrift(r);
                                   });
}

Result<Rows> ManagerClient::QueryRows(const std::string& sql) {
  // Set inside the lambda. It is read only after Invoke has succeeded, by which point the lambda
  // has run.
  std::optional<bool> has_status;
  auto r = Invoke<ExtensionResponse>("query",
                                     [&](gen::ExtensionManagerClient& c, ExtensionResponse& out) {
                                       gen::ExtensionResponse resp;
                                       c.query(resp, sql);
                                       has_status = static_cast<bool>(resp.__isset.status);
                                       out = FromThrift(resp);
                                     });
  if (!r.ok()) return r.error();
  // Unlike GetQueryColumns, a missing status is reported without throwing, so the connection stays
  // open.
  if (has_status && !*has_status) return Error("query returned no status");
  // Any code other than kExtSuccess makes the rows unusable, and the message from osqueryd is
  // passed on.
  if (r->status.code != kExtSuccess) return Error("query returned error: " + r->status.message);
  return std::move(r->response);
}

Result<Row> ManagerClient::QueryRow(const std::string& sql) {
  auto rows = QueryRows(sql);
  if (!rows.ok()) return rows.error();
  // Zero rows and several rows both fail, for example "expected 1 row, got 0".
  if (rows->size() != 1) return Error("expected 1 row, got " + std::to_string(rows->size()));
  return std::move(rows->front());
}

}  // namespace vireth::common::osquery::sdk
