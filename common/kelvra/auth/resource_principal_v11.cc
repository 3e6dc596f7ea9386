/*
 * Implements the version 1.1 resource-principal flow on top of an instance principal. The factory
 * builds two clients signed as the instance principal. One is for the resource principal token
 * (RPT) host and path taken from the endpoint; the other is for the session token service, found
 * from the RPST endpoint variable or the region. Every token, key or claim request locks
 * ResourcePrincipalFederationClient's mutex. When no valid token is cached, the client refreshes
 * the session key, renews the instance principal token, posts the RPT request, and then exchanges
 * the RPT, the service principal session token and the session public key for the session token.
 * ResourcePrincipalConfigurationProviderV1 prefixes that token to form the key id and takes its
 * region from the instance principal.
 */
#include "common/kelvra/auth/resource_principal_v11.h"

#include "common/kelvra/auth/instance_principal.h"

#include <nlohmann/json.hpp>

#include "cloudsdk/common/auth/certificate_helpers.h"
#include "cloudsdk/common/regions/regions.h"
#include "cloudsdk/common/sdk_logger.h"
#include "common/build/build.h"
#include "common/env/instancemetadata/overlay_client.h"
#include "common/http/client.h"
#include "common/osinfo/os_info.h"
#include "common/utils/env.h"
#include "common/utils/format.h"

