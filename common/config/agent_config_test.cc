/*
 * Tests the candidate search and the loading of the agent file. Search injects the executable
 * directory and captures log lines in place of the process log, so each case can check both the
 * candidate list and the exact messages. The load tests start from the sample file, then append or
 * rename keys to break one section at a time and check which error comes back.
 */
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

// plain_log captures this, so a Search must stay where it was built. An empty exe_dir makes
// executable_dir fail with "no executable".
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

// With the variable set and a working executable directory, nothing is logged. The environment
// path comes first, followed by the prod file under ../configs.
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
    // With no variable and no executable directory there are no candidates and two log lines.
    // Since no load is attempted, GetAgentConfig returns the executable-directory error itself.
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
    // On macOS "../.." climbs from a/bin up to /Applications/vrk. SUDO_USER's file comes before
    // USER's, and the prod file keeps the Linux name.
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
    // The Windows variable name carries the platform suffix, and the prod file is the Windows one.
    utils::ScopedEnv env("vrk_agent_STABLE_config_path", "C:/vrk/agent.conf");
    Search s("/opt/vrk/bin", Platform{HostOs::kWindows, "STABLE"});
    EXPECT_EQ(
        AgentConfigCandidates(s.options),
        (std::vector<std::string>{"C:/vrk/agent.conf", "/opt/vrk/configs/prod-windows.conf"}));
  }
}

// Replacing the nine characters of "rpVersion" with "rpVersionX" removes that key, so the
// environment file fails in the auth section. The prod file is then loaded. Its success adds no
// log line, which leaves exactly three.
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

// Neither file exists, so each candidate logs an attempt and an error, four lines in all. The last
// line's error equals the returned one, which shows that the last failure is what GetAgentConfig
// reports.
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

// Each load overwrites the stored load-test path, so the final check expects what this sample load
// left rather than any earlier test's value.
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

// Each appended override replaces the sample's value for that field, since the later field wins.
// Kind errors wrap the parser's cause after the "path: expected kind" text, so those cases compare
// only the start.
TEST(AgentConfigLoadTest, BrokenFilesGiveTheSectionError) {
  VRK_REQUIRE_PARSER();
  const std::string sample = ReadFile(SamplePath());
  // Each case appends an override to the sample (a later field wins).
  struct Case {
    std::string name, append, message;
    bool prefix_only = false;
  };
  const std::vector<Case> cases = {
      {"no log file", "logging.lumberjackLogger.filename = \"\"",
       "log file path is not configured"},
      {"no event log file", "pellixlogging.lumberjackLogger.filename = \"\"",
       "log file path is not configured"},
      {"no extension socket", "extensionServer.socket = \"\"", "extension socket path is not set"},
      {"rpVersion 2.2", "authConfig.rpVersion = \"2.2\"",
       "resource principal version 2.2 is not support, vireth uses the resource principal 1.1"},
      {"zero cert window", "certificateConfig.certExpiresAfter = 0s",
       "invalid cert renew duration specified"},
      {"retry waitMin above waitMax", "retry { waitMin = 90s, waitMax = 0s }",
       "waitMax should be greater than waitMin"},
      {"breaker threshold", "circuitBreaker.zolt.failureRateThreshold = 1.5",
       "the failure rate threshold should less than 1 and greater than 0"},
      {"jitter too long", "jitter.max = 16m", "jitter max should not be greater than 15 minutes"},
      {"call jitter inverted", "jitterVrkCall.getConfig { min = 3s, max = 2s }",
       "jitter max should be greater than jitter min"},
      {"query without interval", "monitoringQueries.q2.query = \"select 1\"",
       "failed to get queryConfig for q2 due to the interval is missing"},
      {"duration holds a word", "jitter.max = soon", "jitter.max: expected a duration", true},
      {"duration holds a number", "retry.waitMax = 60", "retry.waitMax: expected a duration", true},
      {"section holds a list", "circuitBreaker = [1]", "circuitBreaker: expected an object", true},
      {"integer holds a word", "retry.max = lots", "retry.max: expected an integer", true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto r = LoadConfig(dir.Write("case.conf", sample + "\n" + c.append + "\n"));
    ASSERT_FALSE(r.ok()) << c.name;
    if (c.prefix_only) {
      // rfind at position 0 returns 0 exactly when the text starts with the message.
      EXPECT_EQ(r.error().Text().rfind(c.message, 0), 0u) << c.name << ": " << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.message) << c.name;
    }
  }
  // Without the cert renew window the file does not load, whatever else it holds.
  std::string text = sample;
  // Replacing the sixteen characters of "certExpiresAfter" leaves the key absent. The absent
  // duration reads as zero and fails the renew-window check.
  auto at = text.find("certExpiresAfter");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 16, "certExpiresAfterUnused");
  auto r = LoadConfig(dir.Write("cert.conf", text));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "invalid cert renew duration specified");
}

// The numeric interval 60 comes back as the text "60". The file's loadTestConfigPath replaces the
// process-wide value that DefaultLoadTestConfigFilePath returns.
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
