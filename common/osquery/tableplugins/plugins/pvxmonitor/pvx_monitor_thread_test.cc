// The log callback path when the library calls it from threads of its own,
// while the agent replaces the callback. Run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "common/osquery/tableplugins/plugins/pvxmonitor/pvx_monitor.h"
#include "tools/scriptedmonitor/scripted_monitor.h"

namespace vireth::common::osquery::tableplugins::plugins::pvxmonitor {
namespace {

const PvxNativeApi kScripted{&ScriptedRun, &ScriptedRunWithLog, &ScriptedStop, &ScriptedGetData};

TEST(PvxMonitorThreadTest, ForeignThreadsReachTheCallback) {
  PvxMonitorLinux monitor(std::make_shared<const PvxMonitor>(kScripted));
  std::mutex mu;  // guards lines
  std::vector<std::string> lines;
  std::atomic<int> other{0};

  ASSERT_TRUE(monitor
                  .RunWithLog("{}",
                              [&](int64_t level, const std::string& text) {
                                EXPECT_EQ(level, 2);
                                std::lock_guard<std::mutex> lock(mu);
                                lines.push_back(text);
                              })
                  .ok());
  ScriptedEmit(4, 250, 2, "New lost events: 1");
  ScriptedJoin();
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(lines.size(), 1000u);
    for (const auto& l : lines) ASSERT_EQ(l, "New lost events: 1");
  }

  // Replacing the callback while the library's threads are calling it.
  ScriptedEmit(4, 500, 2, "x");
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(monitor.RunWithLog("{}", [&](int64_t, const std::string&) { ++other; }).ok());
  }
  ASSERT_TRUE(monitor.Stop().ok());  // joins the library's threads
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(lines.size() - 1000 + static_cast<size_t>(other.load()), 2000u);
  }
  ASSERT_TRUE(monitor.RunWithLog("{}", nullptr).ok());
}

}  // namespace
}  // namespace vireth::common::osquery::tableplugins::plugins::pvxmonitor
