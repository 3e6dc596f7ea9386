/*
 * Implements cancellation contexts in which every Context shares one ContextState holding its
 * clock, its optional deadline, the first error it ended with and a list of callbacks. MakeChild
 * links a child to its parent through the parent's OnDone list and, when a deadline applies,
 * through a timer on the parent's clock. Both paths end in ContextState::Cancel, which records
 * only the first error and then notifies the callbacks. Those callbacks hold only weak references,
 * and the child's state owns both its subscription and its timer, so dropping a child releases
 * them. Wait and OnDone are built on the same callback list.
 */
#include "common/utils/context.h"

#include <condition_variable>
#include <mutex>

#include "common/utils/clock.h"

namespace vireth::common::utils {

Error CanceledError() {
  return Error::WithPayload("context canceled", ContextError{ContextError::Kind::kCanceled});
}

Error DeadlineExceededError() {
  return Error::WithPayload("context deadline exceeded",
                            ContextError{ContextError::Kind::kDeadlineExceeded});
}

bool IsContextError(const Error& e) { return e.Find<ContextError>() != nullptr; }

namespace detail {

// State shared by every copy of one Context; copies see the same error and deadline.
struct ContextState {
  explicit ContextState(Clock* c) : clock(c), callbacks(std::make_shared<CallbackList>()) {}

  Clock* clock;
  // Written only in MakeChild, before the Context is handed out, and never changed afterwards. It
  // is empty for Background contexts.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  mutable std::mutex mu;  // guards err
  std::optional<Error> err;

  std::shared_ptr<CallbackList> callbacks;
  // Keeps the link to the parent and the deadline timer for as long as this
  // context lives; both are released once it is done.
  Subscription parent_link;
  // Set only when a deadline applies and the context was not already done when it was created.
  std::unique_ptr<Timer> timer;

  bool IsDone() const {
    std::lock_guard<std::mutex> lock(mu);
    return err.has_value();
  }

  std::optional<Error> GetErr() const {
    std::lock_guard<std::mutex> lock(mu);
    return err;
  }

  // The first caller wins. Later calls, such as a deadline firing after a manual cancel, keep the
  // recorded error and notify no one. Callbacks run after the lock is released, and a child's link
  // callback reads this context's error through GetErr, which takes the same mutex.
  void Cancel(Error e) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = std::move(e);
    }
    callbacks->NotifyAll();
  }
};

// Gives code in this file access to Context's private constructor and state without making either
// public.
struct ContextAccess {
  static Context Make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
  static const std::shared_ptr<ContextState>& State(const Context& c) { return c.state_; }
};

}  // namespace detail

Context Context::Background() { return Background(Clock::System()); }

Context Context::Background(Clock& clock) {
  return Context(std::make_shared<detail::ContextState>(&clock));
}

bool Context::Done() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

// Read without the lock because it is only written before the Context exists for callers.
std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  return state_->deadline;
}

Clock& Context::clock() const { return *state_->clock; }

Subscription Context::OnDone(std::function<void()> fn) const {
  // Register first, then check, so a cancellation in between is not missed;
  // the flag keeps `fn` to one run.
  auto once = std::make_shared<std::once_flag>();
  auto wrapped = [once, fn] { std::call_once(*once, fn); };
  Subscription sub = state_->callbacks->Add(wrapped);
  if (Done()) {
    wrapped();
  }
  return sub;
}

// Blocks on a local condition variable that an OnDone callback signals. When the context is
// already done, the callback runs at once on this thread, so done is true before the wait starts.
// sub keeps the callback registered until return, after which the captured locals are gone. A
// Background context has no way to be cancelled, so Wait on it never returns.
void Context::Wait() const {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Subscription sub = OnDone([&] {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done; });
}

// Children follow through their parent-link callbacks, which run inside this Cancel.
void CancelableContext::Cancel() const { ctx_.state_->Cancel(CanceledError()); }

namespace {

// The child gets its own state and the parent's clock. It stays connected to the parent only
// through a callback and, optionally, a timer.
Context MakeChild(const Context& parent,
                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto state = std::make_shared<detail::ContextState>(&parent.clock());
  auto pd = parent.Deadline();
  // The earlier deadline wins. For example, a parent at now+10s and a request for now+60s give
  // now+10s.
  if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  state->deadline = deadline;
  std::weak_ptr<detail::ContextState> weak = state;
  // Only weak links: a parent must not keep its finished children alive.
  std::weak_ptr<detail::ContextState> weak_parent = detail::ContextAccess::State(parent);
  // Copies the parent's own error into the child, so the child of an expired parent also reports
  // deadline exceeded. Canceled is used when the parent state is already gone. If the parent is
  // already done, OnDone runs this immediately, so the child is born done.
  state->parent_link = parent.OnDone([weak, weak_parent] {
    auto s = weak.lock();
    if (!s) return;
    auto p = weak_parent.lock();
    std::optional<Error> why = p ? p->GetErr() : std::nullopt;
    s->Cancel(why.value_or(CanceledError()));
  });
  if (deadline && !state->IsDone()) {
    // Time remaining on the parent's clock. For example, a deadline of now+10s arms a 10s timer.
    auto left = *deadline - parent.clock().SteadyNow();
    state->timer = parent.clock().AfterFunc(
        std::chrono::duration_cast<std::chrono::nanoseconds>(left), [weak] {
          if (auto s = weak.lock()) s->Cancel(DeadlineExceededError());
        });
  }
  return detail::ContextAccess::Make(state);
}

}  // namespace

CancelableContext WithCancel(const Context& parent) {
  return CancelableContext(MakeChild(parent, std::nullopt));
}

CancelableContext WithDeadline(const Context& parent,
                               std::chrono::steady_clock::time_point deadline) {
  return CancelableContext(MakeChild(parent, deadline));
}

// Converts the timeout into an absolute deadline on the parent's clock, so under a FakeClock it
// moves only with Advance.
CancelableContext WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, parent.clock().SteadyNow() + timeout);
}

}  // namespace vireth::common::utils
