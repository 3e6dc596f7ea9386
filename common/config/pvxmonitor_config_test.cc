/*
 * Checks the monitor settings reader and its JSON against a fake document and the built-in texts:
 * the golden JSON text, replacement of invalid UTF-8, the CPU and service-name rules, the
 * memory-share arithmetic and the parsed built-in lists. Tests change the process-wide memory
 * limit through build::SetAgentMemoryLimit, so the fixture clears it after each one.
 */
#include "common/config/pvxmonitor_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/build/build.h"
#include "common/config/fake_document.h"
#include "common/config/test_support.h"

namespace vireth::common::config {
namespace {

// Restores "no memory limit recorded" after each test.
class PvxMonitorTest : public ::testing::Test {
 protected:
  // Without this reset a limit set by one test would change the memoryUsageInKB seen by the next.
  void TearDown() override { build::SetAgentMemoryLimit(0); }
};

// fileHashMaxSizeInMB and fileExclude are left out: the golden text expects them as 0 and null,
// while socketExclude is set empty and expected as [].
FakeDocument MonitorDoc() {
  FakeDocument d;
  d.Set("pvxmonitor.cpuUsage", int64_t{20})
      .Set("pvxmonitor.memoryUsageInKB", int64_t{4096})
      .Set("pvxmonitor.timeToKeepInMinutes", int64_t{15})
      .Set("pvxmonitor.logFilename", std::string("/var/log/mon.log"))
      .Set("pvxmonitor.seqFilepath", std::string("/var/log/seq.txt"))
      .Set("pvxmonitor.processHashMaxSizeInMB", int64_t{0})
      .Set("pvxmonitor.enableProcessMonitoring", true)
      .Set("pvxmonitor.enableSocketMonitoring", true)
      .Set("pvxmonitor.enableFileMonitoring", false)
      .Set("pvxmonitor.processExclude",
           std::vector<std::string>{"/usr/bin/osqueryd", "/usr/sbin/aide --check"})
      .Set("pvxmonitor.socketExclude", std::vector<std::string>{});
  return d;
}

TEST_F(PvxMonitorTest, SettingsJsonMatchesGoldenText) {
  auto r = GetPvxMonitorConfigWithInputConf(MonitorDoc());
  ASSERT_FALSE(r.error);
  // Loaded before any limit is recorded: the default share.
  EXPECT_EQ(r.config.MemoryUsageInKB, 30720);
  // 262144000 bytes divided by 10240 gives the 25600 expected in the JSON below, though the record
  // was loaded with 30720.
  build::SetAgentMemoryLimit(262144000);
  EXPECT_EQ(r.config.GetPvxMonitorConfigAsString(),
            R"({"pvxmonitor":{"cpuUsage":20,"memoryUsageInKB":25600,"timeToKeepInMinutes":15,)"
            R"("logFilename":"/var/log/mon.log","seqFilepath":"/var/log/seq.txt",)"
            R"("processHashMaxSizeInMB":0,"fileHashMaxSizeInMB":0,)"
            R"("enableProcessMonitoring":true,"enableSocketMonitoring":true,)"
            R"("enableFileMonitoring":false,)"
            R"("processExclude":["/usr/bin/osqueryd","/usr/sbin/aide --check"],)"
            R"("socketExclude":[],"fileExclude":null,"vrkServiceName":""}})");
  // The record itself keeps what it was loaded with.
  EXPECT_EQ(r.config.MemoryUsageInKB, 30720);
  // Clearing the limit brings the JSON back to the default share, showing the share is taken on
  // each call.
  build::SetAgentMemoryLimit(0);
  auto parsed = nlohmann::json::parse(r.config.GetPvxMonitorConfigAsString());
  EXPECT_EQ(parsed["pvxmonitor"]["memoryUsageInKB"], 30720);
}

TEST_F(PvxMonitorTest, TextThatIsNotUtf8StillGivesCompleteJson) {
  PvxMonitorConfig c;
  // A lone \xff byte is not valid UTF-8; the dump replaces it rather than throwing, so all 14 keys
  // still parse.
  c.LogFilename = "/var/log/\xff.log";
  auto parsed = nlohmann::json::parse(c.GetPvxMonitorConfigAsString());
  EXPECT_EQ(parsed["pvxmonitor"].size(), 14u);
}

TEST_F(PvxMonitorTest, ValidateAndWindowsServiceName) {
  FakeDocument d = MonitorDoc();
  // 101 is the first value over the bound; 100 passes below.
  d.Set("pvxmonitor.cpuUsage", int64_t{101});
  auto r = GetPvxMonitorConfigWithInputConf(d);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "invalid cpuUsage value");
  d.Set("pvxmonitor.cpuUsage", int64_t{100});
  EXPECT_FALSE(GetPvxMonitorConfigWithInputConf(d).error);

