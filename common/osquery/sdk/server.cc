/*
 * Runs the extension side of the osquery extension protocol: it registers its plugins with the
 * manager, listens on a per-extension socket and serves Thrift calls by dispatching them to
 * plugins. New opens the manager client and a wake-up pipe; plugins registered before Run are
 * announced, then Run starts the accept thread and pings the manager on a timer until a stop or a
 * failure. mu_ guards registration state and the plugin map, while conn_mu_ guards the listen
 * descriptor, open connections, worker threads and serve_error_. Shutdown cancels stop_ and writes
 * to the wake pipe, which ends Run's wait and the acceptor's poll; StopServing joins the acceptor
 * and every connection worker.
 */
#include "common/osquery/sdk/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <cerrno>
#include <cstring>
#include <exception>

#include "common/osquery/sdk/thrift_convert.h"
#include "common/osquery/sdk/unix_socket.h"
#include "common/osquery/thrift/Extension.h"

namespace vireth::common::osquery::sdk {

namespace gen = ::vireth::common::osquery::thrift;
using ::apache::thrift::protocol::TBinaryProtocol;
using ::apache::thrift::transport::TBufferedTransport;
using ::apache::thrift::transport::TSocket;
using utils::Error;
using utils::Result;
namespace lg = logging;

namespace {

// Clamps to at least 1 and at most INT32_MAX milliseconds, e.g. 500 microseconds gives 1, so a
// sub-millisecond timeout never becomes 0.
int Millis(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0) ms = 1;
  if (ms > INT32_MAX) ms = INT32_MAX;
  return static_cast<int>(ms);
}

// Serves osqueryd's calls on one connection.
class Handler : public gen::ExtensionIf {
 public:
  explicit Handler(ExtensionManagerServer& server) : server_(server) {}
  void ping(gen::ExtensionStatus& out) override { out = ToThrift(server_.Ping()); }
  void call(gen::ExtensionResponse& out, const std::string& registry, const std::string& item,
            const gen::ExtensionPluginRequest& request) override {
    out = ToThrift(server_.Dispatch(registry, item, request));
  }
  // The Thrift shutdown call has no result, so Shutdown's status is dropped.
  void shutdown() override { (void)server_.Shutdown(); }

 private:
  ExtensionManagerServer& server_;
};

}  // namespace

// clock_ reads options_, so it depends on options_ being initialised first; stop_ is the
// cancelable context that ends serving and is handed to every plugin call.
ExtensionManagerServer::ExtensionManagerServer(std::string name, std::string socket,
                                               ServerOptions options,
                                               std::unique_ptr<ManagerClient> client)
    : name_(std::move(name)),
      socket_(std::move(socket)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : utils::Clock::System()),
      logger_(options_.logger),
      stop_(utils::WithCancel(utils::Context::Background(clock_))),
      client_(std::move(client)) {}

Result<std::unique_ptr<ExtensionManagerServer>> ExtensionManagerServer::New(std::string name,
                                                                            std::string socket,
                                                                            ServerOptions options) {
  // Validation and the manager connection come first, so any failure returns no server at all.
  if (auto st = ValidateManagerSocketPath(socket); !st.ok()) return st.error();
  ClientOptions co;
  co.timeout = options.timeout;
  co.clock = options.clock;
  auto client = ManagerClient::Open(socket, co);
  if (!client.ok()) return client.error();
  std::unique_ptr<ExtensionManagerServer> s(new ExtensionManagerServer(
      std::move(name), std::move(socket), std::move(options), std::move(client).value()));
  // O_CLOEXEC keeps the pipe out of child processes.
  if (::pipe2(s->wake_pipe_, O_CLOEXEC) != 0) {
    return Error(std::string("failed to create the wake-up pipe: ") + std::strerror(errno));
  }
  return s;
}

// Serving stops before the pipe is closed, so the acceptor never polls a closed descriptor.
ExtensionManagerServer::~ExtensionManagerServer() {
  (void)Shutdown();
  StopServing();
  for (int& fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

ExtensionStatus ExtensionManagerServer::Ping() { return ExtensionStatus{0, "OK", 0}; }

// Plugins are keyed by registry, then name; a null entry is skipped, and a later plugin with the
// same registry and name replaces the earlier one.
void ExtensionManagerServer::RegisterPlugin(std::vector<std::shared_ptr<OsqueryPlugin>> plugins) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& p : plugins) {
    if (!p) continue;
    plugins_[p->RegistryName()][p->Name()] = std::move(p);
  }
}

