#include "common/env/proxy_env.h"

#include <gtest/gtest.h>

#include "common/config/onprem_files.h"
#include "common/crypto/bytes.h"
#include "common/logging/recording_logger.h"
#include "common/utils/env.h"

namespace vireth::common::env {
namespace {

using utils::Env;
using utils::ScopedEnv;

// Every test starts with the proxy variables unset and leaves them as found.
class ProxyEnvTest : public ::testing::Test {
 protected:
  ScopedEnv http_{kHttpProxyKey, std::nullopt};
  ScopedEnv https_{kHttpsProxyKey, std::nullopt};
  ScopedEnv no_proxy_{kNoProxyKey, std::nullopt};
  ScopedEnv auth_{kProxyAuthKey, std::nullopt};
  std::pair<logging::Logger, std::shared_ptr<logging::RecordingCore>> rec_ =
      logging::NewRecordingLogger();
  const logging::Logger& log_ = rec_.first;
  logging::RecordingCore& core_ = *rec_.second;
};

TEST_F(ProxyEnvTest, WritesTheVariableOfTheSchemeAndTheRawCredentials) {
  struct Case {
    std::string endpoint;
    std::optional<std::string> http, https, auth;
  } cases[] = {
      {"http://proxy.example:3128", "http://proxy.example:3128", std::nullopt, std::nullopt},
      {"HTTP://proxy.example:3128", "http://proxy.example:3128", std::nullopt, std::nullopt},
      {"https://proxy.example:3128", std::nullopt, "https://proxy.example:3128", std::nullopt},
      {"socks5://proxy.example:1080", std::nullopt, "socks5://proxy.example:1080", std::nullopt},
      {"http://bob@proxy.example:3128", "http://proxy.example:3128", std::nullopt, "bob:"},
      {"http://bob:s3cret@proxy.example:3128", "http://proxy.example:3128", std::nullopt,
       "bob:s3cret"},
      // Escaped user information reaches the proxy decoded.
      {"https://b%40b%3Ax:p%3Aw%25@proxy.example", std::nullopt, "https://proxy.example",
       "b@b:x:p:w%"},
  };
  for (const auto& c : cases) {
    Env::Unset(kHttpProxyKey);
    Env::Unset(kHttpsProxyKey);
    Env::Unset(kProxyAuthKey);
    auto cfg = config::GetProxyConfigWithUrl(c.endpoint, log_);
    ASSERT_TRUE(cfg.ok()) << c.endpoint;
    SetProxyEnv(&*cfg, log_);
    EXPECT_EQ(Env::Lookup(kHttpProxyKey), c.http) << c.endpoint;
    EXPECT_EQ(Env::Lookup(kHttpsProxyKey), c.https) << c.endpoint;
    EXPECT_EQ(Env::Lookup(kProxyAuthKey), c.auth) << c.endpoint;
  }
  // The credentials never reach the log.
  for (const auto& e : core_.Entries()) {
    for (const auto& f : e.fields) {
      if (auto* s = std::get_if<std::string>(&f.value)) {
        EXPECT_EQ(s->find("s3cret"), std::string::npos) << e.message;
      }
    }
  }
  ASSERT_TRUE(core_.Has("successfully set proxy auth in env"));
  EXPECT_EQ(core_.WithMessage("successfully set proxy auth in env")[0].Text("proxy_auth_env_key"),
            "PROXY_AUTH");
}

TEST_F(ProxyEnvTest, TheOtherVariableKeepsItsValue) {
  Env::Set(kHttpsProxyKey, "https://earlier.example");
  auto cfg = config::GetProxyConfigWithUrl("http://proxy.example:3128", log_);
  ASSERT_TRUE(cfg.ok());
  SetProxyEnv(&*cfg, log_);
  EXPECT_EQ(Env::Get(kHttpsProxyKey), "https://earlier.example");
  EXPECT_EQ(Env::Get(kHttpProxyKey), "http://proxy.example:3128");
  auto set = core_.WithMessage("successfully set proxy url in env");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].Text("proxy_env_key"), "HTTP_PROXY");
  EXPECT_EQ(set[0].Text("proxy_env_value"), "http://proxy.example:3128");
}

