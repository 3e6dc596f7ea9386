#include "common/osquery/tableplugins/plugins/pvxmonitor/pvx_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace vireth::common::osquery::tableplugins::plugins::pvxmonitor {

namespace {

// The process-wide callback slot. Library threads read it with one atomic
// load and no lock. A replaced callback is never freed, because a library
// thread may still be running it; RunWithLog is called about once per
// process, so the retired ones stay few.
std::atomic<const PvxLogCallback*> g_callback_slot{nullptr};

void StoreCallback(PvxLogCallback callback) {
  static std::mutex* retired_mu = new std::mutex;  // guards retired
  static auto* retired = new std::vector<std::unique_ptr<const PvxLogCallback>>;
  const PvxLogCallback* fresh = callback ? new PvxLogCallback(std::move(callback)) : nullptr;
  std::lock_guard<std::mutex> lock(*retired_mu);
  if (fresh != nullptr) retired->emplace_back(fresh);
  g_callback_slot.store(fresh, std::memory_order_release);
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using MallocBuffer = std::unique_ptr<char, FreeDeleter>;

// A NUL-terminated copy of `text` from malloc; the library reads it up to
// the first NUL.
utils::Result<MallocBuffer> CopySettings(std::string_view text) {
  MallocBuffer copy(static_cast<char*>(std::malloc(text.size() + 1)));
  if (!copy) {
    return utils::Error(fmt::format("cannot allocate memory buffer with size {}", text.size() + 1));
  }
  std::memcpy(copy.get(), text.data(), text.size());
  copy.get()[text.size()] = '\0';
  return copy;
}

}  // namespace

PvxNativeApi LinkedPvxLibrary() { return PvxNativeApi{&::Run, &::RunWithLog, &::Stop, &::GetData}; }

utils::Status PvxMonitor::Run(std::string_view settings) const {
  auto copy = CopySettings(settings);
  if (!copy.ok()) return copy.error();
  int32_t rc = api_.run(copy->get());
  if (rc != 0) return utils::Error(fmt::format("the call to Run() failed with error code: {}", rc));
  return utils::Ok();
}

utils::Status PvxMonitor::RunWithLog(std::string_view settings, PvxLogCallback callback) const {
  StoreCallback(std::move(callback));
  auto copy = CopySettings(settings);
  if (!copy.ok()) return copy.error();
  int32_t rc = api_.run_with_log(copy->get(), &PvxLogCallbackExport);
  if (rc != 0) {
    return utils::Error(fmt::format("the call to RunWithLog() failed with error code: {}", rc));
  }
  return utils::Ok();
}

utils::Status PvxMonitor::Stop() const {
  int32_t rc = api_.stop();
  if (rc != 0)
    return utils::Error(fmt::format("the call to Stop() failed with error code: {}", rc));
  return utils::Ok();
}

utils::Result<std::optional<std::string>> PvxMonitor::GetData(PvxMonitorRecordType type) const {
  const auto record_type = static_cast<int32_t>(type);
  uint64_t size = 0;
  int32_t rc = api_.get_data(record_type, nullptr, 0, &size);
  if (rc == 1) return std::optional<std::string>();
  if (rc != 0) {
    return utils::Error(fmt::format("the call to GetData() failed with error code {}", rc));
  }
  const uint64_t requested = size;
  // malloc(0) may answer null; a one-byte buffer keeps the pointer valid.
  MallocBuffer buffer(static_cast<char*>(std::malloc(requested == 0 ? 1 : requested)));
  if (!buffer) {
    return utils::Error(fmt::format("cannot allocate memory buffer with size {}", requested));
  }
  rc = api_.get_data(record_type, buffer.get(), requested, &size);
  if (rc != 0) {
    return utils::Error(fmt::format(
        "the call to GetData() for buffer size {} failed with error code {}", size, rc));
  }
  // Never more than the buffer holds, even if the data grew between the calls.
  const uint64_t n = std::min(size, requested);
  return std::optional<std::string>(std::string(buffer.get(), n));
}

std::shared_ptr<Monitor> NewPvxMonitorLinux() {
  return std::make_shared<PvxMonitorLinux>(std::make_shared<const PvxMonitor>());
}

}  // namespace vireth::common::osquery::tableplugins::plugins::pvxmonitor

extern "C" void PvxLogCallbackExport(int32_t level, const char* text, int32_t length) {
  PvxLogCallbackSink(level, text, length);
}

extern "C" void PvxLogCallbackSink(int32_t level, const char* text, int32_t length) {
  namespace pvx = vireth::common::osquery::tableplugins::plugins::pvxmonitor;
  const pvx::PvxLogCallback* callback = pvx::g_callback_slot.load(std::memory_order_acquire);
  if (callback == nullptr || length <= 1 || text == nullptr) return;
  // The length counts the terminating NUL; the bytes are copied so the
  // library may reuse its buffer once the call returns.
  try {
    std::string line(text, static_cast<size_t>(length - 1));
    (*callback)(static_cast<int64_t>(level), line);
  } catch (...) {
    // Nothing may unwind into the library's frames; the line is lost.
  }
}
