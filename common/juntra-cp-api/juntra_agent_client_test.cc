/*
 * Tests JuntraAgentClient by driving its create, update and unregister calls through a scripted
 * transport that records every request and answers with a canned response or a transport error.
 * Each case checks whether the call succeeds, which metrics were recorded, and which log entry was
 * written at which level. Fixture builds a client from an http config, a recording logger and a
 * fake environment whose compartment is "comp-host". Other tests cover the URLs and headers sent,
 * construction failing when the environment lacks an endpoint or compartment, and the warning
 * about plain http to a remote host.
 */
#include "common/juntra-cp-api/juntra_agent_client.h"

#include <gtest/gtest.h>

#include "common/env/fake_environmenter.h"
#include "common/logging/recording_logger.h"
#include "common/metrics/fake_agent_metrics.h"

namespace vireth::common::juntra_cp_api {
namespace {

using metrics::RecordingAgentMetrics;

// Stores each request, and its body when it is a string body, before answering. This lets a test
// inspect what was sent even for a failed call. When fail is set, Do returns an error instead of
// reply.
class ScriptedTransport : public http::Transport {
 public:
  utils::Result<http::Response> Do(const utils::Context&, http::Request& req) override {
    sent.push_back(req);
    // Requests whose body is not a StringBody add nothing here, so an index into bodies need not
    // match the same index into sent.
    if (auto* b = dynamic_cast<http::StringBody*>(req.body.get())) bodies.push_back(b->data());
    if (fail) return utils::Error("giving up after 2 attempt(s): connection refused");
    return reply;
  }
  bool fail = false;
  http::Response reply;
  std::vector<http::Request> sent;
  std::vector<std::string> bodies;
};

// Flattens the recorded metrics into "name=value;" pairs in recording order, with each value
// truncated to int. For example, an error item with value 1 renders as
// "jt.createAgentCert.error=1;", so a comparison checks order, count and values together.
std::string Render(const RecordingAgentMetrics& m) {
  std::string out;
  for (const auto& i : m.Items()) out += i.name + "=" + std::to_string(int(i.value)) + ";";
  return out;
}

// transport and environment are declared before client, so client is destroyed first, while the
// transport it was given a pointer to still exists.
struct Fixture {
  explicit Fixture(std::vector<std::string> schemes = {"http"},
                   std::string endpoint = "127.0.0.1:9") {
    auto lr = logging::NewRecordingLogger();
    logger = lr.first;
    log = lr.second;
    cfg.Endpoint = std::move(endpoint);
    cfg.Schemes = std::move(schemes);
    cfg.Basepath = "/20200131";
    environment.compartment_id = "comp-host";
    // This can return null when construction fails; the tests that use the fixture assert it is
    // not null before use.
    client =
        JuntraAgentClient::NewJuntraAgentClientWithConfig(cfg, logger, &transport, environment);
  }
  ScriptedTransport transport;
  env::FakeEnvironmenter environment;
  config::VrkDpClientConfig cfg;
  logging::Logger logger;
  std::shared_ptr<logging::RecordingCore> log;
  RecordingAgentMetrics mtrcs;
  std::unique_ptr<JuntraAgentClient> client;
};

http::Response Answer(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("vsk-request-id", "rid-3");
  return r;
}

// Status 0 stands for a transport failure. An undocumented 2xx status, such as 201 for create,
// records a 2xx count and an error of 1, and the call fails. A documented success records an error
// value of 0.
TEST(JuntraAgentClientTest, OutcomesGiveTheirMetricsAndLogs) {
  enum Op { kCreate, kUpdate, kUnregister };
  struct Case {
    Op op;
    int status;  // 0: transport failure
    std::string metrics;
    std::string log;  // the message logged
  };
  const std::string create_fail = "failed to create agent certificate and register it";
  const std::string update_fail = "failed to update agent certificate";
  const std::string delete_fail = "failed to delete agent certificate";
  const std::vector<Case> cases = {
      {kCreate, 200, "jt.createAgentCert.error=0;",
       "successfully created agent certificate and registered it"},
      {kCreate, 404, "jt.createAgentCert.error=1;", create_fail},
      {kCreate, 409, "jt.createAgentCert.error=1;", create_fail},
      {kCreate, 418, "jt.createAgentCert.error=1;", create_fail},
      {kCreate, 201, "jt.createAgentCert.2xx.count=1;jt.createAgentCert.error=1;", create_fail},
      {kCreate, 0, "jt.createAgentCert.error=1;", create_fail},
      {kUpdate, 200, "jt.updateAgentCert.error=0;", "successfully updated agent certificate"},
      {kUpdate, 412, "jt.updateAgentCert.error=1;", update_fail},
      {kUpdate, 500, "jt.updateAgentCert.error=1;", update_fail},
      {kUpdate, 204, "jt.updateAgentCert.2xx.count=1;jt.updateAgentCert.error=1;", update_fail},
      {kUpdate, 0, "jt.updateAgentCert.error=1;", update_fail},
      {kUnregister, 204, "jt.unregisterAgent.error=0;", "successfully unregistered agent"},
      {kUnregister, 404, "jt.unregisterAgent.error=1;", delete_fail},
      {kUnregister, 429, "jt.unregisterAgent.error=1;", delete_fail},
      {kUnregister, 200, "jt.unregisterAgent.2xx.count=1;jt.unregisterAgent.error=1;", delete_fail},
      {kUnregister, 0, "jt.unregisterAgent.error=1;", delete_fail},
  };
  // Each case runs once with a metrics reporter and once without. This shows that outcomes and
  // logs do not depend on metrics, and that nothing is recorded when no reporter is set.
  for (bool with_metrics : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.op) + " " + std::to_string(c.status));
      Fixture f;
      ASSERT_NE(f.client, nullptr);
      if (with_metrics) f.client->SetMetricsReporter(&f.mtrcs);
      f.client->SetAgentId("agent-1");
      f.transport.fail = c.status == 0;
      // 2xx answers carry an agent record whose certificateId is "cert-2"; other statuses carry an
      // error body.
      f.transport.reply =
          Answer(c.status, c.status / 100 == 2 ? R"({"id":"agent-1","certificateId":"cert-2"})"
                                               : R"({"code":"C","message":"M"})");
      auto ctx = utils::Context::Background();
      bool ok = false;
      if (c.op == kCreate) {
        models::CreateVrkAgentDetails d;
        auto r = f.client->CreateAgentCert(d, ctx);
        ok = r.ok();
        if (ok) {
          EXPECT_EQ(r->CertificateID, "cert-2");
        }
      } else if (c.op == kUpdate) {
        auto r = f.client->UpdateAgentCert(models::UpdateVrkAgentDetails{}, ctx);
        ok = r.ok();
        if (ok) {
          EXPECT_EQ(r->CertificateID, "cert-2");
        }
      } else {
        ok = f.client->UnregisterAgent("agent-1", ctx).ok();
      }
      // rfind(prefix, 0) == 0 is a prefix test: a case counts as a success exactly when its
      // expected log message starts with "success".
      EXPECT_EQ(ok, c.log.rfind("success", 0) == 0);
      EXPECT_EQ(Render(f.mtrcs), with_metrics ? c.metrics : "");
      auto entries = f.log->Entries();
      bool found = false;
      // Every entry carrying the expected message is checked. Successes are logged at debug level
      // with the response's vsk-request-id, "rid-3". Failures are logged at error level with an
      // "error" field.
      for (const auto& e : entries) {
        if (e.message != c.log) continue;
        found = true;
        if (ok) {
          EXPECT_EQ(e.level, logging::Level::kDebug);
          EXPECT_EQ(e.Text("vsk_request_id"), "rid-3");
        } else {
          EXPECT_EQ(e.level, logging::Level::kError);
          EXPECT_NE(e.Find("error"), nullptr);
        }
      }
      EXPECT_TRUE(found);
    }
  }
}

