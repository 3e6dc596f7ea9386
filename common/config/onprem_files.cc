#include "common/config/onprem_files.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/config/document.h"
#include "common/config/reader.h"
#include "common/crypto/bytes.h"
#include "common/crypto/digest.h"
#include "common/fileio/file_io.h"
#include "common/utils/env.h"
#include "common/utils/format.h"
#include "common/utils/paths.h"

namespace vireth::common::config {

using logging::Logger;
using utils::Error;
using utils::Result;
using utils::Status;

namespace {

bool PathExists(const SideFileOptions& options, const std::string& path) {
  if (options.exists) return options.exists(path);
  auto exists = fileio::CurrentFs().Exists(path);
  return exists.ok() && *exists;
}

std::vector<std::string> CandidatePaths(const Logger& log, const SideFileOptions& options,
                                        const std::string& env_key, const char* fixed,
                                        const char* darwin, const char* message) {
  std::vector<std::string> paths;
  if (auto v = utils::Env::Lookup(env_key)) paths.push_back(utils::ExpandPath(*v));
  paths.push_back(utils::ExpandPath(fixed));
  if (options.platform.darwin()) paths.push_back(utils::ExpandPath(darwin));
  log.Info(message, {logging::Strings("config_paths", paths)});
  return paths;
}

std::string TrimSpace(std::string s) {
  size_t b = 0;
  while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  size_t e = s.size();
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

Result<std::string> SystemHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) {
    return Error(std::string("hostname: ") + std::strerror(errno));
  }
  return std::string(buf);
}

Result<std::string> MachineId(const std::vector<std::string>& paths) {
  std::optional<Error> last;
  for (const auto& p : paths) {
    auto content = fileio::CurrentFs().ReadFile(p);
    if (content.ok()) return TrimSpace(std::move(content).value());
    last = content.error();
  }
  return last ? *last : Error("no machine id file");
}

std::string Sha256Hex(std::string_view data) {
  return crypto::HexEncode(crypto::DigestBytes(crypto::Sha256(data)));
}

// The pieces of a URL that the proxy settings need.
struct UrlParts {
  std::string scheme;
  bool has_authority = false;
  size_t authority_begin = 0;  // offsets into the raw text
  size_t authority_end = 0;
  std::optional<size_t> at;  // the "@" ending the user information
};

// Where the user information of `url` sits, without judging the rest.
UrlParts Locate(std::string_view url) {
  UrlParts parts;
  size_t colon = url.find(':');
  size_t scheme_end = 0;
  if (colon != std::string_view::npos && url.substr(colon).rfind("://", 0) == 0) {
    parts.scheme = std::string(url.substr(0, colon));
    scheme_end = colon + 3;
    parts.has_authority = true;
  } else if (url.rfind("//", 0) == 0) {
    scheme_end = 2;
    parts.has_authority = true;
  }
  parts.authority_begin = scheme_end;
  size_t end = url.find_first_of("/?#", scheme_end);
  parts.authority_end = end == std::string_view::npos ? url.size() : end;
  size_t at = url.substr(0, parts.authority_end).rfind('@');
  if (at != std::string_view::npos && at >= scheme_end) parts.at = at;
  return parts;
}

bool ValidUserinfoChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._~!$&'()*+,;=:%@").find(c) != std::string_view::npos;
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return Error("invalid URL escape");
    }
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// The request-URI check: an absolute URL or an absolute path.
Status ParseRequestUri(std::string_view url) {
  auto fail = [&](std::string_view why) {
    return Error(fmt::format("parse {}: {}", utils::Quote(MaskProxyUrl(url)), why));
  };
  if (url.empty()) return fail("empty url");
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("net/url: invalid control character in URL");
    }
  }
  // A scheme is a letter followed by letters, digits, "+", "-" or ".", then ":".
  size_t i = 0;
  bool scheme = false;
  if (std::isalpha(static_cast<unsigned char>(url[0]))) {
    i = 1;
    while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                              url[i] == '-' || url[i] == '.')) {
      ++i;
    }
    scheme = i < url.size() && url[i] == ':';
  } else if (url[0] == ':') {
    return fail("missing protocol scheme");
  }
  std::string_view rest = scheme ? url.substr(i + 1) : url;
  if (rest.empty() || rest[0] != '/') {
    if (scheme) return utils::Ok();  // an opaque absolute URL
    return fail("invalid URI for request");
  }
  if (!scheme || rest.rfind("//", 0) != 0) return utils::Ok();
  UrlParts parts = Locate(url);
  std::string_view authority =
      url.substr(parts.authority_begin, parts.authority_end - parts.authority_begin);
  std::string_view host = authority;
  if (parts.at) {
    std::string_view userinfo =
        url.substr(parts.authority_begin, *parts.at - parts.authority_begin);
    for (char c : userinfo) {
      if (!ValidUserinfoChar(c)) return fail("net/url: invalid userinfo");
    }
    host = url.substr(*parts.at + 1, parts.authority_end - *parts.at - 1);
  }
  size_t port_colon = host.rfind(':');
  if (port_colon != std::string_view::npos &&
      host.find(']', port_colon) == std::string_view::npos) {
    std::string_view port = host.substr(port_colon + 1);
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return fail(
            fmt::format("invalid port {} after host", utils::Quote(host.substr(port_colon))));
      }
    }
  }
  return utils::Ok();
}

