/*
 * Implements SyncPipe as a one-slot handoff under one mutex and condition variable. Write
 * publishes a view of the caller's bytes in pending_ and blocks until Read has copied all of them
 * out, or until the read end closes. Read waits for bytes or for either end to close.
 */
#include "common/compress/stream.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace vireth::common::compress {

using utils::Error;
using utils::Result;
using utils::Status;

Status SyncPipe::Write(std::string_view data) {
  std::unique_lock<std::mutex> lock(mu_);
  // A closed read end is checked before pending bytes, so a closed reader fails even while bytes
  // are waiting.
  if (write_closed_ || read_closed_) return Error(std::string(kClosedPipe));
  if (data.empty()) return utils::Ok();
  pending_ = data;
  cv_.notify_all();
  cv_.wait(lock, [&] { return pending_.empty() || read_closed_; });
  if (!pending_.empty()) {
    pending_ = {};
    return Error(std::string(kClosedPipe));
  }
  return utils::Ok();
}

void SyncPipe::CloseWrite(std::optional<Error> error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (write_closed_) return;
  write_closed_ = true;
  write_error_ = std::move(error);
  cv_.notify_all();
}

Result<size_t> SyncPipe::Read(char* buf, size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !pending_.empty() || write_closed_ || read_closed_; });
  if (read_closed_) return Error(std::string(kClosedPipe));
  if (!pending_.empty()) {
    size_t take = std::min(n, pending_.size());
    std::memcpy(buf, pending_.data(), take);
    pending_.remove_prefix(take);
    // Wakes the blocked writer only after the whole write is taken; a partial read leaves the
    // writer waiting.
    if (pending_.empty()) cv_.notify_all();
    return take;
  }
  if (write_error_) return *write_error_;
  return size_t{0};
}

void SyncPipe::CloseRead() {
  std::lock_guard<std::mutex> lock(mu_);
  read_closed_ = true;
  cv_.notify_all();
}

}  // namespace vireth::common::compress
