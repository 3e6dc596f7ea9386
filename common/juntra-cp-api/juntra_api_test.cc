/*
 * Tests the Juntra API client, mostly through a scripted transport that records each request and
 * returns a fixed reply, and once against a loopback HTTP server. The tables check that every
 * status of every operation becomes either the success text or the matching named ResultError, and
 * that an undocumented 2xx becomes the runtime's ApiError. Other tests cover how bodies and
 * headers are read into results, the URLs, headers and JSON bodies sent, and how scheme and base
 * path follow the configuration. Each Call wraps one operation behind a single signature so one
 * table can mix operations.
 */
#include "common/juntra-cp-api/juntra_api.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/http/client.h"
#include "tools/testhttp/server.h"

namespace vireth::common::juntra_cp_api {
namespace {

// Records each request and answers with `reply`.
class ScriptedTransport : public http::Transport {
 public:
  // Unlike the agent client test's transport, this one never fails; every request gets the current
  // reply.
  utils::Result<http::Response> Do(const utils::Context&, http::Request& req) override {
    sent.push_back(req);
    if (auto* b = dynamic_cast<http::StringBody*>(req.body.get())) bodies.push_back(b->data());
    return reply;
  }
  http::Response reply;
  std::vector<http::Request> sent;
  std::vector<std::string> bodies;
};

// Passing "" as request_id leaves out the vsk-request-id header, which lets tests check that a
// missing header reads back as "".
http::Response Answer(int status, std::string body, std::string request_id = "rid-7") {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.Set("Content-Type", "application/json");
  if (!request_id.empty()) r.headers.Set("vsk-request-id", request_id);
  return r;
}

// The default config uses host "juntra.test" and http only. transport is declared before api, so
// api is destroyed first.
struct Api {
  explicit Api(TransportConfig cfg = {"juntra.test", "/20200131", {"http"}})
      : api(NewHTTPClientWithConfig(cfg, &transport)) {}
  ScriptedTransport transport;
  std::unique_ptr<JuntraAPIs> api;
};

// Calls one operation and gives its error (or none) and, on success, the
// success result's text.
using Call = std::function<utils::Result<std::string>(ClientService&)>;

// The details are emplaced so the create request carries a JSON body.
Call CreateCall() {
  return [](ClientService& c) -> utils::Result<std::string> {
    CreateVrkAgentParams p;
    p.CreateVrkAgentDetails.emplace();
    auto r = c.CreateVrkAgent(&p);
    if (!r.ok()) return r.error();
    return r->String();
  };
}
// Delete, get and update target "agent-1"; list filters on compartment "comp".
Call DeleteCall() {
  return [](ClientService& c) -> utils::Result<std::string> {
    DeleteVrkAgentParams p;
    p.VrkAgentID = "agent-1";
    auto r = c.DeleteVrkAgent(&p);
    if (!r.ok()) return r.error();
    return r->String();
  };
}
Call GetCall() {
  return [](ClientService& c) -> utils::Result<std::string> {
    GetVrkAgentParams p;
    p.VrkAgentID = "agent-1";
    auto r = c.GetVrkAgent(&p);
    if (!r.ok()) return r.error();
    return r->String();
  };
}
Call ListCall() {
  return [](ClientService& c) -> utils::Result<std::string> {
    ListVrkAgentsParams p;
    p.CompartmentID = "comp";
    auto r = c.ListVrkAgents(&p);
    if (!r.ok()) return r.error();
    return r->String();
  };
}
Call UpdateCall() {
  return [](ClientService& c) -> utils::Result<std::string> {
    UpdateVrkAgentParams p;
    p.UpdateVrkAgentDetails.emplace();
    p.VrkAgentID = "agent-1";
    auto r = c.UpdateVrkAgent(&p);
    if (!r.ok()) return r.error();
    return r->String();
  };
}

// Error answers carry this body; the tests expect it to decode into error_code "X" and
// error_message "why".
constexpr const char* kErrorBody = R"({"code":"X","message":"why"})";

// Documented statuses map to lowerCamel names in the text, such as createVrkAgentConflict. Others
// map to the "Default" result, whose text reads "<Operation> default". The text has two spaces
// before the payload's "{".
TEST(JuntraApiTest, EveryStatusMapsToItsTypedResult) {
  struct Case {
    const char* op;
    Call call;
    int status;
    // Empty: success. Otherwise the result's name.
    std::string result;
    std::string text_prefix;
  };
  const std::vector<Case> cases = {
      {"create", CreateCall(), 200, "", "[POST /vrkAgents][200] createVrkAgentOK  {"},
      {"create", CreateCall(), 400, "CreateVrkAgentBadRequest",
       "[POST /vrkAgents][400] createVrkAgentBadRequest  {"},
      {"create", CreateCall(), 401, "CreateVrkAgentUnauthorized",
       "[POST /vrkAgents][401] createVrkAgentUnauthorized  {"},
      {"create", CreateCall(), 404, "CreateVrkAgentNotFound",
       "[POST /vrkAgents][404] createVrkAgentNotFound  {"},
      {"create", CreateCall(), 409, "CreateVrkAgentConflict",
       "[POST /vrkAgents][409] createVrkAgentConflict  {"},
      {"create", CreateCall(), 412, "CreateVrkAgentDefault",
       "[POST /vrkAgents][412] CreateVrkAgent default  {"},
      {"create", CreateCall(), 429, "CreateVrkAgentTooManyRequests",
       "[POST /vrkAgents][429] createVrkAgentTooManyRequests  {"},
      {"create", CreateCall(), 500, "CreateVrkAgentInternalServerError",
       "[POST /vrkAgents][500] createVrkAgentInternalServerError  {"},
      {"create", CreateCall(), 503, "CreateVrkAgentDefault",
       "[POST /vrkAgents][503] CreateVrkAgent default  {"},
      {"delete", DeleteCall(), 204, "",
       "[DELETE /vrkAgents/{vrkAgentId}][204] deleteVrkAgentNoContent "},
      {"delete", DeleteCall(), 400, "DeleteVrkAgentBadRequest",
       "[DELETE /vrkAgents/{vrkAgentId}][400] deleteVrkAgentBadRequest  {"},
      {"delete", DeleteCall(), 401, "DeleteVrkAgentUnauthorized",
       "[DELETE /vrkAgents/{vrkAgentId}][401] deleteVrkAgentUnauthorized  {"},
      {"delete", DeleteCall(), 404, "DeleteVrkAgentNotFound",
       "[DELETE /vrkAgents/{vrkAgentId}][404] deleteVrkAgentNotFound  {"},
      {"delete", DeleteCall(), 409, "DeleteVrkAgentConflict",
       "[DELETE /vrkAgents/{vrkAgentId}][409] deleteVrkAgentConflict  {"},
      {"delete", DeleteCall(), 412, "DeleteVrkAgentPreconditionFailed",
       "[DELETE /vrkAgents/{vrkAgentId}][412] deleteVrkAgentPreconditionFailed  {"},
      {"delete", DeleteCall(), 418, "DeleteVrkAgentDefault",
       "[DELETE /vrkAgents/{vrkAgentId}][418] DeleteVrkAgent default  {"},
      {"delete", DeleteCall(), 429, "DeleteVrkAgentTooManyRequests",
       "[DELETE /vrkAgents/{vrkAgentId}][429] deleteVrkAgentTooManyRequests  {"},
      {"delete", DeleteCall(), 500, "DeleteVrkAgentInternalServerError",
       "[DELETE /vrkAgents/{vrkAgentId}][500] deleteVrkAgentInternalServerError  {"},
      {"get", GetCall(), 200, "", "[GET /vrkAgents/{vrkAgentId}][200] getVrkAgentOK  {"},
      {"get", GetCall(), 400, "GetVrkAgentBadRequest",
       "[GET /vrkAgents/{vrkAgentId}][400] getVrkAgentBadRequest  {"},
      {"get", GetCall(), 401, "GetVrkAgentUnauthorized",
       "[GET /vrkAgents/{vrkAgentId}][401] getVrkAgentUnauthorized  {"},
      {"get", GetCall(), 404, "GetVrkAgentNotFound",
       "[GET /vrkAgents/{vrkAgentId}][404] getVrkAgentNotFound  {"},
      {"get", GetCall(), 409, "GetVrkAgentDefault",
       "[GET /vrkAgents/{vrkAgentId}][409] GetVrkAgent default  {"},
      {"get", GetCall(), 429, "GetVrkAgentTooManyRequests",
       "[GET /vrkAgents/{vrkAgentId}][429] getVrkAgentTooManyRequests  {"},
      {"get", GetCall(), 500, "GetVrkAgentInternalServerError",
       "[GET /vrkAgents/{vrkAgentId}][500] getVrkAgentInternalServerError  {"},
      {"list", ListCall(), 200, "", "[GET /vrkAgents][200] listVrkAgentsOK  {"},
      {"list", ListCall(), 400, "ListVrkAgentsBadRequest",
       "[GET /vrkAgents][400] listVrkAgentsBadRequest  {"},
      {"list", ListCall(), 401, "ListVrkAgentsUnauthorized",
       "[GET /vrkAgents][401] listVrkAgentsUnauthorized  {"},
      {"list", ListCall(), 404, "ListVrkAgentsNotFound",
       "[GET /vrkAgents][404] listVrkAgentsNotFound  {"},
      {"list", ListCall(), 429, "ListVrkAgentsTooManyRequests",
       "[GET /vrkAgents][429] listVrkAgentsTooManyRequests  {"},
      {"list", ListCall(), 500, "ListVrkAgentsInternalServerError",
       "[GET /vrkAgents][500] listVrkAgentsInternalServerError  {"},
      {"list", ListCall(), 502, "ListVrkAgentsDefault",
       "[GET /vrkAgents][502] ListVrkAgents default  {"},
      {"update", UpdateCall(), 200, "", "[PUT /vrkAgents/{vrkAgentId}][200] updateVrkAgentOK  {"},
      {"update", UpdateCall(), 400, "UpdateVrkAgentBadRequest",
       "[PUT /vrkAgents/{vrkAgentId}][400] updateVrkAgentBadRequest  {"},
      {"update", UpdateCall(), 401, "UpdateVrkAgentUnauthorized",
       "[PUT /vrkAgents/{vrkAgentId}][401] updateVrkAgentUnauthorized  {"},
      {"update", UpdateCall(), 404, "UpdateVrkAgentNotFound",
       "[PUT /vrkAgents/{vrkAgentId}][404] updateVrkAgentNotFound  {"},
      {"update", UpdateCall(), 409, "UpdateVrkAgentConflict",
       "[PUT /vrkAgents/{vrkAgentId}][409] updateVrkAgentConflict  {"},
      {"update", UpdateCall(), 412, "UpdateVrkAgentPreconditionFailed",
       "[PUT /vrkAgents/{vrkAgentId}][412] updateVrkAgentPreconditionFailed  {"},
      {"update", UpdateCall(), 429, "UpdateVrkAgentTooManyRequests",
       "[PUT /vrkAgents/{vrkAgentId}][429] updateVrkAgentTooManyRequests  {"},
      {"update", UpdateCall(), 500, "UpdateVrkAgentInternalServerError",
       "[PUT /vrkAgents/{vrkAgentId}][500] updateVrkAgentInternalServerError  {"},
      {"update", UpdateCall(), 301, "UpdateVrkAgentDefault",
       "[PUT /vrkAgents/{vrkAgentId}][301] UpdateVrkAgent default  {"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.status));
    Api a;
    bool ok_status = c.result.empty();
    // A 204 success has an empty body, any other success "{}", and every error case kErrorBody.
    a.transport.reply = Answer(c.status, ok_status ? (c.status == 204 ? "" : "{}") : kErrorBody);
    auto r = c.call(*a.api->Juntra);
    if (ok_status) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->rfind(c.text_prefix, 0), 0u) << *r;
      continue;
    }
    ASSERT_FALSE(r.ok());
    // The status class comes from the hundreds digit; for example, 301 for update is the only case
    // where IsRedirect holds.
    const ResultError* re = FindResultError(r.error());
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->Name(), c.result);
    EXPECT_EQ(re->Code(), c.status);
    EXPECT_TRUE(re->IsCode(c.status));
    EXPECT_EQ(re->IsClientError(), c.status / 100 == 4);
    EXPECT_EQ(re->IsServerError(), c.status / 100 == 5);
    EXPECT_EQ(re->IsRedirect(), c.status / 100 == 3);
    EXPECT_EQ(re->vsk_request_id, "rid-7");
    EXPECT_EQ(re->error_code, "X");
    EXPECT_EQ(re->error_message, "why");
    EXPECT_EQ(r.error().Text().rfind(c.text_prefix, 0), 0u) << r.error().Text();
    EXPECT_NE(r.error().Text().find("why"), std::string::npos) << r.error().Text();
    // A mapped error result is never also the runtime's ApiError.
    EXPECT_EQ(restruntime::FindApiError(r.error()), nullptr);
  }
}

