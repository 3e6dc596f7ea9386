/*
 * Builds and recognises the SDK's service-failure errors. NewServiceFailureFromResponse turns an
 * HTTP error answer into a ServiceFailure by decoding the JSON body one member at a time through
 * SetMember. PostProcessServiceError later stamps the service, operation and documentation links
 * onto a copy. ToError makes each failure the payload of an Error whose text is Text(), which is
 * how IsServiceError finds it again. The file also formats circuit-breaker refusals and makes the
 * errors for a backoff that passes the deadline and for retrying a body that cannot seek.
 */
#include "cloudsdk/common/errors.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cloudsdk/common/sdk_logger.h"
#include "common/circuitbreaker/circuit_breaker.h"

namespace vireth::cloudsdk::common {

using nlohmann::json;
using utils::Error;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // Lower-cases byte by byte. The unsigned char cast keeps bytes above 127 valid input for
  // tolower.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Fills the failure from one member of an error body; an error for a value
// of the wrong JSON type.
utils::Status SetMember(ServiceFailure& f, std::string_view key, const json& v) {
  // A JSON null leaves the field as it was. Any other non-string value yields an error that names
  // the key exactly as it appeared in the body.
  auto text = [&](std::string& dst) -> utils::Status {
    if (v.is_null()) return utils::Ok();
    if (!v.is_string()) {
      return Error(fmt::format("json: cannot unmarshal {} into field {} of type string",
                               v.type_name(), key));
    }
    dst = v.get<std::string>();
    return utils::Ok();
  };
  // The position of each key here is the case number in the switch below; 14 is the size of this
  // array.
  static constexpr std::string_view kKeys[] = {"StatusCode",
                                               "code",
                                               "message",
                                               "originalMessage",
                                               "originalMessageTemplate",
                                               "messageArguments",
                                               "vsk-request-id",
                                               "target-service",
                                               "operation-name",
                                               "timestamp",
                                               "request-target",
                                               "client-version",
                                               "operation-reference-link",
                                               "error-troubleshooting-link"};
  int idx = -1;
  for (int i = 0; i < 14; ++i) {
    if (kKeys[i] == key) idx = i;
  }
  // Falls back to a case-insensitive match, so "STATUSCODE" selects 0 and "Vsk-Request-Id" selects
  // 6; keys that still do not match reach the default.
  if (idx < 0) {
    for (int i = 0; i < 14 && idx < 0; ++i) {
      if (Lower(kKeys[i]) == Lower(key)) idx = i;
    }
  }
  switch (idx) {
    case 0:
      if (v.is_null()) return utils::Ok();
      // Only a JSON integer is accepted, so 404.0, which parses as a float, is rejected.
      if (!v.is_number_integer()) {
        return Error(fmt::format("json: cannot unmarshal {} into field StatusCode of type int",
                                 v.type_name()));
      }
      f.StatusCode = v.get<int>();
      return utils::Ok();
    case 1:
      return text(f.Code);
    case 2:
      return text(f.Message);
    case 3:
      return text(f.OriginalMessage);
    case 4:
      return text(f.OriginalMessageTemplate);
    case 5:
      if (v.is_null()) return utils::Ok();
      if (!v.is_object()) {
        return Error(fmt::format(
            "json: cannot unmarshal {} into field messageArguments of type map", v.type_name()));
      }
      // Entries are merged into the existing map, and a repeated key overwrites. On a non-string
      // value the entries stored before it remain.
      for (const auto& [k, e] : v.items()) {
        if (!e.is_string()) {
          return Error(
              fmt::format("json: cannot unmarshal {} into field messageArguments of type string",
                          e.type_name()));
        }
        f.MessageArgument[k] = e.get<std::string>();
      }
      return utils::Ok();
    case 6:
      return text(f.VskRequestID);
    case 7:
      return text(f.TargetService);
    case 8:
      return text(f.OperationName);
    case 9: {
      if (v.is_null()) return utils::Ok();
      if (!v.is_string()) {
        return Error(fmt::format("json: cannot unmarshal {} into field timestamp of type SDKTime",
                                 v.type_name()));
      }
      auto t = ParseSDKTime(v.get<std::string>());
      // A malformed timestamp string returns ParseSDKTime's own error unchanged.
      if (!t.ok()) return t.error();
      f.Timestamp = *t;
      return utils::Ok();
    }
    case 10:
      return text(f.RequestTarget);
    case 11:
      return text(f.ClientVersion);
    case 12:
      return text(f.OperationReferenceLink);
    case 13:
      return text(f.ErrorTroubleshootingLink);
    // Unknown keys are ignored rather than rejected.
    default:
      return utils::Ok();
  }
}

}  // namespace

std::string ServiceFailure::Text() const {
  // The reference sentence appears only when a reference link has been set.
  std::string reference;
  if (!OperationReferenceLink.empty()) {
    reference = fmt::format("\nAlso see {} for details on this operation's requirements.",
                            OperationReferenceLink);
  }
  return fmt::format(
      "Error returned by {} Service. Http Status Code: {}. Error Code: {}. Vsk request id: {}. "
      "Message: {}\nOperation Name: {}\nTimestamp: {}\nClient Version: {}\nRequest Endpoint: "
      "{}\nTroubleshooting Tips: See {} for more information about resolving this error.{}\nTo "
      "get more info on the failing request, you can set KELVRA_SDK_DEBUG env var to info or "
      "higher level to log the request/response details.\nIf you are unable to resolve this {} "
      "issue, please contact Corvane support and provide them this full error message.",
      TargetService, StatusCode, Code, VskRequestID, Message, OperationName, SDKTimeText(Timestamp),
      ClientVersion, RequestTarget, ErrorTroubleshootingLink, reference, TargetService);
}

