#pragma once

// The on-prem configuration file (its presence marks an on-prem host), the
// proxy file of cloud hosts, and the on-prem host id.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/onprem_config.h"
#include "common/config/platform.h"
#include "common/logging/logger.h"
#include "common/utils/result.h"

namespace vireth::common::config {

// The environment variables that may name the two files.
std::string ConfigOnPremEnvKey(const Platform& platform = Platform::Current());
std::string ConfigProxyEnvKey(const Platform& platform = Platform::Current());

struct SideFileOptions {
  Platform platform = Platform::Current();
  // Whether a path can be examined; unset asks the file system.
  std::function<bool(const std::string&)> exists;
  // The host name; unset asks the kernel.
  std::function<utils::Result<std::string>()> hostname;
  // Read in order; the first one that can be read gives the machine id.
  std::vector<std::string> machine_id_paths = {"/var/lib/dbus/machine-id", "/etc/machine-id"};
};

std::vector<std::string> GetOnPremConfigPaths(const logging::Logger& log,
                                              const SideFileOptions& options = {});
std::vector<std::string> GetProxyConfigPaths(const logging::Logger& log,
                                             const SideFileOptions& options = {});

bool IsOnPremConfigProvided(const logging::Logger& log, const SideFileOptions& options = {});
utils::Result<OnPremConfig> GetOnPremConfig(const logging::Logger& log,
                                            const SideFileOptions& options = {});
utils::Result<ProxyConfig> GetProxyConfig(const logging::Logger& log,
                                          const SideFileOptions& options = {});
// A failure is also logged, with the URL's password masked.
utils::Result<ProxyConfig> GetProxyConfigWithUrl(std::string_view proxy_url,
                                                 const logging::Logger& log);

// The required keys of the on-prem file, in the order they are checked.
utils::Status ValidateOnPremConfig(const OnPremConfig& config);
// Checks that the URL is an absolute URL or an absolute path.
utils::Status ValidateProxyConfig(const ProxyConfig& config);

// Lower-case hex SHA-256 of "<hostname>-<machine id>".
utils::Result<std::string> GenerateHostId(const SideFileOptions& options = {});

// The URL with the password of any user information replaced by "xxxxx".
std::string MaskProxyUrl(std::string_view url);
// Log fields describing the record; the proxy password never appears.
std::vector<logging::Field> OnPremConfigLogFields(const OnPremConfig& config);

}  // namespace vireth::common::config
