/*
 * Drives Metrics with a fake clock, a fake environment, a recording logger, a poster that parses
 * each request body, and fixed CPU and usage sources, so every batch's content is known in
 * advance. Emissions reach the batch through a worker thread, so each test calls WaitQueued before
 * reading the batch or posting.
 */
#include "common/metrics/metrics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/env/fake_environmenter.h"
#include "common/logging/recording_logger.h"

namespace vireth::common::metrics {
namespace {

using env::FakeEnvironmenter;

// Records every posted request; answers with `fail` set.
struct Poster {
  // Guards posts, since the poster runs on whichever thread posts, collector threads included.
  std::mutex mu;
  std::vector<nlohmann::json> posts;
  bool fail = false;
  MetricsPoster Fn() {
    return [this](std::string body, const utils::Context&) -> utils::Status {
      std::lock_guard<std::mutex> lock(mu);
      // Parsing each body checks that every request is valid JSON; a malformed one throws here.
      posts.push_back(nlohmann::json::parse(body));
      // A failing request is still recorded before the error is returned.
      if (fail) return utils::Error("service unavailable");
      return utils::Ok();
    };
  }
  std::vector<nlohmann::json> Posts() {
    std::lock_guard<std::mutex> lock(mu);
    return posts;
  }
};

// Item keys in batch order.
std::vector<std::string> Keys(const nlohmann::json& post) {
  std::vector<std::string> out;
  for (const auto& item : post["data"]) out.push_back(item["key"].get<std::string>());
  return out;
}

class MetricsTest : public ::testing::Test {
 protected:
  // The default "STABLE" is not a prod suffix, so host dimensions are added.
  std::unique_ptr<Metrics> Make(const std::string& suffix = "STABLE") {
    MetricsOptions o;
    o.clock = &clock_;
    o.agent_suffix = suffix;
    // Each call adds 2 to the user time: 12 at construction, 14 at the first post, 16 at the
    // second, so every cpu_load_user is 2 and all other differences are 0.
    o.cpu_times = [this]() -> utils::Result<CpuTimes> {
      CpuTimes t;
      t.user = cpu_user_ += 2;
      return t;
    };
    // cpus 4, threads 7, alloc 100, system alloc 300, released 50, giving ActualUsage 250.
    o.usage = [] { return UsageStats{4, 7, 100, 300, 50}; };
    auto m = std::make_unique<Metrics>(poster_.Fn(), logger_, environment_,
                                       config::MetricsBatchConfig{std::chrono::minutes(5), 0}, o);
    // Waits for the six usage metrics the constructor emits to reach the batch.
    m->WaitQueued();
    return m;
  }
  utils::FakeClock clock_;
  Poster poster_;
  std::pair<logging::Logger, std::shared_ptr<logging::RecordingCore>> rec_ =
      logging::NewRecordingLogger();
  logging::Logger& logger_ = rec_.first;
  std::shared_ptr<FakeEnvironmenter> environment_ = std::make_shared<FakeEnvironmenter>();
  double cpu_user_ = 10;
};

struct DimCase {
  std::string name;
  std::string suffix;
  FakeEnvironmenter::Kind kind;
  bool tolmar;
  std::optional<Dimensions> caller;
  Dimensions want;
};

class DimensionsTest : public MetricsTest, public ::testing::WithParamInterface<DimCase> {};

TEST_P(DimensionsTest, AddsTheEnvironmentDimensions) {
  const DimCase& c = GetParam();
  environment_->kind = c.kind;
  environment_->tolmar = c.tolmar;
  environment_->hostname = "h1";
  environment_->compartment_id = "comp1";
  auto m = Make(c.suffix);
  // Emitted after those usage metrics, so after the wait "x" is the batch's last item.
  m->EmitMetricWithDimension("x", 1, c.caller);
  m->WaitQueued();
  auto data = m->MetricData();
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back().key, "x");
  EXPECT_EQ(data.back().dimensions, c.want);
}

// The lowercase "prod" case expects no host fields either, and "Caller_wins" expects the caller's
// "environment" to replace the detected "onprem".
INSTANTIATE_TEST_SUITE_P(
    Cases, DimensionsTest,
    ::testing::Values(
        DimCase{"Prod_only_environment",
                "PROD",
                FakeEnvironmenter::Kind::kOverlay,
                false,
                std::nullopt,
                {{"environment", "overlay"}}},
        DimCase{"Stable_adds_host",
                "STABLE",
                FakeEnvironmenter::Kind::kSubstrate,
                false,
                std::nullopt,
                {{"environment", "substrate"}, {"host_name", "h1"}, {"compartment_id", "comp1"}}},
        DimCase{"Tolmar_onprem",
                "prod",
                FakeEnvironmenter::Kind::kOnPrem,
                true,
                std::nullopt,
                {{"environment", "tolmar-onprem"}}},
        DimCase{"Caller_wins",
                "PROD",
                FakeEnvironmenter::Kind::kOnPrem,
                false,
                Dimensions{{"environment", "mine"}, {"http_code", "2XX"}},
                {{"environment", "mine"}, {"http_code", "2XX"}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(MetricsTest, PostsTheBatchAndOpensTheNextWithUsageAndCpu) {
  auto m = Make();
  // The first batch has the usage figures and no CPU difference yet.
  EXPECT_TRUE(logger_.Enabled(logging::Level::kInfo));
  // The first batch is the constructor's usage metrics then agentStart; no cpu_load metric, since
  // only one CPU sample existed.
  m->EmitMetric("agentStart", 1);
  m->WaitQueued();
  m->PostMetrics(utils::Context::Background());
  ASSERT_EQ(poster_.Posts().size(), 1u);
  auto first = Keys(poster_.Posts()[0]);
  EXPECT_EQ(first.front(), "UsageStat_Cpu");
  EXPECT_EQ(first.back(), "agentStart");
  EXPECT_EQ(std::count(first.begin(), first.end(), "cpu_load_user"), 0);
  EXPECT_FALSE(poster_.Posts()[0].contains("agentId")) << "the data-plane client fills it in";

  // Waits for the 16 metrics emitted after the first post, which form the second batch.
  m->WaitQueued();
  m->PostMetrics(utils::Context::Background());
  ASSERT_EQ(poster_.Posts().size(), 2u);
  auto second = Keys(poster_.Posts()[1]);
  EXPECT_EQ(second.size(), 16u) << "six usage and ten CPU metrics";
  const auto posts = poster_.Posts();
  for (const auto& item : posts[1]["data"]) {
    if (item["key"] == "cpu_load_user") {
      // 14 - 12 from the fixture's CPU source.
      EXPECT_DOUBLE_EQ(item["value"].get<double>(), 2);
    }
    if (item["key"] == "UsageStat_Mem_ActualUsage") {
      EXPECT_DOUBLE_EQ(item["value"].get<double>(), 250);
    }
  }
}

TEST_F(MetricsTest, FailedPostStillEmptiesTheBatch) {
  auto m = Make();
  poster_.fail = true;
  m->EmitMetric("lost", 1);
  m->WaitQueued();
  // The failing post is logged, and the batch is cleared anyway.
  m->PostMetrics(utils::Context::Background());
  EXPECT_TRUE(rec_.second->Has("failed to submit agent metrics"));
  // Waits for the usage metrics emitted after the failed post.
  m->WaitQueued();
  auto data = m->MetricData();
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.front().key, "UsageStat_Cpu") << "the next batch starts with fresh usage";
  for (const auto& item : data) EXPECT_NE(item.key, "lost");
}

TEST_F(MetricsTest, CpuReadFailureIsOnlyLogged) {
  MetricsOptions o;
  o.clock = &clock_;
  o.cpu_times = []() -> utils::Result<CpuTimes> { return utils::Error("no /proc"); };
  o.usage = [] { return UsageStats{}; };
  // A default config has a zero interval, which the constructor replaces with the default.
  Metrics m(poster_.Fn(), logger_, environment_, config::MetricsBatchConfig{}, o);
  m.WaitQueued();
  m.PostMetrics(utils::Context::Background());
  m.WaitQueued();
  EXPECT_TRUE(rec_.second->Has("failed to get cpu times information"));
  // rfind with position 0 tests for the "cpu_load" prefix.
  for (const auto& item : m.MetricData())
    EXPECT_EQ(item.key.rfind("cpu_load", 0), std::string::npos);
}

TEST_F(MetricsTest, CollectorPostsOnEveryTickUntilTheContextEnds) {
  auto m = Make();
  auto ctx = utils::WithCancel(utils::Context::Background(clock_));
  ASSERT_TRUE(m->PostMetricData(ctx).ok());
  // Waits until the collector's ticker has registered its timer; advancing the fake clock earlier
  // would fire no tick.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(std::chrono::minutes(5));
  // Polls for up to about two seconds, since the post happens on the collector thread.
  for (int i = 0; i < 200 && poster_.Posts().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(poster_.Posts().size(), 1u);
  // Cancelling ends the ticker wait, after which the collector logs its stop message.
  ctx.Cancel();
  for (int i = 0;
       i < 200 && !rec_.second->Has("received context done signal, stop collecting metrics"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(rec_.second->Has("received context done signal, stop collecting metrics"));
}

TEST_F(MetricsTest, FlushPostsWhatWasQueued) {
  auto m = Make();
  // These may still be queued when Flush is called; Flush waits for all 50 before posting.
  for (int i = 0; i < 50; ++i) m->EmitMetric("burst", i);
  m->Flush(utils::Context::Background());
  ASSERT_EQ(poster_.Posts().size(), 1u);
  auto keys = Keys(poster_.Posts()[0]);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "burst"), 50);
}

}  // namespace
}  // namespace vireth::common::metrics
