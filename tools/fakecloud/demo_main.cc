// vrk-demo: the agent's main job on one machine. It starts the fake cloud
// services and the osqueryd stand-in on loopback, runs vrk-agent as the
// stand-in's extension with the sample configuration, shows what happened
// (the registered plugins, a scheduled query's rows, the LogRequest the fake
// data plane received) and stops everything it started.

#include <signal.h>

#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/cmd/testing/agent_harness.h"

namespace {

using vireth::internal::cmd::testing::AgentHarness;
using vireth::internal::cmd::testing::HarnessOptions;

// A missing or unreadable file yields an empty string rather than an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A scheduled query on a table the stand-in provides, delivered as the
// remote configuration.
constexpr const char* kRemoteConfig = R"({
  "notModified": false,
  "lastUpdatedAt": 1700000000000,
  "batchInterval": 5,
  "detectorRuleBatchInterval": 5,
  "detectorRules": {"rules": []},
  "queries": {"queries": [{
    "scheduledQueryId": "juntradatasource-demo-time",
    "query": "select unix_time, datetime, timezone from time",
    "interval": 5, "platform": "", "queryType": "SCHEDULED_QUERY", "sizeLimit": 1}]},
  "tableConfiguration": {}
})";

void Section(const std::string& title) { std::cout << "\n== " << title << "\n"; }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs vrk-agent under the osqueryd stand-in against fake cloud services."};
  std::string agent;
  // VRK_SOURCE_DIR comes from the build, so the default points at the sample configs in the source
  // tree.
  std::string configs = std::string(VRK_SOURCE_DIR) + "/configs";
  int seconds = 90;
  app.add_option("--agent", agent, "the vrk-agent program (default: the one of this build)");
  app.add_option("--configs", configs, "the directory of the sample configuration files");
  app.add_option("--wait", seconds, "seconds to wait for the first LogRequest");
  CLI11_PARSE(app, argc, argv);

  HarnessOptions o;
  o.agent_binary = agent;
  o.sample_config = configs + "/prod-linux.conf";
  o.config_overrides = ReadFile(configs + "/demo.conf");
  o.remote_config_json = kRemoteConfig;
  AgentHarness h(o);

  Section("fake cloud services on loopback");
  std::cout << "data plane:      http://" << h.data_plane().Endpoint() << "\n"
            << "token service:   " << h.cloud().TokenServiceUrl() << "\n"
            << "authentication:  " << h.cloud().AuthUrl() << "\n"
            << "working directory: " << h.dir() << "\n";

  // The query passed here is the same one kRemoteConfig schedules.
  h.StartStandIn({"--require",
                  "vrk-agent",
                  "--timeout",
                  "120",
                  "--interval",
                  "3",
                  "--config-plugin",
                  "vrkConfig",
                  "--logger-plugin",
                  "vrkLogger",
                  "--distributed-plugin",
                  "vrkAdhocQueries",
                  "--query",
                  "select unix_time, datetime, timezone from time",
                  "--schedule-ticks",
                  "600",
                  "--tick-ms",
                  "100",
                  "--status-interval",
                  "5",
                  "--serve",
                  "--die-with-parent"});
  // Without the "listening" event the agent would have nothing to connect to, so the demo stops
  // here with status 1.
  if (!h.standin().WaitFor("listening")) {
    std::cerr << "the osqueryd stand-in did not start\n";
    return 1;
  }
  Section("osqueryd stand-in");
  std::cout << "extension socket: " << h.socket() << "\n";

  h.StartAgent();
  std::cout << "started vrk-agent with " << h.config_path() << "\n";
  // The field filter matches only the registration event whose name is vrk-agent; the wait is
  // bounded at 120 seconds.
  auto registered =
      h.standin().WaitFor("registered", {{"name", "vrk-agent"}}, std::chrono::seconds(120));
  // The status becomes 1 when the agent does not register or no result LogRequest arrives.
  // Optional sections that time out print nothing and leave it unchanged.
  int status = 0;
  if (!registered) {
    std::cerr << "vrk-agent did not register; its output:\n" << h.AgentOutput();
    status = 1;
  } else {
    Section("plugins vrk-agent registered with osqueryd");
    std::cout << (*registered)["registry"].dump(2) << "\n";

    Section("a query on the stand-in's \"time\" table");
    if (auto q = h.standin().WaitFor("query", nlohmann::json::object(), std::chrono::seconds(60))) {
      std::cout << (*q)["sql"].get<std::string>() << "\n" << (*q)["rows"].dump(2) << "\n";
    }
    if (auto cfg =
            h.standin().WaitFor("config", nlohmann::json::object(), std::chrono::seconds(30))) {
      Section("osqueryd configuration from vrkConfig");
      std::cout << cfg->dump(2) << "\n";
    }
    if (auto sched =
            h.standin().WaitFor("scheduled", nlohmann::json::object(), std::chrono::seconds(30))) {
      Section("a scheduled query ran");
      std::cout << sched->dump(2) << "\n";
    }

    Section("LogRequest received by the fake data plane");
    bool found = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Requests returns everything recorded so far, so each pass rescans the whole list and shows
    // the first matching result; between passes it sleeps 200 ms until the deadline.
    while (!found && std::chrono::steady_clock::now() < deadline) {
      for (const auto& r : h.data_plane().Requests()) {
        if (r.request.method != "POST" || r.request.target.find("/log") == std::string::npos) {
          continue;
        }
        // Parsing without exceptions marks a bad body as discarded, which is then skipped like any
        // log type other than "result".
        auto body = nlohmann::json::parse(r.request.body, nullptr, false);
        if (body.is_discarded() || body.value("logType", "") != "result") continue;
        // Each decoded payload is placed beside the body under "<key> (decoded)": as parsed JSON
        // when it parses, otherwise as a string.
        for (const auto& [key, text] : r.decoded) {
          auto decoded = nlohmann::json::parse(text, nullptr, false);
          body[key + " (decoded)"] = decoded.is_discarded() ? nlohmann::json(text) : decoded;
        }
        // Long batches are shown by their first items.
        for (auto& [key, value] : body.items()) {
          // For example, a five-item array keeps its first two items, followed by the string "...
          // 3 more items".
          if (value.is_array() && value.size() > 2) {
            const size_t n = value.size();
            value.erase(value.begin() + 2, value.end());
            value.push_back("... " + std::to_string(n - 2) + " more items");
          }
        }
        std::cout << r.request.method << " " << r.request.target << "\n" << body.dump(2) << "\n";
        found = true;
        break;
      }
      if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!found) {
      std::cout << "(no result LogRequest within " << seconds << " s)\n";
      status = 1;
    }
  }

  Section("stopping");
  h.SignalAgent(SIGTERM);
  auto code = h.WaitAgentExit(std::chrono::seconds(60));
  std::cout << "vrk-agent exited with status " << (code ? std::to_string(*code) : "?") << "\n";
  h.StopStandIn();
  std::cout << "osqueryd stand-in stopped; fake services stop with this program\n";
  return status;
}
