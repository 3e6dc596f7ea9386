#pragma once

// The agent's zolt client: resolves the configured endpoint for this host,
// sends through the caller's round tripper and emits metrics around each
// instance read.

#include <memory>
#include <string>

#include "common/config/service_sections.h"
#include "common/env/environmenter.h"
#include "common/http/transport.h"
#include "common/logging/logger.h"
#include "common/metrics/agent_metrics.h"
#include "common/zolt-api/zolt_api.h"

namespace vireth::common::zolt_api {

class ZoltClient {
 public:
  // Null (after an error log) when the endpoint cannot be resolved.
  // `round_tripper` must outlive the client.
  static std::unique_ptr<ZoltClient> NewZoltClient(const config::VrkDpClientConfig& cfg,
                                                   const logging::Logger& logger,
                                                   http::Transport* round_tripper,
                                                   env::Environmenter& environment);

  // The instance on a 200 answer; otherwise the error unchanged (a typed
  // result, the API error, a transport or decoding error).
  utils::Result<GetInstanceOK> GetInstance(const utils::Context& ctx, const std::string& id) const;
  // Called before the client is shared.
  void SetMetricsReporter(metrics::AgentMetrics* m) { metric_ = m; }
  Zolt& client() { return *client_; }

 private:
  ZoltClient(std::unique_ptr<Zolt> client, logging::Logger logger)
      : client_(std::move(client)), logger_(std::move(logger)) {}

  std::unique_ptr<Zolt> client_;
  logging::Logger logger_;
  metrics::AgentMetrics* metric_ = nullptr;
};

}  // namespace vireth::common::zolt_api
