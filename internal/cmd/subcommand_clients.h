#pragma once

// The clients the unregister and integ commands build for their one run: a
// transport per client, the metrics reporter over a data-plane client, the
// final post of the pending metrics and the agent id of a certificate-based
// session token.

#include <memory>
#include <string>

#include "cloudsdk/common/signer/signer.h"
#include "common/cert/secret_provider.h"
#include "common/config/agent_config.h"
#include "common/env/environmenter.h"
#include "common/http/message.h"
#include "common/io/retry_policy.h"
#include "common/io/round_tripper.h"
#include "common/logging/logger.h"
#include "common/metrics/metrics.h"
#include "common/vrk-dp-api/vrk_dp_client.h"
#include "internal/cmd/subcommand_support.h"

namespace vireth::internal::cmd {

// A transport with, in this order, the persistent headers (none when null),
// the signer, the logger, the retry policy (the transport's default when
// null) and the proxy set-up of the host kind (none at all when `proxy` is
// false).
std::shared_ptr<common::io::RoundTripper> SubcommandTransport(
    std::shared_ptr<const common::http::Headers> headers,
    std::shared_ptr<const cloudsdk::common::signer::HTTPRequestSigner> signer,
    const common::logging::Logger& logger, std::shared_ptr<const common::io::RetryPolicy> retry,
    bool is_substrate, const SubcommandDeps& deps, bool proxy = true);

// The metrics reporter that posts through `poster`.
std::shared_ptr<common::metrics::Metrics> NewSubcommandMetrics(
    common::vrk_dp_api::VrkDpService& poster, const common::logging::Logger& logger,
    std::shared_ptr<common::env::Environmenter> environment,
    const common::config::MetricsBatchConfig& batch, const SubcommandDeps& deps);

// Starts the reporter's collector and posts what is pending once, now: the
// command ends before the collector's first tick.
void PostPendingMetrics(common::metrics::Metrics& metrics, const utils::Context& ctx);

// The "res_id" claim of the certificate-based session token of `secrets`.
utils::Result<std::string> AgentIdFromCertBasedToken(
    std::shared_ptr<common::cert::SecretProvider> secrets,
    const common::config::AgentConfig& config,
    std::shared_ptr<common::env::Environmenter> environment, const common::logging::Logger& logger,
    const utils::Context& ctx, const SubcommandDeps& deps);

}  // namespace vireth::internal::cmd
