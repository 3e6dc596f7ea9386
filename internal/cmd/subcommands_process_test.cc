// The sub-commands run as real child processes (vrk-agent and its test
// build), against the osqueryd stand-in, the perf script and the fake cloud
// services on loopback.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/cert/resource_secret_provider.h"
#include "common/env/fake_environmenter.h"
#include "common/fileio/file_io.h"
#include "common/io/round_tripper.h"
#include "common/juntra-cp-api/juntra_agent_client.h"
#include "common/logging/recording_logger.h"
#include "common/osquery/testing/standin_process.h"
#include "common/utils/clock.h"
#include "tools/fakecloud/fake_cloud.h"
#include "tools/fakedataplane/fake_data_plane.h"
#include "tools/fakejuntra/fake_juntra.h"

namespace vireth::internal::cmd {
namespace {

using common::osquery::testing::StandInProcess;
using common::osquery::testing::TempDir;
using nlohmann::json;

// Returns an empty string when the file cannot be opened.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces any previous content of the file.
void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// The JSON records of an agent log file.
std::vector<json> LogRecords(const std::string& path) {
  // Lines that are not JSON objects are skipped. Parsing without exceptions turns bad lines into
  // discarded values rather than failures.
  std::vector<json> out;
  std::istringstream in(ReadAll(path));
  for (std::string line; std::getline(in, line);) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

// Matching is exact on the "msg" field. Records without a "msg" field compare as an empty string.
std::vector<json> WithMsg(const std::vector<json>& records, const std::string& msg) {
  std::vector<json> out;
  for (const auto& r : records) {
    if (r.value("msg", "") == msg) out.push_back(r);
  }
  return out;
}

// Formats each record as "<level> <msg>", the form the test cases' `want` lists use, for example
// "info Stopping PVX Monitoring Module".
std::vector<std::string> Msgs(const std::vector<json>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.value("level", "") + " " + r.value("msg", ""));
  return out;
}

struct ProcessResult {
  int status = -1;  // exit status, -1 when it did not exit by itself
  std::string out;
  std::string err;
};

// Runs `argv` with `env` added to this process's environment; standard
// output and error go to files of `dir`. A child that outlives `limit` is
// killed (and the test fails on its status).
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         const std::string& dir,
                         std::chrono::seconds limit = std::chrono::seconds(120)) {
  // Fixed names inside `dir`, so each run overwrites the output of the previous run.
  const std::string out_path = dir + "/child.out";
  const std::string err_path = dir + "/child.err";
  // Everything the child needs is made before the fork: the test's threads
  // may hold locks (malloc's among them) that the child would never see
  // released.
  std::vector<std::string> env_entries;
  // Copies the parent environment, but drops every entry whose name appears in `env`, then appends
  // `env`. For example, the parent's own VRK_AGENT_CONFIG_PATH gives way to the test's value.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : env) replaced = replaced || k == name;
    if (!replaced) env_entries.push_back(entry);
  }
  for (const auto& [k, v] : env) env_entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers point into `env_entries` and `argv`, which stay alive until execve, because the
  // child runs on a copy of this stack.
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  // execve takes char* const*, so the const is cast away; the strings are not modified.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child's standard output and error go to the files, created with mode 0600.
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ProcessResult r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    // Polls without blocking every 20 ms, so the deadline can be checked between polls.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    // A child killed here ends by a signal rather than by exiting, so `status` in the result stays
    // -1.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.out = ReadAll(out_path);
  r.err = ReadAll(err_path);
  return r;
}

