/*
 * Table-driven tests fix the exact text of the duration, quoting, float and time formatters, and
 * the errors of the duration and RFC 3339 parsers. Each table pairs an input with its expected
 * string, so any change in spacing, unit spelling or rounding fails a named case. The duration and
 * RFC 3339 tests also feed formatter output back into the parser to check that the two agree. The
 * time-zone tests use a fixture that sets TZ through a held ScopedEnv and calls tzset, because the
 * local-zone formatters read the process zone.
 */
#include "common/utils/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>

#include "common/utils/env.h"

namespace vireth::common::utils {
namespace {

using namespace std::chrono;

// Durations print with only the units they need, largest first. Below one second a single unit
// takes a decimal fraction: 1500 ns gives 1.5 with the micro sign. From one second up, hours and
// minutes are written and seconds always are, so five minutes is 5m0s. Zero prints as 0s, and
// trailing zeros of a fraction are dropped.
TEST(FormatDurationTest, MatchesTheSystemTexts) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // The two int64 limits are the extremes. The minimum cannot be negated in int64, yet its
  // magnitude still has to print, one nanosecond more than the maximum's.
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(7), "7ns"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {microseconds(1), "1\xC2\xB5s"},
      {milliseconds(100), "100ms"},
      {nanoseconds(1'234'567), "1.234567ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(1), "1s"},
      {minutes(5), "5m0s"},
      {minutes(90), "1h30m0s"},
      {milliseconds(150'500), "2m30.5s"},
      {hours(2) + nanoseconds(1), "2h0m0.000000001s"},
      {-seconds(1), "-1s"},
      {-milliseconds(150'500), "-2m30.5s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
  };
  // Streaming the raw count after the check names the failing case in the output.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// An accepted form is an optional sign followed by number-unit pairs, where a number may start or
// end with a dot. Zero is the only value allowed without a unit, with or without a sign.
// Microseconds accept us and both micro spellings.
TEST(ParseDurationTest, AcceptsTheSettingForms) {
  struct Case {
    const char* text;
    nanoseconds want;
  };
  // A fraction of a larger unit is exact: 1.5h is 90 minutes, the same as 1h30m.
  const Case cases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", -seconds(5)},
      {"1.5h", minutes(90)},
      {"1h30m", minutes(90)},
      {"2m30.5s", milliseconds(150'500)},
      {"100ms", milliseconds(100)},
      {"10us", microseconds(10)},
      {"10\xC2\xB5s", microseconds(10)},  // micro sign
      {"10\xCE\xBCs", microseconds(10)},  // Greek mu
      {"7ns", nanoseconds(7)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"0.000000001s", nanoseconds(1)},
      {"3m0.5s", milliseconds(180'500)},
      {"2562047h47m16.854775807s", nanoseconds(std::numeric_limits<int64_t>::max())},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // ASSERT stops at the first refused text, so the dereference below runs only on success.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Each error quotes the whole input, and an unknown unit is quoted as read. As 5 s gives " s" and
// 1h-5m gives "h-", a space or sign becomes part of the unit text rather than being skipped.
// Non-ASCII bytes in the message are escaped as \x pairs.
TEST(ParseDurationTest, RefusesOtherTextsWithClearErrors) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Overflow is reported as an invalid duration, not a unit error. 9223372036854775808 ns is one
  // past the int64 maximum, and 3000000 hours is more than the roughly 2562047 hours that int64
  // nanoseconds hold.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1.5", "time: missing unit in duration \"1.5\""},
      {"5 s", "time: unknown unit \" s\" in duration \"5 s\""},
      {"5sec", "time: unknown unit \"sec\" in duration \"5sec\""},
      {"3d", "time: unknown unit \"d\" in duration \"3d\""},
      {"1\xC3\xA9", "time: unknown unit \"\\xc3\\xa9\" in duration \"1\\xc3\\xa9\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"1h-5m", "time: unknown unit \"h-\" in duration \"1h-5m\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// Each value is formatted and parsed back and must come out equal, including a fractional
// microsecond value and a negative compound one.
TEST(ParseDurationTest, RoundTripsTheFormattedText) {
  for (nanoseconds d : std::initializer_list<nanoseconds>{
           nanoseconds(1), nanoseconds(1500), milliseconds(100), minutes(90), milliseconds(150'500),
           -hours(3) - nanoseconds(7)}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, d);
  }
}

TEST(QuoteTest, EscapesLikePercentQ) {
  struct Case {
    std::string in;
    const char* want;
  };
  // The NUL case is built with length 5, because a string built from the plain literal would end
  // at the NUL.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl\r", "\"tab\\there\\nnl\\r\""},
      {"\a\b\f\v", "\"\\a\\b\\f\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xC2\xA0", "\"\\u00a0\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"\xEF\xBB\xBF", "\"\\ufeff\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"bad\xFF\xC3", "\"bad\\xff\\xc3\""},
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

// FormatFloatE writes the shortest digits that read back to the same double, with a signed
// exponent of at least two digits. FormatFloatG uses the same digits and switches to exponent form
// only when the decimal exponent is below -4 or at least 6, as 0.0001 against 0.00001 and 123456
// against 1e6 show.
TEST(FloatFormTest, ShortestExponentAndGeneralForms) {
  struct Case {
    double v;
    const char* e;
    const char* g;
  };
  const Case cases[] = {
      {1.5, "1.5e+00", "1.5"},
      {0.5, "5e-01", "0.5"},
      {100, "1e+02", "100"},
      {0, "0e+00", "0"},
      {-2.25, "-2.25e+00", "-2.25"},
      {123456, "1.23456e+05", "123456"},
      {1e6, "1e+06", "1e+06"},
      {1234567, "1.234567e+06", "1.234567e+06"},
      {0.0001, "1e-04", "0.0001"},
      {0.00001, "1e-05", "1e-05"},
      {0.1 + 0.2, "3.0000000000000004e-01", "0.30000000000000004"},
      {1e21, "1e+21", "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {5e-324, "5e-324", "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloatE(c.v), c.e) << c.v;
    EXPECT_EQ(FormatFloatG(c.v), c.g) << c.v;
  }
  // Infinities carry an explicit sign, and NaN prints without one.
  EXPECT_EQ(FormatFloatG(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatFloatE(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(FormatFloatG(std::nan("")), "NaN");
}

// The fixture replaces TZ per case, and after each test it drops the held override and rereads TZ.
class TimeFormTest : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    // emplace destroys any ScopedEnv already held before building the new one, so the overrides
    // set in a loop never coexist.
    zone_.emplace("TZ", tz);
    tzset();
  }
  void TearDown() override {
    zone_.reset();
    tzset();
  }
  std::optional<ScopedEnv> zone_;
};

// FormatRFC3339 drops fractional seconds. FormatRFC3339Nano writes them without trailing zeros and
// leaves out the dot when the fraction is zero. UTC is written as Z and other zones as a signed
// hours:minutes offset; passing TimeZone::kUtc ignores TZ.
TEST_F(TimeFormTest, RFC3339InLocalZoneAndUtc) {
  // 2026-03-04T05:06:07.25Z
  auto t = system_clock::time_point(seconds(1772600767)) + milliseconds(250);
  struct Case {
    const char* tz;
    const char* local;
    const char* local_nano;
  };
  const Case cases[] = {
      {"UTC", "2026-03-04T05:06:07Z", "2026-03-04T05:06:07.25Z"},
      {"Asia/Kolkata", "2026-03-04T10:36:07+05:30", "2026-03-04T10:36:07.25+05:30"},
      {"America/Los_Angeles", "2026-03-03T21:06:07-08:00", "2026-03-03T21:06:07.25-08:00"},
  };
  for (const auto& c : cases) {
    SetZone(c.tz);
    EXPECT_EQ(FormatRFC3339(t), c.local) << c.tz;
    EXPECT_EQ(FormatRFC3339Nano(t), c.local_nano) << c.tz;
    EXPECT_EQ(FormatRFC3339(t, TimeZone::kUtc), "2026-03-04T05:06:07Z");
  }
  EXPECT_EQ(FormatRFC3339Nano(system_clock::time_point(seconds(1772600767)), TimeZone::kUtc),
            "2026-03-04T05:06:07Z");
}

// The parser accepts what either formatter writes in any zone, and a lower-case z. It keeps
// microseconds exactly and checks the calendar, leap days included. It refuses a missing time or
// offset, an offset without a colon, a dot without digits, and trailing text.
TEST_F(TimeFormTest, ParseRFC3339ReadsWhatIsWrittenAndRefusesTheRest) {
  auto t = system_clock::time_point(seconds(1772600767)) + microseconds(123456);
  SetZone("Asia/Kolkata");
  for (const std::string& text : {FormatRFC3339Nano(t), FormatRFC3339Nano(t, TimeZone::kUtc),
                                  std::string("2026-03-04T05:06:07.123456z")}) {
    auto got = ParseRFC3339(text);
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_EQ(*got, t) << text;
  }
  auto leap = ParseRFC3339("2024-02-29T00:00:00Z");
  EXPECT_TRUE(leap.ok());
  for (const char* bad :
       {"", "2026-03-04", "2026-03-04T05:06:07", "2026-13-04T05:06:07Z", "2025-02-29T00:00:00Z",
        "2026-03-04T05:06:07+0530", "2026-03-04T05:06:07.Z", "2026-03-04T05:06:07Zjunk"}) {
    auto got = ParseRFC3339(bad);
    EXPECT_FALSE(got.ok()) << bad;
  }
  // The error quotes both the input and the layout it was matched against.
  EXPECT_EQ(ParseRFC3339("x").error().Text(),
            "parsing time \"x\" as \"2006-01-02T15:04:05Z07:00\": invalid time");
}

// The HTTP date ignores TZ and always writes GMT with a zero-padded day, as the epoch case shows.
TEST(HttpDateTest, IsAlwaysGmt) {
  EXPECT_EQ(FormatHTTPDate(system_clock::time_point(seconds(1772600767))),
            "Wed, 04 Mar 2026 05:06:07 GMT");
  EXPECT_EQ(FormatHTTPDate(system_clock::time_point(seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace vireth::common::utils