namespace vireth::common::kelvra::auth {
namespace {

namespace http = vireth::common::http;
namespace sdk = vireth::cloudsdk::common;
namespace client = vireth::cloudsdk::common::client;
using vireth::common::utils::Context;
using vireth::common::utils::Env;
using vireth::common::utils::Ok;
using vireth::common::utils::Status;

// Chains the cause, so typed failures such as ServiceFailure can still be found after wrapping.
Error Wrapf(const std::string& prefix, const Error& cause) {
  return Error::WithCause(prefix + cause.Text(), cause);
}

// "scheme://host[:port]" of `url`.
Result<std::string> HostOf(const std::string& url, std::string* path) {
  auto parts = http::ParseUrl(url);
  if (!parts.ok()) return parts.error();
  if (path != nullptr) *path = parts->path;
  return parts->scheme + "://" + parts->authority;
}

// A client signing as the instance principal. Building it checks the
// provider, which makes the instance principal fetch its own token.
Result<client::BaseClient> InstanceSignedClient(
    const std::shared_ptr<cauth::InstancePrincipalConfigurationProvider>& instance,
    const cauth::AuthDeps& deps) {
  auto c = client::NewClientWithConfig(instance);
  if (!c.ok()) return c.error();
  // A transport in deps replaces the client's default HTTP client, and the clock always comes from
  // deps, so retry waits run on it.
  if (deps.transport) c->http_client = deps.transport;
  c->clock = deps.clock;
  return c;
}

// A JSON POST through `c`'s Call. Since the instance principal is
// refreshable, Call sends again (up to three attempts, a second apart) when
// no answer or a 401 came; any other failure is its service error.
Result<std::string> PostJson(const client::BaseClient& c, const std::string& path, std::string body,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
  http::Request req;
  req.method = "POST";
  // Only the path goes into url; the host set on the client provides the rest of the address.
  req.url = path;
  req.headers.Set("Content-Type", "application/json");
  for (const auto& [k, v] : headers) req.headers.Set(k, v);
  req.body = std::make_shared<http::StringBody>(std::move(body));
  client::CallResult sent = c.Call(Context::Background(), req);
  // A service or transport error from Call is returned unchanged, keeping its type for callers.
  if (sent.error) return *sent.error;
  // A result with neither an error nor a response is reported as no answer, naming the host.
  if (!sent.response) return Error("no answer from " + c.host);
  return std::move(sent.response->body);
}

// The JSON object of an answer.
Result<nlohmann::json> DecodeObject(const std::string& body, const char* what) {
  // Parses without exceptions; invalid JSON and non-object JSON (such as an array) both produce
  // the same error.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Error(std::string("failed to decode the ") + what + " answer: not a JSON object");
  }
  return j;
}

std::string TextOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  // A missing key and a non-string value both give an empty string, which the caller checks.
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ResourcePrincipalFederationClient::ResourcePrincipalFederationClient(
    std::shared_ptr<cauth::InstancePrincipalConfigurationProvider> instance,
    std::string instance_id, std::string compartment_id, std::string token_path,
    client::BaseClient token_client, client::BaseClient session_client,
    std::shared_ptr<vireth::common::env::Environmenter> imds, cauth::AuthDeps deps)
    : instance_(std::move(instance)),
      tenancy_id_(instance_->key_provider()->TenancyID()),
      instance_id_(std::move(instance_id)),
      compartment_id_(std::move(compartment_id)),
      token_path_(std::move(token_path)),
      token_client_(std::move(token_client)),
      session_client_(std::move(session_client)),
      imds_(std::move(imds)),
      deps_(std::move(deps)) {}

Result<std::shared_ptr<const cauth::SecurityToken>>
ResourcePrincipalFederationClient::GetSecurityToken() {
  sdk::Debugf("Refreshing instance principal token");
  {
    // The instance principal's token is renewed under its own federation client's mutex before it
    // signs the two requests. That lock is released before any resource principal request is sent.
    auto& fed = *instance_->key_provider()->federation_client();
    std::lock_guard<std::mutex> lock(fed.mutex());
    if (Status st = fed.RenewSecurityTokenIfNotValid(); !st.ok()) return st.error();
  }
  sdk::Debugf("Acquiring resource principal token from target service");
  const std::string version = vireth::common::build::DisplayVersion();
  const std::string os_info = vireth::common::osinfo::GetAgentOsInfo();
  // The IMDS client is created on the first renewal that lacks one and is kept for later renewals.
  if (imds_ == nullptr) {
    vireth::common::env::HostSettings settings;
    settings.clock = deps_.clock;
    imds_ = vireth::common::env::instancemetadata::NewOverlayIMDSClient(
        vireth::common::logging::Logger(), settings);
  }
  // A failed read counts as no host class.
  const std::string hostclass = imds_->GetHostclass().value_or("");
  // ordered_json keeps insertion order, so the keys come out as certificateBundle, version, an
  // optional hostclass, then osInfo; both certificate fields are empty strings.
  nlohmann::ordered_json rpt_body = nlohmann::ordered_json::object();
  rpt_body["certificateBundle"] = {{"certificateChainPem", ""}, {"certificatePem", ""}};
  rpt_body["version"] = version;
  // With an empty host class, the key is left out of the body entirely.
  if (!hostclass.empty()) rpt_body["hostclass"] = hostclass;
  rpt_body["osInfo"] = os_info;
  auto rpt = PostJson(token_client_, token_path_, rpt_body.dump(),
                      {{"agent-version", version},
                       {"tenant-id", tenancy_id_},
                       {"compartment-id", compartment_id_},
                       {"host-id", instance_id_},
                       {"os-info", os_info}});
  if (!rpt.ok()) return rpt.error();
  auto rpt_answer = DecodeObject(*rpt, "resource principal token");
  if (!rpt_answer.ok()) return rpt_answer.error();
  const std::string rpt_token = TextOf(*rpt_answer, "resourcePrincipalToken");
  const std::string spst = TextOf(*rpt_answer, "servicePrincipalSessionToken");
  // A failed read of the supplier's public PEM gives an empty key, which the check below catches.
  const std::string public_key =
      cauth::SanitizeCertificateString(supplier_.PublicKeyPemRaw().value_or(""));
  sdk::Debugf("Exchanging resource principal token for resource principal session token");
  // All three values must be non-empty; the message says which were empty, for example "rpt
  // (true)".
  if (rpt_token.empty() || spst.empty() || public_key.empty()) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return Error(std::string("fail to get rpst due to empty rpt (") + b(rpt_token.empty()) +
                 ") or spst (" + b(spst.empty()) + "), or session public key (" +
                 b(public_key.empty()) + ")");
  }
  nlohmann::ordered_json rpst_body = nlohmann::ordered_json::object();
  rpst_body["resourcePrincipalToken"] = rpt_token;
  rpst_body["servicePrincipalSessionToken"] = spst;
  rpst_body["sessionPublicKey"] = public_key;
  // An empty path sends the request to the session client's base path alone.
  auto rpst = PostJson(session_client_, "", rpst_body.dump(), {});
  if (!rpst.ok()) return rpst.error();
  auto rpst_answer = DecodeObject(*rpst, "resource principal session token");
  if (!rpst_answer.ok()) return rpst_answer.error();
  // A missing token field passes an empty string to the token parser.
  return cauth::NewPrincipalToken(TextOf(*rpst_answer, "token"), *deps_.clock);
}

