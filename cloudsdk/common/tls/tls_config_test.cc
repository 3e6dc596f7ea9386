/*
 * Drives the refreshing transport against local test servers whose certificates come from two
 * freshly minted CAs. The CA bundle and client files are written to a temporary directory, and the
 * environment points at them. A fake clock moves the refresh period forward without waiting, and a
 * counting template shows how many delegates were built. The cases cover CA rotation, the
 * system-roots default, a zero refresh rate, unusable bundles, mutual TLS and the default
 * transport options.
 */
#include "cloudsdk/common/tls/tls_config.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/logging/recording_logger.h"
#include "common/utils/env.h"
#include "tools/testhttp/certs.h"
#include "tools/testhttp/server.h"

namespace vireth::cloudsdk::common::tls {
namespace {

using std::chrono::minutes;
using vireth::common::logging::RecordingCore;
using vireth::common::utils::ScopedEnv;
using vireth::tools::testhttp::KeyPair;
using vireth::tools::testhttp::MintCa;
using vireth::tools::testhttp::MintLeaf;
using vireth::tools::testhttp::RecordedRequest;
using vireth::tools::testhttp::Reply;
using vireth::tools::testhttp::ServerOptions;
using vireth::tools::testhttp::TempDir;
using vireth::tools::testhttp::TestServer;
using vireth::tools::testhttp::WriteFile;

Reply Ok(const RecordedRequest&) { return Reply{200, {}, "ok"}; }

// Each leaf names localhost and is signed by a different CA, so a client trusts exactly one of the
// two servers at a time.
struct TwoCas {
  KeyPair ca1 = MintCa("first CA");
  KeyPair ca2 = MintCa("second, rotated CA");
  KeyPair leaf1 = MintLeaf(ca1, "localhost", {"localhost"});
  KeyPair leaf2 = MintLeaf(ca2, "localhost", {"localhost"});
};

utils::Result<http::Response> Get(http::Transport& t, const std::string& url) {
  http::Request req;
  req.url = url;
  return t.Do(utils::Context::Background(), req);
}

// A template that counts the transports it builds.
TransportTemplateProvider Counting(std::atomic<int>* builds) {
  return [builds](const http::TlsConfig& tls) {
    ++*builds;
    return DefaultTransport(tls);
  };
}

TEST(TlsTransportTest, PicksUpARotatedCaAfterTheRefreshPeriod) {
  TwoCas pki;
  TestServer first(ServerOptions{true, pki.leaf1, ""}, Ok);
  TestServer second(ServerOptions{true, pki.leaf2, ""}, Ok);
  TempDir dir;
  const std::string bundle = dir.File("ca.pem");
  WriteFile(bundle, pki.ca1.cert_pem);
  ScopedEnv ca(kCaBundlePathEnv, bundle);
  // Both client paths are unset, so the environment selects the plain CA-bundle provider.
  ScopedEnv c1(kClientCertsPathEnv, std::nullopt);
  ScopedEnv c2(kClientKeyPathEnv, std::nullopt);

  auto core = std::make_shared<RecordingCore>();
  utils::FakeClock clock;
  std::atomic<int> builds{0};
  KelvraHTTPTransportWrapper t(minutes(30), GetTLSConfigTemplateForTransport(Logger(core)),
                               Counting(&builds), clock, Logger(core));
  ASSERT_TRUE(Get(t, first.BaseUrl()).ok());
  EXPECT_FALSE(Get(t, second.BaseUrl()).ok());  // only the bundle is trusted

  WriteFile(bundle, pki.ca2.cert_pem + "\n");
  // Ten minutes is under the 30-minute period, so nothing is stat'ed and the old delegate, which
  // trusts only the first CA, is used.
  clock.Advance(minutes(10));
  EXPECT_FALSE(Get(t, second.BaseUrl()).ok());  // the period has not passed
  // Thirty-one minutes after the first build exceeds the period. The stat sees the new bundle, and
  // the delegate is rebuilt for the second time.
  clock.Advance(minutes(21));
  auto r = Get(t, second.BaseUrl());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(Get(t, first.BaseUrl()).ok());
  EXPECT_EQ(builds, 2);
  EXPECT_TRUE(core->Has("Modification detected in cert/ca-bundle file: " + bundle));

  // Unchanged files only restart the period.
  clock.Advance(minutes(31));
  // The check runs because 31 minutes have passed since the rebuild, yet the build count stays at
  // 2.
  ASSERT_TRUE(Get(t, second.BaseUrl()).ok());
  EXPECT_EQ(builds, 2);
  EXPECT_TRUE(core->Has("No modification in custom certs or ca bundle skipping refresh"));
}

TEST(TlsTransportTest, WithoutSettingsUsesSystemRootsAndNeverRebuilds) {
  ScopedEnv ca(kCaBundlePathEnv, std::nullopt);
  // Only the certificate path is set, so the plain provider is chosen, and with no bundle ca_pem
  // stays empty.
  ScopedEnv c1(kClientCertsPathEnv, "/only/one/is/set.pem");
  ScopedEnv c2(kClientKeyPathEnv, std::nullopt);
  auto provider = GetTLSConfigTemplateForTransport();
  ASSERT_NE(dynamic_cast<DefaultTLSConfigProvider*>(provider.get()), nullptr);
  auto tls = provider->NewOrDefault();
  ASSERT_TRUE(tls.ok());
  EXPECT_TRUE(tls->ca_pem.empty());

  TestServer plain({}, Ok);  // outlives the client's kept connection
  utils::FakeClock clock;
  std::atomic<int> builds{0};
  KelvraHTTPTransportWrapper t(minutes(30), std::move(provider), Counting(&builds), clock);
  // Each round passes the refresh period, but a provider with no bundle path never reports a
  // change, so the single delegate is kept.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Get(t, plain.BaseUrl()).ok());
    clock.Advance(minutes(31));
  }
  EXPECT_EQ(builds, 1);
}

TEST(TlsTransportTest, ARefreshRateOfZeroNeverLooksAgain) {
  TwoCas pki;
  TestServer second(ServerOptions{true, pki.leaf2, ""}, Ok);
  TempDir dir;
  const std::string bundle = dir.File("ca.pem");
  WriteFile(bundle, pki.ca1.cert_pem);
  utils::FakeClock clock;
  std::atomic<int> builds{0};
  // A zero rate disables periodic checks. The rewritten bundle is never stat'ed, and the first
  // delegate, which trusts only the first CA, stays for good.
  KelvraHTTPTransportWrapper t(minutes(0), std::make_unique<DefaultTLSConfigProvider>(bundle),
                               Counting(&builds), clock);
  EXPECT_FALSE(Get(t, second.BaseUrl()).ok());
  WriteFile(bundle, pki.ca2.cert_pem + "\n\n");
  clock.Advance(minutes(600));
  EXPECT_FALSE(Get(t, second.BaseUrl()).ok());
  EXPECT_EQ(builds, 1);
}

TEST(TlsTransportTest, ABundleWithoutCertificatesFailsEveryRequest) {
  TempDir dir;
  const std::string bundle = dir.File("empty.pem");
  WriteFile(bundle, "not a certificate\n");
  KelvraHTTPTransportWrapper t(minutes(30), std::make_unique<DefaultTLSConfigProvider>(bundle));
  for (int i = 0; i < 2; ++i) {
    // Port 1 is never contacted because the load fails before any delegate exists. Since none is
    // stored, the second request loads again and fails the same way.
    auto r = Get(t, "https://localhost:1/");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(),
              "unable to refresh the TLS configuration from the template: failed to create a new "
              "certificate pool from " +
                  bundle + ": no certificates were added");
  }
  EXPECT_EQ(t.Delegate(), nullptr);
  // A missing bundle already fails at the stat, so a forced refresh of a fresh wrapper reports an
  // error.
  EXPECT_FALSE(KelvraHTTPTransportWrapper(
                   minutes(1), std::make_unique<DefaultTLSConfigProvider>(dir.File("missing")))
                   .Refresh(true)
                   .ok());
}

