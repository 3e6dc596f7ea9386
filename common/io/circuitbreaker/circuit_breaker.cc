/*
 * Builds the agent's named circuit breakers from configuration sections and decides which outcomes
 * of a guarded attempt count as failures. GetCircuitBreaker validates a section, then gives the
 * breaker three callbacks: a trip test on the failure rate, an outcome classifier and a logger of
 * openings. The classifier judges round-trip errors by their HTTP status and other errors by a
 * status piece in their text, so one list of failure statuses drives both. GetCircuitBreakers
 * repeats this for each map entry. The two exported tests let callers tell the breaker's refusals
 * and failing token calls apart from other errors.
 */
#include "common/io/circuitbreaker/circuit_breaker.h"

#include <re2/re2.h>

#include <array>

#include "common/io/ioerror/round_trip_error.h"

namespace vireth::common::io::circuitbreaker {

namespace {

namespace cb = common::circuitbreaker;

// The answers that mean the service is overloaded or down. 501 (not
// implemented) is a permanent answer and does not count.
constexpr std::array<int, 5> kFailureStatuses = {429, 500, 502, 503, 504};

// Linear scan over the five failure statuses: 503 gives true, 501 gives false.
bool IsFailureStatus(int64_t status) {
  for (int s : kFailureStatuses) {
    if (s == status) return true;
  }
  return false;
}

// A null error is a success. A round-trip error fails only with a failure status. An error whose
// text carries a failing "Http Status Code" piece fails. Anything else, connection failures
// included, counts as success and cannot trip the breaker.
bool IsSuccessful(const std::optional<logging::Logger>& logger, const utils::Error* error) {
  if (error == nullptr) return true;
  if (const auto* rte = ioerror::AsRoundTripError(*error)) {
    if (logger) logger->Debug("circuit breaker: VRK server error", {logging::Err(*error)});
    return !IsFailureStatus(rte->StatusCode);
  }
  if (IsAuthServerError(*error)) {
    if (logger) {
      logger->Debug(
          "circuit breaker: auth server error due to unavailability of VRK DP GetRPT or "
          "Identity DP",
          {logging::Err(*error)});
    }
    return false;
  }
  if (logger) {
    logger->Debug("circuit breaker: the error is neither VRK server error or IDDP server error.",
                  {logging::Err(*error)});
  }
  return true;
}

}  // namespace

bool IsAuthServerError(const utils::Error& error) {
  // PartialMatch captures only the first match, so for "Http Status Code: 404 then Http Status
  // Code: 503" the piece holds 404 and the result is false.
  static const re2::RE2 kPiece("(Http Status Code: [0-9]+)");
  std::string piece;
  if (!re2::RE2::PartialMatch(error.Text(), kPiece, &piece)) return false;
  for (int s : kFailureStatuses) {
    // Each status is searched for as a substring of the captured piece, not compared as a number.
    if (piece.find(std::to_string(s)) != std::string::npos) return true;
  }
  return false;
}

bool IsCircuitBreakerError(const utils::Error* error) {
  if (error == nullptr) return false;
  // The comparison is by text alone, so an error rebuilt from the same text also matches.
  return error->Text() == cb::OpenStateError().Text() ||
         error->Text() == cb::TooManyRequestsError().Text();
}

utils::Result<std::shared_ptr<Breaker>> GetCircuitBreaker(
    config::CircuitBreakerConfig& config, const std::optional<logging::Logger>& logger,
    utils::Clock& clock) {
  // Validate may write defaults into the caller's section, which is why config is taken by
  // non-const reference.
  if (auto st = config.Validate(); !st.ok()) return st.error();
  cb::Settings s;
  s.name = config.Name;
  s.max_requests = config.MaxRequestsInHalfOpen;
  s.interval = config.CountResetInterval;
  s.timeout = config.Timeout;
  const uint32_t minimum = config.MinimumRequests;
  const double threshold = config.FailureRateThreshold;
  // Trips once at least `minimum` requests were counted and failures divided by requests reaches
  // the threshold. With 10 and 0.8, 8 failures of 10 trip, but 15 of 20 do not. The zero check
  // keeps a minimum of 0 from dividing by zero.
  s.ready_to_trip = [minimum, threshold](const cb::Counts& c) {
    if (c.requests < minimum || c.requests == 0) return false;
    return static_cast<double>(c.total_failures) / static_cast<double>(c.requests) >= threshold;
  };
  // The optional logger is captured by value, so the callbacks do not depend on the caller's
  // variable staying alive.
  s.is_successful = [logger](const utils::Error* e) { return IsSuccessful(logger, e); };
  // Only a move into Open is logged, with the breaker's name under "server".
  s.on_state_change = [logger](const std::string& name, cb::State, cb::State to) {
    if (to == cb::State::kOpen && logger) {
      logger->Debug("circuit breaker is now in Open State", {logging::String("server", name)});
    }
  };
  return std::make_shared<Breaker>(std::move(s), clock);
}

utils::Status GetCircuitBreakers(std::map<std::string, config::CircuitBreakerConfig>& configs,
                                 const std::optional<logging::Logger>& logger, BreakerMap& made,
                                 utils::Clock& clock) {
  for (auto& [key, cfg] : configs) {
    auto b = GetCircuitBreaker(cfg, logger, clock);
    if (!b.ok()) return b.error();
    // An entry already stored under the same key is replaced.
    made[key] = *b;
  }
  return utils::Ok();
}

}  // namespace vireth::common::io::circuitbreaker