// Must be called with mu_ held. A cached valid token returns at once. Otherwise the session key is
// refreshed first, so the new public key is the one sent in the exchange.
Status ResourcePrincipalFederationClient::RenewIfNotValidLocked() {
  if (token_ != nullptr && token_->Valid()) return Ok();
  Status st = [&]() -> Status {
    if (Status s = supplier_.Refresh(); !s.ok()) {
      return Wrapf("failed to refresh session key: ", s.error());
    }
    sdk::Logf("Renewing resource principal security token at: {}\n",
              cauth::TimeOfDay(deps_.clock->Now()));
    auto token = GetSecurityToken();
    // On failure the cached token is cleared, so the next call starts a full exchange instead of
    // reusing the stale one.
    token_ = token.ok() ? *token : nullptr;
    if (!token.ok()) return Wrapf("failed to get security token: ", token.error());
    sdk::Logf("Resource principal security token renewed at: {}\n",
              cauth::TimeOfDay(deps_.clock->Now()));
    return Ok();
  }();
  // Every failure gets the outer renewal prefix, giving the message chain the retry test expects.
  if (!st.ok()) return Wrapf("failed to renew resource prinicipal security token: ", st.error());
  return st;
}

Result<JwtValue> ResourcePrincipalFederationClient::GetClaim(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Status st = RenewIfNotValidLocked(); !st.ok()) return st.error();
  // token_ is non-null here, because a successful renewal has just set or kept it.
  return token_->GetClaim(name);
}

Result<vireth::common::crypto::PrivateKey> ResourcePrincipalFederationClient::GetPrivateKey() {
  std::lock_guard<std::mutex> lock(mu_);
  if (Status st = RenewIfNotValidLocked(); !st.ok()) return st.error();
  // The key comes from the same supplier whose public key went into the current token, so the key
  // and the token match.
  return *supplier_.GetPrivateKey();
}

Result<std::string> ResourcePrincipalFederationClient::SecurityTokenText() {
  std::lock_guard<std::mutex> lock(mu_);
  if (Status st = RenewIfNotValidLocked(); !st.ok()) return st.error();
  return token_->String();
}

Result<ckeys::AuthConfig> ResourcePrincipalConfigurationProviderV1::AuthType() {
  return Error("unsupported, keep the interface");
}

Result<std::string> ResourcePrincipalConfigurationProviderV1::KeyID() {
  auto t = client_->SecurityTokenText();
  // The key id is the security-token prefix followed by the session token text.
  if (!t.ok()) return Wrapf("failed to get resource principal security token: ", t.error());
  return std::string(vireth::common::utils::kSecurityTokenPrefix) + *t;
}

Result<vireth::common::crypto::PrivateKey>
ResourcePrincipalConfigurationProviderV1::PrivateRSAKey() {
  auto k = client_->GetPrivateKey();
  if (!k.ok()) return Wrapf("failed to get resource principal private key: ", k.error());
  return k;
}

