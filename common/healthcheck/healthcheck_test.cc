/*
 * Checks the health check against a local HTTP server that answers every request with a chosen
 * status. Each parameter case compares the outcome with the expected reachability. It also
 * confirms that the request went to the path prefix plus "/healthcheck" without an authorization
 * header, that only 5xx answers were retried, and that a success was logged once at the expected
 * level. A separate test covers a closed port and an endpoint that cannot be resolved.
 */
#include "common/healthcheck/healthcheck.h"

#include <gtest/gtest.h>

#include "common/env/fake_environmenter.h"
#include "common/logging/recording_logger.h"
#include "tools/fakeimds/fake_imds.h"
#include "tools/testhttp/server.h"

namespace vireth::common::healthcheck {
namespace {

using tools::testhttp::RecordedRequest;
using tools::testhttp::Reply;

// The name becomes the test's suffix, reachable is the expected ok() of the check, and an empty
// logged skips the log checks.
struct Case {
  std::string name;
  int status;
  bool reachable;
  std::string logged;  // message logged on success
  logging::Level level = logging::Level::kInfo;
};

class HealthCheckTest : public ::testing::TestWithParam<Case> {};

TEST_P(HealthCheckTest, JudgesTheAnswer) {
  const Case& c = GetParam();
  tools::testhttp::TestServer server({}, [&](const RecordedRequest&) {
    Reply r;
    r.status = c.status;
    r.content_type = "application/json";
    // A 401 answer carries a body with a code and a message, which the success log is expected to
    // repeat.
    r.body = c.status == 200 ? R"({"status":"ok"})"
                             : R"({"code":"NotAuthenticated","message":"no signature"})";
    return r;
  });
  auto [logger, core] = logging::NewRecordingLogger();
  env::FakeEnvironmenter environment;
  // The endpoint is the server's loopback address and port, and the third field is the prefix that
  // the request target must start with.
  config::VrkDpClientConfig client{
      "127.0.0.1:" + std::to_string(server.port()), {"http"}, "/20230505", {}};
  // Millisecond waits keep the retries of the 503 case short.
  config::RetryConfig retry{std::chrono::milliseconds(1), std::chrono::milliseconds(2), 3};
  auto st = VrkApiServiceHealthCheck(retry, client, logger, environment, nullptr,
                                     utils::Context::Background());
  EXPECT_EQ(st.ok(), c.reachable) << (st.ok() ? "" : st.error().Text());
  auto requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/20230505/healthcheck");
  EXPECT_FALSE(requests[0].HasHeader("authorization")) << "the health check is not signed";
  // The 403 and 404 cases must produce exactly one request, while 503 must be retried at least
  // once.
  if (c.status < 500) {
    EXPECT_EQ(requests.size(), 1u) << "client errors are not retried";
  } else {
    EXPECT_GT(requests.size(), 1u);
  }
  if (!c.logged.empty()) {
    auto entries = core->WithMessage(c.logged);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, c.level);
    // These fields come from the typed client error, which the check prefers over the round-trip
    // error.
    if (c.status == 401) {
      EXPECT_EQ(entries[0].Text("code"), "NotAuthenticated");
      EXPECT_EQ(entries[0].Text("message"), "no signature");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HealthCheckTest,
    ::testing::Values(Case{"Unauthorized", 401, true, "vrk-dp-api health check succeeded"},
                      Case{"Unsigned_success", 200, true,
                           "vrk-dp-api health check request succeeded without authentication",
                           logging::Level::kError},
                      Case{"Forbidden", 403, false, ""}, Case{"NotFound", 404, false, ""},
                      Case{"Unavailable", 503, false, ""}),
    [](const auto& info) { return info.param.name; });

TEST(HealthCheck, UnreachableOrUnresolvedServiceFails) {
  auto [logger, core] = logging::NewRecordingLogger();
  env::FakeEnvironmenter environment;
  config::RetryConfig retry{std::chrono::milliseconds(1), std::chrono::milliseconds(2), 1};
  const std::string closed = tools::fakeimds::ClosedLoopbackUrl();
  // Strips the scheme from the URL, because the client config takes a bare host and port.
  config::VrkDpClientConfig client{closed.substr(closed.find("//") + 2), {"http"}, "/20230505", {}};
  EXPECT_FALSE(VrkApiServiceHealthCheck(retry, client, logger, environment, nullptr,
                                        utils::Context::Background())
                   .ok());
  // A resolve failure from the environment makes the client impossible to build, which must still
  // fail the check.
  environment.errors["ResolveEndpoint"] = "no region";
  EXPECT_FALSE(VrkApiServiceHealthCheck(retry, client, logger, environment, nullptr,
                                        utils::Context::Background())
                   .ok());
}

}  // namespace
}  // namespace vireth::common::healthcheck
