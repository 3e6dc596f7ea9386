/*
 * Checks the exact encoded text of both key types, including escapes and replacement of invalid
 * UTF-8. It also checks how DecodeQueryKey handles case-insensitive names, null, unknown members,
 * wrong kinds and the int64 bounds, and that encoding then decoding gives back each key unchanged.
 */
#include "common/osquery/query/query_key.h"

#include <gtest/gtest.h>

namespace vireth::common::osquery::query {
namespace {

TEST(QueryKeyTest, EncodesInFieldOrderWithoutWhiteSpace) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"rule without routers", EncodeRuleKey({"R", 42, ""}),
       R"({"RuleName":"R","RuleHash":42,"RuleRouters":""})"},
      {"rule with negative hash and routers", EncodeRuleKey({"a b", -7, "LOG_SINK"}),
       R"({"RuleName":"a b","RuleHash":-7,"RuleRouters":"LOG_SINK"})"},
      {"adhoc key", EncodeAdhocQueryKey({"x", "y", 5000000}),
       R"({"QueryId":"x","MonitoringRegion":"y","SizeLimit":5000000})"},
      {"html characters escaped", EncodeAdhocQueryKey({"<a>&", "r", 0}),
       R"({"QueryId":"\u003ca\u003e\u0026","MonitoringRegion":"r","SizeLimit":0})"},
      {"quotes, backslashes and control characters",
       EncodeRuleKey({"q\"\\\n\x01", 1, "\xe2\x80\xa8"}),
       R"({"RuleName":"q\"\\\n\u0001","RuleHash":1,"RuleRouters":"\u2028"})"},
      {"invalid UTF-8 replaced", EncodeAdhocQueryKey({"a\xff", "", 1}),
       "{\"QueryId\":\"a\xef\xbf\xbd\",\"MonitoringRegion\":\"\",\"SizeLimit\":1}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(QueryKeyTest, DecodeQueryKey) {
  struct Case {
    std::string text;
    bool ok;
    AdhocQueryKey want;
  };
  const Case cases[] = {
      {R"({"QueryId":"x","MonitoringRegion":"y","SizeLimit":5})", true, {"x", "y", 5}},
      {"{}", true, {"", "", 0}},
      {R"({"queryid":"x","other":[1,2],"SizeLimit":null})", true, {"x", "", 0}},
      {R"({"SizeLimit":9223372036854775807})", true, {"", "", INT64_MAX}},
      {"not json", false, {}},
      {R"(["x"])", false, {}},
      {"null", false, {}},
      {R"({"QueryId":7})", false, {}},
      {R"({"SizeLimit":"5"})", false, {}},
      {R"({"SizeLimit":5.5})", false, {}},
      {R"({"SizeLimit":9223372036854775808})", false, {}},
      {R"({"QueryId":"x")", false, {}},
  };
  for (const Case& c : cases) {
    utils::Result<AdhocQueryKey> got = DecodeQueryKey(c.text);
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(QueryKeyTest, KeysRoundTrip) {
  const AdhocQueryKey adhoc[] = {
      {"id\"'<>&\n", "us-ashburn-1", 10000000}, {"", "", 0}, {"ünï", "r", INT64_MIN}};
  for (const AdhocQueryKey& k : adhoc) {
    utils::Result<AdhocQueryKey> got = DecodeQueryKey(EncodeAdhocQueryKey(k));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, k);
  }
  const RuleKey rules[] = {{"R", 42, ""}, {"r\t<x>", INT64_MIN, "Log"}};
  for (const RuleKey& k : rules) {
    utils::Result<RuleKey> got = DecodeRuleKey(EncodeRuleKey(k));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, k);
  }
  // A hash given as a JSON string is rejected, and a plain schedule name is not JSON at all.
  EXPECT_FALSE(DecodeRuleKey(R"({"RuleName":"R","RuleHash":"42"})").ok());
  EXPECT_FALSE(DecodeRuleKey("scheduled_query_1").ok());
}

}  // namespace
}  // namespace vireth::common::osquery::query
