/*
 * Builds the agent logger: the debug flag picks the encoder and minimum level, and one
 * EncodingCore writes each record to a rotating file, then to the console.
 */
#include "common/logging/agent_logger.h"

#include "common/logging/rotating_file.h"

namespace vireth::common::logging {

std::pair<std::unique_ptr<Encoder>, Level> ConstructEncoderAndLevel(bool debug,
                                                                    utils::TimeZone zone) {
  if (debug) return {NewConsoleEncoder(zone), Level::kDebug};
  return {NewJsonEncoder(JsonLayout::kLevelTimeMessage, zone), Level::kInfo};
}

utils::Result<Logger> NewLogger(const LogConfig& config, const LoggerOptions& options) {
  if (auto st = Validate(config); !st.ok()) return st.error();
  auto [encoder, level] = ConstructEncoderAndLevel(config.debug, options.zone);
  utils::Clock& clock = options.clock != nullptr ? *options.clock : utils::Clock::System();
  // Only reached after Validate, which rejects a config with no rotating_file settings ("nil
  // logger" in the tests), so this dereference has a value.
  auto file = std::make_shared<RotatingFile>(*config.rotating_file, clock);
  auto console = options.console ? options.console : StdoutOutput();
  return Logger(std::make_shared<EncodingCore>(
      std::move(encoder), level, std::vector<std::shared_ptr<LogOutput>>{file, console}));
}

}  // namespace vireth::common::logging
