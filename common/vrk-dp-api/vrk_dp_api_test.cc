/*
 * Tests VrkDpApi against a local test HTTP server that answers every request with the fixture's
 * current reply and records what it received. The wire test checks each operation's method,
 * target, body and headers, including which unset or empty values are left off. Another test
 * covers documented errors, Default results and undocumented 2xx answers. The rest validate
 * bill-of-materials models and run the scheduled-query operations, including paging.
 */
#include "common/vrk-dp-api/vrk_dp_api.h"

#include <gtest/gtest.h>

#include "common/http/client.h"
#include "common/vrk-dp-api/model_validation.h"
#include "common/vrk-dp-api/vrk_dp_client.h"
#include "tools/testhttp/server.h"

namespace vireth::common::vrk_dp_api {
namespace {

using tools::testhttp::RecordedRequest;
using tools::testhttp::Reply;

struct Fixture {
  // The handler reads reply through this, so a test changes the answer by assigning reply before
  // each call; reply is declared before server, so it is built first.
  Fixture()
      : server({}, [this](const RecordedRequest&) { return reply; }),
        client(http::ClientOptions{}),
        api({"127.0.0.1:" + std::to_string(server.port()), "/20230505", {"http"}}, &client) {}
  Reply reply;
  tools::testhttp::TestServer server;
  http::Client client;
  VrkDpApi api;
};

Reply Json(int status, std::string body, std::vector<std::pair<std::string, std::string>> h = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "application/json";
  r.headers = std::move(h);
  // Every JSON reply carries vsk-request-id rid-9; a reply built by hand has none.
  r.headers.emplace_back("vsk-request-id", "rid-9");
  return r;
}

const char* kLogging =
    R"({"category":"c","logId":"ocid-log","resource":"r","lifecycleState":"ACTIVE"})";
utils::Context Bg() { return utils::Context::Background(); }

TEST(VrkDpApiTest, WireFormOfEveryOperation) {
  {
    // GetBom: a GET with a JSON body and no request-id header. The test
    // server leaves a GET body unread, so this connection serves nothing else.
    Fixture g;
    g.reply = Json(200, R"({"agentVersionConfigs":[],"isLoadTestingEnabled":true})");
    models::BomRequest bom;
    bom.AgentID = "a1";
    bom.Os = "ubuntu";
    auto b = g.api.GetBom({bom}, Bg());
    ASSERT_TRUE(b.ok()) << b.error().Text();
    EXPECT_EQ(b->name, "getBomOK");
    EXPECT_EQ(b->vsk_request_id, "rid-9");
    EXPECT_EQ(b->payload->IsLoadTestingEnabled, std::optional<bool>(true));
    auto reqs = g.server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/20230505/bom");
    // The encoded BomRequest's byte length; a GET body is still sent with its length and type.
    EXPECT_EQ(reqs[0].Header("Content-Length"), "31");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_FALSE(reqs[0].HasHeader("vsk-request-id"));
  }
  Fixture f;
  // Without a request the GET goes without a body.
  f.reply = Json(200, R"({"agentVersionConfigs":[]})");
  ASSERT_TRUE(f.api.GetBom({}, Bg()).ok());

  f.reply = Json(200, kLogging, {{"etag", "e1"}});
  models::KelvraServiceLoggingConfig cfg;
  cfg.Category = "c";
  cfg.LogID = "ocid-log";
  cfg.Resource = "r";
  // Positional fields follow the record: Config, VskRequestID, VskRetryToken.
  auto c = f.api.CreateServiceLogging({cfg, "req-1", std::nullopt}, Bg());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->name, "createServiceLoggingOK");
  EXPECT_EQ(c->etag, "e1");
  EXPECT_EQ(c->payload->LifecycleState, "ACTIVE");

  // The slash in log/1 is escaped in the path, as the third expectation shows.
  auto g = f.api.GetServiceLogging({"log/1", std::nullopt}, Bg());
  ASSERT_TRUE(g.ok());
  // In order: Config, IfMatch "v1", no request id, retry token "tok".
  auto u = f.api.UpdateServiceLogging({cfg, "v1", std::nullopt, "tok"}, Bg());
  ASSERT_TRUE(u.ok());

  Reply no_content;
  no_content.status = 204;
  // Delete succeeds only with 204, and that answer is not read, so this non-JSON text causes no
  // error.
  no_content.body = "not read";
  f.reply = no_content;
  DeleteServiceLoggingParams del;
  // An empty Category is left out of the query just like the unset TenancyID.
  del.Category = "";
  del.LogID = "log1";
  del.Resource = "res";
  del.IfMatch = "v2";
  auto d = f.api.DeleteServiceLogging(del, Bg());
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->name, "deleteServiceLoggingNoContent");
  // The hand-built 204 has no vsk-request-id header, so the result's id is empty.
  EXPECT_EQ(d->vsk_request_id, "");

