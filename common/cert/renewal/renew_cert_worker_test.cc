/*
 * Drives RenewCertWorker against fakes: FakeRegistry issues a certificate from the CSR with a test
 * CA and publishes it to FakeCertClient, SignallingStore wraps the real ResourceSecretProvider and
 * signals each stored update, and a FakeClock lets the tests advance the 12-hour tick and the wait
 * by hand. Fixture sets these up in a temporary directory, with a stored "cert-0" certificate for
 * the store's current key. The tests cover the full timed loop, the renewal window, failures that
 * keep the old identity, the failure counter file and its metric, and the order in which the
 * constructor checks its arguments.
 */
#include "common/cert/renewal/renew_cert_worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "common/cert/resource_secret_provider.h"
#include "common/crypto/test_support.h"
#include "common/env/fake_environmenter.h"
#include "common/logging/recording_logger.h"
#include "common/metrics/fake_agent_metrics.h"
#include "tools/fakecloud/fake_cloud.h"
#include "tools/fakejuntra/fake_juntra.h"

namespace vireth::common::cert::renewal {
namespace {

namespace certs = cloudsdk::certificates;
namespace jt = juntra_cp_api;
using std::chrono::hours;
using utils::Result;

// Used for validity offsets: 29 days left falls inside the fixture's 720-hour (30-day) window and
// 31 days falls outside it.
constexpr auto kDay = hours(24);

// The registry: issues a certificate for the CSR's key (or fails as told) and
// publishes it to the certificate client below.
struct Bundle {
  // PEM text as published to the certificate client; the chain is always the test CA's
  // certificate.
  std::string cert, chain;
  // When empty, GetCertificateBundle returns a bundle without Validity, which is what the "no
  // validity" case needs.
  std::optional<std::chrono::system_clock::time_point> not_after;
};

// Each request is recorded under the lock before the fail flag is checked, so tests can count
// fetch attempts even when every fetch fails.
class FakeCertClient : public KelvraCertClient {
 public:
  Result<certs::GetCertificateBundleResponse> GetCertificateBundle(
      const utils::Context&, certs::GetCertificateBundleRequest req) override {
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(req);
    if (fail) return utils::Error("certificates service unavailable");
    // Bundles are keyed by the id that FakeRegistry returned, so a fetch for any other id gets "no
    // such certificate".
    auto it = bundles.find(req.CertificateId.value_or(""));
    if (it == bundles.end()) return utils::Error("no such certificate");
    certs::CertificateBundlePublicOnly b;
    b.CertificateId = it->first;
    b.CertificatePem = it->second.cert;
    b.CertChainPem = it->second.chain;
    // Validity is set only when a not_after is known; otherwise the worker sees a bundle with no
    // InvalidAfter date.
    if (it->second.not_after) {
      b.Validity.emplace();
      b.Validity->TimeOfValidityNotAfter =
          cloudsdk::common::SDKTime::FromSys(*it->second.not_after);
    }
    certs::GetCertificateBundleResponse resp;
    resp.CertificateBundle = cloudsdk::common::PolyValue::Of(std::move(b));
    return resp;
  }
  std::mutex mu;  // guards every field
  bool fail = false;
  std::map<std::string, Bundle> bundles;
  std::vector<certs::GetCertificateBundleRequest> requests;
};

// Only UpdateAgentCert is implemented. Every call bumps calls before any fault flag is checked, so
// calls counts attempts, failed ones included, and the id "cert-N" follows it: the first renewal
// publishes "cert-1", the second "cert-2".
class FakeRegistry : public jt::JuntraAgentService {
 public:
  FakeRegistry(utils::Clock& clock, const tools::fakecloud::Identity& ca, FakeCertClient& certs)
      : clock_(clock), ca_(ca), certs_(certs) {}
  Result<jt::models::VrkAgent> CreateAgentCert(jt::models::CreateVrkAgentDetails&,
                                               const utils::Context&) override {
    return utils::Error("not used");
  }
  utils::Status UnregisterAgent(const std::string&, const utils::Context&) override {
    return utils::Error("not used");
  }
  Result<jt::models::VrkAgent> UpdateAgentCert(const jt::models::UpdateVrkAgentDetails& d,
                                               const utils::Context&) override {
    ++calls;
    if (fail) return utils::Error("registry unavailable");
    jt::models::VrkAgent agent;
    // Returns an agent with no CertificateID, which the worker rejects as an empty cert kref.
    if (no_cert_id) return agent;
    auto now = clock_.Now();
    std::string cert;
    // Issues the certificate for a freshly generated RSA key instead of the CSR's key, so the
    // bundle fails the worker's public-key match.
    if (other_key) {
      auto key = crypto::PrivateKey::GenerateRsa(2048).value();
      auto logger = logging::NewRecordingLogger().first;
      cert = tools::fakejuntra::IssueForKey(ca_, SerializeRsaKey(key, logger).value(), "vrk",
                                            now - hours(1), now + 365 * kDay);
    } else {
      cert = tools::fakejuntra::IssueFromCsr(ca_, d.CertificateSignedRequest.value_or(""),
                                             now - hours(1), now + 365 * kDay);
    }
    std::string id = "cert-" + std::to_string(calls);
    // Takes the certificate client's own lock because the fake publishes straight into its map.
    std::lock_guard<std::mutex> lock(certs_.mu);
    // The certificate itself is always valid for a year. Only the bundle's not_after moves: with
    // expired it is one day before now, which the worker refuses as already invalid.
    certs_.bundles[id] = {cert, ca_.cert_pem,
                          expired ? std::optional(now - kDay) : std::optional(now + 365 * kDay)};
    // Clears not_after after storing, so this bundle carries no Validity.
    if (no_validity) certs_.bundles[id].not_after.reset();
    agent.CertificateID = id;
    return agent;
  }
  int calls = 0;
  bool fail = false, no_cert_id = false, other_key = false, expired = false, no_validity = false;

