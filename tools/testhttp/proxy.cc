/*
 * Runs two small loopback test servers on raw POSIX sockets. ConnectProxy accepts on an ephemeral
 * loopback port, starts one worker thread per connection, reads and records each request head,
 * then either opens a CONNECT tunnel or rewrites an absolute-form request to origin form and
 * forwards it, after which Pump copies bytes both ways. Every socket a worker uses is listed in
 * open_fds_ under mu_ so the destructor can shut them down and unblock workers before joining
 * them. UnixSocketServer serves one connection at a time on a Unix socket, answering each request
 * with a body built from its target.
 */
#include "tools/testhttp/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vireth::tools::testhttp {

namespace {

void Die(const char* what) {
  std::perror(what);
  std::abort();
}

// Loops because send may take only part of the buffer; MSG_NOSIGNAL makes a closed peer produce an
// error instead of a SIGPIPE that would kill the process.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Reads up to the end of a request head; `rest` gets bytes read beyond it.
bool ReadHead(int fd, std::string* head, std::string* rest) {
  // Bytes after the blank line are handed back in rest because a client may send its body or TLS
  // hello in the same read, and they must still be forwarded.
  std::string buf;
  char tmp[4096];
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      *head = buf.substr(0, end + 4);
      *rest = buf.substr(end + 4);
      return true;
    }
    // A head without its blank line is given up once the buffer exceeds 65,536 bytes; the check
    // runs before each read, so one more 4 KiB read may land first.
    if (buf.size() > 65536) return false;
    ssize_t k = ::recv(fd, tmp, sizeof tmp, 0);
    // A connection closed or failed before the blank line counts as no request.
    if (k <= 0) return false;
    buf.append(tmp, static_cast<size_t>(k));
  }
}

// Splits the head into the request line and name/value pairs in arrival order, keeping duplicates
// and the names' case; lines without a colon are dropped and only leading spaces of the value are
// trimmed.
ProxiedRequest ParseHead(const std::string& head) {
  ProxiedRequest r;
  size_t pos = head.find("\r\n");
  r.request_line = head.substr(0, pos);
  pos += 2;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    // The empty line that ends the head stops parsing.
    if (eol == std::string::npos || eol == pos) break;
    std::string line = head.substr(pos, eol - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = eol + 2;
  }
  return r;
}

// Connects to host:port, loopback only.
int Dial(const std::string& authority) {
  size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = authority.substr(0, colon);
  if (host == "localhost") host = "127.0.0.1";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(authority.c_str() + colon + 1)));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return -1;
  if ((ntohl(a.sin_addr.s_addr) >> 24) != 127) return -1;  // never beyond loopback
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways until either side closes.
void Pump(int a, int b) {
  // Waits on both sockets with no timeout; a side that is readable, hung up or in error is read
  // and its bytes written to the other side. The first zero or failed read, or failed write, ends
  // the loop; closing the descriptors is left to the caller.
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t k = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (k <= 0) return;
        if (!WriteAll(fds[1 - i].fd, buf, static_cast<size_t>(k))) return;
      }
    }
  }
}

std::string FindHeader(const std::vector<std::pair<std::string, std::string>>& hs,
                       const std::string& name, bool* found) {
  for (const auto& [k, v] : hs) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) {
      if (found) *found = true;
      return v;
    }
  }
  if (found) *found = false;
  return "";
}

}  // namespace

std::string ProxiedRequest::Header(const std::string& name) const {
  return FindHeader(headers, name, nullptr);
}
bool ProxiedRequest::HasHeader(const std::string& name) const {
  bool found = false;
  FindHeader(headers, name, &found);
  return found;
}

ConnectProxy::ConnectProxy() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) Die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind");
  if (::listen(listen_fd_, 64) != 0) Die("listen");
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::jthread([this] { AcceptLoop(); });
}

// Order matters: stopping_ and the listen shutdown end the accept loop, and after joining it no
// new worker can appear, so shutting down the tracked sockets wakes every worker blocked in recv
// or poll. Workers are moved out under the lock and joined without it, because each takes mu_ in
// Untrack on its way out.
ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  std::vector<std::jthread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listen_fd_);
}

// Rechecking stopping_ under mu_ closes a connection accepted while the destructor runs instead of
// starting a worker for it.
void ConnectProxy::AcceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Registers an upstream socket so the destructor can shut it down too.
void ConnectProxy::Track(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  open_fds_.push_back(fd);
}

