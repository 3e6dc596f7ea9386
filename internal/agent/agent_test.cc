/*
 * Checks two agent helpers: merging remote table settings into the local map, and how test
 * settings are parsed, scaled and loaded from the file named by an environment variable.
 */
#include "internal/agent/agent.h"

#include <gtest/gtest.h>

#include "common/utils/env.h"
#include "internal/agent/test_settings.h"
#include "tools/testhttp/certs.h"

namespace vireth::internal::agent {
namespace {

using TableMap = std::map<std::string, std::map<std::string, std::string>>;

TEST(MergeTableConfigurations, RemoteSettingsReplaceOnlyTheirKeys) {
  struct Case {
    std::string name;
    TableMap local;
    TableMap remote;
    TableMap want;
  };
  std::vector<Case> cases = {
      {"NewTableAddedWhole",
       {{"a", {{"table_name", "a"}, {"frequency", "1h"}}}},
       {{"b", {{"table_name", "b"}, {"frequency", "5m"}}}},
       {{"a", {{"table_name", "a"}, {"frequency", "1h"}}},
        {"b", {{"table_name", "b"}, {"frequency", "5m"}}}}},
      {"KeyReplacedOthersKept",
       {{"a", {{"table_name", "a"}, {"frequency", "1h"}, {"platform", "linux"}}}},
       {{"a", {{"frequency", "5m"}, {"extra", "x"}}}},
       {{"a", {{"table_name", "a"}, {"frequency", "5m"}, {"platform", "linux"}, {"extra", "x"}}}}},
      {"EmptyRemote", {{"a", {{"k", "v"}}}}, {}, {{"a", {{"k", "v"}}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MergeTableConfigurations(c.local, c.remote);
    EXPECT_EQ(c.local, c.want);
  }
}

TEST(TestSettings, OnlyOutsideProductionAndOnlyShorter) {
  struct Case {
    std::string name;
    std::string json;
    double scale;
    bool ok;
  };
  // A waitScale of 7 or -1 still parses but leaves the scale at 1, so the expected scale is 1 with
  // ok true; a non-number or non-object document is an error.
  for (const auto& c : std::vector<Case>{
           {"Zero", R"({"waitScale": 0, "overlayV1Endpoint": "http://127.0.0.1:9/v1"})", 0, true},
           {"Fraction", R"({"waitScale": 0.25})", 0.25, true},
           {"LongerIgnored", R"({"waitScale": 7})", 1, true},
           {"NegativeIgnored", R"({"waitScale": -1})", 1, true},
           {"WrongType", R"({"waitScale": "fast"})", 1, false},
           {"NotAnObject", "[1]", 1, false},
       }) {
    SCOPED_TRACE(c.name);
    auto s = ParseTestSettings(c.json);
    ASSERT_EQ(s.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(s->wait_scale, c.scale);
    }
  }
  TestSettings half;
  half.wait_scale = 0.5;
  // Half scale turns 60s into 30s; a default TestSettings leaves the wait unchanged.
  EXPECT_EQ(ScaleWait(half, std::chrono::seconds(60)), std::chrono::seconds(30));
  EXPECT_EQ(ScaleWait(TestSettings{}, std::chrono::seconds(60)), std::chrono::seconds(60));

  tools::testhttp::TempDir dir;
  tools::testhttp::WriteFile(dir.File("s.json"), R"({"waitScale": 0})");
  // The variable names the settings file for the rest of the test; the same file yields scale 0
  // under "STABLE" but 1 under "PROD".
  utils::ScopedEnv env(kTestSettingsEnv, dir.File("s.json"));
  auto stable = LoadTestSettings("STABLE");
  ASSERT_TRUE(stable.ok());
  EXPECT_EQ(stable->wait_scale, 0);
  auto prod = LoadTestSettings("PROD");
  ASSERT_TRUE(prod.ok());
  EXPECT_EQ(prod->wait_scale, 1) << "production builds keep their waits";
  // With the variable naming an absent file, loading outside production fails rather than falling
  // back to defaults.
  utils::ScopedEnv missing(kTestSettingsEnv, dir.File("missing.json"));
  EXPECT_FALSE(LoadTestSettings("STABLE").ok());
}

}  // namespace
}  // namespace vireth::internal::agent
