/*
 * Runs the integration-test sub-command. It checks that the host's compartment or tenancy is on
 * the allowed list, waits a parsed delay, builds signed data-plane clients according to the host
 * kind, then validates each loaded table plugin through the extension manager client. The
 * per-table results are logged as JSON and emitted as metrics. IntegrationTest fixes the order:
 * config, logger, environment, allow-list, delay, SetupClients, metrics reporter, extension
 * client, plugin loader, RunIntegrationTest, EmitIntegrationTestMetrics, a final wait, then a
 * flush. Each failure before the tests is logged or printed, and the command still ends with
 * status 0.
 */
#include "internal/cmd/integ.h"

#include <nlohmann/json.hpp>

#include "cloudsdk/common/regions/regions.h"
#include "common/build/build.h"
#include "common/cert/resource_secret_provider.h"
#include "common/cert/substrate_cert_provider.h"
#include "common/env/environment.h"
#include "common/fileio/file_io.h"
#include "common/io/retry_policy.h"
#include "common/kelvra/auth/cert_based_resource_principal.h"
#include "common/kelvra/auth/query_principals.h"
#include "common/kelvra/auth/signer_factory.h"
#include "common/logging/agent_logger.h"
#include "common/metrics/metrics.h"
#include "common/osinfo/os_info.h"
#include "common/osquery/tableplugins/loader/loader.h"
#include "common/pellixlogger/pellix_logger.h"
#include "common/utils/agent_id.h"
#include "common/utils/format.h"
#include "internal/cmd/subcommand_clients.h"

namespace vireth::internal::cmd {

namespace auth = common::kelvra::auth;
namespace config = common::config;
namespace logging = common::logging;
namespace loader = common::osquery::tableplugins::loader;
namespace em = common::osquery::extensionmanager;
namespace vrk_dp_api = common::vrk_dp_api;
using logging::Err;
using logging::String;
using utils::Error;
using utils::Result;

std::string IntegrationTestResultsJson(const IntegrationTestResults& results) {
  // ordered_json keeps insertion order, and the std::map is walked in ascending key order, so
  // tables "b" and "a" come out as {"a":…,"b":…}.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [table, r] : results) {
    // Each table becomes an object with Pass and ErrorMessage. A passing table carries an empty
    // ErrorMessage string.
    j[table] = {{"Pass", r.Pass}, {"ErrorMessage", r.ErrorMessage}};
  }
  // dump() with no indent gives one compact line, which is what the Json log field receives.
  return j.dump();
}

// The compartment id is matched against the whole list before the tenant id. An empty allowed list
// rejects every host.
bool IsAllowedIntegrationHost(const std::vector<std::string>& allowed,
                              const std::string& compartment_id, const std::string& tenant_id) {
  for (const auto& id : allowed) {
    if (id == compartment_id) return true;
  }
  for (const auto& id : allowed) {
    if (id == tenant_id) return true;
  }
  return false;
}

namespace {

// Logs the message with the error attached and returns that same error, so each failure path in
// SetupClients can log and return in one statement.
Error Logged(const logging::Logger& log, const std::string& message, const Error& e) {
  log.Error(message, {Err(e)});
  return e;
}

}  // namespace

