/*
 * Tests the identity code with fakes: a fake environment and a recording logger for headers, a key
 * provider returning a minted session token for the id claim, a temp directory for the id file, a
 * fake registry and secret provider for registration, and recording callbacks for the reset task.
 * Calls that sleep run on their own thread while the test waits for the fake clock's timer and
 * advances it, so no real time passes. The reset tests poll shared state under a mutex because the
 * task's thread writes it.
 */
#include "internal/agent/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "common/env/fake_environmenter.h"
#include "common/logging/recording_logger.h"
#include "tools/fakecloud/jwt_mint.h"
#include "tools/testhttp/certs.h"

namespace vireth::internal::agent {
namespace {

using common::env::FakeEnvironmenter;

TEST(DefaultHeader, CarriesWhatTheEnvironmentTells) {
  FakeEnvironmenter environment;
  auto [logger, core] = logging::NewRecordingLogger();
  // A fixed OS name and version make os-info exactly "ubuntu_22.04_amd64".
  auto h = GetDefaultHeader(environment, logger, "ubuntu", "22.04");
  EXPECT_EQ(h.Get("tenant-id"), environment.tenant_id);
  EXPECT_EQ(h.Get("compartment-id"), environment.compartment_id);
  EXPECT_EQ(h.Get("host-id"), environment.host_id);
  EXPECT_EQ(h.Get("hostname"), environment.hostname);
  EXPECT_EQ(h.Get("os-info"), "ubuntu_22.04_amd64");
  EXPECT_FALSE(h.Get("agent-version").empty());
  // GetDefaultHeader sets no agent-id; only the reset task adds it.
  EXPECT_FALSE(h.Has("agent-id"));

  // Failing only the tenant getter shows that the failure drops that one header, keeps the rest
  // and logs once.
  environment.errors["GetTenantId"] = "no tenant";
  auto partial = GetDefaultHeader(environment, logger, "ubuntu", "22.04");
  EXPECT_FALSE(partial.Has("tenant-id"));
  EXPECT_TRUE(partial.Has("host-id"));
  EXPECT_EQ(core->WithMessage("failed to set header").size(), 1u);
}

class TokenProvider : public cloudsdk::common::keys::KeyProvider {
 public:
  explicit TokenProvider(utils::Result<std::string> key_id) : key_id_(std::move(key_id)) {}
  // KeyID hands back whatever result the case gives, including an error, so every branch before
  // parsing can be reached.
  utils::Result<std::string> KeyID() override { return key_id_; }
  utils::Result<common::crypto::PrivateKey> PrivateRSAKey() override {
    return utils::Error("no key");
  }

