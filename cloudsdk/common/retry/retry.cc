/*
 * Builds retry policies and runs an operation under one. A policy carries an attempt limit, a
 * retry test, a wait function and back-off bounds. An eventual-consistency wrapper holds the
 * ordinary policy inside it. Once per Retry call, DeterminePolicyToUse picks one of three: the
 * ordinary policy; the ordinary timing with the wrapper's retry test; or the wrapper with its
 * waits scaled to fit the open window. Retry validates a copy of the policy and runs Attempts on a
 * thread of its own, which calls the operation, asks the chosen policy whether and how long to
 * wait, and sleeps on the context's clock. One mutex guards the shared generator behind jitter and
 * tokens; a second guards the replaceable window source and the logger.
 */
#include "cloudsdk/common/retry/retry.h"

#include <cmath>
#include <exception>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "common/utils/clock.h"
#include "common/utils/format.h"
#include "common/utils/one_slot_queue.h"

namespace vireth::cloudsdk::common::retry {

namespace utils = vireth::common::utils;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

// RngMu guards every use of Rng: seeding, jitter draws and RetryToken.
std::mutex& RngMu() {
  static std::mutex mu;
  return mu;
}
std::mt19937_64& Rng() {
  static std::mt19937_64 rng(std::random_device{}());  // guarded by RngMu()
  return rng;
}

std::mutex& StateMu() {
  static std::mutex mu;
  return mu;
}
// Holds a pointer set by SetEcSource without owning it; null means EcSource falls back to the
// process-wide window.
consistency::EventuallyConsistentContext*& EcOverride() {
  static consistency::EventuallyConsistentContext* ctx = nullptr;  // guarded by StateMu()
  return ctx;
}
vireth::common::logging::Logger& LoggerRef() {
  static vireth::common::logging::Logger logger;  // guarded by StateMu()
  return logger;
}
// Returns a copy of the logger taken under StateMu, so a concurrent SetRetryLogger cannot swap it
// out in the middle of a call.
vireth::common::logging::Logger Log() {
  std::lock_guard<std::mutex> lock(StateMu());
  return LoggerRef();
}

// Computes base^(n-1) clamped to [min, max], in seconds. With min 0, max 30 and base 2, n=1 gives
// 1, n=5 gives 16, and n=6 gives 32, which is clipped to 30.
double BackoffWithoutJitter(double min, double max, double base, unsigned n) {
  return std::min(max, std::max(min, std::pow(base, static_cast<double>(n) - 1)));
}

// (seconds + uniform [0, 1)) × 1000, cut to whole milliseconds.
Duration Jittered(double seconds) {
  return milliseconds(static_cast<int64_t>((seconds + RetryRngFloat64()) * 1000.0));
}

std::string TimeText(std::optional<WallTime> t) {
  return t ? utils::FormatRFC3339Nano(*t) : std::string("<nil>");
}

// Gives 0 when there is no response or it carries no HTTP answer, so the 2xx checks below never
// match it.
int StatusOf(const ResponsePtr& r) {
  const auto* h = r ? r->HTTPResponse() : nullptr;
  return h ? h->status : 0;
}

// Produces the ordinary default wait. Attempt 3 gives min(30, 2^2) = 4 s plus jitter, so a value
// between 4.000 and 4.999 s.
Duration DefaultJitter(const KelvraOperationResponse& r) {
  return Jittered(BackoffWithoutJitter(0, 30, 2, r.attempt_number));
}

// Gives the summed waits without jitter of a policy that wraps nothing. With no attempt limit, the
// configured budget is used, truncated to whole seconds. Otherwise it sums the waits for attempts
// 1 to limit-1, truncating each to whole seconds first. For the default 8 attempts:
// 1+2+4+8+16+30+30 = 91 s.
Duration OrdinaryCumulative(const RetryPolicy& p) {
  if (p.maximum_number_attempts == 0) {
    return std::chrono::seconds(static_cast<int64_t>(p.maximum_cumulative_backoff_without_jitter));
  }
  int64_t total = 0;
  for (unsigned n = 1; n < p.maximum_number_attempts; ++n) {
    total += static_cast<int64_t>(BackoffWithoutJitter(p.min_sleep_between, p.max_sleep_between,
                                                       p.exponential_backoff_base, n));
  }
  return std::chrono::seconds(total);
}

// Chooses, once per Retry call, the policy and window data that all attempts use.
// EventuallyConsistentRetryPolicy installs it on wrappers, and it dereferences the wrapper's inner
// policy, so that policy must be present.
PolicyChoice DeterminePolicyToUse(const RetryPolicy& wrapper) {
  auto& ec = EcSource();
  const WallTime now = ec.Now();
  const auto end = ec.GetEndOfWindow();
  const RetryPolicy& ordinary = *wrapper.non_eventually_consistent_policy;
  // With no window, or one already closed, it returns the plain ordinary policy with no end time,
  // so the EC retry test never sees an open window.
  if (!end || *end <= now) {
    Log().Debug(!end ? "Use default timing and strategy, no EC window set"
                     : "Use default timing and strategy, end of EC window is in the past");
    return PolicyChoice{ordinary, std::nullopt, 1.0};
  }
  const Duration remaining = *end - now;
  const Duration ordinary_total = OrdinaryCumulative(ordinary);
  Log().Debug(fmt::format("durationToEndOfWindow = {}, maxCumulativeBackoffWithoutJitter = {}",
                          utils::FormatDuration(remaining), utils::FormatDuration(ordinary_total)));
  // Handles the case where the ordinary waits alone fill the window, e.g. a 60 s window against
  // the default 91 s. It keeps the ordinary timing and attempt count but uses the wrapper's retry
  // test and passes the end time, so EC-affected errors are retried until the window closes. The
  // replace option overwrites every field that the default and wrapping steps set.
  if (ordinary_total >= remaining) {
    Log().Debug("Use default timing, end of EC window is sooner than default retries");
    return PolicyChoice{
        NewRetryPolicyWithOptions({ReplaceWithValuesFromRetryPolicy(ordinary),
                                   WithShouldRetryOperation(wrapper.should_retry_operation)}),
        end, 1.0};
  }
  // Stretches the wrapper's waits over the window with factor = remaining / wrapper budget. For a
  // 240 s window and the default budget of 240.524 s, the factor is about 0.9978. It multiplies
  // only the EC term of each wait.
  const Duration ec_total = GetMaximumCumulativeEventuallyConsistentBackoffWithoutJitter(wrapper);
  const double factor = std::chrono::duration<double>(remaining).count() /
                        std::chrono::duration<double>(ec_total).count();
  Log().Debug(
      fmt::format("Use eventually consistent timing, durationToEndOfWindow = {}, "
                  "maximumCumulativeBackoffWithoutJitter = {}, backoffScalingFactor = {:.2f}",
                  utils::FormatDuration(remaining), utils::FormatDuration(ec_total), factor));
  return PolicyChoice{wrapper, end, factor};
}

// Applies the options in order, so later ones override earlier ones. It then fills in
// ReturnSamePolicy when no option set a chooser.
void ApplyAll(RetryPolicy& p, const std::vector<RetryPolicyOption>& options) {
  for (const auto& o : options) o(p);
  if (!p.determine_policy_to_use) p.determine_policy_to_use = ReturnSamePolicy;
}

// Collects every problem before failing, so one error lists them all joined by ", ". The limit-0
// checks run only on wrappers; a plain policy with limit 0 passes. The only change made to `p` is
// defaulting the chooser.
std::optional<Error> Validate(RetryPolicy& p) {
  std::vector<std::string> msgs;
  if (!p.should_retry_operation) msgs.emplace_back("ShouldRetryOperation may not be nil");
  if (!p.next_duration) msgs.emplace_back("NextDuration may not be nil");
  if (p.non_eventually_consistent_policy) {
    if (p.maximum_number_attempts == 0 && p.maximum_cumulative_backoff_without_jitter <= 0) {
      msgs.emplace_back(
          "If eventual consistency is handled, and the MaximumNumberAttempts of the EC retry "
          "policy is 0 (unlimited attempts), then the MaximumCumulativeBackoffWithoutJitter of the "
          "EC retry policy must be positive; used WithUnlimitedAttempts instead");
    }
    const RetryPolicy& n = *p.non_eventually_consistent_policy;
    if (n.maximum_number_attempts == 0 && n.maximum_cumulative_backoff_without_jitter <= 0) {
      msgs.emplace_back(
          "If eventual consistency is handled, and the MaximumNumberAttempts of the non-EC retry "
          "policy is 0 (unlimited attempts), then the MaximumCumulativeBackoffWithoutJitter of the "
          "non-EC retry policy must be positive; used WithUnlimitedAttempts instead");
    }
  }
  if (!msgs.empty()) {
    std::string text;
    for (size_t i = 0; i < msgs.size(); ++i) text += (i ? ", " : "") + msgs[i];
    return Error(text);
  }
  if (!p.determine_policy_to_use) p.determine_policy_to_use = ReturnSamePolicy;
  return std::nullopt;
}

}  // namespace