 private:
  utils::Clock& clock_;
  const tools::fakecloud::Identity& ca_;
  FakeCertClient& certs_;
};

// The store, telling the test when a renewal stored its result.
class SignallingStore : public SecretProvider {
 public:
  explicit SignallingStore(std::shared_ptr<SecretProvider> inner) : inner_(std::move(inner)) {}
  Result<std::string> CreateCertificateSignedRequest() override {
    return inner_->CreateCertificateSignedRequest();
  }
  Result<std::string> CreateCertificateSignedRequestWithKey(
      const std::optional<crypto::PrivateKey>& key) override {
    return inner_->CreateCertificateSignedRequestWithKey(key);
  }
  std::string GetCert() override { return inner_->GetCert(); }
  std::string GetCertChain() override { return inner_->GetCertChain(); }
  std::string GetCertId() override { return inner_->GetCertId(); }
  utils::Status GetInitialCertBundle(const utils::Context& ctx, const std::string& id) override {
    return inner_->GetInitialCertBundle(ctx, id);
  }
  std::optional<crypto::PrivateKey> GetKey() override { return inner_->GetKey(); }
  Result<std::string> SerializeKey(const std::optional<crypto::PrivateKey>& key) override {
    return inner_->SerializeKey(key);
  }
  utils::Status UpdateCertAndKey(const std::optional<CertData>& data) override {
    utils::Status s = inner_->UpdateCertAndKey(data);
    std::lock_guard<std::mutex> lock(mu_);
    ++updates_;
    cv_.notify_all();
    return s;
  }
  // Returns false after 30 seconds without n updates, so a stuck task fails the assertion instead
  // of hanging the test.
  bool WaitUpdates(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return updates_ >= n; });
  }

 private:
  std::shared_ptr<SecretProvider> inner_;
  std::mutex mu_;  // guards updates_
  std::condition_variable cv_;
  int updates_ = 0;
};

