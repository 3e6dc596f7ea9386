/*
 * Drives VrkDpClient against a local test HTTP server, or a transport that always fails. Each case
 * checks the result, the error text, the rendered metrics, the reset queue and the exact request
 * sent. Every case builds a fresh Fixture, so metrics, queue and recorded requests start empty.
 */
#include "common/vrk-dp-api/vrk_dp_client.h"

#include <gtest/gtest.h>

#include "common/build/build.h"
#include "common/env/fake_environmenter.h"
#include "common/http/client.h"
#include "common/logging/recording_logger.h"
#include "common/metrics/fake_agent_metrics.h"
#include "common/utils/jwt.h"
#include "tools/testhttp/server.h"

namespace vireth::common::vrk_dp_api {
namespace {

using metrics::RecordingAgentMetrics;
using tools::testhttp::RecordedRequest;
using tools::testhttp::Reply;

// Fails every request the way the round tripper does when it gives up or its
// breaker is open.
class FailingTransport : public http::Transport {
 public:
  // The error text is returned without reaching the server, so no request is recorded.
  explicit FailingTransport(std::string text) : text_(std::move(text)) {}
  utils::Result<http::Response> Do(const utils::Context&, http::Request&) override {
    return utils::Error(text_);
  }

 private:
  std::string text_;
};

// The server's handler reads `reply` when a request arrives, so tests set it after construction.
// `dp` is declared last and so destroyed first, while the client, queue and reporter it points to
// still exist.
struct Fixture {
  Fixture()
      : server({}, [this](const RecordedRequest&) { return reply; }),
        client(http::ClientOptions{}) {
    auto lr = logging::NewRecordingLogger();
    logger = lr.first;
    log = lr.second;
    // Points the client at the test server's port on the local host.
    cfg.Endpoint = "127.0.0.1:" + std::to_string(server.port());
    cfg.Schemes = {"http"};
    cfg.Basepath = "/20230505";
    dp = VrkDpClient::New(cfg, logger, &client, environment, &queue);
    dp->SetMetricsReporter(&mtrcs);
  }
  Reply reply;
  tools::testhttp::TestServer server;
  http::Client client;
  env::FakeEnvironmenter environment;
  config::VrkDpClientConfig cfg;
  logging::Logger logger;
  std::shared_ptr<logging::RecordingCore> log;
  utils::OneSlotQueue<bool> queue;
  RecordingAgentMetrics mtrcs;
  std::unique_ptr<VrkDpClient> dp;
};

// The rendered form lists the emitted metrics in order as "name=value;", with any dimension in
// braces.
std::string Render(const RecordingAgentMetrics& m) { return m.Render(); }

// Gives every reply a JSON content type and a request-id header.
Reply Json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "application/json";
  r.headers = {{"vsk-request-id", "rid-1"}};
  return r;
}

// The "202" case is an undocumented success status: it counts as "2xx" and class 2XX. The "400
// shown..." case drops the extra field and orders the keys as the Error model writes them. "404
// queue full" prefills the slot, so the original value is still there afterwards. "404 other case"
// differs only in letter case and sends no signal.
TEST(VrkDpClientTest, GetConfigAnswersDriveMetricsAndResetQueue) {
  const std::string not_found = R"({"code":"NotFound","message":"Agent not found"})";
  struct Case {
    std::string name;
    Reply reply;
    std::string transport_error;  // when set, the round tripper fails instead
    bool ok;
    std::string metrics;
    bool prefill_queue;
    bool queue_after;
    std::string error_text;
  } cases[] = {
      {"200", Json(200, R"({"notModified":false})"), "", true,
       "dp.getConfig.not_modified=0;dp.getConfig.error=0{http_code:2XX};", false, false, ""},
      {"not modified", Json(200, R"({"notModified":true})"), "", true,
       "dp.getConfig.not_modified=1;dp.getConfig.error=0{http_code:2XX};", false, false, ""},
      {"202", Json(202, "{}"), "", false,
       "dp.getConfig.not_modified=0;dp.getConfig.2xx.count=1;dp.getConfig.error=1{http_code:2XX};",
       false, false, ""},
      {"400", Json(400, R"({"code":"Bad","message":"bad"})"), "", false,
       "dp.getConfig.not_modified=0;dp.getConfig.error=1{http_code:4XX};", false, false,
       R"([GET /config][400] getConfigBadRequest {"code":"Bad","message":"bad"})"},
      {"400 shown as the Error model writes it",
       Json(400, R"({"message":"bad","extra":[1],"code":"Bad"})"), "", false,
       "dp.getConfig.not_modified=0;dp.getConfig.error=1{http_code:4XX};", false, false,
       R"([GET /config][400] getConfigBadRequest {"code":"Bad","message":"bad"})"},
      {"401", Json(401, "{}"), "", false,
       "dp.getConfig.not_modified=0;dp.getConfig.error=1{http_code:4XX};", false, false, ""},
      {"404 agent not found", Json(404, not_found), "", false,
       "dp.getConfig.not_modified=0;dp.getConfig.error=1{http_code:4XX};", false, true, ""},
      {"404 queue full", Json(404, not_found), "", false,
       "dp.getConfig.not_modified=0;dp.getConfig.error=1{http_code:4XX};", true, true, ""},
      {"404 other case", Json(404, R"({"message":"agent not found"})"), "", false,
       "dp.getConfig.not_modified=0;dp.getConfig.error=1{http_code:4XX};", false, false, ""},
      {"404 no message", Json(404, "{}"), "", false,
       "dp.getConfig.not_modified=0;dp.getConfig.error=1{http_code:4XX};", false, false, ""},
      {"500", Json(500, "{}"), "", false,
       "dp.getConfig.not_modified=0;dp.getConfig.fail=1;dp.getConfig.error=1{http_code:5XX};",
       false, false, ""},
      {"304 default", Json(304, ""), "", false,
       "dp.getConfig.not_modified=0;dp.getConfig.fail=1;dp.getConfig.error=1{http_code:5XX};",
       false, false, "[GET /config][304] GetConfig default null"},
      {"give-up",
       {},
       "giving up after 3 attempts",
       false,
       "dp.getConfig.not_modified=0;dp.getConfig.fail=1;dp.getConfig.error=1{http_code:5XX};",
       false,
       false,
       ""},
      {"open breaker",
       {},
       "circuit breaker is open",
       false,
       "dp.getConfig.not_modified=0;dp.getConfig.fail=1;dp.getConfig.error=1{http_code:5XX};",
       false,
       false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.reply = c.reply;
    FailingTransport failing(c.transport_error);
    if (!c.transport_error.empty()) {
      // The client is rebuilt on the failing transport and needs its own reporter again.
      f.dp = VrkDpClient::New(f.cfg, f.logger, &failing, f.environment, &f.queue);
      f.dp->SetMetricsReporter(&f.mtrcs);
    }
    if (c.prefill_queue) {
      ASSERT_TRUE(f.queue.TryPush(true));
    }
    // Sets the agent id so the request must carry it as the agentId query parameter.
    f.dp->SetAgentId("agent-1");
    auto r = f.dp->GetConfig(utils::Context::Background());
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok() && !c.error_text.empty()) {
      EXPECT_EQ(r.error().Text(), c.error_text);
    }
    EXPECT_EQ(Render(f.mtrcs), c.metrics);
    // TryPop also empties the slot, so each case sees exactly its own signal.
    EXPECT_EQ(f.queue.TryPop().has_value(), c.queue_after);
    if (c.name == "404 queue full") {
      EXPECT_TRUE(f.log->Has("resetAgentId channel is not ready, skipping signal"));
    }
    if (c.name == "404 agent not found") {
      EXPECT_TRUE(f.log->Has("sent reset agentId signal"));
    }
    if (c.transport_error.empty()) {
      auto reqs = f.server.Requests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].method, "GET");
      EXPECT_EQ(reqs[0].target, "/20230505/config?agentId=agent-1");
      // The header still holds the initial value because SetIfConfigModifiedSince was never
      // called.
      EXPECT_EQ(reqs[0].Header("If-Modified-Since"), "Sun, 06 Nov 1994 08:49:37 GMT");
    }
  }
}

