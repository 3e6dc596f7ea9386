/*
 * Implements the overlay Environmenter, which answers every identity question from one
 * InstanceMetadata record fetched over HTTP, decoded and kept in a time-limited cache. Each field
 * getter goes through Field, which calls GetOverlayMetadata. That returns the fresh cached record
 * or calls RefreshMetadata, which asks the first endpoint and then the second one with its
 * Authorization header. The transport is copied out under mu_ so no request holds the lock. The
 * on-prem and substrate calls always fail.
 */
#include "common/env/instancemetadata/overlay_client.h"

#include <fmt/format.h>

#include "common/config/onprem_files.h"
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

OverlayIMDSClient::OverlayIMDSClient(logging::Logger log, HostSettings settings)
    : log_(std::move(log)), settings_(std::move(settings)) {
  // Unlike the substrate client, construction fetches no metadata; the first getter call does.
  transport_ = settings_.Transport();
  auto proxy = config::GetProxyConfig(log_, settings_.side_files);
  // A failed proxy load is logged twice and leaves the proxy environment unchanged; construction
  // still succeeds.
  if (!proxy.ok()) {
    log_.Error("error loading proxy config", {Err(proxy.error())});
    log_.Warn("could not load proxy env", {Err(proxy.error())});
    return;
  }
  SetProxyEnv(&*proxy, log_);
}

OverlayIMDSClient& OverlayIMDSClient::WithRoundTripper(std::shared_ptr<http::Transport> transport) {
  std::lock_guard<std::mutex> lock(mu_);
  // A null transport is ignored and the current one is kept.
  if (transport) transport_ = std::move(transport);
  return *this;
}

Result<http::Response> OverlayIMDSClient::GetMetadata(bool second_endpoint) {
  // The first endpoint comes from settings; the second comes from MetadataOverlayEndpoint(), not
  // from settings_.
  std::string base = second_endpoint ? MetadataOverlayEndpoint() : settings_.overlay_v1_endpoint;
  http::Request req;
  req.method = "GET";
  req.url = base + "/instance";
  req.timeout = settings_.request_timeout;
  // The URL is checked before sending, so a malformed base gives an error naming the URL rather
  // than a transport failure.
  if (auto parts = http::ParseUrl(req.url); !parts.ok()) {
    return Error::WithCause(fmt::format("failed to create overlay IMDS request: {} for {}",
                                        parts.error().Text(), req.url),
                            parts.error());
  }
  // Only the second endpoint gets the credential; the first request never carries an Authorization
  // header.
  if (second_endpoint) req.headers.Set("Authorization", settings_.overlay_v2_authorization);
  std::shared_ptr<http::Transport> transport;
  {
    // The shared_ptr is copied under the lock and the request runs outside it, so WithRoundTripper
    // is not blocked by a slow request and a swapped-out transport stays alive until this request
    // ends.
    std::lock_guard<std::mutex> lock(mu_);
    transport = transport_;
  }
  auto resp = transport->Do(utils::Context::Background(), req);
  // Only transport errors are logged and returned here; any HTTP status comes back as success, and
  // RefreshMetadata checks it.
  if (!resp.ok()) {
    Error e = Error::WithCause(
        fmt::format("failed to get {}: {}", utils::Quote(req.url), resp.error().Text()),
        resp.error());
    log_.Error("failed to call IMDS", {Err(e)});
    return e;
  }
  return resp;
}

utils::Status OverlayIMDSClient::RefreshMetadata() {
  // Records which endpoint answered; it later overwrites whatever imdsVersion the body held.
  std::string version = "1";
  auto resp = GetMetadata(false);
  // A transport error or any non-200 status moves on to the second endpoint; e.g. a 404 from the
  // first leads to a second request and version "2".
  if (!resp.ok() || resp->status != 200) {
    version = "2";
    resp = GetMetadata(true);
    if (!resp.ok() || resp->status != 200) {
      std::vector<logging::Field> fields = {
          String("instance_metadata_v2_endpoint", MetadataOverlayEndpoint()),
          String("instance_metadata_v1_endpoint", settings_.overlay_v1_endpoint)};
      // The error field is added only when the second call failed in transport; a non-200 answer
      // logs just the two endpoints.
      if (!resp.ok()) fields.push_back(Err(resp.error()));
      log_.Error("unable to get instance metadata from neither endpoints", std::move(fields));
      // The first endpoint's error is not returned (GetMetadata already logged it); the caller
      // gets the second call's transport error or the generic message.
      if (!resp.ok()) return resp.error();
      return Error("unable to get instance metadata from neither endpoints");
    }
  }
  // A decode failure returns without storing, so the next call fetches again.
  auto record = DecodeOverlayMetadata(resp->body);
  if (!record.ok()) {
    log_.Error("failed to deserialize instance metadata", {Err(record.error())});
    return record.error();
  }
  record->ImdsVersion = version;
  // The cache is written only after fetch and decode both succeed.
  cache_.Store(std::move(record).value());
  return utils::Ok();
}