  // An empty 200 body still succeeds, with a payload whose ResourcePrincipalTokens is unset.
  f.reply = Json(200, "");
  models::QueryResourcePrincipalTokenRequest q;
  q.QueryIds = std::vector<std::string>{"q1"};
  auto t = f.api.GetQueryResourcePrincipalToken({q, "r2"}, Bg());
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ(t->name, "getQueryResourcePrincipalTokenOK");
  EXPECT_FALSE(t->payload->ResourcePrincipalTokens.has_value());

  struct Want {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;  // must be there
    std::vector<std::string> absent;                           // must not be there
  };
  const std::vector<Want> want = {
      {"GET", "/20230505/bom", "", {}, {"vsk-request-id", "Content-Type"}},
      {"POST",
       "/20230505/20190909/logging",
       "{\"category\":\"c\",\"logId\":\"ocid-log\",\"resource\":\"r\"}\n",
       {{"vsk-request-id", "req-1"}},
       {"vsk-retry-token"}},
      {"GET", "/20230505/20190909/logging/log%2F1", "", {}, {"vsk-request-id"}},
      {"PUT",
       "/20230505/20190909/logging",
       "{\"category\":\"c\",\"logId\":\"ocid-log\",\"resource\":\"r\"}\n",
       {{"if-match", "v1"}, {"vsk-retry-token", "tok"}},
       {"vsk-request-id"}},
      {"DELETE",
       "/20230505/20190909/logging/log1?resource=res",
       "",
       {{"if-match", "v2"}},
       {"vsk-request-id", "vsk-retry-token"}},
      {"POST",
       "/20230505/resourceprincipaltoken/query",
       "{\"queryIds\":[\"q1\"]}\n",
       {{"vsk-request-id", "r2"}},
       {"vsk-retry-token"}},
  };
  auto reqs = f.server.Requests();
  // Six calls after the GetBom block, which used its own fixture and server.
  ASSERT_EQ(reqs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reqs[i].method, want[i].method) << i;
    EXPECT_EQ(reqs[i].target, want[i].target) << i;
    EXPECT_EQ(reqs[i].body, want[i].body) << i;
    for (const auto& [k, v] : want[i].headers) {
      EXPECT_TRUE(reqs[i].HasHeader(k)) << i << " " << k;
      EXPECT_EQ(reqs[i].Header(k), v) << i << " " << k;
    }
    for (const auto& k : want[i].absent) EXPECT_FALSE(reqs[i].HasHeader(k)) << i << " " << k;
  }
}

TEST(VrkDpApiTest, UndocumentedAndErrorAnswers) {
  const std::string err = R"({"code":"X","message":"m"})";
  Fixture f;
  // GetServiceLogging does not list 404, so this is its Default result: the id as written plus
  // default, with is_default set.
  f.reply = Json(404, err);
  auto g = f.api.GetServiceLogging({"l", std::nullopt}, Bg());
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().Text(),
            "[GET /20190909/logging/{logId}][404] GetServiceLogging default " + err);
  ASSERT_NE(FindResultError(g.error()), nullptr);
  EXPECT_TRUE(FindResultError(g.error())->is_default);

  f.reply = Json(403, err);
  auto c = f.api.CreateServiceLogging({}, Bg());
  ASSERT_FALSE(c.ok());
  // 403 is listed for CreateServiceLogging, so the name is the lower-first id plus Forbidden.
  EXPECT_EQ(c.error().Text(), "[POST /20190909/logging][403] createServiceLoggingForbidden " + err);
  auto b = f.api.GetBom({}, Bg());
  ASSERT_FALSE(b.ok());
  // The same 403 is the Default result for GetBom, which keeps the default error list.
  EXPECT_EQ(b.error().Text(), "[GET /bom][403] GetBom default " + err);

  Reply no_content;
  no_content.status = 204;
  f.reply = no_content;
  // 204 is not UpdateServiceLogging's success, so this undocumented 2xx gives the API error
  // carrying code 204.
  auto u = f.api.UpdateServiceLogging({}, Bg());
  ASSERT_FALSE(u.ok());
  ASSERT_NE(restruntime::FindApiError(u.error()), nullptr) << u.error().Text();
  EXPECT_EQ(restruntime::FindApiError(u.error())->code, 204);

  f.reply = Json(200, "{}");
  // DeleteServiceLogging succeeds only with 204, so 200 is undocumented.
  auto d = f.api.DeleteServiceLogging({}, Bg());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(restruntime::FindApiError(d.error())->code, 200);

  // A documented error whose body does not decode gives the decoding failure.
  f.reply = Json(400, "{not json");
  c = f.api.CreateServiceLogging({}, Bg());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(FindResultError(c.error()), nullptr);
}

