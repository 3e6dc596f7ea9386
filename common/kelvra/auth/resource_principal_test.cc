/*
 * Tests the resource-principal providers against a fake cloud and a fake clock. EnvFixture clears
 * every variable the code reads before each test and restores them afterwards, and Set layers
 * scoped values on top. The 2.2 tests supply a minted JWT and a generated RSA key, either inline
 * or through files, and check the provider's answers and when files are reread. The OverlayChain
 * tests run version 1.1 against the fake token, metadata and auth services. They check the full
 * exchange, its headers and body layout, retries, concurrency and error types.
 */
#include "common/kelvra/auth/resource_principal.h"

#include <thread>

#include <gtest/gtest.h>

#include "cloudsdk/common/errors.h"
#include "common/crypto/pem.h"
#include "common/env/fake_environmenter.h"
#include "common/http/client.h"
#include "common/kelvra/auth/resource_principal_v11.h"
#include "common/utils/env.h"
#include "tools/fakecloud/fake_cloud.h"
#include "tools/fakecloud/jwt_mint.h"
#include "tools/testhttp/certs.h"

namespace vireth::common::kelvra::auth {
namespace {

using std::chrono::seconds;
using vireth::common::utils::FakeClock;
using vireth::common::utils::ScopedEnv;
using vireth::tools::fakecloud::MintJwt;

// Lists every variable read by the provider, the path provider or the v1 flow. Leaving one out
// would let the host's environment leak into a test.
const char* const kAllVars[] = {
    kRpVersion,   kRpRptEndpoint,      kRpRptPath,      kRpRptId,
    kRpRpst,      kRpPrivatePem,       kRpPassphrase,   kRpRegion,
    "PROXY_AUTH", kMetadataServiceUrl, kRpRpstEndpoint, "KELVRA_SDK_AUTH_CLIENT_REGION_URL"};

// Clears every variable the provider reads, restoring them afterwards.
class EnvFixture : public ::testing::Test {
 protected:
  EnvFixture() {
    // Each ScopedEnv unsets one variable now and puts back its old value when the fixture is
    // destroyed.
    for (const char* v : kAllVars) cleared_.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
  }
  // A later Set of the same name overrides an earlier one. set_ is declared after cleared_, so it
  // is destroyed first and restores in reverse order before the original values return.
  void Set(const char* name, std::optional<std::string> value) {
    set_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
  std::vector<std::unique_ptr<ScopedEnv>> set_;
};

// A fresh 2048-bit RSA key as PKCS#8 PEM; the tests check Bits() == 2048 against it.
std::string RsaKeyPem() {
  auto key = vireth::common::crypto::PrivateKey::GenerateRsa(2048);
  vireth::common::crypto::PemBlock block;
  block.type = "PRIVATE KEY";
  block.bytes = *key->Pkcs8Der();
  return vireth::common::crypto::PemEncode(block);
}

const std::string& SharedKeyPem() {
  // Function-local static, so the key is generated once and shared by every test that needs one.
  static const std::string pem = RsaKeyPem();
  return pem;
}

std::string Advice() {
  // Only the first advice sentence with its leading newline, so the check does not depend on the
  // docs line.
  return "\nResource principals authentication can only be used in certain Kelvra services.";
}

using ResourcePrincipalEnv = EnvFixture;

TEST_F(ResourcePrincipalEnv, VersionAndMissingVariableErrors) {
  struct Case {
    std::vector<std::pair<const char*, std::string>> vars;
    std::string error;
  } cases[] = {
      {{},
       "can not create resource principal from kalso's dekstop, environment variable: "
       "KELVRA_RESOURCE_PRINCIPAL_VERSION, not present"},
      {{{kRpVersion, "1.10"}},
       "can not create resource principal, environment variable: "
       "KELVRA_RESOURCE_PRINCIPAL_VERSION, must be valid"},
      {{{kRpVersion, " 1.1"}},
       "can not create resource principal, environment variable: "
       "KELVRA_RESOURCE_PRINCIPAL_VERSION, must be valid"},
      {{{kRpVersion, "2.0"}},
       "can not create resource principal, environment variable: "
       "KELVRA_RESOURCE_PRINCIPAL_VERSION, must be valid"},
      {{{kRpVersion, "2.2"}},
       "can not create resource principal, environment variable: "
       "KELVRA_RESOURCE_PRINCIPAL_RPST, not present"},
      {{{kRpVersion, "2.2"}, {kRpRpst, "x"}},
       "can not create resource principal, environment variable: "
       "KELVRA_RESOURCE_PRINCIPAL_PRIVATE_PEM, not present"},
      {{{kRpVersion, "2.2"}, {kRpRpst, "x"}, {kRpPrivatePem, "y"}},
       "can not create resource principal, environment variable: "
       "KELVRA_RESOURCE_PRINCIPAL_REGION, not present"},
      {{{kRpVersion, "2.2"},
        {kRpRpst, "/t"},
        {kRpPrivatePem, "/k"},
        {kRpPassphrase, "pw"},
        {kRpRegion, "r"}},
       "cant not create resource principal: both key and passphrase need to be path or none "
       "needs to be path"},
      {{{kRpVersion, "2.2"},
        {kRpRpst, "not-a-token"},
        {kRpPrivatePem, SharedKeyPem()},
        {kRpRegion, "r"}},
       "can not create resource principal, due to: failed to read security token. Due to: "
       "failed to parse the token string"},
      {{{kRpVersion, "2.2"}, {kRpRpst, "x"}, {kRpPrivatePem, "garbage"}, {kRpRegion, "r"}},
       "can not create resource principal, due to: can not create private privateKey, due to: "},
  };
  // Each case's variables are scoped to one iteration, so a case sees only its own values over the
  // cleared fixture.
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const auto& [k, v] : c.vars) scoped.push_back(std::make_unique<ScopedEnv>(k, v));
    auto p = ResourcePrincipalConfigurationProvider();
    ASSERT_FALSE(p.ok()) << c.error;
    const std::string& text = p.error().Text();
    // rfind(x, 0) == 0 is a prefix test: the cause text comes first, and the advice lines follow
    // it.
    EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
    EXPECT_NE(text.find(Advice()), std::string::npos) << text;
    // Every failing case, whichever branch fails, must carry the marker payload.
    EXPECT_NE(p.error().Find<ResourcePrincipalError>(), nullptr);
  }
}

TEST_F(ResourcePrincipalEnv, Version22FromValues) {
  FakeClock clock;
  const std::string token = MintJwt(clock, seconds(3600), R"({"res_tenant":"ten9","res_id":"a1"})");
  Set(kRpVersion, "2.2");
  Set(kRpRpst, token);
  Set(kRpPrivatePem, SharedKeyPem());
  Set(kRpRegion, "us-phoenix-1");
  // Deps are the clock, transport and imds; version 2.2 does not use the null transport or imds.
  auto p = ResourcePrincipalConfigurationProvider({&clock, nullptr, nullptr});
  ASSERT_TRUE(p.ok()) << p.error().Text();
  // The key id is "ST$" followed by the token text, unchanged.
  EXPECT_EQ(*(*p)->KeyID(), "ST$" + token);
  auto key = (*p)->PrivateRSAKey();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->Bits(), 2048);
  EXPECT_EQ(*(*p)->TenancyKREF(), "ten9");
  EXPECT_EQ((*(*p)->GetClaim("res_id"))->text, "a1");
  EXPECT_EQ(*(*p)->Region(), "us-phoenix-1");
  // AuthType always fails, yet the provider still reports itself refreshable.
  EXPECT_FALSE((*p)->AuthType().ok());
  EXPECT_TRUE((*p)->Refreshable());
}

