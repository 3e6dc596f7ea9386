// The sub-commands' own logic on the injected clock: the polling of
// validatepvx, the allowed list, results and metrics of integ, and the
// jittered end.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "common/env/fake_environmenter.h"
#include "common/logging/recording_logger.h"
#include "common/metrics/fake_agent_metrics.h"
#include "common/osquery/tableplugins/plugins/pvxmonitor/fake_monitor.h"
#include "common/osquery/testing/standin_process.h"
#include "common/utils/clock.h"
#include "common/utils/env.h"
#include "internal/cmd/integ.h"
#include "internal/cmd/validatepvx.h"

namespace vireth::internal::cmd {
namespace {

namespace pvx = common::osquery::tableplugins::plugins::pvxmonitor;
using common::metrics::Dimensions;
using common::metrics::RecordingAgentMetrics;
using nlohmann::json;

// Returns the whole file as one string; an unreadable or missing file yields an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `body` on a task of its own and moves the fake clock on by `step`
// whenever the body waits on it, until the body returns.
void RunOnFakeClock(utils::FakeClock& clock, utils::Duration step,
                    const std::function<void()>& body) {
  // Atomic because the body's thread sets it while this loop reads it.
  std::atomic<bool> done{false};
  std::thread t([&] {
    body();
    done = true;
  });
  while (!done) {
    // Each pass gives the body up to 20 ms to be waiting on a timer, and the clock moves by one
    // step only then. Elapsed fake time is therefore a whole number of steps, which the exact
    // duration checks below rely on.
    if (clock.WaitForTimers(1, std::chrono::milliseconds(20))) clock.Advance(step);
  }
  // Joining only after done keeps the body's by-reference captures alive until it has returned.
  t.join();
}

class ValidatePvxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The production config is copied first, then lines pointing both log files into the temp
    // directory are appended, so Log() can read the agent log the sub-command writes.
    std::ofstream(dir_.path() + "/agent.conf")
        << ReadAll(PROD_CONFIG) << "\nlogging.lumberjackLogger.filename = \"" << dir_.path()
        << "/agent.log\"\npellixlogging.lumberjackLogger.filename = \"" << dir_.path()
        << "/events.log\"\n";
    deps_.clock = &clock_;
    deps_.monitor = monitor_;
    deps_.plain = [](std::string_view) {};
    flags_.config = dir_.path() + "/agent.conf";
  }
  // Each line of agent.log is parsed as one JSON record; a missing log gives an empty list.
  std::vector<json> Log() const {
    std::vector<json> out;
    std::istringstream in(ReadAll(dir_.path() + "/agent.log"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  common::osquery::testing::TempDir dir_;
  utils::ScopedEnv config_env_{"VRK_AGENT_CONFIG_PATH", std::nullopt};
  utils::FakeClock clock_;
  std::shared_ptr<pvx::FakeMonitor> monitor_ = std::make_shared<pvx::FakeMonitor>();
  SubcommandDeps deps_;
  RootFlags flags_;
};

// One wait happens per read and reads run every 15 s, so a fifteen-minute limit allows at most 60
// reads. The NeverSucceeds case queues 1000 failures but expects only those 60.
TEST_F(ValidatePvxTest, ReadsEveryFifteenSecondsForFifteenMinutes) {
  struct Case {
    std::string name;
    int failures;  // reads that fail before one succeeds (all: never)
    size_t want_reads;
    bool want_retrieved;
  };
  const std::vector<Case> cases = {
      {"FirstReadSucceeds", 0, 1, true},
      {"ThirdReadSucceeds", 2, 3, true},
      {"NeverSucceeds", 1000, 60, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a fresh log and monitor, so Ops and Log count only this case. The
    // clock is shared across cases, which is why elapsed time is measured from start.
    std::remove((dir_.path() + "/agent.log").c_str());
    monitor_ = std::make_shared<pvx::FakeMonitor>();
    deps_.monitor = monitor_;
    // The first `failures` reads fail with numbered errors. The cases expect the read after the
    // last queued error to succeed.
    for (int i = 0; i < c.failures; ++i) {
      monitor_->QueueData(utils::Error("read " + std::to_string(i + 1) + " failed"));
    }
    const auto start = clock_.SteadyNow();
    int status = -1;
    RunOnFakeClock(clock_, std::chrono::seconds(15),
                   [&] { status = ValidatePvxMonitoring(flags_, deps_); });
    // The sub-command exits with 0 even when no read ever succeeds.
    EXPECT_EQ(status, 0);
    std::vector<std::string> ops = monitor_->Ops();
    ASSERT_GE(ops.size(), 2u);
    EXPECT_EQ(ops.front(), "Run");
    EXPECT_EQ(ops.back(), "Stop");
    // Ops holds "Run" first and "Stop" last, so the reads are every op in between.
    EXPECT_EQ(ops.size() - 2, c.want_reads);
    for (const auto& call : monitor_->Calls()) {
      if (call.op == "GetData") {
        EXPECT_EQ(call.record_type, 0);
      }
    }
    // One 15 s step per read, including a first read that succeeds: 1 read → 15 s, 3 → 45 s, 60 →
    // 900 s.
    EXPECT_EQ(clock_.SteadyNow() - start, std::chrono::seconds(15) * c.want_reads);

    std::vector<double> elapsed;
    std::vector<std::string> others;
    for (const auto& r : Log()) {
      if (r["msg"] == "Failed to Get PVX Monitor data, retrying...") {
        elapsed.push_back(r["elapsed_time"].get<double>());
      } else {
        others.push_back(r["msg"]);
      }
    }
    // One retry line per failed read actually made: for NeverSucceeds that is min(1000, 60) = 60.
    ASSERT_EQ(elapsed.size(), std::min<size_t>(c.failures, c.want_reads));
    // The i-th retry reports the fake time since the start, 15 s per read: 15, 30, 45, ...
    for (size_t i = 0; i < elapsed.size(); ++i) EXPECT_EQ(elapsed[i], 15.0 * (i + 1));
    std::vector<std::string> want = {"Successfully loaded PVX Monitoring Module"};
    want.push_back(c.want_retrieved ? "Successfully retrieved PVX Monitor data"
                                    : "Failed to Get PVX Monitor data after retries");
    want.push_back("Stopping PVX Monitoring Module");
    want.push_back("Successfully Stopped PVX Monitoring Module");
    EXPECT_EQ(others, want);
  }
}

TEST_F(ValidatePvxTest, TheLastErrorIsReportedAfterTheRetries) {
  // All 60 reads fail, so the final error must be the last one queued, "read 60".
  for (int i = 0; i < 60; ++i) monitor_->QueueData(utils::Error("read " + std::to_string(i + 1)));
  RunOnFakeClock(clock_, std::chrono::seconds(15),
                 [&] { (void)ValidatePvxMonitoring(flags_, deps_); });
  bool found = false;
  for (const auto& r : Log()) {
    if (r["msg"] == "Failed to Get PVX Monitor data after retries") {
      found = true;
      EXPECT_EQ(r["error"], "read 60");
    }
  }
  EXPECT_TRUE(found);
}

// ---- integ ----

TEST(IntegrationTest, AllowedListMatchesCompartmentOrTenancyExactly) {
  struct Case {
    std::string name;
    std::vector<std::string> allowed;
    bool want;
  };
  // The match is exact and case-sensitive against either id: "te" is only a prefix of "ten" and
  // does not match, and an empty list allows no host.
  const std::vector<Case> cases = {
      {"CompartmentListed", {"x", "comp"}, true}, {"OnlyTenancyListed", {"ten"}, true},
      {"NeitherListed", {"comp2", "te"}, false},  {"CaseMatters", {"COMP", "TEN"}, false},
      {"EmptyListSkipsEveryHost", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsAllowedIntegrationHost(c.allowed, "comp", "ten"), c.want);
  }
}

TEST(IntegrationTest, ResultsAreOneObjectInTableOrder) {
  EXPECT_EQ(IntegrationTestResultsJson({}), "{}");
  // Keys come out sorted, so "alpha" precedes "zeta" although given second. Quotes in the message
  // are escaped, and an empty result set is "{}".
  EXPECT_EQ(IntegrationTestResultsJson({{"zeta", {true, ""}}, {"alpha", {false, "x \"y\""}}}),
            R"({"alpha":{"Pass":false,"ErrorMessage":"x \"y\""},"zeta":{"Pass":true,)"
            R"("ErrorMessage":""}})");
}

TEST(IntegrationTest, MetricsPerTableWithTheHostDimensions) {
  auto [logger, log] = common::logging::NewRecordingLogger();
  common::env::FakeEnvironmenter env;
  // With the host id failing, every metric carries an empty host_id dimension and the first log
  // entry is the failure message.
  env.errors["GetHostId"] = "no host id";
  struct Case {
    std::string name;
    IntegrationTestResults results;
    std::vector<std::tuple<std::string, double, std::string>> want;  // name, value, table
  };
  // A passing table gives integrationtest.pass = 1. A failing one gives integrationtest.pass = 0
  // plus a metric named after its error message, also 0.
  const std::vector<Case> cases = {
      {"NoTables", {}, {}},
      {"PassAndFailure",
       {{"a", {true, ""}}, {"b", {false, "boom"}}},
       {{"integrationtest.pass", 1, "a"},
        {"integrationtest.pass", 0, "b"},
        {"integrationtest.boom", 0, "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingAgentMetrics metrics;
    EmitIntegrationTestMetrics(c.results, logger, metrics, env, utils::Context::Background());
    auto items = metrics.Items();
    ASSERT_EQ(items.size(), c.want.size());
    for (size_t i = 0; i < items.size(); ++i) {
      const auto& [name, value, table] = c.want[i];
      EXPECT_EQ(items[i].name, name);
      EXPECT_EQ(items[i].value, value);
      EXPECT_EQ(items[i].dimensions, (Dimensions{{"compartment_id", env.compartment_id},
                                                 {"host_id", ""},
                                                 {"host_name", env.hostname},
                                                 {"table", table}}));
    }
    // Exactly one post per call, even when there are no tables to report.
    EXPECT_EQ(metrics.Posts(), 1);
  }
  // The logger is shared by both cases, so entries accumulate across them.
  ASSERT_FALSE(log->Entries().empty());
  EXPECT_EQ(log->Entries()[0].message, "failed to get host id");
}

// ---- the jittered end ----

TEST(ExitAfterWaitTest, AnnouncesAndSleepsAWaitOfOneToFiveMinutes) {
  utils::FakeClock clock;
  std::vector<std::string> lines;
  SubcommandDeps deps;
  deps.clock = &clock;
  deps.plain = [&](std::string_view l) { lines.emplace_back(l); };
  const auto start = clock.SteadyNow();
  // One-second steps give the measured wait a resolution of one second within the 60–300 s range.
  RunOnFakeClock(clock, std::chrono::seconds(1), [&] { ExitAfterWait(deps, "skipped"); });
  const auto waited = clock.SteadyNow() - start;
  EXPECT_GE(waited, std::chrono::seconds(60));
  EXPECT_LE(waited, std::chrono::seconds(300));
  ASSERT_EQ(lines.size(), 1u);
  // The minutes field is a single digit because the wait is one to five minutes.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("wait [0-9]m[0-9.]+s minutes before "
                                                    "exiting the agent")))
      << lines[0];
}

}  // namespace
}  // namespace vireth::internal::cmd