// Members are destroyed in reverse order of declaration, so worker goes first and joins its task
// before the fakes it points to are destroyed. registry is declared after clock, ca and
// cert_client because its constructor binds references to all three.
struct Fixture {
  // cert_left sets how long the initial certificate lasts. The default wait of zero lets a renewal
  // run straight through without advancing the clock; nullopt keeps the worker's 2-minute default.
  explicit Fixture(std::chrono::hours cert_left = 29 * kDay,
                   std::optional<utils::Duration> wait = utils::Duration(0))
      : ca(tools::fakecloud::MintRsaCa("test-ca")), registry(clock, ca, cert_client) {
    auto lr = logging::NewRecordingLogger();
    logger = lr.first;
    log = lr.second;
    environment = std::make_shared<env::FakeEnvironmenter>();
    environment->onprem_config.HostId = "host-1";
    environment->onprem_config.CompartmentId = "comp-1";
    environment->onprem_config.TenantId = "ten-1";
    auto [s, status] =
        ResourceSecretProvider::New(dir.path(), fileio::CurrentFs(), environment, logger);
    EXPECT_TRUE(status.ok());
    real_store = s;
    store = std::make_shared<SignallingStore>(s);
    auto now = clock.Now();
    // The initial certificate is issued for the store's own key, valid from a day ago, and stored
    // as "cert-0" with the CA chain, so ShouldRenew parses a real certificate.
    std::string key_pem = real_store->SerializeKey(real_store->GetKey()).value();
    std::string cert =
        tools::fakejuntra::IssueForKey(ca, key_pem, "vrk", now - kDay, now + cert_left);
    EXPECT_TRUE(real_store->UpdateCertAndKey(CertData{"cert-0", cert, ca.cert_pem, ""}).ok());
    // 720 hours is 30 days, which gives the window behind the 29-day and 31-day cases.
    cfg.CertExpiresAfter = 720 * hours(1);
    // The registry and certificate client are fixture members, so they are wrapped in shared_ptrs
    // with no-op deleters.
    auto w = RenewCertWorker::New(
        store, &cfg,
        std::shared_ptr<jt::JuntraAgentService>(&registry, [](jt::JuntraAgentService*) {}), &logger,
        std::shared_ptr<KelvraCertClient>(&cert_client, [](KelvraCertClient*) {}), wait, dir.path(),
        fileio::CurrentFs(), &mtrcs, clock);
    EXPECT_TRUE(w.ok());
    worker = std::move(w).value();
  }

