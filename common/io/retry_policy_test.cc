/*
 * Checks the default retry test against each kind of attempt outcome, and that an ended context
 * stops retries whatever the error. It checks the back-off's doubling, its cap, its overflow case
 * and its use of Retry-After. It also checks that configuration replaces only the values it sets.
 */
#include "common/io/retry_policy.h"

#include <gtest/gtest.h>

#include "common/io/ioerror/round_trip_error.h"

namespace vireth::common::io {
namespace {

using namespace std::chrono_literals;
using utils::Error;

TEST(RetryPolicyTest, DecidesFromTheAttemptsOutcome) {
  struct Case {
    std::string name;
    int status;  // 0: no response
    std::optional<Error> error;
    bool retry;
    std::string test_error;  // empty: none
  };
  // Fixed Status and Code make the expected wrapper text, "unexpected HTTP status S C", exact.
  auto rte = [](int status) {
    ioerror::RoundTripError e;
    e.Operation = "GET";
    e.StatusCode = status;
    e.Status = "S";
    e.Code = "C";
    return ioerror::MakeError(e);
  };
  // Signing cases show the status parsed out of the message text: 503 retries, 401 and no status
  // do not, and each keeps the error for logging.
  const Case cases[] = {
      {"success", 200, std::nullopt, false, ""},
      {"429", 429, rte(429), true, ""},
      {"404", 404, rte(404), false, ""},
      {"501", 501, rte(501), false, ""},
      {"502", 502, rte(502), true, "unexpected HTTP status S C"},
      {"connection failure", 0, Error("connection refused"), true, ""},
      {"signing, token call 503", 0,
       Error("failed to sign the request: Http Status Code: 503. Error Code: Unavailable"), true,
       "failed to sign the request: Http Status Code: 503. Error Code: Unavailable"},
      {"signing, token call 401", 0, Error("failed to sign the request: Http Status Code: 401."),
       false, "failed to sign the request: Http Status Code: 401."},
      {"signing, no status", 0, Error("failed to sign the request: no key"), false,
       "failed to sign the request: no key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response resp;
    resp.status = c.status;
    // A response is passed only for a non-zero status, as in the round tripper, where transport
    // and signing failures have none.
    const auto d = DefaultRetryPolicy(utils::Context::Background(), c.status ? &resp : nullptr,
                                      c.error ? &*c.error : nullptr);
    EXPECT_EQ(d.retry, c.retry);
    // An absent decision error compares as the empty string, which is the case's "none".
    EXPECT_EQ(d.error ? d.error->Text() : "", c.test_error);
  }
  // The answer's own error stays reachable behind the test's error.
  http::Response resp;
  resp.status = 500;
  const Error e500 = rte(500);
  const auto d = DefaultRetryPolicy(utils::Context::Background(), &resp, &e500);
  ASSERT_TRUE(d.error);
  // The 500 wrapper must still yield the RoundTripError through its cause chain, so callers can
  // read the status.
  EXPECT_NE(ioerror::AsRoundTripError(*d.error), nullptr);
}

TEST(RetryPolicyTest, EndedContextStopsRetries) {
  auto c = utils::WithCancel(utils::Context::Background());
  // Cancelling before the call makes ctx.Err() set, and that wins over the otherwise retryable
  // connection error.
  c.Cancel();
  const Error err("connection refused");
  const auto d = DefaultRetryPolicy(c.ctx(), nullptr, &err);
  EXPECT_FALSE(d.retry);
  ASSERT_TRUE(d.error);
  EXPECT_TRUE(utils::IsContextError(*d.error));
}

TEST(BackoffTest, DoublesUpToTheMaximumAndHonoursRetryAfter) {
  // 10 s doubled per attempt gives 10, 20 and 40; 80 and 160 are cut to the 60 s maximum.
  const Duration expect[] = {10s, 20s, 40s, 60s, 60s};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(DefaultBackoff(10s, 60s, i, nullptr), expect[i]) << i;
  // 10 s x 2^70 in nanoseconds is far above 2^63, so the product branch returns max.
  EXPECT_EQ(DefaultBackoff(10s, 60s, 70, nullptr), 60s) << "the product overflows";
  EXPECT_EQ(DefaultBackoff(1s, 30s, 0, nullptr), 1s);

  struct Case {
    int status;
    std::string retry_after;
    Duration want;
  };
  // Only 429 and 503 read Retry-After. The date form and "1.5" fail the whole-number parse and
  // fall back to 10 s x 2^0 = 10 s.
  const Case cases[] = {
      {503, "120", 120s},
      {429, "7", 7s},
      {503, "+3", 3s},
      {500, "7", 10s},  // only 429 and 503 carry a wait
      {503, "Wed, 21 Oct 2026 07:28:00 GMT", 10s},
      {503, "1.5", 10s},
  };
  for (const auto& c : cases) {
    http::Response r;
    r.status = c.status;
    r.headers.Add("Retry-After", c.retry_after);
    EXPECT_EQ(DefaultBackoff(10s, 60s, 0, &r), c.want) << c.status << " " << c.retry_after;
  }
}

TEST(RetryPolicyTest, ConfigReplacesOnlyValuesThatAreSet) {
  // WaitMin stays zero, so the default 1 s is kept.
  config::RetryConfig cfg;
  cfg.WaitMax = 60s;
  cfg.Max = 10;
  auto p = NewRetryPolicy(cfg);
  EXPECT_EQ(p->RetryWaitMin, 1s);
  EXPECT_EQ(p->RetryWaitMax, 60s);
  EXPECT_EQ(p->RetryMax, 10);
  // A fresh default still has 1 retry and 30 s, so the configured policy did not change the
  // defaults.
  auto d = NewDefaultRetryPolicy();
  EXPECT_EQ(d->RetryMax, 1);
  EXPECT_EQ(d->RetryWaitMax, 30s);
}

}  // namespace
}  // namespace vireth::common::io
