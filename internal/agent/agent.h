#pragma once

// The Agent: every client, plugin, worker and the plugin loader of the
// process, built once from the configuration and the detected environment
// (NewAgent), brought into service (Run) and stopped on the way out (Stop).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cloudsdk/common/keys/configuration_provider.h"
#include "common/cert/renewal/renew_cert_worker.h"
#include "common/cert/secret_provider.h"
#include "common/config/agent_config.h"
#include "common/env/environmenter.h"
#include "common/io/circuitbreaker/circuit_breaker.h"
#include "common/io/round_tripper.h"
#include "common/juntra-cp-api/juntra_agent_client.h"
#include "common/kelvra/auth/query_principals.h"
#include "common/logging/logger.h"
#include "common/metrics/metrics.h"
#include "common/osquery/extensionmanager/extension_manager.h"
#include "common/osquery/sdk/plugin.h"
#include "common/osquery/tableplugins/loader/loader.h"
#include "common/osquery/tableplugins/plugins/pvxmonitor/monitor.h"
#include "common/utils/clock.h"
#include "common/utils/context.h"
#include "common/utils/one_slot_queue.h"
#include "common/vrk-dp-adhoc/vrk_dp_adhoc_client.h"
#include "common/vrk-dp-api/load_test_config.h"
#include "common/vrk-dp-api/vrk_dp_client.h"
#include "common/websocket/websocket_client.h"
#include "internal/agent/identity.h"
#include "internal/agent/seams.h"
#include "internal/agent/test_settings.h"

namespace vireth::internal::agent {

namespace config = common::config;
namespace env = common::env;
namespace io = common::io;
namespace sdk = common::osquery::sdk;
namespace loader = common::osquery::tableplugins::loader;
namespace pvx = common::osquery::tableplugins::plugins::pvxmonitor;
namespace vrk_dp_api = common::vrk_dp_api;
using ConfigurationProviderPtr = std::shared_ptr<cloudsdk::common::keys::ConfigurationProvider>;

// What the builders of the config, logger and distributed plugins are given.
struct PluginInputs {
  utils::Context ctx = utils::Context::Background();  // the agent context
  vrk_dp_api::VrkDpService* vrk_client = nullptr;
  loader::Loader* loader = nullptr;
  logging::Logger logger;
  logging::Logger pellix_logger;
  std::shared_ptr<env::Environmenter> environment;
  std::shared_ptr<config::AgentConfig> config;
  std::shared_ptr<common::metrics::AgentMetrics> metrics;
  bool load_test = false;
  // The first remote configuration (the load-test one in load-test mode).
  std::optional<vrk_dp_api::ConfigResponse> initial_config;
  // The load-test configuration, in load-test mode.
  std::optional<vrk_dp_api::ConfigResponse> load_test_config;
  ConfigurationProviderPtr agent_rp_provider;
  std::shared_ptr<ResourceAuthService> query_auth_helper;
  // Per-query credentials: session tokens of the scheduled queries, and the
  // providers of every query by id.
  std::shared_ptr<common::kelvra::auth::QueryResourcePrincipalFederationClient>
      scheduled_query_rpt_manager;
  std::shared_ptr<common::kelvra::auth::QueryResourcePrincipalAuthProvider>
      query_resource_auth_provider;
  // The ad-hoc result client and the websocket that delivers ad-hoc queries.
  common::vrk_dp_adhoc::VrkDpAdhocService* adhoc_client = nullptr;
  common::websocket::WebsocketAdhocService* websocket_client = nullptr;
  std::string agent_id;
  utils::Clock* clock = nullptr;
  // Guards the settings of `config` that the config plugin rewrites and the
  // logger plugin reads.
  std::shared_mutex* settings_mu = nullptr;
  // The random waits before fetches and posts are skipped (tests).
  bool skip_jitter = false;
};

// A plugin and whatever keeps it working (its tasks, clients), owned by the
// agent for its life.
struct BuiltPlugin {
  std::shared_ptr<sdk::OsqueryPlugin> plugin;
  std::shared_ptr<void> owner;
};

using PluginBuilder = std::function<utils::Result<BuiltPlugin>(const PluginInputs&)>;

// The builders of the three plugins the agent registers before its tables.
// A builder left empty leaves its plugin out, with an error line.
struct PluginBuilders {
  PluginBuilder config;       // "vrkConfig"
  PluginBuilder logger;       // "vrkLogger"
  PluginBuilder distributed;  // "vrkAdhocQueries"
};

// Builds the Juntra agent client on a transport (which outlives it); null
// when the endpoint does not resolve (after logging why).
using JuntraClientFactory = std::function<std::shared_ptr<common::juntra_cp_api::JuntraAgentClient>(
    const config::VrkDpClientConfig& section, const logging::Logger& logger,
    io::RoundTripper* transport, env::Environmenter& environment)>;

struct AgentOptions {
  // The clock of every long wait; the system clock when null.
  utils::Clock* clock = nullptr;
  TestSettings test;
  PluginBuilders plugins;
  // Table constructors of the plugin loader.
  loader::TableFactory tables;
  // Empty: on-prem registration and the Juntra client are not available.
  JuntraClientFactory juntra;
  // The renewal worker's wait before it fetches a renewed bundle; its own
  // default when unset.
  std::optional<utils::Duration> renew_get_cert_wait;
  // Told when the extension server's run loop ends with an error.
  std::function<void(const utils::Error&)> on_server_failure;
  // The native monitor; a new one around the native library when null.
  std::shared_ptr<pvx::Monitor> monitor;
  // The load-test configuration; read from its file when unset.
  std::function<std::optional<vrk_dp_api::LoadTestConfigResponse>()> load_test_config;
};

class Agent {
 public:
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  static utils::Result<std::unique_ptr<Agent>> NewAgent(
      std::shared_ptr<config::AgentConfig> config, logging::Logger logger,
      logging::Logger pellix_logger, std::shared_ptr<env::Environmenter> environment,
      const utils::Context& ctx, AgentOptions options = {});