  // Matches level and full message exactly, not a prefix.
  bool Logged(logging::Level level, const std::string& message) const {
    for (const auto& e : log->Entries()) {
      if (e.level == level && e.message == message) return true;
    }
    return false;
  }
  // Flattens recorded metrics in emission order as "name=value;", with values truncated to int, so
  // a test can compare both which metrics were sent and their order.
  std::string MetricsText() const {
    std::string out;
    for (const auto& i : mtrcs.Items()) {
      out += i.name + "=" + std::to_string(static_cast<int>(i.value)) + ";";
    }
    return out;
  }
  // nullopt means the counter file is absent, which the tests keep apart from any file content.
  std::optional<std::string> CountFile() const {
    std::ifstream in(dir.File("cert-renew-failure-count"));
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Lets a test arrange an earlier count, including text that is not JSON.
  void WriteCountFile(const std::string& text) const {
    std::ofstream(dir.File("cert-renew-failure-count")) << text;
  }

  crypto::testing::TempDir dir;
  utils::FakeClock clock;
  tools::fakecloud::Identity ca;
  FakeCertClient cert_client;
  FakeRegistry registry;
  std::shared_ptr<env::FakeEnvironmenter> environment;
  logging::Logger logger;
  std::shared_ptr<logging::RecordingCore> log;
  metrics::RecordingAgentMetrics mtrcs;
  std::shared_ptr<ResourceSecretProvider> real_store;
  std::shared_ptr<SignallingStore> store;
  config::CertConfig cfg;
  std::unique_ptr<RenewCertWorker> worker;
};

// Runs the real timed loop end to end: nothing happens before a full 12 hours, then the tick calls
// the registry, then the 2-minute wait, then the fetch and the store.
TEST(RenewCertWorkerTest, TwelveHoursDriveUpdateWaitFetchAndStore) {
  Fixture f(29 * kDay, std::nullopt);  // the default wait of two minutes
  std::string old_cert = f.real_store->GetCert();
  utils::CancelableContext ctx = utils::WithCancel(utils::Context::Background());
  ASSERT_TRUE(f.worker->Run(ctx).ok());
  // A second Run on the same worker must fail while its task exists.
  EXPECT_FALSE(f.worker->Run(ctx).ok());  // one task per worker
  // Waits until the task has armed its tick, so the advance is not made before the task is waiting
  // on the clock.
  ASSERT_TRUE(f.clock.WaitForTimers(1));
  f.clock.Advance(hours(12) - std::chrono::seconds(1));
  EXPECT_EQ(f.registry.calls, 0);  // the first check waits the whole period
  // The tick, then the two-minute wait after the registry call.
  f.clock.Advance(std::chrono::seconds(1));
  // The second timer is the wait after the registry call; the fetch must not have happened yet.
  ASSERT_TRUE(f.clock.WaitForTimers(2));
  EXPECT_TRUE(f.cert_client.requests.empty());
  f.clock.Advance(std::chrono::minutes(2));
  ASSERT_TRUE(f.store->WaitUpdates(1));
  // Copied before the worker is reset, because the key lives in the worker.
  std::optional<crypto::PrivateKey> renew_key = f.worker->RenewPrivateKey();
  // Cancelling the agent's context ends the loop, which the last logged message confirms.
  // Resetting the worker then runs its destructor, which joins the task.
  ctx.Cancel();
  f.worker.reset();  // joins the task

  EXPECT_EQ(f.registry.calls, 1);
  ASSERT_EQ(f.cert_client.requests.size(), 1u);
  const auto& req = f.cert_client.requests[0];
  EXPECT_EQ(req.CertificateId, "cert-1");
  EXPECT_EQ(req.Stage, "LATEST");
  ASSERT_TRUE(req.VskRequestId.has_value());
  // The fetch carries a 32-character request id and a retry policy.
  EXPECT_EQ(req.VskRequestId->size(), 32u);
  EXPECT_NE(req.RequestMetadata.RetryPolicy, nullptr);
  EXPECT_NE(f.real_store->GetCert(), old_cert);
  EXPECT_EQ(f.real_store->GetCertId(), "cert-1");
  ASSERT_TRUE(renew_key.has_value());
  EXPECT_TRUE(f.real_store->GetKey()->Public() == renew_key->Public());
  EXPECT_FALSE(f.CountFile().has_value());
  // A fetch that returns reports getCert.error=0, and a successful renewal sends no
  // repeated-failure metric.
  EXPECT_EQ(f.MetricsText(), "kelvraCert.getCert.error=0;");
  EXPECT_TRUE(f.Logged(logging::Level::kInfo, "Wait 2m0s is done..."));
  EXPECT_TRUE(f.Logged(logging::Level::kInfo, "onprem cert renew is done successfully"));
  EXPECT_TRUE(
      f.Logged(logging::Level::kInfo, "received context done signal, stop checking expired cert"));
}

TEST(RenewCertWorkerTest, RenewsOnlyWithinTheWindow) {
  struct Case {
    std::chrono::hours left;
    bool renewed;
  };
  for (const Case& c : {Case{29 * kDay, true}, Case{31 * kDay, false}}) {
    SCOPED_TRACE(c.left.count());
    Fixture f(c.left);
    // Calls one check directly on the test thread, with no task and no clock advance; the
    // fixture's wait of zero keeps it from blocking.
    f.worker->CheckAndRenewCert(utils::Context::Background());
    EXPECT_EQ(f.registry.calls, c.renewed ? 1 : 0);
    EXPECT_EQ(f.real_store->GetCertId(), c.renewed ? "cert-1" : "cert-0");
    // Outside the window, the skip is logged at error level.
    EXPECT_EQ(f.Logged(logging::Level::kError,
                       "Cert will not expire 30 days from now on, stop and wait for the next run"),
              !c.renewed);
  }
}

// Covers an empty string, non-PEM text and a PEM block with bad content. Each makes ShouldRenew
// fail with its own prefix. A failed decision is not a renewal failure: the registry is not
// called, no counter is written and no metric is sent.
TEST(RenewCertWorkerTest, UnreadableStoredCertificateIsNoFailure) {
  struct Case {
    std::string cert;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"", "unable to get cert, stop renew check and wait for the next run"},
      {"not pem", "unable to parse cert due to bad format"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "unable to parse string due to error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    Fixture f;
    // A store that holds no usable certificate.
    class Broken : public SignallingStore {
     public:
      Broken(std::shared_ptr<SecretProvider> inner, std::string cert)
          : SignallingStore(std::move(inner)), cert_(std::move(cert)) {}
      std::string GetCert() override { return cert_; }

     private:
      std::string cert_;
    };
    auto broken = std::make_shared<Broken>(f.real_store, c.cert);
    auto w = RenewCertWorker::New(
        broken, &f.cfg,
        std::shared_ptr<jt::JuntraAgentService>(&f.registry, [](jt::JuntraAgentService*) {}),
        &f.logger, std::shared_ptr<KelvraCertClient>(&f.cert_client, [](KelvraCertClient*) {}),
        utils::Duration(0), f.dir.path(), fileio::CurrentFs(), &f.mtrcs, f.clock);
    ASSERT_TRUE(w.ok());
    auto decision = w.value()->ShouldRenew();
    ASSERT_FALSE(decision.ok());
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(decision.error().Text().rfind(c.error_prefix, 0), 0u) << decision.error().Text();
    w.value()->CheckAndRenewCert(utils::Context::Background());
    EXPECT_TRUE(
        f.Logged(logging::Level::kError,
                 "Unable to decide if on-prem cert renew should be done due to runtime error"));
    EXPECT_EQ(f.registry.calls, 0);
    EXPECT_FALSE(f.CountFile().has_value());
    EXPECT_EQ(f.MetricsText(), "");
  }
}

// Each case arranges one fault in the fakes. The renewal must fail with the given prefix, the
// store must keep "cert-0" with its old key, and the counter file must read {"Count":1} with mode
// 0600. The metrics show getCert.error is sent only once a fetch is made: 1 when the fetch failed,
// 0 when it returned. Registry-stage failures send only the repeated-failure metric, which stays 0
// at a count of 1.
TEST(RenewCertWorkerTest, FailedRenewalsAreCountedAndKeepTheOldIdentity) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    std::string error;  // prefix of the renewal's error
    std::string metrics;
  };
  const std::vector<Case> cases = {
      {"registry fails", [](Fixture& f) { f.registry.fail = true; }, "registry unavailable",
       "onprem.certrenew.repeated.failure=0;"},
      {"no certificate id", [](Fixture& f) { f.registry.no_cert_id = true; },
       "invalid input of empty cert kref", "onprem.certrenew.repeated.failure=0;"},
      {"fetch fails", [](Fixture& f) { f.cert_client.fail = true; },
       "certificates service unavailable",
       "kelvraCert.getCert.error=1;onprem.certrenew.repeated.failure=0;"},
      {"no validity", [](Fixture& f) { f.registry.no_validity = true; },
       "the certificate has no InvalidAfter date",
       "kelvraCert.getCert.error=0;onprem.certrenew.repeated.failure=0;"},
      {"expired bundle", [](Fixture& f) { f.registry.expired = true; },
       "the certificate is invalid already: ",
       "kelvraCert.getCert.error=0;onprem.certrenew.repeated.failure=0;"},
      {"certificate for another key", [](Fixture& f) { f.registry.other_key = true; },
       "the renewed certificate does not carry the new public key",
       "kelvraCert.getCert.error=0;onprem.certrenew.repeated.failure=0;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f);
    std::string old_cert = f.real_store->GetCert();
    auto old_key = f.real_store->GetKey();
    utils::Status s = f.worker->RenewCert(utils::Context::Background());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text().rfind(c.error, 0), 0u) << s.error().Text();
    ASSERT_TRUE(f.worker->HandleRenewFailure(s).ok());
    EXPECT_EQ(f.real_store->GetCert(), old_cert);
    EXPECT_EQ(f.real_store->GetCertId(), "cert-0");
    // The worker makes a new key for its CSR, so comparing public keys checks that the store did
    // not take that key.
    EXPECT_TRUE(f.real_store->GetKey()->Public() == old_key->Public());
    EXPECT_EQ(f.CountFile(), R"({"Count":1})");
    struct stat st {};
    ASSERT_EQ(stat(f.worker->FailureCountPath().c_str(), &st), 0);
    // Only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(f.MetricsText(), c.metrics);
  }
}

