#pragma once

// The agent's client of the ad-hoc service: the sending side of the ad-hoc
// channel. Queries arrive over the websocket (common/websocket); their
// results leave through PostAdhocQueryResults here, with the agent id, the
// compression switch, one log line and the metrics of every post around the
// generated operation.
//
// How a consumer (the distributed plugin) posts results: build one
// models::AdhocResultItem per query (its adhocQueryId and monitoringRegion as
// received in the websocket's AdhocQuerySummary, osquery's rows, its error
// message, state "COMPLETED" or "FAILED") and call PostAdhocQueryResults with
// the batch, the call's context and whether to compress (the caller decides;
// the wrapper never does). The call is not retried here; retries and the
// breaker belong to the round tripper. It may run from several tasks at once.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/config/service_sections.h"
#include "common/env/environmenter.h"
#include "common/http/transport.h"
#include "common/logging/logger.h"
#include "common/metrics/agent_metrics.h"
#include "common/vrk-dp-adhoc/adhoc_api.h"

namespace vireth::common::vrk_dp_adhoc {

using PostAdhocQueryResultsOK = TypedResult<NoPayload>;

class VrkDpAdhocService {
 public:
  virtual ~VrkDpAdhocService() = default;
  virtual utils::Result<models::AdhocQueryCollection> GetAdhocQueries(
      const utils::Context& ctx) = 0;
  virtual utils::Result<models::HealthCheck> GetHealthCheckStatus(const utils::Context& ctx) = 0;
  virtual utils::Result<PostAdhocQueryResultsOK> PostAdhocQueryResults(
      const std::vector<models::AdhocResultItem>& items, const utils::Context& ctx,
      bool is_compression_required) = 0;
  virtual void SetAgentId(std::string agent_id) = 0;
};

class VrkDPAdhoc final : public VrkDpAdhocService {
 public:
  // Null when the endpoint cannot be resolved. `metrics` is required;
  // `round_tripper` carries every request and must outlive the client.
  static std::unique_ptr<VrkDPAdhoc> New(const config::VrkDpClientConfig& config,
                                         const logging::Logger& logger,
                                         http::Transport* round_tripper,
                                         env::Environmenter& environment, std::string agent_id,
                                         metrics::AgentMetrics& metrics);

  utils::Result<models::AdhocQueryCollection> GetAdhocQueries(const utils::Context& ctx) override;
  utils::Result<models::HealthCheck> GetHealthCheckStatus(const utils::Context& ctx) override;
  utils::Result<PostAdhocQueryResultsOK> PostAdhocQueryResults(
      const std::vector<models::AdhocResultItem>& items, const utils::Context& ctx,
      bool is_compression_required) override;
  void SetAgentId(std::string agent_id) override;

  const std::string& compartment_id() const { return compartment_id_; }
  const std::string& host_id() const { return host_id_; }
  AdhocApi& api() { return api_; }

 private:
  VrkDPAdhoc(AdhocApi api, logging::Logger logger, metrics::AgentMetrics& metrics)
      : api_(std::move(api)), logger_(std::move(logger)), mtrcs_(metrics) {}
  std::string RetrieveAgentId() const;
  void EmitOutcome(const utils::Result<PostAdhocQueryResultsOK>& r);

  AdhocApi api_;
  logging::Logger logger_;
  std::string compartment_id_;
  std::string host_id_;
  metrics::AgentMetrics& mtrcs_;
  mutable std::mutex mutex_;  // guards agent_id_
  std::string agent_id_;
};

}  // namespace vireth::common::vrk_dp_adhoc
