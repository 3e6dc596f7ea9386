#pragma once

// The cache of one metadata record shared by the overlay and substrate
// clients: a stored record is fresh for 300 seconds on the injected clock and
// is never changed again; callers share it read-only. The lock is never held
// across a request.

#include <chrono>
#include <memory>
#include <mutex>

#include "common/utils/clock.h"

namespace vireth::common::env::instancemetadata {

inline constexpr std::chrono::seconds kMetadataCacheTtl{300};

template <typename T>
class MetadataCache {
 public:
  explicit MetadataCache(utils::Clock& clock) : clock_(clock) {}

  // The record while it is fresh; empty when it is stale or missing.
  std::shared_ptr<const T> Fresh() const {
    std::lock_guard<std::mutex> lock(mu_);
    if (record_ && clock_.SteadyNow() < expiry_) return record_;
    return nullptr;
  }

  // The last record stored, fresh or not.
  std::shared_ptr<const T> Current() const {
    std::lock_guard<std::mutex> lock(mu_);
    return record_;
  }

  void Store(T record) {
    auto stored = std::make_shared<const T>(std::move(record));
    std::lock_guard<std::mutex> lock(mu_);
    record_ = std::move(stored);
    expiry_ = clock_.SteadyNow() + kMetadataCacheTtl;
  }

 private:
  utils::Clock& clock_;
  mutable std::mutex mu_;  // guards record_ and expiry_
  std::shared_ptr<const T> record_;
  utils::SteadyTime expiry_{};
};

}  // namespace vireth::common::env::instancemetadata
