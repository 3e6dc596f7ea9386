/*
 * Runs the unregister sub-command: it loads the agent configuration, builds a logger and the host
 * environment, then hands off to one variant per host kind. Each variant checks its host kind
 * again, builds a signer, a retrying transport and a data-plane client, finds the agent id, sends
 * the deletion, posts pending metrics and logs the outcome. The agent id comes from a different
 * place on each host kind: overlay asks the data plane, on-prem reads the key directory, substrate
 * reads the certificate-based session token. Every failure is logged and returns early, and the
 * exit status is 0 on every path.
 */
#include "internal/cmd/unregister.h"

#include "cloudsdk/common/regions/regions.h"
#include "common/cert/resource_secret_provider.h"
#include "common/cert/substrate_cert_provider.h"
#include "common/env/environment.h"
#include "common/fileio/file_io.h"
#include "common/io/retry_policy.h"
#include "common/io/round_tripper.h"
#include "common/juntra-cp-api/juntra_agent_client.h"
#include "common/kelvra/auth/cert_based_resource_principal.h"
#include "common/kelvra/auth/signer_factory.h"
#include "common/logging/agent_logger.h"
#include "common/metrics/metrics.h"
#include "common/utils/agent_id.h"
#include "common/vrk-dp-api/vrk_dp_client.h"
#include "internal/agent/identity.h"
#include "internal/cmd/subcommand_clients.h"

