#pragma once

// The read-only view of a parsed configuration document that the section
// readers use: typed getters by dotted path. A path that names nothing gives
// the getter's empty value; a value of another kind is an error naming the
// path and the kind that was expected.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utils/result.h"

namespace vireth::common::config {

using Duration = std::chrono::nanoseconds;

class Document {
 public:
  virtual ~Document() = default;

  virtual utils::Result<std::string> GetString(std::string_view path) const = 0;
  virtual utils::Result<int64_t> GetInt(std::string_view path) const = 0;
  virtual utils::Result<double> GetFloat64(std::string_view path) const = 0;
  virtual utils::Result<bool> GetBoolean(std::string_view path) const = 0;
  // Absent gives a zero duration; a present value must be a duration.
  virtual utils::Result<std::chrono::nanoseconds> GetDuration(std::string_view path) const = 0;
  // Absent gives no list (which the monitor settings tell apart from an empty one).
  virtual utils::Result<std::optional<std::vector<std::string>>> GetStringSlice(
      std::string_view path) const = 0;
  virtual utils::Result<std::map<std::string, std::string>> GetStringMapString(
      std::string_view path) const = 0;
  // The entry names of the object at `path`: none when absent; a present
  // value must be an object.
  virtual utils::Result<std::vector<std::string>> GetObjectKeys(std::string_view path) const = 0;
};

// Parses a configuration file (with its includes and substitutions) or a text.
utils::Result<std::unique_ptr<Document>> ParseDocumentFile(const std::string& path);
utils::Result<std::unique_ptr<Document>> ParseDocumentText(std::string_view text);

// The error of a value of the wrong kind at `path`.
utils::Error KindError(std::string_view path, std::string_view expected, utils::Error cause);

}  // namespace vireth::common::config
