/*
 * Accepts loopback TCP connections on a background thread and keeps them open without reading or
 * writing, so a client's request stays unanswered. Each accepted descriptor is appended to fds_
 * under mu_ and wakes WaitForConnections; the destructor closes them only after the accept thread
 * has been joined.
 */
#include "tools/testhttp/silent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vireth::tools::testhttp {

SilentServer::SilentServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    std::perror("silent server");
    std::abort();
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::jthread([this] {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      fds_.push_back(fd);
      cv_.notify_all();
    }
  });
}

// Shutting down the listen socket makes the blocked accept fail, which ends the thread.
SilentServer::~SilentServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  for (int fd : fds_) ::close(fd);
}

// Returns false if fewer than n connections have arrived after 10 seconds; n of 0 returns true at
// once.
bool SilentServer::WaitForConnections(size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return fds_.size() >= n; });
}

}  // namespace vireth::tools::testhttp
