#pragma once

// The receiving side of the ad-hoc channel: one websocket connection per path
// to the ad-hoc service, a ListAdhocQueriesRequest written on every new
// connection, the service's ListAdhocQueriesResponse messages read one at a
// time, pings to keep the connection alive and a redial when it is lost.
//
// How a consumer (the distributed plugin) receives pushed queries:
//   1. Once at set-up, ConnectAdhocServer(kQueriesPath, ctx); a failure is
//      only logged (the keep-alive redials).
//   2. A task runs KeepConnectionAlive(kQueriesPath, 0, 0, agent_ctx) until
//      the agent's context ends (pings every 15 s, redials on a failed ping
//      or a missing connection, waits 180 s on the injected clock after a
//      failed redial; the wait ends early on shutdown).
//   3. A collector task calls ReadAdhocQueries(agent_ctx) in a loop: each
//      success returns the items of one message (possibly none); a failure
//      returns no items, after which the collector waits (15 s) and reads
//      again. Each AdhocQuerySummary carries adhocQueryId, query,
//      monitoringRegion, sizeLimit (MB) and the two tokens of the query's
//      own principal (secrets: never log them).
// Results do not travel back over the websocket: they are posted through
// VrkDpAdhocService::PostAdhocQueryResults (common/vrk-dp-adhoc).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/config/service_sections.h"
#include "common/env/environmenter.h"
#include "common/http/message.h"
#include "common/io/round_tripper.h"
#include "common/logging/logger.h"
#include "common/metrics/agent_metrics.h"
#include "common/utils/clock.h"
#include "common/utils/context.h"
#include "common/vrk-dp-adhoc/vrk_dp_adhoc.h"
#include "common/websocket/websocket_conn.h"

namespace vireth::common::websocket {

inline constexpr std::string_view kQueriesPath = "queries";
inline constexpr std::chrono::seconds kDefaultPingInterval{15};
inline constexpr std::chrono::seconds kDefaultReconnectInterval{180};
inline constexpr int64_t kRequestLimit = 100;

using AdhocQuerySummary = vrk_dp_adhoc::models::AdhocQuerySummary;

// The request written on every new connection, in compact JSON:
// {"agentId":..., "limit":100, "vskRequestId":""}, "agentId" left out when
// empty.
std::string EncodeListAdhocQueriesRequest(const std::string& agent_id);
// The items of a ListAdhocQueriesResponse (none when it has no
// "adhocQueryCollection" or no "items"); unknown keys are ignored.
utils::Result<std::vector<AdhocQuerySummary>> DecodeListAdhocQueriesResponse(std::string_view json);

class WebsocketAdhocService {
 public:
  virtual ~WebsocketAdhocService() = default;
  // The handshake's answer when one came, and the error of a failed connect.
  struct ConnectResult {
    std::optional<http::Response> response;
    std::optional<utils::Error> error;
  };
  virtual ConnectResult ConnectAdhocServer(const std::string& path, const utils::Context& ctx) = 0;
  // Returns when `ctx` ends, after closing the path's connection with 1000.
  virtual void KeepConnectionAlive(const std::string& path, utils::Duration ping_interval,
                                   utils::Duration reconnect_interval,
                                   const utils::Context& ctx) = 0;
  virtual utils::Result<std::vector<AdhocQuerySummary>> ReadAdhocQueries(
      const utils::Context& ctx) = 0;
  virtual void SetAgentId(std::string agent_id) = 0;
};

class WebsocketAdhocClient final : public WebsocketAdhocService {
 public:
  // Null when the endpoint cannot be resolved. Writes the resolved endpoint
  // into `ws_config.Endpoint`, which the client reads at every connect.
  // `round_tripper` (the agent's) signs the handshake; `clock` times the
  // keep-alive. `dial` overrides the trust pool and proxy choice (tests).
  static std::unique_ptr<WebsocketAdhocClient> New(
      config::VrkDpClientConfig& ws_config, std::shared_ptr<io::RoundTripper> round_tripper,
      env::Environmenter& environment, const logging::Logger& logger, std::string agent_id,
      metrics::AgentMetrics& metrics, utils::Clock& clock, DialOptions dial = {});

  ConnectResult ConnectAdhocServer(const std::string& path, const utils::Context& ctx) override;
  void KeepConnectionAlive(const std::string& path, utils::Duration ping_interval,
                           utils::Duration reconnect_interval, const utils::Context& ctx) override;
  utils::Result<std::vector<AdhocQuerySummary>> ReadAdhocQueries(
      const utils::Context& ctx) override;
  void SetAgentId(std::string agent_id) override;

  // Replaces the dialer (tests).
  void SetDialer(std::unique_ptr<Dialer> dialer) { dialer_ = std::move(dialer); }

 private:
  WebsocketAdhocClient(config::VrkDpClientConfig& cfg, std::shared_ptr<io::RoundTripper> rt,
                       logging::Logger logger, std::string agent_id, metrics::AgentMetrics& m,
                       utils::Clock& clock, DialOptions dial);
  // The connect steps; the caller holds mutex_.
  ConnectResult ConnectLocked(const std::string& path, const utils::Context& ctx);
  ConnectResult Reconnect(const std::string& path, const utils::Context& ctx);
  // Takes the path's connection under the mutex.
  std::shared_ptr<Connection> Entry(const std::string& path);
  void CloseLocked(const std::string& path);

  config::VrkDpClientConfig& ws_config_;
  std::shared_ptr<io::RoundTripper> round_tripper_;
  DialOptions dial_ops_;
  std::unique_ptr<Dialer> dialer_;
  logging::Logger logger_;
  metrics::AgentMetrics& mtrcs_;
  utils::Clock& clock_;
  std::mutex mutex_;  // guards agent_id_ and conn_pool_
  std::string agent_id_;
  // At most one connection per path; an entry may be present but empty.
  std::map<std::string, std::shared_ptr<Connection>> conn_pool_;
};

}  // namespace vireth::common::websocket
