#pragma once

// Wake-up callbacks shared by the waiting primitives (contexts, tickers,
// queues). A Subscription removes its callback when destroyed and, if the
// callback is running on another thread at that moment, waits for it to end,
// so a callback never touches a waiter that has already gone.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace vireth::common::utils {

namespace detail {
class CallbackList;
}

class Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<detail::CallbackList> list, uint64_t id)
      : list_(std::move(list)), id_(id) {}
  Subscription(Subscription&& other) noexcept { *this = std::move(other); }
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }

  // Removes the callback now (waiting for a run in progress on another thread).
  void Reset();

 private:
  std::weak_ptr<detail::CallbackList> list_;
  uint64_t id_ = 0;
};

namespace detail {

class CallbackList : public std::enable_shared_from_this<CallbackList> {
 public:
  Subscription Add(std::function<void()> fn);
  // Runs every callback; they stay registered.
  void NotifyAll();
  void Remove(uint64_t id);

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable idle_;
  std::map<uint64_t, std::shared_ptr<std::function<void()>>> callbacks_;
  uint64_t next_id_ = 1;
  int running_ = 0;
  std::thread::id runner_;
};

}  // namespace detail

// Something a task can wait for: a ticker's tick, a queue's item, an event.
class Waitable {
 public:
  virtual ~Waitable() = default;
  // True when waiting would return at once.
  virtual bool Ready() const = 0;
  // Calls `wake` whenever the waitable may have become ready.
  virtual Subscription Subscribe(std::function<void()> wake) = 0;
};

class Context;

// Waits until one of `sources` is ready or `ctx` is done. Returns the index of
// the first ready source, or -1 when the context ended first.
int WaitAny(const Context& ctx, std::initializer_list<Waitable*> sources);

// A level-triggered flag that tasks can wait for.
class Event : public Waitable {
 public:
  Event();
  void Set();
  void Clear();
  bool IsSet() const;
  // Waits until set or ctx is done; returns whether it is set.
  bool Wait(const Context& ctx);
  bool Ready() const override { return IsSet(); }
  Subscription Subscribe(std::function<void()> wake) override;

 private:
  mutable std::mutex mu_;  // guards set_
  bool set_ = false;
  std::shared_ptr<detail::CallbackList> waiters_;
};

}  // namespace vireth::common::utils
