/*
 * Drives the fakes through the real clients. A session-key principal signs every request;
 * FakeJuntra registers an agent and then serves two renewals run by a RenewCertWorker on a fake
 * clock, the second with a certificate for a foreign key that must be refused. The tests then
 * check signatures, request order, store contents and metrics. Two shorter tests show an unsigned
 * registry call refused with 401 and zolt answering a signed instance read and a missing-instance
 * read.
 */
#include "tools/fakejuntra/fake_juntra.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "cloudsdk/certificates/certificates_client.h"
#include "cloudsdk/common/signer/signer.h"
#include "common/cert/renewal/renew_cert_worker.h"
#include "common/cert/resource_secret_provider.h"
#include "common/crypto/pem.h"
#include "common/crypto/test_support.h"
#include "common/env/fake_environmenter.h"
#include "common/io/round_tripper.h"
#include "common/juntra-cp-api/juntra_agent_client.h"
#include "common/logging/recording_logger.h"
#include "common/metrics/fake_agent_metrics.h"
#include "common/zolt-api/zolt_client.h"

namespace vireth::tools::fakejuntra {
namespace {

namespace jt = common::juntra_cp_api;
namespace renewal = common::cert::renewal;
using common::utils::Context;
using common::utils::Result;
using std::chrono::hours;

// A session-token principal: key id "ST$<token>" and its RSA key.
class SessionKey : public cloudsdk::common::keys::ConfigurationProvider {
 public:
  // A fresh 2048-bit RSA key per object; value() assumes generation succeeds.
  explicit SessionKey(std::string token)
      : token_(std::move(token)), key_(common::crypto::PrivateKey::GenerateRsa(2048).value()) {}
  Result<cloudsdk::common::keys::AuthConfig> AuthType() override {
    return cloudsdk::common::keys::AuthConfig{};
  }
  Result<std::string> KeyFingerprint() override { return std::string("fp"); }
  // The key id is "ST$" followed by the token, e.g. "ST$agent-session".
  Result<std::string> KeyID() override { return "ST$" + token_; }
  Result<common::crypto::PrivateKey> PrivateRSAKey() override { return key_; }
  Result<std::string> Region() override { return std::string("us-phoenix-1"); }
  Result<std::string> TenancyKREF() override { return std::string("ten1"); }
  Result<std::string> UserKREF() override { return std::string(""); }
  // PKIX DER of the public key wrapped as a "PUBLIC KEY" PEM block, the form the fakes verify
  // signatures with.
  std::string PublicPem() const {
    auto der = key_.Public().PkixDer().value();
    common::crypto::PemBlock b;
    b.type = "PUBLIC KEY";
    b.bytes = common::crypto::SecretBytes(der);
    return common::crypto::PemEncode(b);
  }

