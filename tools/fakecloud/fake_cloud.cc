/*
 * Runs four loopback HTTP fakes (instance metadata, authentication, token service and
 * certificates), each a TestServer whose requests go to one handler method of FakeCloud.
 * Construction mints a self-signed root, an intermediate signed by it and an instance leaf signed
 * by the intermediate, which the metadata service hands out. Most handlers first consume any
 * failure injected with FailNext, then check the request's HTTP signature with OpenSSL through
 * VerifySignature. Each issued token is an unsigned JWT stored in session_keys_ with the caller's
 * public key, so later requests signed under key id "ST$<token>" pass VerifyBySessionToken. Shared
 * maps, options and the leaf are read and written only under mu_, taken briefly around each
 * access.
 */
#include "tools/fakecloud/fake_cloud.h"

#include <atomic>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/utils/format.h"
#include "tools/fakecloud/jwt_mint.h"

namespace vireth::tools::fakecloud {
namespace {

// Every token minted is distinct, even two minted at the same fake time for
// the same identity, so each maps to its own session key.
int64_t NextTokenId() {
  // One counter shared by every FakeCloud in the process; the first id handed out is 1.
  static std::atomic<int64_t> next{0};
  return ++next;
}

using testhttp::RecordedRequest;
using testhttp::Reply;

// Aborts the whole process instead of returning an error, so callers never see a half-built
// identity.
void Check(bool ok) {
  if (!ok) std::abort();  // minting test identities cannot fail
}

// The memory BIO owns the bytes BIO_get_mem_data points at, which need not end in a NUL, so
// exactly n bytes are copied before the BIO is freed.
std::string PemOf(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_X509(bio, x) == 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n);
  BIO_free(bio);
  return out;
}

std::string PemOfKey(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Writes the key unencrypted (no cipher, no password callback) in OpenSSL's traditional
  // per-algorithm PEM form rather than PKCS#8.
  Check(PEM_write_bio_PrivateKey_traditional(bio, k, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n);
  BIO_free(bio);
  return out;
}

// Returns nullptr when the text does not parse; the caller owns and must free a non-null result.
X509* ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return x;
}

EVP_PKEY* ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return k;
}

EVP_PKEY* ReadPublic(const std::string& pem) {
  // Picks the parser by searching the text: a certificate yields its embedded public key, and
  // anything else is read as a SubjectPublicKeyInfo "PUBLIC KEY" block.
  if (pem.find("CERTIFICATE") != std::string::npos) {
    X509* x = ReadCert(pem);
    if (x == nullptr) return nullptr;
    // X509_get_pubkey takes its own reference, so k stays valid after the certificate is freed.
    EVP_PKEY* k = X509_get_pubkey(x);
    X509_free(x);
    return k;
  }
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return k;
}

