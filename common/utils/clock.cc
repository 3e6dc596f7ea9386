/*
 * Runs timers from a shared queue ordered by due time, then sequence number, and both clocks use
 * that queue. The system clock drains it on one background thread by real steady time; the fake
 * clock drains it only inside Advance, on the caller's thread. Each callback is an entry shared by
 * the queue and its timer handle, and one queue mutex guards both. A condition variable on the
 * queue wakes the loop, blocked stoppers and WaitForTimers. Sleep is built on AfterFunc and the
 * context's done callback. The ticker re-arms one timer per tick and uses a generation count, so
 * callbacks of a stopped or reset ticker do nothing.
 */
#include "common/utils/clock.h"

#include <cstdlib>
#include <map>
#include <thread>

namespace vireth::common::utils {

namespace {

// One scheduled callback, shared by the clock's queue and the Timer handle.
struct Entry {
  // An entry goes from pending to running to done, or from pending to stopped, and only under the
  // queue mutex.
  enum class State { kPending, kRunning, kDone, kStopped };
  SteadyTime due;
  // Breaks ties between entries with the same due time, so they run in the order added and none
  // overwrites another in the map.
  uint64_t seq = 0;
  std::function<void()> fn;
  State state = State::kPending;
  // The thread running fn, so a Stop called from inside the callback does not wait for itself.
  std::thread::id runner;
};

// Queue logic common to both clocks: pending entries ordered by (due, seq).
struct TimerQueue {
  std::mutex mu;  // guards everything below
  std::condition_variable changed;
  std::map<std::pair<SteadyTime, uint64_t>, std::shared_ptr<Entry>> pending;
  uint64_t next_seq = 0;

  // The sequence number is taken under the lock so keys stay unique across threads; the notify
  // wakes the system loop in case the new entry is due before the one it is sleeping for.
  std::shared_ptr<Entry> Add(SteadyTime due, std::function<void()> fn) {
    auto e = std::make_shared<Entry>();
    e->due = due;
    e->fn = std::move(fn);
    std::lock_guard<std::mutex> lock(mu);
    e->seq = next_seq++;
    pending[{e->due, e->seq}] = e;
    changed.notify_all();
    return e;
  }

  // True only when the entry was still pending. For a running entry, a stop from another thread
  // blocks until the callback has returned, so its captures are no longer in use after Stop. From
  // the callback's own thread it returns at once, since a wait there would never end.
  bool Stop(const std::shared_ptr<Entry>& e) {
    std::unique_lock<std::mutex> lock(mu);
    if (e->state == Entry::State::kPending) {
      pending.erase({e->due, e->seq});
      e->state = Entry::State::kStopped;
      // Releases the callback and its captures now rather than when the last handle goes.
      e->fn = nullptr;
      changed.notify_all();
      return true;
    }
    if (e->state == Entry::State::kRunning && e->runner != std::this_thread::get_id()) {
      changed.wait(lock, [&] { return e->state != Entry::State::kRunning; });
    }
    return false;
  }

  // Runs `e`, which the caller has taken out of `pending`, with `lock` held on
  // entry and exit.
  void Run(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Entry>& e) {
    e->state = Entry::State::kRunning;
    e->runner = std::this_thread::get_id();
    // Moved out so the callback's captures are released by this thread when fn is reset, not
    // whenever the entry is freed.
    auto fn = std::move(e->fn);
    // Unlocked while fn runs, because a callback may add or stop timers, and those take this same
    // mutex.
    lock.unlock();
    fn();
    fn = nullptr;  // release captures outside the lock
    lock.lock();
    e->state = Entry::State::kDone;
    changed.notify_all();
  }
};

// The handle AfterFunc returns; it holds the queue by shared pointer, so Stop still works after
// the clock is gone, and destroying the handle stops the entry.
class QueueTimer : public Timer {
 public:
  QueueTimer(std::shared_ptr<TimerQueue> q, std::shared_ptr<Entry> e)
      : q_(std::move(q)), e_(std::move(e)) {}
  ~QueueTimer() override { Stop(); }
  bool Stop() override { return q_->Stop(e_); }