 private:
  utils::Result<std::string> key_id_;
};

// Mints a JWT valid for an hour on a fake clock and prefixes "ST$"; the TextClaim case shows
// ParseJwt reads the claim through that prefix.
std::string Token(const std::string& payload) {
  utils::FakeClock clock;
  return "ST$" + tools::fakecloud::MintJwt(clock, std::chrono::hours(1), payload);
}

struct IdCase {
  std::string name;
  utils::Result<std::string> key_id;
  std::optional<std::string> id;  // nullopt: an error
  // The error text must start with this, checked by rfind at position 0.
  std::string error_start;
};

class AgentIdTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(AgentIdTest, ComesFromTheResIdClaimAfterTheWait) {
  const auto& c = GetParam();
  utils::FakeClock clock;
  auto [logger, core] = logging::NewRecordingLogger();
  TokenProvider provider(c.key_id);
  std::optional<utils::Result<std::string>> got;
  // The call blocks in the clock's Sleep, so it runs on its own thread while the test drives the
  // clock.
  std::jthread task([&] {
    got = GetAgentIdFromKeyProvider(provider, logger, clock, 1, utils::Context::Background());
  });
  // Every case registers a timer, even the ones that fail at the token, because the wait comes
  // before KeyID.
  ASSERT_TRUE(clock.WaitForTimers(1)) << "it always waits first";
  // Advancing 60 s releases any draw, since with scale 1 the logged wait is below 60 s.
  clock.Advance(std::chrono::seconds(60));
  task.join();
  ASSERT_TRUE(got.has_value());
  if (c.id) {
    ASSERT_TRUE(got->ok()) << got->error().Text();
    EXPECT_EQ(got->value(), *c.id);
  } else {
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().Text().rfind(c.error_start, 0), 0u) << got->error().Text();
  }
  auto waits = core->WithMessage("wait to get agentId from the vrk dp server");
  ASSERT_EQ(waits.size(), 1u);
  auto* f = waits[0].Find("jitter_sleep");
  ASSERT_NE(f, nullptr);
  // The jitter field is logged as nanoseconds; the range check pins the 1 to 60 s window.
  auto d = std::get<std::chrono::nanoseconds>(f->value);
  EXPECT_GE(d, std::chrono::seconds(1));
  EXPECT_LT(d, std::chrono::seconds(60));
}

// Cases cover a text claim, an empty claim that still succeeds, a number or a missing claim (the
// res_id error), an unparsable token and a key provider error, each named for gtest by its name
// field.
INSTANTIATE_TEST_SUITE_P(
    Tokens, AgentIdTest,
    ::testing::Values(
        IdCase{"TextClaim", Token(R"({"res_id":"agent-1"})"), "agent-1", ""},
        IdCase{"EmptyClaim", Token(R"({"res_id":""})"), "", ""},
        IdCase{"NumberClaim", Token(R"({"res_id":7})"), std::nullopt,
               "failed to get agentId from resourcePrincipalSessionToken payload's res_id"},
        IdCase{"MissingClaim", Token(R"({"sub":"x"})"), std::nullopt,
               "failed to get agentId from resourcePrincipalSessionToken payload's res_id"},
        IdCase{"NotAToken", std::string("ST$garbage"), std::nullopt,
               "failed to parse resourcePrincipalSessionToken due to invalid rpst token"},
        IdCase{"NoToken", utils::Error("token service down"), std::nullopt,
               "failed to get resource principal session token: token service down"}),
    [](const auto& info) { return info.param.name; });

TEST(AgentIdFile, HoldsExactlyTheIdPrivately) {
  tools::testhttp::TempDir dir;
  ASSERT_TRUE(WriteAgentIdFile(dir.path(), "agent-7").ok());
  ASSERT_TRUE(WriteAgentIdFile(dir.path(), "agent-8").ok()) << "an existing file is replaced";
  // The file is read in binary so any added newline or padding would show; the mode is masked to
  // its permission bits before comparing with 0600.
  std::ifstream in(dir.File("vrk-agent-id"), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "agent-8");
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("vrk-agent-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A directory that does not exist makes the write fail rather than be created.
  EXPECT_FALSE(WriteAgentIdFile(dir.File("missing/dir"), "x").ok());
}

// Records the details sent and answers with a settable result; the other calls do nothing.
class FakeJuntra : public JuntraAgentService {
 public:
  utils::Result<VrkAgent> answer = VrkAgent{"agent-9", "cert-9"};
  CreateVrkAgentDetails sent;
  utils::Result<VrkAgent> CreateAgentCert(const CreateVrkAgentDetails& d,
                                          const utils::Context&) override {
    sent = d;
    return answer;
  }
  utils::Status UnregisterAgent(const std::string&, const utils::Context&) override {
    return utils::Ok();
  }
  void SetAgentId(std::string) override {}
};

// Returns a fixed "CSR", records which certificate id the bundle fetch got and returns a settable
// status; the remaining calls are inert.
class FakeSecrets : public common::cert::SecretProvider {
 public:
  utils::Status bundle = utils::Ok();
  std::string fetched;
  utils::Result<std::string> CreateCertificateSignedRequest() override {
    return std::string("CSR");
  }
  utils::Result<std::string> CreateCertificateSignedRequestWithKey(
      const std::optional<common::crypto::PrivateKey>&) override {
    return std::string("CSR");
  }
  std::string GetCert() override { return ""; }
  std::string GetCertChain() override { return ""; }
  std::string GetCertId() override { return ""; }
  utils::Status GetInitialCertBundle(const utils::Context&, const std::string& id) override {
    fetched = id;
    return bundle;
  }
  std::optional<common::crypto::PrivateKey> GetKey() override { return std::nullopt; }
  utils::Result<std::string> SerializeKey(
      const std::optional<common::crypto::PrivateKey>&) override {
    return utils::Error("no");
  }
  utils::Status UpdateCertAndKey(const std::optional<common::cert::CertData>&) override {
    return utils::Ok();
  }
};

TEST(Registration, CreatesTheAgentThenFetchesItsBundle) {
  struct Case {
    std::string name;
    utils::Result<VrkAgent> answer;
    utils::Status bundle;
    bool ok;
    bool logged_ids;
  };
  std::vector<Case> cases = {
      {"Registered", VrkAgent{"agent-9", "cert-9"}, utils::Ok(), true, true},
      {"BundleFails", VrkAgent{"agent-9", "cert-9"}, utils::Error("bundle not ready"), false, true},
      {"RegistryFails", utils::Error("401"), utils::Ok(), false, false},
      {"AnswerWithoutCertId", VrkAgent{"agent-9", ""}, utils::Ok(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJuntra jt;
    jt.answer = c.answer;
    FakeSecrets secrets;
    secrets.bundle = c.bundle;
    utils::FakeClock clock;
    auto [logger, core] = logging::NewRecordingLogger();
    std::optional<utils::Result<std::string>> got;
    std::jthread task([&] {
      got = CreateCert(utils::Context::Background(), jt, secrets, logger, std::chrono::seconds(60),
                       clock, "ubuntu_22.04_amd64");
    });
    // Only cases with a complete answer reach the sleep; the others return before any timer
    // exists, so waiting for one would hang.
    if (c.logged_ids) {
      ASSERT_TRUE(clock.WaitForTimers(1));
      clock.Advance(std::chrono::seconds(60));
    }
    task.join();
    EXPECT_EQ(got->ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->value(), "agent-9");
    }
    // The request goes out in every case, even when the registry then fails or answers without a
    // certificate id.
    EXPECT_EQ(jt.sent.certificateSignedRequest, "CSR");
    EXPECT_EQ(jt.sent.osInfo, "ubuntu_22.04_amd64");
    EXPECT_EQ(core->Has("successfully created on-prem agent certificate"), c.logged_ids);
    // The bundle is fetched by certificate id, and only after a complete answer.
    EXPECT_EQ(secrets.fetched, c.logged_ids ? "cert-9" : "");
  }
}

// Runs the reset task against recording seams.
struct ResetFixture {
  utils::OneSlotQueue<bool> queue;
  // The holder starts out holding a null signer; Reset only swaps what it holds.
  SignerHolder holder{nullptr};
  std::pair<logging::Logger, std::shared_ptr<logging::RecordingCore>> rec =
      logging::NewRecordingLogger();
  // A success holding a null signer, which the install callback accepts because it ignores the
  // signer.
  utils::Result<SignerPtr> signer = SignerPtr(nullptr);
  utils::Result<std::string> id = std::string("agent-new");
  // Guards ids, installed and installs, which the task's thread writes while the test reads them.
  std::mutex mu;
  std::vector<std::string> ids;
  HeaderSet installed;
  int installs = 0;

  // The callbacks read the fixture's signer and id results when called, so the values set on the
  // fixture are the ones Reset sees.
  ResetDeps Deps(bool on_prem) {
    ResetDeps d;
    d.queue = &queue;
    d.on_prem = on_prem;
    d.logger = rec.first;
    d.signer_holder = &holder;
    d.new_signer = [this] { return signer; };
    d.new_agent_id = [this](const utils::Context&) { return id; };
    // Default headers carry only host-id, so the test can see them merged with agent-id.
    d.default_headers = [] {
      http::Headers h;
      h.Set("host-id", "h1");
      return h;
    };
    d.install = [this](SignerPtr, HeaderSet h) {
      std::lock_guard<std::mutex> lock(mu);
      installed = std::move(h);
      ++installs;
    };
    d.set_agent_id = [this](const std::string& v) {
      std::lock_guard<std::mutex> lock(mu);
      ids.push_back(v);
    };
    return d;
  }
};

TEST(ResetTask, RenewsHeadersAndIdOnASignal) {
  ResetFixture f;
  AgentIdResetTask task(f.Deps(false));
  // False is popped and dropped; waiting up to about a second for the slot to empty lets the true
  // push below succeed.
  ASSERT_TRUE(f.queue.TryPush(false));  // ignored
  for (int i = 0; i < 500 && f.queue.Ready(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(f.queue.TryPush(true));
  // Polls up to 500 times at 2 ms intervals for set_agent_id to run.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(f.mu);
      if (!f.ids.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::lock_guard<std::mutex> lock(f.mu);
  ASSERT_EQ(f.ids, std::vector<std::string>{"agent-new"});
  ASSERT_EQ(f.installs, 1);
  // The installed set holds both the default host-id and the new id.
  EXPECT_EQ(f.installed->Get("agent-id"), "agent-new");
  EXPECT_EQ(f.installed->Get("host-id"), "h1");
  EXPECT_TRUE(f.rec.second->Has("set vrk clients with the new agentId"));
}

TEST(ResetTask, FailuresChangeNothing) {
  struct Case {
    std::string name;
    bool on_prem;
    bool signer_fails;
    utils::Result<std::string> id;
    std::string logged;
  };
  // OnPrem stops first, Signer fails before the holder changes, Id and EmptyId fail after it, and
  // every case must leave ids and installs untouched.
  std::vector<Case> cases = {
      {"OnPrem", true, false, std::string("x"),
       "the agent Id is changed by an unknown issue, agents needs to be manually re-registered "
       "with user principal token"},
      {"Signer", false, true, std::string("x"), "failed to get new resource principal signer"},
      {"Id", false, false, utils::Error("no token"),
       "failed to get the new agentId from the vrk dp server"},
      {"EmptyId", false, false, std::string(""),
       "failed to get the new agentId from the vrk dp server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFixture f;
    if (c.signer_fails) f.signer = utils::Error("no principal");
    f.id = c.id;
    auto deps = f.Deps(c.on_prem);
    // Drive one renewal directly: the queue path is the test above.
    utils::OneSlotQueue<bool> unused;
    // An empty queue keeps the task's thread waiting, so only the direct Reset call below runs;
    // the destructor ends the thread.
    deps.queue = &unused;
    AgentIdResetTask task(std::move(deps));
    task.Reset(utils::Context::Background());
    EXPECT_TRUE(f.rec.second->Has(c.logged));
    // ids and installs are read without the mutex because Reset ran on this thread.
    EXPECT_TRUE(f.ids.empty());
    EXPECT_EQ(f.installs, 0);
  }
}

}  // namespace
}  // namespace vireth::internal::agent