  struct Case {
    std::string suffix, name;
  };
  // The suffix matches in either case, but only STABLE and UNSTABLE get their own name.
  for (const Case& c : std::vector<Case>{{"STABLE", "vrk-agent-stable"},
                                         {"unstable", "vrk-agent-unstable"},
                                         {"PROD", "vrk-agent"},
                                         {"dev", "vrk-agent"}}) {
    Platform windows{HostOs::kWindows, c.suffix};
    auto w = GetPvxMonitorConfigWithInputConf(MonitorDoc(), windows);
    EXPECT_FALSE(w.error) << c.suffix;
    EXPECT_EQ(w.config.VrkSvcName, c.name);
  }
  // A default record has an empty VrkSvcName, which only the Windows check rejects.
  PvxMonitorConfig bad;
  EXPECT_EQ(bad.Validate(Platform{HostOs::kWindows, "PROD"}).error().Text(),
            "invalid VrkSvcName for Windows");
  EXPECT_TRUE(bad.Validate(Platform{HostOs::kLinux, "PROD"}).ok());
}

TEST_F(PvxMonitorTest, MemoryShareIsATenthOfTheLimitInKiB) {
  EXPECT_EQ(MonitorMemoryShareKB(0), 30720);
  EXPECT_EQ(MonitorMemoryShareKB(262144000), 25600);
  // 10239 bytes truncate to 0 and 20479 to 1, showing integer division by 10240.
  EXPECT_EQ(MonitorMemoryShareKB(10239), 0);
  EXPECT_EQ(MonitorMemoryShareKB(20479), 1);
}

TEST_F(PvxMonitorTest, BuiltInTextsParse) {
  VRK_REQUIRE_PARSER();
  auto on_linux = GetPvxMonitorConfig(Platform{HostOs::kLinux, "PROD"});
  ASSERT_FALSE(on_linux.error) << on_linux.error->Text();
  ASSERT_TRUE(on_linux.config.ProcessExclude);
  // This count must follow the processExclude list in the Linux text.
  EXPECT_EQ(on_linux.config.ProcessExclude->size(), 107u);
  EXPECT_EQ(on_linux.config.CpuUsage, 20);
  // The text says 4096, but no limit is recorded, so the default share is kept.
  EXPECT_EQ(on_linux.config.MemoryUsageInKB, 30720);
  EXPECT_EQ(on_linux.config.LogFilename, "/var/log/mon.log");
  auto json = nlohmann::json::parse(on_linux.config.GetPvxMonitorConfigAsString());
  EXPECT_EQ(json["pvxmonitor"]["vrkServiceName"], "");
  // An empty list in the text parses as [] rather than null.
  EXPECT_EQ(json["pvxmonitor"]["socketExclude"], nlohmann::json::array());

  auto windows = GetPvxMonitorConfig(Platform{HostOs::kWindows, "STABLE"});
  ASSERT_FALSE(windows.error);
  EXPECT_EQ(windows.config.LogFilename, "pvxmonitor.log");
  EXPECT_EQ(windows.config.VrkSvcName, "vrk-agent-stable");

  auto explicit_linux = GetExplicitMonitorConfig(Platform{HostOs::kLinux, "PROD"});
  ASSERT_TRUE(explicit_linux.ok());
  EXPECT_EQ(explicit_linux->ProcessInclude, std::vector<std::string>{"sshd"});
  auto explicit_windows = GetExplicitMonitorConfig(Platform{HostOs::kWindows, "PROD"});
  ASSERT_TRUE(explicit_windows.ok());
  EXPECT_TRUE(explicit_windows->ProcessInclude.empty());
}

}  // namespace
}  // namespace vireth::common::config
