// "unregister" on an overlay host: vrk-agent as a child process against the
// fake metadata, token and data-plane services.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/utils/clock.h"
#include "internal/cmd/testing/agent_harness.h"
#include "tools/fakecloud/jwt_mint.h"

namespace vireth::internal::cmd {
namespace {

using nlohmann::json;

// Parses each output line without exceptions; plain lines and any JSON that is not an object are
// dropped, so only log records remain.
std::vector<json> Records(const std::string& output) {
  std::vector<json> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

TEST(UnregisterOverlayTest, TheAgentIdOfTheDataPlaneTokenIsDeleted) {
  struct Case {
    std::string name;
    std::string token_payload;
    std::string want_last;  // the last line of the command
    bool want_error_member;
    std::string want_deleted;  // the agent id deleted; empty: no deletion
  };
  // TokenNamesTheAgent leads to one deletion, EmptyResId to an id lookup that succeeds but returns
  // empty (no error field), and NoResId to a lookup that fails (error field present).
  const std::vector<Case> cases = {
      {"TokenNamesTheAgent", R"({"res_id":"ovl-agent-1"})", "successfully unregistered agent",
       false, "ovl-agent-1"},
      {"EmptyResId", R"({"res_id":""})", "failed to get agentId from the vrk dp server", false, ""},
      {"NoResId", R"({"res_tenant":"ten1"})", "failed to get agentId from the vrk dp server", true,
       ""},
  };
  common::utils::SystemClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HarnessOptions options;
    options.kind = testing::HostKind::kOverlay;
    // Scales the agent's waits down so that the retrying subcommand finishes well within the wait
    // below.
    options.wait_scale = 0.001;
    options.resource_principal_token =
        tools::fakecloud::MintJwt(clock, std::chrono::hours(1), c.token_payload);
    // The command reads the file its flag names: one of the test's own with
    // the harness's configuration.
    common::osquery::testing::TempDir dir;
    const std::string config = dir.path() + "/agent.conf";
    options.agent_args = {"unregister", "--config", config};
    testing::AgentHarness h(options);
    // The harness's configuration is written before StartAgent, where AgentConfigText already
    // gives what the agent will use.
    std::ofstream(config) << h.AgentConfigText();
    h.StartAgent();
    // The test fails here if the agent is still running after 120 seconds; the output is printed
    // to help diagnose it.
    auto status = h.WaitAgentExit(std::chrono::seconds(120));
    ASSERT_TRUE(status.has_value()) << h.AgentOutput();
    EXPECT_EQ(*status, 0);

    std::vector<json> records;
    // Only the start, principal, expected-final and deletion-failure messages are kept. A failed
    // deletion then shows up as a third record that does not match want_last, and unrelated
    // records do not affect the count.
    for (const auto& r : Records(h.AgentOutput())) {
      const std::string msg = r.value("msg", "");
      if (msg == "Start to unregister an overlay agent" || msg == "used resource principal v1" ||
          msg == c.want_last || msg == "fail to unregister an overlay agent due to error") {
        records.push_back(r);
      }
    }
    ASSERT_EQ(records.size(), 3u) << h.AgentOutput();
    EXPECT_EQ(records[0]["msg"], "Start to unregister an overlay agent");
    EXPECT_EQ(records[1]["msg"], "used resource principal v1");
    EXPECT_EQ(records[2]["msg"], c.want_last);
    // The error member separates a failed id lookup (NoResId) from an empty one (EmptyResId).
    EXPECT_EQ(records[2].contains("error"), c.want_error_member) << records[2].dump();
    if (!c.want_deleted.empty()) {
      EXPECT_EQ(records[2].value("agent_id", ""), c.want_deleted);
    }

    std::vector<std::string> deleted;
    for (const auto& req : h.data_plane().Requests()) {
      // Only DELETE requests count as deletions; the id lookup uses other methods.
      if (req.request.method != "DELETE") continue;
      deleted.push_back(req.request.target);
      // Signed with the resource principal's session token.
      EXPECT_NE(req.request.Header("authorization").find("keyId=\"ST$"), std::string::npos)
          << req.request.Header("authorization");
    }
    // With no expected id, any DELETE at all is a failure; otherwise there must be exactly one,
    // and its target must name the agent.
    if (c.want_deleted.empty()) {
      EXPECT_TRUE(deleted.empty());
    } else {
      ASSERT_EQ(deleted.size(), 1u);
      EXPECT_NE(deleted[0].find("/agents/" + c.want_deleted), std::string::npos) << deleted[0];
    }
  }
}

}  // namespace
}  // namespace vireth::internal::cmd