// Removes every entry equal to fd and closes it while still holding mu_, so the destructor cannot
// shut down the number after it is closed and reused.
void ConnectProxy::Untrack(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

// Every path ends with Untrack of the client socket, and of the upstream socket once Dial has
// succeeded.
void ConnectProxy::Serve(int fd) {
  std::string head, rest;
  if (!ReadHead(fd, &head, &rest)) {
    Untrack(fd);
    return;
  }
  ProxiedRequest r = ParseHead(head);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The head is recorded before the method is examined, so refused requests still appear in
    // Requests().
    requests_.push_back(r);
  }
  const size_t sp1 = r.request_line.find(' ');
  const size_t sp2 = r.request_line.find(' ', sp1 + 1);
  const std::string method = r.request_line.substr(0, sp1);
  const std::string target = r.request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string version = r.request_line.substr(sp2 + 1);
  if (method == "CONNECT") {
    int up = Dial(target);
    if (up < 0) {
      const char* bad = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      WriteAll(fd, bad, std::strlen(bad));
      Untrack(fd);
      return;
    }
    Track(up);
    const char* ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    // Bytes the client sent after the CONNECT head go upstream before pumping so none are lost; if
    // either write fails the tunnel closes without pumping.
    if (WriteAll(fd, ok, std::strlen(ok)) && WriteAll(up, rest.data(), rest.size())) Pump(fd, up);
    Untrack(up);
    Untrack(fd);
    return;
  }
  // Absolute form: http://authority/path.
  if (target.rfind("http://", 0) != 0) {
    Untrack(fd);
    return;
  }
  const size_t slash = target.find('/', 7);
  const std::string authority = target.substr(7, slash == std::string::npos ? slash : slash - 7);
  const std::string path = slash == std::string::npos ? "/" : target.substr(slash);
  int up = Dial(authority);
  // Unlike CONNECT, a failed dial here closes the client without a 502.
  if (up < 0) {
    Untrack(fd);
    return;
  }
  Track(up);
  // Rebuilt in origin form with the original version and all headers except the two proxy-only
  // ones, so upstream sees for instance "GET /a?b HTTP/1.1".
  std::string out = method + " " + path + " " + version + "\r\n";
  for (const auto& [k, v] : r.headers) {
    if (strcasecmp(k.c_str(), "Proxy-Authorization") == 0 ||
        strcasecmp(k.c_str(), "Proxy-Connection") == 0) {
      continue;  // hop-by-hop: a proxy consumes these
    }
    out += k + ": " + v + "\r\n";
  }
  out += "\r\n";
  if (WriteAll(up, out.data(), out.size()) && WriteAll(up, rest.data(), rest.size())) Pump(fd, up);
  Untrack(up);
  Untrack(fd);
}

// Returns a copy taken under mu_, so callers can read it while workers keep appending.
std::vector<ProxiedRequest> ConnectProxy::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Removes any leftover file at path_ first, since binding a Unix socket to an existing path fails.
// The single accept thread serves one connection at a time: the next accept waits until the
// current client closes or a write fails.
UnixSocketServer::UnixSocketServer(std::string path) : path_(std::move(path)) {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) Die("socket");
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // sun_path must hold the path plus its terminating NUL, hence the >= check; the memcpy copies
  // that NUL as well.
  if (path_.size() >= sizeof a.sun_path) Die("unix socket path too long");
  std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
  ::unlink(path_.c_str());
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind");
  if (::listen(listen_fd_, 16) != 0) Die("listen");
  thread_ = std::jthread([this] {
    while (!stopping_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Publishing conn_fd_ lets the destructor shut down the connection this thread would
        // otherwise keep reading.
        conn_fd_ = fd;
      }
      if (stopping_) {
        ::close(fd);
        return;
      }
      std::string head, rest;
      // Serves requests on the connection until the client closes it.
      while (ReadHead(fd, &head, &rest)) {
        ProxiedRequest r = ParseHead(head);
        {
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(r);
        }
        const size_t sp1 = r.request_line.find(' ');
        const size_t sp2 = r.request_line.find(' ', sp1 + 1);
        // The body echoes the request target: "GET /v1/x HTTP/1.1" yields "unix:/v1/x" with
        // Content-Length 10.
        const std::string body = "unix:" + r.request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        const std::string out =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (!WriteAll(fd, out.data(), out.size())) break;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        conn_fd_ = -1;
      }
      ::close(fd);
    }
  });
}

// Shuts down the listen socket to end accept and the current connection to end its ReadHead, then
// joins the thread and removes the socket file.
UnixSocketServer::~UnixSocketServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
  }
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::unlink(path_.c_str());
}

std::vector<ProxiedRequest> UnixSocketServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

}  // namespace vireth::tools::testhttp
