#pragma once

// A parsed HOCON document with typed getters by dotted path
// ("logging.lumberjackLogger.maxsize"). A missing path gives the getter's
// empty value; a value of another kind gives a ConfigValueError. A Config is
// never changed once made, so any number of tasks may read it at once.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/hocon/value.h"
#include "common/utils/result.h"

namespace vireth::common::hocon {

class Config {
 public:
  using StringMap = std::map<std::string, Value, std::less<>>;

  // An empty object.
  Config();
  explicit Config(Value root);

  // The root's rendering.
  std::string String() const;
  const Value& GetRoot() const { return *root_; }

  // The value at the path (valid while this Config lives), or null when
  // nothing is there. A root that is not an object finds nothing.
  utils::Result<const Value*> Get(std::string_view path) const;

  // This document's fields over a copy of the fallback's; objects present in
  // both are merged field by field. When either root is not an object the
  // result is this document.
  Config WithFallback(const Config& fallback) const;

  utils::Result<std::string> GetString(std::string_view path) const;
  utils::Result<int64_t> GetInt(std::string_view path) const;
  utils::Result<int64_t> GetInt64(std::string_view path) const;
  utils::Result<float> GetFloat32(std::string_view path) const;
  utils::Result<double> GetFloat64(std::string_view path) const;
  utils::Result<bool> GetBoolean(std::string_view path) const;
  utils::Result<std::chrono::nanoseconds> GetDuration(std::string_view path) const;
  // An empty object when missing.
  utils::Result<Object> GetObject(std::string_view path) const;
  utils::Result<StringMap> GetStringMap(std::string_view path) const;
  // No Config when missing.
  utils::Result<std::optional<Config>> GetConfig(std::string_view path) const;
  utils::Result<std::map<std::string, std::string>> GetStringMapString(std::string_view path) const;
  utils::Result<std::vector<Value>> GetArray(std::string_view path) const;
  utils::Result<std::vector<int64_t>> GetIntSlice(std::string_view path) const;
  utils::Result<std::vector<std::string>> GetStringSlice(std::string_view path) const;

 private:
  Config(std::shared_ptr<const Value> root) : root_(std::move(root)) {}  // NOLINT

  std::shared_ptr<const Value> root_;
};

}  // namespace vireth::common::hocon