Error ServiceFailure::ToError() const { return Error::WithPayload(Text(), *this); }

Error NewServiceFailureFromResponse(const HttpResponse& response,
                                    std::chrono::system_clock::time_point now) {
  ServiceFailure f;
  // The Date header gives the timestamp; when it is missing or unparsable, the caller's `now` is
  // used. Code stays "BadErrorResponse" unless the body supplies one.
  auto date = ParseHeaderTime(response.headers.GetOr("Date"), "Date");
  f.Timestamp =
      date.ok() ? *date : SDKTime{std::chrono::time_point_cast<std::chrono::nanoseconds>(now), 0};
  f.StatusCode = response.status;
  f.Code = "BadErrorResponse";
  f.VskRequestID = response.headers.GetOr("vsk-request-id");
  f.ClientVersion = SdkClientVersion();
  f.RequestTarget = fmt::format("{} {}", response.request_method, response.request_url);

  std::string body;
  if (response.body) {
    auto read = ReadAll(*response.body);
    // An unreadable body ends decoding early; only Message describes the failure.
    if (!read.ok()) {
      f.Message =
          fmt::format("The body of the response was not readable, due to :{}", read.error().Text());
      return f.ToError();
    }
    body = std::move(*read);
  }
  utils::Status st = utils::Ok();
  try {
    // An empty body throws a parse error here. A JSON null is accepted and leaves the defaults;
    // any other non-object is an error.
    json j = json::parse(body);
    if (!j.is_object()) {
      if (!j.is_null()) {
        st = Error(fmt::format("json: cannot unmarshal {} into a service error", j.type_name()));
      }
    } else {
      for (const auto& [k, v] : j.items()) {
        st = SetMember(f, k, v);
        // The first bad member stops decoding, and the members set before it are kept.
        if (!st.ok()) break;
      }
    }
  } catch (const json::exception& e) {
    st = Error(e.what());
  }
  if (!st.ok()) {
    Debugf("Error response could not be parsed due to: {}", st.error().Text());
    // On any decoding error, Message is replaced by the reason plus the raw body, so the body text
    // stays visible to the caller.
    f.Message =
        fmt::format("Failed to parse json from response body due to: {}. With response body {}.",
                    st.error().Text(), body);
  }
  return f.ToError();
}

Error PostProcessServiceError(const Error& error, std::string_view service,
                              std::string_view operation, std::string_view reference) {
  const ServiceFailure* f = IsServiceError(error);
  // Errors that carry no ServiceFailure payload pass through unchanged.
  if (f == nullptr) return error;
  ServiceFailure copy = *f;
  copy.OperationName = std::string(operation);
  copy.TargetService = std::string(service);
  copy.OperationReferenceLink = std::string(reference);
  // For example, status 404 with code "NotAuthorizedOrNotFound" gives the anchor
  // "#apierrors_404__404_notauthorizedornotfound" after the docs address.
  copy.ErrorTroubleshootingLink = fmt::format("{}#apierrors_{}__{}_{}", kErrorDocsAddress,
                                              copy.StatusCode, copy.StatusCode, Lower(copy.Code));
  return copy.ToError();
}

const ServiceFailure* IsServiceError(const Error& error) { return error.Payload<ServiceFailure>(); }

bool IsNetworkError(const Error* error) {
  // A null pointer counts as not a network error; the same holds for the breaker check below.
  return error != nullptr && vireth::common::http::IsNetworkError(*error);
}

bool IsCircuitBreakerError(const Error* error) {
  return error != nullptr && vireth::common::circuitbreaker::IsRefusal(*error);
}

Error GetCircuitBreakerError(std::string_view host, std::string_view path, const Error& error,
                             const CircuitBreakerInfo& breaker) {
  // The open window in seconds is printed with two decimals, so 30 s reads "30.00".
  double window = std::chrono::duration<double>(breaker.open_state_window).count();
  return Error(fmt::format(
      "{}, so this request was not sent to the {} service.\n\n The circuit breaker was opened "
      "because the {} service failed too many times recently. Because the circuit breaker has "
      "been opened, requests within a {:.2f} second window of when the circuit breaker opened "
      "will not be sent to the {} service.\n\nURL which circuit breaker prevented request to - "
      "{}{} \n Circuit Breaker Info \n Name - {} \n State - {} \n\n Errors from {} service which "
      "opened the circuit breaker:\n\n{}",
      error.Text(), breaker.service_name, breaker.service_name, window, breaker.service_name, host,
      path, breaker.name, breaker.state, breaker.service_name, breaker.history));
}

Error DeadlineExceededByBackoffError() {
  // The DeadlineExceededByBackoff payload lets callers recognise this error by its type rather
  // than by its text.
  return Error::WithPayload("now() + computed backoff duration exceeds request deadline",
                            DeadlineExceededByBackoff{});
}

Error NonSeekableRequestRetryFailureError(const Error* cause) {
  static constexpr std::string_view kText =
      "Unable to perform Retry on this request body type, which did not implement seek() "
      "interface";
  // With a cause, the cause's text comes before the fixed sentence, and the cause is kept
  // attached.
  if (cause == nullptr) {
    return Error::WithPayload(std::string(kText), NonSeekableRequestRetryFailure{});
  }
  return Error::WithPayloadAndCause(fmt::format("{}. {}", cause->Text(), kText),
                                    NonSeekableRequestRetryFailure{}, *cause);
}

}  // namespace vireth::cloudsdk::common
