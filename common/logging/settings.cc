/*
 * Checks that a rotating-file section is present and names a file; both logger configurations
 * share this one check.
 */
#include "common/logging/settings.h"

namespace vireth::common::logging {

namespace {
utils::Status ValidateFile(const std::optional<RotatingFileSettings>& file) {
  if (!file) return utils::Error("nil logger");
  if (file->filename.empty()) return utils::Error("log file path is not configured");
  return utils::Ok();
}
}  // namespace

utils::Status Validate(const LogConfig& config) { return ValidateFile(config.rotating_file); }
utils::Status Validate(const LogPellixConfig& config) { return ValidateFile(config.rotating_file); }

}  // namespace vireth::common::logging