Identity Mint(const std::string& cn, const std::string& ou, const Identity* issuer, bool ca) {
  // Each identity gets a fresh 2048-bit RSA key, and its key_pem is always this new key, never the
  // signer's.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  Check(key != nullptr);
  X509* x = X509_new();
  // Version value 2 selects an X.509 v3 certificate; the serial comes from a static counter that
  // rises across every mint in the process.
  X509_set_version(x, 2);
  static int serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Validity runs from one hour before the real wall clock to one year after it; the injected test
  // clock plays no part here.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  if (!ou.empty()) {
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(ou.c_str()), -1, -1, 0);
  }
  EVP_PKEY* sign_key = key;
  X509* issuer_cert = nullptr;
  // With an issuer, the issuer name is copied from the issuer certificate's subject and the
  // signature uses the issuer's key; without one, the certificate names and signs itself.
  if (issuer != nullptr) {
    issuer_cert = ReadCert(issuer->cert_pem);
    sign_key = ReadKey(issuer->key_pem);
    Check(issuer_cert != nullptr && sign_key != nullptr);
    X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  } else {
    X509_set_issuer_name(x, name);
  }
  (void)ca;
  Check(X509_sign(x, sign_key, EVP_sha256()) > 0);
  Identity out{PemOf(x), PemOfKey(key)};
  // Only the parsed issuer objects are freed here; when self-signed, sign_key aliases key, which
  // is freed once below.
  if (issuer != nullptr) {
    X509_free(issuer_cert);
    EVP_PKEY_free(sign_key);
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

std::string B64(const unsigned char* data, size_t n) {
  // Standard padded base64: 4 characters per started 3-byte group plus one byte for the NUL that
  // EVP_EncodeBlock writes; a 32-byte SHA-256 digest gives 44 characters.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(len);
  return out;
}

// EVP_DecodeBlock always emits whole 3-byte groups and counts '=' padding as zero bytes, so
// trailing '=' are subtracted: a 44-character digest ending in one '=' decodes to 33, trimmed to
// 32. Invalid input yields "".
std::string Unb64(const std::string& in) {
  std::string out(3 * (in.size() / 4) + 3, '\0');
  int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
  if (len < 0) return "";
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad++;
  if (in.size() > 1 && in[in.size() - 2] == '=') pad++;
  out.resize(len - pad);
  return out;
}

// Parses `Signature k1="v1",k2="v2"` into a map; without the "Signature " prefix the map is empty,
// parsing stops at the first pair lacking `="` or a closing quote, and a repeated key keeps its
// last value. Keys run verbatim from the previous comma, so `version="1",keyId="a/b"` gives
// {version: 1, keyId: a/b}.
std::map<std::string, std::string> ParseAuthorization(const std::string& value) {
  std::map<std::string, std::string> out;
  const std::string prefix = "Signature ";
  if (value.rfind(prefix, 0) != 0) return out;
  size_t i = prefix.size();
  while (i < value.size()) {
    size_t eq = value.find("=\"", i);
    if (eq == std::string::npos) break;
    size_t end = value.find('"', eq + 2);
    if (end == std::string::npos) break;
    out[value.substr(i, eq - i)] = value.substr(eq + 2, end - eq - 2);
    i = end + 1;
    if (i < value.size() && value[i] == ',') i++;
  }
  return out;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Wraps bare base64 DER as a PEM public key with 64-character lines; a 392-character body becomes
// six full lines and one of 8.
std::string PemPublic(const std::string& bare_base64) {
  std::string pem = "-----BEGIN PUBLIC KEY-----\n";
  for (size_t i = 0; i < bare_base64.size(); i += 64) pem += bare_base64.substr(i, 64) + "\n";
  return pem + "-----END PUBLIC KEY-----\n";
}

Reply Json(const nlohmann::json& j) {
  Reply r;
  r.body = j.dump();
  r.content_type = "application/json";
  return r;
}

}  // namespace

Identity MintRsaCa(const std::string& common_name) { return Mint(common_name, "", nullptr, true); }

Identity MintInstanceLeaf(const Identity& ca, const std::string& tenancy) {
  return Mint("instance", tenancy.empty() ? "" : "vsk-tenant:" + tenancy, &ca, false);
}

// A request passes when version is "1" and algorithm "rsa-sha256", every listed signed header is
// present, POST and PUT also carry a matching signed body hash and content-length, and the
// RSA-SHA256 signature verifies over the rebuilt signing string.
std::string VerifySignature(const RecordedRequest& req, const std::string& key_pem,
                            std::string* key_id_out) {
  auto fields = ParseAuthorization(req.Header("Authorization"));
  // Indexing the local map with [] adds empty entries for absent fields, so a missing field simply
  // compares unequal.
  if (fields["version"] != "1" || fields["algorithm"] != "rsa-sha256") {
    return "not an rsa-sha256 signature";
  }
  if (key_id_out != nullptr) *key_id_out = fields["keyId"];
  // An empty key stops after the version and algorithm check, which lets callers learn the key id
  // before knowing which key to use.
  if (key_pem.empty()) return "";
  std::vector<std::string> names;
  std::istringstream in(fields["headers"]);
  for (std::string n; in >> n;) names.push_back(n);
  bool saw_sha = false;
  // The signing string follows the order of the "headers" field, one "name: value" per line joined
  // by newlines; headers "date (request-target)" on GET /a give "date: <date>\n(request-target):
  // get /a".
  std::string signing;
  for (const auto& n : names) {
    std::string value;
    if (n == "(request-target)") {
      value = Lower(req.method) + " " + req.target;
    } else {
      if (!req.HasHeader(n)) return "signed header missing: " + n;
      value = req.Header(n);
    }
    if (n == "x-content-sha256") saw_sha = true;
    if (!signing.empty()) signing += "\n";
    signing += n + ": " + value;
  }
  // Only POST and PUT bodies are hashed; other methods need no x-content-sha256.
  if (req.method == "POST" || req.method == "PUT") {
    if (!saw_sha) return "body hash not signed";
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(req.body.data()), req.body.size(), md);
    if (B64(md, sizeof md) != req.Header("x-content-sha256")) return "body hash mismatch";
    if (req.Header("content-length") != std::to_string(req.body.size())) {
      return "content-length mismatch";
    }
  }
  EVP_PKEY* key = ReadPublic(key_pem);
  if (key == nullptr) return "unreadable public key";
  // A signature that is not valid base64 decodes to "" and then fails as "bad signature".
  const std::string sig = Unb64(fields["signature"]);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  int ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(signing.data()), signing.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok ? "" : "bad signature";
}