// The temporary directory, the fakes, the agent's files and the
// configuration the children run with.
class SubcommandProcessTest : public ::testing::Test {
 protected:
  // mkdir fails if the directory already exists, so each test needs a fresh temporary directory.
  void SetUp() override {
    keys_ = dir_.path() + "/keys";
    ASSERT_EQ(::mkdir(keys_.c_str(), 0700), 0);
    socket_ = dir_.path() + "/osquery.em";
    perf_socket_ = dir_.path() + "/osquery-perf.em";
    // The on-prem identity file points its key and token paths into the temporary directory.
    WriteAll(dir_.path() + "/onprem.conf",
             "region = \"ka-alder-1\"\ncompartmentId = \"comp-onprem\"\n"
             "tenantId = \"ten-onprem\"\nprivateKeyPath = \"" +
                 dir_.path() + "/user.pem\"\nsecurityTokenPath = \"" + dir_.path() +
                 "/user.token\"\n");
    // waitScale 0.001 shortens the agent's long waits a thousandfold. The overlay endpoint and the
    // metadata, certificate and marker paths are ones this set-up never creates or serves.
    WriteAll(dir_.path() + "/test-settings.json",
             json{{"waitScale", 0.001},
                  {"overlayV1Endpoint", "http://127.0.0.1:1/vsk/v1"},
                  {"substrateMetadataFile", dir_.path() + "/no-zolt-instance.json"},
                  {"substrateCertPath", dir_.path() + "/no-node-cert.pem"},
                  {"tolmarMarker", dir_.path() + "/no-tolmar-release.json"}}
                 .dump());
  }

  std::string LogFile() const { return dir_.path() + "/agent.log"; }
  std::vector<json> Log() const { return LogRecords(LogFile()); }

  // The shipped configuration with the test's services and files; `extra`
  // is appended.
  void WriteConfig(const std::string& extra) {
    // The overrides are appended after the shipped configuration. They point logging, the
    // extension server sockets, the two clients and the token endpoint at this test's files and
    // fakes, and keep retries to one short attempt.
    std::string conf = ReadAll(PROD_CONFIG) + R"(
logging { debug = false, lumberjackLogger { filename = ")" +
                       LogFile() + R"(" } }
pellixlogging { lumberjackLogger { filename = ")" +
                       dir_.path() + R"(/events.log" } }
extensionServer {
  name = "vrk-agent"
  socket = ")" + socket_ +
                       R"("
  perfTestSocket = ")" +
                       perf_socket_ + R"("
  timeout = 3s
  interval = 3s
}
vrkClient { endpoint = ")" +
                       dataplane_.Endpoint() +
                       R"(", schemes = ["http"], basepath = "/20230505" }
jtAgentClient { endpoint = ")" +
                       juntra_.Endpoint() +
                       R"(", schemes = ["http"], basepath = "/20200131" }
authConfig { rpTokenEndpoint = ")" +
                       cloud_.TokenServiceUrl() + R"(" }
retry { waitMin = 10ms, waitMax = 20ms, max = 1 }
deleteAgentRetry { waitMin = 10ms, waitMax = 20ms, max = 1 }
key = ")" + keys_ + R"("
substrateCertDir = ")" +
                       dir_.path() + R"(/substrate-certs"
)" + extra;
    WriteAll(ConfigPath(), conf);
  }
  std::string ConfigPath() const { return dir_.path() + "/agent.conf"; }

  // Registers the agent with the fake registry and keeps its key, its
  // certificate and its id where the agent reads them.
  std::string RegisterOnPremAgent() {
    // Registers the agent in-process, the way the agent itself would, so that unregister and integ
    // find a real registry entry and stored credentials.
    auto [logger, log] = common::logging::NewRecordingLogger();
    auto environment = std::make_shared<common::env::FakeEnvironmenter>();
    environment->onprem_config.HostId = "host-1";
    environment->onprem_config.CompartmentId = "comp-onprem";
    environment->onprem_config.TenantId = "ten-onprem";
    // The secret provider keeps its key and certificate under `keys_`, the same directory the
    // configuration's `key` entry names.
    auto [store, status] = common::cert::ResourceSecretProvider::New(
        keys_, common::fileio::CurrentFs(), environment, logger);
    EXPECT_TRUE(status.ok());
    auto rt = common::io::RoundTripper::DefaultRoundTripper();
    common::config::VrkDpClientConfig cfg{juntra_.Endpoint(), {"http"}, "/20200131", {}};
    auto client = common::juntra_cp_api::JuntraAgentClient::NewJuntraAgentClientWithConfig(
        cfg, logger, rt.get(), *environment);
    EXPECT_NE(client, nullptr);
    if (!client) return "";
    common::juntra_cp_api::models::CreateVrkAgentDetails create;
    // value() assumes that creating the request succeeds.
    create.CertificateSignedRequest = store->CreateCertificateSignedRequest().value();
    auto agent = client->CreateAgentCert(create, common::utils::Context::Background());
    EXPECT_TRUE(agent.ok()) << agent.error().Text();
    if (!agent.ok()) return "";
    // The chain sent for session tokens holds no self-signed certificate; the
    // registry's root is one, so the leaf stands in for the chain.
    const std::string cert = juntra_.Issued().back();
    EXPECT_TRUE(
        store->UpdateCertAndKey(common::cert::CertData{*agent->CertificateID, cert, cert, ""})
            .ok());
    // This is the id file that unregister reads and the NoAgentIdFile case deletes.
    WriteAll(keys_ + "/vrk-agent-id", *agent->ID);
    return *agent->ID;
  }

  // VRK_AGENT_CONFIG_PATH names a file that is never written, so a child finds the test
  // configuration only through the --config flag.
  std::vector<std::pair<std::string, std::string>> Env() const {
    return {{"VRK_ON_PREM_AGENT_CONFIG_PATH", dir_.path() + "/onprem.conf"},
            {"VRK_AGENT_TEST_SETTINGS", dir_.path() + "/test-settings.json"},
            {"VRK_AGENT_CONFIG_PATH", dir_.path() + "/not-this-one.conf"},
            {"VRK_PROXY_CONFIG_PATH", dir_.path() + "/no-proxy.conf"}};
  }

  // The test environment comes first and `extra_env` after it. RunProcess drops parent entries
  // with the same name, so these values replace them.
  ProcessResult Run(const std::string& program, std::vector<std::string> args,
                    std::vector<std::pair<std::string, std::string>> extra_env = {}) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = Env();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return RunProcess(argv, env, dir_.path());
  }

  // Members are built in declaration order. The clock comes before the fakes that take it, and
  // cloud_ comes before juntra_, which is given cloud_.
  TempDir dir_;
  common::utils::SystemClock clock_;
  tools::fakecloud::FakeCloud cloud_{clock_};
  tools::fakedataplane::FakeDataPlane dataplane_{{}};
  tools::fakejuntra::FakeJuntra juntra_{clock_, cloud_};
  std::string keys_;
  std::string socket_;
  std::string perf_socket_;
};

