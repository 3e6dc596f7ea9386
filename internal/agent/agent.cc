/*
 * Builds and runs the agent. NewAgent picks one of three host kinds (substrate, on-prem or
 * neither) and for it sets up the secret store, request signer, agent id and resource-principal
 * provider. It then builds the signed transports, the data-plane, ad-hoc and websocket clients,
 * metrics, an optional certificate renewal worker, query credentials, the plugin loader, the
 * extension server and the agent-id reset task. Run fetches remote configuration, builds plugins,
 * registers them and starts the server; Stop flushes metrics and shuts the server down. The
 * destructor tears parts down in a fixed order because some hold raw pointers into others.
 */
#include "internal/agent/agent.h"

#include <nlohmann/json.hpp>

#include "cloudsdk/certificates/certificates_client.h"
#include "cloudsdk/common/binding.h"
#include "cloudsdk/common/regions/regions.h"
#include "cloudsdk/common/signer/signer.h"
#include "common/build/build.h"
#include "common/cert/resource_secret_provider.h"
#include "common/cert/substrate_cert_provider.h"
#include "common/fileio/file_io.h"
#include "common/io/retry_policy.h"
#include "common/kelvra/auth/cert_based_resource_principal.h"
#include "common/kelvra/auth/initial_bundle.h"
#include "common/kelvra/auth/signer_factory.h"
#include "common/kelvra/auth/user_principal.h"
#include "common/osinfo/os_info.h"
#include "common/osquery/tableplugins/plugins/pvxmonitor/pvx_monitor.h"
#include "common/utils/jitter.h"
#include "common/vrk-dp-api/load_test_config.h"
#include "common/vrk-dp-api/table_settings.h"

namespace vireth::internal::agent {

namespace auth = common::kelvra::auth;
using logging::Dur;
using logging::Err;
using logging::Json;
using logging::Null;
using logging::String;
using utils::Error;
using utils::Result;

namespace {

// Returns null when no breaker of that name was configured; AgentTransport passes the null on to
// the round tripper.
std::shared_ptr<common::circuitbreaker::CircuitBreaker> Breaker(
    const common::io::circuitbreaker::BreakerMap& breakers, const std::string& name) {
  auto it = breakers.find(name);
  return it == breakers.end() ? nullptr : it->second;
}

// Every agent transport is built the same way; only the signer, the breaker
// and the retry policy differ.
std::shared_ptr<io::RoundTripper> AgentTransport(
    HeaderSet headers, std::shared_ptr<const cloudsdk::common::signer::HTTPRequestSigner> signer,
    const logging::Logger& logger, std::shared_ptr<common::circuitbreaker::CircuitBreaker> breaker,
    std::shared_ptr<const io::RetryPolicy> retry, bool is_substrate, utils::Clock* clock) {
  // No transport gets a TLS config override; the proxy is turned on only when is_substrate is
  // true, and the clock is replaced only when one is given.
  auto rt = io::RoundTripper::NewRoundTripper();
  rt->WithPersistentHeader(std::move(headers))
      .WithRequestSigning(std::move(signer))
      .WithLogger(logger)
      .WithCircuitBreaker(std::move(breaker))
      .WithRetryPolicy(std::move(retry))
      .WithTlsConfig(std::nullopt)
      .WithProxy(is_substrate);
  if (clock != nullptr) rt->WithClock(*clock);
  return rt;
}

// Logs the message with the cause and returns the cause itself, so the returned error text does
// not include `message`.
Error Fail(const logging::Logger& logger, const std::string& message, const Error& cause) {
  logger.Error(message, {Err(cause)});
  return cause;
}

// Used only for log fields; an encoding failure shows as "null" instead of failing the caller.
std::string ConfigJson(const vrk_dp_api::ConfigResponse& c) {
  auto j = cloudsdk::common::EncodeJson(c);
  return j.ok() ? *j : "null";
}

// Linux has neither the single-instance check nor job objects.
struct JobObjectImpl {
  // Both calls succeed without doing anything, so the error branches around them in Run are never
  // taken here.
  static utils::Status KillOtherAgentProc(const logging::Logger&) { return utils::Ok(); }
  static utils::Status LimitByJobObject(uint32_t, uint64_t, uint32_t,
                                        const logging::Logger& logger) {
    logger.Info("limitCurrProcessByJobObject is not supported on Linux");
    return utils::Ok();
  }
};

// The registry client as the registration drives it.
class JuntraRegistration : public JuntraAgentService {
 public:
  explicit JuntraRegistration(common::juntra_cp_api::JuntraAgentClient& client) : client_(client) {}
  // Copies the three registration fields into the client's request model; an absent ID or
  // CertificateID in the reply becomes an empty string.
  Result<VrkAgent> CreateAgentCert(const CreateVrkAgentDetails& d,
                                   const utils::Context& ctx) override {
    common::juntra_cp_api::models::CreateVrkAgentDetails details;
    details.CertificateSignedRequest = d.certificateSignedRequest;
    details.AgentVersion = d.agentVersion;
    details.OsInfo = d.osInfo;
    auto agent = client_.CreateAgentCert(details, ctx);
    if (!agent.ok()) return agent.error();
    return VrkAgent{agent->ID.value_or(""), agent->CertificateID.value_or("")};
  }
  utils::Status UnregisterAgent(const std::string& id, const utils::Context& ctx) override {
    return client_.UnregisterAgent(id, ctx);
  }
  void SetAgentId(std::string id) override { client_.SetAgentId(std::move(id)); }

