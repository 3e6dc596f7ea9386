/*
 * Checks the empty-version fallback, case-insensitive flavour matching, and the process-wide
 * run-time values from their empty start to the values set.
 */
#include "common/build/build.h"

#include <gtest/gtest.h>

namespace vireth::common::build {
namespace {

TEST(BuildTest, EmptyVersionIsAnnouncedAsSnapshot) {
  EXPECT_EQ(DisplayVersion(""), "SNAPSHOT");
  EXPECT_EQ(DisplayVersion("1.1.231"), "1.1.231");
  EXPECT_EQ(DisplayVersion(), version.empty() ? "SNAPSHOT" : std::string(version));
}

TEST(BuildTest, SuffixIsComparedUpperCased) {
  struct Case {
    const char* suffix;
    Flavour want;
  };
  // Mixed case maps the same as the upper-case word. Near misses such as "PRODUCTION", and the
  // empty suffix, are unstable.
  const Case cases[] = {
      {"PROD", Flavour::kProd},         {"Prod", Flavour::kProd},
      {"prod", Flavour::kProd},         {"STABLE", Flavour::kStable},
      {"stable", Flavour::kStable},     {"UNSTABLE", Flavour::kUnstable},
      {"unstable", Flavour::kUnstable}, {"dev", Flavour::kUnstable},
      {"", Flavour::kUnstable},         {"PRODUCTION", Flavour::kUnstable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FlavourOf(c.suffix), c.want) << c.suffix;
    EXPECT_EQ(IsProdBuild(c.suffix), c.want == Flavour::kProd) << c.suffix;
  }
}

TEST(BuildTest, RunTimeValuesStartEmptyAndKeepWhatIsSet) {
  // These defaults hold only if nothing earlier in this test binary set the shared run-time state,
  // which the setters below change for the rest of the process.
  EXPECT_EQ(AgentMemoryLimit(), 0u);
  EXPECT_EQ(AgentCpuLimit(), 0u);
  EXPECT_EQ(AgentId(), "");
  EXPECT_EQ(AgentStartTime(), std::chrono::system_clock::time_point{});

  SetAgentId("ocid1.agent.x");
  SetAgentMemoryLimit(uint64_t{1} << 33);
  SetAgentCpuLimit(150);
  auto now = std::chrono::system_clock::now();
  SetAgentStartTime(now);
  EXPECT_EQ(AgentId(), "ocid1.agent.x");
  EXPECT_EQ(AgentMemoryLimit(), uint64_t{1} << 33);
  EXPECT_EQ(AgentCpuLimit(), 150u);
  EXPECT_EQ(AgentStartTime(), now);
}

}  // namespace
}  // namespace vireth::common::build
