#pragma once

// The fault guard of long-running tasks and osqueryd callbacks. A fault (an
// exception escaping the guarded body) is logged with the stack, delayed by a
// random 60 to 300 seconds and then raised again, so that, unless an outer
// guard catches it, it ends the process and the agent is started anew. The
// guard never swallows a fault.

#include <cxxabi.h>

#include <exception>
#include <string>
#include <utility>

#include "common/logging/logger.h"
#include "common/utils/clock.h"
#include "common/utils/rng.h"

namespace vireth::common::utils {

struct PanicGuardOptions {
  // The clock that the wait sleeps on; the system clock when null.
  Clock* clock = nullptr;
  // The generator of the wait; when null, a fresh one seeded from the clock's
  // time.
  Rng* rng = nullptr;
};

inline constexpr Duration kPanicWaitMin = std::chrono::seconds(60);
inline constexpr Duration kPanicWaitMax = std::chrono::seconds(300);
inline constexpr size_t kPanicStackLimit = 4096;

// Logs "panic error details" (fields "stacktrace" and "recover") and "wait to
// panic and restart the agent" (field "jitter_sleep"), then sleeps the drawn
// time. The caller raises the fault again afterwards.
void LogPanicAndWait(const logging::Logger& logger, const std::exception_ptr& fault,
                     const PanicGuardOptions& options);

// The text of a caught fault: what() of a standard exception, else its type.
std::string DescribeFault(const std::exception_ptr& fault);

// A text dump of the current task's stack, at most `limit` bytes.
std::string StackDump(size_t limit = kPanicStackLimit);

// Runs `body` and returns what it returns. A fault escaping it is logged,
// delayed and raised again unchanged.
template <typename F>
decltype(auto) RecoverAndLogPanic(const logging::Logger& logger, F&& body,
                                  const PanicGuardOptions& options = {}) {
  try {
    return std::forward<F>(body)();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation is no fault
  } catch (...) {
    LogPanicAndWait(logger, std::current_exception(), options);
    throw;
  }
}

}  // namespace vireth::common::utils