// ---- validatepvx ----

TEST_F(SubcommandProcessTest, ValidatePvxReportsTheMonitorAsItBehaves) {
  // Each case is one validatepvx run, checked by the order of its log lines with the retry
  // warnings set aside.
  struct Case {
    std::string name;
    std::string program;
    std::string scripted_results;   // empty: the linked stub
    std::string get_data;           // the code every read answers; empty: no data
    std::vector<std::string> want;  // the log's level and message, in order
    bool retries = false;
  };
  // The log of a run whose read succeeds, from loading the module to stopping it.
  const std::vector<std::string> retrieved = {"info Successfully loaded PVX Monitoring Module",
                                              "info Successfully retrieved PVX Monitor data",
                                              "info Stopping PVX Monitoring Module",
                                              "info Successfully Stopped PVX Monitoring Module"};
  // The cases other than StubReadsFail drive the test build's scripted monitor through the
  // environment variables set below.
  const std::vector<Case> cases = {
      // The stub never has data to hand out, and says so as a failed read.
      {"StubReadsFail",
       VRK_AGENT_BIN,
       "",
       "",
       {"info Successfully loaded PVX Monitoring Module",
        "error Failed to Get PVX Monitor data after retries", "info Stopping PVX Monitoring Module",
        "info Successfully Stopped PVX Monitoring Module"},
       true},
      {"NoDataYetCountsAsARead", VRK_TESTBED_BIN, "0,0,0", "", retrieved},
      {"ReadsAlwaysFail",
       VRK_TESTBED_BIN,
       "0,0,0",
       "7",
       {"info Successfully loaded PVX Monitoring Module",
        "error Failed to Get PVX Monitor data after retries", "info Stopping PVX Monitoring Module",
        "info Successfully Stopped PVX Monitoring Module"},
       true},
      {"StartFailsAndNothingIsStopped",
       VRK_TESTBED_BIN,
       "3,0,0",
       "",
       {"error Failed to Run the PVX Monitor"}},
      {"StopFailsAfterFailedReads",
       VRK_TESTBED_BIN,
       "0,0,4",
       "7",
       {"info Successfully loaded PVX Monitoring Module",
        "error Failed to Get PVX Monitor data after retries", "info Stopping PVX Monitoring Module",
        "error Failed to Stop PVX Monitor"},
       true},
  };
  // One configuration serves every case, because only the monitor's behaviour changes between
  // cases.
  WriteConfig("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(LogFile().c_str());
    std::vector<std::pair<std::string, std::string>> env;
    // The stub case sets no testbed variables, so the program runs with its linked monitor.
    if (!c.scripted_results.empty()) {
      env = {{"VRK_TESTBED_MONITOR", "scripted"},
             {"VRK_TESTBED_SCRIPTED_RESULTS", c.scripted_results},
             {"VRK_TESTBED_GET_DATA", c.get_data}};
    }
    auto r = Run(c.program, {"validatepvx", "--config", ConfigPath()}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Getting VRK Agent Configuration"), std::string::npos) << r.err;
    auto log = Log();
    // The retry warnings are counted and checked apart from the other records, because their
    // number depends on timing.
    auto warnings = WithMsg(log, "Failed to Get PVX Monitor data, retrying...");
    std::vector<json> rest;
    for (const auto& rec : log) {
      if (rec.value("msg", "") != "Failed to Get PVX Monitor data, retrying...")
        rest.push_back(rec);
    }
    EXPECT_EQ(Msgs(rest), c.want);
    // Cases without retries must not log a single retry warning.
    if (!c.retries) {
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    // One read every 15 s for 15 minutes (both shortened alike).
    EXPECT_GE(warnings.size(), 50u);
    EXPECT_LE(warnings.size(), 61u);
    for (const auto& w : warnings) {
      EXPECT_EQ(w.value("level", ""), "warn");
      EXPECT_TRUE(w.contains("elapsed_time") && w.contains("error")) << w.dump();
    }
  }
}

// Even a configuration that cannot be loaded ends with status 0, after its error line.
TEST_F(SubcommandProcessTest, ValidatePvxWithoutAConfigurationEndsAfterItsLine) {
  auto r = Run(VRK_AGENT_BIN, {"validatepvx", "-c", dir_.path() + "/missing.conf"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Failed to Load VRK Agent Configuration: "), std::string::npos) << r.err;
}

// ---- perf ----

class PerfProcessTest : public SubcommandProcessTest {
 protected:
  void StartOsquery() {
    osquery_ = std::make_unique<StandInProcess>(
        perf_socket_, std::vector<std::string>{"--serve", "--die-with-parent", "--timeout", "5"});
    ASSERT_TRUE(osquery_->WaitFor("listening").has_value());
  }
  // One query, "rows", over the kelvra_chkconfig table, with the row count it must reach.
  void WritePerfConfig(int min_rows) {
    WriteAll(dir_.path() + "/perf-queries.json",
             json{{"queries",
                   {{{"name", "rows"},
                     {"query", "select value from kelvra_chkconfig"},
                     {"min_rows", min_rows}}}}}
                 .dump());
  }
  // The final element is the timeout value "2m", which the timeout and drop tests replace.
  std::vector<std::string> PerfArgs(const std::string& script = PERF_SCRIPT) {
    return {"perf",
            "--config",
            ConfigPath(),
            "--osqueryiPath",
            OSQUERYI_BIN,
            "--perfTestPyScriptPath",
            script,
            "--perfTestPyConfigPath",
            dir_.path() + "/perf-queries.json",
            "--pertTestTimeout",
            "2m"};
  }
  std::unique_ptr<StandInProcess> osquery_;
};

// The configured table has 3 rows. A minimum of 3 passes with status 0, and a minimum of 5 makes
// the script exit with 1, which the command reports and returns.
TEST_F(PerfProcessTest, ScriptDrivesTheShellAgainstTheTablesAndItsResultIsTheExitStatus) {
  struct Case {
    std::string name;
    int min_rows;
    int want_status;
    std::string want_line;
  };
  const std::vector<Case> cases = {
      {"EveryRunAnswers", 3, 0, "finished running perf test"},
      {"TooFewRows", 5, 1, "there is error when running perf test exit status 1"},
  };
  WriteConfig(R"(plugin { kelvra_chkconfig { table_name = "kelvra_chkconfig", rows = "3" } })");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartOsquery();
    WritePerfConfig(c.min_rows);
    auto r = Run(VRK_TESTBED_BIN, PerfArgs());
    EXPECT_EQ(r.status, c.want_status) << r.err << r.out;
    for (const char* line :
         {"Attempting to start Vireth Agent", "finished loading perf test config",
          "finished getting environment", "finished setting up custom osq plugins",
          "started extension manager server", "finished setting up to run perf test",
          "start perf test..."}) {
      EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    }
    EXPECT_NE(r.err.find("perf test ext server socket: " + perf_socket_), std::string::npos);
    EXPECT_NE(r.err.find(c.want_line), std::string::npos) << r.err;
    // The script's output is the command's own: four rounds of one query.
    EXPECT_NE(r.out.find("perf: query rows: 4 runs"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("perf: peak shell memory"), std::string::npos) << r.out;
    osquery_->Stop();
  }
}

// The script records its arguments and its blocked and ignored signal masks, then exits with 2,
// which must come back as the command's status.
TEST_F(PerfProcessTest, ScriptGetsItsThirteenArgumentsAndItsStatusIsReported) {
  WriteConfig("");
  StartOsquery();
  const std::string script = dir_.path() + "/record-args.py";
  WriteAll(script,
           "import json, sys\n"
           "open(sys.argv[0] + '.args', 'w').write(json.dumps(sys.argv[1:]))\n"
           "status = dict(l.split(':', 1) for l in open('/proc/self/status') if ':' in l)\n"
           "open(sys.argv[0] + '.signals', 'w').write(status['SigBlk'].strip() + ' ' + "
           "status['SigIgn'].strip())\n"
           "sys.exit(2)\n");
  WritePerfConfig(0);
  auto r = Run(VRK_TESTBED_BIN, PerfArgs(script));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("there is error when running perf test exit status 2"), std::string::npos)
      << r.err;
  // The agent's blocked and ignored signals are not the script's: SIGHUP,
  // SIGINT, SIGQUIT, SIGPIPE and SIGTERM are not blocked, and none but SIGPIPE
  // (which the interpreter ignores itself) is ignored.
  std::istringstream signals(ReadAll(script + ".signals"));
  std::string blocked, ignored;
  signals >> blocked >> ignored;
  // Signal n is bit n-1 of the hexadecimal masks in /proc/self/status; for example, SIGINT, signal
  // 2, is bit 1.
  const uint64_t stop_bits =
      (1u << (SIGHUP - 1)) | (1u << (SIGINT - 1)) | (1u << (SIGQUIT - 1)) | (1u << (SIGTERM - 1));
  ASSERT_FALSE(blocked.empty() || ignored.empty());
  // The blocked mask must hold none of the four stop signals and not SIGPIPE. The ignored mask is
  // checked against the stop signals only.
  EXPECT_EQ(std::stoull(blocked, nullptr, 16) & (stop_bits | (1u << (SIGPIPE - 1))), 0u) << blocked;
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & stop_bits, 0u) << ignored;
  auto args = json::parse(ReadAll(script + ".args"), nullptr, false);
  // Thirteen arguments in a fixed order, with a count of 1 and 4 rounds.
  EXPECT_EQ(args, json({"--shell", OSQUERYI_BIN, "--perfsocket", perf_socket_, "--leaks",
                        "--config", dir_.path() + "/perf-queries.json", "--count", "1", "--rounds",
                        "4", "--verbose"}));
}

// The script sleeps for 120 s. With a 3 s timeout, the command has to end it well within the 60 s
// bound.
TEST_F(PerfProcessTest, ScriptThatOutlivesTheTimeoutIsEnded) {
  WriteConfig("");
  StartOsquery();
  const std::string script = dir_.path() + "/hang.py";
  WriteAll(script, "import time\ntime.sleep(120)\n");
  WritePerfConfig(0);
  auto args = PerfArgs(script);
  // The last argument is the timeout value.
  args.back() = "3s";
  const auto start = std::chrono::steady_clock::now();
  auto r = Run(VRK_TESTBED_BIN, args);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("there is error when running perf test the perf test did not end within "
                       "its timeout"),
            std::string::npos)
      << r.err;
}

// Each case must fail with status 1 before the script starts, and must name its reason on standard
// error.
TEST_F(PerfProcessTest, FlagAndSetUpFailuresStopBeforeTheScript) {
  struct Case {
    std::string name;
    std::vector<std::string> drop;  // flags left out
    std::string timeout;
    bool osquery;
    std::string want_line;
  };
  const std::vector<Case> cases = {
      {"NoOsqueryi",
       {"--osqueryiPath"},
       "2m",
       true,
       "Required osqueryi path is missing, stop perf test"},
      {"NoTimeout",
       {"--pertTestTimeout"},
       "2m",
       true,
       "Required perf test timeout is missing, stop perf test"},
      {"TimeoutWithoutUnit",
       {},
       "20",
       true,
       "Required perf test timeout is invalid, try example like 20m"},
      {"NothingListensOnThePerfSocket",
       {},
       "2m",
       false,
       "Fail to set up to run perf test due to error "},
  };
  // A 1 s extension server timeout keeps the case with no listener short.
  WriteConfig("extensionServer.timeout = 1s\n");
  WritePerfConfig(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.osquery) StartOsquery();
    ::unlink(LogFile().c_str());
    auto all = PerfArgs();
    std::vector<std::string> args;
    // Dropping a flag also skips the value after it. For example, dropping "--osqueryiPath"
    // removes OSQUERYI_BIN as well.
    for (size_t i = 0; i < all.size(); ++i) {
      if (std::find(c.drop.begin(), c.drop.end(), all[i]) != c.drop.end()) {
        ++i;
        continue;
      }
      // "2m" appears only as the timeout value, so it alone is replaced by the case's timeout.
      args.push_back(all[i] == "2m" ? c.timeout : all[i]);
    }
    auto r = Run(VRK_TESTBED_BIN, args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.want_line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("start perf test..."), std::string::npos) << r.err;
    if (!c.osquery) {
      auto failed = WithMsg(Log(), "failed to initialize the extension server for agent");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].value("perftest-socket", ""), perf_socket_);
    } else {
      // A 1 ms wait is enough to show that the agent never registered an extension before it
      // stopped.
      EXPECT_FALSE(osquery_->WaitFor("registered", json::object(), std::chrono::milliseconds(1))
                       .has_value());
      osquery_->Stop();
    }
  }
}

