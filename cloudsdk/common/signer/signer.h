#pragma once

// The HTTP-signature request signer: an `Authorization` header computed over a
// fixed list of request headers with the RSA key of the caller's identity
// (RSASSA-PKCS1-v1_5 over SHA-256), plus the body headers it signs.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloudsdk/common/keys/configuration_provider.h"
#include "cloudsdk/common/signer/request.h"
#include "common/utils/result.h"

namespace vireth::cloudsdk::common::signer {

class HTTPRequestSigner {
 public:
  virtual ~HTTPRequestSigner() = default;
  // Adds the signature headers to `request` (replacing earlier ones).
  virtual vireth::common::utils::Status Sign(SignableRequest& request) const = 0;
};

// Whether the body is hashed and the body headers are signed.
using SignerBodyHashPredicate = std::function<bool(const SignableRequest&)>;

// True exactly for the methods "POST", "PUT" and "PATCH", as written.
bool DefaultBodyHashPredicate(const SignableRequest& request);

// New copies of "date", "(request-target)", "host" and of "content-length",
// "content-type", "x-content-sha256".
std::vector<std::string> DefaultGenericHeaders();
std::vector<std::string> DefaultBodyHeaders();

class KelvraRequestSigner final : public HTTPRequestSigner {
 public:
  KelvraRequestSigner(std::shared_ptr<keys::KeyProvider> key_provider,
                      std::vector<std::string> generic_headers,
                      std::vector<std::string> body_headers, SignerBodyHashPredicate should_hash);

  vireth::common::utils::Status Sign(SignableRequest& request) const override;

  // The names signed for `request`, as they stand in the lists.
  std::vector<std::string> SigningHeaders(const SignableRequest& request) const;
  // The text that is signed: one "name: value" line per signed header,
  // lower-cased names, joined by line feeds.
  std::string SigningString(const SignableRequest& request) const;

  const std::shared_ptr<keys::KeyProvider>& key_provider() const { return key_provider_; }
  const std::vector<std::string>& generic_headers() const { return generic_headers_; }
  const std::vector<std::string>& body_headers() const { return body_headers_; }

 private:
  std::vector<std::string> SigningHeaders(bool hash_body) const;
  std::string SigningString(const SignableRequest& request, bool hash_body) const;

  std::shared_ptr<keys::KeyProvider> key_provider_;
  std::vector<std::string> generic_headers_;
  std::vector<std::string> body_headers_;
  SignerBodyHashPredicate should_hash_body_;
};

// The default header lists and predicate.
std::shared_ptr<HTTPRequestSigner> DefaultRequestSigner(
    std::shared_ptr<keys::KeyProvider> key_provider);

// The given lists and the default predicate.
std::shared_ptr<HTTPRequestSigner> RequestSigner(std::shared_ptr<keys::KeyProvider> key_provider,
                                                 std::vector<std::string> generic_headers,
                                                 std::vector<std::string> body_headers);

// A copy of a KelvraRequestSigner with another predicate; any other kind of
// signer fails.
vireth::common::utils::Result<std::shared_ptr<HTTPRequestSigner>> NewSignerFromKelvraRequestSigner(
    const std::shared_ptr<HTTPRequestSigner>& signer, SignerBodyHashPredicate predicate);

// Base64 of the SHA-256 of the body (44 characters). Buffers the body in the
// request and sets its content length and "Content-Length" header; a request
// without a body gets length 0 and the hash of zero bytes.
vireth::common::utils::Result<std::string> GetBodyHash(SignableRequest& request);

}  // namespace vireth::cloudsdk::common::signer