Result<std::unique_ptr<IntegClients>> SetupClients(const config::AgentConfig& cfg,
                                                   std::shared_ptr<common::env::Environmenter> env,
                                                   const logging::Logger& log,
                                                   const utils::Context& ctx,
                                                   const SubcommandDeps& deps) {
  // out owns every transport and client built here. The clients receive raw transport pointers,
  // and the transports stay alive because out keeps their shared_ptrs.
  auto out = std::make_unique<IntegClients>();
  // This one retry policy is shared by the overlay id transport and the kept transport. The
  // substrate id transport gets none.
  auto retry = common::io::NewRetryPolicy(cfg.Retry);
  cloudsdk::common::auth::AuthDeps cert_deps;
  // Carries the command's clock into the cert-based signers and configuration providers.
  cert_deps.clock = &deps.Clock();
  std::shared_ptr<const cloudsdk::common::signer::HTTPRequestSigner> signer;
  std::string agent_id;
  // Every integration-test transport goes to the service directly.
  auto transport = [&](std::shared_ptr<const cloudsdk::common::signer::HTTPRequestSigner> s,
                       std::shared_ptr<const common::io::RetryPolicy> r) {
    // Proxy use is turned off for every transport this lambda builds.
    auto rt = SubcommandTransport(nullptr, std::move(s), log, std::move(r), false, deps,
                                  /*proxy=*/false);
    // Pushing each transport into out ties its lifetime to out, which outlives every client
    // pointing at it.
    out->transports.push_back(rt);
    return rt;
  };
  // Separates the two ways the agent id lookup can fail. A failed call returns its own error,
  // while a successful call with an empty id gets a new error. Both cases are logged.
  auto id_failure = [&](const Result<std::string>& id) -> Error {
    if (!id.ok()) {
      log.Error("failed to get agentId from the vrk dp server", {Err(id.error())});
      return id.error();
    }
    log.Error("failed to get agentId from the vrk dp server");
    return Error("the agent id from the vrk dp server is empty");
  };

  // Substrate hosts read certificates from SubstrateCertDir and fetch the agent id from the data
  // plane.
  if (env->IsSubstrate()) {
    auto [store, st] = common::cert::SubstrateCertProvider::New(
        cfg.SubstrateCertDir, common::fileio::CurrentFs(), env, log, utils::Context::Background(),
        deps.Clock());
    if (!st.ok()) {
      return Logged(log, "failed to initialize the resource key provider for substrate agent",
                    st.error());
    }
    // The store is kept in out next to the signer and provider built from it.
    out->secrets = store;
    auto s = auth::GetCertBasedResourcePrincipalSigner(store, cfg.AuthConfig, env, cert_deps);
    if (!s.ok()) return Logged(log, "failed to create cert based resource principal", s.error());
    signer = *s;
    log.Info("used cert based resource principal for substrate env");
    auto provider = auth::NewCertBasedResourcePrincipalConfigurationProvider(store, cfg.AuthConfig,
                                                                             env, cert_deps);
    if (!provider.ok()) {
      return Logged(log, "Error creating cert Based configuration provider for substrate host",
                    provider.error());
    }
    out->agent_principal = *provider;
    // This transport has neither a signer nor a retry policy. The key provider is handed to
    // GetAgentIdFromRpst instead.
    auto plain = transport(nullptr, nullptr);
    auto id_client = vrk_dp_api::VrkDpClient::New(cfg.VrkClient, log, plain.get(), *env, nullptr);
    if (!id_client) return Error("failed to create the vrk-dp-api client");
    // Upcast to KeyProvider so the lambda can copy it by value. Every call of the lambda returns
    // this same provider.
    std::shared_ptr<cloudsdk::common::keys::KeyProvider> key_provider = *provider;
    auto id = id_client->GetAgentIdFromRpst(
        [key_provider]() -> Result<std::shared_ptr<cloudsdk::common::keys::KeyProvider>> {
          return key_provider;
        });
    // An error and a successful-but-empty id are both treated as failure.
    if (!id.ok() || id->empty()) {
      Error e = id_failure(id);
      // The id client moves into out and is destroyed with it. vrk_client is declared after
      // transports, so it is destroyed before the transport it points at.
      out->vrk_client = std::move(id_client);
      return e;
    }
    agent_id = *id;
  } else if (env->IsOnPrem()) {
    auto [store, st] = common::cert::ResourceSecretProvider::New(
        cfg.KeyDir, common::fileio::CurrentFs(), env, log);
    if (!st.ok()) {
      return Logged(log, "failed to initialize the resource key provider for on-prem agent",
                    st.error());
    }
    out->secrets = store;
    // A store with an empty cert id is rejected before any signer is built.
    if (store->GetCertId().empty()) {
      return Error("the cert key data doesn't exist for this on-prem agent");
    }
    auto id = utils::LoadAgentId(cfg.KeyDir);
    if (!id.ok()) {
      log.Error("no agent Id could be loaded", {Err(id.error()), String("path", cfg.KeyDir)});
      return id.error();
    }
    agent_id = *id;
    auto s = auth::GetCertBasedResourcePrincipalSigner(store, cfg.AuthConfig, env, cert_deps);
    if (!s.ok()) return Logged(log, "failed to create cert based resource principal", s.error());
    signer = *s;
    log.Info("used cert based resource principal for on-prem env");
    auto provider = auth::NewCertBasedResourcePrincipalConfigurationProvider(store, cfg.AuthConfig,
                                                                             env, cert_deps);
    if (!provider.ok()) {
      return Logged(log, "Error creating cert Based configuration provider for on-prem host",
                    provider.error());
    }
    out->agent_principal = *provider;
  } else {
    (void)auth::SetMetadataBaseUrlEnv(cfg.AuthConfig, *env);
    cloudsdk::common::regions::EnableInstanceMetadataServiceLookup();
    auth::ResourcePrincipalDeps rp_deps;
    rp_deps.clock = &deps.Clock();
    // The resource principal signer becomes the kept signer. The instance principal signer below
    // is used only for the agent id lookup.
    auto s = auth::GetResourcePrincipalSigner(cfg.AuthConfig, *env, rp_deps);
    if (!s.ok()) return Logged(log, "failed to get resource principal auth signer", s.error());
    signer = *s;
    log.Info("used resource principal v1 for overlay env");
    cloudsdk::common::auth::AuthDeps ip_deps;
    ip_deps.clock = &deps.Clock();
    auto ip = auth::GetInstancePrincipalSigner(ip_deps);
    if (!ip.ok()) return Logged(log, "failed to get instance principal auth signer", ip.error());
    auto provider = auth::NewResourcePrincipalConfigurationProvider(cfg.AuthConfig, *env, rp_deps);
    if (!provider.ok()) {
      return Logged(log,
                    "Error creating resource principal based configuration provider for overlay "
                    "host",
                    provider.error());
    }
    out->agent_principal = *provider;
    // The id lookup goes through a transport signed by the instance principal, with retries.
    auto ip_transport = transport(*ip, retry);
    auto id_client =
        vrk_dp_api::VrkDpClient::New(cfg.VrkClient, log, ip_transport.get(), *env, nullptr);
    if (!id_client) return Error("failed to create the vrk-dp-api client");
    // Uses the command's cancellable context, so cancelling it ends the lookup.
    auto id = id_client->GetAgentId(ctx);
    if (!id.ok() || id->empty()) {
      Error e = id_failure(id);
      out->vrk_client = std::move(id_client);
      return e;
    }
    agent_id = *id;
  }

  // After each branch, signer and agent_id are set. The kept client replaces any id client, uses
  // the branch's signer plus retries, and has the agent id attached for its later calls.
  auto kept = transport(signer, retry);
  out->vrk_client = vrk_dp_api::VrkDpClient::New(cfg.VrkClient, log, kept.get(), *env, nullptr);
  if (!out->vrk_client) return Error("failed to create the vrk-dp-api client");
  out->vrk_client->SetAgentId(agent_id);
  // The object-store providers are the agent core's; until they exist the
  // placeholders fail every upload, which only the file-collection tables use.
  auto unavailable = std::make_shared<agent::UnavailableObjectStore>();
  // A client-supplied store takes precedence. Otherwise both object-store slots share the same
  // placeholder instance.
  out->object_store = deps.object_store ? deps.object_store : unavailable;
  auth::QueryPrincipalDeps qdeps;
  qdeps.clock = &deps.Clock();
  // The federation client is built on the agent principal chosen by the branch, with an empty
  // second argument.
  auto scheduled = auth::NewScheduledQueryResourcePrincipalFederationClient(
      out->agent_principal, {}, cfg.AuthConfig, env, qdeps);
  if (!scheduled.ok()) {
    return Logged(log, "failed to initialize the scheduled query resource token manager",
                  scheduled.error());
  }
  out->scheduled_query_tokens = *scheduled;
  out->query_rpt_provider =
      auth::NewQueryRptAuthProvider(out->scheduled_query_tokens, deps.Clock());
  // This provider reports failure as a null pointer rather than a Result, so a synthetic error is
  // logged and returned.
  if (!out->query_rpt_provider) {
    return Logged(log, "failed to initialize query rpt auth providers",
                  Error("no per-query provider store"));
  }
  out->query_object_store = deps.query_object_store ? deps.query_object_store : unavailable;
  return out;
}

