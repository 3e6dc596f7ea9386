/*
 * Tests ZoltClient against a scripted transport and a loopback server, covering the
 * status-to-result mapping, error text, metrics, headers, URL building, endpoint resolution
 * failure and the Instance validation rules. Each case builds a fresh Fixture whose
 * ScriptedTransport records every request and returns a fixed reply or a fixed error. Metrics are
 * compared through the rendered text of RecordingAgentMetrics, so the order and format of emitted
 * metrics are part of each expectation.
 */
#include "common/zolt-api/zolt_client.h"

#include <gtest/gtest.h>

#include "common/env/fake_environmenter.h"
#include "common/http/client.h"
#include "common/logging/recording_logger.h"
#include "common/metrics/fake_agent_metrics.h"
#include "tools/testhttp/server.h"

namespace vireth::common::zolt_api {
namespace {

using metrics::RecordingAgentMetrics;

// Records every request, then returns reply, or returns an error when fail is set.
class ScriptedTransport : public http::Transport {
 public:
  utils::Result<http::Response> Do(const utils::Context&, http::Request& req) override {
    sent.push_back(req);
    if (fail) return utils::Error("circuit breaker is open");
    return reply;
  }
  bool fail = false;
  http::Response reply;
  std::vector<http::Request> sent;
};

std::string Render(const RecordingAgentMetrics& m) { return m.Render(); }

// A reply with the given status and body that always carries vsk-request-id "zrid"; an empty
// content_type leaves that header out.
http::Response Answer(int status, std::string body, std::string content_type = "application/json") {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  if (!content_type.empty()) r.headers.Set("Content-Type", content_type);
  r.headers.Set("vsk-request-id", "zrid");
  return r;
}

// The transport is declared before the client, so it is destroyed after it, as NewZoltClient
// requires of the round tripper.
struct Fixture {
  explicit Fixture(std::vector<std::string> schemes = {"http"}, std::string base = "se20170311") {
    auto lr = logging::NewRecordingLogger();
    logger = lr.first;
    log = lr.second;
    cfg.Endpoint = "zolt.local:19000";
    cfg.Schemes = std::move(schemes);
    cfg.Basepath = std::move(base);
    client = ZoltClient::NewZoltClient(cfg, logger, &transport, environment);
  }
  ScriptedTransport transport;
  env::FakeEnvironmenter environment;
  config::VrkDpClientConfig cfg;
  logging::Logger logger;
  std::shared_ptr<logging::RecordingCore> log;
  RecordingAgentMetrics mtrcs;
  std::unique_ptr<ZoltClient> client;
};

// Each case runs with and without a metrics reporter; without one the rendered metrics must be
// empty while the results stay the same.
TEST(ZoltClientTest, EveryOutcomeGivesItsResultTextAndMetrics) {
  struct Case {
    int status;  // 0: transport failure
    std::string body;
    std::string result;  // typed result name; "api" for the API error; "" success or other
    std::string text_prefix;
    std::string metrics;
  };
  const std::string err = R"({"code":"C","message":"M"})";
  // Covers every classification branch: a good 200, the three documented errors, two default
  // statuses, an undocumented 204, a transport failure and a 200 whose body cannot be decoded.
  const std::vector<Case> cases = {
      {200, R"({"id":"inst-1","vcpus":4})", "",
       "[GET /instances/{instanceId}][200] getInstanceOK  {",
       "zolt.getInstance.error=0{http_code:2XX};"},
      {401, err, "GetInstanceUnauthorized",
       "[GET /instances/{instanceId}][401] getInstanceUnauthorized  {",
       "zolt.getInstance.error=1{http_code:4XX};"},
      {404, err, "GetInstanceNotFound", "[GET /instances/{instanceId}][404] getInstanceNotFound  {",
       "zolt.getInstance.error=1{http_code:4XX};"},
      {500, err, "GetInstanceInternalServerError",
       "[GET /instances/{instanceId}][500] getInstanceInternalServerError  {",
       "zolt.getInstance.fail=1;zolt.getInstance.error=1{http_code:5XX};"},
      {403, err, "GetInstanceDefault", "[GET /instances/{instanceId}][403] GetInstance default  {",
       "zolt.getInstance.fail=1;zolt.getInstance.error=1{http_code:5XX};"},
      {503, err, "GetInstanceDefault", "[GET /instances/{instanceId}][503] GetInstance default  {",
       "zolt.getInstance.fail=1;zolt.getInstance.error=1{http_code:5XX};"},
      {204, "", "api",
       "unexpected success response: content available as default response in error (status 204)",
       "zolt.getInstance.2xx.count=1;zolt.getInstance.error=1{http_code:2XX};"},
      {0, "", "", "circuit breaker is open",
       "zolt.getInstance.fail=1;zolt.getInstance.error=1{http_code:5XX};"},
      {200, "{broken", "", "", "zolt.getInstance.fail=1;zolt.getInstance.error=1{http_code:5XX};"},
  };
  for (bool with_metrics : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
      Fixture f;
      ASSERT_NE(f.client, nullptr);
      if (with_metrics) f.client->SetMetricsReporter(&f.mtrcs);
      // Status 0 switches the transport to failure; the reply is still set but never returned.
      f.transport.fail = c.status == 0;
      f.transport.reply = Answer(c.status, c.body);
      auto r = f.client->GetInstance(utils::Context::Background(), "inst-1");
      EXPECT_EQ(Render(f.mtrcs), with_metrics ? c.metrics : "");
      // Only the well-formed 200 body succeeds; "{broken" also has status 200 but must fail to
      // decode.
      if (c.status == 200 && c.body[0] == '{' && c.body[1] == '"') {
        ASSERT_TRUE(r.ok()) << r.error().Text();
        EXPECT_EQ(r->Payload.ID, "inst-1");
        EXPECT_EQ(r->Payload.Vcpus, 4);
        EXPECT_EQ(r->VskRequestID, "zrid");
        EXPECT_EQ(r->String().rfind(c.text_prefix, 0), 0u) << r->String();
        continue;
      }
      ASSERT_FALSE(r.ok());
      const std::string& text = r.error().Text();
      EXPECT_EQ(text.rfind(c.text_prefix, 0), 0u) << text;
      // The 204 case must surface as an API error carrying its status, not as a typed result.
      if (c.result == "api") {
        ASSERT_NE(restruntime::FindApiError(r.error()), nullptr);
        EXPECT_EQ(restruntime::FindApiError(r.error())->code, 204);
      } else if (!c.result.empty()) {
        const ResultError* re = FindResultError(r.error());
        ASSERT_NE(re, nullptr);
        EXPECT_EQ(re->Name(), c.result);
        EXPECT_EQ(re->Code(), c.status);
        EXPECT_EQ(re->vsk_request_id, "zrid");
        EXPECT_EQ(re->error_message, "M");
        EXPECT_EQ(restruntime::FindApiError(r.error()), nullptr);
      }
    }
  }
}

// An error answer with no body still yields the typed result; the error record's fields are absent
// rather than failing to decode, and the text shows them as <nil>.
TEST(ZoltClientTest, EmptyErrorBodyShowsTheEmptyRecord) {
  Fixture f;
  f.transport.reply = Answer(401, "", "");
  auto r = f.client->GetInstance(utils::Context::Background(), "i");
  ASSERT_FALSE(r.ok());
  const ResultError* re = FindResultError(r.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Name(), "GetInstanceUnauthorized");
  EXPECT_FALSE(re->error_code.has_value());
  // The empty record with its field names, not a bare "<nil>".
  EXPECT_EQ(
      r.error().Text(),
      "[GET /instances/{instanceId}][401] getInstanceUnauthorized  { Code=<nil> Message=<nil> }");
}

// Etag comes from the response header when it is present and is empty otherwise; the same fixture
// serves both calls.
TEST(ZoltClientTest, HeadersFillTheOkResult) {
  Fixture f;
  f.transport.reply = Answer(200, "{}");
  auto r = f.client->GetInstance(utils::Context::Background(), "i");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Etag, "");
  f.transport.reply.headers.Set("etag", "tag-1");
  r = f.client->GetInstance(utils::Context::Background(), "i");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Etag, "tag-1");
  EXPECT_EQ(r->VskRequestID, "zrid");
}

