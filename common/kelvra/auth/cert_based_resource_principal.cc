/*
 * Implements a certificate-based resource principal in two parts. A signing provider uses the
 * secret store's key with an empty key id. A principal provider posts the agent's certificate
 * bundle, version, OS info and a fresh session public key to the token service and keeps the token
 * it gets back. The factory builds the token client from the environment's endpoint and region.
 * KeyID and PrivateRSAKey take the mutex and renew when the token is absent or invalid, so the
 * token and session key they return come from the same renewal.
 */
#include "common/kelvra/auth/cert_based_resource_principal.h"

#include <nlohmann/json.hpp>

#include "cloudsdk/common/auth/certificate_helpers.h"
#include "cloudsdk/common/regions/regions.h"
#include "cloudsdk/common/sdk_logger.h"
#include "cloudsdk/common/signer/signer.h"
#include "common/build/build.h"
#include "common/http/client.h"
#include "common/osinfo/os_info.h"
#include "common/utils/format.h"

namespace vireth::common::kelvra::auth {

namespace http = vireth::common::http;
namespace sdk = vireth::cloudsdk::common;
using utils::Error;
using utils::Result;
using utils::Status;

namespace {

// Prepends prefix to the cause's text and keeps the cause attached, so callers can still find
// typed failures, such as the SDK's service error, through the chain.
Error Wrapf(const std::string& prefix, const Error& cause) {
  return Error::WithCause(prefix + cause.Text(), cause);
}

// An empty build version is sent as "SNAPSHOT".
std::string BuildVersion() {
  std::string v(build::version);
  return v.empty() ? "SNAPSHOT" : v;
}

// Formats HH:MM:SS.mmm in local time for the renewal log lines; a negative millisecond remainder
// is lifted by 1000, e.g. -250 becomes 750.
std::string LocalClock(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms < 0 ? ms + 1000 : ms));
  return buf;
}

}  // namespace

// Fails when the secret store has no key; building the token client calls this, so a missing key
// fails the factory.
Result<crypto::PrivateKey> CertBasedResourceConfigurationProvider::PrivateRSAKey() {
  auto key = secrets_->GetKey();
  if (!key.has_value())
    return Error("the rsa private key retrieved from the secret provider is nil");
  return *key;
}

Result<std::shared_ptr<CertBasedResourcePrincipalConfigurationProvider>>
NewCertBasedResourcePrincipalConfigurationProvider(std::shared_ptr<cert::SecretProvider> secrets,
                                                   const config::AuthConfig& auth,
                                                   std::shared_ptr<env::Environmenter> environment,
                                                   const sdk::auth::AuthDeps& deps) {
  // Built with new because the constructor is private, which make_shared cannot reach.
  std::shared_ptr<CertBasedResourcePrincipalConfigurationProvider> p(
      new CertBasedResourcePrincipalConfigurationProvider());
  p->secrets_ = secrets;
  // The signing provider shares the same secret store, so later changes to the stored key or
  // certificate reach later requests.
  p->resource_provider_ =
      std::make_shared<CertBasedResourceConfigurationProvider>(secrets, environment);
  p->deps_ = deps;
  // Building the client checks the provider: no region or no key fails here.
  auto token_client = sdk::client::NewClientWithConfig(p->resource_provider_);
  if (!token_client.ok()) return token_client.error();
  auto endpoint = environment->ResolveEndpoint(auth.RpTokenEndpoint);
  if (!endpoint.ok()) return endpoint.error();
  auto url = http::ParseUrl(endpoint.value());
  if (!url.ok()) return url.error();
  // Any path of the endpoint is dropped.
  token_client->host = url->scheme + "://" + url->authority;
  token_client->base_path = kCertBasedRpstBasePath;
  if (deps.transport) token_client->http_client = deps.transport;
  token_client->clock = deps.clock;
  p->token_client_ = std::move(token_client).value();
  // A region the environment cannot give fails creation; the stored name is the one StringToRegion
  // maps it to.
  auto region = environment->GetRegion();
  if (!region.ok()) {
    return Error("missing RPST env var and cannot determine region: " + region.error().Text());
  }
  p->region_ = sdk::regions::StringToRegion(region.value()).name;
  // Missing compartment, host or tenant ids become empty strings and are still sent as empty
  // headers.
  p->compartment_id_ = environment->GetCompartmentId().value_or("");
  p->host_id_ = environment->GetHostId().value_or("");
  p->tenant_id_ = environment->GetTenantId().value_or("");
  return p;
}

