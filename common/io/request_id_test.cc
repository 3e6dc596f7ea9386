/*
 * Tests how request ids grow across retries, how the caller's parts are kept and cut, which header
 * spelling wins, and that generated parts are version 4 UUIDs. Render builds a request with at
 * most one header and returns the id FromRequest makes from it.
 */
#include "common/io/request_id.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace vireth::common::io {
namespace {

// A generated part is exactly 32 upper-case hex digits, with no dashes.
bool IsPart(const std::string& s) { return RE2::FullMatch(s, "[0-9A-F]{32}"); }

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    out.push_back(s.substr(start, slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

std::string Render(const std::string& name, const std::string& value) {
  http::Request r;
  // An empty name means the request has no header at all.
  if (!name.empty()) r.headers.Add(name, value);
  return FromRequest(r).String();
}

TEST(RequestIdTest, GrowsAsTheRequestIsRetried) {
  // With no header the id is a single generated part.
  const std::string first = Render("", "");
  ASSERT_TRUE(IsPart(first)) << first;

  // The first retry sees the single part and keeps it as the customer part.
  const auto second = Split(Render(kRequestIdHeader, first));
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0], first);
  EXPECT_TRUE(IsPart(second[1]) && IsPart(second[2]));

  // Later retries keep only the first part and get two new ones.
  const auto third = Split(Render(kRequestIdHeader, second[0] + "/" + second[1] + "/" + second[2]));
  ASSERT_EQ(third.size(), 3u);
  EXPECT_EQ(third[0], first);
  EXPECT_NE(third[1], second[1]);
  EXPECT_NE(third[2], second[2]);
}

TEST(RequestIdTest, KeepsTheCallersPartsCutTo32Bytes) {
  // A header name capitalised differently is still found, and both given parts are kept as they
  // are.
  const auto two = Split(Render("VSK-Request-Id", "customer/stack"));
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[0], "customer");
  EXPECT_EQ(two[1], "stack");
  EXPECT_TRUE(IsPart(two[2]));

  const std::string longer(40, 'x');
  const auto cut = Split(Render(kRequestIdHeader, longer));
  // A single 40-byte part is kept as the customer part, cut to 32 bytes.
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[0], std::string(32, 'x'));

  http::Request both;
  both.headers.Add("Vsk-Request-Id", "other");
  both.headers.Add(kRequestIdHeader, "exact");
  EXPECT_EQ(Split(FromRequest(both).String())[0], "exact") << "the exact name wins";
}

TEST(RequestIdTest, PartsAreVersionFourUuids) {
  const std::string p = NewIdPart();
  ASSERT_TRUE(IsPart(p));
  // Digit 12 is the version nibble, and digit 16 carries the variant bits, so it is 8, 9, A or B.
  EXPECT_EQ(p[12], '4');
  EXPECT_NE(std::string("89AB").find(p[16]), std::string::npos);
}

}  // namespace
}  // namespace vireth::common::io