// ---- unregister ----

TEST_F(SubcommandProcessTest, UnregisterDeletesTheOnPremAgentFromTheRegistry) {
  // A successful unregister needs a registered agent and its stored credentials.
  WriteConfig("");
  const std::string id = RegisterOnPremAgent();
  ASSERT_FALSE(id.empty());
  auto r = Run(VRK_AGENT_BIN, {"unregister", "--config", ConfigPath()});
  EXPECT_EQ(r.status, 0) << r.err;
  auto log = Log();
  EXPECT_EQ(WithMsg(log, "start to unregister an onPrem agent").size(), 1u) << r.out;
  auto done = WithMsg(log, "successfully unregistered agent");
  ASSERT_EQ(done.size(), 1u) << r.out;
  EXPECT_EQ(done[0].value("agent_id", ""), id);
  // The fake registry holds no agents afterwards.
  EXPECT_TRUE(juntra_.Agents().empty());
  // The deletion was signed with the agent's session token, which the token
  // service issued for the stored certificate.
  auto requests = juntra_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().request.method, "DELETE");
  // The last registry request is the DELETE, and its authorization header carries a keyId
  // beginning with "ST$".
  EXPECT_NE(requests.back().request.Header("authorization").find("keyId=\"ST$"), std::string::npos);
  EXPECT_TRUE(cloud_.Rejections().empty());
  // The pending metrics went out once before the command ended.
  bool posted = false;
  // Any data-plane request to a metrics path counts as the final post.
  for (const auto& req : dataplane_.Requests()) {
    if (req.request.target.find("/metrics") != std::string::npos) posted = true;
  }
  EXPECT_TRUE(posted);
  // Nothing on the host is deleted.
  EXPECT_EQ(ReadAll(keys_ + "/vrk-agent-id"), id);
}

