#pragma once

// The proxy that the process talks through, published in the conventional
// variables HTTP_PROXY / HTTPS_PROXY / NO_PROXY, with the proxy credentials
// in PROXY_AUTH. Every read and write goes through utils::Env.
//
// PROXY_AUTH holds the credentials as the proxy's Basic scheme takes them:
// the user name, ":" and the password, raw (percent-decoded from the URL).
// ProxyAuthorizationFromEnv gives the header value built from it; it belongs
// only on requests to a proxy.

#include <string>
#include <string_view>
#include <vector>

#include "common/config/onprem_config.h"
#include "common/env/instancemetadata/substrate.h"
#include "common/logging/logger.h"
#include "common/utils/result.h"

namespace vireth::common::env {

inline constexpr const char* kHttpProxyKey = "HTTP_PROXY";
inline constexpr const char* kHttpsProxyKey = "HTTPS_PROXY";
inline constexpr const char* kNoProxyKey = "NO_PROXY";
inline constexpr const char* kProxyAuthKey = "PROXY_AUTH";

// Service labels of the substrate network (host-name prefixes).
inline constexpr std::string_view kSubstrateProdProxyLabel = "egress-proxy.svc";
inline constexpr std::string_view kSubstrateStableProxyLabel = "egress-proxy-stable.svc";
inline constexpr std::string_view kSubstrateUnstableProxyLabel = "egress-proxy-unstable.svc";
inline constexpr std::string_view kSubstrateAuthLabel = "auth.svc";
inline constexpr std::string_view kSubstrateObjectStorageLabel = "objectstorage.svc";
inline constexpr std::string_view kSubstrateZoltLabel = "zolt-api.svc";

// Writes HTTP_PROXY (scheme "http") or HTTPS_PROXY (any other) from the
// record's ProxyUrl, and PROXY_AUTH when the record names a user. A null
// record or one without a URL only logs a warning.
void SetProxyEnv(const config::ProxyConfig* proxy, const logging::Logger& log);

// "<proxy_dns>.<ad>.<region part>:<port>" and the same without the port; the
// region part is the region's short identifier when it has one.
std::string ResolveProxyEndpoint(std::string_view ad, std::string_view region,
                                 std::string_view proxy_dns, int port);
std::string ResolveProxyEndpointWithoutPort(std::string_view ad, std::string_view region,
                                            std::string_view proxy_dns);

// Sets NO_PROXY to the hosts joined with ",", replacing any earlier value.
void SetNoProxyEnv(const logging::Logger& log, const std::vector<std::string>& endpoints);

// The substrate proxy label for a build suffix, compared as written.
std::string_view SubstrateProxyLabel(std::string_view suffix);

// The substrate proxy set-up from the host's metadata: HTTPS_PROXY to the
// substrate proxy of the host's availability domain and region, and NO_PROXY
// to the services reached directly. Fails when the metadata lacks the region.
utils::Status SetSubstrateProxyEnv(const substrate::InstanceMetadata& metadata,
                                   std::string_view suffix, const logging::Logger& log);

// "Basic <base64 of PROXY_AUTH>", or empty when PROXY_AUTH is unset or empty.
std::string ProxyAuthorizationFromEnv();

}  // namespace vireth::common::env
