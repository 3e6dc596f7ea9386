/*
 * Builds circuit-breaker settings and wraps a core breaker with a trip rule and a success test
 * taken from those settings. A setting starts from fixed defaults, with its history count read
 * from the environment, and option functors are then applied to it in order. NewCircuitBreaker
 * moves the setting into a shared pointer. The KelvraCircuitBreaker and the core breaker's success
 * closure both read that shared setting. Each breaker also keeps a short, locked history of failed
 * responses, trimmed by count and by age. Two process-wide optional settings sit behind a single
 * mutex.
 */
#include "cloudsdk/common/circuitbreaker/sdk_circuit_breaker.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "common/utils/env.h"
#include "common/utils/format.h"

namespace vireth::cloudsdk::common::circuitbreaker {

namespace utils = vireth::common::utils;
namespace core = vireth::common::circuitbreaker;
using std::chrono::seconds;

namespace {
const char* Bool(bool b) { return b ? "true" : "false"; }
}  // namespace

// std::map keeps its keys sorted, so the text is stable. For example, {429:false, 500:false}
// renders as "map[429:false 500:false]", with one space between entries and none before the first.
std::string CircuitBreakerSetting::String() const {
  std::string codes = "map[";
  bool first = true;
  for (const auto& [k, v] : success_stat_code_map) {
    codes += fmt::format("{}{}:{}", first ? "" : " ", k, Bool(v));
    first = false;
  }
  codes += "]";
  std::string errs = "map[";
  first = true;
  for (const auto& [k, v] : success_stat_err_code_map) {
    // Doubled braces are literal braces in fmt, so a key prints as "{409 IncorrectState}:false".
    errs += fmt::format("{}{{{} {}}}:{}", first ? "" : " ", k.status, k.code, Bool(v));
    first = false;
  }
  errs += "]";
  return fmt::format(
      "{{name={}, isEnabled={}, closeStateWindow={}, openStateWindow={}, failureRateThreshold={}, "
      "minimumRequests={}, successStatCodeMap={}, successStatErrCodeMap={}, serviceName={}, "
      "historyCount={}}}",
      name, Bool(is_enabled), utils::FormatDuration(close_state_window),
      utils::FormatDuration(open_state_window), utils::FormatFloatG(failure_rate_threshold),
      minimum_requests, codes, errs, service_name, number_of_recorded_history_response);
}

// Each option captures its argument by value. NewCircuitBreakerSettingWithOptions applies options
// in order, so the last option that sets a field wins.
Option WithName(std::string name) {
  return [name](CircuitBreakerSetting& s) { s.name = name; };
}
Option WithIsEnabled(bool enabled) {
  return [enabled](CircuitBreakerSetting& s) { s.is_enabled = enabled; };
}
Option WithCloseStateWindow(Duration d) {
  return [d](CircuitBreakerSetting& s) { s.close_state_window = d; };
}
Option WithOpenStateWindow(Duration d) {
  return [d](CircuitBreakerSetting& s) { s.open_state_window = d; };
}
Option WithFailureRateThreshold(double t) {
  return [t](CircuitBreakerSetting& s) { s.failure_rate_threshold = t; };
}
Option WithMinimumRequests(uint32_t n) {
  return [n](CircuitBreakerSetting& s) { s.minimum_requests = n; };
}
Option WithSuccessStatCodeMap(std::map<int, bool> m) {
  return [m](CircuitBreakerSetting& s) { s.success_stat_code_map = m; };
}
Option WithSuccessStatErrCodeMap(std::map<StatErrCode, bool> m) {
  return [m](CircuitBreakerSetting& s) { s.success_stat_err_code_map = m; };
}
Option WithServiceName(std::string service) {
  return [service](CircuitBreakerSetting& s) { s.service_name = service; };
}
Option WithHistoryCount(int n) {
  return [n](CircuitBreakerSetting& s) { s.number_of_recorded_history_response = n; };
}

int GetDefaultNumHistoryCount(const vireth::common::logging::Logger& logger) {
  auto v = utils::Env::Lookup(kHistoryCountEnv);
  if (!v) return 5;
  const std::string& t = *v;
  // Allowing at most 9 digits keeps std::stoi below INT_MAX. A sign, spaces or an empty value fail
  // this check.
  bool digits = !t.empty() && t.size() < 10;
  for (char c : t) digits &= (c >= '0' && c <= '9');
  if (digits) {
    const int n = std::stoi(t);
    // Values like "0" or "000" pass the digit check but are rejected here. They are logged and
    // replaced by 5. An unset variable returns 5 without logging.
    if (n > 0) return n;
  }
  logger.Debug("Invalid history count specified. Resetting to default value");
  return 5;
}

CircuitBreakerSetting DefaultCircuitBreakerSetting() {
  return DefaultCircuitBreakerSettingWithServiceName("");
}

// The defaults trip at 80% failures over at least 10 requests. The environment is read again on
// every call.
CircuitBreakerSetting DefaultCircuitBreakerSettingWithServiceName(std::string service) {
  CircuitBreakerSetting s;
  s.name = "DefaultCircuitBreaker";
  s.is_enabled = true;
  s.close_state_window = seconds(120);
  s.open_state_window = seconds(30);
  s.failure_rate_threshold = 0.8;
  s.minimum_requests = 10;
  s.success_stat_code_map = {{429, false}, {500, false}, {502, false}, {503, false}, {504, false}};
  // IsSuccessful only reaches this map when the status is absent from the status-code map, as 409
  // is here.
  s.success_stat_err_code_map = {{StatErrCode{409, "IncorrectState"}, false}};
  s.service_name = std::move(service);
  s.number_of_recorded_history_response = GetDefaultNumHistoryCount();
  return s;
}

CircuitBreakerSetting NewCircuitBreakerSettingWithOptions(
    const std::vector<Option>& options, const vireth::common::logging::Logger& logger) {
  CircuitBreakerSetting s = DefaultCircuitBreakerSettingWithServiceName("");
  for (const auto& o : options) o(s);
  logger.Debug(fmt::format("Circuit Breaker setting: {}\n", s.String()));
  return s;
}

// Fields not named here keep the defaults, including the 120 s closed window, the status maps and
// is_enabled.
CircuitBreakerSetting DefaultAuthClientCircuitBreakerSetting(utils::Rng& rng) {
  return NewCircuitBreakerSettingWithOptions({
      WithName("FederationClientCircuitBreaker"),
      WithOpenStateWindow(seconds(30 + rng.Int63n(20))),
      WithFailureRateThreshold(0.65),
      WithMinimumRequests(3),
  });
}

// Each block ends with a blank line, so GetHistory can join entries without separators. The
// timestamp is not printed.
std::string ResponseHistory::String() const {
  return fmt::format("Vsk-Req-id - {}\nErrorCode - {} - {}\nErrorMessage - {}\n\n", vsk_req_id,
                     status_code, error_code, error_message);
}

utils::WallTime ParseRFC1123(const std::string& text) {
  std::tm tm{};
  char zone[8] = {0};
  char day[4] = {0}, mon[4] = {0};
  int d = 0, y = 0, hh = 0, mm = 0, ss = 0;
  // Parsing needs all 8 fields. text[3] must be a comma, so the day name is exactly 3 characters,
  // though it is never checked against real day names.
  if (std::sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d %7s", day, &d, mon, &y, &hh, &mm, &ss,
                  zone) != 8 ||
      text.size() < 4 || text[3] != ',') {
    return utils::WallTime{};
  }
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    // The match is case-sensitive, so "jan" leaves month at -1 and the date fails.
    if (std::string(mon) == kMonths[i]) month = i;
  }
  // Only uppercase letters are accepted, so numeric offsets such as "+0000" give the zero time.
  for (const char* p = zone; *p; ++p) {
    if (*p < 'A' || *p > 'Z') return utils::WallTime{};
  }
  // ss may be 60 for a leap second. timegm then normalizes it into the next minute.
  if (month < 0 || d < 1 || d > 31 || hh > 23 || mm > 59 || ss > 60 || std::strlen(zone) < 3) {
    return utils::WallTime{};
  }
  tm.tm_year = y - 1900;
  tm.tm_mon = month;
  tm.tm_mday = d;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // Zone abbreviations carry no offset of their own; they read as UTC.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

