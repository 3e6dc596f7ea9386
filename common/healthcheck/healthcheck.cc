/*
 * Reports whether the data-plane service is reachable by sending it one unsigned health-check
 * request. A transport is built with the given breaker, retry policy, logger and proxy setting,
 * and it can take an optional clock and replacement transport from the options. The client made on
 * that transport sends the request. A plain success or a 401 counts as reachable, and the 401 may
 * arrive either as the client's typed error or as a raw round-trip error. Any other outcome is
 * returned unchanged.
 */
#include "common/healthcheck/healthcheck.h"

#include "common/io/ioerror/round_trip_error.h"
#include "common/io/retry_policy.h"
#include "common/io/round_tripper.h"
#include "common/vrk-dp-api/vrk_dp_client.h"

namespace vireth::common::healthcheck {

using logging::Field;
using logging::Null;
using logging::String;
using utils::Error;

namespace {

// Logs the key as null when the value is absent, so each log entry carries the same set of keys.
Field OptionalText(const char* key, const std::optional<std::string>& v) {
  return v ? String(key, *v) : Null(key);
}

}  // namespace

utils::Status VrkApiServiceHealthCheck(const config::RetryConfig& retry,
                                       const config::VrkDpClientConfig& client,
                                       const logging::Logger& logger,
                                       env::Environmenter& environment,
                                       std::shared_ptr<circuitbreaker::CircuitBreaker> breaker,
                                       const utils::Context& ctx,
                                       const HealthCheckOptions& options) {
  auto transport = io::RoundTripper::NewRoundTripper();
  transport->WithCircuitBreaker(std::move(breaker))
      .WithRetryPolicy(io::NewRetryPolicy(retry))
      .WithLogger(logger)
      .WithProxy(environment.IsSubstrate());
  // The clock and the replacement transport are applied only when set; otherwise the transport
  // keeps its defaults.
  if (options.clock != nullptr) transport->WithClock(*options.clock);
  if (options.transport) transport->WithTransport(options.transport);

  auto dp = vrk_dp_api::VrkDpClient::New(client, logger, transport.get(), environment, nullptr);
  // A client that cannot be built fails the check with this fixed message, and no request is sent.
  if (!dp) return Error("failed to create the vrk-dp-api client for the health check");

  auto answer = dp->GetHealthCheckStatus(ctx);
  if (answer.ok()) {
    logger.Error("vrk-dp-api health check request succeeded without authentication");
    return utils::Ok();
  }
  const Error& e = answer.error();
  // The typed client error is checked first, because it carries the code, message and request id
  // parsed from the 401 body.
  if (const auto* typed = vrk_dp_api::FindResultError(e); typed != nullptr && typed->code == 401) {
    logger.Info(
        "vrk-dp-api health check succeeded",
        {OptionalText("code", typed->error_code), OptionalText("message", typed->error_message),
         typed->vsk_request_id.empty() ? Null("vsk-request-id")
                                       : String("vsk-request-id", typed->vsk_request_id)});
    return utils::Ok();
  }
  // A bare round-trip 401 has no request id, so that key is logged as null and empty code or
  // message texts become null too.
  if (const auto* rt = io::ioerror::AsRoundTripError(e); rt != nullptr && rt->StatusCode == 401) {
    logger.Info("vrk-dp-api health check succeeded",
                {rt->Code.empty() ? Null("code") : String("code", rt->Code),
                 rt->Message.empty() ? Null("message") : String("message", rt->Message),
                 Null("vsk-request-id")});
    return utils::Ok();
  }
  // Anything else is returned as it came, such as a 403, a 404, a closed port or a 5xx after the
  // transport's retries.
  return e;
}

}  // namespace vireth::common::healthcheck