TEST(VrkDpApiTest, BillOfMaterialsModelsValidate) {
  models::AgentVersionConfig a;
  a.OsVersion = "1";
  a.PackagePrefix = "p";
  a.PackageVersion = "v";
  EXPECT_EQ(Validate(a).error().Text(), "validation failure list:\nagentType in body is required");
  // Matching is case-sensitive: Qualys is refused though qualys is in the list.
  a.AgentType = "Qualys";
  EXPECT_EQ(Validate(a).error().Text(),
            "validation failure list:\nagentType in body should be one of [vrk qualys "
            "openscapTailoring]");
  models::BomRequest r;
  r.AgentID = "a";
  r.Os = "linux";
  // linux is not among the allowed os values.
  EXPECT_EQ(Validate(r).error().Text(),
            "validation failure list:\nos in body should be one of [windows corvaneLinuxServer "
            "centosLinux debian ubuntu]");
}

TEST(VrkDpApiTest, ScheduledQueryOperations) {
  Fixture f;
  f.reply = Json(200, R"({"id":"sq1","interval":300,"lifecycleState":"ACTIVE"})");
  models::CreateScheduledQueryDetails create;
  create.CompartmentID = "comp";
  create.Interval = 300;
  create.Query = "select 1";
  create.ScheduledQueryID = "sq1";
  create.TargetType = "HOST_ID";
  create.Targets = std::vector<std::string>{"h1"};
  create.TenantID = "t";
  // In order: details, CompartmentID comp, obo token, no request id, retry token rt; hence the
  // absent vsk-request-id below.
  auto c = f.api.CreateScheduledQuery({create, "comp", "obo", std::nullopt, "rt"}, Bg());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->name, "createScheduledQueryOK");
  EXPECT_EQ(c->payload->ID, std::optional<std::string>("sq1"));
  // An empty CompartmentID with retry token rt2 and id sq/1; the empty compartment leaves the
  // target without a query.
  auto g = f.api.GetScheduledQuery({"", std::nullopt, std::nullopt, "rt2", "sq/1"}, Bg());
  ASSERT_TRUE(g.ok());
  models::UpdateScheduledQueryDetails update;
  update.Query = "select 2";
  auto u =
      f.api.UpdateScheduledQuery({update, "comp", std::nullopt, "r", std::nullopt, "sq1"}, Bg());
  ASSERT_TRUE(u.ok());

  f.reply = Json(200, R"({"items":[{"id":"a"}]})", {{"vsk-next-page", "p2"}});
  auto list = ListScheduledQueryParams::WithDefaults();
  list.CompartmentID = "comp";
  // An empty Page is left out, so the target holds only compartmentId and the default limit.
  list.Page = "";
  auto l = f.api.ListScheduledQuery(list, Bg());
  ASSERT_TRUE(l.ok()) << l.error().Text();
  EXPECT_EQ(l->vsk_next_page, "p2");
  ASSERT_EQ(l->payload->Items->size(), 1u);
  // Default-constructed params send neither limit nor compartmentId, as reqs[4] shows.
  ASSERT_TRUE(f.api.ListScheduledQuery({}, Bg()).ok());

  const std::string err = R"({"code":"X","message":"m"})";
  f.reply = Json(404, err);
  // 404 is in GetScheduledQuery's default error list, so the result is typed:
  // getScheduledQueryNotFound.
  auto nf = f.api.GetScheduledQuery({}, Bg());
  ASSERT_FALSE(nf.ok());
  EXPECT_EQ(nf.error().Text(),
            "[GET /scheduledquery/{scheduledQueryId}][404] getScheduledQueryNotFound " + err);
  f.reply = Json(409, err);
  // 409 is in no error list, so ListScheduledQuery gives its Default result.
  auto d = f.api.ListScheduledQuery({}, Bg());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Text(), "[GET /scheduledquery][409] ListScheduledQuery default " + err);

  auto reqs = f.server.Requests();
  // Seven requests: create, get, update, two lists and the two error calls.
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/20230505/scheduledquery?compartmentId=comp");
  EXPECT_EQ(reqs[0].Header("vsk-obo-token"), "obo");
  EXPECT_EQ(reqs[0].Header("vsk-retry-token"), "rt");
  EXPECT_FALSE(reqs[0].HasHeader("vsk-request-id"));
  EXPECT_EQ(reqs[0].body,
            "{\"compartmentId\":\"comp\",\"interval\":300,\"query\":\"select 1\","
            "\"scheduledQueryId\":\"sq1\",\"targetType\":\"HOST_ID\",\"targets\":[\"h1\"],"
            "\"tenantId\":\"t\"}\n");
  EXPECT_EQ(reqs[1].target, "/20230505/scheduledquery/sq%2F1");
  EXPECT_EQ(reqs[1].Header("vsk-retry-token"), "rt2");
  EXPECT_EQ(reqs[2].method, "PUT");
  EXPECT_EQ(reqs[2].target, "/20230505/scheduledquery/sq1?compartmentId=comp");
  EXPECT_EQ(reqs[2].body, "{\"query\":\"select 2\"}\n");
  EXPECT_EQ(reqs[3].target, "/20230505/scheduledquery?compartmentId=comp&limit=50");
  EXPECT_EQ(reqs[4].target, "/20230505/scheduledquery");
}

}  // namespace
}  // namespace vireth::common::vrk_dp_api
