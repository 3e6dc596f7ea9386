#pragma once

// The start-up check that the data-plane service answers at all. The request
// is not signed, so a reachable service answers 401; that counts as
// reachable.

#include <memory>

#include "common/circuitbreaker/circuit_breaker.h"
#include "common/config/sections.h"
#include "common/config/service_sections.h"
#include "common/env/environmenter.h"
#include "common/http/transport.h"
#include "common/logging/logger.h"
#include "common/utils/clock.h"
#include "common/utils/context.h"
#include "common/utils/result.h"

namespace vireth::common::healthcheck {

struct HealthCheckOptions {
  // Sends the attempts instead of the built-in HTTP client (tests).
  std::shared_ptr<http::Transport> transport;
  // The clock of the retry waits; the system clock when null.
  utils::Clock* clock = nullptr;
};

// No error when the service is reachable (a success, logged as an error
// because the request carried no credentials, or a 401 in either form in
// which it comes back); otherwise the call's error, after the transport's
// retries. A client that cannot be built (the endpoint does not resolve) is
// a failed check.
utils::Status VrkApiServiceHealthCheck(const config::RetryConfig& retry,
                                       const config::VrkDpClientConfig& client,
                                       const logging::Logger& logger,
                                       env::Environmenter& environment,
                                       std::shared_ptr<circuitbreaker::CircuitBreaker> breaker,
                                       const utils::Context& ctx,
                                       const HealthCheckOptions& options = {});

}  // namespace vireth::common::healthcheck
