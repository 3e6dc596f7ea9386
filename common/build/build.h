#pragma once

// Build metadata: the version and flavour fixed by the build, and the values
// the agent learns while it runs (id, start time, service limits).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vireth::common::build {

// The version as the build set it; may be empty.
extern const std::string_view version;
// The build flavour as the build set it ("PROD", "STABLE", ...).
extern const std::string_view agentSuffix;

// The version as every reader announces it: "SNAPSHOT" for an empty one.
std::string DisplayVersion(std::string_view v = version);

enum class Flavour { kProd, kStable, kUnstable };
// Compared after upper-casing: "Prod" is production, "dev" or "" unstable.
Flavour FlavourOf(std::string_view suffix = agentSuffix);
bool IsProdBuild(std::string_view suffix = agentSuffix);
std::string UpperSuffix(std::string_view suffix = agentSuffix);

void SetAgentId(std::string id);
std::string AgentId();
void SetAgentStartTime(std::chrono::system_clock::time_point t);
// The zero time until the start-up records it.
std::chrono::system_clock::time_point AgentStartTime();
void SetAgentMemoryLimit(uint64_t bytes);
// 0 while no limit is recorded.
uint64_t AgentMemoryLimit();
void SetAgentCpuLimit(uint32_t limit);
uint32_t AgentCpuLimit();

}  // namespace vireth::common::build