KelvraCircuitBreaker::KelvraCircuitBreaker(std::shared_ptr<CircuitBreakerSetting> setting,
                                           std::unique_ptr<core::CircuitBreaker> cb,
                                           utils::Clock& clock)
    : setting_(std::move(setting)), cb_(std::move(cb)), clock_(clock) {
  // Only an exact 0 is replaced. The setting is shared with the core breaker's closure, so that
  // closure sees the change.
  if (setting_->number_of_recorded_history_response == 0) {
    std::puts("num hist empty");
    setting_->number_of_recorded_history_response = GetDefaultNumHistoryCount();
  }
}

// The entry is built outside the lock, and only the deque update is guarded.
void KelvraCircuitBreaker::AddToHistory(const vireth::common::http::Response& response,
                                        const ServiceErrorView& error) {
  ResponseHistory h;
  h.vsk_req_id = error.request_id;
  h.error_code = error.code;
  h.error_message = error.message;
  h.status_code = error.status;
  h.timestamp = ParseRFC1123(response.headers.Get("Date"));
  std::lock_guard<std::mutex> lock(mu_);
  history_.push_back(std::move(h));
  while (static_cast<int>(history_.size()) > setting_->number_of_recorded_history_response &&
         !history_.empty()) {
    history_.pop_front();
  }
  // The scan runs from newest to oldest. The first entry older than the window is erased together
  // with everything before it, since the deque is in arrival order. For example, with count 5 and
  // a 120 s window, if index 2 is 130 s old, indices 0 to 2 go and 2 remain. A missing or
  // unparsable Date gives the zero time, which is always stale. That clears the whole history,
  // including the new entry.
  const auto now = clock_.Now();
  for (size_t i = history_.size(); i-- > 0;) {
    if (now - history_[i].timestamp > setting_->close_state_window) {
      history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      break;
    }
  }
}