namespace vireth::internal::cmd {

namespace auth = common::kelvra::auth;
namespace config = common::config;
namespace logging = common::logging;
namespace vrk_dp_api = common::vrk_dp_api;
using logging::Err;
using logging::String;

int UnregisterAgent(const RootFlags& flags, const SubcommandDeps& deps) {
  (void)SetConfigEnv(flags.config);
  auto cfg = config::GetAgentConfig();
  if (!cfg.ok()) {
    // No logger exists yet, so the failure goes to plain output, and the command still exits 0.
    deps.Plain("failed to load agent config " + cfg.error().Text());
    return 0;
  }
  logging::LoggerOptions lopts;
  lopts.clock = deps.clock;
  auto logger = logging::NewLogger((*cfg)->Logging, lopts);
  if (!logger.ok()) {
    deps.Plain("failed to create logger: " + logger.error().Text());
    return 0;
  }
  const logging::Logger& log = *logger;
  auto environment =
      common::env::GetEnvironment(log, (*cfg)->AuthConfig, agent::ApplyTestSettings(deps.test));
  if (!environment.ok()) {
    log.Error("failed to get instance environment", {Err(environment.error())});
    return 0;
  }
  std::shared_ptr<common::env::Environmenter> env(std::move(environment).value());
  // Cancelled once the chosen variant returns, so work tied to this context ends before the
  // command exits.
  auto ctx = utils::WithCancel(utils::Context::Background(deps.Clock()));
  // On-prem is checked first, then substrate; any other host is treated as overlay.
  if (env->IsOnPrem()) {
    UnregisterOnpremAgent(log, **cfg, env, ctx.ctx(), deps);
  } else if (env->IsSubstrate()) {
    UnregisterSubstrateAgent(log, **cfg, env, ctx.ctx(), deps);
  } else {
    UnregisterOverlayAgent(log, **cfg, env, ctx.ctx(), deps);
  }
  ctx.Cancel();
  return 0;
}

void UnregisterOverlayAgent(const logging::Logger& log, const config::AgentConfig& cfg,
                            std::shared_ptr<common::env::Environmenter> env,
                            const utils::Context& ctx, const SubcommandDeps& deps) {
  // Each variant can be called on its own, so it checks its own host kind.
  if (env->IsSubstrate() || env->IsOnPrem()) {
    log.Error("unable to unregister a non-overlay agent");
    return;
  }
  log.Info("Start to unregister an overlay agent");
  // The default headers go only on the instance-principal transport below; the deleting transport
  // gets none.
  auto headers = std::make_shared<const common::http::Headers>(agent::GetDefaultHeader(*env, log));
  (void)auth::SetMetadataBaseUrlEnv(cfg.AuthConfig, *env);
  cloudsdk::common::regions::EnableInstanceMetadataServiceLookup();
  auth::ResourcePrincipalDeps rp_deps;
  rp_deps.clock = &deps.Clock();
  auto rp_signer = auth::GetResourcePrincipalSigner(cfg.AuthConfig, *env, rp_deps);
  if (!rp_signer.ok()) {
    log.Error("failed to get resource principal auth signer for agent", {Err(rp_signer.error())});
    return;
  }
  // Logged only after the resource-principal signer succeeds; the overlay test expects this
  // message as the second record.
  log.Info("used resource principal v1");
  cloudsdk::common::auth::AuthDeps ip_deps;
  ip_deps.clock = &deps.Clock();
  auto ip_signer = auth::GetInstancePrincipalSigner(ip_deps);
  if (!ip_signer.ok()) {
    log.Error("failed to get instance principal auth signer", {Err(ip_signer.error())});
    return;
  }
  auto retry = common::io::NewRetryPolicy(cfg.DeleteAgentRetry);
  // Two identities are used: client_a is signed by the instance principal to look up the agent id,
  // and client_b is signed by the resource principal to delete it.
  auto transport_a = SubcommandTransport(headers, *ip_signer, log, retry, false, deps);
  auto client_a =
      vrk_dp_api::VrkDpClient::New(cfg.VrkClient, log, transport_a.get(), *env, nullptr);
  // A missing client ends the command with no log line.
  if (!client_a) return;
  auto agent_id = client_a->GetAgentId(ctx);
  // An empty id counts as a failure, but only a failed call adds an error field. For example, a
  // token with res_id "" logs this message with no error field.
  if (!agent_id.ok() || agent_id->empty()) {
    std::vector<logging::Field> fields;
    if (!agent_id.ok()) fields.push_back(Err(agent_id.error()));
    log.Error("failed to get agentId from the vrk dp server", std::move(fields));
    return;
  }
  auto transport_b = SubcommandTransport(nullptr, *rp_signer, log, retry, false, deps);
  auto client_b =
      vrk_dp_api::VrkDpClient::New(cfg.VrkClient, log, transport_b.get(), *env, nullptr);
  if (!client_b) return;
  // Metrics are posted through client_a, while the deletion's own metrics come from client_b's
  // reporter.
  auto metrics = NewSubcommandMetrics(*client_a, log, env, cfg.MetricsBatch, deps);
  client_b->SetMetricsReporter(metrics.get());
  auto st = client_b->UnregisterAgent(*agent_id, ctx);
  // Posted after the deletion so that its metrics are included, and before the outcome is logged.
  PostPendingMetrics(*metrics, ctx);
  if (!st.ok()) {
    log.Error("fail to unregister an overlay agent due to error", {Err(st.error())});
  } else {
    log.Info("successfully unregistered agent", {String("agent_id", *agent_id)});
  }
}

void UnregisterOnpremAgent(const logging::Logger& log, const config::AgentConfig& cfg,
                           std::shared_ptr<common::env::Environmenter> env,
                           const utils::Context& ctx, const SubcommandDeps& deps) {
  if (!env->IsOnPrem()) {
    log.Error("fail to unregister a non onPrem agent");
    return;
  }
  log.Info("start to unregister an onPrem agent");
  // The key directory backs the certificate store that the signer below uses.
  auto [store, st] =
      common::cert::ResourceSecretProvider::New(cfg.KeyDir, common::fileio::CurrentFs(), env, log);
  if (!st.ok()) {
    log.Error("failed to get resource secret provider", {Err(st.error())});
    return;
  }
  cloudsdk::common::auth::AuthDeps cert_deps;
  cert_deps.clock = &deps.Clock();
  auto signer = auth::GetCertBasedResourcePrincipalSigner(store, cfg.AuthConfig, env, cert_deps);
  if (!signer.ok()) {
    log.Error("failed to get cert based resource principal auth provider", {Err(signer.error())});
    return;
  }
  auto retry = common::io::NewRetryPolicy(cfg.DeleteAgentRetry);
  auto transport_a = SubcommandTransport(nullptr, *signer, log, retry, false, deps);
  auto client_a =
      vrk_dp_api::VrkDpClient::New(cfg.VrkClient, log, transport_a.get(), *env, nullptr);
  if (!client_a) return;
  // A second transport from the same signer serves the Juntra client, separate from the data-plane
  // client's.
  auto transport_jt = SubcommandTransport(nullptr, *signer, log, retry, false, deps);
  auto juntra = common::juntra_cp_api::JuntraAgentClient::NewJuntraAgentClientWithConfig(
      cfg.JtAgentClient, log, transport_jt.get(), *env);
  if (!juntra) return;
  // Both clients report into the same metrics object, which is posted through client_a.
  auto metrics = NewSubcommandMetrics(*client_a, log, env, cfg.MetricsBatch, deps);
  client_a->SetMetricsReporter(metrics.get());
  // The deletion's own metrics are reported with the others.
  juntra->SetMetricsReporter(metrics.get());
  // The id is read only after both clients exist; a failure here goes to plain output, not to the
  // log.
  auto agent_id = utils::LoadAgentId(cfg.KeyDir);
  if (!agent_id.ok()) {
    deps.Plain("failed to load agent id " + agent_id.error().Text());
    return;
  }
  // On-prem deletion goes to the Juntra agent registry, not the data plane.
  auto deleted = juntra->UnregisterAgent(*agent_id, ctx);
  PostPendingMetrics(*metrics, ctx);
  if (!deleted.ok()) {
    log.Error("fail to unregister an onprem agent", {Err(deleted.error())});
  } else {
    log.Info("successfully unregistered agent", {String("agent_id", *agent_id)});
  }
}

void UnregisterSubstrateAgent(const logging::Logger& log, const config::AgentConfig& cfg,
                              std::shared_ptr<common::env::Environmenter> env,
                              const utils::Context& ctx, const SubcommandDeps& deps) {
  if (!env->IsSubstrate()) {
    log.Error("unable to delete a non substrate agent");
    return;
  }
  log.Info("Start to unregister a substrate agent");
  // Unlike the on-prem store, this provider takes the context and clock when it is built.
  auto [store, st] = common::cert::SubstrateCertProvider::New(
      cfg.SubstrateCertDir, common::fileio::CurrentFs(), env, log, ctx, deps.Clock());
  if (!st.ok()) {
    log.Error("failed to initialize the resource key provider for substrate agent",
              {Err(st.error())});
    return;
  }
  cloudsdk::common::auth::AuthDeps cert_deps;
  cert_deps.clock = &deps.Clock();
  auto signer = auth::GetCertBasedResourcePrincipalSigner(store, cfg.AuthConfig, env, cert_deps);
  if (!signer.ok()) {
    log.Error("failed to create cert based resource principal", {Err(signer.error())});
    return;
  }
  log.Info("used cert based resource principal for substrate env");
  // The id comes from the res_id of the certificate-based token; an empty id fails as well, and no
  // error field is logged in either case.
  auto agent_id = AgentIdFromCertBasedToken(store, cfg, env, log, ctx, deps);
  if (!agent_id.ok() || agent_id->empty()) {
    log.Error("failed to get agentId from resourcePrincipalSessionToken payload's res_id");
    return;
  }
  auto retry = common::io::NewRetryPolicy(cfg.DeleteAgentRetry);
  // One transport serves both the deletion and the metrics; only this variant passes true as the
  // fifth argument.
  auto transport = SubcommandTransport(nullptr, *signer, log, retry, true, deps);
  auto client = vrk_dp_api::VrkDpClient::New(cfg.VrkClient, log, transport.get(), *env, nullptr);
  if (!client) return;
  auto metrics = NewSubcommandMetrics(*client, log, env, cfg.MetricsBatch, deps);
  client->SetMetricsReporter(metrics.get());
  auto deleted = client->UnregisterAgent(*agent_id, ctx);
  PostPendingMetrics(*metrics, ctx);
  // The success message carries no agent_id field, unlike the other two variants.
  if (deleted.ok()) {
    log.Info("successfully unregister a substrate agent");
  } else {
    log.Error("fail to unregister a substrate agent", {Err(deleted.error())});
  }
}

}  // namespace vireth::internal::cmd