// An unexpected 2xx gives an ApiError whose text is kUnexpectedSuccess followed by " (status N):
// '" and the operation's default text. For example, 201 on create starts "... (status 201): '[POST
// /vrkAgents][201] CreateVrkAgent default  ".
TEST(JuntraApiTest, UndocumentedSuccessIsTheApiError) {
  struct Case {
    Call call;
    int status;
    std::string default_text;
  };
  const std::vector<Case> cases = {
      {CreateCall(), 201, "[POST /vrkAgents][201] CreateVrkAgent default  "},
      {DeleteCall(), 200, "[DELETE /vrkAgents/{vrkAgentId}][200] DeleteVrkAgent default  "},
      {ListCall(), 202, "[GET /vrkAgents][202] ListVrkAgents default  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Api a;
    a.transport.reply = Answer(c.status, kErrorBody);
    auto r = c.call(*a.api->Juntra);
    ASSERT_FALSE(r.ok());
    const restruntime::ApiError* api = restruntime::FindApiError(r.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->code, c.status);
    std::string want = std::string(kUnexpectedSuccess) + " (status " + std::to_string(c.status) +
                       "): '" + c.default_text;
    EXPECT_EQ(r.error().Text().rfind(want, 0), 0u) << r.error().Text();
    // The quoted text closes with a single quote.
    EXPECT_EQ(r.error().Text().back(), '\'');
  }
}

// The etag and request id come from headers, and the record fields from the JSON body, including
// nested freeform tags.
TEST(JuntraApiTest, AnswersAreReadIntoTheirResults) {
  Api a;
  a.transport.reply = Answer(200, R"({"id":"a1","certificateId":"c1","freeformTags":{"k":"v"}})");
  a.transport.reply.headers.Set("etag", "e1");
  UpdateVrkAgentParams p;
  p.VrkAgentID = "a1";
  auto r = a.api->Juntra->UpdateVrkAgent(&p);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Etag, "e1");
  EXPECT_EQ(r->VskRequestID, "rid-7");
  EXPECT_EQ(r->Payload.ID, "a1");
  EXPECT_EQ(r->Payload.CertificateID, "c1");
  EXPECT_EQ(r->Payload.FreeformTags->at("k"), "v");

  // An empty 200 body is an empty record, not a failure.
  a.transport.reply = Answer(200, "", "");
  r = a.api->Juntra->UpdateVrkAgent(&p);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(r->Payload.ID.has_value());
  EXPECT_EQ(r->VskRequestID, "");

  // A body that is not JSON is the decoding error, not a result.
  a.transport.reply = Answer(200, "{not json");
  r = a.api->Juntra->UpdateVrkAgent(&p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(FindResultError(r.error()), nullptr);

  // An error status with an empty body still carries its empty payload.
  a.transport.reply = Answer(404, "");
  r = a.api->Juntra->UpdateVrkAgent(&p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().Text(),
      "[PUT /vrkAgents/{vrkAgentId}][404] updateVrkAgentNotFound  { Code=<nil> Message=<nil> }");

  // The delete answer's request id comes from its header.
  a.transport.reply = Answer(204, "", "");
  DeleteVrkAgentParams d;
  auto del = a.api->Juntra->DeleteVrkAgent(&d);
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(del->VskRequestID, "");
  a.transport.reply = Answer(204, "", "rid-9");
  del = a.api->Juntra->DeleteVrkAgent(&d);
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(del->VskRequestID, "rid-9");
}

// All six requests share one scripted transport, so sent is read in call order: three lists, then
// update, get and create.
TEST(JuntraApiTest, RequestsCarryTheirParameters) {
  Api a;
  a.transport.reply = Answer(200, "{}");

  ListVrkAgentsParams list;
  list.CompartmentID = "comp 1";
  ASSERT_TRUE(a.api->Juntra->ListVrkAgents(&list).ok());
  // After SetDefaults the compartment from the first list is gone, so the second URL holds only
  // the three defaults.
  list.SetDefaults();
  ASSERT_TRUE(a.api->Juntra->ListVrkAgents(&list).ok());
  list.CompartmentID = "c2";
  list.Page = "p2";
  ASSERT_TRUE(a.api->Juntra->ListVrkAgents(&list).ok());

  UpdateVrkAgentParams up;
  // A slash in the id is percent-encoded, so "a/../b" becomes "a%2F..%2Fb" and stays a single path
  // segment.
  up.VrkAgentID = "a/../b";
  // An empty if-match is still sent as a header, while the unset request id is not.
  up.IfMatch = "";
  up.UpdateVrkAgentDetails = models::UpdateVrkAgentDetails{};
  // The expected encoding leaves <, & and > as they are, doubles the backslash, and ends with a
  // newline.
  up.UpdateVrkAgentDetails->CertificateSignedRequest = "CSR<&>\\u003c";
  ASSERT_TRUE(a.api->Juntra->UpdateVrkAgent(&up).ok());

  GetVrkAgentParams get;  // an empty id still fills the path
  ASSERT_TRUE(a.api->Juntra->GetVrkAgent(&get).ok());

  CreateVrkAgentParams create;
  create.CreateVrkAgentDetails.emplace();
  create.VskRetryToken = "tok-1";
  ASSERT_TRUE(a.api->Juntra->CreateVrkAgent(&create).ok());

  const auto& s = a.transport.sent;
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[0].url, "http://juntra.test/20200131/vrkAgents?compartmentId=comp%201");
  EXPECT_EQ(s[1].url,
            "http://juntra.test/20200131/vrkAgents?limit=10&sortBy=timeCreated&sortOrder=ASC");
  EXPECT_EQ(s[2].url,
            "http://juntra.test/20200131/vrkAgents?compartmentId=c2&limit=10&page=p2&sortBy="
            "timeCreated&sortOrder=ASC");
  EXPECT_EQ(s[3].method, "PUT");
  EXPECT_EQ(s[3].url, "http://juntra.test/20200131/vrkAgents/a%2F..%2Fb");
  EXPECT_TRUE(s[3].headers.Has("if-match"));
  EXPECT_FALSE(s[3].headers.Has("vsk-request-id"));
  EXPECT_EQ(a.transport.bodies.at(0), "{\"certificateSignedRequest\":\"CSR<&>\\\\u003c\"}\n");
  EXPECT_EQ(s[4].url, "http://juntra.test/20200131/vrkAgents/");
  EXPECT_EQ(s[5].method, "POST");
  EXPECT_EQ(s[5].headers.Get("vsk-retry-token"), "tok-1");
  // Absent detail fields are encoded as JSON null, with keys in alphabetical order.
  EXPECT_EQ(a.transport.bodies.back(),
            "{\"agentVersion\":null,\"certificateSignedRequest\":null,\"compartmentId\":null,"
            "\"osInfo\":null}\n");
}

