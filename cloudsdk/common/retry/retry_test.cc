/*
 * Tests the retry loop and policies on a fake clock with an in-process window source. The tests
 * cover default error classification, attempt counts and waits with no window, wide and narrow
 * windows, rewinding binary bodies, deadline and cancellation handling, validation, exceptions
 * inside the task, budgets and text, EC wait stretching and token shape. The fixture points
 * EcSource at its own window and seeds the shared generator. Run calls Retry on a thread and
 * advances the fake clock whenever a back-off timer is waiting, so long schedules finish in little
 * real time.
 */
#include "cloudsdk/common/retry/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/http/transport.h"
#include "common/utils/clock.h"

namespace vireth::cloudsdk::common::retry {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using vireth::common::utils::Context;
using vireth::common::utils::FakeClock;

// Always exposes its HTTP answer, so StatusOf reads raw.status.
struct FakeResponse : KelvraResponse {
  vireth::common::http::Response raw;
  const vireth::common::http::Response* HTTPResponse() const override { return &raw; }
};

struct PlainRequest : KelvraRetryableRequest {};

// Builds a service error whose text is the first argument, as the non-seekable test expects.
std::optional<Error> Svc(int status, std::string code) {
  return consistency::MakeServiceError("svc", {status, std::move(code), "m", "r"});
}

// Answers every attempt with `status` and (for non-2xx) a service error.
struct Script {
  int status = 503;
  std::string code = "ServiceUnavailable";
  // Incremented on the Retry task's thread and read by the test after Run returns.
  std::atomic<int> calls{0};
  std::vector<std::string> retries_header;
  std::mutex mu;  // guards retries_header

  KelvraOperation Op() {
    return [this](const Context&, KelvraRetryableRequest&, RetryableBody*,
                  const vireth::common::http::Headers& extra) {
      ++calls;
      {
        std::lock_guard<std::mutex> lock(mu);
        retries_header.push_back(extra.Get("vsk-client-retries"));
      }
      auto r = std::make_shared<FakeResponse>();
      r->raw.status = status;
      // A 2xx status gets no error, so the retry tests stop at once; any other status carries a
      // service error with that same status.
      return OperationResult{r, status / 100 == 2 ? std::nullopt : Svc(status, code)};
    };
  }
};

// Runs Retry on a thread and moves the fake clock through every back-off in
// small steps, so waits end close to when they are due.
class RetryTest : public ::testing::Test {
 protected:
  // Makes the policies read this window source instead of the process-wide one; seed 42 makes the
  // jitter repeat from run to run.
  RetryTest() : ec_(consistency::EventuallyConsistentContext::FromConfig("inprocess", clock_, {})) {
    SetEcSource(ec_.get());
    SeedRetryRng(42);
  }
  // Restores the process-wide source before ec_ is destroyed, since EcSource hands out a reference
  // to whatever is set.
  ~RetryTest() override { SetEcSource(nullptr); }

  OperationResult Run(const RetryPolicy& policy, KelvraOperation op,
                      KelvraRetryableRequest* req = nullptr) {
    PlainRequest plain;
    std::atomic<bool> done{false};
    OperationResult out;
    std::jthread t([&] {
      out = Retry(Context::Background(clock_), req ? *req : plain, op, policy);
      done = true;
    });
    // Advances the clock by 100 ms only after a pending timer is reported, so the clock stands
    // still while an attempt runs and each wait ends within one step of when it is due.
    while (!done) {
      if (clock_.WaitForTimers(1, milliseconds(20))) clock_.Advance(milliseconds(100));
    }
    return out;
  }

