/*
 * Runs the agent binary as a child process against local fakes: a cloud, a data plane, an adhoc
 * server and, on overlay hosts, a metadata front. AgentConfigText appends settings that point
 * every endpoint at those fakes and every file into the temp directory. StartAgent writes that
 * config, the test settings and any on-prem files, then spawns the agent with a filtered
 * environment, with stdout and stderr captured in agent.out. WaitForOutput polls that file, while
 * ChildProcess reaps the exit status and kills an agent still running when it is destroyed.
 */
#include "internal/cmd/testing/agent_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/cert/resource_secret_provider.h"
#include "common/crypto/test_support.h"
#include "common/env/fake_environmenter.h"
#include "common/fileio/file_io.h"
#include "common/http/client.h"
#include "common/logging/logger.h"
#include "tools/fakeimds/fake_imds.h"

extern char** environ;

namespace vireth::internal::cmd::testing {

namespace {

// Binary mode leaves certificate and key bytes untouched; a missing file reads as empty.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& text) {
  tools::testhttp::WriteFile(path, text);
}

// A JSON string dump quotes and escapes a path so it can be written into the config text.
std::string Quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// The instance document the overlay front serves for /vsk/v2/instance; every other path is
// forwarded to the fake cloud.
constexpr const char* kOverlayInstance = R"({
  "id": "inst-1", "compartmentId": "comp-1", "tenantId": "ten1", "region": "phx",
  "canonicalRegionName": "us-phoenix-1", "availabilityDomain": "PHX-AD-1",
  "hostname": "overlay-host", "displayName": "overlay-host",
  "metadata": {"hostclass": "TEST-HOSTCLASS"},
  "regionInfo": {"realmKey": "kc1", "realmDomainComponent": "kelvra-cloud.example",
                 "regionKey": "PHX", "regionIdentifier": "us-phoenix-1"}
})";

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::string& output_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opens the output file as fd 1 in append mode with mode 0600, then duplicates fd 1 onto fd 2.
  // Because the open comes first, stderr shares the same file.
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no signal blocked, as osqueryd would start it.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The mask set above takes effect only with this flag.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  // The pointers borrow the caller's strings, which outlive the spawn call. The const_cast only
  // fits posix_spawn's char* signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // args[0] is used as a path with no PATH search. On failure pid_ is -1, which makes Running
  // false and Wait return -1.
  if (posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

ChildProcess::~ChildProcess() {
  // Kills and reaps the child so no process outlives the harness; the reap waits at most 30 s.
  if (Running()) {
    ::kill(pid_, SIGKILL);
    (void)Wait(std::chrono::seconds(30));
  }
}

void ChildProcess::Signal(int sig) {
  // Only a process not yet reaped is signalled, since a reaped pid may already belong to another
  // process.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// A zero timeout makes Wait do a single non-blocking waitpid.
bool ChildProcess::Running() { return pid_ > 0 && !Wait(std::chrono::milliseconds(0)); }

// Caches the status once reaped. A normal exit gives its exit code, and a signal gives 128 plus
// its number, e.g. SIGKILL (9) → 137. The child is polled every 20 ms, and nullopt means it was
// still running at the deadline.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

AgentHarness::AgentHarness(HarnessOptions options) : options_(std::move(options)) {
  // Empty options fall back to the build's agent binary and the source tree's production Linux
  // config.
  if (options_.agent_binary.empty()) options_.agent_binary = VRK_AGENT_BINARY;
  if (options_.sample_config.empty()) {
    options_.sample_config = std::string(VRK_SOURCE_DIR) + "/configs/prod-linux.conf";
  }
  cloud_ = std::make_unique<tools::fakecloud::FakeCloud>(clock_);
  tools::fakedataplane::Options dp;
  dp.config_json = options_.remote_config_json;
  dp.resource_principal_token = options_.resource_principal_token;
  data_plane_ = std::make_unique<tools::fakedataplane::FakeDataPlane>(dp);
  adhoc_ = std::make_unique<tools::fakeadhoc::FakeAdhoc>(tools::fakeadhoc::Options{});
  // The overlay front rejects any request without the exact bearer token, answers the instance
  // path itself with or without a trailing slash, and forwards everything else with the same
  // Authorization header.
  if (options_.kind == HostKind::kOverlay) {
    const std::string root = cloud_->MetadataRoot();
    metadata_front_ = std::make_unique<tools::testhttp::TestServer>(
        tools::testhttp::ServerOptions{}, [root](const tools::testhttp::RecordedRequest& req) {
          tools::testhttp::Reply r;
          if (req.Header("Authorization") != "Bearer Corvane") {
            r.status = 401;
            return r;
          }
          if (req.target == "/vsk/v2/instance" || req.target == "/vsk/v2/instance/") {
            r.content_type = "application/json";
            r.body = kOverlayInstance;
            return r;
          }
          // Everything else is the fake cloud's (identity and region).
          common::http::Client client(common::http::ClientOptions{});
          common::http::Request fwd;
          fwd.url = root + req.target;
          fwd.headers.Set("Authorization", req.Header("Authorization"));
          auto resp = client.Do(common::utils::Context::Background(), fwd);
          if (!resp.ok()) {
            // A failed forward becomes a 502, so the agent sees an HTTP error rather than a
            // dropped connection.
            r.status = 502;
            return r;
          }
          r.status = resp->status;
          r.body = resp->body;
          return r;
        });
  }
  // Both directories are created up front because the config names them as the key store and the
  // root certificate directory.
  std::filesystem::create_directories(dir_.File("keys"));
  std::filesystem::create_directories(dir_.File("roots"));
}

AgentHarness::~AgentHarness() {
  agent_.reset();
  standin_.reset();
  // A copy of the directory for a look afterwards, when asked for.
  if (const char* env = std::getenv("VRK_HARNESS_KEEP_DIR"); env != nullptr && *env != 0) {
    const std::filesystem::path keep(env);
    std::error_code ec;
    std::filesystem::remove_all(keep, ec);
    std::filesystem::create_directories(keep, ec);
    for (const auto& e : std::filesystem::directory_iterator(dir_.path(), ec)) {
      if (e.is_regular_file()) std::filesystem::copy(e.path(), keep / e.path().filename(), ec);
    }
  }
}

void AgentHarness::StartStandIn(std::vector<std::string> args) {
  standin_ = std::make_unique<common::osquery::testing::StandInProcess>(socket(), std::move(args));
}

std::string AgentHarness::AgentConfigText() const {
  const std::string dp = "127.0.0.1:" + std::to_string(data_plane_->port());
  // Without an overlay front, the overlay endpoint is the ClosedLoopbackUrl value instead.
  const std::string front = metadata_front_ ? metadata_front_->BaseUrl() + "/vsk/v2"
                                            : tools::fakeimds::ClosedLoopbackUrl("/vsk/v2");
  // The test's settings are appended after the sample config, and config_overrides comes last of
  // all.
  std::string c = ReadAll(options_.sample_config);
  c += "\n# The test's own settings.\n";
  c += "logging { lumberjackLogger { filename = " + Quoted(dir_.File("agent.log")) + " } }\n";
  c +=
      "pellixlogging { lumberjackLogger { filename = " + Quoted(dir_.File("events.log")) + " } }\n";
  c += "extensionServer { socket = " + Quoted(socket()) + "\n  timeout = 3s\n  interval = 1s\n}\n";
  for (const char* section : {"vrkClient", "jtAgentClient", "zoltClient"}) {
    c += std::string(section) + " { endpoint = " + Quoted(dp) + "\n  schemes = [\"http\"] }\n";
  }
  c += "vrkAdhoc { endpoint = " + Quoted(adhoc_->Endpoint()) + "\n  schemes = [\"http\"] }\n";
  c += "vrkWebsocket { endpoint = " + Quoted(adhoc_->WebsocketEndpoint()) +
       "\n  schemes = [\"ws\"] }\n";
  c += "authConfig {\n  rpTokenEndpoint = " + Quoted(cloud_->TokenServiceUrl()) +
       "\n  rpTokenPath = \"/20230505/resourcePrincipalToken\"\n  metadataOverlayEndpoint = " +
       Quoted(front) + "\n  metadataSubstrateEndpoint = " +
       Quoted(tools::fakeimds::ClosedLoopbackUrl("/substrate")) + "\n}\n";
  // Every retry policy is cut to two tries with a 100–200 ms wait, so failures show up quickly in
  // a test.
  for (const char* section : {"retry", "healthcheckRetry", "adhocRetry", "deleteAgentRetry"}) {
    c += std::string(section) + " { waitMin = 100ms\n  waitMax = 200ms\n  max = 2 }\n";
  }
  // The test certificate lives two days; no renewal starts while a test runs.
  c += "certificateConfig { certExpiresAfter = 1h }\n";
  c += "key = " + Quoted(dir_.File("keys")) + "\n";
  c += "substrateCertDir = " + Quoted(dir_.File("certs")) + "\n";
  c += "rootCertDirectories = [" + Quoted(dir_.File("roots")) + "]\n";
  c += options_.config_overrides + "\n";
  return c;
}

// Builds a root, an intermediate and an agent certificate with openssl, each valid two days. The
// agent certificate is signed over the store's own CSR, so it matches the stored key, and the
// store is given the intermediate plus root as its chain. Any failure aborts the test process.
void AgentHarness::ProvisionCertificate() {
  namespace ct = common::crypto::testing;
  auto environment = std::make_shared<common::env::FakeEnvironmenter>();
  environment->kind = common::env::FakeEnvironmenter::Kind::kOnPrem;
  environment->onprem_config.Region = "ka-alder-1";
  environment->onprem_config.CompartmentId = "comp-1";
  environment->onprem_config.TenantId = "ten1";
  environment->onprem_config.HostId = "onprem-host";
  auto [store, st] = common::cert::ResourceSecretProvider::New(
      dir_.File("keys"), common::fileio::CurrentFs(), environment, common::logging::Logger());
  if (!st.ok()) std::abort();
  // Prefixes the openssl binary and aborts on any non-zero exit.
  auto run = [](std::vector<std::string> args) {
    args.insert(args.begin(), ct::kOpenssl);
    if (ct::RunCommand(args).exit_code != 0) std::abort();
  };
  const std::string pki = dir_.File("pki");
  std::filesystem::create_directories(pki);
  run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", pki + "/ca.key", "-out",
       pki + "/ca.pem", "-subj", "/CN=test root", "-days", "2"});
  run({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", pki + "/int.key", "-out",
       pki + "/int.csr", "-subj", "/CN=test intermediate"});
  run({"x509", "-req", "-in", pki + "/int.csr", "-CA", pki + "/ca.pem", "-CAkey", pki + "/ca.key",
       "-set_serial", "2", "-days", "2", "-out", pki + "/int.pem"});
  WriteText(pki + "/agent.csr", store->CreateCertificateSignedRequest().value());
  run({"x509", "-req", "-in", pki + "/agent.csr", "-CA", pki + "/int.pem", "-CAkey",
       pki + "/int.key", "-set_serial", "3", "-days", "2", "-out", pki + "/agent.pem"});
  if (!store
           ->UpdateCertAndKey(
               common::cert::CertData{"cert-1", ReadAll(pki + "/agent.pem"),
                                      ReadAll(pki + "/int.pem") + ReadAll(pki + "/ca.pem"), ""})
           .ok()) {
    std::abort();
  }
}