// https is used when it is listed or when the scheme list is empty. An empty base path is omitted,
// and one without a leading slash gets one, so "v1" gives "/v1".
TEST(JuntraApiTest, SchemeAndBasePathFollowTheConfiguration) {
  struct Case {
    TransportConfig cfg;
    std::string url;
  };
  const std::vector<Case> cases = {
      {{"h", "/20200131", {"http", "https"}}, "https://h/20200131/vrkAgents/a"},
      {{"h", "/20200131", {"http"}}, "http://h/20200131/vrkAgents/a"},
      {{"h", "/20200131", {}}, "https://h/20200131/vrkAgents/a"},
      {{"h", "", {"http"}}, "http://h/vrkAgents/a"},
      {{"h", "v1", {"http"}}, "http://h/v1/vrkAgents/a"},
      {DefaultTransportConfig(), "https://127.0.0.1/20200131/vrkAgents/a"},
  };
  for (const auto& c : cases) {
    Api a(c.cfg);
    a.transport.reply = Answer(200, "{}");
    GetVrkAgentParams p;
    p.VrkAgentID = "a";
    ASSERT_TRUE(a.api->Juntra->GetVrkAgent(&p).ok());
    EXPECT_EQ(a.transport.sent.at(0).url, c.url);
  }
}

// This test sends real HTTP over loopback through http::Client. It checks the decoded results, the
// request target, and that both Accept and Content-Type are sent as application/json.
TEST(JuntraApiTest, SendsOverLoopbackHttp) {
  tools::testhttp::TestServer server({}, [](const tools::testhttp::RecordedRequest& req) {
    tools::testhttp::Reply r;
    // POST gets a 200 agent record; every other method gets 404 with an error body.
    r.status = req.method == "POST" ? 200 : 404;
    r.content_type = "application/json";
    r.body = req.method == "POST" ? R"({"id":"agent-9","certificateId":"cert-9"})"
                                  : R"({"code":"NotFound","message":"no agent"})";
    r.headers = {{"vsk-request-id", "srv-1"}};
    return r;
  });
  http::Client client(http::ClientOptions{});
  auto api = NewHTTPClientWithConfig(
      TransportConfig{"127.0.0.1:" + std::to_string(server.port()), "/20200131", {"http"}},
      &client);
  CreateVrkAgentParams p;
  p.CreateVrkAgentDetails.emplace();
  auto r = api->Juntra->CreateVrkAgent(&p);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Payload.ID, "agent-9");
  EXPECT_EQ(r->VskRequestID, "srv-1");
  GetVrkAgentParams g;
  g.VrkAgentID = "x";
  auto missing = api->Juntra->GetVrkAgent(&g);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(FindResultError(missing.error())->Name(), "GetVrkAgentNotFound");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/20200131/vrkAgents");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
}

}  // namespace
}  // namespace vireth::common::juntra_cp_api
