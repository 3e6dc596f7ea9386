/*
 * Implements the logging half of the fault guard. LogPanicAndWait writes one error entry holding
 * the stack from StackDump and the fault text from DescribeFault. It then draws a wait between
 * kPanicWaitMin and kPanicWaitMax and sleeps it on the chosen clock, and the guard raises the
 * fault again afterwards.
 */
#include "common/utils/panic_guard.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "common/utils/jitter.h"

namespace vireth::common::utils {

// At most 64 frames are read. The loop stops adding lines once the limit is reached, but the last
// line can overshoot it, so the text is cut afterwards: with limit 10 and a 40-byte first line,
// that one line is added and then cut to 10 bytes.
std::string StackDump(size_t limit) {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  char** symbols = backtrace_symbols(frames, n);
  for (int i = 0; i < n && out.size() < limit; ++i) {
    // If backtrace_symbols fails, each frame prints as "?" and the frame count still sets the
    // number of lines.
    out += symbols != nullptr ? symbols[i] : "?";
    out += '\n';
  }
  std::free(symbols);
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::string DescribeFault(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // For a fault that is not a std::exception, the type comes from the C++ ABI. When demangling
    // fails (status not 0), the mangled name is used instead.
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "unknown fault";
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
    return std::string("exception of type ") + (status == 0 && name ? name.get() : type->name());
  }
}

void LogPanicAndWait(const logging::Logger& logger, const std::exception_ptr& fault,
                     const PanicGuardOptions& options) {
  Clock& clock = options.clock != nullptr ? *options.clock : Clock::System();
  logger.Error("panic error details", {logging::String("stacktrace", StackDump()),
                                       logging::String("recover", DescribeFault(fault))});
  // An injected generator makes the drawn wait reproducible; without one, the overload taking the
  // clock draws it.
  const Duration wait = options.rng != nullptr
                            ? GetOneTimeSleepWithJitter(kPanicWaitMin, kPanicWaitMax, *options.rng)
                            : GetOneTimeSleepWithJitter(kPanicWaitMin, kPanicWaitMax, clock);
  logger.Error("wait to panic and restart the agent", {logging::Dur("jitter_sleep", wait)});
  // The sleep is tied to the background context rather than to any caller's context.
  clock.Sleep(Context::Background(), wait);
}

}  // namespace vireth::common::utils
