#pragma once

// The daemon's signal loop: stop signals end it, SIGQUIT writes the stacks of
// the process's threads to the log and keeps it waiting, and so does the end
// of the agent context (the agent stopped itself, say because osqueryd went
// away).

#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/logger.h"
#include "common/utils/clock.h"
#include "common/utils/context.h"
#include "common/utils/one_slot_queue.h"

namespace vireth::internal::cmd {

namespace utils = common::utils;
namespace logging = common::logging;

// The size of the SIGQUIT dump buffer; a longer dump is cut there.
inline constexpr size_t kDumpBufferSize = 1048576;

inline constexpr std::string_view kDumpStartMarker =
    "=== SIGQUIT: stacks of the agent's threads ===";
inline constexpr std::string_view kDumpEndMarker = "=== end of the stacks ===";

// The signals that the daemon waits for.
std::vector<int> DaemonSignals();

// Takes the subscribed signals (blocked in every thread) with sigwait on a
// task of its own and offers each to a one-slot queue; a signal that finds the
// slot full is dropped.
class SignalSource {
 public:
  explicit SignalSource(std::vector<int> signals);
  ~SignalSource();
  SignalSource(const SignalSource&) = delete;
  SignalSource& operator=(const SignalSource&) = delete;
  utils::OneSlotQueue<int>& queue() { return queue_; }

 private:
  utils::OneSlotQueue<int> queue_;
  std::jthread task_;
};

enum class LoopEnd {
  kStopSignal,   // SIGINT, SIGTERM or SIGHUP
  kContextDone,  // the agent context ended
};

// Fills the buffer with the stacks (the buffer's capacity is reused).
using StackDumper = std::function<void(std::string& buffer)>;

// Takes one signal at a time until a stop signal arrives or `agent_ctx` ends.
LoopEnd RunSignalLoop(utils::OneSlotQueue<int>& signals, const utils::Context& agent_ctx,
                      const logging::Logger& logger, std::string& dump_buffer,
                      const StackDumper& dump);

// The random wait before the process ends: at least 60 s and under 300 s,
// multiplied by `scale` (1 in production; a test setting lowers it).
utils::Duration ExitWait(const utils::Clock& clock, double scale);

// Logs "wait before exiting the agent" and sleeps the exit wait on `clock`.
void WaitBeforeExit(const logging::Logger& logger, utils::Clock& clock, double scale);

}  // namespace vireth::internal::cmd