  // The default policy with a recorder of the waits of its ordinary policy.
  RetryPolicy RecordingDefault(std::vector<Duration>* waits) {
    RetryPolicy p = DefaultRetryPolicy();
    RetryPolicy inner = *p.non_eventually_consistent_policy;
    auto next = inner.next_duration;
    // The wrapper's own wait function never calls this one. It runs only when the chooser gives
    // the attempts the inner timing: with no window, or with a window shorter than the ordinary
    // budget.
    inner.next_duration = [next, waits](const KelvraOperationResponse& r) {
      Duration d = next(r);
      waits->push_back(d);
      return d;
    };
    p.non_eventually_consistent_policy = std::make_shared<const RetryPolicy>(inner);
    return p;
  }

  FakeClock clock_;
  std::unique_ptr<consistency::EventuallyConsistentContext> ec_;
};

// Exact (status, code) pairs take priority over the 500 to 504 rule. So 501 MethodNotImplemented
// is not retried, 501 with another code is, and 505 falls outside the range. A service error
// wrapped inside another error is not recognised.
TEST(RetryableTest, DefaultClassification) {
  struct Case {
    std::optional<Error> err;
    bool retry;
    const char* what;
  } cases[] = {
      {Svc(409, "IncorrectState"), true, "409 IncorrectState"},
      {Svc(429, "TooManyRequests"), true, "429 TooManyRequests"},
      {Svc(429, "Other"), false, "429 other"},
      {Svc(409, "Other"), false, "409 other"},
      {Svc(501, "MethodNotImplemented"), false, "501 MethodNotImplemented"},
      {Svc(501, "Other"), true, "501 other"},
      {Svc(503, "Anything"), true, "503"},
      {Svc(500, ""), true, "500"},
      {Svc(505, "X"), false, "505"},
      {Svc(404, "NotAuthorizedOrNotFound"), false, "404"},
      {Error::WithPayload("reset",
                          vireth::common::http::TransportError{
                              vireth::common::http::TransportError::Kind::kReceive}),
       true, "connection reset"},
      {Error::WithPayload("timed out",
                          vireth::common::http::TransportError{
                              vireth::common::http::TransportError::Kind::kTimeout}),
       true, "time-out"},
      {Error("plain"), false, "plain error"},
      {Error::Wrap("ctx", *Svc(503, "X")), false, "wrapped service error"},
      {std::nullopt, false, "no error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsErrorRetryableByDefault(c.err ? &*c.err : nullptr), c.retry) << c.what;
  }
}

TEST_F(RetryTest, DefaultPolicyWithoutWindowMakesEightAttempts) {
  std::vector<Duration> waits;
  Script s;
  auto r = Run(RecordingDefault(&waits), s.Op());
  // With no window set, the chooser returns the 8-attempt inner policy.
  EXPECT_EQ(s.calls, 8);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(consistency::AsServiceError(*r.error)->status, 503);
  ASSERT_NE(r.response, nullptr);
  // A wait after every attempt, the last one included, each base + [0, 1) s.
  const int base[] = {1, 2, 4, 8, 16, 30, 30, 30};
  ASSERT_EQ(waits.size(), 8u);
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_GE(waits[i], seconds(base[i])) << i;
    EXPECT_LT(waits[i], seconds(base[i] + 1)) << i;
  }
  // Every header says "true" because the passed wrapper's limit is 9.
  EXPECT_EQ(s.retries_header, std::vector<std::string>(8, "true"));
}

// With no window, 404 is not retryable by default and 400 never is; 200 stops with no error.
TEST_F(RetryTest, SuccessAndUnlistedErrorsEndAtOnce) {
  for (auto [status, code] : {std::pair<int, std::string>{200, ""},
                              {404, "NotAuthorizedOrNotFound"},
                              {400, "InvalidParameter"}}) {
    Script s;
    s.status = status;
    s.code = code;
    auto r = Run(DefaultRetryPolicy(), s.Op());
    EXPECT_EQ(s.calls, 1) << status;
    EXPECT_EQ(r.error.has_value(), status != 200);
  }
}

TEST_F(RetryTest, AnOpenWindowRetriesNotFoundOverTheWindow) {
  // A 240 s window exceeds the 91 s ordinary budget, so the wrapper runs: 9 attempts, with 404
  // retried while the window is open.
  ec_->UpdateEndOfWindow(seconds(240));
  RetryPolicy p = DefaultRetryPolicy();
  std::vector<double> factors;
  auto next = p.next_duration;
  p.next_duration = [&, next](const KelvraOperationResponse& r) {
    factors.push_back(r.backoff_scaling_factor);
    return next(r);
  };
  Script s;
  s.status = 404;
  s.code = "NotAuthorizedOrNotFound";
  Run(p, s.Op());
  EXPECT_EQ(s.calls, 9);
  ASSERT_FALSE(factors.empty());
  // Expects factor = 240 s remaining / 240.524 s wrapper budget; the fake clock has not moved when
  // the chooser reads it.
  EXPECT_NEAR(factors[0], 240.0 / 240.524, 1e-9);
}

TEST_F(RetryTest, AShortWindowUsesOrdinaryTimingButStillRetriesNotFound) {
  // A 60 s window is shorter than the 91 s ordinary budget, so the attempts use ordinary timing
  // with the EC retry test.
  ec_->UpdateEndOfWindow(seconds(60));
  std::vector<Duration> waits;
  Script s;
  s.status = 404;
  s.code = "NotAuthorizedOrNotFound";
  Run(RecordingDefault(&waits), s.Op());
  // Ordinary waits (1, 2, 4, 8, 16, 30 s plus jitter); the window closes
  // before the seventh attempt, whose answer is then final.
  EXPECT_EQ(s.calls, 7);
  // The first wait is 1 s plus jitter under 1 s; the sixth is capped at 30 s.
  EXPECT_LT(waits.at(0), seconds(2));
  EXPECT_GE(waits.at(5), seconds(30));
}

// Without a window, the chooser swaps in the inner 8-attempt policy, so the wrapper's limit
// changes only the header.
TEST_F(RetryTest, AttemptCountSetOnTheDefaultPolicyHasNoEffectWithoutAWindow) {
  for (unsigned n : {3u, 1u}) {
    RetryPolicy p = DefaultRetryPolicy();
    p.maximum_number_attempts = n;
    Script s;
    Run(p, s.Op());
    EXPECT_EQ(s.calls, 8) << n;
    EXPECT_EQ(s.retries_header.at(0), n == 1 ? "false" : "true");
  }
}

// Always reports position 5 and counts every call, so the test can see which calls were made.
struct CountingBody : RetryableBody {
  bool seekable = true;
  int positions = 0;
  std::vector<int64_t> seeks;
  int closes = 0;
  bool Seekable() const override { return seekable; }
  vireth::common::utils::Result<int64_t> Position() override {
    ++positions;
    return int64_t{5};
  }
  vireth::common::utils::Status SeekTo(int64_t pos) override {
    seeks.push_back(pos);
    return vireth::common::utils::Ok();
  }
  void Close() override { ++closes; }
};

struct BinaryRequest : KelvraRetryableRequest {
  CountingBody* body;
  std::pair<RetryableBody*, bool> BinaryRequestBody() override { return {body, true}; }
};

TEST_F(RetryTest, BodiesAreReReadFromTheSamePositionOrNotRetried) {
  CountingBody seekable;
  BinaryRequest req;
  req.body = &seekable;
  Script s;
  RetryPolicy three = DefaultRetryPolicyWithoutEventualConsistency();
  // A plain policy with limit 3 keeps ReturnSamePolicy, so it makes exactly 3 attempts, each
  // preceded by a seek to 5.
  three.maximum_number_attempts = 3;
  Run(three, s.Op(), &req);
  EXPECT_EQ(s.calls, 3);
  EXPECT_EQ(seekable.seeks, (std::vector<int64_t>{5, 5, 5}));
  EXPECT_EQ(seekable.closes, 1);

  CountingBody stream;
  // The 503 would be retried, but a binary body that is not seekable ends the loop after one call
  // with the wrapped error.
  stream.seekable = false;
  req.body = &stream;
  Script t;
  auto r = Run(three, t.Op(), &req);
  EXPECT_EQ(t.calls, 1);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->Payload<NonSeekableRequestRetry>(), nullptr);
  EXPECT_EQ(r.error->Text(),
            "svc. Unable to perform Retry on this request body type, which did not implement "
            "seek() interface");
  EXPECT_NE(r.response, nullptr);

