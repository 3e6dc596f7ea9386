#include "common/vrk-dp-api/vrk_dp_client.h"

#include <gtest/gtest.h>

#include "common/env/fake_environmenter.h"
#include "common/http/client.h"
#include "common/logging/recording_logger.h"
#include "common/metrics/fake_agent_metrics.h"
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
  explicit FailingTransport(std::string text) : text_(std::move(text)) {}
  utils::Result<http::Response> Do(const utils::Context&, http::Request&) override {
    return utils::Error(text_);
  }

 private:
  std::string text_;
};

struct Fixture {
  Fixture()
      : server({}, [this](const RecordedRequest&) { return reply; }),
        client(http::ClientOptions{}) {
    auto lr = logging::NewRecordingLogger();
    logger = lr.first;
    log = lr.second;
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

std::string Render(const RecordingAgentMetrics& m) {
  std::string out;
  for (const auto& i : m.Items()) {
    out += i.name + "=" + std::to_string(static_cast<int>(i.value));
    if (i.dimensions) {
      for (const auto& [k, v] : *i.dimensions) out += "{" + k + ":" + v + "}";
    }
    out += ";";
  }
  return out;
}

Reply Json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "application/json";
  r.headers = {{"vsk-request-id", "rid-1"}};
  return r;
}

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
      f.dp = VrkDpClient::New(f.cfg, f.logger, &failing, f.environment, &f.queue);
      f.dp->SetMetricsReporter(&f.mtrcs);
    }
    if (c.prefill_queue) {
      ASSERT_TRUE(f.queue.TryPush(true));
    }
    f.dp->SetAgentId("agent-1");
    auto r = f.dp->GetConfig(utils::Context::Background());
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok() && !c.error_text.empty()) {
      EXPECT_EQ(r.error().Text(), c.error_text);
    }
    EXPECT_EQ(Render(f.mtrcs), c.metrics);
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
      EXPECT_EQ(reqs[0].Header("If-Modified-Since"), "Sun, 06 Nov 1994 08:49:37 GMT");
    }
  }
}

TEST(VrkDpClientTest, PostLogAndPostMetricsClassifyDifferently) {
  Fixture f;
  f.reply = Json(401, "{}");
  EXPECT_FALSE(
      f.dp->PostLog(R"({"agentId":"old","submitTime":"x"})", utils::Context::Background()).ok());
  EXPECT_EQ(Render(f.mtrcs), "dp.postLog.error=1{http_code:4XX};");
  auto reqs = f.server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/20230505/log");
  EXPECT_EQ(reqs[0].body.find("\"old\""), std::string::npos);

  RecordingAgentMetrics m2;
  f.dp->SetMetricsReporter(&m2);
  EXPECT_FALSE(f.dp->PostMetrics("{}", utils::Context::Background()).ok());
  EXPECT_EQ(Render(m2), "dp.postMetrics.fail=1;dp.postMetrics.error=1;");

  RecordingAgentMetrics m3;
  f.dp->SetMetricsReporter(&m3);
  f.reply = Json(204, "");
  EXPECT_TRUE(f.dp->PostLog("{}", utils::Context::Background()).ok());
  EXPECT_EQ(Render(m3), "dp.postLog.error=0{http_code:2XX};");
}

TEST(VrkDpClientTest, IfModifiedSinceDropsMillisecondsAndIgnoresZero) {
  Fixture f;
  f.dp->SetIfConfigModifiedSince(784111777999);
  EXPECT_EQ(f.dp->IfConfigModifiedSince(), "Sun, 06 Nov 1994 08:49:37 GMT");
  f.dp->SetIfConfigModifiedSince(1700000000000);
  std::string set = f.dp->IfConfigModifiedSince();
  f.dp->SetIfConfigModifiedSince(0);
  f.dp->SetIfConfigModifiedSince(std::nullopt);
  EXPECT_EQ(f.dp->IfConfigModifiedSince(), set);
  EXPECT_EQ(set, "Tue, 14 Nov 2023 22:13:20 GMT");
}

TEST(VrkDpClientTest, UnresolvableEndpointGivesNoClient) {
  Fixture f;
  f.environment.errors["ResolveEndpoint"] = "no region";
  EXPECT_EQ(VrkDpClient::New(f.cfg, f.logger, &f.client, f.environment, nullptr), nullptr);
  EXPECT_TRUE(f.log->Has("failed to resolve vrk-dp-api endpoint"));
}

}  // namespace
}  // namespace vireth::common::vrk_dp_api