Result<ProxyConfig> getProxyConfig(std::string_view url) {
  ProxyConfig c;
  c.ProxyEndpoint = std::string(url);
  if (auto s = ValidateProxyConfig(c); !s.ok()) return s.error();
  // The user information comes out of the URL; the password counts as
  // present even when the URL has none.
  UrlParts parts = Locate(url);
  c.ProxyUserInfo.PasswordSet = true;
  if (parts.at) {
    std::string_view userinfo =
        url.substr(parts.authority_begin, *parts.at - parts.authority_begin);
    size_t colon = userinfo.find(':');
    // A broken escape is reported without the text around it: it may be
    // part of the password.
    auto user = Unescape(userinfo.substr(0, colon));
    if (!user.ok()) return Error("invalid proxyEndpoint: invalid URL escape in user information");
    c.ProxyUserInfo.Username = *user;
    if (colon != std::string_view::npos) {
      auto pass = Unescape(userinfo.substr(colon + 1));
      if (!pass.ok()) {
        return Error("invalid proxyEndpoint: invalid URL escape in user information");
      }
      c.ProxyUserInfo.Password = *pass;
    }
    c.ProxyUrl =
        std::string(url.substr(0, parts.authority_begin)) + std::string(url.substr(*parts.at + 1));
  } else {
    c.ProxyUrl = std::string(url);
  }
  return c;
}

Result<ProxyConfig> loadProxyConfig(const std::string& path) {
  auto doc = ParseDocumentFile(path);
  if (!doc.ok()) {
    return Error::WithCause(fmt::format("failed to read proxy config from path {} due to error {}",
                                        path, doc.error().Text()),
                            doc.error());
  }
  SectionReader r(**doc);
  std::string endpoint = r.String("proxyEndpoint");
  if (r.error()) return *r.error();
  return getProxyConfig(endpoint);
}

Result<OnPremConfig> loadOnPremConfig(const std::string& path, const Logger& log) {
  auto doc = ParseDocumentFile(path);
  if (!doc.ok()) {
    return Error::WithCause(fmt::format("failed to read the on prem config from the path {} due "
                                        "to error {}",
                                        path, doc.error().Text()),
                            doc.error());
  }
  SectionReader r(**doc);
  OnPremConfig c;
  c.Region = r.String("region");
  c.CompartmentId = r.String("compartmentId");
  c.TenantId = r.String("tenantId");
  c.PrivateKeyPath = r.String("privateKeyPath");
  c.SecurityTokenPath = r.String("securityTokenPath");
  std::string proxy = r.String("proxyEndpoint");
  Status status = r.error() ? Status(*r.error()) : ValidateOnPremConfig(c);
  // The proxy is looked at whatever the check gave; a missing or broken one
  // is only logged and never fails the load.
  if (auto p = GetProxyConfigWithUrl(proxy, log); p.ok()) c.ProxyConfig = std::move(p).value();
  if (!status.ok()) return status.error();
  return c;
}

}  // namespace

std::string ConfigOnPremEnvKey(const Platform& platform) {
  if (platform.windows()) return "vrk_on_prem_agent_" + platform.suffix + "_config_path";
  return "VRK_ON_PREM_AGENT_CONFIG_PATH";
}

std::string ConfigProxyEnvKey(const Platform& platform) {
  if (platform.windows()) return "vrk_proxy_" + platform.suffix + "_config_path";
  return "VRK_PROXY_CONFIG_PATH";
}

std::vector<std::string> GetOnPremConfigPaths(const Logger& log, const SideFileOptions& options) {
  return CandidatePaths(log, options, ConfigOnPremEnvKey(options.platform), "/etc/vrk/config",
                        "buildout/configs/on-prem-agent.conf",
                        "get on-prem agent config from the listed config paths");
}

std::vector<std::string> GetProxyConfigPaths(const Logger& log, const SideFileOptions& options) {
  return CandidatePaths(log, options, ConfigProxyEnvKey(options.platform), "/etc/vrk/proxy",
                        "buildout/configs/proxy.conf",
                        "get proxy config from the listed config paths");
}

