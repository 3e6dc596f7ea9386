#pragma once

// A map from text keys to values that expire a fixed time after they were
// last stored. An expired value is never returned; Sweep removes them. Time
// is the injected clock's steady time. Safe for concurrent use.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/utils/clock.h"

namespace vireth::common::kelvra::auth {

template <typename V>
class ExpiringCache {
 public:
  ExpiringCache(utils::Clock& clock, utils::Duration lifetime)
      : clock_(clock), lifetime_(lifetime) {}

  // Stores `value` under `key`, replacing any entry; it lives for the
  // lifetime from now.
  void Set(const std::string& key, V value) {
    const utils::SteadyTime expiry = clock_.SteadyNow() + lifetime_;
    std::lock_guard<std::mutex> lock(mu_);
    entries_[key] = Entry{std::move(value), expiry};
  }

  // The value while it has not expired.
  std::optional<V> Get(const std::string& key) const {
    const utils::SteadyTime now = clock_.SteadyNow();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || now >= it->second.expiry) return std::nullopt;
    return it->second.value;
  }

  // Removes every expired entry.
  void Sweep() {
    const utils::SteadyTime now = clock_.SteadyNow();
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(entries_, [&](const auto& kv) { return now >= kv.second.expiry; });
  }

  // Entries held, expired ones not yet swept included.
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    V value;
    utils::SteadyTime expiry;
  };
  utils::Clock& clock_;
  const utils::Duration lifetime_;
  mutable std::mutex mu_;  // guards entries_
  std::map<std::string, Entry> entries_;
};

}  // namespace vireth::common::kelvra::auth