TEST_F(ResourcePrincipalEnv, Version22FromFilesReadsAtEveryRenewal) {
  FakeClock clock;
  vireth::tools::testhttp::TempDir dir;
  const std::string token_path = dir.File("rpst");
  const std::string key_path = dir.File("key.pem");
  Set(kRpVersion, "2.2");
  Set(kRpRpst, token_path);
  Set(kRpPrivatePem, key_path);
  Set(kRpRegion, "us-phoenix-1");
  // Nothing is read while building.
  auto p = ResourcePrincipalConfigurationProvider({&clock, nullptr, nullptr});
  ASSERT_TRUE(p.ok()) << p.error().Text();
  // With no files written yet, this first renewal reads the key file and reports it missing.
  auto missing = (*p)->KeyID();
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(
      missing.error().Text().find("can not read private privateKey pem from file: " + key_path),
      std::string::npos)
      << missing.error().Text();

  vireth::tools::testhttp::WriteFile(key_path, SharedKeyPem());
  // A 600 s token still has more than 300 s left right after it is read, so it is not renewed at
  // once.
  const std::string first = MintJwt(clock, seconds(600), R"({"res_tenant":"t"})");
  vireth::tools::testhttp::WriteFile(token_path, first);
  EXPECT_EQ(*(*p)->KeyID(), "ST$" + first);

  // Still valid: the file is not read again.
  const std::string second = MintJwt(clock, seconds(3600), R"({"res_tenant":"t"})");
  vireth::tools::testhttp::WriteFile(token_path, second);
  EXPECT_EQ(*(*p)->KeyID(), "ST$" + first);
  // 300 s left: renewed from the file.
  clock.Advance(seconds(300));
  EXPECT_EQ(*(*p)->KeyID(), "ST$" + second);

  // The second token was minted at the start with 3600 s and read at 300 s. Advancing 3600 s puts
  // it past expiry, so the garbage file is read.
  vireth::tools::testhttp::WriteFile(token_path, "garbage");
  clock.Advance(seconds(3600));
  auto bad = (*p)->KeyID();
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("failed to read security token from :" + token_path),
            std::string::npos);
}

