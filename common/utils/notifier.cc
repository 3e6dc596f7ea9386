/*
 * Callback lists fan a wake-up out to their subscribers, and a Subscription removes its callback
 * when reset. NotifyAll copies the callbacks under the lock and runs them outside it. Remove waits
 * for a running round to end, except when it is called from inside that round. WaitAny subscribes
 * one shared wake to each source and to the context, then rechecks Ready in order after every
 * wake. Event is a flag built on one such list.
 */
#include "common/utils/notifier.h"

#include <vector>

#include "common/utils/context.h"

namespace vireth::common::utils {

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Reset();
    list_ = std::move(other.list_);
    // Zeroing other's id makes its later Reset do nothing.
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void Subscription::Reset() {
  if (id_ == 0) return;
  // If the list is already gone there is nothing to remove.
  if (auto list = list_.lock()) list->Remove(id_);
  id_ = 0;
  list_.reset();
}

namespace detail {

Subscription CallbackList::Add(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t id = next_id_++;
  callbacks_[id] = std::make_shared<std::function<void()>>(std::move(fn));
  // The subscription holds the list weakly, so it does not keep the list alive.
  return Subscription(weak_from_this(), id);
}

void CallbackList::NotifyAll() {
  // The owner may drop the list as soon as its last waiter is gone.
  auto self = shared_from_this();
  std::vector<std::shared_ptr<std::function<void()>>> fns;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // One notifier at a time keeps Remove's wait simple.
    idle_.wait(lock, [&] { return running_ == 0 || runner_ == std::this_thread::get_id(); });
    // The copies are shared pointers, so each callback stays alive even if it is removed during
    // the round.
    for (auto& [id, fn] : callbacks_) fns.push_back(fn);
    ++running_;
    runner_ = std::this_thread::get_id();
  }
  for (auto& fn : fns) {
    // A callback removed by an earlier one in this round must not run.
    bool still_there = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& [id, f] : callbacks_) {
        // Matching is by pointer identity, since ids were not copied into fns.
        if (f == fn) {
          still_there = true;
          break;
        }
      }
    }
    if (still_there) (*fn)();
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (--running_ == 0) runner_ = std::thread::id();
  idle_.notify_all();
}

void CallbackList::Remove(uint64_t id) {
  std::unique_lock<std::mutex> lock(mu_);
  callbacks_.erase(id);
  // A Remove on the notifying thread returns at once, because waiting for running_ to drop would
  // block on its own round.
  if (runner_ == std::this_thread::get_id()) return;  // removed from inside a callback
  idle_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace detail

int WaitAny(const Context& ctx, std::initializer_list<Waitable*> sources) {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t generation = 0;
  auto wake = [&] {
    std::lock_guard<std::mutex> lock(mu);
    ++generation;
    cv.notify_all();
  };
  std::vector<Subscription> subs;
  subs.reserve(sources.size() + 1);
  for (Waitable* w : sources) subs.push_back(w->Subscribe(wake));
  subs.push_back(ctx.OnDone(wake));
  while (true) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(mu);
      // generation is read before the Ready checks, so a wake arriving between the checks and the
      // wait still changes it and is not missed.
      seen = generation;
    }
    int i = 0;
    for (Waitable* w : sources) {
      // When several sources are ready, the lowest index is returned.
      if (w->Ready()) return i;
      ++i;
    }
    if (ctx.Done()) return -1;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return generation != seen; });
  }
}

Event::Event() : waiters_(std::make_shared<detail::CallbackList>()) {}

void Event::Set() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
  }
  waiters_->NotifyAll();
}

void Event::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  set_ = false;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> lock(mu_);
  return set_;
}

// 0 means the event was the ready source; -1 means the context finished first.
bool Event::Wait(const Context& ctx) { return WaitAny(ctx, {this}) == 0; }

Subscription Event::Subscribe(std::function<void()> wake) { return waiters_->Add(std::move(wake)); }

}  // namespace vireth::common::utils
