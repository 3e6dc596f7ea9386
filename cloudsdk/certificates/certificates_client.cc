#include "cloudsdk/certificates/certificates_client.h"

#include <nlohmann/json.hpp>

#include "cloudsdk/common/auth/generic_provider.h"
#include "cloudsdk/common/binding.h"
#include "cloudsdk/common/circuitbreaker/sdk_circuit_breaker.h"
#include "cloudsdk/common/regions/regions.h"

namespace vireth::cloudsdk::certificates {

namespace cb = common::circuitbreaker;
using vireth::common::utils::Context;
using vireth::common::utils::Error;
using vireth::common::utils::Result;

namespace {

constexpr common::client::ServiceInfo kService{kServiceName, kReferenceBase};
constexpr const char* kEndpointTemplate =
    "https://certificates.{region}.kelvra.{secondLevelDomain}";

template <typename Resp, typename Req>
Outcome<Resp> Run(const common::client::BaseClient& base, const Context& ctx,
                  const common::OperationDesc& op, Req request) {
  auto out =
      common::client::InvokeOperation<Req, Resp>(base, ctx, kService, op, std::move(request));
  if (!out.error) return out;
  // A failure keeps only the answer and its request id.
  Outcome<Resp> failed;
  failed.error = std::move(out.error);
  if (const auto& raw = out.response.RawResponse) {
    failed.response.RawResponse = raw;
    failed.response.VskRequestId = raw->headers.Get("vsk-request-id").value_or("");
  }
  return failed;
}

Result<std::string> MarshalVariant(const common::RecordDesc& desc, const void* record) {
  std::string out = "{" + nlohmann::json(std::string(desc.discriminator_key)).dump() + ":" +
                    nlohmann::json(std::string(desc.discriminator_value)).dump();
  for (const auto& f : desc.fields) {
    if (f.key.empty() || f.bind != common::Bind::kNone) continue;
    auto v = common::EncodeJsonValue(f.type, f.slot(const_cast<void*>(record)));
    if (!v.ok()) return v.error();
    out += "," + nlohmann::json(std::string(f.key)).dump() + ":" + *v;
  }
  return out + "}";
}

template <typename T>
const T* As(const common::PolyValue& v) {
  return v.As<T>();
}

}  // namespace

void CertificatesClient::SetRegion(const std::string& region) {
  auto r = common::regions::StringToRegion(region);
  base.host =
      common::regions::Regions::Default().EndpointForTemplate(r, "certificates", kEndpointTemplate);
}

Result<CertificatesClient> NewCertificatesClientWithConfigurationProvider(
    std::shared_ptr<common::keys::ConfigurationProvider> provider) {
  if (!common::regions::CheckForEnabledServices("certificates")) {
    return Error(
        "the Developer Tool configuration disabled this service, this behavior is controlled by "
        "KelvraSdkEnabledServicesMap variables. Please check if your local "
        "developer-tool-configuration.json file configured the service you're targeting or "
        "contact the cloud provider on the availability of this service");
  }
  auto generic = common::auth::GetGenericConfigurationProvider(std::move(provider));
  if (!generic.ok()) return generic.error();
  auto base = common::client::NewClientWithConfig(generic.value());
  if (!base.ok()) return base.error();
  CertificatesClient client;
  client.base = std::move(base).value();
  client.base.configuration.circuit_breaker =
      cb::NewCircuitBreaker(cb::DefaultCircuitBreakerSettingWithServiceName("Certificates"));
  common::client::ConfigCircuitBreakerFromEnvVar(client.base);
  if (auto global = cb::GlobalCircuitBreakerSetting()) {
    client.base.configuration.circuit_breaker = cb::NewCircuitBreaker(*global);
  }
  client.base.base_path = "20210224";
  if (auto ok = common::keys::IsConfigurationProviderValid(*generic.value()); !ok.ok()) {
    return ok.error();
  }
  client.SetRegion(generic.value()->Region().value_or(""));
  if (client.base.host.empty()) {
    return Error(
        "invalid region or Host. Endpoint cannot be constructed without endpointServiceName or "
        "serviceEndpointTemplate for a dotted region");
  }
  client.config_ = generic.value();
  return client;
}

Outcome<GetCaBundleResponse> CertificatesClient::GetCaBundle(const Context& ctx,
                                                             GetCaBundleRequest request) const {
  return Run<GetCaBundleResponse>(base, ctx, kGetCaBundleOp, std::move(request));
}

Outcome<GetCertificateAuthorityBundleResponse> CertificatesClient::GetCertificateAuthorityBundle(
    const Context& ctx, GetCertificateAuthorityBundleRequest request) const {
  return Run<GetCertificateAuthorityBundleResponse>(base, ctx, kGetCertificateAuthorityBundleOp,
                                                    std::move(request));
}

Outcome<GetCertificateBundleResponse> CertificatesClient::GetCertificateBundle(
    const Context& ctx, GetCertificateBundleRequest request) const {
  return Run<GetCertificateBundleResponse>(base, ctx, kGetCertificateBundleOp, std::move(request));
}

Outcome<ListCertificateAuthorityBundleVersionsResponse>
CertificatesClient::ListCertificateAuthorityBundleVersions(
    const Context& ctx, ListCertificateAuthorityBundleVersionsRequest request) const {
  return Run<ListCertificateAuthorityBundleVersionsResponse>(
      base, ctx, kListCertificateAuthorityBundleVersionsOp, std::move(request));
}

Outcome<ListCertificateBundleVersionsResponse> CertificatesClient::ListCertificateBundleVersions(
    const Context& ctx, ListCertificateBundleVersionsRequest request) const {
  return Run<ListCertificateBundleVersionsResponse>(base, ctx, kListCertificateBundleVersionsOp,
                                                    std::move(request));
}

Result<std::string> MarshalJSON(const CertificateBundlePublicOnly& bundle) {
  return MarshalVariant(CertificateBundlePublicOnly::Descriptor(), &bundle);
}

Result<std::string> MarshalJSON(const CertificateBundleWithPrivateKey& bundle) {
  return MarshalVariant(CertificateBundleWithPrivateKey::Descriptor(), &bundle);
}

std::optional<std::string> BundleCertificatePem(const common::PolyValue& bundle) {
  if (auto* p = As<CertificateBundlePublicOnly>(bundle)) return p->CertificatePem;
  if (auto* p = As<CertificateBundleWithPrivateKey>(bundle)) return p->CertificatePem;
  if (auto* p = As<CertificateBundle>(bundle)) return p->CertificatePem;
  return std::nullopt;
}

std::optional<std::string> BundleCertChainPem(const common::PolyValue& bundle) {
  if (auto* p = As<CertificateBundlePublicOnly>(bundle)) return p->CertChainPem;
  if (auto* p = As<CertificateBundleWithPrivateKey>(bundle)) return p->CertChainPem;
  if (auto* p = As<CertificateBundle>(bundle)) return p->CertChainPem;
  return std::nullopt;
}

}  // namespace vireth::cloudsdk::certificates