Result<std::string>
CertBasedResourcePrincipalConfigurationProvider::GetResourceSessionPrincipalToken() {
  std::string cert = secrets_->GetCert();
  std::string chain = secrets_->GetCertChain();
  // Both PEMs are checked before any request, so an empty chain fails without contacting the
  // service.
  if (cert.empty() || chain.empty()) return Error("the certBundle couldn't be empty");
  // ordered_json keeps insertion order: certificateBundle, version, publicKey, osInfo.
  nlohmann::ordered_json body;
  body["certificateBundle"] = {{"certificateChainPem", chain}, {"certificatePem", cert}};
  body["version"] = BuildVersion();
  // RenewIfNotValid refreshes the session key just before this call, so the token is issued for
  // that key; the key is included only when present.
  std::string pub =
      sdk::auth::SanitizeCertificateString(session_keys_.PublicKeyPemRaw().value_or(""));
  if (!pub.empty()) body["publicKey"] = pub;
  body["osInfo"] = osinfo::GetAgentOsInfo();
  std::string text = body.dump();

  // Signed with the agent's own key under an empty key id. The provider is
  // not refreshable, so Call sends the request once.
  sdk::client::BaseClient c = token_client_;
  // Setting the signer on a copy leaves token_client_ itself unchanged.
  c.signer = sdk::signer::DefaultRequestSigner(resource_provider_);
  http::Request req;
  req.method = "POST";
  req.url = "";  // host plus the base path
  req.headers.Set("Content-Type", "application/json");
  const std::pair<std::string, std::string> headers[] = {{"agent-version", BuildVersion()},
                                                         {"tenant-id", tenant_id_},
                                                         {"compartment-id", compartment_id_},
                                                         {"host-id", host_id_},
                                                         {"os-info", osinfo::GetAgentOsInfo()}};
  for (const auto& [k, v] : headers) req.headers.Set(k, v);
  req.body = std::make_shared<http::StringBody>(std::move(text));
  sdk::client::CallResult sent = c.Call(utils::Context::Background(), req);
  // Transport and service failures, such as a 401, are returned as the SDK's error;
  // RenewIfNotValid adds the prefixes.
  if (sent.error) return *sent.error;
  if (!sent.response) return Error("no answer from the token service");
  // Parsed without exceptions; a body that is not a JSON object fails, while an object lacking a
  // string resourcePrincipalSessionToken yields empty text, which is passed on to
  // NewPrincipalToken.
  nlohmann::json answer = nlohmann::json::parse(sent.response->body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    return Error("failed to decode the resource principal session token answer");
  }
  auto it = answer.find("resourcePrincipalSessionToken");
  if (it == answer.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

// A token is only set after a successful Refresh and parse, so any failure leaves no valid token
// and the next call tries again; errors gain three prefixes along the way.
Status CertBasedResourcePrincipalConfigurationProvider::RenewIfNotValid() {
  if (token_ && token_->Valid()) return utils::Ok();
  auto renew = [&]() -> Status {
    if (Status s = session_keys_.Refresh(); !s.ok()) {
      return Wrapf("failed to refresh session key: ", s.error());
    }
    sdk::Logf("Renewing resource principal security token at: {}\n",
              LocalClock(deps_.clock->Now()));
    sdk::Debugf("Acquiring resource principal session token from target service");
    token_.reset();
    auto text = GetResourceSessionPrincipalToken();
    if (!text.ok()) return Wrapf("failed to get security token: ", text.error());
    auto token = sdk::auth::NewPrincipalToken(text.value(), *deps_.clock);
    if (!token.ok()) return Wrapf("failed to get security token: ", token.error());
    token_ = token.value();
    sdk::Logf("Resource principal security token renewed at: {}\n", LocalClock(deps_.clock->Now()));
    return utils::Ok();
  };
  if (Status s = renew(); !s.ok()) {
    return Wrapf("failed to renew resource prinicipal security token: ", s.error());
  }
  return utils::Ok();
}

// Always fails; no auth type can be read from this provider.
Result<sdk::keys::AuthConfig> CertBasedResourcePrincipalConfigurationProvider::AuthType() {
  return Error("unsupported, keep the interface");
}

Result<std::string> CertBasedResourcePrincipalConfigurationProvider::KeyID() {
  // Holding mu_ across the renewal makes concurrent first callers share one token request.
  std::lock_guard<std::mutex> lock(mu_);
  if (Status s = RenewIfNotValid(); !s.ok()) {
    return Wrapf("failed to get resource principal security token: ", s.error());
  }
  return "ST$" + token_->String();
}

Result<crypto::PrivateKey> CertBasedResourcePrincipalConfigurationProvider::PrivateRSAKey() {
  std::lock_guard<std::mutex> lock(mu_);
  if (Status s = RenewIfNotValid(); !s.ok()) {
    return Wrapf("failed to get resource principal private key: ", s.error());
  }
  // This is the session key renewed with the token, not the secret store's key; a set token
  // implies an earlier successful Refresh, so the supplier holds a key.
  return *session_keys_.GetPrivateKey();
}

// Not guarded by mu_, because region_ is written only by the factory.
Result<std::string> CertBasedResourcePrincipalConfigurationProvider::Region() {
  if (region_.empty()) return Error("region in resource principal configuration provider is nil");
  return region_;
}

}  // namespace vireth::common::kelvra::auth
