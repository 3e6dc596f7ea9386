/*
 * Wraps cpp-httplib as a recording test server, plain or TLS. The constructor writes the TLS
 * identity and optional client CA into a private TempDir for the library's file-based setup, sends
 * every path for six methods to one lambda, binds an ephemeral loopback port and runs the listen
 * loop on its own thread. The lambda copies each request into a RecordedRequest, appends it and
 * reads the current handler under one mutex, then calls the handler outside the lock, so
 * SetHandler can swap handlers while the server runs.
 */
#include "tools/testhttp/server.h"

#include <httplib.h>

#include <strings.h>
#include <cstdio>
#include <cstdlib>

namespace vireth::tools::testhttp {

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

// Holds the state the serving lambda reaches through a raw pointer; as a heap object its address
// does not move, and the TempDir keeps the PEM files the SSL server was built from.
struct TestServer::Impl {
  TempDir dir;
  std::unique_ptr<httplib::Server> server;
  mutable std::mutex mu;  // guards requests and handler
  std::vector<RecordedRequest> requests;
  Handler handler;
};

TestServer::TestServer(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>()), tls_(options.tls) {
  impl_->handler = std::move(handler);
  if (options.tls) {
    const std::string cert = impl_->dir.File("server.pem");
    const std::string key = impl_->dir.File("server.key");
    WriteFile(cert, options.identity.cert_pem);
    WriteFile(key, options.identity.key_pem);
    std::string client_ca;
    if (!options.client_ca_pem.empty()) {
      client_ca = impl_->dir.File("client-ca.pem");
      WriteFile(client_ca, options.client_ca_pem);
    }
    // A null client CA path turns off client certificate checking.
    impl_->server = std::make_unique<httplib::SSLServer>(
        cert.c_str(), key.c_str(), client_ca.empty() ? nullptr : client_ca.c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  if (!impl_->server->is_valid()) {
    std::fprintf(stderr, "testhttp: server setup failed\n");
    std::abort();
  }
  Impl* impl = impl_.get();
  auto serve = [impl](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    for (const auto& [k, v] : req.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;  // added by the library, not sent by the client
      }
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    r.remote_port = req.remote_port;
    // The handler is copied under the lock and run after it is released, so a slow handler does
    // not block recording or SetHandler.
    Handler h;
    {
      std::lock_guard<std::mutex> lock(impl->mu);
      impl->requests.push_back(r);
      h = impl->handler;
    }
    // With no handler set the reply is a default Reply: status 200 with an empty text/plain body.
    Reply reply = h ? h(r) : Reply{};
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    res.set_content(reply.body, reply.content_type.c_str());
  };
  // ".*" matches every path, so each registered method reaches serve.
  impl_->server->Get(".*", serve);
  impl_->server->Post(".*", serve);
  impl_->server->Put(".*", serve);
  impl_->server->Patch(".*", serve);
  impl_->server->Delete(".*", serve);
  impl_->server->Options(".*", serve);
  // Returns the chosen port, or a value of zero or below on failure.
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "testhttp: bind failed\n");
    std::abort();
  }
  thread_ = std::jthread([impl] { impl->server->listen_after_bind(); });
}

// stop ends listen_after_bind so the thread can be joined; Impl is destroyed only afterwards, with
// impl_.
TestServer::~TestServer() {
  impl_->server->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestServer::BaseUrl() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<RecordedRequest> TestServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

void TestServer::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->handler = std::move(handler);
}

}  // namespace vireth::tools::testhttp