IntegrationTestResults RunIntegrationTest(
    const logging::Logger& log,
    const std::map<std::string, std::shared_ptr<common::osquery::tableplugins::Plugin>>& plugins,
    em::ExtensionClient& client) {
  // Plugins are run one after another in ascending name order, and results are keyed by the same
  // name. An empty plugin map gives empty results.
  IntegrationTestResults results;
  for (const auto& [name, plugin] : plugins) {
    log.Info("start the integration test", {String("table", name)});
    auto st = plugin->ExecuteValidation(client);
    if (!st.ok()) {
      // A failure is recorded with its error text and never stops the loop.
      results[name] = IntegrationTestResult{false, st.error().Text()};
      log.Error("the integration test failed", {Err(st.error()), String("table", name)});
    } else {
      // A passing table gets an empty message, which EmitIntegrationTestMetrics reads as "no error
      // metric".
      results[name] = IntegrationTestResult{true, ""};
      log.Info("the integration test passed", {String("table", name)});
    }
  }
  return results;
}

void EmitIntegrationTestMetrics(const IntegrationTestResults& results, const logging::Logger& log,
                                common::metrics::AgentMetrics& metrics,
                                common::env::Environmenter& env, const utils::Context& ctx) {
  common::metrics::Dimensions base;
  // Each lookup runs once, when the array is built, and the results are shared by every table's
  // dimensions.
  const std::tuple<const char*, const char*, Result<std::string>> lookups[] = {
      {"compartment_id", "failed to get compartment id", env.GetCompartmentId()},
      {"host_id", "failed to get host id", env.GetHostId()},
      {"host_name", "failed to get host name", env.GetHostname()},
  };
  for (const auto& [key, message, value] : lookups) {
    if (value.ok()) {
      base[key] = *value;
    } else {
      // A failed lookup is logged and its dimension is set empty, so the metrics are still
      // emitted.
      log.Error(message, {Err(value.error())});
      base[key] = "";
    }
  }
  for (const auto& [table, r] : results) {
    // Each table's metric gets a copy of the host dimensions plus its own table name.
    common::metrics::Dimensions dims = base;
    dims["table"] = table;
    // 1 for a pass, 0 for a failure.
    const double v = r.Pass ? 1 : 0;
    metrics.EmitMetricWithDimension("integrationtest.pass", v, dims);
    // Only failed tables have a message. For a failure with text "timeout", this also emits
    // "integrationtest.timeout" with value 0.
    if (!r.ErrorMessage.empty()) {
      metrics.EmitMetricWithDimension("integrationtest." + r.ErrorMessage, v, dims);
    }
  }
  (void)metrics.PostMetricData(ctx);
}

