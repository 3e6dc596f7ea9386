#pragma once

// The SDK clients' circuit breakers: settings with their defaults and
// options, which answers count as failures, the trip rule (enough requests in
// the counting period and a high failure ratio), and a short history of
// recent failed answers for the message shown when the breaker refuses.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloudsdk/common/consistency/service_error_view.h"
#include "common/circuitbreaker/circuit_breaker.h"
#include "common/http/message.h"
#include "common/logging/logger.h"
#include "common/utils/clock.h"
#include "common/utils/rng.h"

namespace vireth::cloudsdk::common::circuitbreaker {

using consistency::ServiceErrorView;
using consistency::StatErrCode;
using vireth::common::utils::Duration;

inline constexpr const char* kHistoryCountEnv = "KELVRA_SDK_CIRCUITBREAKER_NUM_HISTORY_RESPONSE";

struct CircuitBreakerSetting {
  std::string name;
  bool is_enabled = false;
  Duration close_state_window{0};
  Duration open_state_window{0};
  double failure_rate_threshold = 0;
  uint32_t minimum_requests = 0;
  std::map<int, bool> success_stat_code_map;
  std::map<StatErrCode, bool> success_stat_err_code_map;
  std::string service_name;
  int number_of_recorded_history_response = 0;

  std::string String() const;
};

using Option = std::function<void(CircuitBreakerSetting&)>;
Option WithName(std::string name);
Option WithIsEnabled(bool enabled);
Option WithCloseStateWindow(Duration d);
Option WithOpenStateWindow(Duration d);
Option WithFailureRateThreshold(double threshold);
Option WithMinimumRequests(uint32_t n);
Option WithSuccessStatCodeMap(std::map<int, bool> m);
Option WithSuccessStatErrCodeMap(std::map<StatErrCode, bool> m);
Option WithServiceName(std::string service);
Option WithHistoryCount(int n);

// The history count: KELVRA_SDK_CIRCUITBREAKER_NUM_HISTORY_RESPONSE when it is
// a decimal integer above 0, else 5.
int GetDefaultNumHistoryCount(const vireth::common::logging::Logger& logger = {});

CircuitBreakerSetting DefaultCircuitBreakerSetting();
CircuitBreakerSetting DefaultCircuitBreakerSettingWithServiceName(std::string service);
CircuitBreakerSetting NewCircuitBreakerSettingWithOptions(
    const std::vector<Option>& options, const vireth::common::logging::Logger& logger = {});
// The federation clients' setting: open 30 to 49 s (drawn from `rng`),
// threshold 0.65, at least 3 requests.
CircuitBreakerSetting DefaultAuthClientCircuitBreakerSetting(vireth::common::utils::Rng& rng);

struct ResponseHistory {
  vireth::common::utils::WallTime timestamp{};
  std::string vsk_req_id;
  std::string error_code;
  std::string error_message;
  int status_code = 0;
  std::string String() const;
};

// Parses an RFC 1123 date with a zone abbreviation ("Mon, 02 Jan 2006
// 15:04:05 GMT"); the zero time when it does not parse.
vireth::common::utils::WallTime ParseRFC1123(const std::string& text);

class KelvraCircuitBreaker {
 public:
  KelvraCircuitBreaker(std::shared_ptr<CircuitBreakerSetting> setting,
                       std::unique_ptr<vireth::common::circuitbreaker::CircuitBreaker> cb,
                       vireth::common::utils::Clock& clock);

  // Records one failed answer; keeps the newest entries and drops those
  // older than the closed-state window.
  void AddToHistory(const vireth::common::http::Response& response, const ServiceErrorView& error);
  std::string GetHistory();

  const std::shared_ptr<CircuitBreakerSetting>& setting() const { return setting_; }
  vireth::common::circuitbreaker::CircuitBreaker& breaker() { return *cb_; }

 private:
  std::shared_ptr<CircuitBreakerSetting> setting_;
  std::unique_ptr<vireth::common::circuitbreaker::CircuitBreaker> cb_;
  vireth::common::utils::Clock& clock_;
  std::mutex mu_;  // guards history_
  std::deque<ResponseHistory> history_;
};

// A breaker over the core, or none when the setting is disabled.
std::shared_ptr<KelvraCircuitBreaker> NewCircuitBreaker(
    CircuitBreakerSetting setting,
    vireth::common::utils::Clock& clock = vireth::common::utils::Clock::System(),
    const vireth::common::logging::Logger& logger = {});

// Whether the outcome of a guarded exchange counts as a success under
// `setting`: only service errors can count as failures.
bool IsSuccessful(const CircuitBreakerSetting& setting, const vireth::common::utils::Error* error);

// Process-wide overrides, unset by default.
void SetGlobalCircuitBreakerSetting(std::optional<CircuitBreakerSetting> s);
std::optional<CircuitBreakerSetting> GlobalCircuitBreakerSetting();
void SetGlobalAuthClientCircuitBreakerSetting(std::optional<CircuitBreakerSetting> s);
std::optional<CircuitBreakerSetting> GlobalAuthClientCircuitBreakerSetting();

}  // namespace vireth::cloudsdk::common::circuitbreaker
