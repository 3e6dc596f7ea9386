/*
 * Builds the short-lived clients of one-run sub-commands. These are a configured transport, a
 * metrics reporter that posts through a data-plane service, a one-off post of pending metrics, and
 * the agent id obtained through a certificate-based principal provider. Each of them takes its
 * clock from the deps, so tests can substitute time.
 */
#include "internal/cmd/subcommand_clients.h"

#include "common/kelvra/auth/cert_based_resource_principal.h"
#include "internal/agent/identity.h"

namespace vireth::internal::cmd {

namespace auth = common::kelvra::auth;

std::shared_ptr<common::io::RoundTripper> SubcommandTransport(
    std::shared_ptr<const common::http::Headers> headers,
    std::shared_ptr<const cloudsdk::common::signer::HTTPRequestSigner> signer,
    const common::logging::Logger& logger, std::shared_ptr<const common::io::RetryPolicy> retry,
    bool is_substrate, const SubcommandDeps& deps, bool proxy) {
  // Each With call configures the same new transport. Null headers and a null retry policy are
  // skipped, which leaves the transport's defaults in place.
  auto rt = common::io::RoundTripper::NewRoundTripper();
  if (headers) rt->WithPersistentHeader(std::move(headers));
  rt->WithRequestSigning(std::move(signer)).WithLogger(logger);
  if (retry) rt->WithRetryPolicy(std::move(retry));
  rt->WithTlsConfig(std::nullopt);
  // With `proxy` false, no proxy set-up is applied at all. Otherwise the host kind selects it.
  if (proxy) rt->WithProxy(is_substrate);
  rt->WithClock(deps.Clock());
  return rt;
}

std::shared_ptr<common::metrics::Metrics> NewSubcommandMetrics(
    common::vrk_dp_api::VrkDpService& poster, const common::logging::Logger& logger,
    std::shared_ptr<common::env::Environmenter> environment,
    const common::config::MetricsBatchConfig& batch, const SubcommandDeps& deps) {
  common::metrics::MetricsOptions options;
  options.clock = &deps.Clock();
  // The lambda captures a raw pointer, so `poster` must outlive the returned reporter.
  auto* dp = &poster;
  return std::make_shared<common::metrics::Metrics>(
      [dp](std::string request, const utils::Context& ctx) {
        return dp->PostMetrics(std::move(request), ctx);
      },
      logger, std::move(environment), batch, options);
}

void PostPendingMetrics(common::metrics::Metrics& metrics, const utils::Context& ctx) {
  (void)metrics.PostMetricData(ctx);
  metrics.Flush(ctx);
}

utils::Result<std::string> AgentIdFromCertBasedToken(
    std::shared_ptr<common::cert::SecretProvider> secrets,
    const common::config::AgentConfig& config,
    std::shared_ptr<common::env::Environmenter> environment, const common::logging::Logger& logger,
    const utils::Context& ctx, const SubcommandDeps& deps) {
  cloudsdk::common::auth::AuthDeps cert_deps;
  cert_deps.clock = &deps.Clock();
  auto provider = auth::NewCertBasedResourcePrincipalConfigurationProvider(
      std::move(secrets), config.AuthConfig, std::move(environment), cert_deps);
  // A provider that cannot be built ends the lookup with its error, before any token is requested.
  if (!provider.ok()) return provider.error();
  // wait_scale from the test settings shortens the waits of the id lookup.
  return agent::GetAgentIdFromKeyProvider(**provider, logger, deps.Clock(), deps.test.wait_scale,
                                          ctx);
}

}  // namespace vireth::internal::cmd