void SeedRetryRng(uint64_t seed) {
  std::lock_guard<std::mutex> lock(RngMu());
  Rng().seed(seed);
}

double RetryRngFloat64() {
  std::lock_guard<std::mutex> lock(RngMu());
  // Keeps the top 53 bits of a 64-bit draw and scales them by 2^-53, giving evenly spaced values
  // in [0, 1).
  return static_cast<double>(Rng()() >> 11) * 0x1.0p-53;
}

// The returned reference outlives the lock, so any object given to SetEcSource must stay alive
// while any caller may still hold it.
consistency::EventuallyConsistentContext& EcSource() {
  {
    std::lock_guard<std::mutex> lock(StateMu());
    if (EcOverride() != nullptr) return *EcOverride();
  }
  return consistency::EcContext();
}

// Takes no ownership of `ctx`; passing nullptr sends readers back to the process-wide source.
void SetEcSource(consistency::EventuallyConsistentContext* ctx) {
  std::lock_guard<std::mutex> lock(StateMu());
  EcOverride() = ctx;
}

void SetRetryLogger(vireth::common::logging::Logger logger) {
  std::lock_guard<std::mutex> lock(StateMu());
  LoggerRef() = std::move(logger);
}

Error DeadlineExceededByBackoffError() {
  return Error::WithPayload("now() + computed backoff duration exceeds request deadline",
                            DeadlineExceededByBackoff{});
}

