#pragma once

// The read-only secret provider over the certificate directory that the
// platform of a substrate host fills and rotates: "cert.pem", "key.pem" and
// "intermediates.pem", reloaded on every change and every 15 minutes.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/cert/secret_provider.h"
#include "common/env/environmenter.h"
#include "common/fileio/file_io.h"
#include "common/logging/logger.h"
#include "common/utils/clock.h"
#include "common/utils/context.h"

namespace vireth::common::cert {

inline constexpr std::chrono::seconds kSubstrateReloadPeriod{900};

class SubstrateCertProvider : public SecretProvider {
 public:
  // The provider is returned also when the status (of the first load) is an
  // error; then no watcher runs. The watcher runs until `ctx` ends or the
  // provider is destroyed.
  static std::pair<std::shared_ptr<SubstrateCertProvider>, utils::Status> New(
      std::string dir, const fileio::FileSystem& fs,
      std::shared_ptr<env::Environmenter> environment, logging::Logger logger,
      const utils::Context& ctx, utils::Clock& clock = utils::Clock::System());
  ~SubstrateCertProvider() override;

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

  // True once the watcher has its watches set (tests wait for it).
  bool Watching() const { return watching_.load(); }

 private:
  SubstrateCertProvider(std::string dir, const fileio::FileSystem& fs, logging::Logger logger,
                        utils::Clock& clock);
  utils::Status LoadData();
  utils::Status Monitor(const utils::Context& ctx);
  void Wake();

  const std::string dir_;
  const fileio::FileSystem& fs_;
  const logging::Logger logger_;
  utils::Clock& clock_;
  std::mutex mu_;  // guards key_ and cert_data_
  std::optional<crypto::PrivateKey> key_;
  std::optional<CertData> cert_data_;

  int wake_fd_ = -1;  // eventfd that interrupts the watcher's wait
  std::atomic<bool> stop_{false};
  std::atomic<bool> tick_{false};
  std::atomic<bool> watching_{false};
  std::thread watcher_;
};

}  // namespace vireth::common::cert
