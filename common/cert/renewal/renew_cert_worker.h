#pragma once

// The on-prem certificate renewal worker. Every 12 hours it checks whether
// the agent certificate runs out within the configured window; if so it makes
// a new key, sends a CSR for it to the agent registry, waits for the registry
// to have the certificate issued, fetches the new bundle from the
// certificates service and stores certificate, chain and new key. A bundle
// whose certificate does not carry the new key is refused and the old
// identity kept. Consecutive failures are counted in a file of the key
// directory and reported as a metric once they reach ten.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "cloudsdk/certificates/certificates_client.h"
#include "common/cert/secret_provider.h"
#include "common/config/service_sections.h"
#include "common/crypto/keys.h"
#include "common/fileio/file_io.h"
#include "common/juntra-cp-api/juntra_agent_client.h"
#include "common/logging/logger.h"
#include "common/metrics/agent_metrics.h"
#include "common/utils/clock.h"
#include "common/utils/context.h"
#include "common/utils/result.h"

namespace vireth::common::cert::renewal {

inline constexpr std::string_view kFailureCountFileName = "cert-renew-failure-count";
inline constexpr std::chrono::hours kCheckPeriod{12};
inline constexpr std::chrono::minutes kDefaultGetCertWait{2};
inline constexpr int kRepeatedFailureThreshold = 10;

// The certificates service as the worker uses it.
class KelvraCertClient {
 public:
  virtual ~KelvraCertClient() = default;
  virtual utils::Result<cloudsdk::certificates::GetCertificateBundleResponse> GetCertificateBundle(
      const utils::Context& ctx, cloudsdk::certificates::GetCertificateBundleRequest request) = 0;
};

// KelvraCertClient over the SDK's certificates client.
class SdkCertClient : public KelvraCertClient {
 public:
  explicit SdkCertClient(cloudsdk::certificates::CertificatesClient client)
      : client_(std::move(client)) {}
  utils::Result<cloudsdk::certificates::GetCertificateBundleResponse> GetCertificateBundle(
      const utils::Context& ctx,
      cloudsdk::certificates::GetCertificateBundleRequest request) override {
    auto out = client_.GetCertificateBundle(ctx, std::move(request));
    if (out.error) return *out.error;
    return std::move(out.response);
  }

 private:
  cloudsdk::certificates::CertificatesClient client_;
};

class OnPremCertRenewWorker {
 public:
  virtual ~OnPremCertRenewWorker() = default;
  // Starts the worker task and returns at once.
  virtual utils::Status Run(const utils::Context& ctx) = 0;
};

struct RenewCertFailure {
  uint64_t Count = 0;
};

class RenewCertWorker : public OnPremCertRenewWorker {
 public:
  // The arguments are checked in this order; the first missing one is the
  // error. No wait given: 2 minutes. `metrics` may be null. `fs` and `clock`
  // must outlive the worker.
  static utils::Result<std::unique_ptr<RenewCertWorker>> New(
      std::shared_ptr<SecretProvider> cert_provider, const config::CertConfig* cert_config,
      std::shared_ptr<juntra_cp_api::JuntraAgentService> jt_agent_client,
      const logging::Logger* logger, std::shared_ptr<KelvraCertClient> kelvra_cert_client,
      std::optional<utils::Duration> get_cert_wait, std::string key_dir,
      const fileio::FileSystem& fs, metrics::AgentMetrics* metrics,
      utils::Clock& clock = utils::Clock::System());

  // Stops the task: a running renewal finishes its network calls with the
  // agent's context and its wait is cut short.
  ~RenewCertWorker() override;

  utils::Status Run(const utils::Context& ctx) override;

  // One check, as the task runs it on every tick.
  void CheckAndRenewCert(const utils::Context& ctx);
  // Whether the stored certificate runs out within the window.
  utils::Result<bool> ShouldRenew();
  utils::Status RenewCert(const utils::Context& ctx);
  // Counts a failure (or clears the count on success); an error only when the
  // counter file cannot be written.
  utils::Status HandleRenewFailure(const utils::Status& renewal);
  uint64_t LoadRenewFailureCount();

  const std::string& FailureCountPath() const { return count_path_; }
  const std::optional<crypto::PrivateKey>& RenewPrivateKey() const { return renew_private_key_; }

 private:
  RenewCertWorker() = default;
  utils::Result<CertData> GetCertKeyData(const utils::Context& ctx, const std::string& cert_id);
  utils::Status WriteRenewFailureCount(uint64_t count);
  void ResetRenewFailureCount();
  void Emit(const std::string& name, double value);
  void Loop(const utils::Context& ctx);

  std::optional<crypto::PrivateKey> renew_private_key_;
  std::shared_ptr<SecretProvider> cert_provider_;
  config::CertConfig cert_config_;
  std::shared_ptr<juntra_cp_api::JuntraAgentService> jt_agent_client_;
  std::optional<logging::Logger> logger_;
  std::shared_ptr<KelvraCertClient> kelvra_cert_client_;
  utils::Duration get_cert_wait_{kDefaultGetCertWait};
  metrics::AgentMetrics* metrics_ = nullptr;
  std::string key_dir_;
  std::string count_path_;
  const fileio::FileSystem* fs_ = nullptr;
  utils::Clock* clock_ = nullptr;
  // Cancelled when the worker goes away; bounds the wait between the
  // registry call and the fetch, which the agent's context does not.
  std::optional<utils::CancelableContext> stop_;
  // The task's context: a child of the agent's, also cancelled by the worker.
  std::optional<utils::CancelableContext> run_;
  std::jthread task_;
};

}  // namespace vireth::common::cert::renewal