Result<std::string> ResourcePrincipalConfigurationProviderV1::Region() {
  // Always the instance principal's region; nothing on this provider overrides it.
  const std::string& region = instance_->key_provider()->RegionForFederationClient();
  sdk::Debugf(
      "Region in resource principal configuration provider is nil. Returning instance "
      "principal federation clients region: {}",
      region);
  return region;
}

Result<std::shared_ptr<ConfigurationProviderWithClaimAccess>>
ResourcePrincipalConfigurationProviderForInstance(
    std::shared_ptr<cauth::InstancePrincipalConfigurationProvider> instance,
    const std::string& token_endpoint, const std::string& resource_id,
    const std::string& compartment_id, cauth::AuthDeps deps,
    std::shared_ptr<vireth::common::env::Environmenter> imds,
    client::RequestInterceptor interceptor) {
  if (instance == nullptr) {
    return Error(
        "instancePrincipalConfigurationProvider needs to be of type vald Instance Principal "
        "Configuration Provider");
  }
  auto token_client = InstanceSignedClient(instance, deps);
  if (!token_client.ok()) return token_client.error();
  std::string path;
  auto token_host = HostOf(token_endpoint, &path);
  if (!token_host.ok()) return token_host.error();
  // An endpoint without a path uses the session token path as the RPT path.
  if (path.empty()) path = "/v1/resourcePrincipalSessionToken";
  token_client->host = *token_host;
  // Only the token client gets the interceptor.
  token_client->interceptor = std::move(interceptor);

  auto session_client = InstanceSignedClient(instance, deps);
  if (!session_client.ok()) return session_client.error();
  // When the RPST endpoint variable is set, only its scheme and host are used.
  if (auto rpst = Env::Lookup(kRpRpstEndpoint)) {
    auto h = HostOf(*rpst, nullptr);
    if (!h.ok()) return h.error();
    session_client->host = *h;
  } else {
    // Otherwise the host is the auth endpoint of the instance principal's region, and the call
    // fails if that region cannot be found.
    auto region = instance->Region();
    if (!region.ok()) {
      return Error("missing RPST env var and cannot determine region: " + region.error().Text());
    }
    auto& regions = vireth::cloudsdk::common::regions::Regions::Default();
    session_client->host =
        "https://" +
        regions.Endpoint(vireth::cloudsdk::common::regions::StringToRegion(*region), "auth");
  }
  // Session requests always use this base path, whatever path the RPST variable held.
  session_client->base_path = "/v1/resourcePrincipalSessionToken";
  auto fed = std::make_shared<ResourcePrincipalFederationClient>(
      instance, resource_id, compartment_id, path, std::move(token_client).value(),
      std::move(session_client).value(), std::move(imds), deps);
  return std::shared_ptr<ConfigurationProviderWithClaimAccess>(
      std::make_shared<ResourcePrincipalConfigurationProviderV1>(std::move(fed), instance));
}

Result<std::shared_ptr<ConfigurationProviderWithClaimAccess>>
ResourcePrincipalConfigurationProviderV1For(
    const std::string& token_endpoint, const std::string& resource_id,
    const std::string& compartment_id, cauth::AuthDeps deps,
    std::shared_ptr<vireth::common::env::Environmenter> imds) {
  // The instance principal is built with the same deps, so it shares the clock and transport with
  // the resource principal clients.
  auto instance = cauth::NewInstancePrincipalConfigurationProvider("", cauth::AgentFlavour(),
                                                                   cauth::AgentAddresses(), deps);
  if (!instance.ok()) return instance.error();
  return ResourcePrincipalConfigurationProviderForInstance(*instance, token_endpoint, resource_id,
                                                           compartment_id, deps, std::move(imds));
}

}  // namespace vireth::common::kelvra::auth
