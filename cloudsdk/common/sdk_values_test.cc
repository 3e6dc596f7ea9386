/*
 * Checks the SDK value functions against fixed inputs: JSON and text forms of times, RFC 3339
 * round trips and refusals, header time forms by header name, date forms and random ids. Expected
 * strings are exact, so any change to formatting shows up here.
 */
#include "cloudsdk/common/sdk_values.h"

#include <gtest/gtest.h>

#include <set>

namespace vireth::cloudsdk::common {
namespace {

using namespace std::chrono_literals;

// Builds an SDKTime from a UTC day and time of day; the offset changes only how it is written.
SDKTime At(std::chrono::sys_days day, std::chrono::nanoseconds tod, int32_t offset = 0) {
  return SDKTime{day + tod, offset};
}

TEST(SDKTimeTest, JsonFormKeepsSignificantFractionDigits) {
  auto day = std::chrono::sys_days(std::chrono::year(2024) / 3 / 1);
  EXPECT_EQ(FormatSDKTime(At(day, 10h)), "2024-03-01T10:00:00Z");
  EXPECT_EQ(FormatSDKTime(At(day, 10h + 500ms)), "2024-03-01T10:00:00.5Z");
  EXPECT_EQ(FormatSDKTime(At(day, 10h + 1ns)), "2024-03-01T10:00:00.000000001Z");
  // 10:00 UTC at offset -19800 is written as 04:30 local with "-05:30".
  EXPECT_EQ(FormatSDKTime(At(day, 10h, -(5 * 3600 + 30 * 60))), "2024-03-01T04:30:00-05:30");
}

TEST(SDKTimeTest, ParseRoundTripsAndRefuses) {
  for (std::string text : {"2024-03-01T10:00:00Z", "2024-03-01T10:00:00.123456789+02:00",
                           "1999-12-31T23:59:59.5-07:00"}) {
    auto t = ParseSDKTime(text);
    ASSERT_TRUE(t.ok()) << text;
    // Each text comes back unchanged only because every case already uses the shortest fraction
    // and a zone form that FormatSDKTime writes.
    EXPECT_EQ(FormatSDKTime(*t), text);
  }
  // Refused in turn: no time, no zone, an empty fraction, a day past February's end, and ten
  // fraction digits.
  for (std::string bad : {"2024-03-01", "2024-03-01T10:00:00", "2024-03-01T10:00:00.Z",
                          "2024-02-30T10:00:00Z", "2024-03-01T10:00:00.1234567891Z"}) {
    EXPECT_FALSE(ParseSDKTime(bad).ok()) << bad;
  }
}

TEST(SDKTimeTest, TextForm) {
  auto day = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1);
  EXPECT_EQ(SDKTimeText(At(day, 10h + 20min + 30s + 500ms)), "2024-05-01 10:20:30.5 +0000 UTC");
  EXPECT_EQ(SDKTimeText(At(day, 12h, 7200)), "2024-05-01 14:00:00 +0200 +0200");
}

// The same RFC 850 text passes for "LastModified" but fails for "Expires", which gets RFC 3339
// only; every success must equal 10:00 UTC, since zone abbreviations are not read.
TEST(HeaderTimeTest, FormsDependOnTheName) {
  struct Case {
    std::string text, name;
    bool ok;
  } cases[] = {
      {"Fri, 01 Mar 2024 10:00:00 GMT", "Date", true},
      {"Fri,  1 Mar 2024 10:00:00 GMT", "date", true},
      {"Friday, 01-Mar-24 10:00:00 GMT", "LastModified", true},
      {"Fri Mar  1 10:00:00 2024", "Date", true},
      {"2024-03-01T10:00:00Z", "Date", true},
      {"Friday, 01-Mar-24 10:00:00 GMT", "Expires", false},
      {"2024-03-01T10:00:00Z", "Expires", true},
      {"yesterday", "Date", false},
  };
  for (const auto& c : cases) {
    auto t = ParseHeaderTime(c.text, c.name);
    EXPECT_EQ(t.ok(), c.ok) << c.text << " / " << c.name;
    if (t.ok()) {
      EXPECT_EQ(FormatSDKTime(*t), "2024-03-01T10:00:00Z") << c.text;
    }
  }
  auto bad = ParseHeaderTime("yesterday", "Date");
  // rfind at position 0 checks only the start of the message.
  EXPECT_EQ(bad.error().Text().rfind("could not parse time: yesterday with formats: [", 0), 0u);
}

TEST(SDKDateTest, Forms) {
  EXPECT_EQ(FormatSDKDate(SDKDate{2024, 3, 1}), "2024-03-01");
  EXPECT_EQ(*ParseSDKDate("2024-03-01"), (SDKDate{2024, 3, 1}));
  auto bad = ParseSDKDate("2024-3-1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "could not parse time: 2024-3-1 with formats: [2006-01-02]");
}

TEST(RandomIdTest, ThirtyTwoLowerHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    auto id = GenerateRandUUID();
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*id);
  }
  // Sixteen calls must give sixteen distinct ids; a repeat fails the test.
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
}  // namespace vireth::cloudsdk::common
