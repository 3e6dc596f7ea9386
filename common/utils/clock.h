#pragma once

// Time is injected. Production code takes a Clock&; tests pass a FakeClock
// that moves only when the test advances it, so no test sleeps for real to
// wait for a timer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/utils/context.h"
#include "common/utils/notifier.h"

namespace vireth::common::utils {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// A pending callback. Destroying the timer stops it.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents a pending callback from running; true when it had not run yet.
  // Waits for a callback running on another thread to finish.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual SteadyTime SteadyNow() const = 0;
  // Runs `fn` once, on a thread of the clock's, after `delay`. Callbacks must
  // be short: they share that thread.
  [[nodiscard]] virtual std::unique_ptr<Timer> AfterFunc(Duration delay,
                                                         std::function<void()> fn) = 0;

  // Blocks for `d` or until `ctx` ends; true when the whole time passed.
  bool Sleep(const Context& ctx, Duration d);

  // The process clock.
  static Clock& System();
};

class SystemClock : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A clock that moves only through Advance. Timers due within an advance run
// on the advancing thread, in order of their due time.
class FakeClock : public Clock {
 public:
  // Starts at a fixed, arbitrary wall time unless told otherwise.
  FakeClock();
  explicit FakeClock(WallTime start);
  ~FakeClock() override;

  WallTime Now() const override;
  SteadyTime SteadyNow() const override;
  std::unique_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) override;

  // Moves time forward by `d`, running every timer that falls due.
  void Advance(Duration d);
  // The number of timers (sleeps, tickers, deadlines) waiting to fire.
  size_t PendingTimers() const;
  // Blocks (in real time, up to `timeout`) until at least `n` timers wait;
  // lets a test know that a task reached its sleep before advancing.
  bool WaitForTimers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Ticks every period, like a Go ticker: at most one tick is kept for a slow
// reader, later ones are dropped.
class Ticker : public Waitable {
 public:
  // A period of zero or less is a bug.
  Ticker(Clock& clock, Duration period);
  ~Ticker() override;
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Waits for the next tick; false when ctx ended first.
  bool Wait(const Context& ctx);
  // Takes a pending tick, if any.
  bool TryConsume();
  // Restarts the ticker with a new period; a pending tick is dropped.
  void Reset(Duration period);
  void Stop();

  bool Ready() const override;
  Subscription Subscribe(std::function<void()> wake) override;

 private:
  void Arm();
  void Fire(uint64_t generation);

  Clock& clock_;
  mutable std::mutex mu_;  // guards everything below
  Duration period_;
  bool pending_ = false;
  bool stopped_ = false;
  uint64_t generation_ = 0;
  std::unique_ptr<Timer> timer_;
  std::shared_ptr<detail::CallbackList> waiters_;
};

}  // namespace vireth::common::utils