  CountingBody untouched;
  req.body = &untouched;
  Script u;
  // With limit 1, Position is never asked and no seek is made, yet the body is still closed once.
  Run(NoRetryPolicy(), u.Op(), &req);
  EXPECT_EQ(u.calls, 1);
  EXPECT_EQ(u.retries_header, std::vector<std::string>{"false"});
  EXPECT_EQ(untouched.positions, 0);
  EXPECT_TRUE(untouched.seeks.empty());
  EXPECT_EQ(untouched.closes, 1);
}

TEST_F(RetryTest, AWaitPastTheDeadlineEndsAtOnce) {
  // Calls Retry without Run: the loop fails before any sleep, so the fake clock never has to move.
  auto ctx = vireth::common::utils::WithTimeout(Context::Background(clock_), seconds(5));
  RetryPolicy p = DefaultRetryPolicyWithoutEventualConsistency();
  p.next_duration = [](const KelvraOperationResponse&) { return Duration(seconds(8)); };
  Script s;
  PlainRequest req;
  auto r = Retry(ctx.ctx(), req, s.Op(), p);
  EXPECT_EQ(s.calls, 1);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "now() + computed backoff duration exceeds request deadline");
  EXPECT_NE(r.response, nullptr);
}

TEST_F(RetryTest, CancellationWakesTheBackoffAndJoinsTheTask) {
  auto ctx = vireth::common::utils::WithCancel(Context::Background(clock_));
  Script s;
  PlainRequest req;
  std::jthread canceller([&] {
    // Waits for the first back-off timer, so the cancel lands during the sleep.
    clock_.WaitForTimers(1);  // the task sleeps before its second attempt
    ctx.Cancel();
  });
  auto r = Retry(ctx.ctx(), req, s.Op(), DefaultRetryPolicyWithoutEventualConsistency());
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(vireth::common::utils::IsContextError(*r.error));
  ASSERT_NE(r.response, nullptr);
  EXPECT_EQ(s.calls, 1);
  // No timer left means the sleep ended with the cancel and was not left pending.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(RetryTest, InvalidPoliciesMakeNoAttempt) {
  // Wraps an all-zero policy, so the inner limit and budget are 0; setting the wrapper's limit to
  // 0 with budget 0 as well trips both checks.
  RetryPolicy p = EventuallyConsistentRetryPolicy(NewRetryPolicyWithOptionsNoDefault(
      {WithShouldRetryOperation(DefaultShouldRetryOperation),
       WithNextDuration([](const KelvraOperationResponse&) { return Duration(0); })}));
  p.maximum_number_attempts = 0;
  Script s;
  auto r = Run(p, s.Op());
  EXPECT_EQ(s.calls, 0);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(),
            "If eventual consistency is handled, and the MaximumNumberAttempts of the EC retry "
            "policy is 0 (unlimited attempts), then the MaximumCumulativeBackoffWithoutJitter of "
            "the EC retry policy must be positive; used WithUnlimitedAttempts instead, If eventual "
            "consistency is handled, and the MaximumNumberAttempts of the non-EC retry policy is 0 "
            "(unlimited attempts), then the MaximumCumulativeBackoffWithoutJitter of the non-EC "
            "retry policy must be positive; used WithUnlimitedAttempts instead");
  // A default-constructed policy has no inner policy, so only the two missing-function messages
  // appear.
  RetryPolicy empty;
  r = Run(empty, s.Op());
  EXPECT_EQ(r.error->Text(), "ShouldRetryOperation may not be nil, NextDuration may not be nil");
}