// https is chosen when it is listed, an empty scheme list falls back to http, a leading slash on
// the base path is accepted, an empty base path drops the prefix, and the path parameter is
// percent-encoded (a/b becomes a%2Fb).
TEST(ZoltClientTest, UrlFollowsSchemesAndBasePath) {
  struct Case {
    std::vector<std::string> schemes;
    std::string base;
    std::string url;
  };
  const std::vector<Case> cases = {
      {{"http", "https"}, "se20170311", "https://zolt.local:19000/se20170311/instances/a%2Fb"},
      {{"http"}, "/se20170311", "http://zolt.local:19000/se20170311/instances/a%2Fb"},
      {{}, "se20170311", "http://zolt.local:19000/se20170311/instances/a%2Fb"},
      {{"http"}, "", "http://zolt.local:19000/instances/a%2Fb"},
  };
  for (const auto& c : cases) {
    Fixture f(c.schemes, c.base);
    f.transport.reply = Answer(200, "{}");
    ASSERT_TRUE(f.client->GetInstance(utils::Context::Background(), "a/b").ok());
    EXPECT_EQ(f.transport.sent.at(0).url, c.url);
    EXPECT_EQ(f.transport.sent.at(0).headers.Get("Accept"), "application/json");
  }
}

// A resolver error yields a null client, with the error log as the last entry.
TEST(ZoltClientTest, UnresolvableEndpointGivesNoClient) {
  auto [logger, log] = logging::NewRecordingLogger();
  env::FakeEnvironmenter environment;
  environment.errors["ResolveEndpoint"] = "no template";
  ScriptedTransport t;
  EXPECT_EQ(ZoltClient::NewZoltClient({}, logger, &t, environment), nullptr);
  ASSERT_FALSE(log->Entries().empty());
  EXPECT_EQ(log->Entries().back().message, "failed to resolve zolt endpoint");
}

