#pragma once

// The records of the on-prem configuration file and of a proxy endpoint.

#include <optional>
#include <string>

namespace vireth::common::config {

struct ProxyUserInfo {
  std::string Username;
  std::string Password;
  // Marked as present even when the URL had none (the password is then empty).
  bool PasswordSet = false;
};

struct ProxyConfig {
  std::string ProxyEndpoint;  // the proxy URL as configured
  std::string ProxyUrl;       // the URL without its user information
  config::ProxyUserInfo ProxyUserInfo;
};

struct OnPremConfig {
  std::string Region;
  std::string CompartmentId;
  std::string TenantId;
  std::string HostId;
  std::string PrivateKeyPath;
  std::string SecurityTokenPath;
  std::optional<config::ProxyConfig> ProxyConfig;
};

}  // namespace vireth::common::config
