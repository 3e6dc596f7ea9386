#include "cloudsdk/common/errors.h"

#include <gtest/gtest.h>

#include "common/circuitbreaker/circuit_breaker.h"

namespace vireth::cloudsdk::common {
namespace {

using namespace std::chrono_literals;

HttpResponse Answer(int status, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpResponse r;
  r.status = status;
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  r.body = std::make_shared<StringBodyStream>(std::move(body));
  r.request_method = "GET";
  r.request_url = "https://svc.example/20240101/things/x";
  return r;
}

const auto kNow = std::chrono::sys_days(std::chrono::year(2024) / 1 / 2) + 3h;

TEST(ServiceFailureTest, EmptyBodyIsBadErrorResponse) {
  auto e = NewServiceFailureFromResponse(
      Answer(503, "", {{"Date", "Fri, 01 Mar 2024 10:00:00 GMT"}}), kNow);
  const ServiceFailure* f = IsServiceError(e);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetHTTPStatusCode(), 503);
  EXPECT_EQ(f->GetCode(), "BadErrorResponse");
  EXPECT_EQ(f->GetMessage().rfind("Failed to parse json from response body due to: ", 0), 0u);
  EXPECT_EQ(FormatSDKTime(f->GetTimestamp()), "2024-03-01T10:00:00Z");
  EXPECT_EQ(f->GetRequestTarget(), "GET https://svc.example/20240101/things/x");
  EXPECT_EQ(f->GetClientVersion(), SdkClientVersion());
}

TEST(ServiceFailureTest, BodyFillsTheRecord) {
  auto e = NewServiceFailureFromResponse(
      Answer(404, R"({"code":"NotAuthorizedOrNotFound","MESSAGE":"no such thing"})",
             {{"vsk-request-id", "rid-1"}}),
      kNow);
  const ServiceFailure* f = IsServiceError(e);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetCode(), "NotAuthorizedOrNotFound");
  EXPECT_EQ(f->GetMessage(), "no such thing");
  EXPECT_EQ(f->GetVskRequestID(), "rid-1");
  EXPECT_EQ(f->GetHTTPStatusCode(), 404);
  // No Date header: the current time.
  EXPECT_EQ(FormatSDKTime(f->GetTimestamp()), "2024-01-02T03:00:00Z");

  auto t = NewServiceFailureFromResponse(
      Answer(429, R"({"code":"TooManyRequests","timestamp":"2024-05-01T00:00:00Z"})",
             {{"Date", "Fri, 01 Mar 2024 10:00:00 GMT"}}),
      kNow);
  EXPECT_EQ(FormatSDKTime(IsServiceError(t)->GetTimestamp()), "2024-05-01T00:00:00Z");
}

TEST(ServiceFailureTest, LongTextAndPostProcessing) {
  auto raw = NewServiceFailureFromResponse(
      Answer(409, R"({"code":"IncorrectState","message":"busy"})",
             {{"vsk-request-id", "r9"}, {"Date", "Fri, 01 Mar 2024 10:00:00.25 GMT"}}),
      kNow);
  auto e = PostProcessServiceError(raw, "Compute", "GetInstance", "");
  const ServiceFailure* f = IsServiceError(e);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetErrorTroubleshootingLink(),
            std::string(kErrorDocsAddress) + "#apierrors_409__409_incorrectstate");
  std::string expected =
      "Error returned by Compute Service. Http Status Code: 409. Error Code: IncorrectState. Vsk "
      "request id: r9. Message: busy\nOperation Name: GetInstance\nTimestamp: " +
      SDKTimeText(f->GetTimestamp()) + "\nClient Version: " + SdkClientVersion() +
      "\nRequest Endpoint: GET https://svc.example/20240101/things/x\nTroubleshooting Tips: See " +
      f->GetErrorTroubleshootingLink() +
      " for more information about resolving this error.\nTo get more info on the failing "
      "request, you can set KELVRA_SDK_DEBUG env var to info or higher level to log the "
      "request/response details.\nIf you are unable to resolve this Compute issue, please contact "
      "Corvane support and provide them this full error message.";
  EXPECT_EQ(e.Text(), expected);

  auto linked = PostProcessServiceError(raw, "Compute", "GetInstance", "https://ref/x");
  EXPECT_NE(linked.Text().find("\nAlso see https://ref/x for details on this operation's "
                               "requirements.\nTo get more info"),
            std::string::npos);

  utils::Error transport("dial tcp: connection refused");
  EXPECT_EQ(PostProcessServiceError(transport, "Compute", "GetInstance", "").Text(),
            transport.Text());
  EXPECT_EQ(IsServiceError(transport), nullptr);
  // A wrapping error is not itself a service error.
  EXPECT_EQ(IsServiceError(utils::Error::Wrap("outer", raw)), nullptr);
}