// With no error, the text is the fixed sentence alone. Otherwise the earlier error's text is put
// in front, and that error is kept as the cause.
Error NonSeekableRequestRetryFailure(const std::optional<Error>& err) {
  const std::string tail =
      "Unable to perform Retry on this request body type, which did not implement seek() "
      "interface";
  if (!err) return Error::WithPayload(tail, NonSeekableRequestRetry{});
  return Error::WithPayloadAndCause(err->Text() + ". " + tail, NonSeekableRequestRetry{}, *err);
}

// Prints nested policies by recursion. The doubles go through FormatFloatG, so values print as 2
// and 3.52.
std::string RetryPolicy::String() const {
  return fmt::format(
      "{{MaximumNumberAttempts={}, MinSleepBetween={}, MaxSleepBetween={}, "
      "ExponentialBackoffBase={}, NonEventuallyConsistentPolicy={}}}",
      maximum_number_attempts, utils::FormatFloatG(min_sleep_between),
      utils::FormatFloatG(max_sleep_between), utils::FormatFloatG(exponential_backoff_base),
      non_eventually_consistent_policy ? non_eventually_consistent_policy->String() : "<nil>");
}

// A wrapper's budget covers its own waits and its inner policy's waits; a plain policy counts only
// its own.
Duration RetryPolicy::GetMaximumCumulativeBackoffWithoutJitter() const {
  if (non_eventually_consistent_policy) {
    return GetMaximumCumulativeEventuallyConsistentBackoffWithoutJitter(*this);
  }
  return OrdinaryCumulative(*this);
}

// Sums over attempts 1 to limit-1 the larger of the inner and wrapper waits, truncating each term
// to milliseconds. For the default wrapper: 1000 + 3520 + 12390 + 43614 + 45000 × 4 = 240524 ms. A
// missing inner policy counts as 0 s. With limit 0, the budget field is used, in whole seconds.
Duration GetMaximumCumulativeEventuallyConsistentBackoffWithoutJitter(const RetryPolicy& p) {
  if (p.maximum_number_attempts == 0) {
    return std::chrono::seconds(static_cast<int64_t>(p.maximum_cumulative_backoff_without_jitter));
  }
  const RetryPolicy* o = p.non_eventually_consistent_policy.get();
  int64_t total_ms = 0;
  for (unsigned n = 1; n < p.maximum_number_attempts; ++n) {
    const double ordinary = o ? BackoffWithoutJitter(o->min_sleep_between, o->max_sleep_between,
                                                     o->exponential_backoff_base, n)
                              : 0;
    const double ec = BackoffWithoutJitter(p.min_sleep_between, p.max_sleep_between,
                                           p.exponential_backoff_base, n);
    total_ms += static_cast<int64_t>(std::max(ordinary, ec) * 1000.0);
  }
  return milliseconds(total_ms);
}

