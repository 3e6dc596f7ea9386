#pragma once

// A forwarding proxy on loopback for tests: CONNECT tunnels and plain-HTTP
// requests in absolute form. It records the head of every request it gets and
// only ever connects to loopback addresses.
//
// Also a minimal HTTP/1.1 responder on a Unix socket.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vireth::tools::testhttp {

struct ProxiedRequest {
  std::string request_line;  // "CONNECT 127.0.0.1:443 HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<ProxiedRequest> Requests() const;

 private:
  void AcceptLoop();
  void Serve(int fd);
  void Track(int fd);
  void Untrack(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;  // guards requests_, open_fds_, workers_
  std::vector<ProxiedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::jthread> workers_;
  std::jthread acceptor_;
};

// Answers every request on a Unix socket with 200 and the body "unix:<target>",
// recording the request heads.
class UnixSocketServer {
 public:
  explicit UnixSocketServer(std::string path);
  ~UnixSocketServer();
  UnixSocketServer(const UnixSocketServer&) = delete;
  UnixSocketServer& operator=(const UnixSocketServer&) = delete;
  std::vector<ProxiedRequest> Requests() const;

 private:
  std::string path_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;  // guards requests_ and conn_fd_
  std::vector<ProxiedRequest> requests_;
  int conn_fd_ = -1;
  std::jthread thread_;
};

}  // namespace vireth::tools::testhttp