bool IsOnPremConfigProvided(const Logger& log, const SideFileOptions& options) {
  for (const auto& path : GetOnPremConfigPaths(log, options)) {
    if (PathExists(options, path)) {
      log.Info(path);
      return true;
    }
  }
  return false;
}

Status ValidateOnPremConfig(const OnPremConfig& c) {
  if (c.Region.empty()) return Error("the region is not provided");
  if (c.CompartmentId.empty()) return Error("the compartment Id is not provided");
  if (c.TenantId.empty()) return Error("the tenant Id is not provided");
  if (c.PrivateKeyPath.empty()) return Error("the user private key path is not provided");
  if (c.SecurityTokenPath.empty()) return Error("the user security token path is not provided");
  return utils::Ok();
}

Result<std::string> GenerateHostId(const SideFileOptions& options) {
  auto host = options.hostname ? options.hostname() : SystemHostname();
  if (!host.ok()) {
    return Error::WithCause("failed to construct the host id " + host.error().Text(), host.error());
  }
  auto machine = MachineId(options.machine_id_paths);
  if (!machine.ok()) {
    return Error::WithCause("failed to construct the host id " + machine.error().Text(),
                            machine.error());
  }
  return Sha256Hex(*host + "-" + *machine);
}

Result<OnPremConfig> GetOnPremConfig(const Logger& log, const SideFileOptions& options) {
  std::vector<std::string> paths = GetOnPremConfigPaths(log, options);
  // Without a host id the host cannot name itself to the cloud, so the load
  // stops here rather than going on with an empty identity.
  auto host_id = GenerateHostId(options);
  if (!host_id.ok()) return host_id.error();
  std::optional<Error> last;
  for (const auto& path : paths) {
    log.Info("loading on prem agent config", {logging::String("config_path", path)});
    auto c = loadOnPremConfig(path, log);
    if (c.ok()) {
      c->HostId = *host_id;
      return c;
    }
    log.Warn("failed to load the on prem agent config",
             {logging::Err(c.error()), logging::String("config_path", path)});
    last = c.error();
  }
  return last ? *last : Error("no on prem agent config path");
}

Status ValidateProxyConfig(const ProxyConfig& c) {
  if (auto s = ParseRequestUri(c.ProxyEndpoint); !s.ok()) {
    return Error::WithCause("invalid proxyEndpoint: " + s.error().Text(), s.error());
  }
  return utils::Ok();
}

Result<ProxyConfig> GetProxyConfig(const Logger& log, const SideFileOptions& options) {
  std::optional<Error> last;
  for (const auto& path : GetProxyConfigPaths(log, options)) {
    auto c = loadProxyConfig(path);
    if (c.ok()) return c;
    log.Warn("failed to load proxy config",
             {logging::Err(c.error()), logging::String("config_path", path)});
    last = c.error();
  }
  return last ? *last : Error("no proxy config path");
}

Result<ProxyConfig> GetProxyConfigWithUrl(std::string_view proxy_url, const Logger& log) {
  auto c = getProxyConfig(proxy_url);
  if (!c.ok()) {
    log.Warn("failed to load proxy config",
             {logging::Err(c.error()), logging::String("proxy_url", MaskProxyUrl(proxy_url))});
  }
  return c;
}

std::string MaskProxyUrl(std::string_view url) {
  UrlParts parts = Locate(url);
  size_t begin = parts.authority_begin;
  std::optional<size_t> at = parts.at;
  if (!at) {
    // Without "//" the user information may still stand before an "@".
    size_t a = url.substr(0, url.find_first_of("/?#")).rfind('@');
    if (a == std::string_view::npos) return std::string(url);
    at = a;
    begin = 0;
  }
  size_t colon = url.substr(begin, *at - begin).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  colon += begin;
  return std::string(url.substr(0, colon + 1)) + "xxxxx" + std::string(url.substr(*at));
}

std::vector<logging::Field> OnPremConfigLogFields(const OnPremConfig& c) {
  std::vector<logging::Field> fields = {
      logging::String("region", c.Region),
      logging::String("compartment_id", c.CompartmentId),
      logging::String("tenant_id", c.TenantId),
      logging::String("host_id", c.HostId),
      logging::String("private_key_path", c.PrivateKeyPath),
      logging::String("security_token_path", c.SecurityTokenPath),
  };
  if (c.ProxyConfig) {
    fields.push_back(logging::String("proxy_url", MaskProxyUrl(c.ProxyConfig->ProxyEndpoint)));
    fields.push_back(logging::String("proxy_user", c.ProxyConfig->ProxyUserInfo.Username));
  }
  return fields;
}

}  // namespace vireth::common::config
