/*
 * Turns the daemon's signals into loop decisions. SignalSource blocks the chosen signals and waits
 * for them on its own thread, handing each to a one-slot queue. RunSignalLoop consumes that queue
 * together with the agent context. It returns on a stop signal or when the context ends, and it
 * logs a stack dump on every SIGQUIT. ExitWait and WaitBeforeExit compute and sleep a jittered
 * delay before the process ends. The source must be built, and the queue kept alive, while the
 * loop reads it.
 */
#include "internal/cmd/signal_loop.h"

#include <pthread.h>

#include <cmath>

#include "common/utils/jitter.h"

namespace vireth::internal::cmd {

using logging::String;

namespace {

// Used only for the "signal" log field. Any other number is logged as "signal N".
std::string Describe(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace

std::vector<int> DaemonSignals() { return {SIGINT, SIGTERM, SIGQUIT, SIGHUP}; }

SignalSource::SignalSource(std::vector<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  // The caller's thread must have them blocked too (see BlockDaemonSignals);
  // blocking here again keeps this task's own mask right in any case.
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The lambda captures this, so the thread uses queue_. The destructor joins the thread before
  // queue_ can be destroyed.
  task_ = std::jthread([this, set](std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), "vrk-signals");
    while (!stop.stop_requested()) {
      // A 100 ms timeout lets the thread notice a stop request. A plain sigwait would block until
      // a signal came.
      timespec wait{0, 100 * 1000 * 1000};
      // sigtimedwait returns -1 on timeout or interruption, so only real signal numbers are
      // queued.
      const int sig = ::sigtimedwait(&set, nullptr, &wait);
      if (sig > 0) (void)queue_.TryPush(sig);
    }
  });
}

SignalSource::~SignalSource() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

LoopEnd RunSignalLoop(utils::OneSlotQueue<int>& signals, const utils::Context& agent_ctx,
                      const logging::Logger& logger, std::string& dump_buffer,
                      const StackDumper& dump) {
  while (true) {
    // A non-zero result is taken as the end of agent_ctx.
    const int ready = utils::WaitAny(agent_ctx, {&signals});
    if (ready != 0) {
      logger.Info("the agent context ended, stopping the VRK agent");
      return LoopEnd::kContextDone;
    }
    auto sig = signals.TryPop();
    // An empty pop just waits again.
    if (!sig) continue;
    const auto field = String("signal", Describe(*sig));
    switch (*sig) {
      case SIGINT:
        logger.Info("received an OS interrupt", {field});
        // SIGINT logs the interrupt line and then the same stop line as SIGTERM.
        logger.Info("received a SIGTERM signal, stopping the VRK agent", {field});
        return LoopEnd::kStopSignal;
      case SIGTERM:
        logger.Info("received a SIGTERM signal, stopping the VRK agent", {field});
        return LoopEnd::kStopSignal;
      case SIGHUP:
        logger.Info("received a SIGHUP signal, stopping the VRK agent", {field});
        return LoopEnd::kStopSignal;
      case SIGQUIT: {
        logger.Info("received a Quit signal", {field});
        // The dumper reuses dump_buffer's capacity. The 128 spare bytes cover both markers and the
        // newlines.
        dump(dump_buffer);
        std::string message;
        message.reserve(dump_buffer.size() + 128);
        message += kDumpStartMarker;
        message += "\n";
        message += dump_buffer;
        // The end marker always starts a new line. An empty dump already ends in the newline after
        // the start marker, so no extra one is added.
        if (!message.empty() && message.back() != '\n') message += "\n";
        message += kDumpEndMarker;
        logger.Info(message);
        // SIGQUIT only leaves the switch, and the loop then waits for the next signal.
        break;
      }
      default:
        break;
    }
  }
}

utils::Duration ExitWait(const utils::Clock& clock, double scale) {
  const auto d =
      utils::GetOneTimeSleepWithJitter(std::chrono::seconds(60), std::chrono::seconds(300), clock);
  // Only a scale in [0, 1) applies, so it can shrink the wait but never lengthen it. For example,
  // 120 s at scale 0.001 gives 120 ms, and scale 0 gives zero.
  if (scale >= 1 || scale < 0 || std::isnan(scale)) return d;
  return utils::Duration(static_cast<int64_t>(static_cast<double>(d.count()) * scale));
}

void WaitBeforeExit(const logging::Logger& logger, utils::Clock& clock, double scale) {
  const auto wait = ExitWait(clock, scale);
  logger.Info("wait before exiting the agent", {logging::Dur("jitter_sleep", wait)});
  // The sleep uses the background context, so it does not depend on the agent context having
  // ended.
  clock.Sleep(utils::Context::Background(), wait);
}

}  // namespace vireth::internal::cmd
