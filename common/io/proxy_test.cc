/*
 * Tests proxy choice with environment variables set for the scope of each test: upper- and
 * lower-case variables, loopback and NO_PROXY exclusions, scheme-less host:port proxies, and
 * redaction of user information.
 */
#include "common/io/proxy.h"

#include <gtest/gtest.h>

#include "common/utils/env.h"

namespace vireth::common::io {
namespace {

TEST(ProxyTest, ChoosesByTheEnvironmentAsItStandsNow) {
  utils::ScopedEnv https("HTTPS_PROXY", "http://proxy.example:3128");
  // HTTP_PROXY is unset, so the lower-case http_proxy is the one read.
  utils::ScopedEnv http_("HTTP_PROXY", std::nullopt);
  utils::ScopedEnv http_lower("http_proxy", "http://plain.example:80");
  // The list mixes an exact name, a dotted suffix and a host with a port, with a space after a
  // comma to exercise trimming.
  utils::ScopedEnv no("NO_PROXY", "internal.example, .svc.example,host.example:8443");
  struct Case {
    std::string url;
    std::optional<std::string> want;
  };
  // host.example is excluded only on port 8443; on the default 443 it still goes through the
  // proxy.
  const Case cases[] = {
      {"https://api.example/x", "http://proxy.example:3128"},
      {"http://api.example/x", "http://plain.example:80"},
      {"https://127.0.0.1:8443/", std::nullopt},
      {"https://localhost/", std::nullopt},
      {"https://[::1]:9/", std::nullopt},
      {"https://internal.example/", std::nullopt},
      {"https://a.internal.example/", std::nullopt},
      {"https://notinternal.example/", "http://proxy.example:3128"},
      {"https://x.svc.example/", std::nullopt},
      {"https://host.example:8443/", std::nullopt},
      {"https://host.example/", "http://proxy.example:3128"},
  };
  for (const auto& c : cases) EXPECT_EQ(AlwaysProxyFromEnvironment(c.url), c.want) << c.url;

  // This second scoped setting overrides the first for the rest of the test, and "*" excludes
  // every host.
  utils::ScopedEnv all("NO_PROXY", "*");
  EXPECT_EQ(AlwaysProxyFromEnvironment("https://api.example/"), std::nullopt);
}

TEST(ProxyTest, AProxyWithoutSchemeIsAnHttpProxy) {
  // The substrate environment sets the egress proxy as host:port.
  utils::ScopedEnv https("HTTPS_PROXY", "egress-proxy.svc.ad1.kb-birch-1:443");
  utils::ScopedEnv no("NO_PROXY", std::nullopt);
  EXPECT_EQ(AlwaysProxyFromEnvironment("https://api.example/"),
            "http://egress-proxy.svc.ad1.kb-birch-1:443");
  EXPECT_EQ(NormalizeProxyUrl("https://p:1"), "https://p:1");
  EXPECT_EQ(NormalizeProxyUrl(""), "");
}

TEST(ProxyTest, RedactsUserInformation) {
  EXPECT_EQ(RedactUserInfo("http://user:pw@proxy:3128/x"), "http://***@proxy:3128/x");
  // An "@" in the path is not user information, so the URL comes back unchanged.
  EXPECT_EQ(RedactUserInfo("http://proxy:3128/a@b"), "http://proxy:3128/a@b");
}

}  // namespace
}  // namespace vireth::common::io
