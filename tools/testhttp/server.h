#pragma once

// An HTTP or HTTPS server on loopback (port 0) for tests. It records every
// request it receives and answers through a handler.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/testhttp/certs.h"

namespace vireth::tools::testhttp {

struct RecordedRequest {
  std::string method;
  std::string target;  // the request target as sent, undecoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;  // tells connections apart
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "text/plain";
};

struct ServerOptions {
  bool tls = false;
  KeyPair identity;           // the server's certificate and key (TLS only)
  std::string client_ca_pem;  // when set, clients must present a certificate it signed
};

class TestServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  TestServer(ServerOptions options, Handler handler);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "https://localhost:<port>" or "http://127.0.0.1:<port>".
  std::string BaseUrl() const;
  std::vector<RecordedRequest> Requests() const;
  void SetHandler(Handler handler);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
  std::jthread thread_;
};

}  // namespace vireth::tools::testhttp
