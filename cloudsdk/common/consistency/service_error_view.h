#pragma once

// What the retry policies, the eventual-consistency window and the breakers
// need to know of an SDK service error: its HTTP status, service error code,
// message and request id. The SDK's service errors carry a ServiceErrorView
// payload (or the error layer installs an inspector that reads its own
// payload); only the error value itself counts, not an error that wraps one.

#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "common/utils/result.h"

namespace vireth::cloudsdk::common::consistency {

// HTTP status and service error code: the key of the decision tables.
struct StatErrCode {
  int status = 0;
  std::string code;
  bool operator==(const StatErrCode& o) const { return status == o.status && code == o.code; }
  bool operator<(const StatErrCode& o) const {
    return std::tie(status, code) < std::tie(o.status, o.code);
  }
};

struct ServiceErrorView {
  int status = 0;
  std::string code;
  std::string message;
  std::string request_id;
};

using ServiceErrorInspector =
    std::function<std::optional<ServiceErrorView>(const vireth::common::utils::Error&)>;

// Replaces how service errors are recognised (process-wide; set at start-up
// before any SDK call).
void SetServiceErrorInspector(ServiceErrorInspector inspector);

// The service error that `e` itself is, if any.
std::optional<ServiceErrorView> AsServiceError(const vireth::common::utils::Error& e);

// An error carrying `view`, for the HTTP answers of the base client and tests.
vireth::common::utils::Error MakeServiceError(std::string text, ServiceErrorView view);

// Whether `e` is a failure of the network during an exchange (reset, broken
// connection, time-out), per the HTTP layer.
bool IsNetworkError(const vireth::common::utils::Error& e);

}  // namespace vireth::cloudsdk::common::consistency
