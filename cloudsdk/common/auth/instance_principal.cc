/*
 * Builds an instance-principal key provider. It resolves the metadata base from an environment
 * variable and reads the region, the leaf certificate with its key, and the intermediate
 * certificate from the metadata service. It then hands these to an X509FederationClient, which
 * posts them with a fresh session public key to the auth service and caches the returned security
 * token. Every public accessor of that client locks its mutex and first renews the token when it
 * is missing or not valid. An AuthFlavour picks retry counts, waits, timeouts and the breaker, and
 * a MetadataAddresses holds the URLs derived from one package's base.
 */
#include "cloudsdk/common/auth/instance_principal.h"

#include <nlohmann/json.hpp>

#include <cctype>

#include "cloudsdk/common/auth/certificate_helpers.h"
#include "cloudsdk/common/circuitbreaker/sdk_circuit_breaker.h"
#include "cloudsdk/common/keys/private_key.h"
#include "cloudsdk/common/regions/regions.h"
#include "cloudsdk/common/sdk_logger.h"
#include "cloudsdk/common/signer/request.h"
#include "cloudsdk/common/signer/signer.h"
#include "common/crypto/pem.h"
#include "common/http/client.h"
#include "common/utils/env.h"
#include "common/utils/format.h"
#include "common/utils/jitter.h"

namespace vireth::cloudsdk::common::auth {
namespace {

namespace http = vireth::common::http;
using vireth::common::utils::Context;
using vireth::common::utils::Env;
using vireth::common::utils::Ok;

constexpr const char* kInstanceAdvice =
    "Instance principals authentication can only be used on Kelvra compute instances. Please "
    "confirm this code is running on an Kelvra compute instance and you have set up the policy "
    "properly.";
constexpr const char* kInstanceDocs =
    "See https://docs.kelvra-cloud.example/iam/calling-services-from-instances.htm for more info";

// Appends the advice and documentation lines to the text, tags the error with an
// InstancePrincipalError payload, and keeps the original error as its cause.
Error InstanceError(const std::string& text, const Error& cause) {
  return Error::WithPayloadAndCause(text + "\n" + kInstanceAdvice + "\n" + kInstanceDocs,
                                    InstancePrincipalError{}, cause);
}

// The prefix is joined directly to the cause's text, so callers end prefixes with ": ", e.g.
// "failed to renew certificate: " followed by the cause.
Error Wrapf(const std::string& prefix, const Error& cause) {
  return Error::WithCause(prefix + cause.Text(), cause);
}

// An injected transport is returned as is; otherwise each call builds a new HTTP client, setting
// the timeout only when it is positive, so the SDK flavour's 0 keeps the client's default.
std::shared_ptr<Transport> TransportOf(const AuthDeps& deps, const AuthFlavour& flavour) {
  if (deps.transport) return deps.transport;
  http::ClientOptions opts;
  if (flavour.metadata_timeout.count() > 0) opts.default_timeout = flavour.metadata_timeout;
  return std::make_shared<http::Client>(opts);
}

Rng& RngOf(const AuthDeps& deps) {
  return deps.rng != nullptr ? *deps.rng : vireth::common::utils::DefaultRng();
}

// Signs the federation request with the instance certificate's key.
class CertificateKeyProvider : public keys::KeyProvider {
 public:
  explicit CertificateKeyProvider(X509FederationClient* client) : client_(client) {}
  // Both answers are read from the leaf retriever at signing time, so a refreshed leaf certificate
  // signs the next federation call.
  Result<std::string> KeyID() override { return client_->CertificateKeyID(); }
  Result<PrivateKey> PrivateRSAKey() override { return client_->CertificatePrivateKey(); }

