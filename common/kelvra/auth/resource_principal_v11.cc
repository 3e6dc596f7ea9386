#include "common/kelvra/auth/resource_principal_v11.h"

#include "common/kelvra/auth/instance_principal.h"

#include <nlohmann/json.hpp>

#include "cloudsdk/common/auth/certificate_helpers.h"
#include "cloudsdk/common/regions/regions.h"
#include "cloudsdk/common/sdk_logger.h"
#include "cloudsdk/common/signer/request.h"
#include "cloudsdk/common/signer/signer.h"
#include "common/build/build.h"
#include "common/http/client.h"
#include "common/osinfo/os_info.h"
#include "common/utils/env.h"
#include "common/utils/format.h"

namespace vireth::common::kelvra::auth {
namespace {

namespace http = vireth::common::http;
namespace sdk = vireth::cloudsdk::common;
using vireth::common::utils::Context;
using vireth::common::utils::Env;
using vireth::common::utils::Ok;
using vireth::common::utils::Status;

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

// A signed POST; a call without answer or with a 401 is sent again, up to
// three attempts, one second apart, since the signing principal renews.
Result<std::string> PostSigned(const cauth::AuthDeps& deps, ckeys::KeyProvider& signer_key,
                               const std::string& url, const std::string& body,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
  auto signer = sdk::signer::DefaultRequestSigner(
      std::shared_ptr<ckeys::KeyProvider>(&signer_key, [](ckeys::KeyProvider*) {}));
  auto transport =
      deps.transport ? deps.transport : std::make_shared<http::Client>(http::ClientOptions{});
  std::optional<Error> last;
  for (int attempt = 0; attempt < 3; attempt++) {
    auto sreq = sdk::signer::Request::New("POST", url);
    if (!sreq.ok()) return sreq.error();
    sreq->SetBody(body);
    sreq->AddHeader("Content-Type", "application/json");
    sreq->AddHeader("Date", vireth::common::utils::FormatHTTPDate(deps.clock->Now()));
    for (const auto& [k, v] : headers) sreq->AddHeader(k, v);
    if (Status st = signer->Sign(*sreq); !st.ok()) return st.error();
    http::Request req;
    req.method = "POST";
    req.url = url;
    for (const auto& [k, v] : sreq->Headers()) req.headers.Set(k, v);
    req.body = std::make_shared<http::StringBody>(body);
    auto resp = transport->Do(Context::Background(), req);
    if (resp.ok() && resp->status >= 200 && resp->status <= 299) return resp->body;
    if (resp.ok()) {
      last =
          Error("Error returned by " + url + ". Http Status Code: " + std::to_string(resp->status) +
                ". Message: " + resp->body);
      if (resp->status != 401) return *last;
    } else {
      last = resp.error();
    }
    deps.clock->Sleep(Context::Background(), std::chrono::seconds(1));
  }
  return *last;
}

}  // namespace

ResourcePrincipalFederationClient::ResourcePrincipalFederationClient(
    std::shared_ptr<cauth::InstancePrincipalConfigurationProvider> instance,
    std::string instance_id, std::string compartment_id, std::string token_host,
    std::string token_path, std::string session_host, cauth::AuthDeps deps)
    : instance_(std::move(instance)),
      tenancy_id_(instance_->key_provider()->TenancyID()),
      instance_id_(std::move(instance_id)),
      compartment_id_(std::move(compartment_id)),
      token_host_(std::move(token_host)),
      token_path_(std::move(token_path)),
      session_host_(std::move(session_host)),
      deps_(std::move(deps)) {}

Result<std::shared_ptr<const cauth::SecurityToken>>
ResourcePrincipalFederationClient::GetSecurityToken() {
  sdk::Debugf("Refreshing instance principal token");
  {
    auto& fed = *instance_->key_provider()->federation_client();
    std::lock_guard<std::mutex> lock(fed.mutex());
    if (Status st = fed.RenewSecurityTokenIfNotValid(); !st.ok()) return st.error();
  }
  sdk::Debugf("Acquiring resource principal token from target service");
  const std::string version = vireth::common::build::DisplayVersion();
  const std::string os_info = vireth::common::osinfo::GetAgentOsInfo();
  nlohmann::json rpt_body = {
      {"certificateBundle", {{"certificateChainPem", ""}, {"certificatePem", ""}}},
      {"version", version},
      {"osInfo", os_info}};
  auto& signer_key = *instance_->key_provider();
  auto rpt = PostSigned(deps_, signer_key, token_host_ + token_path_, rpt_body.dump(),
                        {{"agent-version", version},
                         {"tenant-id", tenancy_id_},
                         {"compartment-id", compartment_id_},
                         {"host-id", instance_id_},
                         {"os-info", os_info}});
  if (!rpt.ok()) return rpt.error();
  nlohmann::json rpt_answer = nlohmann::json::parse(*rpt, nullptr, false);
  auto text = [](const nlohmann::json& j, const char* k) {
    return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>()
                                                              : std::string();
  };
  const std::string rpt_token = text(rpt_answer, "resourcePrincipalToken");
  const std::string spst = text(rpt_answer, "servicePrincipalSessionToken");
  const std::string public_key =
      cauth::SanitizeCertificateString(supplier_.PublicKeyPemRaw().value_or(""));
  sdk::Debugf("Exchanging resource principal token for resource principal session token");
  if (rpt_token.empty() || spst.empty() || public_key.empty()) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return Error(std::string("fail to get rpst due to empty rpt (") + b(rpt_token.empty()) +
                 ") or spst (" + b(spst.empty()) + "), or session public key (" +
                 b(public_key.empty()) + ")");
  }
  nlohmann::json rpst_body = {{"resourcePrincipalToken", rpt_token},
                              {"servicePrincipalSessionToken", spst},
                              {"sessionPublicKey", public_key}};
  auto rpst = PostSigned(deps_, signer_key, session_host_ + "/v1/resourcePrincipalSessionToken",
                         rpst_body.dump(), {});
  if (!rpst.ok()) return rpst.error();
  const std::string token = text(nlohmann::json::parse(*rpst, nullptr, false), "token");
  return cauth::NewPrincipalToken(token, *deps_.clock);
}