// The error text ends with the bundle's not_after, one day before the fake clock's now, formatted
// with SDKTimeText.
TEST(RenewCertWorkerTest, ExpiredBundleErrorNamesTheNotAfterTime) {
  Fixture f;
  f.registry.expired = true;
  utils::Status s = f.worker->RenewCert(utils::Context::Background());
  ASSERT_FALSE(s.ok());
  std::string want =
      cloudsdk::common::SDKTimeText(cloudsdk::common::SDKTime::FromSys(f.clock.Now() - kDay));
  EXPECT_EQ(s.error().Text(), "the certificate is invalid already: " + want);
}

// Counting runs as follows: no file gives 1, 8 gives 9 with metric 0, 9 gives 10 with metric 1
// (the threshold of ten is reached), and 41 gives 42 with metric still 1. Text that cannot be
// parsed counts as zero, so it becomes 1. A success removes the file and sends no metric.
TEST(RenewCertWorkerTest, FailureCounterRunsAndIsClearedOnSuccess) {
  struct Case {
    std::optional<std::string> before;  // counter file content; none: no file
    bool succeed;
    std::optional<std::string> after;
    std::string metrics;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, R"({"Count":1})", "onprem.certrenew.repeated.failure=0;"},
      {R"({"Count":8})", false, R"({"Count":9})", "onprem.certrenew.repeated.failure=0;"},
      {R"({"Count":9})", false, R"({"Count":10})", "onprem.certrenew.repeated.failure=1;"},
      {R"({"Count":41})", false, R"({"Count":42})", "onprem.certrenew.repeated.failure=1;"},
      {"not json", false, R"({"Count":1})", "onprem.certrenew.repeated.failure=0;"},
      {R"({"Count":12})", true, std::nullopt, ""},
      {std::nullopt, true, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.value_or("<none>") + (c.succeed ? " ok" : " fail"));
    Fixture f;
    if (c.before) f.WriteCountFile(*c.before);
    utils::Status renewal = c.succeed ? utils::Ok() : utils::Status(utils::Error("boom"));
    EXPECT_TRUE(f.worker->HandleRenewFailure(renewal).ok());
    EXPECT_EQ(f.CountFile(), c.after);
    EXPECT_EQ(f.MetricsText(), c.metrics);
    // Success with no file to remove logs an error, yet HandleRenewFailure still returns ok.
    if (c.succeed && !c.before) {
      EXPECT_TRUE(
          f.Logged(logging::Level::kError, "fail to remove onprem cert renew failure count file"));
    }
  }
}