TEST_F(ProxyEnvTest, AbsentRecordOnlyWarns) {
  SetProxyEnv(nullptr, log_);
  config::ProxyConfig empty;
  SetProxyEnv(&empty, log_);
  EXPECT_EQ(core_.WithMessage("proxy config not provided, cannot load proxy").size(), 2u);
  EXPECT_FALSE(Env::Lookup(kHttpProxyKey));
  EXPECT_FALSE(Env::Lookup(kHttpsProxyKey));
}

TEST_F(ProxyEnvTest, AuthorizationHeaderIsBasicOverTheRawCredentials) {
  EXPECT_EQ(ProxyAuthorizationFromEnv(), "");
  Env::Set(kProxyAuthKey, "");
  EXPECT_EQ(ProxyAuthorizationFromEnv(), "");
  Env::Set(kProxyAuthKey, "b@b:p:w");
  EXPECT_EQ(ProxyAuthorizationFromEnv(), "Basic " + crypto::Base64Encode("b@b:p:w"));
}

substrate::InstanceMetadata SubstrateHost(std::string region) {
  substrate::InstanceMetadata m;
  m.Id = "ocid1.host.x";
  m.AvailabilityDomain = "kIXf:KA-ALDER-1-ad-2";
  m.RegionInfo = substrate::RegionInfo{"kc1", "kc1.kelvra-cloud.example", "ALR", std::move(region)};
  return m;
}

TEST_F(ProxyEnvTest, SubstrateProxyFromTheHostsMetadata) {
  struct Case {
    std::string suffix, region, https, no_proxy;
  } cases[] = {
      {"STABLE", "ka-alder-1", "egress-proxy-stable.svc.ad2.alr:443",
       "auth.svc.ad2.alr,objectstorage.svc.ad2.alr,zolt-api.svc.ad2.alr"},
      {"UNSTABLE", "kb-birch-1", "egress-proxy-unstable.svc.ad2.kb-birch-1:443",
       "auth.svc.ad2.kb-birch-1,objectstorage.svc.ad2.kb-birch-1,zolt-api.svc.ad2.kb-birch-1"},
      // The label is chosen by the suffix as written.
      {"stable", "kb-birch-1", "egress-proxy.svc.ad2.kb-birch-1:443",
       "auth.svc.ad2.kb-birch-1,objectstorage.svc.ad2.kb-birch-1,zolt-api.svc.ad2.kb-birch-1"},
      {"PROD", "kb-birch-1", "egress-proxy.svc.ad2.kb-birch-1:443",
       "auth.svc.ad2.kb-birch-1,objectstorage.svc.ad2.kb-birch-1,zolt-api.svc.ad2.kb-birch-1"},
  };
  for (const auto& c : cases) {
    Env::Set(kNoProxyKey, "operator.example");
    ASSERT_TRUE(SetSubstrateProxyEnv(SubstrateHost(c.region), c.suffix, log_).ok());
    EXPECT_EQ(Env::Get(kHttpsProxyKey), c.https) << c.suffix;
    EXPECT_EQ(Env::Get(kNoProxyKey), c.no_proxy) << c.suffix;
    EXPECT_FALSE(Env::Lookup(kProxyAuthKey));
    EXPECT_FALSE(Env::Lookup(kHttpProxyKey));
  }
}

TEST_F(ProxyEnvTest, SubstrateProxyNeedsTheRegion) {
  Env::Set(kNoProxyKey, "operator.example");
  substrate::InstanceMetadata m = SubstrateHost("ka-alder-1");
  m.RegionInfo.reset();
  EXPECT_FALSE(SetSubstrateProxyEnv(m, "PROD", log_).ok());
  // A region that is not a host name label builds no proxy host.
  for (const char* region : {"", "evil.example:80/x", "a b", "r@proxy"}) {
    EXPECT_FALSE(SetSubstrateProxyEnv(SubstrateHost(region), "PROD", log_).ok()) << region;
  }
  EXPECT_FALSE(Env::Lookup(kHttpsProxyKey));
  EXPECT_EQ(Env::Get(kNoProxyKey), "operator.example");
}

}  // namespace
}  // namespace vireth::common::env
