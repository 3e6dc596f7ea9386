/*
 * Adapts the agent's websocket, ad-hoc, authorisation and provider-store clients to the interfaces
 * the osquery plugins expect, and provides builders that turn PluginInputs into a config, logger
 * or distributed plugin. Each builder returns the plugin together with an owner object that has to
 * be kept as long as the plugin lives: null for config, the logger object for the logger plugin,
 * and AdhocParts for the distributed one. WirePlugins stores the builders and the Juntra client
 * factory in AgentOptions for the agent to call later.
 */
#include "internal/agent/plugin_wiring.h"

#include "common/osquery/adhoc/adhoc_plugin.h"
#include "common/osquery/configuration/config_plugin.h"
#include "common/osquery/logger/vrk_logger.h"

namespace vireth::internal::agent {

namespace adhoc = common::osquery::adhoc;
using utils::Error;
using utils::Result;

namespace {

// The websocket client as the ad-hoc intake reads queries from it, on the
// path "queries".
class WebsocketReceiver : public adhoc::QueryReceiver {
 public:
  explicit WebsocketReceiver(common::websocket::WebsocketAdhocService& ws) : ws_(ws) {}
  ConnectResult ConnectAdhocServer(const utils::Context& ctx) override {
    auto r = ws_.ConnectAdhocServer(std::string(common::websocket::kQueriesPath), ctx);
    // A failed dial still reports the response body when one came back; without a response the
    // body is empty.
    return ConnectResult{r.error, r.response ? r.response->body : std::string()};
  }
  void KeepConnectionAlive(const utils::Context& ctx) override {
    // Zero intervals take the client's defaults (15 s pings, 180 s redials).
    ws_.KeepConnectionAlive(std::string(common::websocket::kQueriesPath), utils::Duration::zero(),
                            utils::Duration::zero(), ctx);
  }
  Result<std::vector<adhoc::AdhocQuerySummary>> ReadAdhocQueries(
      const utils::Context& ctx) override {
    auto read = ws_.ReadAdhocQueries(ctx);
    if (!read.ok()) return read.error();
    std::vector<adhoc::AdhocQuerySummary> out;
    // Fields the server left out become empty strings and a size limit of 0, so every summary has
    // each field filled.
    for (const auto& q : *read) {
      adhoc::AdhocQuerySummary s;
      s.adhoc_query_id = q.AdhocQueryID.value_or("");
      s.monitoring_region = q.MonitoringRegion.value_or("");
      s.query = q.Query.value_or("");
      s.resource_principal_token = q.ResourcePrincipalToken.value_or("");
      s.service_principal_session_token = q.ServicePrincipalSessionToken.value_or("");
      s.size_limit = q.SizeLimit.value_or(0);
      out.push_back(std::move(s));
    }
    return out;
  }

 private:
  common::websocket::WebsocketAdhocService& ws_;
};

// The ad-hoc service client as the result writer posts through it.
class AdhocResultPoster : public adhoc::ResultPoster {
 public:
  explicit AdhocResultPoster(common::vrk_dp_adhoc::VrkDpAdhocService& client) : client_(client) {}
  Result<std::string> PostAdhocQueryResults(const std::vector<adhoc::AdhocResultItem>& items,
                                            const utils::Context& ctx, bool compress) override {
    std::vector<common::vrk_dp_adhoc::models::AdhocResultItem> out;
    for (const auto& i : items) {
      common::vrk_dp_adhoc::models::AdhocResultItem m;
      m.AdhocQueryID = i.adhoc_query_id;
      // An empty error message leaves ErrorMessage unset rather than sending an empty string.
      if (!i.error_message.empty()) m.ErrorMessage = i.error_message;
      m.MonitoringRegion = i.monitoring_region;
      m.Result = i.result;
      m.State = i.state;
      out.push_back(std::move(m));
    }
    auto posted = client_.PostAdhocQueryResults(out, ctx, compress);
    if (!posted.ok()) return posted.error();
    // The success text counts the items given, for example three items give "posted 3 ad-hoc
    // results".
    return std::string("posted ") + std::to_string(items.size()) + " ad-hoc results";
  }