FakeCloud::FakeCloud(const vireth::common::utils::Clock& clock, FakeCloudOptions options)
    : clock_(clock), options_(std::move(options)) {
  // The identities are minted before the servers exist, so no handler can run before the leaf and
  // intermediate are ready. The servers are declared last, so they are destroyed before the state
  // their handlers read.
  ca_ = MintRsaCa("fake root");
  intermediate_ = Mint("fake intermediate", "", &ca_, true);
  leaf_ = MintInstanceLeaf(intermediate_, options_.tenancy);
  metadata_ = std::make_unique<testhttp::TestServer>(
      testhttp::ServerOptions{}, [this](const RecordedRequest& r) { return Metadata(r); });
  auth_ = std::make_unique<testhttp::TestServer>(
      testhttp::ServerOptions{}, [this](const RecordedRequest& r) { return Auth(r); });
  token_ = std::make_unique<testhttp::TestServer>(
      testhttp::ServerOptions{}, [this](const RecordedRequest& r) { return Token(r); });
  certs_ = std::make_unique<testhttp::TestServer>(
      testhttp::ServerOptions{}, [this](const RecordedRequest& r) { return Certificates(r); });
}

FakeCloud::~FakeCloud() = default;

std::string FakeCloud::MetadataRoot() const { return metadata_->BaseUrl(); }
// Locks because options_ is guarded by mu_; the other URL getters read only the servers, which are
// set once in the constructor.
std::string FakeCloud::MetadataBaseUrl() const {
  std::lock_guard<std::mutex> lock(mu_);
  return metadata_->BaseUrl() + options_.metadata_prefix;
}
std::string FakeCloud::AuthUrl() const { return auth_->BaseUrl(); }
std::string FakeCloud::TokenServiceUrl() const { return token_->BaseUrl(); }
std::string FakeCloud::CertificatesUrl() const { return certs_->BaseUrl(); }

void FakeCloud::AddCertificateBundle(const std::string& cert_id, const std::string& cert_pem,
                                     const std::string& chain_pem) {
  std::lock_guard<std::mutex> lock(mu_);
  // A second bundle under the same id replaces the first.
  bundles_[cert_id] = {cert_pem, chain_pem};
}

void FakeCloud::AddSessionKey(const std::string& token, const std::string& public_key_pem) {
  std::lock_guard<std::mutex> lock(mu_);
  session_keys_[token] = public_key_pem;
}

std::vector<RecordedRequest> FakeCloud::CertificatesRequests() const { return certs_->Requests(); }

void FakeCloud::SetTenancy(const std::string& tenancy) {
  // The slow RSA key generation runs outside the lock; intermediate_ is assigned only in the
  // constructor, so reading it unlocked is stable.
  Identity leaf = MintInstanceLeaf(intermediate_, tenancy);
  std::lock_guard<std::mutex> lock(mu_);
  options_.tenancy = tenancy;
  leaf_ = std::move(leaf);
}

void FakeCloud::SetTokenLifetime(std::chrono::seconds lifetime) {
  std::lock_guard<std::mutex> lock(mu_);
  options_.token_lifetime = lifetime;
}

void FakeCloud::FailNext(const std::string& service, const std::string& path, int count,
                         int status) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces any pending failure for the same service and path; the path must equal the request
  // target exactly (for certificates, the target without its query string).
  failures_[{service, path}] = {count, status};
}

// Consumes one injected failure per call; exhausted entries stay in the map with a count of zero
// and then report false.
bool FakeCloud::TakeFailure(const std::string& service, const std::string& path, int* status) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = failures_.find({service, path});
  if (it == failures_.end() || it->second.first <= 0) return false;
  it->second.first--;
  *status = it->second.second;
  return true;
}

int FakeCloud::Issued(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = issued_.find(path);
  // A path that never issued a token reports 0.
  return it == issued_.end() ? 0 : it->second;
}

std::vector<std::string> FakeCloud::Rejections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rejections_;
}