std::string ExtensionManagerServer::ExtensionSocketPath() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ext_path_;
}

ExtensionResponse ExtensionManagerServer::Dispatch(const std::string& registry,
                                                   const std::string& item,
                                                   const PluginRequest& request) {
  // The plugin is copied out under mu_ and called without it, so calls run concurrently and a
  // replacement by RegisterPlugin cannot destroy it mid-call.
  std::shared_ptr<OsqueryPlugin> plugin;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto r = plugins_.find(registry);
    if (r == plugins_.end()) {
      // Unknown registries and items fail with the server's uuid attached.
      return ExtensionResponse{{kExtFailed, "Unknown registry: " + registry, Uuid()}, {}};
    }
    auto p = r->second.find(item);
    if (p == r->second.end()) {
      return ExtensionResponse{{kExtFailed, "Unknown registry item: " + item, Uuid()}, {}};
    }
    plugin = p->second;
  }
  ExtensionResponse resp = plugin->Call(stop_.ctx(), request);
  resp.status.uuid = Uuid();
  return resp;
}

utils::Status ExtensionManagerServer::Run() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_.ctx().Done()) return Error("extension manager server is shut down");
    if (registered_) return Error("extension manager server is already running");
    // All four registries are announced even when they hold no plugins.
    Registry registry{{kRegistryTable, {}},
                      {kRegistryConfig, {}},
                      {kRegistryLogger, {}},
                      {kRegistryDistributed, {}}};
    for (const auto& [kind, plugins] : plugins_) {
      for (const auto& [name, plugin] : plugins) registry[kind][name] = plugin->Routes();
    }
    auto st = client_->RegisterExtension(
        ExtensionInfo{name_, options_.version, /*sdk_version=*/"", /*min_sdk_version=*/"0.0.0"},
        registry);
    if (!st.ok()) return Error::Wrap("failed to register extension", st.error());
    if (st->code != kExtSuccess) {
      return Error("failed to register extension: " + st->message);
    }
    uuid_ = st->uuid;
    registered_ = true;
    // The extension socket is the manager path plus "." and the uuid, e.g. socket "sock" with uuid
    // 7 listens on "sock.7".
    ext_path_ = socket_ + "." + std::to_string(st->uuid);
    path = ext_path_;
  }

  // failure keeps the first error that ends serving; while it is ok the ping loop continues.
  utils::Status failure;
  auto fd = ListenUnix(path);
  if (!fd.ok()) {
    failure = Error::Wrap("failed to listen on the extension socket", fd.error());
  } else {
    std::lock_guard<std::mutex> lock(conn_mu_);
    listen_fd_ = *fd;
    listen_path_ = path;
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  // Sleep is given stop_'s context so Shutdown can end the wait; each wake checks the acceptor's
  // serve_error_ before pinging the manager.
  while (failure.ok() && clock_.Sleep(stop_.ctx(), options_.ping_interval)) {
    {
      std::lock_guard<std::mutex> lock(conn_mu_);
      if (!serve_error_.ok()) {
        failure = serve_error_;
        break;
      }
    }
    auto p = client_->Ping();
    if (!p.ok()) {
      failure = Error::Wrap("extension manager ping failed", p.error());
    } else if (p->code != kExtSuccess) {
      failure = Error("extension manager ping returned status " + std::to_string(p->code) + ": " +
                      p->message);
    }
  }
  // Serving is stopped either way; only on failure does Run itself deregister, since a stop
  // through Shutdown has already done so.
  StopServing();
  if (!failure.ok()) {
    (void)Shutdown();
    return failure;
  }
  return utils::Ok();
}

utils::Status ExtensionManagerServer::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  utils::Status result;
  // registered_ is cleared first, so repeated calls deregister once, while cancelling, waking and
  // closing the client happen every time.
  if (registered_) {
    registered_ = false;
    auto st = client_->DeregisterExtension(uuid_.load());
    if (!st.ok()) {
      result = Error::Wrap("failed to deregister extension", st.error());
    } else if (st->code != kExtSuccess) {
      result = Error("failed to deregister extension: " + st->message);
    }
  }
  stop_.Cancel();
  if (wake_pipe_[1] >= 0) {
    char b = 1;
    (void)!::write(wake_pipe_[1], &b, 1);
  }
  client_->Close();
  return result;
}

