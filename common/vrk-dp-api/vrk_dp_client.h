#pragma once

// The agent's data-plane client wrapper: the agent id on every call,
// conditional configuration fetches, one set of metrics per call and the
// reset signal on "Agent not found".
//
// The configuration comes back as its typed model; log and metrics uploads
// are handed in as JSON texts.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloudsdk/common/keys/configuration_provider.h"
#include "common/config/service_sections.h"
#include "common/env/environmenter.h"
#include "common/http/transport.h"
#include "common/logging/logger.h"
#include "common/metrics/agent_metrics.h"
#include "common/osinfo/os_info.h"
#include "common/restruntime/results.h"
#include "common/restruntime/runtime.h"
#include "common/utils/one_slot_queue.h"
#include "common/vrk-dp-api/vrk_dp.h"

namespace vireth::common::vrk_dp_api {

inline constexpr std::string_view kInitialIfModifiedSince = "Sun, 06 Nov 1994 08:49:37 GMT";

// How an operation is named and its answers read, and the error payload of
// a documented or default answer that is not its success (callers tell kinds
// apart by it).
using Op = restruntime::OpSpec;
using restruntime::FindResultError;
using restruntime::ResultError;

// The remote configuration, as generated from the service's schema.
using ConfigResponse = models::ConfigResponse;

class VrkDpService {
 public:
  virtual ~VrkDpService() = default;
  virtual utils::Result<ConfigResponse> GetConfig(const utils::Context& ctx) = 0;
  virtual utils::Result<std::string> GetHealthCheckStatus(const utils::Context& ctx) = 0;
  // `log_request` is a JSON object; "agentId" and "submitTime" are overwritten.
  virtual utils::Status PostLog(std::string log_request, const utils::Context& ctx) = 0;
  virtual utils::Status PostMetrics(std::string metrics_request, const utils::Context& ctx) = 0;
  virtual utils::Result<std::string> GetAgentId(const utils::Context& ctx) = 0;
  // Builds the certificate-based resource principal (from the secret
  // provider, the authentication settings and the environment) on demand.
  using ProviderFactory =
      std::function<utils::Result<std::shared_ptr<cloudsdk::common::keys::KeyProvider>>()>;
  virtual utils::Result<std::string> GetAgentIdFromRpst(const ProviderFactory& make_provider) = 0;
  virtual utils::Status UnregisterAgent(const std::string& agent_id, const utils::Context& ctx) = 0;
  virtual utils::Result<models::CreateAgentResponse> CreateAgentCert(
      const models::CreateAgentRequest& request, const utils::Context& ctx) = 0;
  virtual utils::Result<models::UpdateAgentResponse> UpdateAgent(
      const models::UpdateAgentRequest& request, const utils::Context& ctx) = 0;
  virtual void SetAgentId(std::string id) = 0;
  virtual void SetIfConfigModifiedSince(std::optional<int64_t> millis) = 0;
  virtual void SetMetricsReporter(metrics::AgentMetrics* m) = 0;
};

class VrkDpClient : public VrkDpService {
 public:
  // Null when the endpoint cannot be resolved.
  static std::unique_ptr<VrkDpClient> New(const config::VrkDpClientConfig& cfg,
                                          const logging::Logger& logger,
                                          http::Transport* round_tripper,
                                          env::Environmenter& environment,
                                          utils::OneSlotQueue<bool>* reset_queue);

  utils::Result<ConfigResponse> GetConfig(const utils::Context& ctx) override;
  utils::Result<std::string> GetHealthCheckStatus(const utils::Context& ctx) override;
  utils::Status PostLog(std::string log_request, const utils::Context& ctx) override;
  utils::Status PostMetrics(std::string metrics_request, const utils::Context& ctx) override;
  utils::Result<std::string> GetAgentId(const utils::Context& ctx) override;
  utils::Result<std::string> GetAgentIdFromRpst(const ProviderFactory& make_provider) override;
  utils::Status UnregisterAgent(const std::string& agent_id, const utils::Context& ctx) override;
  utils::Result<models::CreateAgentResponse> CreateAgentCert(
      const models::CreateAgentRequest& request, const utils::Context& ctx) override;
  utils::Result<models::UpdateAgentResponse> UpdateAgent(const models::UpdateAgentRequest& request,
                                                         const utils::Context& ctx) override;
  void SetAgentId(std::string id) override;
  std::string AgentId() const { return RetrieveAgentId(); }
  // The operating-system text of token requests (tests pin it).
  void SetOsInfoSource(std::function<std::string()> f) { os_info_ = std::move(f); }
  void SetIfConfigModifiedSince(std::optional<int64_t> millis) override;
  void SetMetricsReporter(metrics::AgentMetrics* m) override { mtrcs_ = m; }
  const std::string& IfConfigModifiedSince() const { return if_config_modified_since_; }

 private:
  VrkDpClient(restruntime::Runtime rt, logging::Logger logger, utils::OneSlotQueue<bool>* q)
      : runtime_(std::move(rt)), logger_(std::move(logger)), reset_(q) {}
  std::string RetrieveAgentId() const;
  // Sends one operation and reads its answer: the success payload as JSON
  // text, or the typed or default result as an error.
  utils::Result<std::string> Call(const Op& op, const utils::Context& ctx,
                                  const std::map<std::string, std::string>& path_params,
                                  const std::map<std::string, std::string>& query,
                                  const std::optional<std::string>& body);
  // Metric class of a failed agent call; `client_errors` are the typed
  // results that count as "4XX".
  std::string ClassifyAgentCall(const utils::Error& e, const std::string& base,
                                const std::vector<int>& client_errors);
  void Emit(const std::string& name, double v);
  void EmitDim(const std::string& name, double v, const std::string& cls);
  // Metric class and extra actions of a failed call.
  std::string Classify(const utils::Error& e, const std::string& base, const std::string& op,
                       std::string_view not_found_message);
  void RefreshAgentIdIfAgentNotFound(const std::optional<std::string>& message,
                                     const std::string& op);

  restruntime::Runtime runtime_;
  logging::Logger logger_;
  mutable std::mutex mu_;  // guards agent_id_
  std::string agent_id_;
  metrics::AgentMetrics* mtrcs_ = nullptr;
  utils::OneSlotQueue<bool>* reset_;
  std::string if_config_modified_since_{kInitialIfModifiedSince};
  std::function<std::string()> os_info_ = osinfo::GetAgentOsInfo;
};

}  // namespace vireth::common::vrk_dp_api
