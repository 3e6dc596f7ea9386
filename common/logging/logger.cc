/*
 * Implements Logger over a shared LogCore: each record is checked against the core's level first,
 * then joined with the fields attached by With and handed to the core with the current time.
 */
#include "common/logging/logger.h"

namespace vireth::common::logging {

namespace {
class NopCore : public LogCore {
 public:
  bool Enabled(Level) const override { return false; }
  void Write(const Record&) override {}
};
}  // namespace

Logger::Logger() : core_(std::make_shared<NopCore>()) {}

void Logger::Log(Level level, std::string_view msg, std::vector<Field> fields) const {
  // Checked before copying context fields, so a disabled level costs no allocation.
  if (!core_->Enabled(level)) return;
  if (context_ && !context_->empty()) {
    std::vector<Field> all = *context_;
    all.insert(all.end(), std::make_move_iterator(fields.begin()),
               std::make_move_iterator(fields.end()));
    core_->Write(Record{level, std::chrono::system_clock::now(), msg, all});
    return;
  }
  core_->Write(Record{level, std::chrono::system_clock::now(), msg, fields});
}

Logger Logger::With(std::vector<Field> fields) const {
  // The child copies the parent's context, so adding fields never changes records from the parent
  // or its other children.
  Logger child(core_);
  auto ctx = context_ ? std::make_shared<std::vector<Field>>(*context_)
                      : std::make_shared<std::vector<Field>>();
  ctx->insert(ctx->end(), std::make_move_iterator(fields.begin()),
              std::make_move_iterator(fields.end()));
  child.context_ = std::move(ctx);
  return child;
}

}  // namespace vireth::common::logging