// Uses the real HTTP client against a local server that answers 200 only for inst-7's path and 404
// with an empty object for anything else.
TEST(ZoltClientTest, ReadsOverLoopback) {
  tools::testhttp::TestServer server({}, [](const tools::testhttp::RecordedRequest& req) {
    tools::testhttp::Reply r;
    r.content_type = "application/json";
    r.status = req.target == "/se20170311/instances/inst-7" ? 200 : 404;
    r.body = r.status == 200 ? R"({"id":"inst-7","lifecycleState":"RUNNING"})" : "{}";
    return r;
  });
  auto [logger, log] = logging::NewRecordingLogger();
  env::FakeEnvironmenter environment;
  http::Client client(http::ClientOptions{});
  config::VrkDpClientConfig cfg{
      "127.0.0.1:" + std::to_string(server.port()), {"http"}, "se20170311", {}};
  auto z = ZoltClient::NewZoltClient(cfg, logger, &client, environment);
  ASSERT_NE(z, nullptr);
  auto r = z->GetInstance(utils::Context::Background(), "inst-7");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Payload.LifecycleState, "RUNNING");
  auto missing = z->GetInstance(utils::Context::Background(), "other");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(FindResultError(missing.error())->Name(), "GetInstanceNotFound");
}

}  // namespace
}  // namespace vireth::common::zolt_api

namespace vireth::common::zolt_api {
namespace {

// Joins the names of the failed fields with commas, or returns empty when the instance passes
// ZoltRules.
std::string Failures(const models::Instance& i) {
  utils::Status s = ZoltRules().Validate(i);
  if (s.ok()) return "";
  std::string out;
  for (const auto& f : restruntime::FindValidationError(s.error())->failures) {
    out += (out.empty() ? "" : ",") + f.name;
  }
  return out;
}

// Each case appends fields to a valid object; a repeated key replaces the valid value, which the
// lifecycleState and id cases rely on.
TEST(ZoltValidationTest, InstanceRules) {
  const std::string valid =
      R"({"availabilityDomain":"ad","compartmentId":"c","fleetId":"f","id":"i",)"
      R"("lifecycleState":"RUNNING","region":"r","shape":"s","timeCreated":"2026-01-02T03:04:05Z")";
  struct Case {
    std::string extra;  // appended to the valid object
    std::string failures;
  };
  // A vcpus of 0 passes while 1 fails; enum values are case-sensitive; a 256-character realmKey
  // fails while an empty one passes; an empty id fails while an empty displayName does not.
  const std::vector<Case> cases = {
      {"", ""},
      {R"(,"vcpus":0)", ""},
      {R"(,"vcpus":2)", ""},
      {R"(,"vcpus":1)", "vcpus"},
      {R"(,"lifecycleState":"running")", "lifecycleState"},
      {R"(,"firstBootStatus":"STARTED")", ""},
      {R"(,"firstBootStatus":"started")", "firstBootStatus"},
      {R"(,"regionInfo":{"realmKey":")" + std::string(256, 'k') + "\"}", "regionInfo.realmKey"},
      {R"(,"regionInfo":{"realmKey":""})", ""},
      {R"(,"id":"","displayName":"")", "id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    models::Instance i;
    ASSERT_TRUE(juntra_cp_api::UnmarshalBinary(valid + c.extra + "}", i).ok());
    EXPECT_EQ(Failures(i), c.failures);
  }
  // A default Instance fails on every required key, reported in this order.
  models::Instance empty;
  EXPECT_EQ(Failures(empty),
            "availabilityDomain,compartmentId,fleetId,id,lifecycleState,region,shape,timeCreated");
}

}  // namespace
}  // namespace vireth::common::zolt_api
