#pragma once

// A circuit breaker with closed, open and half-open states. Closed: requests
// pass and are counted; the counts are cleared every `interval`. When a
// failure makes `ready_to_trip` true the breaker opens and refuses requests
// for `timeout`; then it lets `max_requests` trial requests through
// (half-open): that many successes close it again, one failure reopens it.
//
// Written once for every breaker of the agent: the SDK clients' breakers and
// the round tripper's named breakers put their own rules into Settings.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/utils/clock.h"
#include "common/utils/result.h"

namespace vireth::common::circuitbreaker {

enum class State { kClosed, kHalfOpen, kOpen };

// "closed", "half-open", "open".
std::string_view StateName(State s);

struct Counts {
  uint32_t requests = 0;
  uint32_t total_successes = 0;
  uint32_t total_failures = 0;
  uint32_t consecutive_successes = 0;
  uint32_t consecutive_failures = 0;
};

struct Settings {
  std::string name;
  // Trial requests allowed while half-open; 0 means 1.
  uint32_t max_requests = 0;
  // Closed state: how often the counts are cleared; 0 or less: never.
  std::chrono::nanoseconds interval{0};
  // How long the breaker stays open; 0 or less means 60 s.
  std::chrono::nanoseconds timeout{0};
  // Asked after each failure in the closed state; unset: more than five
  // consecutive failures.
  std::function<bool(const Counts&)> ready_to_trip;
  // Judges the outcome of a guarded call (its error, or none); unset: success
  // exactly when there is no error.
  std::function<bool(const utils::Error* error)> is_successful;
  // Called on every state change, with the breaker's lock held: it must not
  // call back into the breaker.
  std::function<void(const std::string& name, State from, State to)> on_state_change;
};

// Payload of the refusal errors.
struct Refusal {
  enum class Kind { kOpen, kTooManyRequests };
  Kind kind;
};
// "circuit breaker is open" / "too many requests".
utils::Error OpenStateError();
utils::Error TooManyRequestsError();
// True when `e` itself is a refusal of a breaker.
bool IsRefusal(const utils::Error& e);

class CircuitBreaker {
 public:
  CircuitBreaker(Settings settings, utils::Clock& clock);
  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  // Runs `fn` when the breaker lets the request through and counts its
  // outcome; a refused request returns the refusal and `fn` is not run.
  // Otherwise returns fn's error (or none).
  std::optional<utils::Error> Execute(const std::function<std::optional<utils::Error>()>& fn);

  // The two halves of Execute, for callers that cannot wrap their call in a
  // function. Allow returns a ticket; every allowed request must be Done.
  struct Ticket {
    uint64_t generation;
  };
  utils::Result<Ticket> Allow();
  void Done(Ticket ticket, bool success);

  const std::string& name() const { return settings_.name; }
  State state();
  Counts counts();

 private:
  State CurrentStateLocked(utils::SteadyTime now, uint64_t* generation);
  void SetStateLocked(State s, utils::SteadyTime now);
  void NewGenerationLocked(utils::SteadyTime now);

  Settings settings_;
  utils::Clock& clock_;
  std::mutex mu_;  // guards everything below
  State state_ = State::kClosed;
  uint64_t generation_ = 0;
  Counts counts_;
  std::optional<utils::SteadyTime> expiry_;
};

}  // namespace vireth::common::circuitbreaker
