/*
 * Recognises SDK service errors for the retry and window code, through a process-wide inspector
 * kept behind a mutex. AsServiceError asks the inspector when one is set and otherwise reads a
 * ServiceErrorView payload from the error itself. MakeServiceError builds such errors, and
 * IsNetworkError defers to the HTTP layer.
 */
#include "cloudsdk/common/consistency/service_error_view.h"

#include <mutex>

#include "common/http/transport.h"

namespace vireth::cloudsdk::common::consistency {

namespace {
std::mutex& InspectorMu() {
  static std::mutex mu;
  return mu;
}
ServiceErrorInspector& Inspector() {
  static ServiceErrorInspector inspector;  // guarded by InspectorMu()
  return inspector;
}
}  // namespace

void SetServiceErrorInspector(ServiceErrorInspector inspector) {
  std::lock_guard<std::mutex> lock(InspectorMu());
  Inspector() = std::move(inspector);
}

std::optional<ServiceErrorView> AsServiceError(const vireth::common::utils::Error& e) {
  {
    std::lock_guard<std::mutex> lock(InspectorMu());
    // While an inspector is set, its answer is final, even nullopt; the payload is not consulted.
    // It runs under the lock.
    if (Inspector()) return Inspector()(e);
  }
  if (const auto* v = e.Payload<ServiceErrorView>()) return *v;
  return std::nullopt;
}

vireth::common::utils::Error MakeServiceError(std::string text, ServiceErrorView view) {
  return vireth::common::utils::Error::WithPayload(std::move(text), std::move(view));
}

bool IsNetworkError(const vireth::common::utils::Error& e) {
  return vireth::common::http::IsNetworkError(e);
}

}  // namespace vireth::cloudsdk::common::consistency