// A directory in place of the counter file makes the write fail. HandleRenewFailure returns that
// error, while CheckAndRenewCert, which returns nothing, can only log it.
TEST(RenewCertWorkerTest, UnwritableCounterIsReported) {
  Fixture f;
  std::filesystem::create_directory(f.worker->FailureCountPath());  // a directory in its place
  utils::Status s = f.worker->HandleRenewFailure(utils::Error("boom"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text().rfind("fail to write RenewCertFailure, due to error ", 0), 0u)
      << s.error().Text();
  // The registry fault makes the renewal fail, so the check reaches the counter write.
  f.registry.fail = true;
  std::filesystem::remove(f.worker->FailureCountPath());
  std::filesystem::create_directory(f.worker->FailureCountPath());
  f.worker->CheckAndRenewCert(utils::Context::Background());
  EXPECT_TRUE(
      f.Logged(logging::Level::kError, "there is error when handling onprem cert renew error"));
}

// Each case supplies one more argument in the order New checks them: store, config, registry,
// certificate client, logger, directory. The logger is checked after the certificate client even
// though it comes earlier in the call. A null metrics sink and no wait are accepted.
TEST(RenewCertWorkerTest, ConstructionChecksItsArgumentsInOrder) {
  Fixture f;
  auto store = std::shared_ptr<SecretProvider>(f.store);
  auto reg = std::shared_ptr<jt::JuntraAgentService>(&f.registry, [](jt::JuntraAgentService*) {});
  auto cc = std::shared_ptr<KelvraCertClient>(&f.cert_client, [](KelvraCertClient*) {});
  struct Case {
    bool store, cfg, reg, certs, logger;
    std::string dir;
    std::string error;
  };
  const std::string d = f.dir.path();
  const std::vector<Case> cases = {
      {false, false, false, false, false, "",
       "failed to create RenewCertWorker due to empty certProvider"},
      {true, false, false, false, false, "",
       "failed to create RenewCertWorker due to empty certificate config"},
      {true, true, false, false, false, "",
       "failed to create RenewCertWorker due to empty VrkDpService"},
      {true, true, true, false, false, "",
       "failed to create RenewCertWorker due to empty KelvraCertClient"},
      {true, true, true, true, false, "", "failed to create RenewCertWorker due to empty logger"},
      {true, true, true, true, true, "",
       "failed to create RenewCertWorker due to empty dir to record renew failure count"},
      {true, true, true, true, true, d, ""},
  };
  for (const auto& c : cases) {
    // Metrics is passed as nullptr throughout, so its absence never decides a case.
    auto w = RenewCertWorker::New(c.store ? store : nullptr, c.cfg ? &f.cfg : nullptr,
                                  c.reg ? reg : nullptr, c.logger ? &f.logger : nullptr,
                                  c.certs ? cc : nullptr, std::nullopt, c.dir, fileio::CurrentFs(),
                                  nullptr, f.clock);
    if (c.error.empty()) {
      EXPECT_TRUE(w.ok());
    } else {
      ASSERT_FALSE(w.ok());
      EXPECT_EQ(w.error().Text(), c.error);
    }
  }
}

// With no metrics sink, a failed check still writes the counter and the next successful one
// removes it. The second registry call stores "cert-2", and nothing is recorded in the fixture's
// metrics.
TEST(RenewCertWorkerTest, WithoutMetricsSinkTheRenewalBehavesTheSame) {
  Fixture f;
  auto w = RenewCertWorker::New(
      f.store, &f.cfg,
      std::shared_ptr<jt::JuntraAgentService>(&f.registry, [](jt::JuntraAgentService*) {}),
      &f.logger, std::shared_ptr<KelvraCertClient>(&f.cert_client, [](KelvraCertClient*) {}),
      utils::Duration(0), f.dir.path(), fileio::CurrentFs(), nullptr, f.clock);
  ASSERT_TRUE(w.ok());
  f.cert_client.fail = true;
  w.value()->CheckAndRenewCert(utils::Context::Background());
  EXPECT_EQ(f.CountFile(), R"({"Count":1})");
  f.cert_client.fail = false;
  w.value()->CheckAndRenewCert(utils::Context::Background());
  EXPECT_FALSE(f.CountFile().has_value());
  EXPECT_EQ(f.real_store->GetCertId(), "cert-2");
  EXPECT_EQ(f.MetricsText(), "");
}

}  // namespace
}  // namespace vireth::common::cert::renewal