TEST(ErrorTests, NetworkErrors) {
  using vireth::common::http::TransportError;
  auto with = [](TransportError::Kind k) {
    return utils::Error::WithPayload("transport", TransportError{k});
  };
  utils::Error reset = with(TransportError::Kind::kReceive);
  utils::Error timeout = with(TransportError::Kind::kTimeout);
  utils::Error broken = with(TransportError::Kind::kSend);
  utils::Error refused = with(TransportError::Kind::kConnect);
  utils::Error tls = with(TransportError::Kind::kTls);
  utils::Error wrapped = utils::Error::Wrap("failed to call", reset);
  EXPECT_TRUE(IsNetworkError(&reset));
  EXPECT_TRUE(IsNetworkError(&timeout));
  EXPECT_TRUE(IsNetworkError(&broken));
  EXPECT_TRUE(IsNetworkError(&wrapped));
  EXPECT_FALSE(IsNetworkError(&refused));
  EXPECT_FALSE(IsNetworkError(&tls));
  EXPECT_FALSE(IsNetworkError(nullptr));
}

TEST(ErrorTests, CircuitBreakerRefusal) {
  namespace core = vireth::common::circuitbreaker;
  utils::Error open = core::OpenStateError();
  utils::Error busy = core::TooManyRequestsError();
  // Only the breaker's own refusal counts, not an error that reads like one.
  utils::Error lookalike("circuit breaker is open");
  EXPECT_TRUE(IsCircuitBreakerError(&open));
  EXPECT_TRUE(IsCircuitBreakerError(&busy));
  EXPECT_FALSE(IsCircuitBreakerError(&lookalike));
  EXPECT_FALSE(IsCircuitBreakerError(nullptr));

  CircuitBreakerInfo info{"DefaultCircuitBreaker", "ObjectStorage", "open", 30s,
                          "Vsk-Req-id - r1\nErrorCode - 503 - X - m\nErrorMessage - m\n\n"};
  auto e = GetCircuitBreakerError("objectstorage.example", "/20160918/n/ns/b", open, info);
  EXPECT_EQ(
      e.Text(),
      "circuit breaker is open, so this request was not sent to the ObjectStorage service.\n\n"
      " The circuit breaker was opened because the ObjectStorage service failed too many "
      "times recently. Because the circuit breaker has been opened, requests within a 30.00 "
      "second window of when the circuit breaker opened will not be sent to the "
      "ObjectStorage service.\n\nURL which circuit breaker prevented request to - "
      "objectstorage.example/20160918/n/ns/b \n Circuit Breaker Info \n Name - "
      "DefaultCircuitBreaker \n State - open \n\n Errors from ObjectStorage service which "
      "opened the circuit breaker:\n\nVsk-Req-id - r1\nErrorCode - 503 - X - m\nErrorMessage "
      "- m\n\n");
  EXPECT_EQ(e.Cause(), nullptr);
}

TEST(ErrorTests, RetryLoopKinds) {
  EXPECT_EQ(DeadlineExceededByBackoffError().Text(),
            "now() + computed backoff duration exceeds request deadline");
  EXPECT_EQ(NonSeekableRequestRetryFailureError(nullptr).Text(),
            "Unable to perform Retry on this request body type, which did not implement seek() "
            "interface");
  utils::Error cause("seek failed");
  auto e = NonSeekableRequestRetryFailureError(&cause);
  EXPECT_EQ(e.Text(),
            "seek failed. Unable to perform Retry on this request body type, which did not "
            "implement seek() interface");
  EXPECT_NE(e.Payload<NonSeekableRequestRetryFailure>(), nullptr);
}

}  // namespace
}  // namespace vireth::cloudsdk::common