TEST_F(SubcommandProcessTest, UnregisterFailuresAreLoggedAndEndWithStatusZero) {
  struct Case {
    std::string name;
    bool keep_id_file;
    bool known_to_registry;
    std::string want_plain;
    std::string want_log;
    bool deletion_sent;
  };
  // One case fails before any request is sent; the other fails at the registry.
  const std::vector<Case> cases = {
      {"NoAgentIdFile", false, true, "failed to load agent id", "", false},
      {"AgentUnknownToTheRegistry", true, false, "", "fail to unregister an onprem agent", true},
  };
  WriteConfig("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(LogFile().c_str());
    const std::string id = RegisterOnPremAgent();
    if (!c.known_to_registry) {
      // The scripted 404 answers the DELETE, so the agent stays registered in the fake and the
      // command logs its failure.
      juntra_.Script("DELETE", "/vrkAgents/",
                     {404,
                      {{"content-type", "application/json"}},
                      R"({"code":"NotFound","message":"Agent not found"})"});
    }
    if (!c.keep_id_file) ::unlink((keys_ + "/vrk-agent-id").c_str());
    // The count is taken before the run, so only the requests of this run are compared.
    const size_t before = juntra_.Requests().size();
    auto r = Run(VRK_AGENT_BIN, {"unregister", "--config", ConfigPath()});
    EXPECT_EQ(r.status, 0) << r.err;
    if (!c.want_plain.empty()) {
      EXPECT_NE(r.err.find(c.want_plain), std::string::npos) << r.err;
    }
    if (!c.want_log.empty()) {
      EXPECT_EQ(WithMsg(Log(), c.want_log).size(), 1u) << r.out;
    }
    EXPECT_TRUE(WithMsg(Log(), "successfully unregistered agent").empty());
    // True only when this run sent at least one request to the registry.
    EXPECT_EQ(juntra_.Requests().size() > before, c.deletion_sent);
  }
}