Result<std::shared_ptr<const overlay::InstanceMetadata>> OverlayIMDSClient::GetOverlayMetadata() {
  // Fresh yields a record only while it is within the cache window; otherwise a refresh is
  // attempted and its failure is the result.
  if (auto fresh = cache_.Fresh()) return fresh;
  if (auto st = RefreshMetadata(); !st.ok()) return st.error();
  return cache_.Current();
}

// Shared by the field getters: a failed fetch passes through as the error; otherwise pick copies
// one field out of the shared record.
template <typename F>
Result<std::string> OverlayIMDSClient::Field(F&& pick) {
  auto md = GetOverlayMetadata();
  if (!md.ok()) return md.error();
  return pick(**md);
}

Result<std::string> OverlayIMDSClient::GetAvailabilityDomain() {
  return Field([](const overlay::InstanceMetadata& m) { return m.AvailabilityDomain; });
}
Result<std::string> OverlayIMDSClient::GetCompartmentId() {
  return Field([](const overlay::InstanceMetadata& m) { return m.CompartmentId; });
}
Result<std::string> OverlayIMDSClient::GetHostId() {
  return Field([](const overlay::InstanceMetadata& m) { return m.Id; });
}
Result<std::string> OverlayIMDSClient::GetHostclass() {
  // A record without the metadata part gives an empty hostclass as a success.
  return Field([](const overlay::InstanceMetadata& m) {
    return m.Metadata ? m.Metadata->Hostclass : std::string();
  });
}
Result<std::string> OverlayIMDSClient::GetHostname() {
  return Field([](const overlay::InstanceMetadata& m) { return m.HostName; });
}
Result<std::string> OverlayIMDSClient::GetRealm() {
  // A missing region info part yields an empty realm rather than an error.
  return Field([](const overlay::InstanceMetadata& m) {
    return m.RegionInfo ? m.RegionInfo->RealmKey : std::string();
  });
}
Result<std::string> OverlayIMDSClient::GetRegion() {
  return Field([](const overlay::InstanceMetadata& m) { return m.Region; });
}
Result<std::string> OverlayIMDSClient::GetTenantId() {
  return Field([](const overlay::InstanceMetadata& m) { return m.TenantId; });
}

Result<config::OnPremConfig> OverlayIMDSClient::GetOnPremConfig() {
  return Error("get onPremConfig method is not supported by this overlayIMDSClient");
}

Result<std::shared_ptr<const substrate::InstanceMetadata>>
OverlayIMDSClient::GetSubstrateMetadata() {
  return Error("get substrate method is not supported by this overlayIMDSClient");
}

// The marker is checked on each call, so a file written later counts at once.
bool OverlayIMDSClient::IsTolmar() {
  return IsTolmarMarkerPresent(settings_.FileIo(), settings_.tolmar_marker);
}

Result<std::string> OverlayIMDSClient::ResolveEndpoint(std::string_view endpoint_template) {
  auto md = GetOverlayMetadata();
  if (!md.ok()) return md.error();
  const auto& m = **md;
  // Unlike GetRealm, a missing region info part is an error here, since every resolved field
  // depends on it.
  if (!m.RegionInfo) {
    return Error("cannot resolve endpoint: no region info in the overlay instance metadata");
  }
  // The availability domain is passed in full, e.g. "kIXf:KA-ALDER-1-AD-2", where the substrate
  // client shortens it.
  return env::ResolveEndpoint(m.RegionInfo->RegionIdentifier, m.AvailabilityDomain,
                              m.RegionInfo->RealmDomainComponent, endpoint_template,
                              settings_.build_suffix);
}

std::unique_ptr<OverlayIMDSClient> NewOverlayIMDSClient(logging::Logger log,
                                                        HostSettings settings) {
  return std::make_unique<OverlayIMDSClient>(std::move(log), std::move(settings));
}

}  // namespace vireth::common::env::instancemetadata
