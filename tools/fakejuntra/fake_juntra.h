#pragma once

// Fake Juntra agent registry and fake zolt instance API on loopback for tests.
//
// The registry keeps agent records; creating an agent or renewing its
// certificate signs the request's CSR with the fake cloud's test CA and
// publishes the certificate under a new id to the fake certificates service,
// whose id the answer's "certificateId" carries. When a public key is set,
// every request's HTTP signature is checked with OpenSSL (through the fake
// cloud's verifier) and a bad one answered 401.
//
// Zolt answers GET /instances/{id} from the instances it was given.

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/utils/clock.h"
#include "tools/fakecloud/fake_cloud.h"
#include "tools/testhttp/server.h"

namespace vireth::tools::fakejuntra {

// A certificate for the public key of `csr_pem` (a PEM CERTIFICATE REQUEST,
// whose signature must verify), issued by `ca` with the CSR's subject and the
// given validity. Empty when the request is unusable.
std::string IssueFromCsr(const fakecloud::Identity& ca, const std::string& csr_pem,
                         std::chrono::system_clock::time_point not_before,
                         std::chrono::system_clock::time_point not_after);
// A certificate for the key of `key_pem` (PEM private or public key).
std::string IssueForKey(const fakecloud::Identity& ca, const std::string& key_pem,
                        const std::string& common_name,
                        std::chrono::system_clock::time_point not_before,
                        std::chrono::system_clock::time_point not_after);

struct Received {
  testhttp::RecordedRequest request;
  bool signature_ok = false;
  std::string signature_error;
};

struct FakeJuntraOptions {
  std::string base_path = "/20200131";
  // PEM public key (or certificate) the signatures must verify with; empty:
  // not checked.
  std::string public_key_pem;
  std::chrono::hours cert_lifetime{24 * 365};
};

class FakeJuntra {
 public:
  // Certificates are published to `cloud`; their times follow `clock`.
  FakeJuntra(const common::utils::Clock& clock, fakecloud::FakeCloud& cloud,
             FakeJuntraOptions options = {});

  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  // The next request with this method whose path (without the base path)
  // starts with `path_prefix` gets `reply` instead; scripts queue in order.
  void Script(const std::string& method, const std::string& path_prefix, testhttp::Reply reply);
  // Issue the next renewed certificate for a key other than the CSR's.
  void IssueForOtherKeyNext();
  void SetPublicKey(const std::string& pem);
  std::vector<Received> Requests() const;
  // Agent id -> certificate id of its current certificate.
  std::map<std::string, std::string> Agents() const;
  // The certificates issued, in order.
  std::vector<std::string> Issued() const;

 private:
  testhttp::Reply Handle(const testhttp::RecordedRequest& req);
  testhttp::Reply Issue(const std::string& agent_id, const std::string& body, bool create);

  const common::utils::Clock& clock_;
  fakecloud::FakeCloud& cloud_;
  mutable std::mutex mu_;  // guards every field below
  FakeJuntraOptions options_;
  std::map<std::pair<std::string, std::string>, std::deque<testhttp::Reply>> scripts_;
  std::vector<Received> received_;
  std::map<std::string, std::string> agents_;
  std::vector<std::string> issued_;
  bool other_key_next_ = false;
  int next_id_ = 1;
  testhttp::TestServer server_;
};

class FakeZolt {
 public:
  explicit FakeZolt(std::string base_path = "/se20170311", std::string public_key_pem = "");

  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  // The JSON body of the instance `id`.
  void AddInstance(const std::string& id, std::string json);
  // The next request gets `reply` instead; scripts queue in order.
  void Script(testhttp::Reply reply);
  std::vector<Received> Requests() const;

 private:
  testhttp::Reply Handle(const testhttp::RecordedRequest& req);

  const std::string base_path_;
  const std::string public_key_pem_;
  mutable std::mutex mu_;  // guards every field below
  std::map<std::string, std::string> instances_;
  std::deque<testhttp::Reply> scripts_;
  std::vector<Received> received_;
  testhttp::TestServer server_;
};

}  // namespace vireth::tools::fakejuntra
