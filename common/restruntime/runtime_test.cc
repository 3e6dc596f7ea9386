/*
 * Tests the REST runtime: the two escapers, scheme choice, and request building through a
 * recording transport. They also cover ConsumeJson's media-type and empty-body rules, and the
 * lookup of the API and validation payloads by kind. The transport keeps the last request and its
 * body text so URL, headers, body and timeout can be compared directly.
 */
#include "common/restruntime/runtime.h"

#include <gtest/gtest.h>

namespace vireth::common::restruntime {
namespace {

using utils::Result;

// Records the request and answers with a canned response.
class FakeTransport : public http::Transport {
 public:
  // The body is read into a string here, so tests can compare bytes after Submit returns.
  Result<http::Response> Do(const utils::Context&, http::Request& req) override {
    last = req;
    if (req.body) last_body = *http::ReadAll(*req.body);
    return reply;
  }
  http::Request last;
  std::string last_body;
  // Every call answers 200 with no headers and an empty body.
  http::Response reply{200, "OK", "HTTP/1.1", {}, ""};
};

// Each case gives the input, its path-segment form and its query form. The contrast shows up in
// ".", ".." and "+", which only the path form keeps as they are or escapes whole.
TEST(EscapeTest, PathSegmentAndQuery) {
  struct Case {
    std::string in, seg, query;
  } cases[] = {
      {"plain-id_1.x~", "plain-id_1.x~", "plain-id_1.x~"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"50%?#", "50%25%3F%23", "50%25%3F%23"},
      {".", "%2E", "."},
      {"..", "%2E%2E", ".."},
      {"a b+c", "a%20b+c", "a%20b%2Bc"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapePathSegment(c.in), c.seg) << c.in;
    EXPECT_EQ(EscapeQuery(c.in), c.query) << c.in;
  }
}

TEST(ChooseSchemeTest, Cases) {
  using V = std::vector<std::string>;
  // Config lists are empty, so the operation's list is used and https is preferred. The third call
  // covers both lists empty, and the fourth takes the first entry when "https" is absent.
  EXPECT_EQ(ChooseScheme({}, {"http", "https"}), "https");
  EXPECT_EQ(ChooseScheme({"http"}, {"http", "https"}), "http");
  EXPECT_EQ(ChooseScheme(V{}, V{}), "http");
  EXPECT_EQ(ChooseScheme({"wss", "ws"}, {}), "wss");
}

TEST(RuntimeTest, BuildsUrlHeadersAndBody) {
  FakeTransport t;
  // The base path has no leading slash and the config lists no schemes, so the URL gets
  // "/20230505" and the operation's https.
  Runtime rt({"dp.example:8443", "20230505", {}}, &t);
  Operation op;
  op.id = "UpdateAgent";
  op.method = "PUT";
  op.path_pattern = "/agents/{agentId}";
  op.writer = [](ClientRequest& r) {
    r.SetPathParam("agentId", "../a/b");
    r.SetQueryParam("zeta", "1");
    r.SetQueryParam("alpha", "x y");
    // An empty header value is accepted and sent as present-but-empty.
    if (auto s = r.SetHeaderParam("If-Modified-Since", ""); !s.ok()) return s;
    r.SetBodyParam(R"({"a":"<&>"})");
    r.SetTimeout(std::chrono::seconds(7));
    return utils::Ok();
  };
  auto resp = rt.Submit(op);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(t.last.method, "PUT");
  EXPECT_EQ(t.last.url, "https://dp.example:8443/20230505/agents/..%2Fa%2Fb?alpha=x%20y&zeta=1");
  EXPECT_EQ(t.last.host, "dp.example:8443");
  EXPECT_EQ(t.last.headers.Lookup("If-Modified-Since"), std::optional<std::string>(""));
  EXPECT_EQ(t.last.headers.Get("Accept"), "application/json");
  EXPECT_EQ(t.last.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(t.last_body, "{\"a\":\"<&>\"}\n");
  // No context is set, so the writer's 7 s timeout reaches the request.
  EXPECT_EQ(t.last.timeout, std::chrono::seconds(7));
}

TEST(RuntimeTest, ContextCallsIgnoreTheTimeoutAndBadHeadersAreRefused) {
  FakeTransport t;
  // The trailing slash of "/base/" is trimmed, and the configured {"http"} beats the operation's
  // https.
  Runtime rt({"h", "/base/", {"http"}}, &t);
  utils::Context ctx = utils::Context::Background();
  Operation op;
  op.id = "GetHealthCheck";
  op.method = "GET";
  op.path_pattern = "/healthcheck";
  op.context = &ctx;
  ASSERT_TRUE(rt.Submit(op).ok());
  EXPECT_EQ(t.last.url, "http://h/base/healthcheck");
  // With a context the writer's timeout is not applied; without a writer there is no body.
  EXPECT_EQ(t.last.timeout, std::chrono::nanoseconds(0));
  EXPECT_FALSE(t.last.body);

  // A CR/LF in a header value makes the writer fail, so Submit fails before sending.
  op.writer = [](ClientRequest& r) { return r.SetHeaderParam("vsk-request-id", "a\r\nX: y"); };
  EXPECT_FALSE(rt.Submit(op).ok());
}

TEST(ConsumeJsonTest, MediaTypesAndEmptyBodies) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    bool ok;
    bool decoded;
  } cases[] = {
      {std::nullopt, "{}", true, true},
      {"application/json; charset=utf-8", "{}", true, true},
      {"Application/JSON", " \n", true, false},
      {"text/html", "<html>", false, false},
      {"text/plain", "", true, false},  // a body-less answer (204) names no JSON type
      {"application/problem+json", "{}", true, true},
  };
  for (const auto& c : cases) {
    ClientResponse r;
    if (c.content_type) r.headers.Set("Content-Type", *c.content_type);
    r.body = c.body;
    bool decoded = false;
    auto s = ConsumeJson(r, [&](std::string_view) {
      decoded = true;
      return utils::Ok();
    });
    EXPECT_EQ(s.ok(), c.ok) << c.body;
    EXPECT_EQ(decoded, c.decoded) << c.body;
  }
}

TEST(ErrorsTest, ApiErrorAndValidationListAreFoundByKind) {
  utils::Error api = MakeApiError("unexpected success response", 202);
  // The API payload is still found through a wrapping error.
  ASSERT_NE(FindApiError(utils::Error::Wrap("call", api)), nullptr);
  EXPECT_EQ(FindApiError(api)->code, 202);

  utils::Error v = MakeValidationError(
      {{"agentId", "query", "in query is required"}, {"items.0.name", "body", "is too long"}});
  // The first message already begins "in query", so that line repeats the phrase.
  EXPECT_EQ(v.Text(),
            "validation failure list:\nagentId in query in query is required\nitems.0.name in body "
            "is too long");
  ASSERT_NE(FindValidationError(v), nullptr);
  EXPECT_EQ(FindValidationError(v)->code, 422);
  EXPECT_EQ(FindValidationError(v)->failures.size(), 2u);
}

}  // namespace
}  // namespace vireth::common::restruntime