TEST_F(RetryTest, AFaultInsideTheTaskIsReturned) {
  Script s;
  auto r = Run(NoRetryPolicy(),
               [](const Context&, KelvraRetryableRequest&, RetryableBody*,
                  const vireth::common::http::Headers&) -> OperationResult {
                 throw std::runtime_error("bad index");
               });
  ASSERT_TRUE(r.error);
  // rfind at position 0 checks that the text starts with the prefix; the stack part after it is
  // not compared.
  EXPECT_EQ(
      r.error->Text().rfind("panicked while retrying operation. Panic was: bad index\nStack: ", 0),
      0u);
}

TEST(RetryPolicyTest, BudgetsAndText) {
  // Expects 1+2+4+8+16+30+30 s over the 7 waits between 8 attempts.
  EXPECT_EQ(
      DefaultRetryPolicyWithoutEventualConsistency().GetMaximumCumulativeBackoffWithoutJitter(),
      seconds(91));
  // Expects 1000 + 3520 + 12390 + 43614 + 4 × 45000 ms, each term being the larger of the ordinary
  // and EC waits.
  EXPECT_EQ(DefaultRetryPolicy().GetMaximumCumulativeBackoffWithoutJitter(), milliseconds(240524));
  EXPECT_EQ(DefaultRetryPolicy().String(),
            "{MaximumNumberAttempts=9, MinSleepBetween=0, MaxSleepBetween=45, "
            "ExponentialBackoffBase=3.52, NonEventuallyConsistentPolicy={MaximumNumberAttempts=8, "
            "MinSleepBetween=0, MaxSleepBetween=30, ExponentialBackoffBase=2, "
            "NonEventuallyConsistentPolicy=<nil>}}");
  EXPECT_EQ(KelvraDefaultRetryPolicy().String(), DefaultRetryPolicy().String());
  // Wrapping twice keeps one wrapper around the innermost ordinary policy.
  RetryPolicy twice = EventuallyConsistentRetryPolicy(DefaultRetryPolicy());
  EXPECT_EQ(twice.String(), DefaultRetryPolicy().String());
  // Passing a wrapper stores the wrapper's inner 8-attempt policy instead.
  auto inner = std::make_shared<const RetryPolicy>(DefaultRetryPolicy());
  RetryPolicy q;
  WithNonEventuallyConsistentPolicy(inner)(q);
  EXPECT_EQ(q.non_eventually_consistent_policy->maximum_number_attempts, 8u);
  // Sleep bounds keep whole seconds only.
  RetryPolicy b;
  WithMinSleepBetween(milliseconds(2500))(b);
  EXPECT_EQ(b.min_sleep_between, 2.0);
}

