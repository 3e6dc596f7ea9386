#pragma once

// A queue of one slot: producers offer without waiting (a full slot drops the
// offer), a consumer waits for the item or for its context to end.

#include <memory>
#include <mutex>
#include <optional>

#include "common/utils/context.h"
#include "common/utils/notifier.h"

namespace vireth::common::utils {

template <typename T>
class OneSlotQueue : public Waitable {
 public:
  OneSlotQueue() : waiters_(std::make_shared<detail::CallbackList>()) {}

  // Puts `v` in the slot when it is free; false when it was full.
  bool TryPush(T v) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (slot_) return false;
      slot_ = std::move(v);
    }
    waiters_->NotifyAll();
    return true;
  }

  std::optional<T> TryPop() {
    std::lock_guard<std::mutex> lock(mu_);
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    return v;
  }

  // Waits for the item; empty when ctx ended first.
  std::optional<T> Pop(const Context& ctx) {
    while (WaitAny(ctx, {this}) == 0) {
      if (auto v = TryPop()) return v;
    }
    return std::nullopt;
  }

  bool Ready() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return slot_.has_value();
  }
  Subscription Subscribe(std::function<void()> wake) override {
    return waiters_->Add(std::move(wake));
  }

 private:
  mutable std::mutex mu_;  // guards slot_
  std::optional<T> slot_;
  std::shared_ptr<detail::CallbackList> waiters_;
};

}  // namespace vireth::common::utils
