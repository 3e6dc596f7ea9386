/*
 * Builds the HTTP-signature Authorization header. Sign decides once whether the body is hashed,
 * lets GetBodyHash buffer the body and set its length, then builds the signing string from the
 * configured header names, hashes it with SHA-256 and signs the digest with the key provider's RSA
 * key. The header list in the Authorization value comes from the same lists and the same decision,
 * so it names exactly the lines that were signed.
 */
#include "cloudsdk/common/signer/signer.h"

#include <cctype>

#include "common/crypto/bytes.h"
#include "common/crypto/digest.h"

namespace vireth::cloudsdk::common::signer {

namespace crypto = vireth::common::crypto;
using vireth::common::utils::Error;
using vireth::common::utils::Result;
using vireth::common::utils::Status;

namespace {

// The unsigned char cast keeps bytes above 127 valid input for tolower.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

bool DefaultBodyHashPredicate(const SignableRequest& request) {
  std::string m = request.Method();
  // Compared as written, so "post" gets no body hash.
  return m == "POST" || m == "PUT" || m == "PATCH";
}

std::vector<std::string> DefaultGenericHeaders() { return {"date", "(request-target)", "host"}; }

std::vector<std::string> DefaultBodyHeaders() {
  return {"content-length", "content-type", "x-content-sha256"};
}

KelvraRequestSigner::KelvraRequestSigner(std::shared_ptr<keys::KeyProvider> key_provider,
                                         std::vector<std::string> generic_headers,
                                         std::vector<std::string> body_headers,
                                         SignerBodyHashPredicate should_hash)
    : key_provider_(std::move(key_provider)),
      generic_headers_(std::move(generic_headers)),
      body_headers_(std::move(body_headers)),
      should_hash_body_(std::move(should_hash)) {}

// Generic names first, then the body names, keeping the given spelling.
std::vector<std::string> KelvraRequestSigner::SigningHeaders(bool hash_body) const {
  std::vector<std::string> names = generic_headers_;
  if (hash_body) names.insert(names.end(), body_headers_.begin(), body_headers_.end());
  return names;
}

std::vector<std::string> KelvraRequestSigner::SigningHeaders(const SignableRequest& request) const {
  return SigningHeaders(should_hash_body_(request));
}

std::string KelvraRequestSigner::SigningString(const SignableRequest& request,
                                               bool hash_body) const {
  std::vector<std::string> lines;
  for (const auto& header : SigningHeaders(hash_body)) {
    std::string name = Lower(header);
    std::string value;
    // "host" is taken from the URL and falls back to the request's own host field.
    if (name == "host") {
      value = request.UrlHost();
      if (value.empty()) value = request.HostField();
    } else if (name == "(request-target)") {
      // Method lower-cased, then the request URI: a POST to "/a?x=1" gives the line
      // "(request-target): post /a?x=1".
      value = Lower(request.Method()) + " " + request.RequestUri();
    } else {
      // A header the request lacks is still signed, with an empty value.
      value = request.Header(name).value_or("");
    }
    lines.push_back(name + ": " + value);
  }
  return Join(lines, "\n");
}

std::string KelvraRequestSigner::SigningString(const SignableRequest& request) const {
  return SigningString(request, should_hash_body_(request));
}

Status KelvraRequestSigner::Sign(SignableRequest& request) const {
  // Evaluated once and passed on, so the hashed body, the signing string and the header list all
  // follow the same answer.
  const bool hash_body = should_hash_body_(request);
  if (hash_body) {
    // Must run before the signing string is built, since it sets Content-Length and the hash
    // header that the body names read.
    auto hash = GetBodyHash(request);
    if (!hash.ok()) return hash.error();
    request.SetHeader("X-Content-Sha256", std::move(hash).value());
  }

  const std::string signing_string = SigningString(request, hash_body);
  const crypto::Sha256Digest digest = crypto::Sha256(signing_string);
  auto key = key_provider_->PrivateRSAKey();
  if (!key.ok()) return key.error();
  // Only an RSA key is used; any other kind yields an error, reported the same way as a signing
  // failure.
  Result<std::string> signature =
      key->Kind() == crypto::KeyKind::kRsa
          ? key->SignDigest(crypto::HashAlgorithm::kSha256, crypto::DigestBytes(digest))
          : Result<std::string>(Error("the signing key is not an RSA key"));
  if (!signature.ok()) {
    return Error::WithCause(
        "can not compute signature while signing the request " + signature.error().Text() + ": ",
        signature.error());
  }

  auto key_id = key_provider_->KeyID();
  if (!key_id.ok()) return key_id.error();
  // The names in headers= keep the list's spelling, joined by single spaces; the signature is the
  // Base64 of the raw signature bytes.
  request.SetHeader("Authorization", "Signature version=\"1\",headers=\"" +
                                         Join(SigningHeaders(hash_body), " ") + "\",keyId=\"" +
                                         *key_id + "\",algorithm=\"rsa-sha256\",signature=\"" +
                                         crypto::Base64Encode(*signature) + "\"");
  return vireth::common::utils::Ok();
}

std::shared_ptr<HTTPRequestSigner> DefaultRequestSigner(
    std::shared_ptr<keys::KeyProvider> key_provider) {
  return RequestSigner(std::move(key_provider), DefaultGenericHeaders(), DefaultBodyHeaders());
}

std::shared_ptr<HTTPRequestSigner> RequestSigner(std::shared_ptr<keys::KeyProvider> key_provider,
                                                 std::vector<std::string> generic_headers,
                                                 std::vector<std::string> body_headers) {
  return std::make_shared<KelvraRequestSigner>(std::move(key_provider), std::move(generic_headers),
                                               std::move(body_headers), &DefaultBodyHashPredicate);
}

Result<std::shared_ptr<HTTPRequestSigner>> NewSignerFromKelvraRequestSigner(
    const std::shared_ptr<HTTPRequestSigner>& signer, SignerBodyHashPredicate predicate) {
  // dynamic_cast accepts only a KelvraRequestSigner; any other signer type, or a null pointer,
  // fails.
  const auto* kelvra = dynamic_cast<const KelvraRequestSigner*>(signer.get());
  if (kelvra == nullptr) {
    return Error("can not create a signer, input signer needs to be of type kelvraRequestSigner");
  }
  // The new signer shares the key provider and gets copies of both header lists.
  return std::shared_ptr<HTTPRequestSigner>(
      std::make_shared<KelvraRequestSigner>(kelvra->key_provider(), kelvra->generic_headers(),
                                            kelvra->body_headers(), std::move(predicate)));
}

Result<std::string> GetBodyHash(SignableRequest& request) {
  // Without a body the length becomes 0 and the hash is that of zero bytes, so a bodiless POST
  // still carries a hash.
  if (!request.HasBody()) {
    request.SetContentLength(0);
    request.SetHeader("Content-Length", "0");
    return crypto::Base64Encode(crypto::DigestBytes(crypto::Sha256("")));
  }
  // DrainBody leaves the bytes in the request, so the body can still be sent after being read for
  // the hash.
  auto body = request.DrainBody();
  if (!body.ok()) {
    return Error::WithCause(
        "can not read body of request while calculating body hash: " + body.error().Text(),
        body.error());
  }
  // The length comes from the drained bytes and replaces any earlier value.
  request.SetContentLength(static_cast<int64_t>(body->size()));
  request.SetHeader("Content-Length", std::to_string(body->size()));
  return crypto::Base64Encode(crypto::DigestBytes(crypto::Sha256(*body)));
}

}  // namespace vireth::cloudsdk::common::signer
