/*
 * Implements the breaker as a state machine under one mutex. Each public call first runs
 * CurrentStateLocked, which applies lapsed expiries only when a call checks the state. A closed
 * breaker past its interval starts a new generation with cleared counts, and an open one past its
 * timeout turns half-open. A generation number marks one counting period: Allow puts it in a
 * ticket, and Done drops outcomes whose ticket belongs to an ended period.
 */
#include "common/circuitbreaker/circuit_breaker.h"

namespace vireth::common::circuitbreaker {

std::string_view StateName(State s) {
  switch (s) {
    case State::kClosed:
      return "closed";
    case State::kHalfOpen:
      return "half-open";
    case State::kOpen:
      return "open";
  }
  return "unknown";
}

utils::Error OpenStateError() {
  return utils::Error::WithPayload("circuit breaker is open", Refusal{Refusal::Kind::kOpen});
}
utils::Error TooManyRequestsError() {
  return utils::Error::WithPayload("too many requests", Refusal{Refusal::Kind::kTooManyRequests});
}
bool IsRefusal(const utils::Error& e) { return e.Payload<Refusal>() != nullptr; }

CircuitBreaker::CircuitBreaker(Settings settings, utils::Clock& clock)
    : settings_(std::move(settings)), clock_(clock) {
  if (settings_.max_requests == 0) settings_.max_requests = 1;
  if (settings_.timeout.count() <= 0) settings_.timeout = std::chrono::seconds(60);
  if (!settings_.ready_to_trip) {
    settings_.ready_to_trip = [](const Counts& c) { return c.consecutive_failures > 5; };
  }
  if (!settings_.is_successful) {
    settings_.is_successful = [](const utils::Error* e) { return e == nullptr; };
  }
  // The first generation makes generation_ 1 and sets the closed-state expiry from the interval.
  NewGenerationLocked(clock_.SteadyNow());
}

void CircuitBreaker::NewGenerationLocked(utils::SteadyTime now) {
  ++generation_;
  // Every generation clears the counts. The expiry depends on the state: closed gets now+interval
  // when the interval is positive, open gets now+timeout, and half-open has none and leaves only
  // through outcomes.
  counts_ = Counts{};
  switch (state_) {
    case State::kClosed:
      if (settings_.interval.count() > 0) {
        expiry_ = now + settings_.interval;
      } else {
        expiry_.reset();
      }
      break;
    case State::kOpen:
      expiry_ = now + settings_.timeout;
      break;
    case State::kHalfOpen:
      expiry_.reset();
      break;
  }
}

void CircuitBreaker::SetStateLocked(State s, utils::SteadyTime now) {
  // Setting the current state again does nothing: the counts are kept and no callback fires.
  if (state_ == s) return;
  const State prev = state_;
  state_ = s;
  NewGenerationLocked(now);
  if (settings_.on_state_change) settings_.on_state_change(settings_.name, prev, s);
}

State CircuitBreaker::CurrentStateLocked(utils::SteadyTime now, uint64_t* generation) {
  switch (state_) {
    case State::kClosed:
      // The comparison is strict. With a 10 s interval started at t=0, a call at exactly t=10 s
      // keeps the counts, and a call just after it clears them.
      if (expiry_ && *expiry_ < now) NewGenerationLocked(now);
      break;
    case State::kOpen:
      // No timer drives open to half-open; the move happens only when some call checks the state.
      if (expiry_ && *expiry_ < now) SetStateLocked(State::kHalfOpen, now);
      break;
    case State::kHalfOpen:
      break;
  }
  if (generation != nullptr) *generation = generation_;
  return state_;
}

State CircuitBreaker::state() {
  std::lock_guard<std::mutex> lock(mu_);
  return CurrentStateLocked(clock_.SteadyNow(), nullptr);
}

Counts CircuitBreaker::counts() {
  std::lock_guard<std::mutex> lock(mu_);
  CurrentStateLocked(clock_.SteadyNow(), nullptr);
  return counts_;
}

utils::Result<CircuitBreaker::Ticket> CircuitBreaker::Allow() {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t gen = 0;
  const State s = CurrentStateLocked(clock_.SteadyNow(), &gen);
  if (s == State::kOpen) return OpenStateError();
  // requests counts every request allowed in this half-open generation, finished or not. With
  // max_requests 3, a fourth Allow is refused even if the first three are done.
  if (s == State::kHalfOpen && counts_.requests >= settings_.max_requests) {
    return TooManyRequestsError();
  }
  ++counts_.requests;
  return Ticket{gen};
}

void CircuitBreaker::Done(Ticket ticket, bool success) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = clock_.SteadyNow();
  uint64_t gen = 0;
  const State s = CurrentStateLocked(now, &gen);
  if (gen != ticket.generation) return;  // counted in a period that has ended
  if (success) {
    ++counts_.total_successes;
    ++counts_.consecutive_successes;
    counts_.consecutive_failures = 0;
    // With max_requests 3, three consecutive successes while half-open close the breaker.
    if (s == State::kHalfOpen && counts_.consecutive_successes >= settings_.max_requests) {
      SetStateLocked(State::kClosed, now);
    }
    return;
  }
  ++counts_.total_failures;
  ++counts_.consecutive_failures;
  counts_.consecutive_successes = 0;
  if (s == State::kClosed) {
    if (settings_.ready_to_trip(counts_)) SetStateLocked(State::kOpen, now);
  } else if (s == State::kHalfOpen) {
    // While half-open, any failure reopens the breaker at once, without asking ready_to_trip.
    SetStateLocked(State::kOpen, now);
  }
}

std::optional<utils::Error> CircuitBreaker::Execute(
    const std::function<std::optional<utils::Error>()>& fn) {
  auto ticket = Allow();
  if (!ticket.ok()) return ticket.error();
  std::optional<utils::Error> err = fn();
  // is_successful judges fn's error, so an error it accepts counts as a success, yet Execute still
  // returns that error.
  Done(*ticket, settings_.is_successful(err ? &*err : nullptr));
  return err;
}

}  // namespace vireth::common::circuitbreaker