TEST_F(SubcommandProcessTest, UnregisterReadsTheConfigFlagNotTheVariable) {
  // VRK_AGENT_CONFIG_PATH names a file that does not exist; without the flag
  // the flag's default is searched first, and that is no file here either.
  // Positional arguments are ignored.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"unregister"}, std::vector<std::string>{"unregister", "extra"}}) {
    // Both argument lists must fail to load the configuration from the default path, and the
    // message must not name the variable's file.
    auto r = Run(VRK_AGENT_BIN, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("failed to load agent config "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/opt/vrk-agent/configs/prod-linux.conf"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not-this-one.conf"), std::string::npos) << r.err;
  }
}

// ---- integ ----

class IntegProcessTest : public SubcommandProcessTest {
 protected:
  void StartOsquery() {
    osquery_ = std::make_unique<StandInProcess>(
        socket_, std::vector<std::string>{"--serve", "--die-with-parent"});
    ASSERT_TRUE(osquery_->WaitFor("listening").has_value());
  }
  std::unique_ptr<StandInProcess> osquery_;
};

TEST_F(IntegProcessTest, ValidatesEveryTableThroughOsquerydAndReportsMetrics) {
  StartOsquery();
  // The allowed list contains the host's tenancy, so the test runs. One table's validation query
  // names a table that does not exist.
  WriteConfig(R"(
integrationTest { allowedList = ["some-other-compartment", "ten-onprem"] }
plugin {
  kelvra_instance_metadata { validation_query = "select 1 as one" }
  kelvra_agent_metadata { validation_query = "select * from no_such_table" }
}
)");
  ASSERT_FALSE(RegisterOnPremAgent().empty());
  // "-d 1s" sets the run delay, which the log then reports.
  auto r = Run(VRK_TESTBED_BIN, {"integ", "--config", ConfigPath(), "-d", "1s"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("finished loading integration test config"), std::string::npos) << r.err;
  auto log = Log();
  EXPECT_EQ(WithMsg(log, "wait 1s before running the integration test").size(), 1u);
  EXPECT_EQ(WithMsg(log, "used cert based resource principal for on-prem env").size(), 1u);
  auto done = WithMsg(log, "completed the integration test for all table plugins");
  ASSERT_EQ(done.size(), 1u) << r.out;
  const json results = done[0].value("test_results", json());
  ASSERT_TRUE(results.is_object()) << done[0].dump();
  // Every table passes but the one whose query osqueryd refuses.
  const std::string failure =
      results.value("/kelvra_agent_metadata/ErrorMessage"_json_pointer, std::string());
  EXPECT_NE(failure.find("no such table: no_such_table"), std::string::npos) << results.dump();
  EXPECT_EQ(results, json({{"kelvra_agent_metadata", {{"Pass", false}, {"ErrorMessage", failure}}},
                           {"kelvra_chkconfig", {{"Pass", true}, {"ErrorMessage", ""}}},
                           {"kelvra_instance_metadata", {{"Pass", true}, {"ErrorMessage", ""}}}}));
  // Two tables pass and one fails, and each outcome is logged separately.
  EXPECT_EQ(WithMsg(log, "the integration test passed").size(), 2u);
  auto failed = WithMsg(log, "the integration test failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].value("table", ""), "kelvra_agent_metadata");

  // The results reached the data-plane service before the command ended.
  std::string metrics_bodies;
  // Every metrics request must be signed, and the bodies are joined so the pass and failure
  // entries can be searched together.
  for (const auto& req : dataplane_.Requests()) {
    if (req.request.target.find("/metrics") != std::string::npos) {
      metrics_bodies += req.request.body;
      EXPECT_TRUE(req.request.HasHeader("authorization"));
    }
  }
  EXPECT_NE(metrics_bodies.find("integrationtest.pass"), std::string::npos) << metrics_bodies;
  EXPECT_NE(metrics_bodies.find("integrationtest." + failure), std::string::npos) << metrics_bodies;
}

// Each case ends early through the exit wait, with status 0 and without building any client.
TEST_F(IntegProcessTest, EndsThroughTheExitWaitWhenItMayNotRun) {
  struct Case {
    std::string name;
    std::string allowed;
    std::string delay;
    std::string want_log;
  };
  const std::vector<Case> cases = {
      {"HostNotOnTheList", "[\"another-tenancy\"]", "1s",
       "skipped running integration test on this host since it's not a VRK owned resource"},
      {"EmptyListSkipsEveryHost", "[]", "1s",
       "skipped running integration test on this host since it's not a VRK owned resource"},
      {"RunDelayWithoutUnit", "[\"comp-onprem\"]", "abc",
       "input integration test run delay is invalid, try with examples like 10m, 1h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(LogFile().c_str());
    WriteConfig("integrationTest { allowedList = " + c.allowed + " }\n");
    // Requests to the data plane and the token service are counted together before the run; an
    // unchanged total shows no client was used.
    const size_t requests = dataplane_.Requests().size() + cloud_.TokenRequests().size();
    auto r = Run(VRK_TESTBED_BIN, {"integ", "--config", ConfigPath(), "--run-delay", c.delay});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(WithMsg(Log(), c.want_log).size(), 1u) << r.out;
    EXPECT_NE(r.err.find(" minutes before exiting the agent"), std::string::npos) << r.err;
    // No table was validated.
    EXPECT_TRUE(WithMsg(Log(), "completed the integration test for all table plugins").empty());
    // No client was built.
    EXPECT_EQ(dataplane_.Requests().size() + cloud_.TokenRequests().size(), requests);
  }
}

}  // namespace
}  // namespace vireth::internal::cmd