std::string KelvraCircuitBreaker::GetHistory() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const auto& h : history_) out += h.String();
  return out;
}

// The status map is checked before the (status, code) map. A listed status decides the result
// whatever the error code. For example, 500 fails with any code, while 409 fails only with
// IncorrectState.
bool IsSuccessful(const CircuitBreakerSetting& s, const utils::Error* error) {
  if (error == nullptr) return true;
  auto se = consistency::AsServiceError(*error);
  if (!se) return true;
  if (auto it = s.success_stat_code_map.find(se->status); it != s.success_stat_code_map.end()) {
    return it->second;
  }
  if (auto it = s.success_stat_err_code_map.find(StatErrCode{se->status, se->code});
      it != s.success_stat_err_code_map.end()) {
    return it->second;
  }
  return true;
}

std::shared_ptr<KelvraCircuitBreaker> NewCircuitBreaker(
    CircuitBreakerSetting setting, utils::Clock& clock,
    const vireth::common::logging::Logger& logger) {
  // Callers must handle a null breaker when the setting is disabled.
  if (!setting.is_enabled) return nullptr;
  auto shared = std::make_shared<CircuitBreakerSetting>(std::move(setting));
  core::Settings cs;
  cs.name = shared->name;
  cs.max_requests = 0;  // one trial request while half-open
  // The core interval is the closed window and its timeout is the open window.
  cs.interval = shared->close_state_window;
  cs.timeout = shared->open_state_window;
  const double threshold = shared->failure_rate_threshold;
  const uint32_t minimum = shared->minimum_requests;
  // The requests > 0 test avoids dividing by zero when minimum is 0. With minimum 10 and threshold
  // 0.8, 8 failures in 10 requests trips the breaker. 9 failures in 9 requests does not.
  cs.ready_to_trip = [threshold, minimum](const core::Counts& c) {
    return c.requests >= minimum && c.requests > 0 &&
           static_cast<double>(c.total_failures) / static_cast<double>(c.requests) >= threshold;
  };
  // The setting is read at call time, so map changes made through setting() take effect. Once the
  // setting is gone, every outcome counts as a success.
  std::weak_ptr<CircuitBreakerSetting> weak = shared;
  cs.is_successful = [weak](const utils::Error* e) {
    auto s = weak.lock();
    return s == nullptr || IsSuccessful(*s, e);
  };
  // Only transitions into open are logged. The logger is copied into the closure.
  cs.on_state_change = [logger](const std::string& name, core::State, core::State to) {
    if (to == core::State::kOpen) {
      logger.Debug(fmt::format("Circuit Breaker {} is now in Open State\n", name));
    }
  };
  return std::make_shared<KelvraCircuitBreaker>(
      shared, std::make_unique<core::CircuitBreaker>(std::move(cs), clock), clock);
}

namespace {
// Function-local statics are built on first use, which avoids static-initialization order
// problems. One mutex guards both global settings.
std::mutex& GlobalMu() {
  static std::mutex mu;
  return mu;
}
std::optional<CircuitBreakerSetting>& Global() {
  static std::optional<CircuitBreakerSetting> s;  // guarded by GlobalMu()
  return s;
}
std::optional<CircuitBreakerSetting>& GlobalAuth() {
  static std::optional<CircuitBreakerSetting> s;  // guarded by GlobalMu()
  return s;
}
}  // namespace

// Passing std::nullopt clears the override. The getters return copies, so callers never hold
// references past the lock.
void SetGlobalCircuitBreakerSetting(std::optional<CircuitBreakerSetting> s) {
  std::lock_guard<std::mutex> lock(GlobalMu());
  Global() = std::move(s);
}
std::optional<CircuitBreakerSetting> GlobalCircuitBreakerSetting() {
  std::lock_guard<std::mutex> lock(GlobalMu());
  return Global();
}
void SetGlobalAuthClientCircuitBreakerSetting(std::optional<CircuitBreakerSetting> s) {
  std::lock_guard<std::mutex> lock(GlobalMu());
  GlobalAuth() = std::move(s);
}
std::optional<CircuitBreakerSetting> GlobalAuthClientCircuitBreakerSetting() {
  std::lock_guard<std::mutex> lock(GlobalMu());
  return GlobalAuth();
}

}  // namespace vireth::cloudsdk::common::circuitbreaker
