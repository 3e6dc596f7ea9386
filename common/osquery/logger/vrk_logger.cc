/*
 * Builds the logger plugin. The constructor creates the shared batches, the intake that fills them
 * from the log callback, and three collector threads that share one cancelable child of the agent
 * context. The destructor cancels that context and joins the threads. LogFunc and Plugin hand out
 * callbacks that hold the intake by shared pointer rather than through this object.
 */
#include "common/osquery/logger/vrk_logger.h"

namespace vireth::common::osquery::logger {

// The initializers depend on declaration order: batches_ is declared before intake_, which
// receives it, and the threads are started only in the body, once every member they capture
// exists.
VrkLogger::VrkLogger(Deps deps)
    : batches_(std::make_shared<Batches>()),
      intake_(std::make_shared<LogIntake>(LogIntake::Deps{deps.logger, deps.pellix, deps.settings,
                                                          deps.metrics, batches_, deps.clock,
                                                          deps.panic})),
      collector_{deps.dp,    deps.logger, deps.settings, deps.metrics,
                 deps.clock, deps.rng,    deps.compress, deps.panic},
      ctx_(utils::WithCancel(deps.agent_ctx)) {
  const LoggerJitterConfig sq_jitter{std::string(kScheduledQueryJitter), deps.skip_jitter};
  const LoggerJitterConfig dr_jitter{std::string(kDetectorRuleJitter), deps.skip_jitter};
  // Each thread gets its own copy of the same context, so one Cancel reaches all three.
  const utils::Context ctx = ctx_.ctx();
  scheduled_query_ = std::jthread([this, ctx, sq_jitter] {
    CollectSnapshotLog(ctx, collector_, batches_->scheduled_query, sq_jitter);
  });
  detector_rule_ = std::jthread([this, ctx, dr_jitter] {
    CollectSnapshotLog(ctx, collector_, batches_->detector_rule, dr_jitter);
  });
  status_ = std::jthread([this, ctx] { CollectStatusLog(ctx, collector_, batches_->status); });
}

// The collectors watch ctx_, not the jthread stop token, so it must be cancelled before the joins
// or they would block.
VrkLogger::~VrkLogger() {
  ctx_.Cancel();
  for (std::jthread* t : {&scheduled_query_, &detector_rule_, &status_}) {
    if (t->joinable()) t->join();
  }
}

sdk::LoggerPluginAdapter::LogFunc VrkLogger::LogFunc() const {
  // Copies intake_ into the closure, so the callback never refers to this VrkLogger.
  return [intake = intake_](const utils::Context& ctx, sdk::LogType type, const std::string& text) {
    return intake->Log(ctx, type, text);
  };
}

std::shared_ptr<sdk::OsqueryPlugin> VrkLogger::Plugin() const {
  return std::make_shared<sdk::LoggerPluginAdapter>(std::string(kLoggerPluginName), LogFunc());
}

}  // namespace vireth::common::osquery::logger