// A 401 counts as "4XX" for PostLog, but the same 401 counts as ".fail" for PostMetrics, which
// also emits no dimension.
TEST(VrkDpClientTest, PostLogAndPostMetricsClassifyDifferently) {
  Fixture f;
  f.reply = Json(401, "{}");
  EXPECT_FALSE(
      f.dp->PostLog(R"({"agentId":"old","submitTime":"x"})", utils::Context::Background()).ok());
  EXPECT_EQ(Render(f.mtrcs), "dp.postLog.error=1{http_code:4XX};");
  auto reqs = f.server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/20230505/log");
  // The caller's agentId is replaced by the stored, empty id.
  EXPECT_EQ(reqs[0].body.find("\"old\""), std::string::npos);

  // A new reporter makes the next render contain only PostMetrics samples.
  RecordingAgentMetrics m2;
  f.dp->SetMetricsReporter(&m2);
  EXPECT_FALSE(f.dp->PostMetrics("{}", utils::Context::Background()).ok());
  EXPECT_EQ(Render(m2), "dp.postMetrics.fail=1;dp.postMetrics.error=1;");

  RecordingAgentMetrics m3;
  f.dp->SetMetricsReporter(&m3);
  // A 204 with an empty body is PostLog's success.
  f.reply = Json(204, "");
  EXPECT_TRUE(f.dp->PostLog("{}", utils::Context::Background()).ok());
  EXPECT_EQ(Render(m3), "dp.postLog.error=0{http_code:2XX};");
}