std::vector<RecordedRequest> FakeCloud::MetadataRequests() const { return metadata_->Requests(); }
std::vector<RecordedRequest> FakeCloud::AuthRequests() const { return auth_->Requests(); }
std::vector<RecordedRequest> FakeCloud::TokenRequests() const { return token_->Requests(); }

// The reason is appended to rejections_ in arrival order, and the JSON body always carries code
// "NotAuthenticated", whatever the status.
Reply FakeCloud::Reject(int status, const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    rejections_.push_back(why);
  }
  Reply r;
  r.status = status;
  r.body = R"({"code":"NotAuthenticated","message":")" + why + "\"}";
  r.content_type = "application/json";
  return r;
}

Reply FakeCloud::Metadata(const RecordedRequest& req) {
  // The bearer check comes before failure injection, so unauthenticated requests never consume an
  // injected failure; injected failures bypass Reject and so do not appear in Rejections.
  if (req.Header("Authorization") != "Bearer Corvane") return Reject(401, "missing bearer");
  int status = 0;
  if (TakeFailure("metadata", req.target, &status)) {
    Reply r;
    r.status = status;
    r.body = "failure injected";
    return r;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // The version-1 path serves the same documents as the configured prefix.
  std::string path = req.target;
  // Strips the configured prefix or "/vsk/v1" only when a slash follows it, so
  // "/vsk/v1/instance/id" becomes "/instance/id"; a target matching neither prefix is looked up
  // unchanged.
  for (const std::string& prefix : {options_.metadata_prefix, std::string("/vsk/v1")}) {
    if (path.rfind(prefix + "/", 0) == 0) {
      path = path.substr(prefix.size());
      break;
    }
  }
  Reply r;
  if (path == "/instance/region") {
    r.body = options_.region;
  } else if (path == "/identity/cert.pem") {
    r.body = leaf_.cert_pem;
  } else if (path == "/identity/key.pem") {
    r.body = leaf_.key_pem;
  } else if (path == "/identity/intermediate.pem") {
    r.body = intermediate_.cert_pem;
  } else if (path == "/instance/id") {
    r.body = options_.instance_id;
  } else if (path == "/instance/compartmentId") {
    r.body = options_.compartment_id;
  } else {
    r.status = 404;
    r.body = "not found";
  }
  return r;
}

// Verifies in two passes: the first, with no key, only yields the key id, which must be "ST$"
// followed by a token registered in session_keys_; the second checks the full signature against
// that token's key, with the lock released.
std::string FakeCloud::VerifyBySessionToken(const RecordedRequest& req) {
  std::string key_id;
  std::string why = VerifySignature(req, "", &key_id);
  if (!why.empty()) return why;
  if (key_id.rfind("ST$", 0) != 0) return "key id is not a session token";
  std::string pem;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = session_keys_.find(key_id.substr(3));
    if (it == session_keys_.end()) return "unknown session token";
    pem = it->second;
  }
  return VerifySignature(req, pem, nullptr);
}