PolicyChoice ReturnSamePolicy(const RetryPolicy& policy) {
  return PolicyChoice{policy, EcSource().GetEndOfWindow(), 1.0};
}

RetryPolicyOption WithMaximumNumberAttempts(unsigned n) {
  return [n](RetryPolicy& p) { p.maximum_number_attempts = n; };
}
RetryPolicyOption WithShouldRetryOperation(std::function<bool(const KelvraOperationResponse&)> f) {
  return [f](RetryPolicy& p) { p.should_retry_operation = f; };
}
RetryPolicyOption WithNextDuration(std::function<Duration(const KelvraOperationResponse&)> f) {
  return [f](RetryPolicy& p) { p.next_duration = f; };
}
// Converts to whole seconds by truncation, so 2500 ms becomes 2.0.
RetryPolicyOption WithMinSleepBetween(Duration d) {
  const double s = static_cast<double>(duration_cast<std::chrono::seconds>(d).count());
  return [s](RetryPolicy& p) { p.min_sleep_between = s; };
}
RetryPolicyOption WithMaxSleepBetween(Duration d) {
  const double s = static_cast<double>(duration_cast<std::chrono::seconds>(d).count());
  return [s](RetryPolicy& p) { p.max_sleep_between = s; };
}
RetryPolicyOption WithExponentialBackoffBase(double base) {
  return [base](RetryPolicy& p) { p.exponential_backoff_base = base; };
}
RetryPolicyOption WithDeterminePolicyToUse(std::function<PolicyChoice(const RetryPolicy&)> f) {
  return [f](RetryPolicy& p) { p.determine_policy_to_use = f; };
}
RetryPolicyOption WithNonEventuallyConsistentPolicy(std::shared_ptr<const RetryPolicy> inner) {
  // Walks down to the innermost policy that wraps nothing, so passing a wrapper never nests
  // wrappers.
  while (inner && inner->non_eventually_consistent_policy) {
    inner = inner->non_eventually_consistent_policy;
  }
  return [inner](RetryPolicy& p) { p.non_eventually_consistent_policy = inner; };
}
RetryPolicyOption ReplaceWithValuesFromRetryPolicy(const RetryPolicy& src) {
  // Copies every field of `src`, including the function members and the inner policy, and discards
  // whatever earlier options set.
  return [src](RetryPolicy& p) { p = src; };
}
RetryPolicyOption WithEventualConsistency() {
  // Wraps the policy but keeps its budget on the wrapper: the inner copy gets budget 0 and the
  // wrapper gets the original. On an already wrapped policy, EventuallyConsistentRetryPolicy
  // returns the copy unchanged and the budget is put back, so nothing changes.
  return [](RetryPolicy& p) {
    RetryPolicy copy = p;
    copy.maximum_cumulative_backoff_without_jitter = 0;
    const double budget = p.maximum_cumulative_backoff_without_jitter;
    p = EventuallyConsistentRetryPolicy(copy);
    p.maximum_cumulative_backoff_without_jitter = budget;
  };
}

// Allows one attempt and never retries; with a limit of 1, Attempts never asks the body for its
// position.
RetryPolicy NoRetryPolicy() {
  RetryPolicy p;
  p.maximum_number_attempts = 1;
  p.should_retry_operation = [](const KelvraOperationResponse&) { return false; };
  p.next_duration = [](const KelvraOperationResponse&) { return Duration(0); };
  p.determine_policy_to_use = ReturnSamePolicy;
  return p;
}

