#include "internal/agent/plugin_wiring.h"

#include "common/osquery/adhoc/adhoc_plugin.h"
#include "common/osquery/configuration/config_plugin.h"
#include "common/osquery/logger/vrk_logger.h"

namespace vireth::internal::agent {

namespace adhoc = common::osquery::adhoc;
using utils::Error;
using utils::Result;

namespace {

// The ad-hoc channel's ends until this build has the websocket and ad-hoc
// service clients: no query arrives and no result can be posted.
class UnavailableReceiver : public adhoc::QueryReceiver {
 public:
  ConnectResult ConnectAdhocServer(const utils::Context&) override {
    return ConnectResult{Error(std::string("the ad-hoc websocket client is ") + kNotAvailable), ""};
  }
  void KeepConnectionAlive(const utils::Context& ctx) override { ctx.Wait(); }
  Result<std::vector<adhoc::AdhocQuerySummary>> ReadAdhocQueries(
      const utils::Context& ctx) override {
    ctx.Wait();
    return Error(std::string("the ad-hoc websocket client is ") + kNotAvailable);
  }
};

class UnavailablePoster : public adhoc::ResultPoster {
 public:
  Result<std::string> PostAdhocQueryResults(const std::vector<adhoc::AdhocResultItem>&,
                                            const utils::Context&, bool) override {
    return Error(std::string("the ad-hoc service client is ") + kNotAvailable);
  }
};

// The agent's query-authorisation helper as the ad-hoc intake asks it.
class AuthServiceAdapter : public adhoc::ResourceAuthService {
 public:
  explicit AuthServiceAdapter(std::shared_ptr<agent::ResourceAuthService> helper)
      : helper_(std::move(helper)) {}
  Result<bool> HasReadResourcePermWithAuthProvider(
      std::shared_ptr<adhoc::ConfigurationProvider> provider, const utils::Context& ctx) override {
    if (!helper_) return Error(std::string("query authorisation is ") + kNotAvailable);
    return helper_->HasReadResourcePermWithAuthProvider(std::move(provider), ctx);
  }

 private:
  std::shared_ptr<agent::ResourceAuthService> helper_;
};

// The per-query provider store as the ad-hoc intake fills it.
class ProviderStoreAdapter : public adhoc::QueryAuthProviderStore {
 public:
  explicit ProviderStoreAdapter(
      std::shared_ptr<common::kelvra::auth::QueryResourcePrincipalAuthProvider> store)
      : store_(std::move(store)) {}
  void AddAuthProvider(const std::string& query_id,
                       std::shared_ptr<adhoc::ConfigurationProvider> provider) override {
    store_->AddAuthProvider(query_id, std::move(provider));
  }

 private:
  std::shared_ptr<common::kelvra::auth::QueryResourcePrincipalAuthProvider> store_;
};

// Everything the distributed plugin needs, kept together for the agent's
// life: the intake's tasks use the receiver and the poster.
struct AdhocParts {
  std::shared_ptr<adhoc::QueryReceiver> receiver;
  std::shared_ptr<adhoc::ResultPoster> poster;
  std::unique_ptr<AuthServiceAdapter> auth;
  std::unique_ptr<ProviderStoreAdapter> store;
  std::unique_ptr<adhoc::AdhocResultWriter> writer;
  std::unique_ptr<adhoc::AdhocQueryIntake> intake;
  ~AdhocParts() {
    // The intake's tasks stop before the ends they read from go away.
    intake.reset();
  }
};

Result<BuiltPlugin> BuildConfigPlugin(const PluginInputs& in) {
  common::osquery::configuration::ConfigPluginDeps d;
  d.logger = in.logger;
  d.load_test = in.load_test;
  d.load_test_config = in.load_test_config;
  d.initial_config = in.initial_config;
  d.skip_jitter = in.skip_jitter;
  d.dp = in.vrk_client;
  d.loader = in.loader;
  d.agent_config = in.config;
  d.settings_mu = in.settings_mu;
  d.clock = in.clock;
  if (auto manager = in.scheduled_query_rpt_manager) {
    d.update_query_ids = [manager](const std::vector<std::string>& ids) {
      manager->UpdateQueryIds(ids);
    };
  }
  return BuiltPlugin{common::osquery::configuration::NewConfigPlugin(std::move(d)), nullptr};
}

Result<BuiltPlugin> BuildLoggerPlugin(const PluginInputs& in) {
  common::osquery::logger::VrkLogger::Deps d;
  d.agent_ctx = in.ctx;
  d.dp = in.vrk_client;
  d.logger = in.logger;
  d.pellix = in.pellix_logger;
  d.settings = common::osquery::logger::SharedSettings{in.config.get(), in.settings_mu};
  d.metrics = in.metrics.get();
  d.skip_jitter = in.skip_jitter;
  d.clock = in.clock;
  auto vrk_logger = std::make_shared<common::osquery::logger::VrkLogger>(std::move(d));
  return BuiltPlugin{vrk_logger->Plugin(), vrk_logger};
}

Result<BuiltPlugin> BuildDistributedPlugin(const PluginInputs& in) {
  auto parts = std::make_shared<AdhocParts>();
  parts->receiver = std::make_shared<UnavailableReceiver>();
  parts->poster = std::make_shared<UnavailablePoster>();
  parts->auth = std::make_unique<AuthServiceAdapter>(in.query_auth_helper);
  parts->writer = std::make_unique<adhoc::AdhocResultWriter>(in.logger, *parts->poster);
  adhoc::IntakeDeps d;
  d.receiver = parts->receiver.get();
  d.poster = parts->poster.get();
  d.logger = in.logger;
  d.query_auth_enabled = in.config->AuthConfig.IsQueryAuthEnabled;
  d.auth_service = parts->auth.get();
  d.make_provider =
      [](const std::string&, const std::string&,
         const std::string&) -> Result<std::shared_ptr<adhoc::ConfigurationProvider>> {
    return Error(std::string("per-query principals are ") + kNotAvailable);
  };
  d.clock = in.clock;
  parts->intake = adhoc::AdhocQueryIntake::Start(in.ctx, std::move(d));
  auto plugin = adhoc::NewAdhocPlugin(*parts->intake, *parts->writer);
  return BuiltPlugin{plugin, parts};
}

std::shared_ptr<common::juntra_cp_api::JuntraAgentClient> BuildJuntraClient(
    const config::VrkDpClientConfig& section, const logging::Logger& logger,
    io::RoundTripper* transport, env::Environmenter& environment) {
  return common::juntra_cp_api::JuntraAgentClient::NewJuntraAgentClientWithConfig(
      section, logger, transport, environment);
}

}  // namespace

void WirePlugins(AgentOptions& options) {
  options.juntra = BuildJuntraClient;
  options.plugins.config = BuildConfigPlugin;
  options.plugins.logger = BuildLoggerPlugin;
  options.plugins.distributed = BuildDistributedPlugin;
}

}  // namespace vireth::internal::agent