 private:
  std::shared_ptr<TimerQueue> q_;
  std::shared_ptr<Entry> e_;
};

}  // namespace

// A done context returns false at once and a non-positive duration returns true at once. Otherwise
// the timer and the done callback each set a flag in shared state and wake the waiter. The state
// is shared so that a callback arriving late still finds it. On return the lock is released before
// the timer handle is destroyed and stopped, so a running callback can still take the lock and
// finish.
bool Clock::Sleep(const Context& ctx, Duration d) {
  if (ctx.Done()) return false;
  if (d <= Duration::zero()) return true;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
    bool done = false;
  };
  auto s = std::make_shared<State>();
  auto timer = AfterFunc(d, [s] {
    std::lock_guard<std::mutex> lock(s->mu);
    s->fired = true;
    s->cv.notify_all();
  });
  Subscription sub = ctx.OnDone([s] {
    std::lock_guard<std::mutex> lock(s->mu);
    s->done = true;
    s->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(s->mu);
  s->cv.wait(lock, [&] { return s->fired || s->done; });
  return s->fired;
}

Clock& Clock::System() {
  // Never destroyed: tasks may still read time while the process exits.
  static SystemClock* clock = new SystemClock();
  return *clock;
}

struct SystemClock::Impl {
  std::shared_ptr<TimerQueue> queue = std::make_shared<TimerQueue>();
  bool stopping = false;  // guarded by queue->mu
  std::thread thread;

  // Waits while the queue is empty, sleeps until the earliest due time, and otherwise runs the
  // earliest entry on this thread; each wait goes back to the top because an Add or Stop may have
  // changed which entry is first.
  void Loop() {
    std::unique_lock<std::mutex> lock(queue->mu);
    while (!stopping) {
      if (queue->pending.empty()) {
        queue->changed.wait(lock);
        continue;
      }
      auto it = queue->pending.begin();
      auto due = it->first.first;
      if (std::chrono::steady_clock::now() < due) {
        queue->changed.wait_until(lock, due);
        continue;
      }
      auto e = it->second;
      queue->pending.erase(it);
      queue->Run(lock, e);
    }
  }
};

SystemClock::SystemClock() : impl_(std::make_shared<Impl>()) {
  // The thread holds its own reference to Impl, so the loop's state lives as long as the thread
  // does.
  impl_->thread = std::thread([impl = impl_] { impl->Loop(); });
}

// Sets stopping under the queue mutex so the loop cannot miss the wake between its check and its
// wait; join also waits for a callback in progress.
SystemClock::~SystemClock() {
  {
    std::lock_guard<std::mutex> lock(impl_->queue->mu);
    impl_->stopping = true;
    impl_->queue->changed.notify_all();
  }
  impl_->thread.join();
}

std::unique_ptr<Timer> SystemClock::AfterFunc(Duration delay, std::function<void()> fn) {
  // Due times are absolute on steady_clock, so a negative delay gives a time already passed, which
  // the loop runs at once.
  auto e = impl_->queue->Add(std::chrono::steady_clock::now() + delay, std::move(fn));
  return std::make_unique<QueueTimer>(impl_->queue, std::move(e));
}

struct FakeClock::Impl {
  std::shared_ptr<TimerQueue> queue = std::make_shared<TimerQueue>();
  WallTime wall_start;
  SteadyTime steady_start = SteadyTime(std::chrono::hours(24));
  // Now and SteadyNow both derive from this one offset, so wall and steady time move together.
  Duration elapsed{0};    // guarded by queue->mu
  std::mutex advance_mu;  // one Advance at a time
};

FakeClock::FakeClock()
    : FakeClock(WallTime(std::chrono::seconds(1767225600))) {}  // 2026-01-01T00:00:00Z

FakeClock::FakeClock(WallTime start) : impl_(std::make_shared<Impl>()) {
  impl_->wall_start = start;
}

FakeClock::~FakeClock() = default;

WallTime FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(impl_->queue->mu);
  return impl_->wall_start + std::chrono::duration_cast<WallTime::duration>(impl_->elapsed);
}

SteadyTime FakeClock::SteadyNow() const {
  std::lock_guard<std::mutex> lock(impl_->queue->mu);
  return impl_->steady_start + impl_->elapsed;
}

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration delay, std::function<void()> fn) {
  SteadyTime due;
  {
    std::lock_guard<std::mutex> lock(impl_->queue->mu);
    // A negative delay is clamped to the current time, so the timer runs at the next Advance, even
    // Advance(0).
    due = impl_->steady_start + impl_->elapsed + std::max(delay, Duration::zero());
  }
  auto e = impl_->queue->Add(due, std::move(fn));
  return std::make_unique<QueueTimer>(impl_->queue, std::move(e));
}

