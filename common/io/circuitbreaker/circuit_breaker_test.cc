/*
 * Tests the named breakers with a fake clock and a recording logger. They cover when the failure
 * rate trips a breaker, which outcomes count as failures, the Open to HalfOpen to Closed cycle,
 * recognition of refusals and status pieces, and building a map of breakers with validation. Each
 * test makes fresh breakers, so counts never carry over from one case to the next.
 */
#include "common/io/circuitbreaker/circuit_breaker.h"

#include <gtest/gtest.h>

#include "common/io/ioerror/round_trip_error.h"
#include "common/logging/recording_logger.h"

namespace vireth::common::io::circuitbreaker {
namespace {

namespace cb = common::circuitbreaker;
using utils::Error;

// An error carrying a round-trip payload with only the method and status set, like the one made
// for an answer that is not a success.
Error StatusError(int status) {
  ioerror::RoundTripError e;
  e.Operation = "GET";
  e.StatusCode = status;
  return ioerror::MakeError(e);
}

// Runs one attempt through the breaker with its outcome fixed in advance, so the test controls
// success or failure exactly.
std::optional<Error> Attempt(Breaker& b, std::optional<Error> outcome) {
  return b.Execute([&] { return outcome; });
}

class NamedBreakerTest : public ::testing::Test {
 protected:
  // An empty name is filled in because validation refuses a section without one. Every breaker
  // made here shares the fixture's logger and fake clock.
  std::shared_ptr<Breaker> Make(config::CircuitBreakerConfig c = {}) {
    if (c.Name.empty()) c.Name = "vrkDpService";
    auto b = GetCircuitBreaker(c, logger_, clock_);
    EXPECT_TRUE(b.ok());
    return *b;
  }
  utils::FakeClock clock_;
  std::pair<logging::Logger, std::shared_ptr<logging::RecordingCore>> rec_ =
      logging::NewRecordingLogger();
  std::optional<logging::Logger> logger_ = rec_.first;
};

TEST_F(NamedBreakerTest, TripsOnTheFailureRateOnceEnoughRequestsWereSeen) {
  // Nine 503s fail every request but stay below the minimum of ten, so the tenth failure is the
  // one that trips.
  auto b = Make();  // defaults: 10 requests, 0.8
  for (int i = 0; i < 9; ++i) Attempt(*b, StatusError(503));
  EXPECT_EQ(b->state(), cb::State::kClosed) << "nine requests are below the minimum";
  Attempt(*b, StatusError(500));
  EXPECT_EQ(b->state(), cb::State::kOpen);
  EXPECT_TRUE(rec_.second->Has("circuit breaker is now in Open State"));
  EXPECT_EQ(rec_.second->WithMessage("circuit breaker is now in Open State")[0].Text("server"),
            "vrkDpService");

  // Five successes then fifteen 429s give 15/20 = 0.75, below 0.8. One more failure gives 16/21,
  // about 0.76, still below, so the breaker stays closed.
  auto c = Make();
  for (int i = 0; i < 5; ++i) Attempt(*c, std::nullopt);
  for (int i = 0; i < 15; ++i) Attempt(*c, StatusError(429));
  EXPECT_EQ(c->state(), cb::State::kClosed) << "15 of 20 is below 0.8";
  Attempt(*c, StatusError(502));
  EXPECT_EQ(c->state(), cb::State::kClosed) << "16 of 21 is still below 0.8";
}

TEST_F(NamedBreakerTest, ClassifiesOutcomes) {
  struct Case {
    std::string name;
    std::optional<Error> outcome;
    bool failure;
  };
  // 404, 401 and 501 are not failure statuses, and a refused connection carries no status, so none
  // of them counts. Signing errors count only when their status piece holds a failure status: 503
  // counts, 400 does not.
  const Case cases[] = {
      {"no error", std::nullopt, false},
      {"404", StatusError(404), false},
      {"401", StatusError(401), false},
      {"501", StatusError(501), false},
      {"504", StatusError(504), true},
      {"connection refused", Error("http: GET https://x: Couldn't connect to server"), false},
      {"signing error from a failing token call",
       Error("failed to sign the request: Error returned by Auth Service. Http Status Code: 503. "
             "Error Code: ServiceUnavailable"),
       true},
      {"signing error from a refused token call",
       Error("failed to sign the request: Http Status Code: 400. Error Code: BadRequest"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Make();
    Attempt(*b, c.outcome);
    // After a single attempt, total_failures is 1 or 0, which reads the classification directly.
    EXPECT_EQ(b->counts().total_failures, c.failure ? 1u : 0u);
  }
}

TEST_F(NamedBreakerTest, OpenRefusesUntilTimeoutThenHalfOpenSuccessesClose) {
  config::CircuitBreakerConfig cfg;
  cfg.Name = "vrkAdhoc";
  // A minimum of one lets a single failure trip at the default threshold, since 1/1 = 1.0 reaches
  // 0.8.
  cfg.MinimumRequests = 1;
  auto b = Make(cfg);
  Attempt(*b, StatusError(503));
  ASSERT_EQ(b->state(), cb::State::kOpen);
  int ran = 0;
  // While Open, the guarded function must not run at all, and the refusal it returns must be
  // recognised by IsCircuitBreakerError.
  auto err = b->Execute([&] {
    ++ran;
    return std::optional<Error>();
  });
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(IsCircuitBreakerError(&*err));
  EXPECT_EQ(ran, 0);
  // At exactly two hours the breaker is still Open, and one nanosecond later it is HalfOpen. The
  // timeout in this configuration is therefore two hours, and it must be passed, not merely
  // reached.
  clock_.Advance(std::chrono::hours(2));
  EXPECT_EQ(b->state(), cb::State::kOpen);
  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(b->state(), cb::State::kHalfOpen);
  // One success in HalfOpen leaves the breaker half open; the second success closes it.
  Attempt(*b, std::nullopt);
  EXPECT_EQ(b->state(), cb::State::kHalfOpen);
  Attempt(*b, std::nullopt);
  EXPECT_EQ(b->state(), cb::State::kClosed);
}

TEST(NamedBreakerErrorsTest, RecognisesRefusalsAndStatusPieces) {
  const Error open = cb::OpenStateError();
  const Error same_text(open.Text());
  EXPECT_TRUE(IsCircuitBreakerError(&open));
  // An error built from the same text, with no breaker involved, is recognised too.
  EXPECT_TRUE(IsCircuitBreakerError(&same_text)) << "matched by text wherever it came from";
  const Error many = cb::TooManyRequestsError();
  EXPECT_TRUE(IsCircuitBreakerError(&many));
  EXPECT_FALSE(IsCircuitBreakerError(nullptr));
  const Error other("circuit breaker is open, said nobody");
  EXPECT_FALSE(IsCircuitBreakerError(&other));

  EXPECT_FALSE(IsAuthServerError(Error("no status here")));
  EXPECT_TRUE(IsAuthServerError(Error("x Http Status Code: 429 y")));
  // The 404 piece comes first and is the only one examined.
  EXPECT_FALSE(IsAuthServerError(Error("Http Status Code: 404 then Http Status Code: 503")))
      << "only the first piece counts";
}

TEST(NamedBreakerMapTest, BuildsEveryEntryAndStopsAtTheFirstInvalidOne) {
  utils::FakeClock clock;
  std::map<std::string, config::CircuitBreakerConfig> cfgs;
  cfgs["jtAgent"].Name = "jtAgentService";
  cfgs["vrkDp"].Name = "vrkDpService";
  BreakerMap made;
  ASSERT_TRUE(GetCircuitBreakers(cfgs, std::nullopt, made, clock).ok());
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made["vrkDp"]->name(), "vrkDpService");
  // GetCircuitBreakers writes the defaults back into the map's own sections.
  EXPECT_EQ(cfgs["vrkDp"].MinimumRequests, 10u) << "defaults filled in place";

  // "zolt" sorts after "jtAgent" and "vrkDp", so the map walk builds those two before it fails,
  // and `made` keeps them.
  cfgs["zolt"].FailureRateThreshold = 0.5;  // no name
  made.clear();
  auto st = GetCircuitBreakers(cfgs, std::nullopt, made, clock);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "the service name is not defined for the circuit breaker");
  EXPECT_EQ(made.size(), 2u);

  config::CircuitBreakerConfig bad;
  bad.Name = "x";
  // A threshold outside the range 0 to 1 is refused, and no breaker is made.
  bad.FailureRateThreshold = 1.5;
  auto b = GetCircuitBreaker(bad, std::nullopt, clock);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Text(), "the failure rate threshold should less than 1 and greater than 0");
}

}  // namespace
}  // namespace vireth::common::io::circuitbreaker