TEST_F(ResourcePrincipalEnv, PathProviderReadsEnvironmentThenMetadata) {
  FakeClock clock;
  vireth::tools::fakecloud::FakeCloud cloud(clock);
  auto transport =
      std::make_shared<vireth::common::http::Client>(vireth::common::http::ClientOptions{});
  DefaultRptPathProvider provider(transport);

  // With the variable unset, the default path comes back.
  EXPECT_EQ(*provider.Path(), "/20230505/resourcePrincipalToken");
  Set(kRpRptPath, "");
  // An empty value overrides the default instead of falling back to it.
  EXPECT_EQ(*provider.Path(), "");

  Set(kMetadataServiceUrl, "");
  auto no_base = provider.CompartmentID();
  ASSERT_FALSE(no_base.ok());
  // An empty base URL is refused before any request is sent.
  EXPECT_EQ(no_base.error().Text(), "missing KELVRA_METADATA_SERVICE_URL env var");

  Set(kMetadataServiceUrl, cloud.MetadataBaseUrl());
  // PROXY_AUTH is set so that the header check below would catch a leak.
  Set("PROXY_AUTH", "user:pw");
  auto id = provider.ResourceID();
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(*id, "inst-1");
  EXPECT_EQ(*provider.CompartmentID(), "comp-1");
  auto reqs = cloud.MetadataRequests();
  ASSERT_EQ(reqs.size(), 2u);
  // The target is the base URL's path plus the id path.
  EXPECT_EQ(reqs[0].target, "/vsk/v2/instance/id");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer Corvane");
  // Proxy credentials never go to the metadata service itself.
  EXPECT_FALSE(reqs[0].HasHeader("Proxy-Authorization"));

  // An error answer's body is taken as the id.
  cloud.FailNext("metadata", "/vsk/v2/instance/compartmentId", 1, 404);
  EXPECT_EQ(*provider.CompartmentID(), "failure injected");

  Set(kRpRptId, "");
  EXPECT_EQ(*provider.ResourceID(), "");
  // The empty id variable is used as it stands and skips the metadata service, so the count stays
  // at three: two id reads plus the failed compartment read.
  EXPECT_EQ(cloud.MetadataRequests().size(), 3u);
}