 private:
  common::juntra_cp_api::JuntraAgentClient& client_;
};

}  // namespace

// Remote settings win key by key, local keys the remote lacks stay, and remote-only tables are
// added whole: local {t:{a:1,b:2}} with remote {t:{b:3},u:{c:4}} becomes {t:{a:1,b:3},u:{c:4}}.
void MergeTableConfigurations(
    std::map<std::string, std::map<std::string, std::string>>& local,
    const std::map<std::string, std::map<std::string, std::string>>& remote) {
  for (const auto& [table, settings] : remote) {
    auto it = local.find(table);
    if (it == local.end()) {
      local.emplace(table, settings);
      continue;
    }
    for (const auto& [k, v] : settings) it->second[k] = v;
  }
}

Agent::~Agent() {
  // The reset task, the server and the plugins use the clients; they go
  // first.
  reset_task_.reset();
  renew_worker_.reset();
  server_.reset();
  plugin_owners_.clear();
  websocket_client_.reset();
  adhoc_client_.reset();
  loader_.reset();
  // metrics_ goes after the ad-hoc and websocket clients, which were handed a reference to it when
  // they were created.
  metrics_.reset();
}

std::string Agent::AgentId() const {
  // Guarded by mu_ because the reset task can change the id through SetAgentId while other code
  // reads it.
  std::lock_guard<std::mutex> lock(mu_);
  return agent_id_;
}

void Agent::SetAgentId(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    agent_id_ = id;
  }
  // The lock is released before the id is pushed to the clients, the build-wide id and the id
  // file; a failed file write is only logged.
  if (vrk_client_) vrk_client_->SetAgentId(id);
  if (websocket_client_) websocket_client_->SetAgentId(id);
  if (adhoc_client_) adhoc_client_->SetAgentId(id);
  common::build::SetAgentId(id);
  if (auto st = WriteAgentIdFile(config_->KeyDir, id); !st.ok()) {
    logger_.Warn("failed to write the agent id file", {Err(st.error())});
  }
}

