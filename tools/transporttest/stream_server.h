#pragma once

// An HTTPS server on loopback (port 0) for transport tests whose answer body
// the test hands out piece by piece, so a download can be made as slow as the
// test wants without sleeping: every GET is answered 200 with a chunked body
// made of the pieces released with Send, ended by Finish.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/testhttp/certs.h"

namespace vireth::tools::transporttest {

class StreamServer {
 public:
  explicit StreamServer(testhttp::KeyPair identity);
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // "https://localhost:<port>".
  std::string BaseUrl() const;
  // Queues a piece of the body.
  void Send(std::string piece);
  // Ends the body after the queued pieces.
  void Finish();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::jthread thread_;
};

// An HTTPS server on loopback that answers every request 200 with one fixed
// JSON body, tuned for throughput measurements: replies leave at once
// (TCP_NODELAY) and connections are kept alive for as long as the client
// wants.
class FixedServer {
 public:
  FixedServer(testhttp::KeyPair identity, std::string body, size_t threads = 64);
  ~FixedServer();
  FixedServer(const FixedServer&) = delete;
  FixedServer& operator=(const FixedServer&) = delete;
  std::string BaseUrl() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::jthread thread_;
};

}  // namespace vireth::tools::transporttest