int IntegrationTest(const RootFlags& root, const IntegFlags& flags, const SubcommandDeps& deps) {
  // The config path from the root flags is applied before the config is loaded. Each early exit
  // below calls ExitAfterWait with the error text and returns 0.
  if (auto st = SetConfigEnv(root.config); !st.ok()) {
    deps.Plain("failed to set config env");
    ExitAfterWait(deps, st.error().Text());
    return 0;
  }
  const auto os = common::osinfo::GetOsNameVersion();
  auto cfg = config::GetAgentConfig();
  if (!cfg.ok()) {
    deps.Plain("failed to load the VRK agent config: " + cfg.error().Text());
    ExitAfterWait(deps, cfg.error().Text());
    return 0;
  }
  deps.Plain("finished loading integration test config");
  auto& config = **cfg;
  logging::LoggerOptions lopts;
  lopts.clock = deps.clock;
  auto logger = logging::NewLogger(config.Logging, lopts);
  if (!logger.ok()) {
    deps.Plain("failed to initialize the Logger: " + logger.error().Text());
    ExitAfterWait(deps, logger.error().Text());
    return 0;
  }
  // The reference points into logger, which lives until the function returns.
  const logging::Logger& log = *logger;
  auto event_logger = common::pellixlogger::NewPellixLogger(&config.LogPellixConfig);
  if (!event_logger.ok()) {
    deps.Plain("Failed to initialize the default Pellix VRK Agent logger: " +
               event_logger.error().Text());
    return 0;
  }
  auto environment =
      common::env::GetEnvironment(log, config.AuthConfig, agent::ApplyTestSettings(deps.test));
  if (!environment.ok()) {
    log.Error("failed to get instance environment", {Err(environment.error())});
    ExitAfterWait(deps, environment.error().Text());
    return 0;
  }
  // Shared ownership is needed because SetupClients, the metrics reporter and the loader deps all
  // take the environment.
  std::shared_ptr<common::env::Environmenter> env(std::move(environment).value());
  auto compartment_id = env->GetCompartmentId();
  if (!compartment_id.ok()) {
    log.Error("failed to get compartment id", {Err(compartment_id.error())});
    ExitAfterWait(deps, compartment_id.error().Text());
    return 0;
  }
  auto tenant_id = env->GetTenantId();
  if (!tenant_id.ok()) {
    log.Error("failed to get tenant id", {Err(tenant_id.error())});
    ExitAfterWait(deps, tenant_id.error().Text());
    return 0;
  }
  // A host that is not allowed is a normal outcome, logged at Info, not an error.
  if (!IsAllowedIntegrationHost(config.IntegrationTestConfig.AllowedList, *compartment_id,
                                *tenant_id)) {
    const std::string skipped =
        "skipped running integration test on this host since it's not a VRK owned resource";
    log.Info(skipped, {String("compartment_id", *compartment_id), String("tenant_id", *tenant_id)});
    ExitAfterWait(deps, skipped);
    return 0;
  }
  // The delay flag is a duration string such as "10m" or "1h".
  auto delay = utils::ParseDuration(flags.run_delay);
  if (!delay.ok()) {
    log.Error("input integration test run delay is invalid, try with examples like 10m, 1h",
              {Err(delay.error())});
    ExitAfterWait(deps, delay.error().Text());
    return 0;
  }
  log.Info("wait " + flags.run_delay + " before running the integration test");
  utils::Clock& clock = deps.Clock();
  // Sleeps on a background context, so this wait cannot be cancelled; deps.Scaled adjusts its
  // length.
  clock.Sleep(utils::Context::Background(), deps.Scaled(*delay));

  // Created after the delay, so the delay does not consume any of this context's life.
  auto ctx = utils::WithCancel(utils::Context::Background(clock));
  // Cancelled on every way out from here.
  struct CancelOnExit {
    utils::CancelableContext& c;
    ~CancelOnExit() { c.Cancel(); }
  } cancel_on_exit{ctx};

  auto clients = SetupClients(config, env, log, ctx.ctx(), deps);
  if (!clients.ok()) {
    log.Error("failed to setup the vrk client", {Err(clients.error())});
    ExitAfterWait(deps, clients.error().Text());
    return 0;
  }
  // The reporter posts through the kept client. clients is declared earlier, so it is destroyed
  // after the reporter.
  auto metrics = NewSubcommandMetrics(*(*clients)->vrk_client, log, env, config.MetricsBatch, deps);

  auto client = em::NewClient(config.ExtensionServer, log);
  if (!client.ok()) {
    log.Error("failed to create the extension manager client", {Err(client.error())});
    ExitAfterWait(deps, client.error().Text());
    return 0;
  }
  // Declared after cancel_on_exit, so the extension client is closed before ctx is cancelled.
  struct CloseOnExit {
    em::ExtensionClient& c;
    ~CloseOnExit() { c.Close(); }
  } close_on_exit{**client};

  auto created =
      loader::PluginLoader::NewLoader(SubcommandLoaderDeps(deps, config, env, log, *event_logger));
  if (!created.status.ok()) {
    log.Error("failed to initialize the custom plugin loader for integration test",
              {Err(created.status.error())});
    ExitAfterWait(deps, created.status.error().Text());
    return 0;
  }
  // Returns the configured table plugins keyed by table name, ready for validation.
  auto plugins = created.loader->InitializeTablePlugins(config.Plugin);
  log.Info("start integration test on - osName: " + os.os_name + ", osVersion: " + os.os_version,
           {String("agent_version", common::build::DisplayVersion())});
  // Each plugin validates through the shared extension manager client.
  auto results = RunIntegrationTest(log, plugins, **client);
  log.Info("completed the integration test for all table plugins",
           {logging::Json("test_results", IntegrationTestResultsJson(results))});
  EmitIntegrationTestMetrics(results, log, *metrics, *env, ctx.ctx());
  // Waits kIntegFinalWait (30 seconds before scaling) so the reporter can post what was emitted.
  clock.Sleep(utils::Context::Background(), deps.Scaled(kIntegFinalWait));
  // What the reporter's interval has not posted yet goes out now.
  metrics->Flush(ctx.ctx());
  return 0;
}

}  // namespace vireth::internal::cmd
