#pragma once

// vrk-agent as a child process beside the osqueryd stand-in, against fake
// cloud services on loopback: a private directory holds the agent's
// configuration, its key directory, its logs and the extension socket.
// Used by the daemon tests, the benchmark and the demonstration.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/osquery/testing/standin_process.h"
#include "common/utils/clock.h"
#include "tools/fakeadhoc/fake_adhoc.h"
#include "tools/fakecloud/fake_cloud.h"
#include "tools/fakedataplane/fake_data_plane.h"
#include "tools/testhttp/certs.h"
#include "tools/testhttp/server.h"

namespace vireth::internal::cmd::testing {

enum class HostKind { kOnPrem, kOverlay };

struct HarnessOptions {
  HostKind kind = HostKind::kOnPrem;
  // The agent program; the one of this build when empty.
  std::string agent_binary;
  // The sample configuration the agent's file starts from; the repository's
  // configs/prod-linux.conf when empty.
  std::string sample_config;
  // HOCON appended after the harness's own settings (wins over them).
  std::string config_overrides;
  // The remote configuration the fake data plane serves.
  std::string remote_config_json = R"({"notModified":false})";
  // The test settings' wait scale (0: no long waits).
  double wait_scale = 0;
  // On-prem: give the agent a stored certificate so it needs no registration.
  bool provision_certificate = true;
  // The resource-principal token the fake data plane hands out.
  std::string resource_principal_token;
  // The agent's command line after the program (a sub-command, say).
  std::vector<std::string> agent_args;
};

// A child process whose standard output and error go to a file.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& output_file);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // The exit status, or 128 + the signal that ended it; nullopt while it
  // still runs after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class AgentHarness {
 public:
  explicit AgentHarness(HarnessOptions options = {});
  ~AgentHarness();
  AgentHarness(const AgentHarness&) = delete;
  AgentHarness& operator=(const AgentHarness&) = delete;

  // Starts the stand-in on the harness's socket with `args` after it.
  void StartStandIn(std::vector<std::string> args);
  // Writes the files and starts the agent.
  void StartAgent();

  // The agent's standard output and error so far (its log records, one JSON
  // object per line, and plain lines).
  std::string AgentOutput() const;
  // Waits until the output holds `text`.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  std::optional<int> WaitAgentExit(std::chrono::milliseconds timeout);
  void SignalAgent(int sig);
  ChildProcess* agent() { return agent_.get(); }

  common::osquery::testing::StandInProcess& standin() { return *standin_; }
  void StopStandIn() { standin_.reset(); }
  tools::fakedataplane::FakeDataPlane& data_plane() { return *data_plane_; }
  tools::fakecloud::FakeCloud& cloud() { return *cloud_; }
  tools::fakeadhoc::FakeAdhoc& adhoc() { return *adhoc_; }
  const std::string& dir() const { return dir_.path(); }
  std::string socket() const { return dir_.File("osquery.em"); }
  std::string config_path() const { return dir_.File("agent.conf"); }
  // The agent configuration written for the agent (before StartAgent: what
  // it will be).
  std::string AgentConfigText() const;
  // The host id the agent announces (on-prem: the one the harness derives).
  const HarnessOptions& options() const { return options_; }

 private:
  void ProvisionCertificate();
  std::vector<std::string> AgentEnv() const;

  HarnessOptions options_;
  tools::testhttp::TempDir dir_;
  common::utils::SystemClock clock_;
  std::unique_ptr<tools::fakecloud::FakeCloud> cloud_;
  std::unique_ptr<tools::fakedataplane::FakeDataPlane> data_plane_;
  std::unique_ptr<tools::fakeadhoc::FakeAdhoc> adhoc_;
  // Overlay: the metadata service's "/instance" document in front of the
  // fake cloud's metadata.
  std::unique_ptr<tools::testhttp::TestServer> metadata_front_;
  std::unique_ptr<common::osquery::testing::StandInProcess> standin_;
  std::unique_ptr<ChildProcess> agent_;
};

}  // namespace vireth::internal::cmd::testing
