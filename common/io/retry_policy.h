#pragma once

// When the round tripper tries a request again and how long it waits first.
// Answers the caller can act on (4xx other than 429, and 501) are not retried;
// overload and server failures (429, other 5xx), transport failures and
// signing failures caused by such a status are.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/config/sections.h"
#include "common/http/message.h"
#include "common/utils/context.h"
#include "common/utils/result.h"

namespace vireth::common::io {

using Duration = std::chrono::nanoseconds;

struct RetryDecision {
  bool retry = false;
  std::optional<utils::Error> error;
};

// (context, the attempt's response or null, its error or null).
using CheckRetry =
    std::function<RetryDecision(const utils::Context&, const http::Response*, const utils::Error*)>;
// (minimum, maximum, attempts made before the one that just failed, response
// or null) -> the wait.
using Backoff = std::function<Duration(Duration, Duration, int, const http::Response*)>;

struct RetryPolicy {
  Duration RetryWaitMin{0};
  Duration RetryWaitMax{0};
  int64_t RetryMax = 0;  // retries after the first attempt
  io::CheckRetry CheckRetry;
  io::Backoff Backoff;
};

RetryDecision DefaultRetryPolicy(const utils::Context& ctx, const http::Response* response,
                                 const utils::Error* error);
// Retry-After (whole seconds) of a 429 or 503 answer, unbounded; otherwise
// minimum x 2^attempt, capped at the maximum.
Duration DefaultBackoff(Duration min, Duration max, int attempt, const http::Response* response);

// 1 s to 30 s, 1 retry.
std::shared_ptr<RetryPolicy> NewDefaultRetryPolicy();
// The default, with each configured value that is not zero put in.
std::shared_ptr<RetryPolicy> NewRetryPolicy(const config::RetryConfig& config);

}  // namespace vireth::common::io