// Leaves the budget at 0, since with an attempt limit the budget is computed from the waits
// instead.
RetryPolicy DefaultRetryPolicyWithoutEventualConsistency() {
  RetryPolicy p;
  p.maximum_number_attempts = 8;
  p.should_retry_operation = DefaultShouldRetryOperation;
  p.next_duration = DefaultJitter;
  p.min_sleep_between = 0;
  p.max_sleep_between = 30;
  p.exponential_backoff_base = 2;
  p.determine_policy_to_use = ReturnSamePolicy;
  return p;
}

RetryPolicy EventuallyConsistentRetryPolicy(const RetryPolicy& ordinary) {
  // Returns an already wrapped policy unchanged, which keeps at most one wrapper level.
  if (ordinary.non_eventually_consistent_policy) return ordinary;
  auto inner = std::make_shared<const RetryPolicy>(ordinary);
  // Captures the inner bounds by value, so the wait function keeps them even if the wrapper's
  // inner pointer is later replaced.
  const double omin = ordinary.min_sleep_between;
  const double omax = ordinary.max_sleep_between;
  const double obase = ordinary.exponential_backoff_base;
  return NewRetryPolicyWithOptionsNoDefault({
      WithMaximumNumberAttempts(9),
      WithShouldRetryOperation(EventuallyConsistentShouldRetryOperation),
      WithNextDuration([omin, omax, obase](const KelvraOperationResponse& r) {
        // Computes wait = max(inner back-off, EC back-off × scaling factor) plus jitter. At
        // attempt 3 with factor 1: max(4, 3.52^2 = 12.3904) = 12.3904 s, giving 12.390 to 13.390
        // s. The EC term uses 0, 45 and 3.52 directly and does not read the wrapper's fields.
        const double ord = BackoffWithoutJitter(omin, omax, obase, r.attempt_number);
        const double stretched =
            BackoffWithoutJitter(0, 45, 3.52, r.attempt_number) * r.backoff_scaling_factor;
        const double wait = std::max(ord, stretched);
        const Duration d = Jittered(wait);
        Log().Debug(fmt::format(
            "EventuallyConsistentRetryPolicy.NextDuration for attempt {}: sleepTime = {:.1f}s, "
            "nextDuration = {}",
            r.attempt_number, wait, utils::FormatDuration(d)));
        return d;
      }),
      [](RetryPolicy& p) {
        // Sets the wrapper's own back-off bounds, which the budget sum and String read, and the
        // chooser that scales waits to the window.
        p.min_sleep_between = 0;
        p.max_sleep_between = 45;
        p.exponential_backoff_base = 3.52;
        p.determine_policy_to_use = DeterminePolicyToUse;
      },
      [inner](RetryPolicy& p) { p.non_eventually_consistent_policy = inner; },
  });
}

RetryPolicy NewRetryPolicyWithOptionsNoDefault(const std::vector<RetryPolicyOption>& options) {
  RetryPolicy p;
  ApplyAll(p, options);
  return p;
}

RetryPolicy NewRetryPolicyWithOptions(const std::vector<RetryPolicyOption>& options) {
  RetryPolicy p = DefaultRetryPolicyWithoutEventualConsistency();
  WithEventualConsistency()(p);
  ApplyAll(p, options);
  return p;
}

RetryPolicy DefaultRetryPolicy() {
  // The replace step discards the wrapper built by NewRetryPolicyWithOptions, and the second step
  // wraps the default ordinary policy again. The result is a 9-attempt EC wrapper around the
  // 8-attempt ordinary policy.
  return NewRetryPolicyWithOptions(
      {ReplaceWithValuesFromRetryPolicy(DefaultRetryPolicyWithoutEventualConsistency()),
       WithEventualConsistency()});
}

const RetryPolicy& KelvraDefaultRetryPolicy() {
  // Allocates the policy on first call and never frees it, so the reference stays valid even
  // during static destruction; initialising a local static is thread-safe.
  static const RetryPolicy* policy = new RetryPolicy(DefaultRetryPolicy());
  return *policy;
}

// Network errors are always retried. Service errors are first matched against the table on the
// exact (status, code) pair: 409 and 429 retry only with the listed codes, and 501
// MethodNotImplemented does not retry. Other statuses from 500 to 504 retry. Everything else,
// including a null error, does not.
bool IsErrorRetryableByDefault(const Error* error) {
  if (error == nullptr) return false;
  if (consistency::IsNetworkError(*error)) return true;
  if (auto se = consistency::AsServiceError(*error)) {
    static const std::map<consistency::StatErrCode, bool> kTable = {
        {{409, "IncorrectState"}, true},
        {{429, "TooManyRequests"}, true},
        {{501, "MethodNotImplemented"}, false},
    };
    if (auto it = kTable.find({se->status, se->code}); it != kTable.end()) return it->second;
    return se->status >= 500 && se->status <= 504;
  }
  return false;
}

