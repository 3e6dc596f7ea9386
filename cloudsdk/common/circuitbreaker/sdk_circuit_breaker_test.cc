/*
 * Exercises the SDK breaker layered on the core breaker. It checks when the default setting opens
 * and half-opens on a fake clock, which errors count as failures, and the disabled and auth-client
 * variants. It also covers the history count read from the environment, the recorded failure
 * history, RFC 1123 date parsing and the setting's text form. Each breaker test builds its own
 * breaker over its own FakeClock, so time moves only through Advance.
 */
#include "cloudsdk/common/circuitbreaker/sdk_circuit_breaker.h"

#include <gtest/gtest.h>

#include "common/http/transport.h"
#include "common/utils/env.h"
#include "common/utils/format.h"

namespace vireth::cloudsdk::common::circuitbreaker {
namespace {

using std::chrono::seconds;
using vireth::common::utils::Error;
using vireth::common::utils::FakeClock;
using vireth::common::utils::ScopedEnv;
namespace core = vireth::common::circuitbreaker;

// Builds a service error with the given status and code; callers that pass no code get "Code",
// which matches no listed error code, so only the status decides.
std::optional<Error> Service(int status, std::string code = "Code") {
  return consistency::MakeServiceError("service error", {status, code, "msg", "rid"});
}

TEST(SdkBreakerTest, OpensAtTenRequestsWithEightyPercentFailures) {
  FakeClock clock;
  // The default setting needs 10 requests in a 120 s counting period and 80 percent failures to
  // open, and stays open 30 s, as SettingText shows.
  auto cb = NewCircuitBreaker(DefaultCircuitBreakerSetting(), clock);
  ASSERT_NE(cb, nullptr);
  // Nine failures: too few requests to trip.
  for (int i = 0; i < 9; ++i) (void)cb->breaker().Execute([] { return Service(503); });
  // Nine failures are below the ten-request minimum, so the state stays closed however high the
  // failure rate.
  EXPECT_EQ(cb->breaker().state(), core::State::kClosed);

  clock.Advance(seconds(121));  // a new counting period
  // Two successes and then seven failures make nine requests, still one short of the minimum.
  for (int i = 0; i < 2; ++i) (void)cb->breaker().Execute([] { return std::optional<Error>(); });
  for (int i = 0; i < 7; ++i) (void)cb->breaker().Execute([] { return Service(500); });
  EXPECT_EQ(cb->breaker().state(), core::State::kClosed);
  (void)cb->breaker().Execute([] { return Service(409, "IncorrectState"); });
  // The 409 IncorrectState failure is the tenth request: 8 failures of 10 is 80 percent, which
  // reaches the threshold and opens the breaker.
  EXPECT_EQ(cb->breaker().state(), core::State::kOpen);
  // 31 s passes the 30 s open window, so the state reads half-open without any further call.
  clock.Advance(seconds(31));
  EXPECT_EQ(cb->breaker().state(), core::State::kHalfOpen);
}

// A nullopt error is success; 429, 500, 502, 503 and 504 fail by status, and 409 fails only with
// code IncorrectState. A plain error such as a refused connection, and a service error wrapped in
// another, both count as success.
TEST(SdkBreakerTest, OnlyListedServiceErrorsCountAsFailures) {
  const CircuitBreakerSetting s = DefaultCircuitBreakerSetting();
  struct Case {
    std::optional<Error> err;
    bool success;
  } cases[] = {
      {std::nullopt, true},
      {Service(429), false},
      {Service(500), false},
      {Service(502), false},
      {Service(503), false},
      {Service(504), false},
      {Service(409, "IncorrectState"), false},
      {Service(409, "Conflict"), true},
      {Service(501), true},
      {Service(404), true},
      {Error("connection refused"), true},
      {Error::Wrap("wrapped", *Service(503)), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSuccessful(s, c.err ? &*c.err : nullptr), c.success)
        << (c.err ? c.err->Text() : "none");
  }
  FakeClock clock;
  auto cb = NewCircuitBreaker(s, clock);
  // Twenty alternating 501 and 404 answers are all successes to the breaker, so it stays closed
  // although every call returns an error.
  for (int i = 0; i < 20; ++i) {
    (void)cb->breaker().Execute([i] { return Service(i % 2 ? 501 : 404); });
  }
  EXPECT_EQ(cb->breaker().state(), core::State::kClosed);
}

TEST(SdkBreakerTest, DisabledSettingBuildsNoBreaker) {
  EXPECT_EQ(NewCircuitBreaker(NewCircuitBreakerSettingWithOptions({WithIsEnabled(false)})),
            nullptr);
}

TEST(SdkBreakerTest, AuthClientSetting) {
  // The seeded generator makes the jitter repeatable; every draw must land the open window between
  // 30 and 49 s while the other fields stay fixed.
  vireth::common::utils::SeededRng rng(7);
  for (int i = 0; i < 200; ++i) {
    auto s = DefaultAuthClientCircuitBreakerSetting(rng);
    EXPECT_GE(s.open_state_window, seconds(30));
    EXPECT_LE(s.open_state_window, seconds(49));
    EXPECT_EQ(s.name, "FederationClientCircuitBreaker");
    EXPECT_EQ(s.failure_rate_threshold, 0.65);
    EXPECT_EQ(s.minimum_requests, 3u);
    EXPECT_EQ(s.close_state_window, seconds(120));
  }
}

TEST(SdkBreakerTest, HistoryCountFromTheEnvironment) {
  // Only a positive integer overrides the count; unset, non-numeric, zero and negative values all
  // give the default of 5.
  struct Case {
    std::optional<std::string> value;
    int count;
  } cases[] = {{std::nullopt, 5}, {"2", 2}, {"abc", 5}, {"0", 5}, {"-3", 5}, {"12", 12}};
  for (const auto& c : cases) {
    // ScopedEnv sets or unsets the variable for one case and restores it when the case's scope
    // ends.
    ScopedEnv env(kHistoryCountEnv, c.value);
    EXPECT_EQ(GetDefaultNumHistoryCount(), c.count) << c.value.value_or("unset");
  }
}

vireth::common::http::Response WithDate(vireth::common::utils::WallTime t) {
  vireth::common::http::Response r;
  r.headers.Add("Date", vireth::common::utils::FormatHTTPDate(t));
  return r;
}

// With the history capped at 2, the third entry pushes out the first; after 121 s the earlier
// entries fall outside the 120 s counting period, leaving only the fresh one.
TEST(SdkBreakerTest, HistoryKeepsTheNewestAndDropsExpiredEntries) {
  FakeClock clock;
  auto s = DefaultCircuitBreakerSetting();
  s.number_of_recorded_history_response = 2;
  auto cb = NewCircuitBreaker(s, clock);
  for (int i = 1; i <= 3; ++i) {
    // Each answer carries a Date of the current fake time, which is what the history ages its
    // entries by.
    cb->AddToHistory(WithDate(clock.Now()), {500, "E" + std::to_string(i), "m", "r"});
  }
  EXPECT_EQ(cb->GetHistory(),
            "Vsk-Req-id - r\nErrorCode - 500 - E2\nErrorMessage - m\n\n"
            "Vsk-Req-id - r\nErrorCode - 500 - E3\nErrorMessage - m\n\n");

  clock.Advance(seconds(121));
  cb->AddToHistory(WithDate(clock.Now()), {503, "Fresh", "m", "r"});
  EXPECT_EQ(cb->GetHistory(), "Vsk-Req-id - r\nErrorCode - 503 - Fresh\nErrorMessage - m\n\n");

  // An answer without a usable Date reads as the zero time: it is dropped at
  // once with everything before it.
  cb->AddToHistory(vireth::common::http::Response{}, {503, "NoDate", "m", "r"});
  EXPECT_EQ(cb->GetHistory(), "");
}

// A malformed date or an unknown month name parses to the zero WallTime instead of failing.
TEST(SdkBreakerTest, ParsesRfc1123Dates) {
  EXPECT_EQ(ParseRFC1123("Mon, 02 Jan 2006 15:04:05 GMT"),
            std::chrono::system_clock::from_time_t(1136214245));
  EXPECT_EQ(ParseRFC1123("garbage"), vireth::common::utils::WallTime{});
  EXPECT_EQ(ParseRFC1123("Mon, 02 Foo 2006 15:04:05 GMT"), vireth::common::utils::WallTime{});
}

TEST(SdkBreakerTest, SettingText) {
  // The history count is read from the environment, so the variable is unset here to pin
  // historyCount at its default of 5.
  ScopedEnv env(kHistoryCountEnv, std::nullopt);
  EXPECT_EQ(DefaultCircuitBreakerSettingWithServiceName("Identity").String(),
            "{name=DefaultCircuitBreaker, isEnabled=true, closeStateWindow=2m0s, "
            "openStateWindow=30s, failureRateThreshold=0.8, minimumRequests=10, "
            "successStatCodeMap=map[429:false 500:false 502:false 503:false 504:false], "
            "successStatErrCodeMap=map[{409 IncorrectState}:false], serviceName=Identity, "
            "historyCount=5}");
}

}  // namespace
}  // namespace vireth::cloudsdk::common::circuitbreaker
