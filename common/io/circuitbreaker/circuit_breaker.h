#pragma once

// The agent's named circuit breakers, one per remote service the round
// trippers call, made from the "circuitBreaker" section of the agent
// configuration. A breaker guards one attempt of a round tripper. Failures are
// the answers that say the service is overloaded or down (429, 500, 502, 503,
// 504), and signing errors that carry such a status from a token call;
// connection failures and other answers count as successes.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/circuitbreaker/circuit_breaker.h"
#include "common/config/sections.h"
#include "common/logging/logger.h"
#include "common/utils/clock.h"
#include "common/utils/result.h"

namespace vireth::common::io::circuitbreaker {

using Breaker = common::circuitbreaker::CircuitBreaker;
using BreakerMap = std::map<std::string, std::shared_ptr<Breaker>>;

// The breaker for one configuration section. Validate runs first (it fills the
// defaults in place); its failure is returned and no breaker is made.
// `logger` absent: nothing is logged.
utils::Result<std::shared_ptr<Breaker>> GetCircuitBreaker(
    config::CircuitBreakerConfig& config, const std::optional<logging::Logger>& logger,
    utils::Clock& clock = utils::Clock::System());

// One breaker per entry, stored under the entry's key. The first failure ends
// the walk; `made` then holds the breakers made so far.
utils::Status GetCircuitBreakers(std::map<std::string, config::CircuitBreakerConfig>& configs,
                                 const std::optional<logging::Logger>& logger, BreakerMap& made,
                                 utils::Clock& clock = utils::Clock::System());

// Whether the first "Http Status Code: <n>" piece of the error's text holds
// one of the failure statuses.
bool IsAuthServerError(const utils::Error& error);

// Whether the error's text is the text of one of the breakers' two refusals.
bool IsCircuitBreakerError(const utils::Error* error);

}  // namespace vireth::common::io::circuitbreaker
