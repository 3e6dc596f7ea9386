#pragma once

// The on-prem key and certificate store: the key data file in the agent's key
// directory, key generation, the certificate signing request and the
// replacement of certificate and key.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/cert/secret_provider.h"
#include "common/config/onprem_config.h"
#include "common/env/environmenter.h"
#include "common/fileio/file_io.h"
#include "common/logging/logger.h"

namespace vireth::common::cert {

// What the certificate service returns for a bundle request.
struct CertBundle {
  std::string CertificatePem;
  std::string CertChainPem;
};

// Fetches the bundle of `cert_id` (stage "LATEST"), sending `request_id`.
using BundleClient = std::function<utils::Result<CertBundle>(
    const utils::Context& ctx, const std::string& cert_id, const std::string& request_id)>;
// Builds a certificates client over the user principal of `environment`.
using BundleFetcher = std::function<utils::Result<BundleClient>(env::Environmenter& environment)>;

// Variable that makes SDK clients built meanwhile use the default retry policy.
inline constexpr const char* kDefaultRetryEnabledVar = "KELVRA_SDK_DEFAULT_RETRY_ENABLED";

// The emailAddress attribute of the agent's certificate requests.
extern const char* const kCsrEmailAddress;

// A PEM "CERTIFICATE REQUEST" for `key` with the agent's subject made of
// `config`'s host, compartment and tenant ids.
utils::Result<std::string> CreateAgentCsr(const crypto::PrivateKey& key,
                                          const config::OnPremConfig& config);

// The chain without self-signed certificates (subject equal to issuer and
// verified by its own key).
utils::Result<std::string> ExcludeSelfSignedCA(const std::string& chain,
                                               const logging::Logger& logger);

// 32 upper-case hexadecimal digits of a random UUID.
std::string GetVskRequestId();

class ResourceSecretProvider : public SecretProvider {
 public:
  // The store is returned also when the status is an error.
  static std::pair<std::shared_ptr<ResourceSecretProvider>, utils::Status> New(
      std::string key_dir, const fileio::FileSystem& fs,
      std::shared_ptr<env::Environmenter> environment, logging::Logger logger,
      BundleFetcher fetcher = {});

  utils::Result<std::string> CreateCertificateSignedRequest() override;
  utils::Result<std::string> CreateCertificateSignedRequestWithKey(
      const std::optional<crypto::PrivateKey>& key) override;
  std::string GetCert() override;
  std::string GetCertChain() override;
  std::string GetCertId() override;
  utils::Status GetInitialCertBundle(const utils::Context& ctx,
                                     const std::string& cert_id) override;
  std::optional<crypto::PrivateKey> GetKey() override;
  utils::Result<std::string> SerializeKey(const std::optional<crypto::PrivateKey>& key) override;
  utils::Status UpdateCertAndKey(const std::optional<CertData>& data) override;

  const std::string& KeyDataPath() const { return path_; }

 private:
  ResourceSecretProvider(std::string key_dir, const fileio::FileSystem& fs,
                         std::shared_ptr<env::Environmenter> environment, logging::Logger logger,
                         BundleFetcher fetcher);
  utils::Status LoadData();
  utils::Status LoadKey(std::string_view text);
  void KeepAside();
  utils::Status WriteInitialKeyData();
  utils::Status WriteData(const CertData& data);

  const std::string key_dir_;
  const std::string path_;
  const fileio::FileSystem& fs_;
  const std::shared_ptr<env::Environmenter> environment_;
  const logging::Logger logger_;
  const BundleFetcher fetcher_;
  std::mutex mu_;  // guards key_ and cert_data_
  std::optional<crypto::PrivateKey> key_;
  std::optional<CertData> cert_data_;
};

// Writes `data` to `path` so that a crash leaves the old or the new content:
// a 0600 temporary file beside it, synced, renamed over it, directory synced.
utils::Status WriteFileAtomic(const std::string& path, std::string_view data);

}  // namespace vireth::common::cert