// The create body must hold the host compartment rather than the caller's. Update targets the
// agent id stored with SetAgentId, unregister targets the id it is passed, and no request sends
// optional headers.
TEST(JuntraAgentClientTest, CallsUseTheirIdsAndTheHostCompartment) {
  Fixture f;
  f.client->SetAgentId("stored-agent");
  f.transport.reply = Answer(200, "{}");
  auto ctx = utils::Context::Background();
  models::CreateVrkAgentDetails d;
  d.CompartmentID = "caller-comp";
  d.AgentVersion = "1.2.3";
  ASSERT_TRUE(f.client->CreateAgentCert(d, ctx).ok());
  // The create call writes the host compartment into the caller's own details object, replacing
  // "caller-comp".
  EXPECT_EQ(d.CompartmentID, "comp-host");
  ASSERT_TRUE(f.client->UpdateAgentCert({}, ctx).ok());
  // Unregister only succeeds on 204, so the reply changes before that call.
  f.transport.reply = Answer(204, "");
  ASSERT_TRUE(f.client->UnregisterAgent("other-agent", ctx).ok());

  const auto& s = f.transport.sent;
  ASSERT_EQ(s.size(), 3u);
  EXPECT_NE(f.transport.bodies.at(0).find("\"compartmentId\":\"comp-host\""), std::string::npos);
  EXPECT_EQ(s[1].url, "http://127.0.0.1:9/20200131/vrkAgents/stored-agent");
  EXPECT_EQ(s[2].method, "DELETE");
  EXPECT_EQ(s[2].url, "http://127.0.0.1:9/20200131/vrkAgents/other-agent");
  for (const auto& r : s) {
    EXPECT_FALSE(r.headers.Has("vsk-request-id"));
    EXPECT_FALSE(r.headers.Has("vsk-retry-token"));
    EXPECT_FALSE(r.headers.Has("if-match"));
  }
}