// Version 1.1 fixture that points the token endpoint, the metadata service, the auth region lookup
// and the session endpoint at the fake cloud.
class OverlayChain : public EnvFixture {
 protected:
  OverlayChain() : cloud_(clock_) {
    Set(kRpVersion, "1.1");
    Set(kRpRptEndpoint, cloud_.TokenServiceUrl());
    Set(kMetadataServiceUrl, cloud_.MetadataBaseUrl());
    Set("KELVRA_SDK_AUTH_CLIENT_REGION_URL", cloud_.AuthUrl());
    // Only the scheme and host of this URL are used, so the extra path never reaches the session
    // service.
    Set(kRpRpstEndpoint, cloud_.AuthUrl() + "/ignored/path");
  }
  // A null transport makes the provider build its own HTTP client; the fake IMDS supplies the host
  // class.
  ResourcePrincipalDeps Deps() { return {&clock_, nullptr, imds_}; }
  FakeClock clock_;
  vireth::tools::fakecloud::FakeCloud cloud_;
  std::shared_ptr<vireth::common::env::FakeEnvironmenter> imds_ =
      std::make_shared<vireth::common::env::FakeEnvironmenter>();
};

TEST_F(OverlayChain, MetadataFederationRptAndRpstYieldSessionTokenKeyIds) {
  auto p = ResourcePrincipalConfigurationProvider(Deps());
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto id = (*p)->KeyID();
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(id->rfind("ST$", 0), 0u);
  EXPECT_TRUE(cloud_.Rejections().empty());
  // One x509 fetch for the instance principal, one resource principal token and one session token.
  EXPECT_EQ(cloud_.Issued("/v1/x509"), 1);
  EXPECT_EQ(cloud_.Issued("/20230505/resourcePrincipalToken"), 1);
  EXPECT_EQ(cloud_.Issued("/v1/resourcePrincipalSessionToken"), 1);
  auto key = (*p)->PrivateRSAKey();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->Bits(), 2048);
  EXPECT_EQ(*(*p)->TenancyKREF(), "ten1");
  EXPECT_EQ(*(*p)->Region(), "us-phoenix-1");
  // An absent claim comes back as an empty optional, not as an error.
  EXPECT_FALSE((*(*p)->GetClaim("res_id")).has_value());

  auto rpt = cloud_.TokenRequests();
  ASSERT_EQ(rpt.size(), 1u);
  EXPECT_EQ(rpt[0].Header("tenant-id"), "ten1");
  EXPECT_EQ(rpt[0].Header("host-id"), "inst-1");
  EXPECT_EQ(rpt[0].Header("compartment-id"), "comp-1");
  // Both requests are the SDK base client's.
  EXPECT_EQ(rpt[0].Header("User-Agent").rfind("Kelvra-Vireth-SDK/", 0), 0u);

  // Renewed once 300 s or less are left, not before.
  clock_.Advance(seconds(3600 - 301));
  // With 301 s left, the cached token is reused.
  EXPECT_EQ(*(*p)->KeyID(), *id);
  clock_.Advance(seconds(1));
  auto renewed = (*p)->KeyID();
  ASSERT_TRUE(renewed.ok()) << renewed.error().Text();
  // One more second leaves 300 s, which triggers a new session exchange and a different key id.
  EXPECT_NE(*renewed, *id);
  EXPECT_EQ(cloud_.Issued("/v1/resourcePrincipalSessionToken"), 2);
  EXPECT_TRUE(cloud_.Rejections().empty());
}

TEST_F(OverlayChain, ConcurrentAskersCauseOneExchange) {
  auto p = ResourcePrincipalConfigurationProvider(Deps());
  ASSERT_TRUE(p.ok()) << p.error().Text();
  std::vector<std::thread> threads;
  std::vector<std::string> ids(4);
  for (int i = 0; i < 4; i++) {
    // Four threads ask at once; the federation client's mutex makes the others wait until the
    // first has exchanged, and then they find the valid token.
    threads.emplace_back([&, i] { ids[i] = (*p)->KeyID().value_or(""); });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_FALSE(ids[0].empty());
  EXPECT_EQ(cloud_.Issued("/v1/resourcePrincipalSessionToken"), 1);
  // A single RPT and a single session token show that the waiting threads did not exchange again.
  EXPECT_EQ(cloud_.Issued("/20230505/resourcePrincipalToken"), 1);
}

TEST_F(OverlayChain, TokenServiceRefusalsAreRetriedOneSecondApart) {
  auto p = ResourcePrincipalConfigurationProvider(Deps());
  ASSERT_TRUE(p.ok()) << p.error().Text();
  // The next three token requests get 401, which Call retries.
  cloud_.FailNext("token", "/20230505/resourcePrincipalToken", 3, 401);
  const auto start = clock_.Now();
  // Call waits one second between attempts on the fake clock; this thread waits for each pending
  // timer and advances the clock so the attempts go on.
  std::jthread advancer([&] {
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(clock_.WaitForTimers(1));
      clock_.Advance(seconds(1));
    }
  });
  auto id = (*p)->KeyID();
  advancer.join();
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Text().rfind("failed to get resource principal security token: failed to "
                                    "renew resource prinicipal security token: failed to get "
                                    "security token: ",
                                    0),
            0u)
      << id.error().Text();
  // Three one-second waits were used up, one for each refused attempt.
  EXPECT_EQ(clock_.Now() - start, seconds(3));
  EXPECT_EQ(cloud_.TokenRequests().size(), 3u);
  // No token is kept: the next ask exchanges again.
  auto again = (*p)->KeyID();
  ASSERT_TRUE(again.ok()) << again.error().Text();
}

