/*
 * Checks how Request::New splits absolute and origin-form URLs into host and request URI, which
 * URLs it refuses, and that header lookup and replacement ignore case.
 */
#include "cloudsdk/common/signer/request.h"

#include <gtest/gtest.h>

namespace vireth::cloudsdk::common::signer {
namespace {

TEST(RequestTest, SplitsUrlsAsSent) {
  struct Case {
    std::string url, host, uri;
  } cases[] = {
      {"https://h.example.com", "h.example.com", "/"},
      {"https://h.example.com/", "h.example.com", "/"},
      {"https://h.example.com:8443/a/b?x=1&y=%2F", "h.example.com:8443", "/a/b?x=1&y=%2F"},
      {"https://user:pw@h.example.com/a", "h.example.com", "/a"},
      {"https://h.example.com/a%20b/c?", "h.example.com", "/a%20b/c?"},
      {"https://h.example.com?q=1", "h.example.com", "/?q=1"},
      {"https://[::1]:9000/p#frag", "[::1]:9000", "/p"},
      {"/only/path?z=9", "", "/only/path?z=9"},
  };
  for (const auto& c : cases) {
    auto r = Request::New("GET", c.url);
    ASSERT_TRUE(r.ok()) << c.url;
    EXPECT_EQ(r->UrlHost(), c.host) << c.url;
    EXPECT_EQ(r->RequestUri(), c.uri) << c.url;
  }
  // Refused: a host without a scheme, and "://" with nothing before it.
  EXPECT_FALSE(Request::New("GET", "h.example.com/a").ok());
  EXPECT_FALSE(Request::New("GET", "://h/a").ok());
}

TEST(RequestTest, HeadersAreCaseInsensitive) {
  auto r = Request::New("GET", "/");
  ASSERT_TRUE(r.ok());
  r->AddHeader("X-A", "1");
  r->AddHeader("x-a", "2");
  // Two headers differing only in case both stay; lookup returns the first one added.
  EXPECT_EQ(r->Header("X-a"), "1");
  r->SetHeader("X-A", "3");
  // SetHeader removed both variants before adding its one pair.
  EXPECT_EQ(r->Headers().size(), 1u);
  EXPECT_EQ(r->Header("x-a"), "3");
  EXPECT_FALSE(r->Header("missing").has_value());
}

}  // namespace
}  // namespace vireth::cloudsdk::common::signer