 private:
  X509FederationClient* client_;
};

// E.g. status 404 with reason "Not Found" gives "404 Not Found"; an empty reason gives just "404".
std::string StatusText(const http::Response& r) {
  return std::to_string(r.status) + (r.reason.empty() ? "" : " " + r.reason);
}

std::string Lower(std::string s) {
  // Goes through unsigned char because std::tolower needs non-negative values; lets "FALSE" or
  // "False" switch the breaker off.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The SDK's auth-client breaker: the process-wide setting when one is set,
// none when switched off, else the default auth-client setting.
std::shared_ptr<circuitbreaker::KelvraCircuitBreaker> AuthClientBreaker(const AuthDeps& deps) {
  // A process-wide setting wins even over the environment variable.
  if (auto s = circuitbreaker::GlobalAuthClientCircuitBreakerSetting()) {
    return circuitbreaker::NewCircuitBreaker(*s, *deps.clock);
  }
  // Only the word false, in any letter case, disables the breaker; an unset or other value falls
  // through to the default setting.
  if (Lower(Env::Get("KELVRA_SDK_AUTH_CLIENT_CIRCUIT_BREAKER_ENABLED")) == "false") return nullptr;
  Logf("Configuring DefaultAuthClientCircuitBreakerSetting for federation client");
  return circuitbreaker::NewCircuitBreaker(
      circuitbreaker::DefaultAuthClientCircuitBreakerSetting(RngOf(deps)), *deps.clock);
}

DispatcherModifier ModifiersOf(const AuthDeps& deps) {
  // An empty list makes Modify hand back the dispatcher unchanged.
  if (!deps.modifier) return DispatcherModifier();
  return DispatcherModifier({deps.modifier});
}

}  // namespace

Result<std::shared_ptr<Transport>> DispatcherModifier::Modify(
    std::shared_ptr<Transport> dispatcher) const {
  // Each modifier takes the current dispatcher and returns the next; the first failure skips the
  // rest and returns only the error, so a partly modified dispatcher never escapes.
  for (const auto& m : modifiers_) {
    auto next = m(std::move(dispatcher));
    if (!next.ok()) {
      Debugf("An error occurred when attempting to modify the dispatcher. Error was: {}",
             next.error().Text());
      return next.error();
    }
    dispatcher = std::move(next).value();
  }
  return dispatcher;
}

// Keeps every AuthFlavour default except the variable name: the base must be set, metadata reads
// time out after 30 seconds, certificate reads get three jittered attempts, and federation gets
// five attempts that continue past 4xx answers, with no breaker.
AuthFlavour AgentFlavour() {
  AuthFlavour f;
  f.base_env = "KELVRA_METADATA_SERVICE_URL";
  return f;
}

// The base falls back to the default when the variable is unset or empty. Each certificate read
// gets one attempt and no wait, and federation gets up to three attempts that stop on a 4xx
// answer, with the auth-client breaker attached.
AuthFlavour SdkFlavour() {
  AuthFlavour f;
  f.base_env = "KELVRA_METADATA_BASE_URL";
  f.base_required = false;
  f.default_base = "http://169.254.169.254/vsk/v2";
  f.fallback_suffix = " to try again...\n";
  f.metadata_timeout = std::chrono::seconds(0);
  f.cert_attempts = 1;
  f.cert_jittered_waits = false;
  f.cert_after_retries = "";
  f.federation_attempts = 3;
  f.federation_stop_on_4xx = true;
  f.auth_client_breaker = true;
  return f;
}

// Only SetBase calls this, under mu_, so all five texts change together; e.g. base B gives
// B/instance/region and B/identity/cert.pem.
void MetadataAddresses::SetDerived(const std::string& base) {
  region_ = base + "/instance/region";
  leaf_ = base + "/identity/cert.pem";
  key_ = base + "/identity/key.pem";
  intermediate_ = base + "/identity/intermediate.pem";
}
void MetadataAddresses::SetBase(const std::string& base) {
  std::lock_guard<std::mutex> lock(mu_);
  base_ = base;
  SetDerived(base);
}
std::string MetadataAddresses::base() const {
  std::lock_guard<std::mutex> lock(mu_);
  return base_;
}
std::string MetadataAddresses::region() const {
  std::lock_guard<std::mutex> lock(mu_);
  return region_;
}
std::string MetadataAddresses::leaf() const {
  std::lock_guard<std::mutex> lock(mu_);
  return leaf_;
}
std::string MetadataAddresses::key() const {
  std::lock_guard<std::mutex> lock(mu_);
  return key_;
}
std::string MetadataAddresses::intermediate() const {
  std::lock_guard<std::mutex> lock(mu_);
  return intermediate_;
}
MetadataAddresses& AgentAddresses() {
  // A function-local static gives each package one shared instance, built on first use; all its
  // texts are empty until SetBase runs.
  static MetadataAddresses a;
  return a;
}
MetadataAddresses& SdkAddresses() {
  static MetadataAddresses a;
  return a;
}

// A transport failure leaves status 0 and an empty body. Any answer records its body and status
// and adds an error unless the status is 200; e.g. a 404 keeps status 404 and puts the answer's
// message in the error.
MetadataRead HttpGet(Transport& transport, const std::string& url) {
  MetadataRead out;
  http::Request req;
  req.method = "GET";
  req.url = url;
  // Proxy credentials are not put on the request: the HTTP layer sends them
  // to a proxy only, from the transport's proxy settings.
  req.headers.Set("Authorization", "Bearer Corvane");
  auto resp = transport.Do(Context::Background(), req);
  if (!resp.ok()) {
    out.error = resp.error();
    return out;
  }
  // The dump leaves out the Authorization and Set-Cookie headers and is built only at debug level.
  if (SdkLogLevel() >= kSdkLevelDebug) {
    Logf("Dump Response {}", http::DumpResponseHead(*resp, {"Authorization", "Set-Cookie"}));
  }
  out.body = resp->body;
  out.status = resp->status;
  if (resp->status != 200) {
    out.error = Error("HTTP Get failed: URL: " + url + ", Status: " + StatusText(*resp) +
                      ", Message: " + resp->body);
  }
  return out;
}

std::string TenancyOf(const Certificate& cert) {
  constexpr std::string_view kPrefix = "vsk-tenant:";
  for (const auto& e : cert.Subject()) {
    // rfind at position 0 only matches at the start, so "vsk-tenant:abc" gives "abc", and a value
    // holding the prefix further in is skipped.
    if (e.value.rfind(kPrefix, 0) == 0) return e.value.substr(kPrefix.size());
  }
  return "";
}

// Builds one transport and returns the first body read without error. A jittered sleep follows
// every failed attempt when the flavour asks for it, the last attempt included. The final error
// names what was read, the flavour's retry suffix and the URL.
Result<std::string> UrlBasedX509CertificateRetriever::Fetch(const std::string& url,
                                                            const char* what) {
  auto transport = TransportOf(deps_, flavour_);
  std::optional<Error> last;
  for (int attempt = 0; attempt < flavour_.cert_attempts; attempt++) {
    MetadataRead r = HttpGet(*transport, url);
    if (!r.error) return r.body;
    last = r.error;
    if (flavour_.cert_jittered_waits) {
      deps_.clock->Sleep(Context::Background(),
                         vireth::common::utils::GetSleepWithJitter(attempt, RngOf(deps_)));
    }
  }
  return Wrapf(
      std::string("failed to get ") + what + flavour_.cert_after_retries + " from " + url + ": ",
      *last);
}

// Holds mu_ across both fetches, so readers wait instead of seeing a new certificate with an old
// key. The stored values change only after the certificate and, when a key URL is set, the key are
// both fetched and parsed, so a failed refresh keeps the previous pair.
Status UrlBasedX509CertificateRetriever::Refresh() {
  Debugf("Refreshing certificate");
  std::lock_guard<std::mutex> lock(mu_);
  auto body = Fetch(cert_url_, "certificate");
  // Placeholder so the parsed certificate outlives the if; it is replaced before any use.
  Result<Certificate> cert = Error("");
  if (body.ok()) {
    auto block = vireth::common::crypto::PemDecode(*body);
    if (!block) {
      return Error(
          "failed to renew certificate: failed to parse the new certificate, not valid "
          "pem data");
    }
    cert = Certificate::FromDer(block->block.bytes.view());
    if (!cert.ok()) {
      return Wrapf("failed to renew certificate: failed to parse the new certificate: ",
                   cert.error());
    }
  } else {
    return Wrapf("failed to renew certificate: ", body.error());
  }
  std::optional<std::string> key_raw;
  std::optional<PrivateKey> key;
  // The intermediate retriever is built with an empty key URL, so it reads only its certificate.
  if (!key_url_.empty()) {
    auto kb = Fetch(key_url_, "private key");
    if (!kb.ok()) return Wrapf("failed to renew private key: ", kb.error());
    auto k = keys::PrivateKeyFromBytes(*kb);
    if (!k.ok()) {
      return Wrapf("failed to renew private key: failed to parse the new private key: ", k.error());
    }
    key_raw = std::move(kb).value();
    key = std::move(k).value();
  }
  cert_raw_ = std::move(body).value();
  cert_ = std::move(cert).value();
  // Assigned even when empty, so a retriever without a key URL keeps holding no key.
  key_raw_ = std::move(key_raw);
  key_ = std::move(key);
  return Ok();
}

// Copies taken under the lock; empty until the first successful Refresh.
std::optional<Certificate> UrlBasedX509CertificateRetriever::GetCertificate() {
  std::lock_guard<std::mutex> lock(mu_);
  return cert_;
}
std::optional<std::string> UrlBasedX509CertificateRetriever::CertificatePemRaw() {
  std::lock_guard<std::mutex> lock(mu_);
  return cert_raw_;
}
std::optional<PrivateKey> UrlBasedX509CertificateRetriever::GetPrivateKey() {
  std::lock_guard<std::mutex> lock(mu_);
  return key_;
}
std::optional<std::string> UrlBasedX509CertificateRetriever::PrivateKeyPemRaw() {
  std::lock_guard<std::mutex> lock(mu_);
  return key_raw_;
}

X509FederationClient::X509FederationClient(
    std::string region, std::string tenancy, std::shared_ptr<X509CertificateRetriever> leaf,
    std::vector<std::shared_ptr<X509CertificateRetriever>> intermediates,
    const AuthFlavour& flavour, AuthDeps deps)
    : region_(std::move(region)),
      tenancy_(std::move(tenancy)),
      leaf_(std::move(leaf)),
      intermediates_(std::move(intermediates)),
      flavour_(flavour),
      deps_(std::move(deps)) {}

// The client must exist before the signer, because the signer's key provider calls back into it
// for the certificate's key id and key. The auth client and its optional breaker are set up here,
// and nothing is sent.
Result<std::shared_ptr<X509FederationClient>> X509FederationClient::New(
    std::string region, std::string tenancy, std::shared_ptr<X509CertificateRetriever> leaf,
    std::vector<std::shared_ptr<X509CertificateRetriever>> intermediates,
    const DispatcherModifier& modifiers, const AuthFlavour& flavour, AuthDeps deps) {
  std::shared_ptr<X509FederationClient> c(
      new X509FederationClient(std::move(region), std::move(tenancy), std::move(leaf),
                               std::move(intermediates), flavour, std::move(deps)));
  // The federation request is signed with the instance certificate's key
  // under the certificate's key id, not with the session key.
  auto signer_impl = signer::RequestSigner(std::make_shared<CertificateKeyProvider>(c.get()),
                                           {"date", "(request-target)"},
                                           {"content-length", "content-type", "x-content-sha256"});
  // An injected transport also serves the federation calls; otherwise the SDK default dispatcher
  // on the client's clock is used.
  auto dispatcher =
      c->deps_.transport ? c->deps_.transport : client::DefaultHTTPDispatcher(*c->deps_.clock);
  c->auth_client_ = client::NewBaseClient(std::move(signer_impl), std::move(dispatcher));
  c->auth_client_.clock = c->deps_.clock;
  // The region URL variable replaces the region's auth endpoint outright.
  if (auto v = Env::Lookup("KELVRA_SDK_AUTH_CLIENT_REGION_URL")) {
    c->auth_client_.host = *v;
  } else {
    c->auth_client_.host =
        regions::Regions::Default().Endpoint(regions::StringToRegion(c->region_), "auth");
  }
  c->auth_client_.base_path = "v1/x509";
  if (flavour.auth_client_breaker) {
    c->auth_client_.configuration.circuit_breaker = AuthClientBreaker(c->deps_);
  }
  // Modifiers act on the http_client the base client holds; if they fail, New returns no client.
  auto modified = modifiers.Modify(c->auth_client_.http_client);
  if (!modified.ok()) return Wrapf("failed to modify client: ", modified.error());
  c->auth_client_.http_client = std::move(modified).value();
  return c;
}

Result<std::string> X509FederationClient::CertificateKeyID() {
  auto cert = leaf_->GetCertificate();
  if (!cert) return Error("no leaf certificate");
  // E.g. tenancy T and fingerprint F give "T/fed-x509/F"; this fails until the leaf has been
  // refreshed once.
  return tenancy_ + "/fed-x509/" + Fingerprint(*cert);
}

Result<PrivateKey> X509FederationClient::CertificatePrivateKey() {
  auto key = leaf_->GetPrivateKey();
  if (!key) {
    return Error(
        "can not read private key from leaf certificate. Likely an error in the metadata service");
  }
  return *key;
}

Status X509FederationClient::RenewSecurityTokenIfNotValid() {
  // Valid() is checked on every accessor call, so an expired token triggers a full renewal on next
  // use.
  if (token_ != nullptr && token_->Valid()) return Ok();
  if (Status st = RenewSecurityToken(); !st.ok()) {
    return Wrapf("failed to renew security token: ", st.error());
  }
  return Ok();
}

Status X509FederationClient::RenewSecurityToken() {
  // The session key is refreshed first so the request carries a new public key, then the leaf that
  // signs the request.
  if (Status st = supplier_.Refresh(); !st.ok()) {
    return Wrapf("failed to refresh session key: ", st.error());
  }
  if (Status st = leaf_->Refresh(); !st.ok()) {
    return Wrapf("failed to refresh leaf certificate: ", st.error());
  }
  auto cert = leaf_->GetCertificate();
  // A missing certificate counts as an empty tenancy; any change from the tenancy read at
  // construction aborts before the intermediates are refreshed.
  const std::string updated = cert ? TenancyOf(*cert) : "";
  if (updated != tenancy_) {
    return Error("unexpected update of tenancy KREF in the leaf certificate. Previous tenancy: " +
                 tenancy_ + ", Updated: " + updated);
  }
  for (auto& r : intermediates_) {
    if (Status st = r->Refresh(); !st.ok()) {
      return Wrapf("failed to refresh intermediate certificate: ", st.error());
    }
  }
  Logf("Renewing security token at: {}\n", TimeOfDay(deps_.clock->Now()));
  auto token = GetSecurityToken();
  // A failed fetch clears the cached token, so the next accessor renews again instead of reusing a
  // stale one.
  token_ = token.ok() ? *token : nullptr;
  if (!token.ok()) return Wrapf("failed to get security token: ", token.error());
  Logf("Security token renewed at: {}\n", TimeOfDay(deps_.clock->Now()));
  return Ok();
}

Result<std::shared_ptr<const SecurityToken>> X509FederationClient::GetSecurityToken() {
  std::optional<Error> last;
  std::optional<http::Response> answer;
  // The body is rebuilt each attempt from the current PEM texts. Empty leaf or key texts are left
  // out, but each intermediate retriever adds an entry even when its text is empty. A failed
  // attempt sleeps 1 << attempt seconds, the last one included: 1, 2, 4, 8, 16 for five attempts.
  for (int attempt = 0; attempt < flavour_.federation_attempts; attempt++) {
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
    const std::string cert = SanitizeCertificateString(leaf_->CertificatePemRaw().value_or(""));
    const std::string pub = SanitizeCertificateString(supplier_.PublicKeyPemRaw().value_or(""));
    if (!cert.empty()) details["certificate"] = cert;
    if (!pub.empty()) details["publicKey"] = pub;
    nlohmann::ordered_json inters = nlohmann::ordered_json::array();
    for (auto& r : intermediates_) {
      inters.push_back(SanitizeCertificateString(r->CertificatePemRaw().value_or("")));
    }
    if (!inters.empty()) details["intermediateCertificates"] = inters;
    http::Request req;
    req.method = "POST";
    req.url = "";  // the base path alone
    req.headers.Set("Content-Type", "application/json");
    req.body = std::make_shared<http::StringBody>(details.dump());
    client::CallResult sent = auth_client_.Call(Context::Background(), req);
    // Only an answer without an error counts as success; an error with a response attached is
    // treated as a failed attempt.
    if (!sent.error && sent.response) {
      answer = std::move(sent.response);
      break;
    }
    last = sent.error ? *sent.error : Error("no answer from the auth service");
    // With stop-on-4xx, e.g. a 401 returns at once with no sleep or retry; 5xx answers and
    // transport errors still retry.
    if (flavour_.federation_stop_on_4xx && sent.response && sent.response->status >= 400 &&
        sent.response->status <= 499) {
      return Error::WithCause(
          "error " + StatusText(*sent.response) + " returned by auth service: " + last->Text(),
          *last);
    }
    deps_.clock->Sleep(Context::Background(), std::chrono::seconds(1LL << attempt));
  }
  if (!answer) return Wrapf("failed to call: ", *last);
  // Parsing with exceptions off yields a discarded value on malformed JSON, which is checked next.
  nlohmann::json j = nlohmann::json::parse(answer->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Error("failed to unmarshal the response: the answer is not a JSON object");
  }
  auto it = j.find("token");
  // A missing or null token is passed on as an empty string; any other non-string type fails.
  if (it != j.end() && !it->is_string() && !it->is_null()) {
    return Error("failed to unmarshal the response: \"token\" is not a string");
  }
  return NewPrincipalToken(it != j.end() && it->is_string() ? it->get<std::string>() : "",
                           *deps_.clock);
}

Result<JwtValue> X509FederationClient::GetClaim(std::string_view name) {
  // mu_ is held over the renewal and the read, so callers renew one at a time and never see token_
  // replaced mid-read.
  std::lock_guard<std::mutex> lock(mu_);
  if (Status st = RenewSecurityTokenIfNotValid(); !st.ok()) return st.error();
  return token_->GetClaim(name);
}

Result<PrivateKey> X509FederationClient::GetPrivateKey() {
  std::lock_guard<std::mutex> lock(mu_);
  if (Status st = RenewSecurityTokenIfNotValid(); !st.ok()) return st.error();
  // The session private key whose public half went into the last federation request.
  return *supplier_.GetPrivateKey();
}

Result<std::string> X509FederationClient::SecurityTokenText() {
  std::lock_guard<std::mutex> lock(mu_);
  if (Status st = RenewSecurityTokenIfNotValid(); !st.ok()) return st.error();
  return token_->String();
}

// The key id is the security-token prefix followed by the token text; a failure gets the instance
// advice lines added.
Result<std::string> InstancePrincipalKeyProvider::KeyID() {
  auto token = client_->SecurityTokenText();
  if (!token.ok())
    return InstanceError("failed to get security token: " + token.error().Text(), token.error());
  return std::string(vireth::common::utils::kSecurityTokenPrefix) + *token;
}

Result<PrivateKey> InstancePrincipalKeyProvider::PrivateRSAKey() {
  auto key = client_->GetPrivateKey();
  if (!key.ok())
    return InstanceError("failed to get private key: " + key.error().Text(), key.error());
  return key;
}

// The order matters. The base is set first so every address derives from it, then the region is
// read. The leaf is refreshed before the client is built because the tenancy comes from its
// certificate.
Result<std::shared_ptr<InstancePrincipalKeyProvider>> NewInstancePrincipalKeyProvider(
    const AuthFlavour& flavour, MetadataAddresses& addresses, AuthDeps deps) {
  std::string base;
  auto v = Env::Lookup(flavour.base_env);
  if (flavour.base_required) {
    if (!v) return Error("missing " + flavour.base_env + " env var");
    base = *v;
  } else {
    base = v && !v->empty() ? *v : flavour.default_base;
  }
  addresses.SetBase(base);
  const DispatcherModifier modifiers = ModifiersOf(deps);
  // The federation client keeps the dispatcher it was given (or the SDK's
  // default); the metadata reads get their own.
  AuthDeps federation_deps = deps;
  // Only the metadata reads use the modified transport; the unmodified one goes to the federation
  // client, and New applies the same modifiers there.
  auto metadata = modifiers.Modify(TransportOf(deps, flavour));
  if (!metadata.ok()) {
    return InstanceError("failed to modify client: " + metadata.error().Text(), metadata.error());
  }
  deps.transport = std::move(metadata).value();

  // Region, with the fall-back to the version-1 base on a 404.
  std::string url = addresses.region();
  std::optional<Error> last;
  std::string region;
  // Up to three tries, with a one-second sleep after each failure, the last included. A 404 from
  // the configured base's region URL moves the base, and every derived address, to the flavour's
  // v1 base; it moves only once, since later URLs no longer match.
  for (int attempt = 0; attempt < 3; attempt++) {
    MetadataRead r = HttpGet(*deps.transport, url);
    if (!r.error) {
      // The body is resolved through StringToRegion, and its name is kept.
      region = regions::StringToRegion(r.body).name;
      // Cleared so an error is reported only when the last attempt failed.
      last.reset();
      break;
    }
    last = r.error;
    Logf("Error in getting region from url: {}, Status code: {}, Error: {}", url, r.status,
         r.error->Text());
    if (r.status == 404 && url == base + "/instance/region") {
      Logf("Falling back to {}{}", flavour.v1_base, flavour.fallback_suffix);
      addresses.SetBase(flavour.v1_base);
      url = addresses.region();
    }
    deps.clock->Sleep(Context::Background(), std::chrono::seconds(1));
  }
  if (last) {
    // Names the current region URL, which is the v1 one after a fallback.
    Error e = Wrapf("failed to get the region name from " + addresses.region() + ": ", *last);
    Logf("{}\n", e.Text());
    return InstanceError(e.Text(), e);
  }
  auto leaf = std::make_shared<UrlBasedX509CertificateRetriever>(addresses.leaf(), addresses.key(),
                                                                 flavour, deps);
  // The intermediate is first read inside the federation client's renewal, not here.
  auto inter = std::make_shared<UrlBasedX509CertificateRetriever>(addresses.intermediate(), "",
                                                                  flavour, deps);
  if (Status st = leaf->Refresh(); !st.ok()) {
    return InstanceError("failed to refresh the leaf certificate: " + st.error().Text(),
                         st.error());
  }
  // The successful Refresh above stored a certificate; this tenancy is what every later renewal
  // must match.
  const std::string tenancy = TenancyOf(*leaf->GetCertificate());
  auto client = X509FederationClient::New(
      region, tenancy, leaf, std::vector<std::shared_ptr<X509CertificateRetriever>>{inter},
      modifiers, flavour, federation_deps);
  if (!client.ok()) {
    return InstanceError("failed to create federation client: " + client.error().Text(),
                         client.error());
  }
  return std::make_shared<InstancePrincipalKeyProvider>(region, std::move(client).value(), tenancy);
}

Result<keys::AuthConfig> InstancePrincipalConfigurationProvider::AuthType() {
  // No auth record is reported; the generic provider passes such a provider through unchanged.
  return Error("unsupported, keep the interface");
}

Result<std::string> InstancePrincipalConfigurationProvider::Region() {
  // An explicit region wins; otherwise the region read from the metadata service at construction
  // is used.
  if (region_) return *region_;
  Debugf(
      "Region in instance principal configuration provider is nil. Returning federation "
      "clients region: {}",
      key_provider_->RegionForFederationClient());
  return key_provider_->RegionForFederationClient();
}

Result<std::shared_ptr<InstancePrincipalConfigurationProvider>>
NewInstancePrincipalConfigurationProvider(const std::string& region, const AuthFlavour& flavour,
                                          MetadataAddresses& addresses, AuthDeps deps) {
  auto kp = NewInstancePrincipalKeyProvider(flavour, addresses, std::move(deps));
  if (!kp.ok()) {
    return Wrapf("failed to create a new key provider for instance principal: ", kp.error());
  }
  // An empty region argument is stored as none, so Region falls back to the federation client's
  // region.
  return std::make_shared<InstancePrincipalConfigurationProvider>(
      *kp, region.empty() ? std::nullopt : std::optional<std::string>(region));
}

}  // namespace vireth::cloudsdk::common::auth
