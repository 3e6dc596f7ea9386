/*
 * Exposes the build-time version and flavour strings and a process-wide record of run-time agent
 * facts. The flavour is chosen by exact match after upper-casing the suffix. The run-time values
 * live in one heap object whose single mutex guards every getter and setter, and each value starts
 * at zero or empty until it is set.
 */
#include "common/build/build.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "common/build/build_info.h"

namespace vireth::common::build {

const std::string_view version = VIRETH_BUILD_VERSION;
const std::string_view agentSuffix = VIRETH_BUILD_AGENT_SUFFIX;

namespace {

struct RunTime {
  std::mutex mu;  // guards every field below
  std::string agent_id;
  std::chrono::system_clock::time_point start_time{};
  uint64_t memory_limit = 0;
  uint32_t cpu_limit = 0;
};

RunTime& State() {
  // The object is allocated once and never freed, so tasks still reading it while static objects
  // are destroyed at exit never see a destroyed mutex.
  static RunTime* state = new RunTime();  // read by tasks until the process exits
  return *state;
}

}  // namespace

std::string DisplayVersion(std::string_view v) { return v.empty() ? "SNAPSHOT" : std::string(v); }

std::string UpperSuffix(std::string_view suffix) {
  std::string s(suffix);
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Only the exact upper-cased words match. So "prod" is production, while "PRODUCTION" and an empty
// suffix fall to unstable.
Flavour FlavourOf(std::string_view suffix) {
  std::string s = UpperSuffix(suffix);
  if (s == "PROD") return Flavour::kProd;
  if (s == "STABLE") return Flavour::kStable;
  return Flavour::kUnstable;
}

bool IsProdBuild(std::string_view suffix) { return FlavourOf(suffix) == Flavour::kProd; }

void SetAgentId(std::string id) {
  std::lock_guard<std::mutex> lock(State().mu);
  State().agent_id = std::move(id);
}

std::string AgentId() {
  std::lock_guard<std::mutex> lock(State().mu);
  return State().agent_id;
}

void SetAgentStartTime(std::chrono::system_clock::time_point t) {
  std::lock_guard<std::mutex> lock(State().mu);
  State().start_time = t;
}

std::chrono::system_clock::time_point AgentStartTime() {
  std::lock_guard<std::mutex> lock(State().mu);
  return State().start_time;
}

void SetAgentMemoryLimit(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(State().mu);
  State().memory_limit = bytes;
}

uint64_t AgentMemoryLimit() {
  std::lock_guard<std::mutex> lock(State().mu);
  return State().memory_limit;
}

void SetAgentCpuLimit(uint32_t limit) {
  std::lock_guard<std::mutex> lock(State().mu);
  State().cpu_limit = limit;
}

uint32_t AgentCpuLimit() {
  std::lock_guard<std::mutex> lock(State().mu);
  return State().cpu_limit;
}

}  // namespace vireth::common::build
