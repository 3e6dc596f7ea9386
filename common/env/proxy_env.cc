#include "common/env/proxy_env.h"

#include <cctype>

#include "common/config/onprem_files.h"
#include "common/crypto/bytes.h"
#include "common/env/endpoint.h"
#include "common/utils/env.h"
#include "common/utils/format.h"

namespace vireth::common::env {

using logging::String;

namespace {

// The scheme of a URL text (letter, then letters, digits, "+", "-" or ".",
// then ":"), lower-cased; empty when it has none.
std::string SchemeOf(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return "";
  size_t i = 1;
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  if (i >= url.size() || url[i] != ':') return "";
  std::string scheme(url.substr(0, i));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

}  // namespace

void SetProxyEnv(const config::ProxyConfig* proxy, const logging::Logger& log) {
  if (proxy == nullptr || proxy->ProxyUrl.empty()) {
    log.Warn("proxy config not provided, cannot load proxy");
    return;
  }
  const std::string scheme = SchemeOf(proxy->ProxyUrl);
  const char* key = scheme == "http" ? kHttpProxyKey : kHttpsProxyKey;
  // The scheme is written in lower case, as a parsed URL writes it out.
  std::string value = scheme + proxy->ProxyUrl.substr(scheme.size());
  utils::Env::Set(key, value);
  log.Info("successfully set proxy url in env",
           {String("proxy_env_key", key), String("proxy_env_value", value)});
  if (proxy->ProxyUserInfo.Username.empty()) return;
  utils::Env::Set(kProxyAuthKey,
                  proxy->ProxyUserInfo.Username + ":" + proxy->ProxyUserInfo.Password);
  log.Info("successfully set proxy auth in env", {String("proxy_auth_env_key", kProxyAuthKey)});
}

std::string ResolveProxyEndpointWithoutPort(std::string_view ad, std::string_view region,
                                            std::string_view proxy_dns) {
  std::string out(proxy_dns);
  out += ".";
  out += ad;
  out += ".";
  out += ConvertRegionToSubdomain(region);
  return out;
}

std::string ResolveProxyEndpoint(std::string_view ad, std::string_view region,
                                 std::string_view proxy_dns, int port) {
  return ResolveProxyEndpointWithoutPort(ad, region, proxy_dns) + ":" + std::to_string(port);
}

void SetNoProxyEnv(const logging::Logger& log, const std::vector<std::string>& endpoints) {
  std::string list;
  for (const auto& e : endpoints) {
    if (!list.empty()) list += ",";
    list += e;
  }
  utils::Env::Set(kNoProxyKey, list);
  log.Info("successfully set no proxy url in env",
           {String("proxy_env_key", kNoProxyKey), String("proxy_env_value", list)});
}

std::string_view SubstrateProxyLabel(std::string_view suffix) {
  if (suffix == "STABLE") return kSubstrateStableProxyLabel;
  if (suffix == "UNSTABLE") return kSubstrateUnstableProxyLabel;
  return kSubstrateProdProxyLabel;
}

utils::Status SetSubstrateProxyEnv(const substrate::InstanceMetadata& metadata,
                                   std::string_view suffix, const logging::Logger& log) {
  if (!metadata.RegionInfo || metadata.RegionInfo->RegionIdentifier.empty()) {
    return utils::Error("no region in the substrate instance metadata to find the proxy by");
  }
  const std::string& region = metadata.RegionInfo->RegionIdentifier;
  // The region becomes part of a host name.
  for (char c : region) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') {
      return utils::Error("the substrate region " + utils::Quote(region) +
                          " is not a host name label");
    }
  }
  const std::string ad = ADShortCode(metadata.AvailabilityDomain);
  const std::string endpoint = ResolveProxyEndpoint(ad, region, SubstrateProxyLabel(suffix), 443);
  auto proxy = config::GetProxyConfigWithUrl(endpoint, log);
  if (!proxy.ok()) {
    log.Error("error loading proxy in substrate environment", {logging::Err(proxy.error())});
    return proxy.error();
  }
  SetProxyEnv(&*proxy, log);
  SetNoProxyEnv(log, {ResolveProxyEndpointWithoutPort(ad, region, kSubstrateAuthLabel),
                      ResolveProxyEndpointWithoutPort(ad, region, kSubstrateObjectStorageLabel),
                      ResolveProxyEndpointWithoutPort(ad, region, kSubstrateZoltLabel)});
  return utils::Ok();
}

std::string ProxyAuthorizationFromEnv() {
  std::string auth = utils::Env::Get(kProxyAuthKey);
  if (auth.empty()) return "";
  return "Basic " + crypto::Base64Encode(auth);
}

}  // namespace vireth::common::env
