#pragma once

// The agent's structured, levelled logger: a message plus key-value fields.
// A Logger is a cheap value (shared outputs plus the fields attached with
// With); it is safe to use from every task at once. The encoders and the
// rotating file live behind LogCore.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/utils/result.h"

namespace vireth::common::logging {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// Raw JSON text (an object, array or any JSON value), written as is. Lets
// callers log records and maps without the logger depending on a JSON library.
struct RawJson {
  std::string text;
};

struct Field {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds,
                             std::vector<std::string>, RawJson, std::nullptr_t>;
  std::string key;
  Value value;
  // True for an error field (its value is the error's text).
  bool is_error = false;
};

inline Field String(std::string key, std::string_view v) {
  return Field{std::move(key), std::string(v)};
}
inline Field Int(std::string key, int64_t v) { return Field{std::move(key), v}; }
inline Field Uint(std::string key, uint64_t v) { return Field{std::move(key), v}; }
inline Field Float(std::string key, double v) { return Field{std::move(key), v}; }
inline Field Bool(std::string key, bool v) { return Field{std::move(key), v}; }
inline Field Dur(std::string key, std::chrono::nanoseconds v) { return Field{std::move(key), v}; }
inline Field Strings(std::string key, std::vector<std::string> v) {
  return Field{std::move(key), std::move(v)};
}
inline Field Json(std::string key, std::string json_text) {
  return Field{std::move(key), RawJson{std::move(json_text)}};
}
inline Field Null(std::string key) { return Field{std::move(key), nullptr}; }
// An error under the key "error".
inline Field Err(const utils::Error& e) { return Field{"error", e.Text(), true}; }
inline Field NamedErr(std::string key, const utils::Error& e) {
  return Field{std::move(key), e.Text(), true};
}

struct Record {
  Level level;
  std::chrono::system_clock::time_point time;
  std::string_view message;
  // Fields attached with With first, in the order attached, then the record's own.
  const std::vector<Field>& fields;
};

// Where records go: an encoder over one or more outputs.
class LogCore {
 public:
  virtual ~LogCore() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Write(const Record& record) = 0;
};

class Logger {
 public:
  // A logger that drops everything.
  Logger();
  explicit Logger(std::shared_ptr<LogCore> core) : core_(std::move(core)) {}

  void Debug(std::string_view msg, std::vector<Field> fields = {}) const {
    Log(Level::kDebug, msg, std::move(fields));
  }
  void Info(std::string_view msg, std::vector<Field> fields = {}) const {
    Log(Level::kInfo, msg, std::move(fields));
  }
  void Warn(std::string_view msg, std::vector<Field> fields = {}) const {
    Log(Level::kWarn, msg, std::move(fields));
  }
  void Error(std::string_view msg, std::vector<Field> fields = {}) const {
    Log(Level::kError, msg, std::move(fields));
  }
  void Log(Level level, std::string_view msg, std::vector<Field> fields) const;

  // A logger that adds `fields` to every record; it shares this one's outputs.
  Logger With(std::vector<Field> fields) const;

  bool Enabled(Level level) const { return core_->Enabled(level); }
  const std::shared_ptr<LogCore>& core() const { return core_; }

 private:
  std::shared_ptr<LogCore> core_;
  std::shared_ptr<const std::vector<Field>> context_;
};

}  // namespace vireth::common::logging