// Runs due entries one at a time, setting elapsed to each one's due time first, so a callback
// reading the clock sees that time. A timer added by a callback and due before the target runs in
// the same advance. Example: timers at 1 s and 2 s with Advance(5 s) run at elapsed 1 s and then 2
// s, and elapsed ends at 5 s.
void FakeClock::Advance(Duration d) {
  // Held for the whole advance so two advancing threads cannot interleave their targets, since the
  // queue mutex is let go during each callback.
  std::lock_guard<std::mutex> advancing(impl_->advance_mu);
  auto& q = *impl_->queue;
  std::unique_lock<std::mutex> lock(q.mu);
  const SteadyTime target = impl_->steady_start + impl_->elapsed + d;
  while (!q.pending.empty() && q.pending.begin()->first.first <= target) {
    auto it = q.pending.begin();
    auto e = it->second;
    q.pending.erase(it);
    // max keeps the clock from ever moving back.
    impl_->elapsed = std::max(impl_->elapsed, e->due - impl_->steady_start);
    q.Run(lock, e);
  }
  // Ends exactly at the target, even when no timer fell due.
  impl_->elapsed = target - impl_->steady_start;
  q.changed.notify_all();
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard<std::mutex> lock(impl_->queue->mu);
  return impl_->queue->pending.size();
}

// The timeout is in real time; the predicate is checked again on each notify from Add, Stop, Run
// or Advance.
bool FakeClock::WaitForTimers(size_t n, std::chrono::milliseconds timeout) const {
  auto& q = *impl_->queue;
  std::unique_lock<std::mutex> lock(q.mu);
  return q.changed.wait_for(lock, timeout, [&] { return q.pending.size() >= n; });
}

// The first tick is armed one period out, under mu_ because Fire reads the same fields and could
// run on another clock's thread before the constructor returns.
Ticker::Ticker(Clock& clock, Duration period)
    : clock_(clock), period_(period), waiters_(std::make_shared<detail::CallbackList>()) {
  if (period <= Duration::zero()) std::abort();  // a non-positive period is a bug
  std::lock_guard<std::mutex> lock(mu_);
  Arm();
}

Ticker::~Ticker() { Stop(); }

void Ticker::Arm() {
  // The callback carries the generation it was armed with; Reset and Stop bump generation_, so a
  // callback already on its way finds a mismatch and does nothing.
  uint64_t gen = generation_;
  timer_ = clock_.AfterFunc(period_, [this, gen] { Fire(gen); });
}

// Sets the one pending flag, so ticks that no one consumes merge into one, and arms the next tick
// before waking waiters. Example: a 10 s ticker advanced 35 s fires at 10, 20 and 30 s and leaves
// pending true once.
void Ticker::Fire(uint64_t generation) {
  std::unique_ptr<Timer> old;
  std::shared_ptr<detail::CallbackList> waiters;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_ || generation != generation_) return;
    pending_ = true;
    old = std::move(timer_);  // the timer now running; released outside the lock
    Arm();
    waiters = waiters_;
  }
  // From here on `this` is not touched: Stop() may already be returning.
  old.reset();
  // waiters is a local copy of the shared list, so it remains valid even if the ticker is
  // destroyed once the lock is released.
  waiters->NotifyAll();
}

// Loops because another reader may take the tick between the wake and TryConsume; with one source,
// any nonzero WaitAny result means the context ended.
bool Ticker::Wait(const Context& ctx) {
  while (true) {
    if (WaitAny(ctx, {this}) != 0) return false;
    if (TryConsume()) return true;
  }
}

bool Ticker::TryConsume() {
  std::lock_guard<std::mutex> lock(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

// Bumps the generation and re-arms from now, so the next tick comes a full new period later. The
// old timer is stopped only after mu_ is released, because Stop may wait for a running Fire that
// needs mu_.
void Ticker::Reset(Duration period) {
  if (period <= Duration::zero()) std::abort();
  std::unique_ptr<Timer> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++generation_;
    period_ = period;
    pending_ = false;
    stopped_ = false;
    old = std::move(timer_);
    Arm();
  }
  old.reset();
}

// Also takes timer_, so no timer of this ticker stays pending; it is destroyed outside mu_ for the
// same reason as in Reset.
void Ticker::Stop() {
  std::unique_ptr<Timer> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    ++generation_;
    old = std::move(timer_);
  }
  old.reset();
}

bool Ticker::Ready() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_;
}

Subscription Ticker::Subscribe(std::function<void()> wake) {
  return waiters_->Add(std::move(wake));
}

}  // namespace vireth::common::utils
