/*
 * Tests VrkDPAdhoc against a fake ad-hoc server reached through a real round tripper that signs
 * every request, so each request can be checked for a valid signature, a recorded target and a
 * recorded body. A Fixture builds the logger, the signing round tripper, the endpoint config and
 * the client, in that order, and the tests then script the fake's replies and read back its
 * requests, the recorded log and the recorded metrics. The tests cover how each post outcome maps
 * to metrics, plain and compressed bodies, the query string of GetAdhocQueries, and construction
 * when the environment fails.
 */
#include "common/vrk-dp-adhoc/vrk_dp_adhoc_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/env/fake_environmenter.h"
#include "common/http/client.h"
#include "common/io/round_tripper.h"
#include "common/logging/recording_logger.h"
#include "common/metrics/fake_agent_metrics.h"
#include "tools/fakeadhoc/fake_adhoc.h"
#include "tools/fakeadhoc/signing_key.h"

namespace vireth::common::vrk_dp_adhoc {
namespace {

using metrics::RecordingAgentMetrics;
using tools::testhttp::Reply;

// Fails every request the way the round tripper does when its breaker is open.
class FailingTransport : public http::Transport {
 public:
  // Returns an error without sending anything, so no status code exists; the table in
  // PostOutcomesDriveMetrics expects this to be counted like a 5XX failure.
  utils::Result<http::Response> Do(const utils::Context&, http::Request&) override {
    return utils::Error("the circuit breaker was opened");
  }
};

std::string Render(const RecordingAgentMetrics& m) { return m.Render(); }

// The JSON error body goes with every scripted status, including 200 and 201, so only the status
// code differs between the cases.
Reply Status(int code) {
  Reply r;
  r.status = code;
  r.body = R"({"code":"C","message":"m"})";
  r.content_type = "application/json";
  return r;
}

// The single row's value holds angle brackets, which lets the compressed-body test check how they
// are escaped inside the payload.
models::AdhocResultItem Item(const std::string& id, const std::string& state) {
  models::AdhocResultItem it;
  it.AdhocQueryID = id;
  it.MonitoringRegion = "us-phoenix-1";
  it.State = state;
  it.Result = std::vector<std::map<std::string, std::string>>{{{"name", "<init>"}}};
  return it;
}

struct Fixture {
  // The fake gets the key's public PEM so it can check each request's signature; when a transport
  // is given, it replaces the round tripper for the client only.
  explicit Fixture(http::Transport* transport = nullptr) : fake({key.public_pem, false, {}}) {
    auto lr = logging::NewRecordingLogger();
    logger = lr.first;
    log = lr.second;
    rt = io::RoundTripper::DefaultRoundTripper();
    // Without the signer the fake would record signature_ok false and PostBodiesPlainAndCompressed
    // would fail.
    rt->WithRequestSigning(key.signer);
    cfg.Endpoint = fake.Endpoint();
    cfg.Schemes = {"http"};
    cfg.Basepath = "/20210420";
    // The client is built last because New reads cfg, which must already point at the fake's
    // endpoint with the http scheme and the base path.
    client = VrkDPAdhoc::New(cfg, logger, transport ? transport : rt.get(), environment, "agent-1",
                             mtrcs);
  }
  // key is declared before fake because members are initialized in declaration order and fake's
  // initializer reads key.public_pem.
  tools::fakeadhoc::SigningKey key;
  tools::fakeadhoc::FakeAdhoc fake;
  std::shared_ptr<io::RoundTripper> rt;
  env::FakeEnvironmenter environment;
  config::VrkDpClientConfig cfg;
  logging::Logger logger;
  std::shared_ptr<logging::RecordingCore> log;
  RecordingAgentMetrics mtrcs;
  std::unique_ptr<VrkDPAdhoc> client;
  utils::Context ctx = utils::Context::Background();
};

// Rendered metrics are compared as whole strings, so the table also fixes the order of the
// entries: with 200 the error gauge comes before the 2xx count, and with 201 it comes after. 401,
// 404 and 409 record only a 4XX error, while 400, 412, 403, 500 and an open breaker all add Fail
// and report 5XX.
TEST(VrkDPAdhocTest, PostOutcomesDriveMetrics) {
  const std::string head = "adhoc.postAdhocQueryResults.response.batch.length=1;";
  struct Case {
    std::string name;
    std::optional<int> status;  // none: the transport fails
    bool ok;
    std::string metrics;
  } cases[] = {
      {"200", 200, true,
       head + "adhoc.postAdhocQueryResults.error=0{http_code:2XX};"
              "adhoc.postAdhocQueryResults.response.2xx.Count=1;"},
      {"201", 201, false,
       head + "adhoc.postAdhocQueryResults.response.2xx.Count=1;"
              "adhoc.postAdhocQueryResults.error=1{http_code:2XX};"},
      {"401", 401, false, head + "adhoc.postAdhocQueryResults.error=1{http_code:4XX};"},
      {"404", 404, false, head + "adhoc.postAdhocQueryResults.error=1{http_code:4XX};"},
      {"409", 409, false, head + "adhoc.postAdhocQueryResults.error=1{http_code:4XX};"},
      {"400", 400, false,
       head + "adhoc.postAdhocQueryResults.response.Fail=1;"
              "adhoc.postAdhocQueryResults.error=1{http_code:5XX};"},
      {"412", 412, false,
       head + "adhoc.postAdhocQueryResults.response.Fail=1;"
              "adhoc.postAdhocQueryResults.error=1{http_code:5XX};"},
      {"403 default", 403, false,
       head + "adhoc.postAdhocQueryResults.response.Fail=1;"
              "adhoc.postAdhocQueryResults.error=1{http_code:5XX};"},
      {"500", 500, false,
       head + "adhoc.postAdhocQueryResults.response.Fail=1;"
              "adhoc.postAdhocQueryResults.error=1{http_code:5XX};"},
      {"breaker open", std::nullopt, false,
       head + "adhoc.postAdhocQueryResults.response.Fail=1;"
              "adhoc.postAdhocQueryResults.error=1{http_code:5XX};"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailingTransport failing;
    // A new Fixture for each case keeps metrics and scripted replies from carrying over between
    // cases.
    Fixture f(c.status ? nullptr : &failing);
    if (c.status) f.fake.Script("/adhoc/results", Status(*c.status));
    auto r = f.client->PostAdhocQueryResults({Item("q1", "COMPLETED")}, f.ctx, false);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(Render(f.mtrcs), c.metrics);
  }
}

// Two posts of the same two items, the second compressed and sent after the agent id changes, show
// that the id is read at each call and that compression moves the items out of adhocResultItems.
TEST(VrkDPAdhocTest, PostBodiesPlainAndCompressed) {
  Fixture f;
  std::vector<models::AdhocResultItem> items = {Item("q1", "COMPLETED"), Item("q2", "FAILED")};
  ASSERT_TRUE(f.client->PostAdhocQueryResults(items, f.ctx, false).ok());
  f.client->SetAgentId("agent-2");
  ASSERT_TRUE(f.client->PostAdhocQueryResults(items, f.ctx, true).ok());
  auto reqs = f.fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_TRUE(r.signature_ok) << r.signature_error;

  auto plain = nlohmann::json::parse(reqs[0].request.body);
  EXPECT_EQ(plain["agentId"], "agent-1");
  EXPECT_EQ(plain["compressedAdhocData"], "");
  ASSERT_EQ(plain["adhocResultItems"].size(), 2u);
  EXPECT_EQ(plain["adhocResultItems"][0]["adhocQueryId"], "q1");
  EXPECT_FALSE(reqs[0].decoded);

  auto packed = nlohmann::json::parse(reqs[1].request.body);
  EXPECT_EQ(packed["agentId"], "agent-2");
  EXPECT_TRUE(packed["adhocResultItems"].is_null());
  ASSERT_TRUE(reqs[1].decoded);
  auto array = nlohmann::json::parse(*reqs[1].decoded);
  EXPECT_EQ(array, plain["adhocResultItems"]);
  // The decoded payload is expected to end in a newline, so an exact string comparison against the
  // plain array would fail; the JSON parse above is used instead.
  EXPECT_EQ(reqs[1].decoded->back(), '\n');
  // The rows keep their text, escaped the HTML-safe way inside the payload.
  EXPECT_NE(reqs[1].decoded->find("\\u003cinit\\u003e"), std::string::npos);

  // The size metric must equal the length of the compressedAdhocData text as sent, not the length
  // of the decoded payload.
  const size_t b64 = packed["compressedAdhocData"].get<std::string>().size();
  std::string m = Render(f.mtrcs);
  // find equals rfind only if the substring appears at most once; together with the next check it
  // appears exactly once, so the plain post records no size.
  EXPECT_EQ(m.find("compressed.size"), m.rfind("compressed.size"));  // only the second post
  EXPECT_NE(m.find("adhoc.postAdhocQueryResults.response.compressed.size=" + std::to_string(b64)),
            std::string::npos);
  bool logged_zero_count = false;
  for (const auto& e : f.log->WithMessage("creating PostAdhocQueryResults request")) {
    const auto* compressed = e.Find("is_compressed");
    const auto* count = e.Find("adhoc_results_count");
    // Only entries flagged as compressed count, and the last such entry decides: the compressed
    // post must log zero items because they travel inside compressedAdhocData.
    if (compressed && std::get<bool>(compressed->value)) {
      logged_zero_count = count && std::get<int64_t>(count->value) == 0;
    }
  }
  EXPECT_TRUE(logged_zero_count);
}

// With the id "agent-1" the target is /20210420/adhoc/queries?agentId=agent-1&limit=100, and with
// an empty id the agentId parameter is dropped; limit=100 and the base path are always present.
TEST(VrkDPAdhocTest, GetAdhocQueriesCarriesLimitAndAgentId) {
  struct Case {
    std::string agent_id;
    std::string target;
  } cases[] = {{"agent-1", "/20210420/adhoc/queries?agentId=agent-1&limit=100"},
               {"", "/20210420/adhoc/queries?limit=100"}};
  for (const auto& c : cases) {
    Fixture f;
    f.client->SetAgentId(c.agent_id);
    Reply r = Status(200);
    r.body = R"({"items":[{"adhocQueryId":"q","query":"select 1"}]})";
    f.fake.Script("/adhoc/queries", r);
    auto got = f.client->GetAdhocQueries(f.ctx);
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got->Items);
    EXPECT_EQ(got->Items->size(), 1u);
    EXPECT_EQ(f.fake.Requests().back().request.target, c.target);
  }
  Fixture f;
  // A scripted 500 must turn into a failed result and a logged message, not an empty collection.
  f.fake.Script("/adhoc/queries", Status(500));
  EXPECT_FALSE(f.client->GetAdhocQueries(f.ctx).ok());
  EXPECT_TRUE(f.log->Has("failed to get adhoc queries"));
}

// Failing id lookups leave the ids empty but still yield a client; only a failing endpoint
// resolution makes New return null. Both failures are logged through f.logger, so f.log sees them.
TEST(VrkDPAdhocTest, Construction) {
  Fixture f;
  EXPECT_EQ(f.client->compartment_id(), "ocid1.compartment.test");
  EXPECT_EQ(f.client->host_id(), "ocid1.instance.test");
  env::FakeEnvironmenter broken;
  broken.errors = {{"GetCompartmentId", "no compartment"}, {"GetHostId", "no host"}};
  auto partial = VrkDPAdhoc::New(f.cfg, f.logger, f.rt.get(), broken, "", f.mtrcs);
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->compartment_id(), "");
  EXPECT_EQ(partial->host_id(), "");
  EXPECT_TRUE(f.log->Has("failed to set compartmentId"));
  // errors is keyed by the environment method's name; the entries added earlier stay in place.
  broken.errors["ResolveEndpoint"] = "bad template";
  EXPECT_EQ(VrkDPAdhoc::New(f.cfg, f.logger, f.rt.get(), broken, "", f.mtrcs), nullptr);
  EXPECT_TRUE(f.log->Has("failed to resolve vrk-dp-adhoc endpoint"));
}

}  // namespace
}  // namespace vireth::common::vrk_dp_adhoc
