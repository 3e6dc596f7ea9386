#include "common/config/agent_config.h"

#include <gtest/gtest.h>

#include "common/config/fake_document.h"
#include "common/config/test_support.h"
#include "common/utils/env.h"

namespace vireth::common::config {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::SamplePath;
using testing::TempDir;

struct Search {
  std::vector<std::string> lines;
  SearchOptions options;
  explicit Search(std::string exe_dir, Platform platform = {HostOs::kLinux, "PROD"}) {
    options.platform = platform;
    options.executable_dir = [exe_dir]() -> utils::Result<std::string> {
      if (exe_dir.empty()) return utils::Error("no executable");
      return exe_dir;
    };
    options.plain_log = [this](std::string_view l) { lines.emplace_back(l); };
  }
};

TEST(AgentConfigSearchTest, CandidateOrder) {
  {
    utils::ScopedEnv env("VRK_AGENT_CONFIG_PATH", "/etc/custom.conf");
    Search s("/opt/vrk-agent/bin");
    EXPECT_EQ(
        AgentConfigCandidates(s.options),
        (std::vector<std::string>{"/etc/custom.conf", "/opt/vrk-agent/configs/prod-linux.conf"}));
    EXPECT_TRUE(s.lines.empty());
  }
  {
    // Set but empty still counts as a candidate.
    utils::ScopedEnv env("VRK_AGENT_CONFIG_PATH", "");
    Search s("/opt/vrk-agent/bin");
    EXPECT_EQ(AgentConfigCandidates(s.options).size(), 2u);
    EXPECT_EQ(AgentConfigCandidates(s.options)[0], "");
  }
  {
    utils::ScopedEnv env("VRK_AGENT_CONFIG_PATH", std::nullopt);
    Search s("");
    std::optional<utils::Error> exe_error;
    EXPECT_TRUE(AgentConfigCandidates(s.options, &exe_error).empty());
    ASSERT_TRUE(exe_error);
    ASSERT_EQ(s.lines.size(), 2u);
    EXPECT_EQ(s.lines[0], "failed to get the config location from env variable <nil>");
    EXPECT_EQ(s.lines[1],
              "failed to get the config location from the executable directory no executable");
    auto r = GetAgentConfig(s.options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "no executable");
  }
  {
    utils::ScopedEnv env("VRK_AGENT_CONFIG_PATH", std::nullopt);
    utils::ScopedEnv sudo("SUDO_USER", "ops");
    utils::ScopedEnv user("USER", "root");
    Search s("/Applications/vrk/a/bin", Platform{HostOs::kDarwin, "PROD"});
    EXPECT_EQ(AgentConfigCandidates(s.options),
              (std::vector<std::string>{"/Applications/vrk/user_configs/ops/ops.conf",
                                        "/Applications/vrk/user_configs/root/root.conf",
                                        "/Applications/vrk/a/configs/prod-linux.conf"}));
  }
  {
    utils::ScopedEnv env("vrk_agent_STABLE_config_path", "C:/vrk/agent.conf");
    Search s("/opt/vrk/bin", Platform{HostOs::kWindows, "STABLE"});
    EXPECT_EQ(
        AgentConfigCandidates(s.options),
        (std::vector<std::string>{"C:/vrk/agent.conf", "/opt/vrk/configs/prod-windows.conf"}));
  }
}

TEST(AgentConfigSearchTest, FallsBackFromAFailingEnvPath) {
  VRK_REQUIRE_PARSER();
  TempDir dir;
  std::string sample = ReadFile(SamplePath());
  ASSERT_FALSE(sample.empty());
  dir.Write("configs/prod-linux.conf", sample);
  // The same file without the resource principal version.
  std::string broken = sample;
  auto at = broken.find("rpVersion");
  ASSERT_NE(at, std::string::npos);
  broken.replace(at, 9, "rpVersionX");
  std::string broken_path = dir.Write("env/broken.conf", broken);

  utils::ScopedEnv env("VRK_AGENT_CONFIG_PATH", broken_path);
  Search s(dir.path() + "/bin");
  auto r = GetAgentConfig(s.options);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const std::string fallback = dir.path() + "/configs/prod-linux.conf";
  EXPECT_EQ(s.lines, (std::vector<std::string>{
                         "loading config at path: " + broken_path,
                         "error loading config at: " + broken_path +
                             ", err: resource principal version is not set",
                         "loading config at path: " + fallback,
                     }));
}

TEST(AgentConfigSearchTest, EveryCandidateFailingGivesTheLastError) {
  TempDir dir;
  utils::ScopedEnv env("VRK_AGENT_CONFIG_PATH", dir.path() + "/missing.conf");
  Search s(dir.path() + "/bin");
  auto r = GetAgentConfig(s.options);
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(s.lines.size(), 4u);
  EXPECT_EQ(s.lines[3], "error loading config at: " + dir.path() +
                            "/configs/prod-linux.conf, err: " + r.error().Text());
}

TEST(AgentConfigLoadTest, SampleConfigurationLoads) {
  VRK_REQUIRE_PARSER();
  auto r = LoadConfig(SamplePath(), Platform{HostOs::kLinux, "PROD"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const AgentConfig& c = **r;
  EXPECT_FALSE(c.Logging.rotating_file->filename.empty());
  EXPECT_FALSE(c.ExtensionServer.Socket.empty());
  EXPECT_EQ(c.AuthConfig.RpVersion, "1.1");
  EXPECT_GT(c.CertConfig.CertExpiresAfter, 0s);
  for (const char* name : {"vrkDp", "vrkAdhoc", "jtAgent", "zolt"}) {
    EXPECT_EQ(c.CircuitBreaker.count(name), 1u) << name;
  }
  for (const char* name : {"getConfig", "postScheduledQueryLog", "postDetectorRuleLog"}) {
    EXPECT_EQ(c.JitterVrkCall.count(name), 1u) << name;
  }
  EXPECT_FALSE(c.VrkClient.Endpoint.empty());
  EXPECT_FALSE(c.KeyDir.empty());
  EXPECT_FALSE(c.Plugin.empty());
  EXPECT_EQ(c.PvxMonitor.ProcessExclude->size(), 107u);
  EXPECT_EQ(c.ExplicitMonitorConfig.ProcessInclude, std::vector<std::string>{"sshd"});
  EXPECT_EQ(DefaultLoadTestConfigFilePath(), "");
}

TEST(AgentConfigLoadTest, BrokenFilesGiveTheSectionError) {
  VRK_REQUIRE_PARSER();
  const std::string sample = ReadFile(SamplePath());
  struct Case {
    std::string name, from, to, message;
  };
  const std::vector<Case> cases = {
      {"no cert renew window", "certExpiresAfter", "certExpiresAfterX",
       "invalid cert renew duration specified"},
      {"no extension name", "name = \"vrk-agent\"", "nameX = \"vrk-agent\"",
       "extension manager server name is not set"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string text = sample;
    auto at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.name;
    text.replace(at, c.from.size(), c.to);
    auto r = LoadConfig(dir.Write(c.name + ".conf", text));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), c.message) << c.name;
  }
  // A duration key holding a word names the key.
  auto r = LoadConfig(dir.Write("jitter.conf", sample + "\njitter.max = soon\n"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("jitter.max"), std::string::npos) << r.error().Text();
}

TEST(AgentConfigLoadTest, PluginValuesAreText) {
  VRK_REQUIRE_PARSER();
  TempDir dir;
  std::string text = ReadFile(SamplePath()) +
                     "\nplugin.extra { table_name = x, interval = 60 }\n"
                     "loadTestConfigPath = \"" +
                     dir.path() + "/load.json\"\n";
  auto r = LoadConfig(dir.Write("a.conf", text));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto& extra = (*r)->Plugin.at("extra");
  EXPECT_EQ(extra.at("table_name"), "x");
  EXPECT_EQ(extra.at("interval"), "60");
  EXPECT_EQ(DefaultLoadTestConfigFilePath(), dir.path() + "/load.json");
}

}  // namespace
}  // namespace vireth::common::config
