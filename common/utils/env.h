#pragma once

// The process environment is shared state: every read and write in the agent
// goes through this facade, under one process-wide lock. Hold Lock() across a
// read-modify-write or a set-use-unset sequence.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vireth::common::utils {

class Env {
 public:
  static std::optional<std::string> Lookup(std::string_view name);
  // The value, or empty when unset.
  static std::string Get(std::string_view name);
  static void Set(std::string_view name, std::string_view value);
  static void Unset(std::string_view name);
  // "NAME=value" entries, in the order the process holds them.
  static std::vector<std::string> Environ();
  // The lock itself, for sequences that must not interleave with other tasks.
  [[nodiscard]] static std::unique_lock<std::recursive_mutex> Lock();
};

// Sets a variable for the life of the object and restores the previous value
// (or unsets it) afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace vireth::common::utils