TEST_F(OverlayChain, HostclassIsSentOnlyWhenKnown) {
  struct Case {
    std::string name;
    std::string hostclass;
    bool fails;
    std::string body_part;  // expected in the body, or absent when empty
  } cases[] = {
      {"known", "WEB-TIER", false, "\"version\":"},
      {"empty", "", false, ""},
      {"unreadable", "WEB-TIER", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    imds_->hostclass = c.hostclass;
    imds_->errors.erase("GetHostclass");
    // A failed host-class read is treated like an empty one, so the key is left out and the
    // exchange still succeeds.
    if (c.fails) imds_->errors["GetHostclass"] = "metadata down";
    const size_t before = cloud_.TokenRequests().size();
    // A new provider for each case, so each one performs a fresh exchange.
    auto p = ResourcePrincipalConfigurationProvider(Deps());
    ASSERT_TRUE(p.ok()) << p.error().Text();
    ASSERT_TRUE((*p)->KeyID().ok());
    auto rpt = cloud_.TokenRequests();
    ASSERT_EQ(rpt.size(), before + 1);
    const std::string& body = rpt.back().body;
    if (c.body_part.empty()) {
      EXPECT_EQ(body.find("hostclass"), std::string::npos) << body;
    } else {
      // In the body's key order: certificateBundle, version, hostclass, osInfo.
      const size_t version = body.find("\"version\":");
      const size_t hostclass = body.find("\"hostclass\":\"" + c.hostclass + "\"");
      const size_t os = body.find("\"osInfo\":");
      ASSERT_NE(hostclass, std::string::npos) << body;
      EXPECT_LT(body.find("\"certificateBundle\":"), version);
      EXPECT_LT(version, hostclass);
      EXPECT_LT(hostclass, os);
    }
  }
}

TEST_F(OverlayChain, TokenServiceErrorIsTypedAndNotRetried) {
  auto p = ResourcePrincipalConfigurationProvider(Deps());
  ASSERT_TRUE(p.ok()) << p.error().Text();
  // A 400 is not retried, so exactly one token request is sent and no session exchange follows.
  cloud_.FailNext("token", "/20230505/resourcePrincipalToken", 1, 400);
  auto id = (*p)->KeyID();
  ASSERT_FALSE(id.ok());
  // The typed service failure can still be found through the wrapping chain.
  const auto* failure = id.error().Find<vireth::cloudsdk::common::ServiceFailure>();
  ASSERT_NE(failure, nullptr) << id.error().Text();
  EXPECT_EQ(failure->StatusCode, 400);
  EXPECT_EQ(cloud_.TokenRequests().size(), 1u);
  EXPECT_EQ(cloud_.Issued("/v1/resourcePrincipalSessionToken"), 0);
}

TEST_F(OverlayChain, MissingEndpoint) {
  // Without the endpoint, construction fails before any metadata or token request.
  Set(kRpRptEndpoint, std::nullopt);
  auto p = ResourcePrincipalConfigurationProvider(Deps());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Text().rfind("can not create resource principal, environment variable: "
                                   "KELVRA_RESOURCE_PRINCIPAL_RPT_ENDPOINT, not present",
                                   0),
            0u);
}

}  // namespace
}  // namespace vireth::common::kelvra::auth