TEST(TlsTransportTest, MutualTlsFromTheEnvironment) {
  TwoCas pki;
  TestServer server(ServerOptions{true, pki.leaf1, pki.ca1.cert_pem}, Ok);
  // The client certificate is minted from the same first CA that the server is given.
  KeyPair client = MintLeaf(pki.ca1, "agent", {}, true);
  TempDir dir;
  WriteFile(dir.File("ca.pem"), pki.ca1.cert_pem);
  WriteFile(dir.File("client.pem"), client.cert_pem);
  WriteFile(dir.File("client.key"), client.key_pem);
  // This key belongs to the second leaf, so it cannot match client.pem.
  WriteFile(dir.File("other.key"), pki.leaf2.key_pem);
  ScopedEnv ca(kCaBundlePathEnv, dir.File("ca.pem"));
  ScopedEnv c1(kClientCertsPathEnv, dir.File("client.pem"));
  ScopedEnv c2(kClientKeyPathEnv, dir.File("client.key"));
  // Both client paths are set, so the environment picks the mutual-TLS provider.
  auto provider = GetTLSConfigTemplateForTransport();
  ASSERT_NE(dynamic_cast<DefaultMTLSConfigProvider*>(provider.get()), nullptr);
  KelvraHTTPTransportWrapper t(minutes(30), std::move(provider));
  auto r = Get(t, server.BaseUrl());
  ASSERT_TRUE(r.ok()) << r.error().Text();

  // A key that does not belong to the certificate is refused.
  DefaultMTLSConfigProvider mismatched(dir.File("ca.pem"), dir.File("client.pem"),
                                       dir.File("other.key"));
  EXPECT_FALSE(mismatched.NewOrDefault().ok());
}

TEST(TlsTransportTest, DefaultTransportSettings) {
  // The upper-case proxy variables are set, so Lookup finds them and the lower-case ones are never
  // read.
  ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:3128");
  ScopedEnv no("NO_PROXY", "localhost");
  {
    ScopedEnv expect(kUsingExpectHeaderEnv, std::nullopt);
    auto o = DefaultTransportOptions({});
    EXPECT_EQ(o.proxy.url, "http://127.0.0.1:3128");
    EXPECT_EQ(o.proxy.no_proxy, "localhost");
    EXPECT_EQ(o.connect_timeout, std::chrono::seconds(30));
    EXPECT_EQ(o.idle_timeout, std::chrono::seconds(90));
    EXPECT_EQ(o.max_idle_connections, 100);
    EXPECT_EQ(o.expect_continue_timeout, std::chrono::seconds(3));
  }
  // The upper-case "FALSE" still matches after lower-casing, so the branch with no proxy and a
  // 300-second connect time-out is taken.
  ScopedEnv expect(kUsingExpectHeaderEnv, "FALSE");
  auto o = DefaultTransportOptions({});
  EXPECT_EQ(o.proxy.url, "");
  EXPECT_NE(o.connect_timeout, std::chrono::seconds(30));
}

}  // namespace
}  // namespace vireth::cloudsdk::common::tls
