#pragma once

// X.509 certificates and PKCS #10 certificate requests of the crypto bridge.
// Both are immutable shared handles; copies refer to the same object.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/crypto/keys.h"
#include "common/utils/result.h"

struct x509_st;
struct X509_req_st;

namespace vireth::common::crypto {
inline namespace vrkfips_bridge {

// One attribute of a distinguished name: short name ("CN", "OU", "O", ...,
// or the dotted OID when it has none) and its value as UTF-8.
struct NameEntry {
  std::string name;
  std::string value;
  bool operator==(const NameEntry&) const = default;
};

class Certificate {
 public:
  // One DER certificate; the whole input must be used.
  static utils::Result<Certificate> FromDer(std::string_view der);

  Certificate(const Certificate& other);
  Certificate(Certificate&& other) noexcept;
  Certificate& operator=(Certificate other) noexcept;
  ~Certificate();

  // The DER encoding as held.
  const std::string& Der() const { return der_; }
  std::vector<NameEntry> Subject() const;
  std::vector<NameEntry> Issuer() const;
  std::chrono::system_clock::time_point NotBefore() const;
  std::chrono::system_clock::time_point NotAfter() const;
  PublicKey PublicKeyOf() const;

  bool operator==(const Certificate& other) const { return der_ == other.der_; }

  x509_st* native() const { return x509_; }

 private:
  Certificate(x509_st* x509, std::string der) : x509_(x509), der_(std::move(der)) {}
  x509_st* x509_;
  std::string der_;
};

class CertificateRequest {
 public:
  static utils::Result<CertificateRequest> FromDer(std::string_view der);
  // A request for `subject` (entries in order), signed with SHA-256 by `key`.
  static utils::Result<CertificateRequest> Create(const PrivateKey& key,
                                                  const std::vector<NameEntry>& subject);

  CertificateRequest(const CertificateRequest& other);
  CertificateRequest(CertificateRequest&& other) noexcept;
  CertificateRequest& operator=(CertificateRequest other) noexcept;
  ~CertificateRequest();

  const std::string& Der() const { return der_; }
  std::vector<NameEntry> Subject() const;
  PublicKey PublicKeyOf() const;
  // Checks the request's self-signature.
  utils::Status VerifySignature() const;

  X509_req_st* native() const { return req_; }

 private:
  CertificateRequest(X509_req_st* req, std::string der) : req_(req), der_(std::move(der)) {}
  X509_req_st* req_;
  std::string der_;
};

}  // namespace vrkfips_bridge
}  // namespace vireth::common::crypto
