/*
 * Tests of the HTTP message helpers: header validation against characters that could split a
 * request, header names compared without case, URL parsing into its parts, and dumps of request
 * and response heads with chosen header values masked.
 */
#include "common/http/message.h"

#include <gtest/gtest.h>

namespace vireth::common::http {
namespace {

// The cases expect refusal for any name or value holding CR, LF or NUL, and for names with a
// space, a colon or no characters at all; an empty value is accepted.
TEST(ValidateHeaderTest, RefusesWhatCouldSplitARequest) {
  struct Case {
    std::string name, value;
    bool ok;
  } cases[] = {
      {"X-A", "plain value", true},
      {"X-A", "", true},
      {"X-A", "a\r\nX-Injected: 1", false},
      {"X-A", "a\nb", false},
      {"X-A", std::string("a\0b", 3), false},
      {"X A", "v", false},
      {"X:A", "v", false},
      {"", "v", false},
      {"X\r\nA", "v", false},
  };
  for (const auto& c : cases) {
    // The name and value go into the failure message, so a failing case can be told apart from the
    // others.
    EXPECT_EQ(ValidateHeader(c.name, c.value).ok(), c.ok) << c.name << "=" << c.value;
  }
}

TEST(HeadersTest, NamesCompareWithoutCase) {
  Headers h;
  h.Add("Content-Type", "a");
  h.Add("content-type", "b");
  // Get returns the first value added, whatever the case of the name used to look it up.
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  EXPECT_EQ(h.Values("Content-type").size(), 2u);
  // Set replaces both stored values, whichever case they were added under, with the single new
  // one.
  h.Set("CONTENT-TYPE", "c");
  EXPECT_EQ(h.Values("content-type"), std::vector<std::string>{"c"});
  h.Remove("content-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
}

TEST(ParseUrlTest, Forms) {
  // The scheme is lowered but the host keeps its case. The path is kept as written, with neither
  // '..' resolved nor %2F decoded, and the fragment appears in none of the checked fields.
  auto u = ParseUrl("HTTPS://Host.example:8443/a/../b%2F?x=1#frag");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->authority, "Host.example:8443");
  EXPECT_EQ(u->host, "Host.example");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a/../b%2F");
  EXPECT_EQ(u->query, "x=1");
  // Brackets around an IPv6 host are stripped, and a URL with no path leaves path empty rather
  // than "/".
  auto v6 = ParseUrl("http://[::1]:80");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->path, "");
  // Refused here: no scheme, no host, user information, a non-numeric port, and a space or CR LF
  // in the path.
  for (const char* bad :
       {"host/path", "http://", "http://u:p@h/", "http://h:8x/", "http://h/a b", "http://h/\r\n"}) {
    EXPECT_FALSE(ParseUrl(bad).ok()) << bad;
  }
}

TEST(DumpTest, MasksCredentialsAndShowsTheWireForm) {
  Request req;
  req.method = "POST";
  req.url = "https://svc.example/20160918/x?y=1";
  req.host = "signed.example";
  req.headers.Add("authorization", "Signature secret");
  req.headers.Add("X-Other", "v");
  // Header names to mask match without case. The request line takes path and query from url, while
  // the Host line comes from req.host, not from the URL's host.
  const std::string dump = DumpRequestHead(req, {"Authorization"});
  EXPECT_EQ(dump,
            "POST /20160918/x?y=1 HTTP/1.1\r\nHost: signed.example\r\nauthorization: ***\r\n"
            "X-Other: v\r\n\r\n");
  Response resp;
  resp.status = 404;
  resp.reason = "Not Found";
  resp.headers.Add("Set-Cookie", "s");
  // The lower-case mask name still hides the value stored under "Set-Cookie".
  EXPECT_EQ(DumpResponseHead(resp, {"set-cookie"}),
            "HTTP/1.1 404 Not Found\r\nSet-Cookie: ***\r\n\r\n");
}

}  // namespace
}  // namespace vireth::common::http
