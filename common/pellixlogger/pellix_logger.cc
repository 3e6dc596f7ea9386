/*
 * Builds the pellix event logger. Once the configuration validates, it writes message-only JSON
 * records at info level and above to a single rotating file, timed by the given clock or else the
 * system clock.
 */
#include "common/pellixlogger/pellix_logger.h"

#include "common/logging/encoder.h"
#include "common/logging/output.h"
#include "common/logging/rotating_file.h"

namespace vireth::common::pellixlogger {

utils::Result<logging::Logger> NewPellixLogger(const logging::LogPellixConfig* config,
                                               utils::Clock* clock) {
  if (config == nullptr) return utils::Error("missing Pellix log config");
  if (auto st = logging::Validate(*config); !st.ok()) return st.error();
  auto file = std::make_shared<logging::RotatingFile>(
      *config->rotating_file, clock != nullptr ? *clock : utils::Clock::System());
  return logging::Logger(std::make_shared<logging::EncodingCore>(
      logging::NewJsonEncoder(logging::JsonLayout::kMessageOnly), logging::Level::kInfo,
      std::vector<std::shared_ptr<logging::LogOutput>>{file}));
}

}  // namespace vireth::common::pellixlogger
