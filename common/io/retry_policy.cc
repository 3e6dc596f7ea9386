/*
 * Decides whether a failed round trip is tried again and how long to wait first, and builds the
 * policy that holds both functions with its wait bounds and retry count. DefaultRetryPolicy sorts
 * an attempt by the context, then by a RoundTripError's status, then by the status found in a
 * signing failure's text. DefaultBackoff prefers a whole-second Retry-After on 429 and 503 answers
 * and otherwise doubles the minimum per attempt. NewRetryPolicy starts from the default and puts
 * in only the configured values that are not zero.
 */
#include "common/io/retry_policy.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdlib>

#include "common/io/ioerror/round_trip_error.h"

namespace vireth::common::io {

namespace {

// A status of 0, which the signing branch keeps when no status can be read, falls below 500 and is
// not retried.
bool RetryableStatus(int64_t status) { return status == 429 || (status >= 500 && status != 501); }

// The whole decimal number of a Retry-After value, with an optional sign.
std::optional<int64_t> WholeSeconds(std::string_view v) {
  if (v.empty()) return std::nullopt;
  size_t i = (v[0] == '+' || v[0] == '-') ? 1 : 0;
  // A lone sign is rejected, and at most 18 digits keep n below 10^18, so n * 10 + digit cannot
  // leave int64_t.
  if (i == v.size() || v.size() - i > 18) return std::nullopt;
  int64_t n = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
    n = n * 10 + (v[i] - '0');
  }
  // The sign is applied after the digits are summed: '+3' gives 3 and '-5' gives -5, which
  // DefaultBackoff returns as is.
  return v[0] == '-' ? -n : n;
}

}  // namespace

RetryDecision DefaultRetryPolicy(const utils::Context& ctx, const http::Response* response,
                                 const utils::Error* error) {
  // An ended context stops retries, and its error is handed back whatever the attempt's outcome
  // was.
  if (auto err = ctx.Err()) return {false, *err};
  if (error == nullptr) return {false, std::nullopt};
  // This branch needs both a RoundTripError and a response; a RoundTripError without a response
  // falls through to the text test and then to the final retry.
  if (const auto* rte = ioerror::AsRoundTripError(*error); rte != nullptr && response != nullptr) {
    if (rte->StatusCode == 429) return {true, std::nullopt};
    // A status of 0 passes this test and is retried with the wrapped error below.
    if ((rte->StatusCode >= 1 && rte->StatusCode < 500) || rte->StatusCode == 501) {
      return {false, std::nullopt};
    }
    // The answer's own error stays reachable behind the test's error.
    return {true, utils::Error::WithCause("unexpected HTTP status " + rte->Status + " " + rte->Code,
                                          *error)};
  }
  // Signing failures carry no response, so the token call's status is read from the text. For
  // example, 503 is retried, 401 is not, and no match leaves 0, which is not retried.
  if (error->Text().find("failed to sign the request") != std::string::npos) {
    static const re2::RE2 kPiece("Http Status Code: ([0-9]+)");
    std::string digits;
    int64_t status = 0;
    if (re2::RE2::PartialMatch(error->Text(), kPiece, &digits) && digits.size() <= 9) {
      status = std::strtoll(digits.c_str(), nullptr, 10);
    }
    return {RetryableStatus(status), *error};
  }
  // Any other error, such as a refused connection, is retried.
  return {true, std::nullopt};
}

Duration DefaultBackoff(Duration min, Duration max, int attempt, const http::Response* response) {
  if (response != nullptr && (response->status == 429 || response->status == 503)) {
    if (auto v = response->headers.Lookup("Retry-After")) {
      // Retry-After is not capped by max: 120 s with a 60 s maximum still waits 120 s.
      if (auto secs = WholeSeconds(*v)) return std::chrono::seconds(*secs);
    }
  }
  // ldexp forms min x 2^attempt in double, so a large attempt cannot overflow an integer. For
  // example, 10 s and attempt 2 give 40 s.
  const double product = std::ldexp(static_cast<double>(min.count()), attempt);
  // 2^63 as a double: anything at or above it does not fit.
  if (!(product < 9223372036854775808.0) || product != std::floor(product) ||
      product > static_cast<double>(max.count())) {
    // A product at or over 2^63, a fractional one (which a negative attempt can give) or one over
    // max yields max. For example, 10 s, attempt 3 and a 60 s maximum give 80 s, so 60 s.
    return max;
  }
  return Duration(static_cast<int64_t>(product));
}

std::shared_ptr<RetryPolicy> NewDefaultRetryPolicy() {
  auto p = std::make_shared<RetryPolicy>();
  p->RetryWaitMin = std::chrono::seconds(1);
  p->RetryWaitMax = std::chrono::seconds(30);
  // One retry after the first attempt, so at most two attempts in all.
  p->RetryMax = 1;
  p->CheckRetry = DefaultRetryPolicy;
  p->Backoff = DefaultBackoff;
  return p;
}

std::shared_ptr<RetryPolicy> NewRetryPolicy(const config::RetryConfig& config) {
  auto p = NewDefaultRetryPolicy();
  // Zero means unset, so a configured zero cannot override a default.
  if (config.WaitMin.count() != 0) p->RetryWaitMin = config.WaitMin;
  if (config.WaitMax.count() != 0) p->RetryWaitMax = config.WaitMax;
  if (config.Max != 0) p->RetryMax = config.Max;
  return p;
}

}  // namespace vireth::common::io