Status ResourcePrincipalFederationClient::RenewIfNotValidLocked() {
  if (token_ != nullptr && token_->Valid()) return Ok();
  Status st = [&]() -> Status {
    if (Status s = supplier_.Refresh(); !s.ok()) {
      return Wrapf("failed to refresh session key: ", s.error());
    }
    sdk::Logf("Renewing resource principal security token at: {}\n",
              cauth::TimeOfDay(deps_.clock->Now()));
    auto token = GetSecurityToken();
    token_ = token.ok() ? *token : nullptr;
    if (!token.ok()) return Wrapf("failed to get security token: ", token.error());
    sdk::Logf("Resource principal security token renewed at: {}\n",
              cauth::TimeOfDay(deps_.clock->Now()));
    return Ok();
  }();
  if (!st.ok()) return Wrapf("failed to renew resource prinicipal security token: ", st.error());
  return st;
}

Result<JwtValue> ResourcePrincipalFederationClient::GetClaim(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Status st = RenewIfNotValidLocked(); !st.ok()) return st.error();
  return token_->GetClaim(name);
}

Result<vireth::common::crypto::PrivateKey> ResourcePrincipalFederationClient::GetPrivateKey() {
  std::lock_guard<std::mutex> lock(mu_);
  if (Status st = RenewIfNotValidLocked(); !st.ok()) return st.error();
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
    const std::string& compartment_id, cauth::AuthDeps deps) {
  if (instance == nullptr) {
    return Error(
        "instancePrincipalConfigurationProvider needs to be of type vald Instance Principal "
        "Configuration Provider");
  }
  std::string path;
  auto token_host = HostOf(token_endpoint, &path);
  if (!token_host.ok()) return token_host.error();
  if (path.empty()) path = "/v1/resourcePrincipalSessionToken";
  std::string session_host;
  if (auto rpst = Env::Lookup(kRpRpstEndpoint)) {
    auto h = HostOf(*rpst, nullptr);
    if (!h.ok()) return h.error();
    session_host = *h;
  } else {
    auto region = instance->Region();
    if (!region.ok()) {
      return Error("missing RPST env var and cannot determine region: " + region.error().Text());
    }
    auto& regions = vireth::cloudsdk::common::regions::Regions::Default();
    session_host =
        "https://" +
        regions.Endpoint(vireth::cloudsdk::common::regions::StringToRegion(*region), "auth");
  }
  auto client = std::make_shared<ResourcePrincipalFederationClient>(
      instance, resource_id, compartment_id, *token_host, path, session_host, deps);
  return std::shared_ptr<ConfigurationProviderWithClaimAccess>(
      std::make_shared<ResourcePrincipalConfigurationProviderV1>(std::move(client), instance));
}

Result<std::shared_ptr<ConfigurationProviderWithClaimAccess>>
ResourcePrincipalConfigurationProviderV1For(const std::string& token_endpoint,
                                            const std::string& resource_id,
                                            const std::string& compartment_id,
                                            cauth::AuthDeps deps) {
  auto instance = cauth::NewInstancePrincipalConfigurationProvider("", cauth::AgentFlavour(),
                                                                   cauth::AgentAddresses(), deps);
  if (!instance.ok()) return instance.error();
  return ResourcePrincipalConfigurationProviderForInstance(*instance, token_endpoint, resource_id,
                                                           compartment_id, deps);
}

}  // namespace vireth::common::kelvra::auth