// Each case makes one fake environment method fail. The factory must then return null and log the
// matching message at error level.
TEST(JuntraAgentClientTest, ConstructionNeedsEndpointAndCompartment) {
  struct Case {
    std::string failing_op;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"ResolveEndpoint", "failed to resolve juntra agent api endpoint"},
      {"GetCompartmentId", "failed to get compartmentId from the instance environment"},
  };
  for (const auto& c : cases) {
    auto [logger, log] = logging::NewRecordingLogger();
    env::FakeEnvironmenter environment;
    // errors is keyed by the environment method's name; that method then fails with this text.
    environment.errors[c.failing_op] = "not here";
    ScriptedTransport t;
    config::VrkDpClientConfig cfg;
    EXPECT_EQ(JuntraAgentClient::NewJuntraAgentClientWithConfig(cfg, logger, &t, environment),
              nullptr);
    bool found = false;
    for (const auto& e : log->Entries())
      found |= e.message == c.log && e.level == logging::Level::kError;
    EXPECT_TRUE(found) << c.log;
  }
}

TEST(JuntraAgentClientTest, PlainHttpToARemoteHostIsWarnedAbout) {
  struct Case {
    std::vector<std::string> schemes;
    std::string endpoint;
    bool warned;
    std::string url_prefix;
  };
  const std::vector<Case> cases = {
      {{"http"}, "juntra.example.com", true, "http://juntra.example.com/"},
      {{"http"}, "127.0.0.1:8080", false, "http://127.0.0.1:8080/"},
      {{"http"}, "localhost", false, "http://localhost/"},
      {{"http"}, "[::1]:80", false, "http://[::1]:80/"},
      {{"http", "https"}, "juntra.example.com", false, "https://juntra.example.com/"},
      {{}, "juntra.example.com", false, "https://juntra.example.com/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Fixture f(c.schemes, c.endpoint);
    bool warned = false;
    // Any warn-level entry counts, regardless of its message.
    for (const auto& e : f.log->Entries()) warned |= e.level == logging::Level::kWarn;
    EXPECT_EQ(warned, c.warned);
    f.transport.reply = Answer(204, "");
    ASSERT_TRUE(f.client->UnregisterAgent("a", utils::Context::Background()).ok());
    // rfind at position 0 checks that the URL begins with the expected scheme and host.
    EXPECT_EQ(f.transport.sent.at(0).url.rfind(c.url_prefix, 0), 0u) << f.transport.sent[0].url;
  }
}

}  // namespace
}  // namespace vireth::common::juntra_cp_api