Reply FakeCloud::Auth(const RecordedRequest& req) {
  const std::string path = req.target;
  int status = 0;
  // Failure injection comes before the method and body checks, so any request to an injected path
  // consumes one failure.
  if (TakeFailure("auth", path, &status)) return Reject(status, "failure injected");
  if (req.method != "POST") return Reject(404, "no such operation");
  // Parsing with exceptions disabled makes malformed JSON a discarded value, which the object
  // check then rejects.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object()) return Reject(400, "body is not a JSON object");
  if (path == "/v1/x509") {
    if (!body.contains("certificate") || !body.contains("publicKey")) {
      return Reject(400, "certificate and publicKey required");
    }
    Identity leaf;
    std::string tenancy;
    {
      std::lock_guard<std::mutex> lock(mu_);
      leaf = leaf_;
      tenancy = options_.tenancy;
    }
    // The client sends the certificate as bare base64 DER, which is wrapped into PEM both to
    // fingerprint it and to verify the request with its public key.
    std::string sent_cert = "-----BEGIN CERTIFICATE-----\n" +
                            body["certificate"].get<std::string>() +
                            "\n-----END CERTIFICATE-----\n";
    X509* x = ReadCert(sent_cert);
    if (x == nullptr) return Reject(400, "certificate does not parse");
    unsigned char md[SHA_DIGEST_LENGTH];
    unsigned int n = 0;
    X509_digest(x, EVP_sha1(), md, &n);
    X509_free(x);
    std::string fp;
    // The SHA-1 fingerprint is lowercase hex with colons, such as "ab:cd:...", and the key id must
    // be "<tenancy>/fed-x509/<fingerprint>".
    for (unsigned i = 0; i < n; i++) {
      char buf[4];
      snprintf(buf, sizeof buf, i == 0 ? "%02x" : ":%02x", md[i]);
      fp += buf;
    }
    std::string key_id;
    std::string why = VerifySignature(req, sent_cert, &key_id);
    if (!why.empty()) return Reject(401, why);
    if (key_id != tenancy + "/fed-x509/" + fp) return Reject(401, "unexpected key id " + key_id);
    X509* current = ReadCert(leaf.cert_pem);
    X509* sent = ReadCert(sent_cert);
    // The certificate must also equal the current leaf, so a certificate from before SetTenancy is
    // refused.
    const bool same = current != nullptr && sent != nullptr && X509_cmp(current, sent) == 0;
    X509_free(current);
    X509_free(sent);
    if (!same) return Reject(401, "unknown certificate");
    std::chrono::seconds lifetime;
    {
      std::lock_guard<std::mutex> lock(mu_);
      lifetime = options_.token_lifetime;
    }
    const std::string token = MintJwt(
        clock_, lifetime,
        nlohmann::json{{"tenant", tenancy}, {"ttype", "x509"}, {"jti", NextTokenId()}}.dump());
    std::lock_guard<std::mutex> lock(mu_);
    // The session key is stored under the bare token; later requests sign with key id "ST$" plus
    // this token.
    session_keys_[token] = PemPublic(body["publicKey"].get<std::string>());
    issued_[path]++;
    return Json({{"token", token}});
  }
  // Requires a request signed under a session token, typically the one from /v1/x509, plus three
  // non-empty string fields.
  if (path == "/v1/resourcePrincipalSessionToken") {
    std::string why = VerifyBySessionToken(req);
    if (!why.empty()) return Reject(401, why);
    for (const char* k :
         {"resourcePrincipalToken", "servicePrincipalSessionToken", "sessionPublicKey"}) {
      if (!body.contains(k) || !body[k].is_string() || body[k].get<std::string>().empty()) {
        return Reject(400, std::string(k) + " required");
      }
    }
    std::chrono::seconds lifetime;
    std::string tenancy;
    {
      std::lock_guard<std::mutex> lock(mu_);
      lifetime = options_.token_lifetime;
      tenancy = options_.tenancy;
    }
    nlohmann::json claims = {
        {"res_tenant", tenancy}, {"res_id", options_.instance_id}, {"jti", NextTokenId()}};
    auto query = query_tokens_.TakeExchange(body["resourcePrincipalToken"].get<std::string>(),
                                            body["servicePrincipalSessionToken"].get<std::string>(),
                                            lifetime);
    // When the query issuer returns an exchange, its refusal or injected status wins; otherwise
    // its lifetime and query claims replace the defaults, with jti set to this path's issue count
    // before the increment below.
    if (query) {
      if (!query->refusal.empty()) return Reject(400, query->refusal);
      if (query->fail_status != 0) return Reject(query->fail_status, "failure injected");
      lifetime = query->lifetime;
      claims = {{"res_tenant", tenancy},
                {"res_type", "query"},
                {"res_id", query->query_id},
                {"jti", std::to_string(Issued(path))}};
    }
    const std::string token = MintJwt(clock_, lifetime, claims.dump());
    if (query) query_tokens_.CountExchanged(query->query_id);
    std::lock_guard<std::mutex> lock(mu_);
    session_keys_[token] = PemPublic(body["sessionPublicKey"].get<std::string>());
    issued_[path]++;
    return Json({{"token", token}});
  }
  return Reject(404, "no such operation");
}

Reply FakeCloud::Token(const RecordedRequest& req) {
  int status = 0;
  // Failure injection runs before routing, so it also covers the certificate-based and query-token
  // paths.
  if (TakeFailure("token", req.target, &status)) return Reject(status, "failure injected");
  std::string token_path, query_token_path;
  {
    std::lock_guard<std::mutex> lock(mu_);
    token_path = options_.token_path;
    query_token_path = options_.query_token_path;
  }
  // The certificate-based path is matched before the configurable ones, so it wins if a configured
  // path equals it.
  if (req.method == "POST" && req.target == kCertBasedRpstPath) return CertBasedRpst(req);
  if (req.method == "POST" && req.target == query_token_path) {
    std::string why = VerifyBySessionToken(req);
    if (!why.empty()) return Reject(401, why);
    return query_tokens_.Batch(req);
  }
  if (req.method != "POST" || req.target != token_path) return Reject(404, "no such operation");
  std::string why = VerifyBySessionToken(req);
  if (!why.empty()) return Reject(401, why);
  for (const char* h : {"tenant-id", "compartment-id", "host-id"}) {
    if (!req.HasHeader(h)) return Reject(400, std::string(h) + " header required");
  }
  std::lock_guard<std::mutex> lock(mu_);
  issued_[req.target]++;
  // The service principal session token number is the count after the increment, so the first
  // issue gives "spst-1".
  return Json({{"resourcePrincipalToken", "rpt-" + req.Header("host-id")},
               {"servicePrincipalSessionToken", "spst-" + std::to_string(issued_[req.target])}});
}

