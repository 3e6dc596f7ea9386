#pragma once

// TLS configuration for the SDK's default transport: the trusted roots (a
// custom CA bundle or the system's) and, for mutual TLS, a client certificate
// and key, all named by environment variables. The refreshing transport
// rebuilds its real transport when those files change, so they can be
// replaced without restarting the process.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/http/client.h"
#include "common/logging/logger.h"
#include "common/utils/clock.h"
#include "common/utils/result.h"

namespace vireth::cloudsdk::common::tls {

namespace http = vireth::common::http;
namespace utils = vireth::common::utils;
using vireth::common::logging::Logger;

inline constexpr const char* kClientCertsPathEnv = "KELVRA_DEFAULT_CLIENT_CERTS_PATH";
inline constexpr const char* kClientKeyPathEnv = "KELVRA_DEFAULT_CLIENT_CERTS_PRIVATE_KEY_PATH";
inline constexpr const char* kCaBundlePathEnv = "KELVRA_DEFAULT_CERTS_PATH";
inline constexpr const char* kUsingExpectHeaderEnv = "KELVRA_SDK_USING_EXPECT_HEADER";

// Size and modification time of a watched file.
struct FileInfo {
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileInfo& o) const { return size == o.size && mtime_ns == o.mtime_ns; }
};
utils::Result<FileInfo> Stat(const std::string& path);

// The certificates of a PEM file, as PEM; fails when the file holds none.
utils::Result<std::string> CertPoolFrom(const std::string& path);

class TLSConfigProvider {
 public:
  virtual ~TLSConfigProvider() = default;
  virtual utils::Result<http::TlsConfig> NewOrDefault() = 0;
  virtual bool WatchedFilesModified() = 0;
};

class DefaultTLSConfigProvider : public TLSConfigProvider {
 public:
  DefaultTLSConfigProvider(std::string ca_bundle_path, Logger logger = {})
      : ca_bundle_path_(std::move(ca_bundle_path)), logger_(std::move(logger)) {}
  utils::Result<http::TlsConfig> NewOrDefault() override;
  bool WatchedFilesModified() override;
  const std::string& ca_bundle_path() const { return ca_bundle_path_; }

 private:
  const std::string ca_bundle_path_;
  Logger logger_;
  std::mutex mu_;  // guards current_
  FileInfo current_;
};

class DefaultMTLSConfigProvider : public TLSConfigProvider {
 public:
  DefaultMTLSConfigProvider(std::string ca_bundle_path, std::string cert_path, std::string key_path,
                            Logger logger = {})
      : ca_bundle_path_(std::move(ca_bundle_path)),
        cert_path_(std::move(cert_path)),
        key_path_(std::move(key_path)),
        logger_(std::move(logger)) {}
  utils::Result<http::TlsConfig> NewOrDefault() override;
  bool WatchedFilesModified() override;

 private:
  const std::string ca_bundle_path_, cert_path_, key_path_;
  Logger logger_;
  std::mutex mu_;  // guards watched_
  // A file whose information could not be read at load time is remembered
  // with zero information, so its next successful read counts as a change.
  std::map<std::string, FileInfo> watched_;
};

// The provider the environment asks for: mutual TLS when both client paths
// are set, else the CA bundle (or the system roots).
std::unique_ptr<TLSConfigProvider> GetTLSConfigTemplateForTransport(Logger logger = {});

using TransportTemplateProvider =
    std::function<utils::Result<std::shared_ptr<http::Transport>>(const http::TlsConfig&)>;

// The options of the default transport. Unless KELVRA_SDK_USING_EXPECT_HEADER
// is "false": proxy settings from HTTPS_PROXY / NO_PROXY (read here and given
// to the client explicitly), 30 s connect time-out and keep-alive, 100 idle
// connections kept 90 s, 3 s wait for "100 Continue".
http::ClientOptions DefaultTransportOptions(const http::TlsConfig& tls);
utils::Result<std::shared_ptr<http::Transport>> DefaultTransport(const http::TlsConfig& tls);

// A transport that builds its real transport from a TLS configuration
// provider on first use and, once per refresh period, rebuilds it when the
// provider's files changed.
class KelvraHTTPTransportWrapper : public http::Transport {
 public:
  KelvraHTTPTransportWrapper(std::chrono::nanoseconds refresh_rate,
                             std::unique_ptr<TLSConfigProvider> provider,
                             TransportTemplateProvider transport_template = nullptr,
                             utils::Clock& clock = utils::Clock::System(), Logger logger = {});

  utils::Result<http::Response> Do(const utils::Context& ctx, http::Request& req) override;
  utils::Status Refresh(bool force);
  std::shared_ptr<http::Transport> Delegate();

 private:
  utils::Result<std::shared_ptr<http::Transport>> RefreshDelegate(bool force);
  bool ShouldRefreshLocked(bool force) const;

  const std::chrono::nanoseconds refresh_rate_;
  std::unique_ptr<TLSConfigProvider> provider_;
  TransportTemplateProvider template_;
  utils::Clock& clock_;
  Logger logger_;
  mutable std::shared_mutex mu_;  // guards last_refreshed_at_ and delegate_
  utils::SteadyTime last_refreshed_at_{};
  std::shared_ptr<http::Transport> delegate_;
};

}  // namespace vireth::cloudsdk::common::tls