// The bounds are 3.52^(n-1) capped at 45, which is never below the ordinary 2^(n-1) capped at 30.
// The lower slack covers truncation to milliseconds, and the upper bound covers jitter below 1 s.
TEST(RetryPolicyTest, EventualConsistencyJitterStretchesTheWaits) {
  SeedRetryRng(1);
  RetryPolicy p = DefaultRetryPolicy();
  KelvraOperationResponse r;
  r.backoff_scaling_factor = 1.0;
  const double expect[] = {1, 3.52, 12.3904, 43.614208, 45, 45, 45, 45};
  for (unsigned n = 1; n <= 8; ++n) {
    r.attempt_number = n;
    const double got = std::chrono::duration<double>(p.next_duration(r)).count();
    EXPECT_GE(got, expect[n - 1] - 0.001) << n;
    EXPECT_LT(got, expect[n - 1] + 1) << n;
  }
}

// Draws 50 tokens and checks only their length and characters.
TEST(RetryTokenTest, ThirtyTwoAlphanumerics) {
  for (int i = 0; i < 50; ++i) {
    const std::string t = RetryToken();
    ASSERT_EQ(t.size(), 32u);
    for (char c : t) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << t;
  }
}

}  // namespace
}  // namespace vireth::cloudsdk::common::retry
