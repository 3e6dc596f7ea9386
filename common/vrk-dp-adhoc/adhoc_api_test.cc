/*
 * Drives every AdhocApi operation against a scripted fake ad-hoc server through a real HTTP
 * client, and checks both sides of each call: the one-line outcome that Outcome builds from the
 * result, and the request the fake recorded (method, target, chosen headers and body). Answer
 * builds the scripted replies. Fixture points the API at the fake's endpoint over plain http. Each
 * case scripts a reply, makes exactly one call and then inspects the newest recorded request. A
 * second test checks that the scheme list in the configuration decides whether a call can reach
 * the plain-HTTP fake at all.
 */
#include "common/vrk-dp-adhoc/adhoc_api.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "cloudsdk/common/binding.h"
#include "common/http/client.h"
#include "common/vrk-dp-api/vrk_dp_client.h"
#include "tools/fakeadhoc/fake_adhoc.h"

namespace vireth::common::vrk_dp_adhoc {
namespace {

using tools::testhttp::Reply;

// With `with_headers` the reply carries request id "rid-9", etag "e-1" and next page "p-2", so
// each outcome shows which of the three headers its operation copies into the result. Passing
// false gives outcomes such as "rid= etag= next=".
Reply Answer(int status, std::string body, std::string content_type = "application/json",
             bool with_headers = true) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  if (with_headers)
    r.headers = {{"vsk-request-id", "rid-9"}, {"etag", "e-1"}, {"vsk-next-page", "p-2"}};
  return r;
}

// One line per outcome: the typed result with its headers and payload, or
// the error's text and kind.
template <typename M>
std::string Outcome(const utils::Result<TypedResult<M>>& r) {
  // Errors give "typed N" or "default N" from a ResultError and "unexpected N" from an ApiError.
  // Kind stays empty when neither is found, as for a body that fails to decode; the error's own
  // text follows.
  if (!r.ok()) {
    std::string kind;
    if (const auto* re = vrk_dp_api::FindResultError(r.error())) {
      kind = (re->is_default ? "default " : "typed ") + std::to_string(re->code);
    } else if (const auto* api = restruntime::FindApiError(r.error())) {
      kind = "unexpected " + std::to_string(api->code);
    }
    return "error(" + kind + ") " + r.error().Text();
  }
  // The expectations below show that each operation fills only the headers it reads. For example,
  // list results leaves etag empty even though the reply carried "e-1".
  std::string out =
      r->name + " rid=" + r->vsk_request_id + " etag=" + r->etag + " next=" + r->vsk_next_page;
  // NoPayload results have nothing to encode, so they stop here. An absent payload prints "none",
  // and an encoding failure prints its error text in place of the JSON.
  if constexpr (!std::is_same_v<M, NoPayload>) {
    auto text =
        r->payload ? cloudsdk::common::EncodeJson(*r->payload) : utils::Result<std::string>("none");
    out += " payload=" + (text.ok() ? *text : text.error().Text());
  }
  return out;
}

// Members are built in declaration order, so the fake's endpoint exists when the constructor body
// runs. They are destroyed in reverse order, so `api`, which holds a pointer to `client`, goes
// before the client does.
struct Fixture {
  Fixture() : fake({}), client(http::ClientOptions{}) {
    // Only "http" is listed because the fake speaks plain HTTP; the scheme test below shows that
    // listing "https" as well makes calls fail.
    TransportConfig tc;
    tc.WithHost(fake.Endpoint()).WithSchemes({"http"});
    api = std::make_unique<AdhocApi>(tc, &client);
  }
  tools::fakeadhoc::FakeAdhoc fake;
  http::Client client;
  std::unique_ptr<AdhocApi> api;
  utils::Context ctx = utils::Context::Background();
};

// The value is wrapped in brackets so that a header sent with an empty value ("[]") is not
// confused with one that was never sent ("absent").
std::string HeaderOrAbsent(const tools::testhttp::RecordedRequest& r, const std::string& name) {
  return r.HasHeader(name) ? "[" + r.Header(name) + "]" : "absent";
}

TEST(AdhocApiTest, EveryOperationOnTheWire) {
  Fixture f;
  // Every error reply uses this body, and it reappears verbatim at the end of each typed and
  // default error text.
  const std::string kError = R"({"code":"C","message":"m"})";
  // This stream is shared and never cleared. "bytes=5" holds only because the streaming case is
  // the first to write into it.
  std::ostringstream content;
  struct Case {
    std::string name;
    std::string script_path;
    Reply reply;
    std::function<std::string(AdhocApi&, const utils::Context&)> call;
    std::string method, target;
    std::map<std::string, std::string> headers;  // name -> "[value]" or "absent"
    std::string body;                            // "-" for none
    std::string outcome;
  };
  models::CreateAdhocWorkRequestDetails details;
  details.AdhocQueryID = "aq-1";
  details.Targets = std::vector<std::string>{"h1"};
  models::PostAdhocQueryResultsDetails post;
  post.AgentID = "agent-1";
  // The empty string and the empty item list are still sent once set, as the expected body
  // `"adhocResultItems":[]...,"compressedAdhocData":""` shows.
  post.CompressedAdhocData = "";
  post.AdhocResultItems = std::vector<models::AdhocResultItem>{};
  Case cases[] = {
      {"create with body and headers",
       "/adhoc/workRequest",
       Answer(200, R"({"adhocQueryId":"aq-1","id":"wr-1"})"),
       [&](AdhocApi& a, const utils::Context& c) {
         CreateAdhocWorkRequestParams p;
         p.CreateAdhocWorkRequestDetails = details;
         p.VskOboToken = "obo";
         p.VskRequestID = "mine";
         return Outcome(a.CreateAdhocWorkRequest(p, c));
       },
       "POST",
       "/20210420/adhoc/workRequest",
       {{"vsk-obo-token", "[obo]"}, {"vsk-request-id", "[mine]"}, {"vsk-retry-token", "absent"}},
       "",
       "createAdhocWorkRequestOK rid=rid-9 etag=e-1 next="},
      {"create without body sends none",
       "/adhoc/workRequest",
       Answer(409, kError),
       [&](AdhocApi& a, const utils::Context& c) {
         // With no details set there is no body at all (expected "-"), and an unset obo token
         // sends no header.
         return Outcome(a.CreateAdhocWorkRequest({}, c));
       },
       "POST",
       "/20210420/adhoc/workRequest",
       {{"vsk-obo-token", "absent"}},
       "-",
       R"(error(typed 409) [POST /adhoc/workRequest][409] createAdhocWorkRequestConflict {"code":"C","message":"m"})"},
      {"create 201 is an unexpected success",
       "/adhoc/workRequest",
       Answer(201, kError),
       [&](AdhocApi& a, const utils::Context& c) {
         // 201 is not a documented answer for create, so it comes back as the runtime's ApiError
         // even though it is a 2xx.
         return Outcome(a.CreateAdhocWorkRequest({}, c));
       },
       "POST",
       "/20210420/adhoc/workRequest",
       {},
       "-",
       "error(unexpected 201)"},
      {"delete with compartment",
       "/adhoc/workRequest/a%2Fb",
       Answer(204, ""),
       [&](AdhocApi& a, const utils::Context& c) {
         // The "/" inside the id is escaped to "%2F" in the path, so the fake is scripted on the
         // escaped form. The compartment id goes into the query string.
         DeleteAdhocWorkRequestParams p;
         p.AdhocID = "a/b";
         p.CompartmentID = "comp-1";
         p.VskRetryToken = "rt";
         return Outcome(a.DeleteAdhocWorkRequest(p, c));
       },
       "DELETE",
       "/20210420/adhoc/workRequest/a%2Fb?compartmentId=comp-1",
       {{"vsk-retry-token", "[rt]"}, {"vsk-obo-token", "absent"}},
       "-",
       "deleteAdhocWorkRequestNoContent rid=rid-9 etag= next="},
      {"delete without compartment, 204 without headers",
       "/adhoc/workRequest/x",
       Answer(204, "", "application/json", false),
       [&](AdhocApi& a, const utils::Context& c) {
         // An empty CompartmentID adds no query parameter at all; the target ends at "/x".
         DeleteAdhocWorkRequestParams p;
         p.AdhocID = "x";
         return Outcome(a.DeleteAdhocWorkRequest(p, c));
       },
       "DELETE",
       "/20210420/adhoc/workRequest/x",
       {},
       "-",
       "deleteAdhocWorkRequestNoContent rid= etag= next="},
      {"delete 200 is an unexpected success",
       "/adhoc/workRequest/x",
       Answer(200, kError),
       [&](AdhocApi& a, const utils::Context& c) {
         // 204 is the only documented success for delete, so a 200 is an unexpected success.
         DeleteAdhocWorkRequestParams p;
         p.AdhocID = "x";
         return Outcome(a.DeleteAdhocWorkRequest(p, c));
       },
       "DELETE",
       "/20210420/adhoc/workRequest/x",
       {},
       "-",
       "error(unexpected 200)"},
      {"result content streams bytes",
       "/adhoc/aq-1/results/content",
       Answer(200, std::string("\x00\x01raw", 5), "application/octet-stream"),
       [&](AdhocApi& a, const utils::Context& c) {
         // The reply body was built with an explicit length of 5 so that its leading zero byte is
         // kept. "bytes=5" then shows that every byte reached the writer unchanged.
         GetAdhocResultContentParams p;
         p.AdhocID = "aq-1";
         auto r = a.GetAdhocResultContent(p, content, c);
         return Outcome(r) + " bytes=" + std::to_string(content.str().size());
       },
       "GET",
       "/20210420/adhoc/aq-1/results/content",
       {{"accept", "[application/octet-stream]"}},
       "-",
       "getAdhocResultContentOK rid=rid-9 etag=e-1 next= bytes=5"},
      {"result content 404",
       "/adhoc/aq-2/results/content",
       Answer(404, kError),
       [&](AdhocApi& a, const utils::Context& c) {
         // The error text names the path template "{adhocId}", not the filled-in path.
         GetAdhocResultContentParams p;
         p.AdhocID = "aq-2";
         return Outcome(a.GetAdhocResultContent(p, content, c));
       },
       "GET",
       "/20210420/adhoc/aq-2/results/content",
       {},
       "-",
       R"(error(typed 404) [GET /adhoc/{adhocId}/results/content][404] getAdhocResultContentNotFound {"code":"C","message":"m"})"},
      {"status ok",
       "/adhoc/aq-1/status",
       Answer(200, R"({"adhocQueryId":"aq-1"})"),
       [&](AdhocApi& a, const utils::Context& c) {
         GetAdhocStatusParams p;
         p.AdhocID = "aq-1";
         p.VskRequestID = "mine";
         return Outcome(a.GetAdhocStatus(p, c));
       },
       "GET",
       "/20210420/adhoc/aq-1/status",
       {{"vsk-request-id", "[mine]"}},
       "-",
       "getAdhocStatusOK rid=rid-9 etag=e-1 next="},
      {"status 409 is the default result",
       "/adhoc/aq-1/status",
       Answer(409, kError),
       [&](AdhocApi& a, const utils::Context& c) {
         // 409 is not a documented answer for GetAdhocStatus, so it decodes as the Default result,
         // marked "default" and named "GetAdhocStatus default".
         GetAdhocStatusParams p;
         p.AdhocID = "aq-1";
         return Outcome(a.GetAdhocStatus(p, c));
       },
       "GET",
       "/20210420/adhoc/aq-1/status",
       {},
       "-",
       R"(error(default 409) [GET /adhoc/{adhocId}/status][409] GetAdhocStatus default {"code":"C","message":"m"})"},
      {"status 404 with an undecodable body",
       "/adhoc/aq-1/status",
       Answer(404, "{oops"),
       [&](AdhocApi& a, const utils::Context& c) {
         // A body that cannot be decoded fails without a ResultError. The lambda checks only that,
         // so the exact failure text is not fixed here.
         GetAdhocStatusParams p;
         p.AdhocID = "aq-1";
         auto r = a.GetAdhocStatus(p, c);
         return std::string(!r.ok() && vrk_dp_api::FindResultError(r.error()) == nullptr
                                ? "decode failure"
                                : "wrong");
       },
       "GET",
       "/20210420/adhoc/aq-1/status",
       {},
       "-",
       "decode failure"},
      {"work request",
       "/adhoc/workRequest/wr-1",
       Answer(200, "", "application/json", false),
       [&](AdhocApi& a, const utils::Context& c) {
         // An empty body with no headers still succeeds, with every header field empty. The retry
         // token is not sent for this operation.
         GetAdhocWorkRequestParams p;
         p.WorkRequestID = "wr-1";
         return Outcome(a.GetAdhocWorkRequest(p, c));
       },
       "GET",
       "/20210420/adhoc/workRequest/wr-1",
       {{"vsk-retry-token", "absent"}},
       "-",
       "getAdhocWorkRequestOK rid= etag= next="},
      {"list results with defaults",
       "/adhoc/aq-1/results",
       Answer(200, R"({"items":[]})"),
       [&](AdhocApi& a, const utils::Context& c) {
         // WithDefaults comes first because it resets every field, AdhocID included. The empty
         // Page adds no page parameter, as the expected target shows.
         ListAdhocResultsParams p;
         p.WithDefaults();
         p.AdhocID = "aq-1";
         p.Page = "";
         return Outcome(a.ListAdhocResults(p, c));
       },
       "GET",
       "/20210420/adhoc/aq-1/results?limit=100&sortBy=completed_date&sortOrder=ASC",
       {},
       "-",
       "listAdhocResultsOK rid=rid-9 etag= next=p-2"},
      {"agent queries without agent id",
       "/adhoc/queries",
       Answer(200, R"({"items":[]})"),
       [&](AdhocApi& a, const utils::Context& c) {
         // AgentID stays empty, so the only query parameter is limit=100.
         ListAgentAdhocQueriesParams p;
         p.WithDefaults();
         return Outcome(a.ListAgentAdhocQueries(p, c));
       },
       "GET",
       "/20210420/adhoc/queries?limit=100",
       {},
       "-",
       "listAgentAdhocQueriesOK rid=rid-9 etag= next=p-2"},
      {"agent queries 412 is the default result",
       "/adhoc/queries",
       Answer(412, kError),
       [&](AdhocApi& a, const utils::Context& c) {
         // WithDefaults is not called here, so Limit stays absent and no limit parameter appears.
         ListAgentAdhocQueriesParams p;
         p.AgentID = "ag";
         p.Page = "pg";
         return Outcome(a.ListAgentAdhocQueries(p, c));
       },
       "GET",
       "/20210420/adhoc/queries?agentId=ag&page=pg",
       {},
       "-",
       R"(error(default 412) [GET /adhoc/queries][412] ListAgentAdhocQueries default {"code":"C","message":"m"})"},
      {"post results 200 leaves the body unread",
       "/adhoc/results",
       Answer(200, "not json"),
       [&](AdhocApi& a, const utils::Context& c) {
         // The reply body is not JSON, yet the call succeeds, because this operation never reads a
         // 200 body.
         PostAdhocQueryResultsParams p;
         p.PostAdhocQueryResultsDetails = post;
         p.IfMatch = "im";
         return Outcome(a.PostAdhocQueryResults(p, c));
       },
       "POST",
       "/20210420/adhoc/results",
       {{"if-match", "[im]"}, {"vsk-retry-token", "absent"}},
       R"({"adhocResultItems":[],"agentId":"agent-1","compressedAdhocData":""})",
       "postAdhocQueryResultsOK rid=rid-9 etag= next="},
      {"post results 412",
       "/adhoc/results",
       Answer(412, kError),
       [&](AdhocApi& a, const utils::Context& c) {
         // 412 is documented for this operation and comes back typed; 503 in the next case falls
         // to the Default result, and 202 after that is unexpected.
         return Outcome(a.PostAdhocQueryResults({}, c));
       },
       "POST",
       "/20210420/adhoc/results",
       {},
       "-",
       R"(error(typed 412) [POST /adhoc/results][412] postAdhocQueryResultsPreconditionFailed {"code":"C","message":"m"})"},
      {"post results 503",
       "/adhoc/results",
       Answer(503, kError),
       [&](AdhocApi& a, const utils::Context& c) {
         return Outcome(a.PostAdhocQueryResults({}, c));
       },
       "POST",
       "/20210420/adhoc/results",
       {},
       "-",
       R"(error(default 503) [POST /adhoc/results][503] PostAdhocQueryResults default {"code":"C","message":"m"})"},
      {"post results 202 is an unexpected success",
       "/adhoc/results",
       Answer(202, "{}"),
       [&](AdhocApi& a, const utils::Context& c) {
         return Outcome(a.PostAdhocQueryResults({}, c));
       },
       "POST",
       "/20210420/adhoc/results",
       {},
       "-",
       "error(unexpected 202)"},
      {"post results sync",
       "/adhoc/results/sync",
       Answer(200, R"({"items":[]})"),
       [&](AdhocApi& a, const utils::Context& c) {
         // With the details left unset no body is sent, while the retry token still goes out as a
         // header.
         PostAdhocQueryResultsSyncParams p;
         p.VskRetryToken = "r";
         return Outcome(a.PostAdhocQueryResultsSync(p, c));
       },
       "POST",
       "/20210420/adhoc/results/sync",
       {{"vsk-retry-token", "[r]"}},
       "-",
       R"(postAdhocQueryResultsSyncOK rid=rid-9 etag=e-1 next= payload={"items":[]})"},
      {"health check",
       "/healthcheck",
       Answer(200, R"({"isHealthy":false})"),
       [&](AdhocApi& a, const utils::Context& c) { return Outcome(a.GetHealthCheck(c)); },
       "GET",
       "/20210420/healthcheck",
       {},
       "-",
       R"(getHealthCheckOK rid=rid-9 etag= next= payload={"isHealthy":false})"},
      {"health check 401",
       "/healthcheck",
       Answer(401, kError),
       [&](AdhocApi& a, const utils::Context& c) { return Outcome(a.GetHealthCheck(c)); },
       "GET",
       "/20210420/healthcheck",
       {},
       "-",
       R"(error(typed 401) [GET /healthcheck][401] getHealthCheckUnauthorized {"code":"C","message":"m"})"},
  };
  // The cases run in order against one fake and one client, so each check reads only the newest
  // recorded request.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.fake.Script(c.script_path, c.reply);
    // The request count is taken before the call so that each call can be checked to have sent
    // exactly one request.
    const size_t before = f.fake.Requests().size();
    std::string got = c.call(*f.api, f.ctx);
    // Unexpected successes are compared by prefix only, since the rest of their text is not fixed
    // by these cases.
    if (c.outcome.rfind("error(unexpected", 0) == 0) {
      EXPECT_EQ(got.rfind(c.outcome, 0), 0u) << got;
    } else if (c.outcome.find(" payload=") == std::string::npos &&
               got.find(" payload=") != std::string::npos) {
      EXPECT_EQ(got.substr(0, got.find(" payload=")), c.outcome);
    } else {
      EXPECT_EQ(got, c.outcome);
    }
    auto reqs = f.fake.Requests();
    // ASSERT stops the test here, because without exactly one new request `reqs.back()` could
    // belong to an earlier case.
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& r = reqs.back().request;
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    for (const auto& [name, want] : c.headers) EXPECT_EQ(HeaderOrAbsent(r, name), want) << name;
    // "-" demands an empty body and "" skips the body check. Any other value must match the sent
    // body, which ends with a newline.
    if (c.body == "-") {
      EXPECT_TRUE(r.body.empty()) << r.body;
    } else if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body + "\n");
    }
  }
}

// Only {"http"} reaches the plain-HTTP fake. An empty list fails, and so does {"http","https"}, so
// listing https as well stops the call going over http.
TEST(AdhocApiTest, SchemeFollowsTheConfiguration) {
  struct Case {
    std::vector<std::string> schemes;
    bool ok;  // the fake speaks plain HTTP only
  } cases[] = {{{"http"}, true}, {{}, false}, {{"http", "https"}, false}};
  // The fake and the client are shared across cases, but each case builds a new AdhocApi because
  // the scheme is fixed when the API is constructed.
  tools::fakeadhoc::FakeAdhoc fake({});
  http::Client client(http::ClientOptions{});
  for (const auto& c : cases) {
    TransportConfig tc;
    tc.WithHost(fake.Endpoint()).WithSchemes(c.schemes);
    AdhocApi api(tc, &client);
    auto r = api.GetHealthCheck(utils::Context::Background());
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().Text());
  }
}

}  // namespace
}  // namespace vireth::common::vrk_dp_adhoc
