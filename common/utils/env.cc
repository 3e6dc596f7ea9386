/*
 * Wraps getenv, setenv, unsetenv and environ behind one process-wide recursive mutex, so calls
 * made through this facade from different threads do not interleave. Because the mutex is
 * recursive, a thread holding Env::Lock can still call the other Env methods, which take the same
 * mutex again. ScopedEnv uses this to read the old value and write the new one as one step. At
 * destruction it restores that old value or the variable's absence.
 */
#include "common/utils/env.h"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vireth::common::utils {

namespace {
std::recursive_mutex& EnvMutex() {
  // Never deleted, so the mutex stays usable even from code that runs during static destruction.
  static std::recursive_mutex* mu = new std::recursive_mutex();  // lives for the whole process
  return *mu;
}
}  // namespace

std::optional<std::string> Env::Lookup(std::string_view name) {
  std::lock_guard<std::recursive_mutex> lock(EnvMutex());
  // The std::string copy gives getenv a NUL-terminated name. The value is copied before the lock
  // is released, because a later setenv may replace the memory it points to.
  const char* v = ::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string Env::Get(std::string_view name) { return Lookup(name).value_or(""); }

void Env::Set(std::string_view name, std::string_view value) {
  std::lock_guard<std::recursive_mutex> lock(EnvMutex());
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void Env::Unset(std::string_view name) {
  std::lock_guard<std::recursive_mutex> lock(EnvMutex());
  ::unsetenv(std::string(name).c_str());
}

std::vector<std::string> Env::Environ() {
  std::lock_guard<std::recursive_mutex> lock(EnvMutex());
  std::vector<std::string> out;
  // Copies each entry under the lock because setenv and unsetenv may change the array.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::unique_lock<std::recursive_mutex> Env::Lock() {
  return std::unique_lock<std::recursive_mutex>(EnvMutex());
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  auto lock = Env::Lock();
  previous_ = Env::Lookup(name_);
  if (value) {
    Env::Set(name_, *value);
  } else {
    Env::Unset(name_);
  }
}

ScopedEnv::~ScopedEnv() {
  auto lock = Env::Lock();
  if (previous_) {
    Env::Set(name_, *previous_);
  } else {
    Env::Unset(name_);
  }
}

}  // namespace vireth::common::utils
