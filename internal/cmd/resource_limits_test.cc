/*
 * Tests the resource-limit helpers against a map-backed PropertyReader, so only the systemctl test
 * starts a real process. They cover the percentage conversion and whether each result is stored,
 * and an unlimited unit leaving earlier limits in place. They also cover the accepted shapes of
 * the property line, the unit name for each suffix, and that the systemctl reader passes its
 * arguments one by one. The build metadata is global, so each test writes a known value first and
 * then checks whether it changed.
 */
#include "internal/cmd/resource_limits.h"

#include <gtest/gtest.h>

#include <map>

#include "common/logging/recording_logger.h"

namespace vireth::internal::cmd {
namespace {

// The map is copied into the reader. A property missing from it gives an error, just like a failed
// systemctl run.
PropertyReader Fixed(std::map<std::string, utils::Result<std::string>> values) {
  return [values](const utils::Context&, const std::string& p) -> utils::Result<std::string> {
    auto it = values.find(p);
    if (it == values.end()) return utils::Error("no such property");
    return it->second;
  };
}

struct CpuCase {
  std::string quota;
  std::string percent;  // empty: GetCpuLimit fails
  // True only when the percentage is a whole number, since fractional ones fail ParseUnsigned and
  // are not stored.
  bool stored;
};

class CpuLimitTest : public ::testing::TestWithParam<CpuCase> {};

TEST_P(CpuLimitTest, IsAnExactPercentage) {
  const auto& c = GetParam();
  // A valid MemoryLimit is supplied because SetAgentResourceLimits also reads it; otherwise the
  // memory read would fail.
  auto read = Fixed({{"CPUQuotaPerSecUSec", c.quota}, {"MemoryLimit", std::string("1")}});
  auto pct = GetCpuLimit(utils::Context::Background(), read);
  if (c.percent.empty()) {
    EXPECT_FALSE(pct.ok());
  } else {
    ASSERT_TRUE(pct.ok()) << pct.error().Text();
    EXPECT_EQ(*pct, c.percent);
  }
  // 999 is a marker: if the case stores nothing, the metadata must still read 999.
  common::build::SetAgentCpuLimit(999);
  auto [logger, core] = logging::NewRecordingLogger();
  SetAgentResourceLimits(utils::Context::Background(), logger, read);
  // std::stoul is only evaluated when stored is true, because the percentage text is empty in the
  // failing case.
  EXPECT_EQ(common::build::AgentCpuLimit(), c.stored ? std::stoul(c.percent) : 999u);
}

INSTANTIATE_TEST_SUITE_P(
    Quotas, CpuLimitTest,
    ::testing::Values(CpuCase{"70ms", "7", true}, CpuCase{"250ms", "25", true},
                      CpuCase{"330ms", "33", true}, CpuCase{"200ms", "20", true},
                      CpuCase{"1.5s", "150", true}, CpuCase{"125ms", "12.5", false},
                      CpuCase{"100us", "0.01", false}, CpuCase{"infinity", "", false}));

TEST(ResourceLimits, UnlimitedUnitStoresNothing) {
  common::build::SetAgentMemoryLimit(42);
  common::build::SetAgentCpuLimit(42);
  auto [logger, core] = logging::NewRecordingLogger();
  SetAgentResourceLimits(utils::Context::Background(), logger,
                         Fixed({{"MemoryLimit", std::string("infinity")},
                                {"CPUQuotaPerSecUSec", std::string("infinity")}}));
  // Memory and CPU fail at different steps: memory's "infinity" reaches ParseUnsigned, while CPU's
  // "infinity" fails in ParseDuration.
  EXPECT_TRUE(core->Has("failed to parse memory limit"));
  EXPECT_TRUE(core->Has("failed to get cpu limit"));
  EXPECT_EQ(common::build::AgentMemoryLimit(), 42u);
  EXPECT_EQ(common::build::AgentCpuLimit(), 42u);

  SetAgentResourceLimits(utils::Context::Background(), logger,
                         Fixed({{"MemoryLimit", std::string("262144000")},
                                {"CPUQuotaPerSecUSec", std::string("100ms")}}));
  // A second call with valid values overwrites both limits. 100ms of CPU time per second is 10
  // percent.
  EXPECT_EQ(common::build::AgentMemoryLimit(), 262144000u);
  EXPECT_EQ(common::build::AgentCpuLimit(), 10u);
}

TEST(ResourceLimits, PropertyOutputShapes) {
  struct Case {
    std::string output;
    std::optional<std::string> value;
  };
  // Spaces around the value are trimmed. The empty output and "no equals sign" both lack a '=' and
  // give the same error text.
  for (const auto& c : std::vector<Case>{{"MemoryLimit=123\n", "123"},
                                         {"CPUQuotaPerSecUSec= 200ms \n", "200ms"},
                                         {"A=b=c", std::nullopt},
                                         {"no equals sign", std::nullopt},
                                         {"", std::nullopt}}) {
    auto v = ParsePropertyOutput(c.output);
    if (c.value) {
      ASSERT_TRUE(v.ok()) << c.output;
      EXPECT_EQ(*v, *c.value);
    } else {
      ASSERT_FALSE(v.ok()) << c.output;
      EXPECT_EQ(v.error().Text(), "unexpected output format from the systemd command");
    }
  }
}

TEST(ResourceLimits, UnitNameFollowsTheSuffix) {
  EXPECT_EQ(GetAgentSystemdServiceName("PROD"), "vrk-agent-osqueryd");
  EXPECT_EQ(GetAgentSystemdServiceName("prod"), "vrk-agent-osqueryd");
  EXPECT_EQ(GetAgentSystemdServiceName("Stable"), "vrk-agent-osqueryd-stable");
  EXPECT_EQ(GetAgentSystemdServiceName("UNSTABLE"), "vrk-agent-osqueryd-unstable");
  EXPECT_EQ(GetAgentSystemdServiceName("dev"), "");
}

TEST(ResourceLimits, SystemctlRunsWithoutAShell) {
  // A stand-in systemctl that echoes its arguments as a property line.
  char dir[] = "/tmp/vrk-systemctl-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string script = std::string(dir) + "/systemctl";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The script prints its fourth argument, then '=', then its first three. Its output only
    // parses to the expected value if show, the unit, -p and the property arrive as four separate
    // arguments.
    std::fputs("#!/bin/sh\necho \"$4=$1 $2 $3\"\n", f);
    std::fclose(f);
  }
  ::chmod(script.c_str(), 0700);
  auto read = SystemctlPropertyReader("vrk-agent-osqueryd-stable", script);
  auto v = read(utils::Context::Background(), "MemoryLimit");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  // The parsed value is everything after '=', that is, the first three arguments joined by spaces.
  EXPECT_EQ(*v, "show vrk-agent-osqueryd-stable -p");
  std::remove(script.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace vireth::internal::cmd
