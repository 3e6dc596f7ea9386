/*
 * Checks the seeded and crypto-seeded generators, the recording metrics and environment fakes, and
 * the case-folding JSON member lookup with its ASCII helpers.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/env/fake_environmenter.h"
#include "common/metrics/fake_agent_metrics.h"
#include "common/utils/json_member.h"
#include "common/utils/rng.h"
#include "common/utils/strings.h"

namespace vireth::common::utils {
namespace {

using std::chrono::seconds;

TEST(RngTest, SeededDrawsRepeatAndStayInRange) {
  SeededRng a(42), b(42);
  // Equal seeds must give equal sequences.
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
  // 10000 draws from Int63n(3) must hit all three values.
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(a.DurationBetween(seconds(5), seconds(5)), seconds(5));
  // An inverted range returns its first argument rather than failing.
  EXPECT_EQ(a.DurationBetween(seconds(5), seconds(1)), seconds(5));
}

TEST(RngTest, CryptoSeededGeneratorsDiffer) {
  auto a = NewCryptoSeededRng();
  auto b = NewCryptoSeededRng();
  // Two independently seeded generators are expected to differ on their first draw.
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
  // Putting a method's name in errors makes that method fail with the given text.
  e.errors["GetHostname"] = "operation GetHostname is not supported";
  EXPECT_EQ(e.GetHostname().error().Text(), "operation GetHostname is not supported");
  EXPECT_EQ(*e.GetRegion(), "us-phoenix-1");
  EXPECT_FALSE(e.IsOnPrem());
  EXPECT_EQ(e.Calls("GetRegion"), 1);
}

}  // namespace
}  // namespace vireth::common::utils

namespace vireth::common::utils {
namespace {

// The exact match wins over a fold: name finds "exact" while NAME folds to Name. Gone exists but
// holds null, so it is reported as absent.
TEST(JsonMemberFoldTest, ExactNameWinsThenCaseFoldedNullIsAbsent) {
  auto doc = nlohmann::json::parse(R"({"Name":"fold","name":"exact","Gone":null,"ÄB":1})");
  struct Case {
    std::string_view name;
    const char* want;  // null: not found
  } cases[] = {{"name", "exact"}, {"NAME", "fold"}, {"gone", nullptr}, {"missing", nullptr}};
  for (const auto& c : cases) {
    const nlohmann::json* got = FindMemberFold(doc, c.name);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.name;
    } else {
      ASSERT_NE(got, nullptr) << c.name;
      EXPECT_EQ(got->get<std::string>(), c.want) << c.name;
    }
  }
  // Only ASCII letters fold.
  EXPECT_EQ(FindMemberFold(doc, "äb"), nullptr);
  EXPECT_EQ(FindMemberFold(nlohmann::json::array({1}), "x"), nullptr);
  EXPECT_TRUE(EqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFold("a", "ab"));
  // Only A to Z change case, so the non-ASCII letter is left as it is.
  EXPECT_EQ(AsciiLower("MiXeD-Ä"), "mixed-Ä");
}

}  // namespace
}  // namespace vireth::common::utils