// The agent's certificate-based session token: the request is signed with
// the agent's own key under an empty key id, so it is checked against the key
// of the certificate it presents.
Reply FakeCloud::CertBasedRpst(const RecordedRequest& req) {
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("certificateBundle") ||
      !body["certificateBundle"].is_object()) {
    return Reject(400, "certificateBundle required");
  }
  const auto& bundle = body["certificateBundle"];
  // A missing certificatePem or certificateChainPem falls back to "", which the next check
  // rejects.
  std::string cert = bundle.value("certificatePem", "");
  std::string chain = bundle.value("certificateChainPem", "");
  if (cert.empty() || chain.empty()) return Reject(400, "certificate and chain required");
  std::string key_id;
  // The signature is checked only against the key of the presented certificate, and only after it
  // passes are the agent headers and publicKey checked.
  std::string why = VerifySignature(req, cert, &key_id);
  if (!why.empty()) return Reject(401, why);
  if (!key_id.empty()) return Reject(401, "key id must be empty");
  for (const char* h : {"tenant-id", "compartment-id", "host-id", "agent-version", "os-info"}) {
    if (!req.HasHeader(h)) return Reject(400, std::string(h) + " header required");
  }
  if (!body.contains("publicKey") || !body["publicKey"].is_string()) {
    return Reject(400, "publicKey required");
  }
  std::chrono::seconds lifetime;
  {
    std::lock_guard<std::mutex> lock(mu_);
    lifetime = options_.token_lifetime;
  }
  const std::string token =
      MintJwt(clock_, lifetime,
              nlohmann::json{
                  {"res_id", req.Header("host-id")}, {"ttype", "res_cert"}, {"jti", NextTokenId()}}
                  .dump());
  std::lock_guard<std::mutex> lock(mu_);
  session_keys_[token] = PemPublic(body["publicKey"].get<std::string>());
  issued_[req.target]++;
  return Json({{"resourcePrincipalSessionToken", token}});
}

Reply FakeCloud::Certificates(const RecordedRequest& req) {
  int status = 0;
  // The query string is dropped before failure lookup and routing, so
  // "/20210224/certificateBundles/abc?x=1" looks up bundle id "abc".
  std::string path = req.target.substr(0, req.target.find('?'));
  if (TakeFailure("certificates", path, &status)) return Reject(status, "failure injected");
  const std::string prefix = "/20210224/certificateBundles/";
  if (req.method != "GET" || path.rfind(prefix, 0) != 0) return Reject(404, "no such operation");
  std::string why = VerifyBySessionToken(req);
  if (!why.empty()) return Reject(401, why);
  std::string id = path.substr(prefix.size());
  std::lock_guard<std::mutex> lock(mu_);
  auto it = bundles_.find(id);
  if (it == bundles_.end()) return Reject(404, "no such certificate");
  std::string now =
      vireth::common::utils::FormatRFC3339(clock_.Now(), vireth::common::utils::TimeZone::kUtc);
  // Both validity bounds and the creation time are the injected clock's current time in UTC.
  Reply r = Json({{"certificateBundleType", "CERTIFICATE_CONTENT_PUBLIC_ONLY"},
                  {"certificateId", id},
                  {"certificateName", "agent"},
                  {"versionNumber", 1},
                  {"serialNumber", "01"},
                  {"timeCreated", now},
                  {"validity", {{"timeOfValidityNotBefore", now}, {"timeOfValidityNotAfter", now}}},
                  {"certificatePem", it->second.first},
                  {"certChainPem", it->second.second},
                  {"stages", {"CURRENT", "LATEST"}}});
  // The request id header is echoed back in the reply.
  r.headers.push_back({"vsk-request-id", req.Header("vsk-request-id")});
  return r;
}

}  // namespace vireth::tools::fakecloud
