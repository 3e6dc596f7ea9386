#pragma once

// A fake data-plane service on loopback for tests. It checks the HTTP
// signature of every request with OpenSSL against the public key it was
// given (independently of the agent's signer), answers the configuration
// fetch with "notModified" when If-Modified-Since is not older than its
// configuration, decodes the compressed log payloads, and can be scripted to
// fail the next requests of a path.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/testhttp/server.h"

namespace vireth::tools::fakedataplane {

struct Options {
  // PEM public key the signatures must verify with; empty: not checked.
  std::string public_key_pem;
  // The configuration served, and its lastUpdatedAt in ms since the epoch.
  std::string config_json = R"({"notModified":false})";
  int64_t config_last_updated_ms = 1700000000000;
  // The resource-principal token handed out; the agent reads its "res_id".
  std::string resource_principal_token;
  // The agent id of the answers to agent registration and renewal.
  std::string registered_agent_id = "fake-agent";
};

struct Received {
  testhttp::RecordedRequest request;
  bool signature_ok = false;
  std::string signature_error;
  // The decoded compressed fields of a log upload, by JSON key.
  std::map<std::string, std::string> decoded;
};

class FakeDataPlane {
 public:
  explicit FakeDataPlane(Options options);
  int port() const { return server_.port(); }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port()); }
  // The next request to `path` (without the base path, as "/config") gets
  // `reply` instead of its normal answer; scripts queue in order.
  void Script(const std::string& path, testhttp::Reply reply);
  std::vector<Received> Requests() const;

 private:
  testhttp::Reply Handle(const testhttp::RecordedRequest& req);

  Options options_;
  mutable std::mutex mu_;  // guards scripts_ and received_
  std::map<std::string, std::deque<testhttp::Reply>> scripts_;
  std::vector<Received> received_;
  testhttp::TestServer server_;
};

// Checks the "Authorization: Signature ..." header of `req` against the PEM
// public key: the signing string is rebuilt from the listed headers and the
// signature verified as RSA-SHA256; "x-content-sha256", when listed, must
// be the body's hash. Empty on success, else the reason.
std::string VerifySignature(const testhttp::RecordedRequest& req, const std::string& public_pem);

// Gunzips `data`.
std::optional<std::string> Gunzip(const std::string& data);

}  // namespace vireth::tools::fakedataplane
