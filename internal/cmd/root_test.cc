/*
 * Checks RunCommandLine's parsing and dispatch through bodies that only record which one ran and
 * one flag value each saw. The daemon, unregister and integ get such bodies. perf and validatepvx
 * are left empty, so choosing them exercises the not-available path and status 1.
 */
#include "internal/cmd/root.h"

#include <gtest/gtest.h>

namespace vireth::internal::cmd {
namespace {

struct Case {
  std::string name;
  std::vector<std::string> args;
  int status;
  // The sub-command entries also carry the flag value their body received, such as
  // "unregister:/etc/a.conf".
  std::string ran;  // "daemon", a sub-command, or "" for none
};

class CommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, ParsesAndRunsTheChosenCommand) {
  const auto& c = GetParam();
  std::string ran;
  Commands commands;
  commands.daemon = [&] {
    ran = "daemon";
    // An empty text is the daemon's success, so these lines expect status 0.
    return std::string();
  };
  commands.unregister = [&](const RootFlags& f) {
    ran = "unregister:" + f.config;
    return 0;
  };
  commands.integ = [&](const RootFlags&, const IntegFlags& f) {
    ran = "integ:" + f.run_delay;
    return 0;
  };
  // argv[0] is the program name, as CLI11 expects. The strings point into c.args, which outlives
  // the call.
  std::vector<const char*> argv{"vrk-agent"};
  for (const auto& a : c.args) argv.push_back(a.c_str());
  EXPECT_EQ(RunCommandLine(static_cast<int>(argv.size()), argv.data(), commands), c.status);
  EXPECT_EQ(ran, c.ran);
}

// The cases cover the "--opt=value" and short "-c" forms, and an unknown flag that fails the parse
// before any body runs. They also cover the default config path when --config is absent, and perf
// and validatepvx, whose bodies are not set and therefore give 1.
INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineTest,
    ::testing::Values(
        Case{"Bare", {}, 0, "daemon"},
        Case{"OsquerydExtensionArgs",
             {"--verbose", "--socket", "/var/osquery/osquery.em", "--timeout", "3", "--interval",
              "3"},
             0,
             "daemon"},
        Case{"EqualsForm", {"--socket=/x.em", "--timeout=5", "-c", "/etc/other.conf"}, 0, "daemon"},
        Case{"UnknownFlag", {"--bogus"}, 1, ""},
        Case{"Unregister", {"unregister", "--config", "/etc/a.conf"}, 0, "unregister:/etc/a.conf"},
        Case{"UnregisterDefaultConfig",
             {"unregister"},
             0,
             "unregister:/opt/vrk-agent/configs/prod-linux.conf"},
        Case{"IntegShortFlag", {"integ", "-d", "10m"}, 0, "integ:10m"},
        Case{"PerfNeedsItsFlags", {"perf"}, 1, ""}, Case{"NotInThisBuild", {"validatepvx"}, 1, ""}),
    [](const auto& info) { return info.param.name; });

TEST(CommandLine, FailingDaemonGivesStatusOne) {
  Commands commands;
  // Any non-empty daemon text is a failure and makes the command line return 1.
  commands.daemon = [] { return std::string("failed to get VRK Agent configuration"); };
  const char* argv[] = {"vrk-agent"};
  EXPECT_EQ(RunCommandLine(1, argv, commands), 1);
}

TEST(CommandLine, SubcommandsInOrder) {
  EXPECT_EQ(SubcommandNames(),
            (std::vector<std::string>{"unregister", "perf", "integ", "validatepvx"}));
}

}  // namespace
}  // namespace vireth::internal::cmd
