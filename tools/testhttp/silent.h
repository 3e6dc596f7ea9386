#pragma once

// A loopback TCP listener that accepts connections and never answers, for
// time-out and cancellation tests.

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <condition_variable>

namespace vireth::tools::testhttp {

class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }
  // Blocks (up to 10 s of real time) until `n` connections were accepted.
  bool WaitForConnections(size_t n);

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;  // guards fds_
  std::condition_variable cv_;
  std::vector<int> fds_;
  std::jthread thread_;
};

}  // namespace vireth::tools::testhttp