Result<std::unique_ptr<Agent>> Agent::NewAgent(std::shared_ptr<config::AgentConfig> cfg,
                                               logging::Logger logger,
                                               logging::Logger pellix_logger,
                                               std::shared_ptr<env::Environmenter> environment,
                                               const utils::Context& ctx, AgentOptions options) {
  std::unique_ptr<Agent> a(new Agent());
  a->config_ = cfg;
  a->logger_ = logger;
  a->pellix_logger_ = pellix_logger;
  a->environment_ = environment;
  a->options_ = std::move(options);
  // The injected clock is used when given, otherwise the system clock.
  a->clock_ = a->options_.clock != nullptr ? a->options_.clock : &utils::Clock::System();
  utils::Clock& clock = *a->clock_;
  // wait_scale shrinks waits; it is passed to GetAgentIdFromKeyProvider, and when it is 0
  // SetUpPlugins sets skip_jitter.
  const double scale = a->options_.test.wait_scale;
  const auto& log = a->logger_;

  // Common beginning.
  if (auto st = common::io::circuitbreaker::GetCircuitBreakers(cfg->CircuitBreaker, logger,
                                                               a->breakers_, clock);
      !st.ok()) {
    return Fail(log, "failed to get the circuit breaker for agent", st.error());
  }
  auto general_retry = io::NewRetryPolicy(cfg->Retry);
  auto adhoc_retry = io::NewRetryPolicy(cfg->AdhocRetry);
  // Built once here; the agent-id header is added further down once the id is known.
  http::Headers headers = GetDefaultHeader(*environment, logger);
  cloudsdk::common::regions::EnableInstanceMetadataServiceLookup();

  auth::ResourcePrincipalDeps rp_deps;
  rp_deps.clock = &clock;
  cloudsdk::common::auth::AuthDeps cert_deps;
  cert_deps.clock = &clock;

  std::string agent_id;
  // on_prem is false on substrate even if the environment also reports on-prem, so substrate wins.
  const bool substrate = environment->IsSubstrate();
  const bool on_prem = !substrate && environment->IsOnPrem();
  // Reads a->secrets_ when called, not when defined, so it can only be used after a branch below
  // has stored the substrate or on-prem secret store.
  auto cert_provider_factory = [&]() -> Result<ConfigurationProviderPtr> {
    auto p = auth::NewCertBasedResourcePrincipalConfigurationProvider(a->secrets_, cfg->AuthConfig,
                                                                      environment, cert_deps);
    if (!p.ok()) return p.error();
    return ConfigurationProviderPtr(*p);
  };
  auto agent_id_from_token = [&, scale](const utils::Context& c) -> Result<std::string> {
    // Substrate and on-prem hosts prove their identity with the certificate-based provider; other
    // hosts use the resource principal provider.
    Result<ConfigurationProviderPtr> provider = (substrate || on_prem)
                                                    ? cert_provider_factory()
                                                    : [&]() -> Result<ConfigurationProviderPtr> {
      auto p =
          auth::NewResourcePrincipalConfigurationProvider(cfg->AuthConfig, *environment, rp_deps);
      if (!p.ok()) return p.error();
      return ConfigurationProviderPtr(*p);
    }();
    if (!provider.ok()) {
      return Error::WithCause(
          "failed to create cert based principal config provider: " + provider.error().Text(),
          provider.error());
    }
    return GetAgentIdFromKeyProvider(**provider, logger, clock, scale, c);
  };

  SignerPtr signer;
  // Substrate and on-prem agents both sign with the certificate-based
  // resource principal over the store they hold.
  auto use_cert_signer = [&](std::string_view host) -> utils::Status {
    // Like cert_provider_factory this reads a->secrets_, which is why both branches call it only
    // after storing the store.
    auto made = auth::GetCertBasedResourcePrincipalSigner(a->secrets_, cfg->AuthConfig, environment,
                                                          cert_deps);
    if (!made.ok())
      return Fail(log, "failed to create cert based resource principal", made.error());
    signer = *made;
    log.Info("used cert based resource principal for " + std::string(host) + " env");
    return utils::Ok();
  };
  if (substrate) {
    auto [store, st] = common::cert::SubstrateCertProvider::New(
        cfg->SubstrateCertDir, common::fileio::CurrentFs(), environment, logger, ctx, clock);
    if (!st.ok()) {
      return Fail(log, "failed to initialize the resource key provider for substrate agent",
                  st.error());
    }
    a->secrets_ = store;
    if (auto st = use_cert_signer("substrate"); !st.ok()) return st.error();
    auto id = agent_id_from_token(ctx);
    if (!id.ok()) return Fail(log, "failed to get agentId from the vrk dp server", id.error());
    // On substrate an empty id is fatal; the on-prem branch below instead goes on to register a
    // new certificate.
    if (id->empty()) {
      log.Error("failed to get agentId from the vrk dp server");
      return Error("the agent id from the session token is empty");
    }
    agent_id = *id;
    // Once the id is known, a separate provider from the same factory is kept as
    // agent_rp_provider_ for the query credentials.
    auto rp = cert_provider_factory();
    if (!rp.ok()) {
      return Fail(log, "Error creating cert Based configuration provider for substrate host",
                  rp.error());
    }
    a->agent_rp_provider_ = *rp;
  } else if (on_prem) {
    auto [store, st] = common::cert::ResourceSecretProvider::New(
        cfg->KeyDir, common::fileio::CurrentFs(), environment, logger,
        auth::CertificatesBundleFetcher());
    if (!st.ok()) {
      return Fail(log, "failed to initialize the resource key provider for on-prem agent",
                  st.error());
    }
    a->secrets_ = store;
    if (auto st = use_cert_signer("on-prem"); !st.ok()) return st.error();
    auto id = agent_id_from_token(ctx);
    // A failed or empty id lookup is only logged here; the empty agent_id then sends control into
    // the registration path below.
    if (!id.ok() || id->empty()) {
      std::vector<logging::Field> fields;
      if (!id.ok()) fields.push_back(Err(id.error()));
      log.Error("failed to get agentId from the vrk dp server", std::move(fields));
    } else {
      agent_id = *id;
    }
    const std::string cert_id = a->secrets_->GetCertId();
    // Registration is skipped only when both the stored certificate id and a fetched agent id are
    // present; otherwise a new certificate is created under the user principal.
    if (!cert_id.empty() && !agent_id.empty()) {
      log.Info("on-prem cert exists and agent uses it to retrieve agentId successfully",
               {String("cert_id", cert_id), String("agent_id", agent_id)});
    } else {
      if (!cert_id.empty()) {
        log.Info(
            "on-prem cert exists but agent fails to use it to retrieve the agentId, start "
            "creating a new one");
      } else {
        log.Info("on-prem cert doesn't exist in the local key data file, start creating it");
      }
      auto user = auth::NewUserPrincipalConfigurationProvider(environment, clock);
      if (!user.ok()) {
        return Fail(log, "failed to get user principal configuration provider for on-prem agent",
                    user.error());
      }
      auto [valid, why] = (*user)->IsValid();
      // IsValid can report invalid without an error, so an error is built for that case.
      if (!why.ok() || !valid) {
        Error e = why.ok() ? Error("the user principal session token is not valid") : why.error();
        log.Error("the user principal session token is not valid", {Err(e)});
        return e;
      }
      if (!a->options_.juntra) {
        Error e(std::string("on-prem registration with the Juntra registry is ") + kNotAvailable);
        return Fail(log, "failed to create agent certificate", e);
      }
      // Registration signs with the user principal's default signer, not the agent's own signer,
      // and never uses the proxy.
      auto registration =
          AgentTransport(std::make_shared<const http::Headers>(headers),
                         cloudsdk::common::signer::DefaultRequestSigner(*user), logger,
                         Breaker(a->breakers_, "jtAgent"), general_retry, false, &clock);
      auto jt = a->options_.juntra(cfg->JtAgentClient, logger, registration.get(), *environment);
      if (!jt) return Error("failed to create the Juntra agent client for registration");
      JuntraRegistration registry(*jt);
      // The registration wait is 60 seconds, passed through ScaleWait with the test options.
      auto registered = CreateCert(ctx, registry, *a->secrets_, logger,
                                   ScaleWait(a->options_.test, std::chrono::seconds(60)), clock,
                                   common::osinfo::GetAgentOsInfo());
      if (!registered.ok()) {
        return Fail(log, "failed to create agent certificate", registered.error());
      }
      agent_id = *registered;
    }
    // The renewal worker's Juntra client signs as the agent itself.
    if (a->options_.juntra) {
      // A second transport and client, signed with the agent's own signer, serve the renewal
      // worker.
      a->juntra_transport_ =
          AgentTransport(std::make_shared<const http::Headers>(headers), signer, logger,
                         Breaker(a->breakers_, "jtAgent"), general_retry, false, &clock);
      a->jt_agent_client_ =
          a->options_.juntra(cfg->JtAgentClient, logger, a->juntra_transport_.get(), *environment);
      // A missing client here fails the whole construction, whereas a missing client later only
      // costs the renewal worker.
      if (!a->jt_agent_client_) return Error("failed to create the Juntra agent client");
      a->jt_agent_client_->SetAgentId(agent_id);
    } else {
      log.Warn(std::string("the Juntra agent client is ") + kNotAvailable);
    }
    auto rp = cert_provider_factory();
    if (!rp.ok()) {
      return Fail(log, "Error creating cert Based configuration provider for on-prem host",
                  rp.error());
    }
    a->agent_rp_provider_ = *rp;
  } else {
    (void)auth::SetMetadataBaseUrlEnv(cfg->AuthConfig, *environment);
    auto s = auth::GetResourcePrincipalSigner(cfg->AuthConfig, *environment, rp_deps);
    if (!s.ok())
      return Fail(log, "failed to get resource principal auth signer for agent", s.error());
    signer = *s;
    log.Info("used resource principal v1");
    auto id = agent_id_from_token(ctx);
    if (!id.ok()) return Fail(log, "failed to get agentId from the vrk dp server", id.error());
    if (id->empty()) {
      log.Error("failed to get agentId from the vrk dp server");
      return Error("the agent id from the session token is empty");
    }
    agent_id = *id;
    auto rp =
        auth::NewResourcePrincipalConfigurationProvider(cfg->AuthConfig, *environment, rp_deps);
    if (!rp.ok()) {
      return Fail(log,
                  "Error creating resource principal based configuration provider for overlay host",
                  rp.error());
    }
    a->agent_rp_provider_ = *rp;
  }

  // Common part.
  log.Info("retrieved agentId", {String("agent_id", agent_id)});
  // The holder keeps the current signer so the reset task can swap it later through signer_holder.
  a->signer_holder_ = std::make_unique<SignerHolder>(signer);
  // All three agent transports below share this one header set, which now carries the agent id.
  headers.Set("agent-id", agent_id);
  auto header_set = std::make_shared<const http::Headers>(headers);

  // The data-plane transport uses the "vrkDp" breaker; the ad-hoc and websocket transports both
  // use "vrkAdhoc" but differ in retry policy.
  a->dp_transport_ = AgentTransport(header_set, signer, logger, Breaker(a->breakers_, "vrkDp"),
                                    general_retry, substrate, &clock);
  a->vrk_client_ = vrk_dp_api::VrkDpClient::New(cfg->VrkClient, logger, a->dp_transport_.get(),
                                                *environment, &a->reset_queue_);
  if (!a->vrk_client_) return Error("failed to create the vrk-dp-api client");
  // Called once vrk_client_ exists so that it receives the id; the ad-hoc and websocket clients,
  // not yet built, get agent_id through their constructors. SetAgentId also writes the id file
  // under KeyDir.
  a->SetAgentId(agent_id);
  log.Info("created dp client");

  common::metrics::MetricsOptions mopts;
  mopts.clock = &clock;
  auto* dp = a->vrk_client_.get();
  // Metrics posts go through the data-plane client via the raw pointer dp, which stays valid while
  // vrk_client_ owns the client.
  a->metrics_ = std::make_shared<common::metrics::Metrics>(
      [dp](std::string request, const utils::Context& c) {
        return dp->PostMetrics(std::move(request), c);
      },
      logger, environment, cfg->MetricsBatch, mopts);
  a->vrk_client_->SetMetricsReporter(a->metrics_.get());

  a->adhoc_transport_ =
      AgentTransport(header_set, signer, logger, Breaker(a->breakers_, "vrkAdhoc"), adhoc_retry,
                     substrate, &clock);
  a->adhoc_client_ = common::vrk_dp_adhoc::VrkDPAdhoc::New(
      cfg->VrkAdhoc, logger, a->adhoc_transport_.get(), *environment, agent_id, *a->metrics_);
  if (!a->adhoc_client_) return Error("failed to create the vrk-dp-adhoc client");
  log.Info("created adhoc client");
  a->websocket_transport_ =
      AgentTransport(header_set, signer, logger, Breaker(a->breakers_, "vrkAdhoc"), general_retry,
                     substrate, &clock);
  a->websocket_config_ = cfg->VrkWebsocket;
  a->websocket_client_ = common::websocket::WebsocketAdhocClient::New(
      a->websocket_config_, a->websocket_transport_, *environment, logger, agent_id, *a->metrics_,
      clock);
  if (!a->websocket_client_) return Error("failed to create the ad-hoc websocket client");
  log.Info("created websocketClient");

  if (on_prem && a->jt_agent_client_) a->jt_agent_client_->SetMetricsReporter(a->metrics_.get());

  // The certificate renewal worker.
  if (!on_prem) {
    // Only on-prem agents get a renewal worker, and a failure to build it is logged rather than
    // returned, leaving renew_worker_ empty for Run to skip.
    log.Info("skip creating cert renew worker since the agent is running on Kelvra instance");
  } else {
    log.Info("creating cert-renew worker...");
    auto worker = [&]() -> Result<std::unique_ptr<common::cert::renewal::OnPremCertRenewWorker>> {
      auto provider = cert_provider_factory();
      if (!provider.ok()) return provider.error();
      auto certs =
          cloudsdk::certificates::NewCertificatesClientWithConfigurationProvider(*provider);
      if (!certs.ok()) {
        // The metric is 1 when the certificates client cannot be built and 0 when it can.
        a->metrics_->EmitMetric("kelvraCert.newClient.error", 1);
        return certs.error();
      }
      a->metrics_->EmitMetric("kelvraCert.newClient.error", 0);
      // The worker needs the Juntra client; without it the worker is skipped with a logged error.
      if (!a->jt_agent_client_) {
        return Error(std::string("the Juntra agent client is ") + kNotAvailable);
      }
      auto w = common::cert::renewal::RenewCertWorker::New(
          a->secrets_, &cfg->CertConfig, a->jt_agent_client_, &a->logger_,
          std::make_shared<common::cert::renewal::SdkCertClient>(std::move(certs).value()),
          a->options_.renew_get_cert_wait, cfg->KeyDir, common::fileio::CurrentFs(),
          a->metrics_.get(), clock);
      if (!w.ok()) {
        return Error::WithCause(
            "failed to create renew cert worker due to error: " + w.error().Text(), w.error());
      }
      return std::unique_ptr<common::cert::renewal::OnPremCertRenewWorker>(std::move(w).value());
    }();
    if (!worker.ok()) {
      log.Error("failed to start cert renew worker", {Err(worker.error())});
    } else {
      a->renew_worker_ = std::move(worker).value();
      log.Info("created cert renew worker");
    }
  }

  // The injected monitor wins; otherwise the Linux monitor is built.
  a->pvx_monitor_ = a->options_.monitor ? a->options_.monitor : pvx::NewPvxMonitorLinux();

  // Per-query credentials.
  common::kelvra::auth::QueryPrincipalDeps qdeps;
  qdeps.clock = &clock;
  // The scheduled-query credentials derive from the provider stored by whichever host branch ran
  // above.
  auto scheduled = common::kelvra::auth::NewScheduledQueryResourcePrincipalFederationClient(
      a->agent_rp_provider_, {}, cfg->AuthConfig, environment, qdeps);
  if (!scheduled.ok()) {
    return Fail(log, "failed to initialize the scheduled query resource token manager",
                scheduled.error());
  }
  a->scheduled_query_rpt_manager_ = *scheduled;
  a->query_resource_auth_provider_ =
      common::kelvra::auth::NewQueryRptAuthProvider(a->scheduled_query_rpt_manager_, clock);
  if (!a->query_resource_auth_provider_) {
    return Fail(log, "failed to initialize query rpt auth providers",
                Error("no per-query provider store"));
  }

  // Query authorisation, by host kind.
  if (substrate) {
    // Each host kind gets an UnavailableResourceAuth that differs only in its label.
    a->query_auth_helper_ = std::make_shared<UnavailableResourceAuth>("zolt instance API");
    log.Info("using zolt client in substrate for query authz");
  } else if (on_prem) {
    a->query_auth_helper_ = std::make_shared<UnavailableResourceAuth>("identity service");
    log.Info("using identity client in on-prem for query authz");
  } else {
    a->query_auth_helper_ = std::make_shared<UnavailableResourceAuth>("compute service");
    log.Info("using compute client in overlay for query authz");
  }
  a->object_store_ = std::make_shared<UnavailableObjectStore>();

  loader::LoaderDeps ldeps;
  ldeps.monitor = a->pvx_monitor_;
  ldeps.pvx_monitor_config = &cfg->PvxMonitor;
  ldeps.environment = environment;
  ldeps.logger = logger;
  ldeps.pellix_logger = pellix_logger;
  ldeps.metrics = a->metrics_;
  ldeps.is_test = cfg->PerfTestConfig.IsEnabled;
  ldeps.explicit_monitor_config = cfg->ExplicitMonitorConfig;
  ldeps.factory = a->options_.tables;
  ldeps.clock = &clock;
  // created carries both a status and the loader; the loader is taken only when the status is ok.
  auto created = loader::PluginLoader::NewLoader(std::move(ldeps));
  if (!created.status.ok()) {
    return Fail(log, "failed to initialize the custom plugin loader for agent",
                created.status.error());
  }
  a->loader_ = std::move(created.loader);

  common::osquery::extensionmanager::ServerDeps sdeps;
  sdeps.clock = &clock;
  sdeps.on_run_failure = a->options_.on_server_failure;
  auto server = common::osquery::extensionmanager::NewServer(cfg->ExtensionServer, logger, sdeps);
  if (!server.ok()) {
    log.Error("failed to initialize the extension server for agent",
              {String("name", cfg->ExtensionServer.Name),
               String("socket", cfg->ExtensionServer.Socket), Err(server.error())});
    return server.error();
  }
  a->server_ = std::move(server).value();

  // The agent-id reset task.
  ResetDeps rd;
  // The reset task's callbacks capture the raw Agent pointer; this holds because the destructor
  // destroys reset_task_ before anything else.
  rd.queue = &a->reset_queue_;
  rd.on_prem = on_prem;
  rd.logger = logger;
  rd.signer_holder = a->signer_holder_.get();
  rd.new_signer = [agent = a.get(), substrate, cert_deps, rp_deps]() -> Result<SignerPtr> {
    if (substrate) {
      return auth::GetCertBasedResourcePrincipalSigner(agent->secrets_, agent->config_->AuthConfig,
                                                       agent->environment_, cert_deps);
    }
    return auth::GetResourcePrincipalSigner(agent->config_->AuthConfig, *agent->environment_,
                                            rp_deps);
  };
  rd.default_headers = [agent = a.get()] {
    return GetDefaultHeader(*agent->environment_, agent->logger_);
  };
  rd.install = [agent = a.get()](SignerPtr s, HeaderSet h) {
    // The new signer goes to all three agent transports before the new headers do.
    for (auto* rt : {agent->dp_transport_.get(), agent->adhoc_transport_.get(),
                     agent->websocket_transport_.get()}) {
      rt->SetRequestSigner(s);
    }
    for (auto* rt : {agent->dp_transport_.get(), agent->adhoc_transport_.get(),
                     agent->websocket_transport_.get()}) {
      rt->SetHeader(h);
    }
  };
  rd.set_agent_id = [agent = a.get()](const std::string& id) { agent->SetAgentId(id); };
  // Mirrors agent_id_from_token but reaches the store and config through the Agent, so a reset
  // reads the secrets_ that are current at that moment.
  rd.new_agent_id = [agent = a.get(), substrate, on_prem, cert_deps, rp_deps,
                     scale](const utils::Context& c) -> Result<std::string> {
    // The placeholder error is always replaced by one of the two branches.
    Result<ConfigurationProviderPtr> provider = Error("no provider");
    if (substrate || on_prem) {
      auto p = auth::NewCertBasedResourcePrincipalConfigurationProvider(
          agent->secrets_, agent->config_->AuthConfig, agent->environment_, cert_deps);
      provider = p.ok() ? Result<ConfigurationProviderPtr>(ConfigurationProviderPtr(*p))
                        : Result<ConfigurationProviderPtr>(p.error());
    } else {
      auto p = auth::NewResourcePrincipalConfigurationProvider(agent->config_->AuthConfig,
                                                               *agent->environment_, rp_deps);
      provider = p.ok() ? Result<ConfigurationProviderPtr>(ConfigurationProviderPtr(*p))
                        : Result<ConfigurationProviderPtr>(p.error());
    }
    if (!provider.ok()) {
      return Error::WithCause(
          "failed to create cert based principal config provider: " + provider.error().Text(),
          provider.error());
    }
    return GetAgentIdFromKeyProvider(**provider, agent->logger_, *agent->clock_, scale, c);
  };
  // The reset task takes the deps; NewAgent returns the agent only after every required part above
  // was created.
  a->reset_task_ = std::make_unique<AgentIdResetTask>(std::move(rd));
  return a;
}

