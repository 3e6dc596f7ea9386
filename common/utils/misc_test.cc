#include <gtest/gtest.h>

#include <set>

#include "common/env/fake_environmenter.h"
#include "common/metrics/fake_agent_metrics.h"
#include "common/utils/rng.h"

namespace vireth::common::utils {
namespace {

using std::chrono::seconds;

TEST(RngTest, SeededDrawsRepeatAndStayInRange) {
  SeededRng a(42), b(42);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(a.Next(), b.Next());
  std::set<int64_t> seen;
  for (int i = 0; i < 10000; ++i) {
    auto d = a.DurationBetween(seconds(60), seconds(300));
    ASSERT_GE(d, seconds(60));
    ASSERT_LT(d, seconds(300));
    int64_t v = a.Int63n(3);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 3);
    seen.insert(v);
    double f = a.Float64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(a.DurationBetween(seconds(5), seconds(5)), seconds(5));
  EXPECT_EQ(a.DurationBetween(seconds(5), seconds(1)), seconds(5));
}

TEST(RngTest, CryptoSeededGeneratorsDiffer) {
  auto a = NewCryptoSeededRng();
  auto b = NewCryptoSeededRng();
  EXPECT_NE(a->Next(), b->Next());
}

TEST(FakesTest, RecordingMetricsAndEnvironmenterAnswerAsTold) {
  metrics::RecordingAgentMetrics m;
  m.EmitMetric("a.b", 1);
  m.EmitMetricWithDimension("a.c", 2, metrics::Dimensions{{"http_code", "2XX"}});
  ASSERT_EQ(m.Items().size(), 2u);
  EXPECT_EQ(m.Named("a.c")[0].dimensions->at("http_code"), "2XX");
  EXPECT_TRUE(m.PostMetricData(Context::Background()).ok());
  EXPECT_EQ(m.Posts(), 1);

  env::FakeEnvironmenter e;
  e.errors["GetHostname"] = "operation GetHostname is not supported";
  EXPECT_EQ(e.GetHostname().error().Text(), "operation GetHostname is not supported");
  EXPECT_EQ(*e.GetRegion(), "us-phoenix-1");
  EXPECT_FALSE(e.IsOnPrem());
  EXPECT_EQ(e.Calls("GetRegion"), 1);
}

}  // namespace
}  // namespace vireth::common::utils