  // Applies the process limits, sets up and registers the plugins, reports
  // the start and starts the metrics submitter and the extension server;
  // returns once everything runs.
  utils::Status Run(const utils::Context& ctx);
  // Stops the native monitor, flushes the pending metrics in one post and
  // shuts the extension server down.
  utils::Status Stop(const utils::Context& ctx);

  std::string AgentId() const;
  // The registered plugins, in order (after Run).
  const std::vector<std::shared_ptr<sdk::OsqueryPlugin>>& Plugins() const { return plugins_; }

 private:
  Agent() = default;
  std::vector<std::shared_ptr<sdk::OsqueryPlugin>> SetUpPlugins(const utils::Context& ctx);
  void SetAgentId(const std::string& id);

  mutable std::mutex mu_;  // guards agent_id_
  std::string agent_id_;
  std::shared_ptr<config::AgentConfig> config_;
  logging::Logger logger_;
  logging::Logger pellix_logger_;
  std::shared_ptr<env::Environmenter> environment_;
  AgentOptions options_;
  utils::Clock* clock_ = nullptr;

  common::io::circuitbreaker::BreakerMap breakers_;
  std::shared_ptr<common::cert::SecretProvider> secrets_;
  std::unique_ptr<SignerHolder> signer_holder_;
  ConfigurationProviderPtr agent_rp_provider_;
  std::shared_ptr<io::RoundTripper> dp_transport_;
  std::shared_ptr<io::RoundTripper> adhoc_transport_;
  std::shared_ptr<io::RoundTripper> websocket_transport_;
  std::shared_ptr<io::RoundTripper> juntra_transport_;
  std::unique_ptr<vrk_dp_api::VrkDpClient> vrk_client_;
  // The websocket client reads its section (with the resolved endpoint) at
  // every connect.
  config::VrkDpClientConfig websocket_config_;
  std::unique_ptr<common::vrk_dp_adhoc::VrkDPAdhoc> adhoc_client_;
  std::unique_ptr<common::websocket::WebsocketAdhocClient> websocket_client_;
  std::shared_ptr<common::metrics::Metrics> metrics_;
  std::shared_ptr<common::juntra_cp_api::JuntraAgentClient> jt_agent_client_;
  std::unique_ptr<common::cert::renewal::OnPremCertRenewWorker> renew_worker_;
  std::shared_ptr<common::kelvra::auth::QueryResourcePrincipalFederationClient>
      scheduled_query_rpt_manager_;
  std::shared_ptr<common::kelvra::auth::QueryResourcePrincipalAuthProvider>
      query_resource_auth_provider_;
  std::shared_ptr<pvx::Monitor> pvx_monitor_;
  std::shared_ptr<ResourceAuthService> query_auth_helper_;
  std::shared_ptr<UnavailableObjectStore> object_store_;
  std::unique_ptr<loader::PluginLoader> loader_;
  std::unique_ptr<common::osquery::extensionmanager::Server> server_;
  std::vector<std::shared_ptr<sdk::OsqueryPlugin>> plugins_;
  std::shared_mutex settings_mu_;  // see PluginInputs::settings_mu
  // What keeps the config, logger and distributed plugins working; released
  // before the clients they use.
  std::vector<std::shared_ptr<void>> plugin_owners_;
  utils::OneSlotQueue<bool> reset_queue_;
  // Last: it uses the clients above, so it stops first.
  std::unique_ptr<AgentIdResetTask> reset_task_;
};

// Merges remote table settings into the local plugin map: a remote setting
// replaces only its own key, a table the local map lacks is added whole.
void MergeTableConfigurations(
    std::map<std::string, std::map<std::string, std::string>>& local,
    const std::map<std::string, std::map<std::string, std::string>>& remote);

}  // namespace vireth::internal::agent