TEST(VrkDpClientTest, IfModifiedSinceDropsMillisecondsAndIgnoresZero) {
  Fixture f;
  // The 999 ms are floored away, giving exactly the initial header text.
  f.dp->SetIfConfigModifiedSince(784111777999);
  EXPECT_EQ(f.dp->IfConfigModifiedSince(), "Sun, 06 Nov 1994 08:49:37 GMT");
  f.dp->SetIfConfigModifiedSince(1700000000000);
  std::string set = f.dp->IfConfigModifiedSince();
  // Zero and a missing timestamp must both leave the earlier value unchanged.
  f.dp->SetIfConfigModifiedSince(0);
  f.dp->SetIfConfigModifiedSince(std::nullopt);
  EXPECT_EQ(f.dp->IfConfigModifiedSince(), set);
  EXPECT_EQ(set, "Tue, 14 Nov 2023 22:13:20 GMT");
}

// Encodes as base64url without padding: bits accumulate in `val`, and six are emitted whenever at
// least six are buffered. One input byte gives two characters and three bytes give four.
std::string B64Url(std::string_view in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  int val = 0, bits = -6;
  for (unsigned char c : in) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(k[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  // Leftover bits are shifted to the top of one final 6-bit group, with zero bits filling the
  // rest.
  if (bits > -6) out.push_back(k[((val << 8) >> (bits + 8)) & 0x3F]);
  return out;
}

// Builds three dot-separated parts; only the payload varies between cases.
std::string Jwt(const std::string& payload) {
  return B64Url(R"({"alg":"RS256"})") + "." + B64Url(payload) + ".c2ln";
}

// Cases cover the following: an empty claim is accepted and stored; a numeric claim and a two-part
// token are rejected; a typed 404 counts as ".fail" with no reset signal; and a 201 is an
// undocumented success.
TEST(VrkDpClientTest, GetAgentIdTakesResIdFromTheToken) {
  struct Case {
    std::string name;
    Reply reply;
    bool ok;
    std::string id_or_error;
    std::string metrics;
  };
  const std::vector<Case> cases = {
      {"text claim",
       Json(200, R"({"resourcePrincipalToken":")" + Jwt(R"({"res_id":"agent-1"})") + R"("})"), true,
       "agent-1", "dp.rpt.error=0;"},
      {"empty claim is accepted",
       Json(200, R"({"resourcePrincipalToken":")" + Jwt(R"({"res_id":""})") + R"("})"), true, "",
       "dp.rpt.error=0;"},
      {"numeric claim",
       Json(200, R"({"resourcePrincipalToken":")" + Jwt(R"({"res_id":5})") + R"("})"), false,
       "failed to get agentId from resourcePrincipalToken due to invalid agentId",
       "dp.rpt.agentIdNotFound=1;dp.rpt.error=1;"},
      {"no token", Json(200, "{}"), false,
       "failed to get resourcePrincipalToken due to nil rpt or nil rpt payload",
       "dp.rpt.noPayload=1;dp.rpt.error=1;"},
      {"two parts", Json(200, R"({"resourcePrincipalToken":"a.b"})"), false, "",
       "dp.rpt.parseJwtErr=1;dp.rpt.error=1;"},
      {"typed 404 has no reset", Json(404, R"({"code":"NotFound","message":"Agent not found"})"),
       false, "", "dp.rpt.fail=1;dp.rpt.error=1;"},
      {"undocumented 2xx", Json(201, "{}"), false, "", "dp.rpt.2xx.count=1;dp.rpt.error=1;"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Pins the OS text so the request body can be compared exactly.
    f.dp->SetOsInfoSource([] { return "Linux_9_x86_64"; });
    f.reply = c.reply;
    auto r = f.dp->GetAgentId(utils::Context::Background());
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (r.ok()) {
      EXPECT_EQ(*r, c.id_or_error) << c.name;
      EXPECT_EQ(f.dp->AgentId(), c.id_or_error) << c.name;
    } else if (!c.id_or_error.empty()) {
      EXPECT_EQ(r.error().Text(), c.id_or_error) << c.name;
    }
    if (!c.ok && c.name == "two parts") {
      EXPECT_EQ(r.error().Text().rfind(
                    "failed to parse resourcePrincipalToken due to invalid rpt token ", 0),
                0u);
    }
    EXPECT_EQ(Render(f.mtrcs), c.metrics) << c.name;
    EXPECT_FALSE(f.queue.TryPop().has_value()) << c.name;
    auto reqs = f.server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/20230505/resourceprincipaltoken");
    // The encoder writes keys alphabetically and ends with a newline.
    EXPECT_EQ(reqs[0].body,
              R"({"osInfo":"Linux_9_x86_64","version":")" + build::DisplayVersion() + "\"}\n");
  }
}

// Only KeyID matters here; it returns the result given at construction.
class FakeKeyProvider : public cloudsdk::common::keys::KeyProvider {
 public:
  explicit FakeKeyProvider(utils::Result<std::string> id) : id_(std::move(id)) {}
  utils::Result<std::string> KeyID() override { return id_; }
  utils::Result<crypto::PrivateKey> PrivateRSAKey() override { return utils::Error("none"); }

 private:
  utils::Result<std::string> id_;
};

TEST(VrkDpClientTest, GetAgentIdFromRpstReadsTheSessionToken) {
  using Factory = VrkDpService::ProviderFactory;
  // Builds a factory whose provider yields the given key id.
  auto with = [](utils::Result<std::string> id) -> Factory {
    return [id]() -> utils::Result<std::shared_ptr<cloudsdk::common::keys::KeyProvider>> {
      return std::make_shared<FakeKeyProvider>(id);
    };
  };
  struct Case {
    std::string name;
    Factory factory;
    std::string result;  // id, or the error text
    std::string metrics;
  };
  const std::vector<Case> cases = {
      {"found", with(std::string(utils::kSecurityTokenPrefix) + Jwt(R"({"res_id":"a-2"})")), "a-2",
       "dp.rpst.error=0;"},
      {"no provider",
       []() -> utils::Result<std::shared_ptr<cloudsdk::common::keys::KeyProvider>> {
         return utils::Error("no certificate");
       },
       "failed to create cert based principal config provider: no certificate", "dp.rpst.error=1;"},
      {"no token", with(utils::Error("expired")),
       "failed to get resource principal session token: expired",
       "dp.rpst.noPayload=1;dp.rpst.error=1;"},
      {"no claim", with(Jwt(R"({"sub":"x"})")),
       "failed to get agentId from resourcePrincipalSessionToken due to invalid agentId",
       "dp.rpst.agentIdNotFound=1;dp.rpst.error=1;"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.dp->GetAgentIdFromRpst(c.factory);
    EXPECT_EQ(r.ok() ? *r : r.error().Text(), c.result) << c.name;
    EXPECT_EQ(Render(f.mtrcs), c.metrics) << c.name;
    // The session-token path must never contact the server.
    EXPECT_TRUE(f.server.Requests().empty());
  }
}

// Each case checks which statuses count as client errors per call. A 412 on delete and a 409 on
// create are classified "5XX", and a 200 on delete counts as an undocumented "2xx".
TEST(VrkDpClientTest, AgentCallsClassifyTheirTypedResults) {
  const std::string err = R"({"code":"X","message":"Agent not found"})";
  struct Case {
    std::string op;
    Reply reply;
    bool ok;
    std::string metrics;
    std::string error_text;
  };
  // The delete call succeeds on 204 even though the body is not empty.
  Reply no_content;
  no_content.status = 204;
  no_content.body = "ignored";
  const std::vector<Case> cases = {
      {"unregister", no_content, true, "dp.unregisterAgent.error=0{http_code:2XX};", ""},
      {"unregister", Json(409, err), false, "dp.unregisterAgent.error=1{http_code:4XX};",
       "[DELETE /agents/{agentId}][409] deleteAgentConflict " + err},
      {"unregister", Json(412, err), false,
       "dp.unregisterAgent.fail=1;dp.unregisterAgent.error=1{http_code:5XX};",
       "[DELETE /agents/{agentId}][412] deleteAgentPreconditionFailed " + err},
      {"unregister", Json(404, err), false, "dp.unregisterAgent.error=1{http_code:4XX};", ""},
      {"unregister", Json(200, "{}"), false,
       "dp.unregisterAgent.2xx.count=1;dp.unregisterAgent.error=1{http_code:2XX};", ""},
      {"create", Json(200, R"({"agentId":"n-1","certificateId":"c"})"), true,
       "dp.createAgentCert.error=0{http_code:2XX};", ""},
      {"create", Json(429, err), false, "dp.createAgentCert.error=1{http_code:4XX};", ""},
      {"create", Json(409, err), false,
       "dp.createAgentCert.fail=1;dp.createAgentCert.error=1{http_code:5XX};",
       "[POST /agents][409] CreateAgent default " + err},
      {"update", Json(200, R"({"agentId":"a/b","certificateId":"c2"})"), true,
       "dp.updateAgent.error=0{http_code:2XX};", ""},
      {"update", Json(500, err), false,
       "dp.updateAgent.fail=1;dp.updateAgent.error=1{http_code:5XX};",
       "[PUT /agents/{agentId}][500] updateAgentCertInternalServerError " + err},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The slash in the stored id checks path escaping in UpdateAgent; the final check shows no
    // agent call changes the stored id.
    f.dp->SetAgentId("a/b");
    f.reply = c.reply;
    std::string expect_method, expect_target, expect_body;
    utils::Status st = utils::Ok();
    if (c.op == "unregister") {
      // Slashes are escaped, so "x/../y" stays a single path segment.
      st = f.dp->UnregisterAgent("x/../y", utils::Context::Background());
      expect_method = "DELETE";
      expect_target = "/20230505/agents/x%2F..%2Fy";
    } else if (c.op == "create") {
      models::CreateAgentRequest req;
      req.CertificateSignedRequest = "csr";
      req.Version = "1.2";
      auto r = f.dp->CreateAgentCert(req, utils::Context::Background());
      if (r.ok()) {
        EXPECT_EQ(r->AgentID, std::optional<std::string>("n-1"));
      }
      st = r.ok() ? utils::Ok() : utils::Status(r.error());
      expect_method = "POST";
      expect_target = "/20230505/agents";
      expect_body = "{\"certificateSignedRequest\":\"csr\",\"version\":\"1.2\"}\n";
    } else {
      models::UpdateAgentRequest req;
      req.Csr = "csr2";
      auto r = f.dp->UpdateAgent(req, utils::Context::Background());
      if (r.ok()) {
        EXPECT_EQ(r->CertificateID, std::optional<std::string>("c2"));
      }
      st = r.ok() ? utils::Ok() : utils::Status(r.error());
      expect_method = "PUT";
      expect_target = "/20230505/agents/a%2Fb";
      expect_body = "{\"csr\":\"csr2\"}\n";
    }
    std::string name = c.op + " " + std::to_string(c.reply.status);
    EXPECT_EQ(st.ok(), c.ok) << name;
    if (!st.ok() && !c.error_text.empty()) {
      EXPECT_EQ(st.error().Text(), c.error_text) << name;
    }
    EXPECT_EQ(Render(f.mtrcs), c.metrics) << name;
    EXPECT_FALSE(f.queue.TryPop().has_value()) << name;
    auto reqs = f.server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, expect_method) << name;
    EXPECT_EQ(reqs[0].target, expect_target) << name;
    EXPECT_EQ(reqs[0].body, expect_body) << name;
    EXPECT_EQ(f.dp->AgentId(), "a/b") << name;
  }
}

// The fake's error entry makes ResolveEndpoint fail; a null reset queue is accepted.
TEST(VrkDpClientTest, UnresolvableEndpointGivesNoClient) {
  Fixture f;
  f.environment.errors["ResolveEndpoint"] = "no region";
  EXPECT_EQ(VrkDpClient::New(f.cfg, f.logger, &f.client, f.environment, nullptr), nullptr);
  EXPECT_TRUE(f.log->Has("failed to resolve vrk-dp-api endpoint"));
}

}  // namespace
}  // namespace vireth::common::vrk_dp_api