bool DefaultShouldRetryOperation(const KelvraOperationResponse& r) {
  const int status = StatusOf(r.response);
  // A 2xx answer with no error ends the attempts. A non-2xx answer with no error also ends them,
  // because a null error is not retryable.
  if (!r.error && status >= 200 && status <= 299) return false;
  return IsErrorRetryableByDefault(r.error ? &*r.error : nullptr);
}

bool EventuallyConsistentShouldRetryOperation(const KelvraOperationResponse& r) {
  const int status = StatusOf(r.response);
  if (!r.error && status >= 200 && status <= 299) {
    Log().Debug(fmt::format("EC.ShouldRetryOperation, status = {}, 2xx, returning false", status));
    return false;
  }
  const Error* err = r.error ? &*r.error : nullptr;
  if (IsErrorRetryableByDefault(err)) return true;
  // Only service errors can be affected by eventual consistency, so errors that failed the default
  // test and are not service errors stop here.
  if (err == nullptr || !consistency::AsServiceError(*err)) return false;
  const WallTime now = EcSource().Now();
  // Treats the window as open while its end is not before now. The end time was fixed by the
  // chooser, but now is read fresh, so the window can close between attempts.
  if (r.end_of_window && *r.end_of_window >= now) {
    const bool affected = consistency::IsErrorAffectedByEventualConsistency(*err);
    if (affected) {
      Log().Debug(fmt::format(
          "EC.ShouldRetryOperation, affected by EC, EC is present: endOfWindowTime = {}, now = {}",
          TimeText(r.end_of_window), TimeText(now)));
    }
    return affected;
  }
  Log().Debug(fmt::format(
      "EC.ShouldRetryOperation, no EC or in the past, returning false: endOfWindowTime = {}, now "
      "= {}",
      TimeText(r.end_of_window), TimeText(now)));
  return false;
}

// Holds RngMu for all 32 draws; each index is uniform over 0 to 61, the 62 characters before the
// terminator.
std::string RetryToken() {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out(32, ' ');
  std::lock_guard<std::mutex> lock(RngMu());
  std::uniform_int_distribution<int> dist(0, 61);
  for (char& c : out) c = kAlphabet[dist(Rng())];
  return out;
}

