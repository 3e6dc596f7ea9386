#pragma once

// Service errors of the SDK: a 4xx or 5xx answer becomes a ServiceFailure
// carried as the payload of an Error, whose text is the SDK's long message.
// Also the error tests of the retry loop and the breakers, and the texts of
// their own error kinds.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "cloudsdk/common/http_types.h"
#include "cloudsdk/common/sdk_values.h"
#include "common/http/transport.h"
#include "common/utils/result.h"

namespace vireth::cloudsdk::common {

namespace utils = ::vireth::common::utils;

// Address of the documentation page on service errors; the troubleshooting
// link adds a fragment per status and code.
inline constexpr std::string_view kErrorDocsAddress =
    "https://docs.kelvra.cloud/iaas/Content/API/References/apierrors.htm";

// Status and service error code: the key of the retry, eventual-consistency
// and breaker decision tables.
struct StatErrCode {
  int status_code = 0;
  std::string error_code;
  auto operator<=>(const StatErrCode&) const = default;
};

struct ServiceFailure {
  int StatusCode = 0;
  std::string Code;
  std::string Message;
  std::string OriginalMessage;
  std::string OriginalMessageTemplate;
  std::map<std::string, std::string> MessageArgument;
  std::string VskRequestID;
  std::string TargetService;
  std::string OperationName;
  SDKTime Timestamp;
  std::string RequestTarget;
  std::string ClientVersion;
  std::string OperationReferenceLink;
  std::string ErrorTroubleshootingLink;

  // The ServiceError operations.
  const std::string& GetCode() const { return Code; }
  int GetHTTPStatusCode() const { return StatusCode; }
  const std::string& GetMessage() const { return Message; }
  const std::string& GetVskRequestID() const { return VskRequestID; }
  const std::string& GetOriginalMessage() const { return OriginalMessage; }
  const std::string& GetOriginalMessageTemplate() const { return OriginalMessageTemplate; }
  const std::map<std::string, std::string>& GetMessageArgument() const { return MessageArgument; }
  const std::string& GetTargetService() const { return TargetService; }
  const std::string& GetOperationName() const { return OperationName; }
  const SDKTime& GetTimestamp() const { return Timestamp; }
  const std::string& GetRequestTarget() const { return RequestTarget; }
  const std::string& GetClientVersion() const { return ClientVersion; }
  const std::string& GetOperationReferenceLink() const { return OperationReferenceLink; }
  const std::string& GetErrorTroubleshootingLink() const { return ErrorTroubleshootingLink; }

  // "Error returned by <service> Service. Http Status Code: ..."
  std::string Text() const;
  utils::Error ToError() const;
};

// The failure of a 4xx or 5xx answer; reads (and so consumes) its body.
// `now` stands in for a missing or unreadable Date header.
utils::Error NewServiceFailureFromResponse(
    const HttpResponse& response,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Adds service, operation and links to a service failure; any other error
// is returned unchanged.
utils::Error PostProcessServiceError(const utils::Error& error, std::string_view service,
                                     std::string_view operation, std::string_view reference);

// The failure when the error itself is a service error (an error that only
// wraps one does not count); nullptr otherwise.
const ServiceFailure* IsServiceError(const utils::Error& error);

// Connection reset by peer, a time-out, or a connection that broke during
// the exchange, anywhere in the chain: what the HTTP layer's TransportError
// payload says of the failure.
bool IsNetworkError(const utils::Error* error);

// The breaker refused to send ("circuit breaker is open" or "too many
// requests" of the breaker core); only the refusal itself counts.
bool IsCircuitBreakerError(const utils::Error* error);

// What the refusal message shows of a breaker.
struct CircuitBreakerInfo {
  std::string name;
  std::string service_name;
  std::string state;  // "closed", "half-open" or "open"
  std::chrono::nanoseconds open_state_window{};
  std::string history;
};

// The long refusal message; `host` and `path` are those of the request URL.
utils::Error GetCircuitBreakerError(std::string_view host, std::string_view path,
                                    const utils::Error& error, const CircuitBreakerInfo& breaker);

// Error kinds of the retry loop.
struct DeadlineExceededByBackoff {};
utils::Error DeadlineExceededByBackoffError();
struct NonSeekableRequestRetryFailure {};
utils::Error NonSeekableRequestRetryFailureError(const utils::Error* cause);

}  // namespace vireth::cloudsdk::common