// Sleeps a jittered wait, fetches the remote config, may overlay a load test config, then builds
// plugins in a fixed order: config, logger, distributed, then the custom tables.
std::vector<std::shared_ptr<sdk::OsqueryPlugin>> Agent::SetUpPlugins(const utils::Context& ctx) {
  const auto& log = logger_;
  auto wait = utils::GetOneTimeSleepWithJitter(config_->Jitter.Min, config_->Jitter.Max, *clock_);
  wait = ScaleWait(options_.test, wait);
  log.Info(
      "getting remote configurations from vrk dp api to initialize custom plugins (config, "
      "logger, and tables)",
      {Dur("jitter_sleep", wait)});
  clock_->Sleep(ctx, wait);

  std::optional<vrk_dp_api::ConfigResponse> initial;
  auto fetched = vrk_client_->GetConfig(ctx);
  // A failed fetch is not fatal; initial stays empty, and the merge and update steps below are
  // skipped.
  if (!fetched.ok()) {
    log.Error("failed to get the initial configurations from vrk dp api", {Err(fetched.error())});
  } else {
    initial = *fetched;
    log.Info("retrieved remote configurations from vrk dp api",
             {Json("initial_configs", ConfigJson(*initial))});
  }

  std::optional<vrk_dp_api::LoadTestConfigResponse> load_test;
  // An injected load test config comes first; otherwise one is read only when
  // IsLoadTestConfigProvided says so, and a read failure just leaves load testing off.
  if (options_.load_test_config) {
    load_test = options_.load_test_config();
  } else if (vrk_dp_api::IsLoadTestConfigProvided()) {
    auto lt = vrk_dp_api::GetLoadTestConfig();
    if (lt.ok()) {
      load_test = *lt;
    } else {
      log.Error("failed to read the load test configuration", {Err(lt.error())});
    }
  }
  if (load_test) {
    log.Info("Load Testing is Enabled");
    // With a fetched config, only its table configuration is replaced by the load test's; without
    // one, the load test's whole config stands in.
    if (initial) {
      initial->TableConfiguration = load_test->Config.TableConfiguration;
    } else {
      // Without a first fetch the load test runs on its own configuration.
      initial = load_test->Config;
    }
    log.Info("Replacing Table Configurations with the ones present in LoadtestConfig File");
  }

  PluginInputs in;
  in.ctx = ctx;
  in.vrk_client = vrk_client_.get();
  in.loader = loader_.get();
  in.logger = logger_;
  in.pellix_logger = pellix_logger_;
  in.environment = environment_;
  in.config = config_;
  in.metrics = metrics_;
  in.load_test = load_test.has_value();
  if (load_test) in.load_test_config = load_test->Config;
  in.initial_config = initial;
  in.agent_rp_provider = agent_rp_provider_;
  in.query_auth_helper = query_auth_helper_;
  in.scheduled_query_rpt_manager = scheduled_query_rpt_manager_;
  in.query_resource_auth_provider = query_resource_auth_provider_;
  in.adhoc_client = adhoc_client_.get();
  in.websocket_client = websocket_client_.get();
  // Read through AgentId so the id is taken under mu_.
  in.agent_id = AgentId();
  in.clock = clock_;
  in.settings_mu = &settings_mu_;
  // skip_jitter is set only when the test scale is exactly 0.
  in.skip_jitter = options_.test.wait_scale == 0;

  std::vector<std::shared_ptr<sdk::OsqueryPlugin>> out;
  // A missing builder, a failed build or a build without a plugin is logged and skipped; an owner
  // returned with a plugin is kept in plugin_owners_ for the Agent's lifetime.
  auto build = [&](const PluginBuilder& builder, const char* name, const char* registry) {
    auto built = builder
                     ? builder(in)
                     : Result<BuiltPlugin>(Error(std::string("the plugin is ") + kNotAvailable));
    if (!built.ok() || !built->plugin) {
      log.Error("plugin not created", {String("name", name), String("registry", registry),
                                       Err(built.ok() ? Error("no plugin") : built.error())});
      return;
    }
    log.Debug("created plugin", {String("name", name), String("registry", registry)});
    out.push_back(built->plugin);
    if (built->owner) plugin_owners_.push_back(built->owner);
  };
  build(options_.plugins.config, "vrkConfig", "config");
  // The logger plugin is left out when a load test drops its results.
  if (!(load_test && load_test->DropResults)) build(options_.plugins.logger, "vrkLogger", "logger");
  build(options_.plugins.distributed, "vrkAdhocQueries", "distributed");

  if (initial && initial->TableConfiguration) {
    // The merge writes into config_->Plugin itself, so the shared config keeps the remote table
    // settings afterwards.
    MergeTableConfigurations(config_->Plugin, vrk_dp_api::TableSettings(*initial));
  } else {
    log.Info("skipped merging with the nil remote configurations", {Null("initial_configs")});
  }
  // Built after the merge so the custom tables see the merged settings.
  auto tables = loader_->CustomTablePlugins(config_->Plugin);
  if (initial) {
    loader::ConfigResponse lr;
    // An absent event-logging flag counts as off.
    lr.isEventLoggingEnabled = initial->IsEventLoggingEnabled.value_or(false);
    lr.tableConfiguration = vrk_dp_api::TableSettings(*initial);
    loader_->UpdateConfigs(lr);
  } else {
    log.Info("skipped updating plugins with the nil remote configurations",
             {Null("initial_configs")});
  }
  loader_->UpdateRows();
  out.insert(out.end(), tables.begin(), tables.end());
  return out;
}