 private:
  common::vrk_dp_adhoc::VrkDpAdhocService& client_;
};

// The agent's query-authorisation helper as the ad-hoc intake asks it.
class AuthServiceAdapter : public adhoc::ResourceAuthService {
 public:
  explicit AuthServiceAdapter(std::shared_ptr<agent::ResourceAuthService> helper)
      : helper_(std::move(helper)) {}
  Result<bool> HasReadResourcePermWithAuthProvider(
      std::shared_ptr<adhoc::ConfigurationProvider> provider, const utils::Context& ctx) override {
    // Without a helper, every check fails with "query authorisation is not available in this
    // build" instead of calling through null.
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
    // The adapter is built only when a store was given, so store_ is set whenever this runs from
    // BuildDistributedPlugin.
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
  // Query ids reach the report manager only when one exists; the lambda holds its own copy of the
  // manager pointer.
  if (auto manager = in.scheduled_query_rpt_manager) {
    d.update_query_ids = [manager](const std::vector<std::string>& ids) {
      manager->UpdateQueryIds(ids);
    };
  }
  // The config plugin needs no separate owner, so the second member is null.
  return BuiltPlugin{common::osquery::configuration::NewConfigPlugin(std::move(d)), nullptr};
}

Result<BuiltPlugin> BuildLoggerPlugin(const PluginInputs& in) {
  common::osquery::logger::VrkLogger::Deps d;
  d.agent_ctx = in.ctx;
  d.dp = in.vrk_client;
  d.logger = in.logger;
  d.pellix = in.pellix_logger;
  // Settings are shared as the config pointer plus the mutex guarding it, not as a copy.
  d.settings = common::osquery::logger::SharedSettings{in.config.get(), in.settings_mu};
  d.metrics = in.metrics.get();
  d.skip_jitter = in.skip_jitter;
  d.clock = in.clock;
  auto vrk_logger = std::make_shared<common::osquery::logger::VrkLogger>(std::move(d));
  // The logger object is returned with its plugin, so it outlives the plugin that calls into it.
  return BuiltPlugin{vrk_logger->Plugin(), vrk_logger};
}

Result<BuiltPlugin> BuildDistributedPlugin(const PluginInputs& in) {
  auto parts = std::make_shared<AdhocParts>();
  // Both ad-hoc clients are required because the adapters keep references to them.
  if (in.websocket_client == nullptr || in.adhoc_client == nullptr) {
    return Error("the ad-hoc clients were not built");
  }
  parts->receiver = std::make_shared<WebsocketReceiver>(*in.websocket_client);
  parts->poster = std::make_shared<AdhocResultPoster>(*in.adhoc_client);
  parts->auth = std::make_unique<AuthServiceAdapter>(in.query_auth_helper);
  // The writer posts through the poster by reference, so the poster must outlive it; both live in
  // parts.
  parts->writer = std::make_unique<adhoc::AdhocResultWriter>(in.logger, *parts->poster);
  adhoc::IntakeDeps d;
  // The intake gets raw pointers into parts, which stay valid because parts is returned as the
  // plugin's owner.
  d.receiver = parts->receiver.get();
  d.poster = parts->poster.get();
  d.logger = in.logger;
  d.query_auth_enabled = in.config->AuthConfig.IsQueryAuthEnabled;
  d.auth_service = parts->auth.get();
  // Each query builds its own provider from its id and two tokens, with the agent's provider and
  // the environment captured by value; the result is widened to the base provider type.
  d.make_provider =
      [agent = in.agent_rp_provider, environment = in.environment](
          const std::string& id, const std::string& rpt,
          const std::string& spst) -> Result<std::shared_ptr<adhoc::ConfigurationProvider>> {
    auto p = common::kelvra::auth::NewAdhocQueryResourcePrincipalConfigurationProvider(
        agent, id, rpt, spst, environment);
    if (!p.ok()) return p.error();
    return std::shared_ptr<adhoc::ConfigurationProvider>(*p);
  };
  // Without a query provider store, provider_store stays unset.
  if (in.query_resource_auth_provider) {
    parts->store = std::make_unique<ProviderStoreAdapter>(in.query_resource_auth_provider);
    d.provider_store = parts->store.get();
  }
  d.clock = in.clock;
  // The intake is started here, before the plugin is made from it and the writer.
  parts->intake = adhoc::AdhocQueryIntake::Start(in.ctx, std::move(d));
  auto plugin = adhoc::NewAdhocPlugin(*parts->intake, *parts->writer);
  return BuiltPlugin{plugin, parts};
}

std::shared_ptr<common::juntra_cp_api::JuntraAgentClient> BuildJuntraClient(
    const config::VrkDpClientConfig& section, const logging::Logger& logger,
    io::RoundTripper* transport, env::Environmenter& environment) {
  // Forwards to the client's factory, so the agent's options can hold it as a plain function.
  return common::juntra_cp_api::JuntraAgentClient::NewJuntraAgentClientWithConfig(
      section, logger, transport, environment);
}

}  // namespace

void WirePlugins(AgentOptions& options) {
  // Only the Juntra factory and the three plugin builders are set here; the other option slots are
  // left as they were.
  options.juntra = BuildJuntraClient;
  options.plugins.config = BuildConfigPlugin;
  options.plugins.logger = BuildLoggerPlugin;
  options.plugins.distributed = BuildDistributedPlugin;
}

}  // namespace vireth::internal::agent