void ExtensionManagerServer::AcceptLoop() {
  while (true) {
    int lfd;
    {
      std::lock_guard<std::mutex> lock(conn_mu_);
      lfd = listen_fd_;
      // Reap finished connections.
      for (auto it = workers_.begin(); it != workers_.end();) {
        // done is set only after ServeConnection returns, so this join does not wait on a live
        // connection.
        if (it->done->load()) {
          it->thread.join();
          it = workers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Waiting on both descriptors with no timeout lets a write to the wake pipe end the wait.
    pollfd fds[2] = {{lfd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(conn_mu_);
      serve_error_ =
          Error(std::string("poll on the extension socket failed: ") + std::strerror(errno));
      return;
    }
    // A wake byte or a cancelled stop_ ends the loop without setting serve_error_, so Run treats
    // it as a normal stop.
    if (fds[1].revents != 0 || stop_.ctx().Done()) return;
    // Any other event on the listening socket, such as an error or hangup, is fatal and reported
    // through serve_error_ for Run's next check.
    if ((fds[0].revents & POLLIN) == 0) {
      std::lock_guard<std::mutex> lock(conn_mu_);
      serve_error_ = Error("the extension socket stopped accepting connections");
      return;
    }
    int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) continue;  // transient: connections will close
      std::lock_guard<std::mutex> lock(conn_mu_);
      serve_error_ =
          Error(std::string("accept on the extension socket failed: ") + std::strerror(errno));
      return;
    }
    // uid starts at -1 and is logged through int32_t, so a peer whose uid was not read logs as -1.
    uid_t uid = static_cast<uid_t>(-1);
    if (!PeerAllowed(cfd, &uid)) {
      logger_.Warn("refused a connection to the extension socket",
                   {lg::Int("peer_uid", static_cast<int64_t>(static_cast<int32_t>(uid)))});
      ::close(cfd);
      continue;
    }
    std::lock_guard<std::mutex> lock(conn_mu_);
    // Once max_connections are open, a new connection is closed rather than queued.
    if (conns_.size() >= options_.max_connections) {
      logger_.Warn("too many connections to the extension socket; closing one",
                   {lg::Uint("max_connections", options_.max_connections)});
      ::close(cfd);
      continue;
    }
    conns_[cfd] = true;
    // done is shared with the worker so the acceptor can reap it without blocking.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([this, cfd, done] {
                                ServeConnection(cfd);
                                done->store(true);
                              }),
                              done});
  }
}

void ExtensionManagerServer::ServeConnection(int fd) {
  try {
    auto socket = std::make_shared<TSocket>(fd);
    // Both directions time out after options_.timeout, so a silent peer ends the connection
    // through an exception.
    const int ms = Millis(options_.timeout);
    socket->setRecvTimeout(ms);
    socket->setSendTimeout(ms);
    auto transport = std::make_shared<TBufferedTransport>(socket);
    auto protocol = std::make_shared<TBinaryProtocol>(transport);
    gen::ExtensionProcessor processor(std::make_shared<Handler>(*this));
    try {
      // process returns false when the peer stops; stop_ is checked only between requests.
      while (!stop_.ctx().Done() && processor.process(protocol, protocol, nullptr)) {
      }
    } catch (const std::exception&) {
      // the peer closed, timed out or sent garbage: the connection ends
    }
    std::lock_guard<std::mutex> lock(conn_mu_);
    conns_.erase(fd);
    // TSocket owns the descriptor and closes it when released here, under
    // the lock, so StopServing never touches a reused descriptor.
    try {
      transport->close();
    } catch (const std::exception&) {
    }
  } catch (const std::exception&) {
    std::lock_guard<std::mutex> lock(conn_mu_);
    // If setup threw, the descriptor is closed here, but only while it is still listed, so it is
    // never closed twice.
    if (conns_.erase(fd) > 0) ::close(fd);
  }
}

// Wakes and joins the acceptor so no new workers appear, shuts down open connections so blocked
// reads return, then joins the workers outside the lock because they take conn_mu_ as they finish.
void ExtensionManagerServer::StopServing() {
  if (wake_pipe_[1] >= 0) {
    char b = 1;
    (void)!::write(wake_pipe_[1], &b, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    for (const auto& [fd, open] : conns_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
    if (listen_fd_ >= 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
      // The socket file goes with the descriptor, once, since listen_fd_ is reset.
      if (!listen_path_.empty()) ::unlink(listen_path_.c_str());
    }
  }
  for (auto& w : workers) w.thread.join();
}

}  // namespace vireth::common::osquery::sdk
