#pragma once

// Cancellation with an optional deadline, passed to every long wait. Cancelling
// a context cancels its children; a deadline is kept on the context's clock, so
// a FakeClock moves it in tests.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/utils/notifier.h"
#include "common/utils/result.h"

namespace vireth::common::utils {

class Clock;

// Payload of the errors that a done context reports.
struct ContextError {
  enum class Kind { kCanceled, kDeadlineExceeded };
  Kind kind;
};

// "context canceled" / "context deadline exceeded".
Error CanceledError();
Error DeadlineExceededError();
bool IsContextError(const Error& e);

namespace detail {
struct ContextState;
struct ContextAccess;
}  // namespace detail

class Context {
 public:
  // A context that is never cancelled, on the system clock.
  static Context Background();
  // A context that is never cancelled, whose children's deadlines use `clock`.
  static Context Background(Clock& clock);

  bool Done() const;
  // Why the context is done; empty while it is not.
  std::optional<Error> Err() const;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;
  Clock& clock() const;

  // Runs `fn` once when the context ends (at once, on this thread, when it
  // already has). Destroying the subscription removes it.
  [[nodiscard]] Subscription OnDone(std::function<void()> fn) const;

  // Waits until the context ends.
  void Wait() const;

 private:
  friend class CancelableContext;
  friend struct detail::ContextAccess;
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// A child context and the means to cancel it. Destroying it does not cancel
// the context (copies of Context may live on); call Cancel().
class CancelableContext {
 public:
  Context& ctx() { return ctx_; }
  const Context& ctx() const { return ctx_; }
  operator const Context&() const { return ctx_; }  // NOLINT
  void Cancel() const;

 private:
  friend CancelableContext WithCancel(const Context&);
  friend CancelableContext WithDeadline(const Context&, std::chrono::steady_clock::time_point);
  explicit CancelableContext(Context c) : ctx_(std::move(c)) {}
  Context ctx_;
};

CancelableContext WithCancel(const Context& parent);
CancelableContext WithDeadline(const Context& parent,
                               std::chrono::steady_clock::time_point deadline);
CancelableContext WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

}  // namespace vireth::common::utils
