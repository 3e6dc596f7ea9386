#pragma once

// The agent's client of the Juntra agent registry: registers the agent with a
// certificate signing request, renews its certificate and deletes its record,
// logging each outcome and emitting one error metric per call.

#include <memory>
#include <string>

#include "common/config/service_sections.h"
#include "common/env/environmenter.h"
#include "common/http/transport.h"
#include "common/juntra-cp-api/juntra_api.h"
#include "common/logging/logger.h"
#include "common/metrics/agent_metrics.h"
#include "common/utils/context.h"
#include "common/utils/result.h"

namespace vireth::common::juntra_cp_api {

class JuntraAgentService {
 public:
  virtual ~JuntraAgentService() = default;
  // Sets the details' compartment id to the host's before sending them.
  virtual utils::Result<models::VrkAgent> CreateAgentCert(models::CreateVrkAgentDetails& details,
                                                          const utils::Context& ctx) = 0;
  virtual utils::Status UnregisterAgent(const std::string& agent_id, const utils::Context& ctx) = 0;
  // Renews the certificate of the agent set with SetAgentId.
  virtual utils::Result<models::VrkAgent> UpdateAgentCert(
      const models::UpdateVrkAgentDetails& details, const utils::Context& ctx) = 0;
};

// A root whose every request goes through `round_tripper` (signing, headers,
// retries and breaker apply); the defaults when `config` is absent.
std::unique_ptr<JuntraAPIs> NewHTTPClientWithRoundTripper(
    const std::optional<TransportConfig>& config, http::Transport* round_tripper);

// Warns when requests that `round_tripper` signs would travel over plain
// "http" to a host that is not loopback.
void WarnIfPlainHttp(const logging::Logger& logger, std::string_view service,
                     const std::string& host, const std::vector<std::string>& configured,
                     const std::vector<std::string>& operation);

class JuntraAgentClient : public JuntraAgentService {
 public:
  // Null (after an error log) when the endpoint or the compartment id cannot
  // be had. `round_tripper` must outlive the client.
  static std::unique_ptr<JuntraAgentClient> NewJuntraAgentClientWithConfig(
      const config::VrkDpClientConfig& cfg, const logging::Logger& logger,
      http::Transport* round_tripper, env::Environmenter& environment);

  utils::Result<models::VrkAgent> CreateAgentCert(models::CreateVrkAgentDetails& details,
                                                  const utils::Context& ctx) override;
  utils::Status UnregisterAgent(const std::string& agent_id, const utils::Context& ctx) override;
  utils::Result<models::VrkAgent> UpdateAgentCert(const models::UpdateVrkAgentDetails& details,
                                                  const utils::Context& ctx) override;

  // Called before the client is shared.
  void SetAgentId(std::string id) { agent_id_ = std::move(id); }
  void SetMetricsReporter(metrics::AgentMetrics* m) { metrics_ = m; }
  const std::string& compartment_id() const { return compartment_id_; }
  JuntraAPIs& api() { return *client_; }

 private:
  JuntraAgentClient(std::unique_ptr<JuntraAPIs> client, logging::Logger logger,
                    std::string compartment_id)
      : client_(std::move(client)),
        logger_(std::move(logger)),
        compartment_id_(std::move(compartment_id)) {}
  void EmitMetrics(const std::string& name, double value) const;
  // Logs and counts a failed call and hands its error back.
  utils::Error Failed(const utils::Error& e, std::string_view message,
                      const std::string& base) const;
  void Succeeded(std::string_view message, const std::string& request_id,
                 const std::string& base) const;

  std::unique_ptr<JuntraAPIs> client_;
  logging::Logger logger_;
  std::string agent_id_;
  std::string compartment_id_;
  metrics::AgentMetrics* metrics_ = nullptr;
};

}  // namespace vireth::common::juntra_cp_api