// Copies the test's environment minus proxy variables and anything starting with VRK_ or KELVRA_;
// rfind(drop, 0) == 0 is a prefix test. Then it adds the harness's own paths and auth URLs.
std::vector<std::string> AgentHarness::AgentEnv() const {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v(*e);
    // The agent gets no proxy of the test's and none of its own files.
    for (const char* drop : {"HTTP_PROXY=", "HTTPS_PROXY=", "http_proxy=", "https_proxy=",
                             "NO_PROXY=", "no_proxy=", "PROXY_AUTH=", "VRK_", "KELVRA_"}) {
      if (v.rfind(drop, 0) == 0) v.clear();
    }
    if (!v.empty()) env.push_back(v);
  }
  env.push_back("VRK_AGENT_CONFIG_PATH=" + config_path());
  env.push_back("VRK_ON_PREM_AGENT_CONFIG_PATH=" +
                dir_.File(options_.kind == HostKind::kOnPrem ? "onprem.conf" : "no-onprem.conf"));
  env.push_back("VRK_PROXY_CONFIG_PATH=" + dir_.File("no-proxy.conf"));
  env.push_back("VRK_AGENT_TEST_SETTINGS=" + dir_.File("test-settings.json"));
  env.push_back("KELVRA_SDK_AUTH_CLIENT_REGION_URL=" + cloud_->AuthUrl());
  env.push_back("KELVRA_RESOURCE_PRINCIPAL_RPST_ENDPOINT=" + cloud_->AuthUrl());
  return env;
}

