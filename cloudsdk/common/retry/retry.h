#pragma once

// Retry policies of the SDK operations and the retry loop. A policy says how
// many attempts an operation gets, which outcomes are worth another attempt
// and how long to wait in between. The default policy retries throttling,
// conflicts on state, 5xx answers and broken connections with exponential
// back-off; its eventual-consistency wrapper also retries "not found" kinds
// of answers while the eventual-consistency window is open, stretching the
// waits over the window.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloudsdk/common/consistency/eventual_consistency.h"
#include "cloudsdk/common/consistency/service_error_view.h"
#include "common/http/message.h"
#include "common/logging/logger.h"
#include "common/utils/context.h"
#include "common/utils/result.h"

namespace vireth::cloudsdk::common::retry {

using vireth::common::utils::Duration;
using vireth::common::utils::Error;
using vireth::common::utils::WallTime;

// What an operation answers; the decoded record of an SDK response.
class KelvraResponse {
 public:
  virtual ~KelvraResponse() = default;
  // The raw HTTP answer, if any.
  virtual const vireth::common::http::Response* HTTPResponse() const = 0;
};
using ResponsePtr = std::shared_ptr<KelvraResponse>;

// A binary request body that may be read again from the same position on
// every attempt.
class RetryableBody {
 public:
  virtual ~RetryableBody() = default;
  virtual bool Seekable() const = 0;
  // The current position of the underlying stream.
  virtual vireth::common::utils::Result<int64_t> Position() = 0;
  // Moves the underlying stream to `pos` from its start.
  virtual vireth::common::utils::Status SeekTo(int64_t pos) = 0;
  // Closes the underlying stream; called once when the attempts end.
  virtual void Close() = 0;
};

// The request as the retry loop sees it.
class KelvraRetryableRequest {
 public:
  virtual ~KelvraRetryableRequest() = default;
  // The binary body (may be none) and whether the request is binary.
  virtual std::pair<RetryableBody*, bool> BinaryRequestBody() { return {nullptr, false}; }
};

// What the two policy functions see of an attempt.
struct KelvraOperationResponse {
  ResponsePtr response;
  std::optional<Error> error;
  unsigned attempt_number = 0;
  std::optional<WallTime> end_of_window;
  double backoff_scaling_factor = 1.0;
  WallTime initial_attempt_time{};
};

struct RetryPolicy;
struct PolicyChoice;

struct RetryPolicy {
  unsigned maximum_number_attempts = 0;  // 0: no limit (the budget applies)
  std::function<bool(const KelvraOperationResponse&)> should_retry_operation;
  std::function<Duration(const KelvraOperationResponse&)> next_duration;
  double min_sleep_between = 0;  // seconds
  double max_sleep_between = 0;  // seconds
  double exponential_backoff_base = 0;
  std::function<PolicyChoice(const RetryPolicy&)> determine_policy_to_use;
  // Present exactly when this policy handles eventual consistency: the
  // ordinary policy it wraps.
  std::shared_ptr<const RetryPolicy> non_eventually_consistent_policy;
  double maximum_cumulative_backoff_without_jitter = 0;  // seconds

  std::string String() const;
  Duration GetMaximumCumulativeBackoffWithoutJitter() const;
};

struct PolicyChoice {
  RetryPolicy policy;
  std::optional<WallTime> end_of_window;
  double backoff_scaling_factor = 1.0;
};

using RetryPolicyOption = std::function<void(RetryPolicy&)>;
RetryPolicyOption WithMaximumNumberAttempts(unsigned n);
RetryPolicyOption WithShouldRetryOperation(std::function<bool(const KelvraOperationResponse&)> f);
RetryPolicyOption WithNextDuration(std::function<Duration(const KelvraOperationResponse&)> f);
RetryPolicyOption WithMinSleepBetween(Duration d);
RetryPolicyOption WithMaxSleepBetween(Duration d);
RetryPolicyOption WithExponentialBackoffBase(double base);
RetryPolicyOption WithDeterminePolicyToUse(std::function<PolicyChoice(const RetryPolicy&)> f);
RetryPolicyOption WithNonEventuallyConsistentPolicy(std::shared_ptr<const RetryPolicy> p);
RetryPolicyOption ReplaceWithValuesFromRetryPolicy(const RetryPolicy& p);
RetryPolicyOption WithEventualConsistency();

RetryPolicy NoRetryPolicy();
RetryPolicy DefaultRetryPolicyWithoutEventualConsistency();
RetryPolicy DefaultRetryPolicy();
RetryPolicy EventuallyConsistentRetryPolicy(const RetryPolicy& ordinary);
// Starts from the default policy without eventual consistency, wraps it for
// eventual consistency, then applies `options`.
RetryPolicy NewRetryPolicyWithOptions(const std::vector<RetryPolicyOption>& options);
// Starts from an all-zero policy.
RetryPolicy NewRetryPolicyWithOptionsNoDefault(const std::vector<RetryPolicyOption>& options);

// The SDK's default policy, kept once for the whole process; the agent's
// certificate-bundle requests use it.
const RetryPolicy& KelvraDefaultRetryPolicy();

bool IsErrorRetryableByDefault(const Error* error);
bool DefaultShouldRetryOperation(const KelvraOperationResponse& r);
bool EventuallyConsistentShouldRetryOperation(const KelvraOperationResponse& r);
Duration GetMaximumCumulativeEventuallyConsistentBackoffWithoutJitter(const RetryPolicy& policy);
// (policy unchanged, the current end of the window, 1.0).
PolicyChoice ReturnSamePolicy(const RetryPolicy& policy);

// 32 characters of [a-z0-9A-Z].
std::string RetryToken();

// Process-wide generator behind jitter and retry tokens; re-seeded by every
// SDK client construction.
void SeedRetryRng(uint64_t seed);
double RetryRngFloat64();

// The eventual-consistency window the policies read (the process-wide one
// unless replaced, e.g. by a test).
consistency::EventuallyConsistentContext& EcSource();
void SetEcSource(consistency::EventuallyConsistentContext* ctx);
// Debug lines of the retry machinery.
void SetRetryLogger(vireth::common::logging::Logger logger);

// Errors of the loop.
// "now() + computed backoff duration exceeds request deadline"
Error DeadlineExceededByBackoffError();
struct DeadlineExceededByBackoff {};
// "<err>. Unable to perform Retry on this request body type, which did not
// implement seek() interface"
Error NonSeekableRequestRetryFailure(const std::optional<Error>& err);
struct NonSeekableRequestRetry {};

struct OperationResult {
  ResponsePtr response;
  std::optional<Error> error;
};

using KelvraOperation = std::function<OperationResult(
    const vireth::common::utils::Context& ctx, KelvraRetryableRequest& request, RetryableBody* body,
    const vireth::common::http::Headers& extra_headers)>;

// Runs `operation` under `policy`. Attempts run one after another on a task
// of their own; waits use the context's clock and end with the context, and
// when the context ends first the task is stopped and joined before the
// latest response and the context's error are returned.
OperationResult Retry(const vireth::common::utils::Context& ctx, KelvraRetryableRequest& request,
                      const KelvraOperation& operation, const RetryPolicy& policy);

}  // namespace vireth::cloudsdk::common::retry