 private:
  std::string token_;
  common::crypto::PrivateKey key_;
};

TEST(FakeJuntraTest, TwelveHoursRenewTheAgentCertificateEndToEnd) {
  common::utils::FakeClock clock;
  fakecloud::FakeCloud cloud(clock);
  auto principal = std::make_shared<SessionKey>("agent-session");
  // The fake cloud gets the same public key, so certificate fetches signed by this principal can
  // be checked too.
  cloud.AddSessionKey("agent-session", principal->PublicPem());
  // Base path and verification key; the certificate lifetime keeps its 365-day default.
  FakeJuntra juntra(clock, cloud, {"/20200131", principal->PublicPem()});

  auto [logger, log] = common::logging::NewRecordingLogger();
  auto environment = std::make_shared<common::env::FakeEnvironmenter>();
  environment->onprem_config.HostId = "host-1";
  environment->onprem_config.CompartmentId = "comp-1";
  environment->onprem_config.TenantId = "ten-1";
  common::crypto::testing::TempDir dir;
  auto [store, status] = common::cert::ResourceSecretProvider::New(
      dir.path(), common::fileio::CurrentFs(), environment, logger);
  ASSERT_TRUE(status.ok());

  // Registration: the first certificate, 20 days from running out.
  auto rt = common::io::RoundTripper::DefaultRoundTripper();
  rt->WithRequestSigning(cloudsdk::common::signer::DefaultRequestSigner(principal));
  common::config::VrkDpClientConfig cfg{juntra.Endpoint(), {"http"}, "/20200131", {}};
  auto client =
      jt::JuntraAgentClient::NewJuntraAgentClientWithConfig(cfg, logger, rt.get(), *environment);
  ASSERT_NE(client, nullptr);
  jt::models::CreateVrkAgentDetails create;
  create.CertificateSignedRequest = store->CreateCertificateSignedRequest().value();
  auto agent = client->CreateAgentCert(create, Context::Background());
  ASSERT_TRUE(agent.ok()) << agent.error().Text();
  // The first POST takes next_id_ 1, hence "agent-1".
  ASSERT_EQ(agent->ID, "agent-1");
  client->SetAgentId(*agent->ID);
  std::string first = juntra.Issued().at(0);
  ASSERT_TRUE(store
                  ->UpdateCertAndKey(
                      common::cert::CertData{*agent->CertificateID, first, cloud.ca().cert_pem, ""})
                  .ok());

  auto certs_client =
      cloudsdk::certificates::NewCertificatesClientWithConfigurationProvider(principal);
  ASSERT_TRUE(certs_client.ok()) << certs_client.error().Text();
  certs_client.value().base.host = cloud.CertificatesUrl();
  common::metrics::RecordingAgentMetrics mtrcs;
  client->SetMetricsReporter(&mtrcs);
  std::shared_ptr<jt::JuntraAgentService> service = std::move(client);
  common::config::CertConfig cert_cfg;
  // Within the window from the start, so every check renews.
  cert_cfg.CertExpiresAfter = hours(24 * 365 * 2);
  auto worker = renewal::RenewCertWorker::New(
      store, &cert_cfg, service, &logger,
      std::make_shared<renewal::SdkCertClient>(std::move(certs_client).value()), std::nullopt,
      dir.path(), common::fileio::CurrentFs(), &mtrcs, clock);
  ASSERT_TRUE(worker.ok()) << worker.error().Text();

  auto ctx = common::utils::WithCancel(Context::Background());
  ASSERT_TRUE(worker.value()->Run(ctx).ok());

  // One period: update, the two-minute wait, fetch and store.
  auto renew_once = [&](size_t issued) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(hours(12));
    // The wait after the registry call is the second timer.
    ASSERT_TRUE(clock.WaitForTimers(2));
    ASSERT_EQ(juntra.Issued().size(), issued);
    clock.Advance(std::chrono::minutes(2));
  };
  renew_once(2);
  // The store takes the certificate the registry issued for the new key.
  for (int i = 0; i < 3000 && store->GetCert() == first; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(store->GetCert(), juntra.Issued().at(1));
  EXPECT_EQ(store->GetCertId(), "cert-2");

  // The next renewal gets a certificate for another key: refused, counted.
  juntra.IssueForOtherKeyNext();
  std::string second = store->GetCert();
  auto key_before = store->GetKey();
  renew_once(3);
  std::string count_path = dir.path() + "/cert-renew-failure-count";
  for (int i = 0; i < 3000 && !std::filesystem::exists(count_path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The worker is cancelled and released before the store is compared, so no renewal still running
  // can change it.
  ctx.Cancel();
  worker.value().reset();
  EXPECT_EQ(store->GetCert(), second);
  EXPECT_TRUE(store->GetKey()->Public() == key_before->Public());
  EXPECT_TRUE(std::filesystem::exists(count_path));

  for (const auto& r : juntra.Requests()) {
    EXPECT_TRUE(r.signature_ok) << r.request.method << " " << r.request.target << ": "
                                << r.signature_error;
  }
  auto reqs = juntra.Requests();
  // One POST for registration and one PUT for each of the two renewals.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].request.method, "PUT");
  EXPECT_EQ(reqs[1].request.target, "/20200131/vrkAgents/agent-1");
  EXPECT_TRUE(cloud.Rejections().empty());
  std::string metrics;
  // Joined as name=value in recording order, with values truncated to int.
  for (const auto& i : mtrcs.Items()) metrics += i.name + "=" + std::to_string(int(i.value)) + ";";
  EXPECT_EQ(metrics,
            "jt.updateAgentCert.error=0;kelvraCert.getCert.error=0;"
            "jt.updateAgentCert.error=0;kelvraCert.getCert.error=0;"
            "onprem.certrenew.repeated.failure=0;");
}

TEST(FakeJuntraTest, UnsignedRequestsAreRefused) {
  common::utils::FakeClock clock;
  fakecloud::FakeCloud cloud(clock);
  SessionKey principal("s");
  FakeJuntra juntra(clock, cloud, {"/20200131", principal.PublicPem()});
  auto [logger, log] = common::logging::NewRecordingLogger();
  common::env::FakeEnvironmenter environment;
  // A plain client with no request signing, so the fake records signature_ok false.
  common::http::Client plain(common::http::ClientOptions{});
  common::config::VrkDpClientConfig cfg{juntra.Endpoint(), {"http"}, "/20200131", {}};
  auto client =
      jt::JuntraAgentClient::NewJuntraAgentClientWithConfig(cfg, logger, &plain, environment);
  // The signature check comes before the agent lookup, so the 401 answers even though no agent
  // exists.
  auto r = client->UnregisterAgent("agent-1", Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(jt::FindResultError(r.error())->Name(), "DeleteVrkAgentUnauthorized");
  EXPECT_FALSE(juntra.Requests().at(0).signature_ok);
}

TEST(FakeJuntraTest, ZoltReadsSignedInstances) {
  auto principal = std::make_shared<SessionKey>("query-session");
  FakeZolt zolt("/se20170311", principal->PublicPem());
  zolt.AddInstance("inst-1", R"({"id":"inst-1","lifecycleState":"RUNNING","vcpus":2})");
  auto [logger, log] = common::logging::NewRecordingLogger();
  common::env::FakeEnvironmenter environment;
  auto rt = common::io::RoundTripper::DefaultRoundTripper();
  rt->WithRequestSigning(cloudsdk::common::signer::DefaultRequestSigner(principal));
  common::config::VrkDpClientConfig cfg{zolt.Endpoint(), {"http"}, "se20170311", {}};
  auto client = common::zolt_api::ZoltClient::NewZoltClient(cfg, logger, rt.get(), environment);
  ASSERT_NE(client, nullptr);
  common::metrics::RecordingAgentMetrics mtrcs;
  client->SetMetricsReporter(&mtrcs);
  auto r = client->GetInstance(Context::Background(), "inst-1");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Payload.LifecycleState, "RUNNING");
  EXPECT_EQ(r->Etag, "zolt-etag");
  EXPECT_EQ(r->VskRequestID, "zolt-rid");
  // Never added, so the fake answers 404 "no such instance".
  auto missing = client->GetInstance(Context::Background(), "inst-2");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(jt::FindResultError(missing.error())->Name(), "GetInstanceNotFound");
  for (const auto& q : zolt.Requests()) EXPECT_TRUE(q.signature_ok) << q.signature_error;
  // One metric item per GetInstance call; the second, from the failed lookup, has value 1.
  ASSERT_EQ(mtrcs.Items().size(), 2u);
  EXPECT_EQ(mtrcs.Items()[1].value, 1);
}

}  // namespace
}  // namespace vireth::tools::fakejuntra
