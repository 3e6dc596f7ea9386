#pragma once

// Fake cloud services on loopback for the tests and the demonstration of the
// agent's principals:
//  - the instance metadata service (region, identity certificate, key and
//    intermediate, instance and compartment ids), which answers 401 to any
//    request without "Authorization: Bearer Corvane";
//  - the authentication service: "/v1/x509" federation and
//    "/v1/resourcePrincipalSessionToken" exchange;
//  - the agent's token service (resource-principal tokens, and session
//    tokens for a presented agent certificate);
//  - the certificates service: certificate bundles by id, for requests
//    signed with a registered session token.
// Every signed request is checked with OpenSSL directly (signing string
// rebuilt from the request as received, body hash recomputed), never with
// the signer under test. Tokens are unsigned JWTs whose expiry is relative to
// the injected clock.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/utils/clock.h"
#include "tools/fakecloud/query_tokens.h"
#include "tools/testhttp/server.h"

namespace vireth::tools::fakecloud {

// A PEM certificate and its RSA key.
struct Identity {
  std::string cert_pem;
  std::string key_pem;
};

// An RSA CA, and a leaf signed by it whose subject carries `tenancy` as an
// OU "vsk-tenant:<tenancy>" (none when empty).
Identity MintRsaCa(const std::string& common_name);
Identity MintInstanceLeaf(const Identity& ca, const std::string& tenancy);

// Checks the HTTP signature of `req` against `public_key_pem` (PEM
// SubjectPublicKeyInfo or certificate) with OpenSSL. Returns "" when good,
// otherwise why not.
std::string VerifySignature(const testhttp::RecordedRequest& req, const std::string& key_pem,
                            std::string* key_id_out);

// The token service's certificate-based session-token operation.
inline constexpr const char* kCertBasedRpstPath = "/20230505/resourceprincipalsessiontoken";

struct FakeCloudOptions {
  std::string metadata_prefix = "/vsk/v2";
  std::string tenancy = "ten1";
  std::string region = "us-phoenix-1";
  std::string instance_id = "inst-1";
  std::string compartment_id = "comp-1";
  std::chrono::seconds token_lifetime{3600};
  std::string token_path = "/20230505/resourcePrincipalToken";
  std::string query_token_path = kQueryTokenPath;
};

class FakeCloud {
 public:
  FakeCloud(const vireth::common::utils::Clock& clock, FakeCloudOptions options = {});
  ~FakeCloud();

  std::string MetadataBaseUrl() const;  // with the prefix
  std::string MetadataRoot() const;     // without
  std::string AuthUrl() const;
  std::string TokenServiceUrl() const;
  std::string CertificatesUrl() const;
  // A bundle the certificates service hands out under `cert_id`.
  void AddCertificateBundle(const std::string& cert_id, const std::string& cert_pem,
                            const std::string& chain_pem);
  // Accepts requests signed with key id "ST$<token>" by the key of
  // `public_key_pem` (an operator's user session, say).
  void AddSessionKey(const std::string& token, const std::string& public_key_pem);
  std::vector<testhttp::RecordedRequest> CertificatesRequests() const;

  // Re-mints the leaf certificate for another tenancy.
  void SetTenancy(const std::string& tenancy);
  // Answers with `status` the next `count` requests to the given path of the
  // named service ("metadata", "auth" or "token").
  void FailNext(const std::string& service, const std::string& path, int count, int status);
  // Counters of successful token issues per path.
  int Issued(const std::string& path) const;
  // Every rejection the fakes made, with its reason.
  std::vector<std::string> Rejections() const;
  std::vector<testhttp::RecordedRequest> MetadataRequests() const;
  std::vector<testhttp::RecordedRequest> AuthRequests() const;
  std::vector<testhttp::RecordedRequest> TokenRequests() const;
  void SetTokenLifetime(std::chrono::seconds lifetime);
  const Identity& ca() const { return ca_; }
  // The per-query tokens of the token and authentication services.
  QueryTokenIssuer& QueryTokens() { return query_tokens_; }

 private:
  testhttp::Reply Metadata(const testhttp::RecordedRequest& req);
  testhttp::Reply Auth(const testhttp::RecordedRequest& req);
  testhttp::Reply Token(const testhttp::RecordedRequest& req);
  testhttp::Reply CertBasedRpst(const testhttp::RecordedRequest& req);
  testhttp::Reply Certificates(const testhttp::RecordedRequest& req);
  bool TakeFailure(const std::string& service, const std::string& path, int* status);
  testhttp::Reply Reject(int status, const std::string& why);
  std::string VerifyBySessionToken(const testhttp::RecordedRequest& req);

  const vireth::common::utils::Clock& clock_;
  Identity ca_;
  Identity intermediate_;
  mutable std::mutex mu_;  // guards every field below
  FakeCloudOptions options_;
  Identity leaf_;
  std::map<std::string, std::string> session_keys_;  // token -> session public key PEM
  std::map<std::pair<std::string, std::string>, std::pair<int, int>> failures_;
  std::map<std::string, int> issued_;
  std::map<std::string, std::pair<std::string, std::string>> bundles_;  // id -> cert, chain
  std::vector<std::string> rejections_;
  QueryTokenIssuer query_tokens_;
  std::unique_ptr<testhttp::TestServer> metadata_;
  std::unique_ptr<testhttp::TestServer> auth_;
  std::unique_ptr<testhttp::TestServer> token_;
  std::unique_ptr<testhttp::TestServer> certs_;
};

}  // namespace vireth::tools::fakecloud
