#pragma once

// A LogCore for tests that keeps every record, so tests can assert on
// messages, levels and fields.

#include <mutex>
#include <optional>

#include "common/logging/logger.h"

namespace vireth::common::logging {

class RecordingCore : public LogCore {
 public:
  struct Entry {
    Level level;
    std::string message;
    std::vector<Field> fields;

    // The field's text value, if it has a text value under `key`.
    std::optional<std::string> Text(std::string_view key) const {
      for (const auto& f : fields) {
        if (f.key == key) {
          if (auto* s = std::get_if<std::string>(&f.value)) return *s;
        }
      }
      return std::nullopt;
    }
    const Field* Find(std::string_view key) const {
      for (const auto& f : fields) {
        if (f.key == key) return &f;
      }
      return nullptr;
    }
  };

  explicit RecordingCore(Level min = Level::kDebug) : min_(min) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Write(const Record& r) override {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(Entry{r.level, std::string(r.message), r.fields});
  }

  std::vector<Entry> Entries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }
  // The entries whose message is `message`.
  std::vector<Entry> WithMessage(std::string_view message) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Entry> out;
    for (const auto& e : entries_) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  bool Has(std::string_view message) const { return !WithMessage(message).empty(); }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.clear();
  }

 private:
  Level min_;
  mutable std::mutex mu_;  // guards entries_
  std::vector<Entry> entries_;
};

// A logger over a fresh RecordingCore, and the core to inspect.
inline std::pair<Logger, std::shared_ptr<RecordingCore>> NewRecordingLogger(
    Level min = Level::kDebug) {
  auto core = std::make_shared<RecordingCore>(min);
  return {Logger(core), core};
}

}  // namespace vireth::common::logging
