#pragma once

// The HTTP client over libcurl. Every setting that libcurl would otherwise
// take from the environment (proxy, no-proxy) is given explicitly, TLS always
// verifies the peer and its host name, every exchange has a connect time-out
// and a per-attempt time-out, and redirects are returned, not followed.
// Connections are kept and reused between requests of one client.

#include <chrono>
#include <memory>
#include <string>

#include "common/http/transport.h"

namespace vireth::common::http {

struct TlsConfig {
  // PEM roots to trust, and only them; empty: the system's roots.
  std::string ca_pem;
  // PEM client certificate (chain) and key for mutual TLS; both or neither.
  std::string client_cert_pem;
  std::string client_key_pem;
};

struct ProxyConfig {
  // "http://host:port" (or https://); empty: no proxy.
  std::string url;
  // Comma-separated hosts (and domain suffixes) that bypass the proxy.
  std::string no_proxy;
  // Value of the "Proxy-Authorization" header, sent to the proxy only (in the
  // CONNECT request, or in a plain-HTTP request to the proxy); never to an
  // origin server.
  std::string authorization;
  // Tunnel plain-HTTP requests through CONNECT too.
  bool tunnel_http = false;
};

struct ClientOptions {
  TlsConfig tls;
  ProxyConfig proxy;
  // Path of a Unix socket to connect to instead of the URL's host.
  std::string unix_socket;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Per-attempt limit when the request sets none.
  std::chrono::milliseconds default_timeout{std::chrono::seconds(60)};
  std::chrono::seconds tcp_keepalive{30};
  // Idle connections kept per pooled handle and how long they may idle.
  long max_idle_connections = 100;
  std::chrono::seconds idle_timeout{90};
  // Wait for an interim 100 answer when the request carries "Expect".
  std::chrono::milliseconds expect_continue_timeout{std::chrono::seconds(3)};
  // Largest response body collected in memory; 0: no limit.
  size_t max_response_bytes = 0;
};

class Client : public Transport {
 public:
  explicit Client(ClientOptions options);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  utils::Result<Response> Do(const utils::Context& ctx, Request& req) override;

  const ClientOptions& options() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vireth::common::http