namespace {

// The attempt task: every attempt of one Retry call, one after another.
OperationResult Attempts(const utils::Context& ctx, KelvraRetryableRequest& request,
                         const KelvraOperation& operation, const RetryPolicy& policy,
                         WallTime entry, std::mutex& holder_mu, ResponsePtr& latest) {
  // The closer runs on every exit, exceptions included, so the body is closed exactly once per
  // call.
  auto [body, binary] = request.BinaryRequestBody();
  struct Closer {
    RetryableBody* b;
    ~Closer() {
      if (b != nullptr) b->Close();
    }
  } closer{body};
  bool seekable = false;
  int64_t position = 0;
  // Records the position only when the passed policy, not the chosen one, allows more than one
  // attempt and the body reports itself seekable. A failed Position() leaves the body treated as
  // not seekable.
  if (policy.maximum_number_attempts != 1 && body != nullptr && body->Seekable()) {
    auto pos = body->Position();
    if (pos.ok()) {
      seekable = true;
      position = *pos;
    }
  }
  // Chooses the policy once, before the first attempt; the window end and scaling factor stay
  // fixed for every attempt.
  PolicyChoice choice = policy.determine_policy_to_use ? policy.determine_policy_to_use(policy)
                                                       : ReturnSamePolicy(policy);
  const RetryPolicy& use = choice.policy;
  Log().Debug("Retry policy to use: " + use.String());
  utils::Clock& clock = ctx.clock();
  const auto start = clock.SteadyNow();
  vireth::common::http::Headers extra;
  // Sets the header from the passed policy's limit, so a wrapper with limit 1 sends "false" even
  // when its inner policy goes on to make 8 attempts.
  extra.Add("vsk-client-retries", policy.maximum_number_attempts == 1 ? "false" : "true");

  OperationResult last;
  // With limit 0, the loop runs until the retry test says no, the deadline check fails or the
  // context ends. The wait comes before the limit check, so the last permitted attempt is also
  // followed by a wait.
  for (unsigned n = 1; use.maximum_number_attempts == 0 || n <= use.maximum_number_attempts; ++n) {
    Log().Debug(fmt::format("operation attempt #{}", n));
    // Seeks before every attempt, the first included, so each attempt reads from the recorded
    // position.
    if (seekable) (void)body->SeekTo(position);  // a failed seek is the next read's problem
    last = operation(ctx, request, body, extra);
    {
      std::lock_guard<std::mutex> lock(holder_mu);
      // Publishes the response under holder_mu, so Retry can return it if the caller's context
      // ends while this task is still running.
      latest = last.response;
    }
    KelvraOperationResponse r{
        last.response, last.error, n, choice.end_of_window, choice.backoff_scaling_factor, entry};
    if (!use.should_retry_operation(r)) return last;
    // A binary body not recorded as seekable cannot be rewound, so the loop ends here with the
    // wrapped error and the last response.
    if (binary && !seekable) {
      return OperationResult{last.response, NonSeekableRequestRetryFailure(last.error)};
    }
    const Duration wait = use.next_duration(r);
    // Fails before sleeping when the wait would end past the context's deadline, e.g. a 5 s
    // deadline against an 8 s wait.
    if (auto dl = ctx.Deadline(); dl && clock.SteadyNow() + wait > *dl) {
      return OperationResult{last.response, DeadlineExceededByBackoffError()};
    }
    Log().Debug("waiting " + utils::FormatDuration(wait) + " before retrying operation");
    if (!clock.Sleep(ctx, wait)) return last;  // the caller reports the context's end
  }
  // This line is reached only when the attempt limit runs out.
  Log().Debug(fmt::format("Total Latency for this API call is: {} ms",
                          duration_cast<milliseconds>(clock.SteadyNow() - start).count()));
  return last;
}

}  // namespace

OperationResult Retry(const utils::Context& ctx, KelvraRetryableRequest& request,
                      const KelvraOperation& operation, const RetryPolicy& policy) {
  // Validating a copy leaves the caller's policy untouched, and the task reads this copy from this
  // frame.
  RetryPolicy copy = policy;
  if (auto err = Validate(copy)) return OperationResult{nullptr, *err};
  // Takes the window clock's time at entry, which every attempt receives as initial_attempt_time.
  const WallTime entry = EcSource().Now();
  std::mutex holder_mu;  // guards latest
  ResponsePtr latest;
  utils::OneSlotQueue<OperationResult> results;
  // The task gets a child context: when the caller's context ends, the
  // attempt in flight and any back-off wait end too, and the task is joined
  // before this frame (which it reads from) goes away.
  auto task_ctx = utils::WithCancel(ctx);
  // Captures this frame by reference, and every path below joins the task before returning. An
  // exception from the operation or from a policy function becomes an error with a null response.
  std::jthread task([&] {
    OperationResult out;
    try {
      out = Attempts(task_ctx.ctx(), request, operation, copy, entry, holder_mu, latest);
    } catch (const std::exception& e) {
      out = OperationResult{
          nullptr, Error(fmt::format("panicked while retrying operation. Panic was: {}\nStack: ",
                                     e.what()))};
      Log().Debug(out.error->Text());
    } catch (...) {
      out = OperationResult{
          nullptr, Error("panicked while retrying operation. Panic was: unknown fault\nStack: ")};
      Log().Debug(out.error->Text());
    }
    results.TryPush(std::move(out));
  });
  // Gets the task's result, or nothing when the caller's context ends first.
  if (auto r = results.Pop(ctx)) {
    task.join();
    return std::move(*r);
  }
  task_ctx.Cancel();
  task.join();
  std::lock_guard<std::mutex> lock(holder_mu);
  // Returns the last response an attempt published (null if none finished) with the caller's
  // context error, or a cancellation error when the context reports none.
  return OperationResult{latest, ctx.Err().value_or(utils::CanceledError())};
}

}  // namespace vireth::cloudsdk::common::retry