void AgentHarness::StartAgent() {
  // Config, settings and on-prem files are all written before the spawn, since the agent reads
  // them at start.
  WriteText(config_path(), AgentConfigText());
  nlohmann::json settings = {{"waitScale", options_.wait_scale},
                             {"overlayV1Endpoint", tools::fakeimds::ClosedLoopbackUrl("/vsk/v1")},
                             {"substrateMetadataFile", dir_.File("no-zolt-instance.json")},
                             {"substrateCertPath", dir_.File("no-node-cert.pem")},
                             {"tolmarMarker", dir_.File("no-tolmar-release.json")},
                             {"systemctl", dir_.File("no-systemctl")},
                             {"startLogFile", dir_.File("start.log")},
                             {"eventLogFile", dir_.File("start-events.log")}};
  WriteText(dir_.File("test-settings.json"), settings.dump());
  if (options_.kind == HostKind::kOnPrem) {
    // The security token file only needs to exist. The key path named in onprem.conf is not
    // written here.
    WriteText(dir_.File("user-token"), "unused");
    WriteText(dir_.File("onprem.conf"),
              "region = \"ka-alder-1\"\ncompartmentId = \"comp-1\"\ntenantId = \"ten1\"\n"
              "privateKeyPath = " +
                  Quoted(dir_.File("user-key.pem")) +
                  "\nsecurityTokenPath = " + Quoted(dir_.File("user-token")) + "\n");
    if (options_.provision_certificate) ProvisionCertificate();
  }
  // The binary path doubles as argv[0] and the spawn path.
  std::vector<std::string> argv{options_.agent_binary};
  argv.insert(argv.end(), options_.agent_args.begin(), options_.agent_args.end());
  agent_ = std::make_unique<ChildProcess>(argv, AgentEnv(), dir_.File("agent.out"));
}

std::string AgentHarness::AgentOutput() const { return ReadAll(dir_.File("agent.out")); }

// Polls agent.out every 50 ms and checks once more after the deadline, so even a zero timeout
// makes one check.
bool AgentHarness::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (AgentOutput().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return AgentOutput().find(text) != std::string::npos;
}

std::optional<int> AgentHarness::WaitAgentExit(std::chrono::milliseconds timeout) {
  // Returns -1 when no agent was ever started.
  return agent_ ? agent_->Wait(timeout) : std::optional<int>(-1);
}

void AgentHarness::SignalAgent(int sig) {
  if (agent_) agent_->Signal(sig);
}

}  // namespace vireth::internal::cmd::testing