// Steps run in order and the first hard failure returns: the two no-op process checks, plugin
// setup and registration, the start metric, the server start, the optional renewal worker, then a
// ping that confirms the server answers.
utils::Status Agent::Run(const utils::Context& ctx) {
  const auto& log = logger_;
  if (auto st = JobObjectImpl::KillOtherAgentProc(log); !st.ok()) {
    log.Error("unable to ensure vrk agent starts up as singleton due to error", {Err(st.error())});
    return st;
  }
  log.Debug("start to restrict agent cpu/mem usage");
  const auto& limits = config_->ComputeResourceLimit;
  if (auto st = JobObjectImpl::LimitByJobObject(limits.Cpu, limits.Mem, limits.MemPercent, log);
      !st.ok()) {
    log.Error("failed to restrict Windows vrk-agent+osqueryd cpu/mem usage via job object",
              {Err(st.error())});
    return Error::WithCause(
        "failed to restrict Windows vrk-agent/osqueryd cpu/mem usage via job object due to error " +
            st.error().Text(),
        st.error());
  }
  plugins_ = SetUpPlugins(ctx);
  server_->RegisterPlugin(plugins_);
  // The start metric is posted at once; a failed post does not stop start-up.
  metrics_->EmitMetricWithDimension(
      "agentStart", 1,
      common::metrics::Dimensions{{"agentVersion", common::build::DisplayVersion()}});
  (void)metrics_->PostMetricData(ctx);
  if (auto st = server_->Run(ctx); !st.ok()) {
    log.Error("failed to run extension manager server", {Err(st.error())});
    return st;
  }
  if (renew_worker_) {
    // A renewal worker that fails to start is only logged; start-up goes on.
    if (auto st = renew_worker_->Run(ctx); !st.ok()) {
      log.Error("failed to start on-prem cert renew worker", {Err(st.error())});
    } else {
      log.Info("started on-prem cert renew worker");
    }
  } else {
    log.Info("no on-prem cert renew worker to start");
  }
  const auto& es = config_->ExtensionServer;
  // A failed ping returns an error from Run even though the server was started; on success its
  // reply fields are logged at debug level.
  auto status = server_->Ping(ctx);
  if (!status.ok()) {
    log.Error("failed to ping extension manager server",
              {String("name", es.Name), String("socket", es.Socket), Err(status.error())});
    return status.error();
  }
  log.Debug(
      "started running the extension manager server",
      {logging::Int("uuid", status->uuid), logging::Int("code", status->code),
       String("message", status->message), String("name", es.Name), String("socket", es.Socket)});
  return utils::Ok();
}

// The monitor's stop result is ignored. Metrics are flushed under a 10-second timeout derived from
// ctx before the server shuts down, and a shutdown error is logged at debug level and returned.
utils::Status Agent::Stop(const utils::Context& ctx) {
  (void)pvx_monitor_->Stop();
  {
    // The pending metrics go out in one post before the context is cancelled.
    auto flush = utils::WithTimeout(ctx, std::chrono::seconds(10));
    metrics_->Flush(flush.ctx());
    flush.Cancel();
  }
  auto st = server_->Shutdown(ctx);
  if (!st.ok()) logger_.Debug("failed to stop extension manager server", {Err(st.error())});
  return st;
}

}  // namespace vireth::internal::agent
