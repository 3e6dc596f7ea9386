/*
 * Implements the substrate Environmenter. Its identity fields come from one InstanceMetadata
 * record, read from a local metadata file or, failing that, fetched from the substrate metadata
 * service, and kept in a time-limited cache. Field getters go through GetSubstrateMetadata, which
 * returns the fresh cached record or calls RefreshMetadata. The tenant instead comes from the
 * certificate file on every call. The constructor does the first metadata read itself to set the
 * proxy environment, so settings and transport are needed before it finishes.
 */
#include "common/env/instancemetadata/substrate_client.h"

#include <fmt/format.h>

#include <cctype>

#include "certutil/certutil.h"
#include "common/env/endpoint.h"
#include "common/env/instancemetadata/metadata_json.h"
#include "common/env/proxy_env.h"
#include "common/utils/context.h"
#include "common/utils/format.h"

namespace vireth::common::env::instancemetadata {

using logging::Err;
using logging::String;
using utils::Error;
using utils::Result;

SubstrateIMDSClient::SubstrateIMDSClient(logging::Logger log, HostSettings settings)
    : log_(std::move(log)), settings_(std::move(settings)) {
  // Must be set before the metadata read below, because a missing file sends that read to the
  // service through this transport.
  transport_ = settings_.Transport();
  // This first read fills the cache, so getters called soon after construction are served from it.
  auto md = GetSubstrateMetadata();
  // A metadata failure or a proxy setup failure ends in the same single warning, and construction
  // still succeeds.
  utils::Status st = md.ok() ? SetSubstrateProxyEnv(**md, settings_.build_suffix, log_)
                             : utils::Status(md.error());
  if (!st.ok()) log_.Warn("could not load proxy env", {Err(st.error())});
}

SubstrateIMDSClient& SubstrateIMDSClient::WithRoundTripper(
    std::shared_ptr<http::Transport> transport) {
  std::lock_guard<std::mutex> lock(mu_);
  // A null transport is ignored; the read done during construction has already used the transport
  // from settings.
  if (transport) transport_ = std::move(transport);
  return *this;
}

Result<substrate::InstanceMetadata> SubstrateIMDSClient::GetMetadataFromFile() {
  // A read or decode failure is returned so RefreshMetadata can fall back to the service.
  auto data = settings_.FileIo().AbsReadFile(settings_.substrate_metadata_file);
  if (!data.ok()) return data.error();
  return DecodeSubstrateMetadata(*data);
}

Result<substrate::InstanceMetadata> SubstrateIMDSClient::GetMetadata() {
  http::Request req;
  req.method = "GET";
  // The substrate endpoint gets no Authorization header, unlike the overlay client's second
  // endpoint.
  req.url = MetadataSubstrateEndpoint() + "/instance";
  req.timeout = settings_.request_timeout;
  if (auto parts = http::ParseUrl(req.url); !parts.ok()) {
    return Error::WithCause(fmt::format("failed to create substrate IMDS request: {} for {}",
                                        parts.error().Text(), req.url),
                            parts.error());
  }
  std::shared_ptr<http::Transport> transport;
  {
    // The shared_ptr is copied under the lock, so the request runs without holding mu_.
    std::lock_guard<std::mutex> lock(mu_);
    transport = transport_;
  }
  auto resp = transport->Do(utils::Context::Background(), req);
  // Holds a transport error or a non-200 status, e.g. 404 becomes "failed to get
  // \"<url>/instance\": unexpected status 404".
  std::optional<Error> failure;
  if (!resp.ok()) {
    failure = Error::WithCause(
        fmt::format("failed to get {}: {}", utils::Quote(req.url), resp.error().Text()),
        resp.error());
  } else if (resp->status != 200) {
    // Any other answer leaves the host without a record, which is a failure
    // to get one, not an empty success.
    failure = Error(
        fmt::format("failed to get {}: unexpected status {}", utils::Quote(req.url), resp->status));
  }
  if (failure) {
    log_.Error("unable to get instance metadata from instance metadata service",
               {String("instance_metadata_endpoint", req.url), Err(*failure)});
    return *failure;
  }
  // A decode error is returned without logging here.
  return DecodeSubstrateMetadata(resp->body);
}

utils::Status SubstrateIMDSClient::RefreshMetadata() {
  // The file always takes precedence; the service is asked only when the file cannot be read or
  // decoded.
  auto from_file = GetMetadataFromFile();
  if (from_file.ok()) {
    cache_.Store(std::move(from_file).value());
    return utils::Ok();
  }
  // A file failure is logged at error level even when the service then succeeds.
  log_.Error("unable to get instance metadata from file",
             {String("filename", settings_.substrate_metadata_file), Err(from_file.error())});
  auto from_service = GetMetadata();
  // A failed service fetch leaves the cache untouched, so the next call tries again.
  if (!from_service.ok()) return from_service.error();
  cache_.Store(std::move(from_service).value());
  return utils::Ok();
}

Result<std::shared_ptr<const substrate::InstanceMetadata>>
SubstrateIMDSClient::GetSubstrateMetadata() {
  if (auto fresh = cache_.Fresh()) return fresh;
  if (auto st = RefreshMetadata(); !st.ok()) return st.error();
  return cache_.Current();
}

// Shared by the field getters: a failed fetch passes through as the error; otherwise pick copies
// one field from the record.
template <typename F>
Result<std::string> SubstrateIMDSClient::Field(F&& pick) {
  auto md = GetSubstrateMetadata();
  if (!md.ok()) return md.error();
  return pick(**md);
}

Result<std::string> SubstrateIMDSClient::GetAvailabilityDomain() {
  return Field([](const substrate::InstanceMetadata& m) { return m.AvailabilityDomain; });
}
Result<std::string> SubstrateIMDSClient::GetCompartmentId() {
  return Field([](const substrate::InstanceMetadata& m) { return m.CompartmentId; });
}
Result<std::string> SubstrateIMDSClient::GetHostId() {
  return Field([](const substrate::InstanceMetadata& m) { return m.Id; });
}
Result<std::string> SubstrateIMDSClient::GetHostclass() {
  return Field([](const substrate::InstanceMetadata& m) {
    return m.Metadata ? m.Metadata->Hostclass : std::string();
  });
}
Result<std::string> SubstrateIMDSClient::GetHostname() {
  // The hostname reported here is the record's DisplayName.
  return Field([](const substrate::InstanceMetadata& m) { return m.DisplayName; });
}
Result<std::string> SubstrateIMDSClient::GetRealm() {
  return Field([](const substrate::InstanceMetadata& m) {
    return m.RegionInfo ? m.RegionInfo->RealmKey : std::string();
  });
}
Result<std::string> SubstrateIMDSClient::GetRegion() {
  return Field([](const substrate::InstanceMetadata& m) { return m.Region; });
}

Result<std::string> SubstrateIMDSClient::GetTenantId() {
  // The certificate file is read on every call, so a replaced certificate is seen at once.
  const std::string& path = settings_.substrate_cert_path;
  auto data = settings_.FileIo().AbsReadFile(path);
  if (!data.ok()) {
    log_.Warn("failed to read the cert data file",
              {String("substrate_cert_data_path", path), Err(data.error())});
    return data.error();
  }
  auto cert = certutil::LoadCert(*data);
  // An empty certificate result becomes an error, so both parse failures share the warning below.
  if (cert.ok() && !cert->has_value()) cert = Error("no certificate in the cert data");
  if (!cert.ok()) {
    log_.Warn("failed to parsed the cert from the cert data bytes",
              {String("substrate_cert_data_path", path), Err(cert.error())});
    return cert.error();
  }
  auto tenant = ExtractTenantIdFromCertificate(**cert);
  // A certificate without a tenant attribute gives an empty string as a success, with a warning.
  if (!tenant) {
    log_.Warn("no tenant id in the cert", {String("substrate_cert_data_path", path)});
    return std::string();
  }
  log_.Debug("found tenant id in the cert", {String("tenant_id", *tenant)});
  return *tenant;
}

Result<config::OnPremConfig> SubstrateIMDSClient::GetOnPremConfig() {
  return Error("get onPremConfig method is not supported by this substrateIMDSClient");
}

Result<std::shared_ptr<const overlay::InstanceMetadata>> SubstrateIMDSClient::GetOverlayMetadata() {
  return Error("the GetOverlay method is not supported by the substrateIMDSClient");
}

bool SubstrateIMDSClient::IsTolmar() {
  return IsTolmarMarkerPresent(settings_.FileIo(), settings_.tolmar_marker);
}

Result<std::string> SubstrateIMDSClient::ResolveEndpoint(std::string_view endpoint_template) {
  auto md = GetSubstrateMetadata();
  if (!md.ok()) return md.error();
  const auto& m = **md;
  if (!m.RegionInfo) {
    return Error("cannot resolve endpoint: no region info in the substrate instance metadata");
  }
  // The public domain is the part after the first dot, lower-cased; e.g. "Kc1.Example.COM" gives
  // "example.com", and a component without a dot fails resolution.
  auto domain = GetPublicDomainName(m.RegionInfo->RealmDomainComponent);
  if (!domain.ok()) return Error::Wrap("cannot resolve endpoint", domain.error());
  std::string region = m.RegionInfo->RegionIdentifier;
  // Only templates containing ".svc." get the region converted by ConvertRegionToSubdomain; all
  // others use the identifier unchanged.
  if (endpoint_template.find(".svc.") != std::string_view::npos) {
    region = ConvertRegionToSubdomain(region);
  }
  // The availability domain is shortened by ADShortCode, unlike the overlay client, which passes
  // it whole.
  return env::ResolveEndpoint(region, ADShortCode(m.AvailabilityDomain), *domain, endpoint_template,
                              settings_.build_suffix);
}

std::unique_ptr<SubstrateIMDSClient> NewSubstrateIMDSClient(logging::Logger log,
                                                            HostSettings settings) {
  return std::make_unique<SubstrateIMDSClient>(std::move(log), std::move(settings));
}

std::optional<std::string> ExtractTenantIdFromCertificate(const crypto::Certificate& cert) {
  // Subject entries are checked in certificate order, and the first match wins.
  for (const auto& entry : cert.Subject()) {
    // rfind at position 0 tests the prefix, e.g. "vsk-tenant:abc" gives "abc"; a bare
    // "vsk-tenant:" gives an empty string, not nullopt.
    if (entry.value.rfind(kTenantAttributePrefix, 0) == 0) {
      return entry.value.substr(kTenantAttributePrefix.size());
    }
  }
  return std::nullopt;
}

Result<std::string> GetPublicDomainName(std::string_view realm_domain_component) {
  // Only the first dot splits, so "a.b.c" gives "b.c", and "a." gives an empty string as a
  // success.
  size_t dot = realm_domain_component.find('.');
  if (dot == std::string_view::npos) {
    return Error(
        fmt::format("realm domain component {} has no dot", utils::Quote(realm_domain_component)));
  }
  std::string out(realm_domain_component.substr(dot + 1));
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace vireth::common::env::instancemetadata
