/*
 * Drives the data-plane client against FakeDataPlane over loopback HTTP. Requests are signed by
 * SigningTransport with an RSA key made once for the whole binary, so the fake's VerifySignature
 * is exercised by a separate signer. Fixture wires the key, fake, HTTP client, signing transport
 * and client together. Each test then checks both the client's results and the requests the fake
 * recorded, including the scripted-failure and 401 paths.
 */
#include "tools/fakedataplane/fake_data_plane.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>

#include "common/compress/compress.h"
#include "common/env/fake_environmenter.h"
#include "common/http/client.h"
#include "common/metrics/fake_agent_metrics.h"
#include "common/utils/format.h"
#include "common/vrk-dp-api/vrk_dp_api.h"
#include "common/vrk-dp-api/vrk_dp_client.h"

namespace vireth::tools::fakedataplane {
namespace {

using common::utils::Result;

struct Key {
  // Generates a 2048-bit RSA key pair and keeps the public half as PEM text, the form
  // Options.public_key_pem expects.
  Key() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048);
    EVP_PKEY_keygen(ctx, &pkey);
    EVP_PKEY_CTX_free(ctx);
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, pkey);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // BIO_get_mem_data gives a pointer into the BIO and its length, not a NUL-terminated string,
    // so the bytes are copied before the BIO is freed.
    public_pem.assign(data, static_cast<size_t>(n));
    BIO_free(b);
  }
  ~Key() { EVP_PKEY_free(pkey); }
  EVP_PKEY* pkey = nullptr;
  std::string public_pem;
};

std::string B64(const std::string& in) {
  // Same Base64 as the fake's B64Encode: standard alphabet with padding, the extra byte holding
  // the NUL that EVP_EncodeBlock writes.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Signs "date (request-target) host" as the agent's round tripper does, so
// the fake's own verification can be exercised.
class SigningTransport : public common::http::Transport {
 public:
  SigningTransport(common::http::Transport& inner, EVP_PKEY* key, bool tamper)
      : inner_(inner), key_(key), tamper_(tamper) {}
  Result<common::http::Response> Do(const common::utils::Context& ctx,
                                    common::http::Request& req) override {
    auto url = common::http::ParseUrl(req.url);
    std::string target = url->path + (url->query.empty() ? "" : "?" + url->query);
    std::string date = common::utils::FormatHTTPDate(std::chrono::system_clock::now());
    // The date is set on the request as well as signed, so the fake reads the same value back from
    // the header.
    req.headers.Set("date", date);
    std::string method = req.method;
    for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Lines follow the order of the headers parameter below and are joined by newlines. The host
    // value is the URL's authority, so verification also relies on the request's host header
    // carrying that same text.
    std::string signing = "date: " + date + "\n(request-target): " + method + " " + target +
                          "\nhost: " + url->authority;
    // Tampering changes only the signed text, so the signature is well formed but does not verify,
    // and the fake answers 401.
    if (tamper_) signing += "x";
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_);
    size_t len = 0;
    // The first call, with a null buffer, only asks for the maximum signature size; the second
    // signs, and len then holds the real size.
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(signing.data()),
                   signing.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(signing.data()), signing.size());
    EVP_MD_CTX_free(md);
    sig.resize(len);
    req.headers.Set("Authorization",
                    "Signature version=\"1\",headers=\"date (request-target) host\",keyId=\"k\","
                    "algorithm=\"rsa-sha256\",signature=\"" +
                        B64(sig) + "\"");
    return inner_.Do(ctx, req);
  }

 private:
  common::http::Transport& inner_;
  EVP_PKEY* key_;
  bool tamper_;
};

struct Fixture {
  // Members are built in declaration order: fake before http, and http before signing, which holds
  // a reference to it. The served configuration carries lastUpdatedAt equal to
  // config_last_updated_ms.
  explicit Fixture(bool tamper = false)
      : fake(Options{key.public_pem, R"({"notModified":false,"lastUpdatedAt":1700000000000})",
                     1700000000000,
                     // {"alg":"RS256"} . {"res_id":"agent-rpt"} . signature
                     "eyJhbGciOiJSUzI1NiJ9.eyJyZXNfaWQiOiJhZ2VudC1ycHQifQ.c2ln"}),
        http(common::http::ClientOptions{}),
        signing(http, key.pkey, tamper) {
    cfg.Endpoint = fake.Endpoint();
    cfg.Schemes = {"http"};
    // With this base path the fake strips "/20230505" and routes on the rest, such as "/config".
    cfg.Basepath = "/20230505";
    // Created in the body because it needs cfg filled in first.
    dp = common::vrk_dp_api::VrkDpClient::New(cfg, {}, &signing, environment, &queue);
    dp->SetMetricsReporter(&mtrcs);
    dp->SetAgentId("agent-1");
  }
  // Shared by every fixture, so key generation runs once per binary.
  static Key key;
  FakeDataPlane fake;
  common::http::Client http;
  SigningTransport signing;
  common::env::FakeEnvironmenter environment;
  common::config::VrkDpClientConfig cfg;
  common::utils::OneSlotQueue<bool> queue;
  common::metrics::RecordingAgentMetrics mtrcs;
  std::unique_ptr<common::vrk_dp_api::VrkDpClient> dp;
};
Key Fixture::key;

TEST(FakeDataPlaneTest, SignedFetchThenNotModified) {
  Fixture f;
  auto first = f.dp->GetConfig(common::utils::Context::Background());
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->NotModified, std::optional<bool>(false));
  // Same millisecond value as the fake's configuration time; under the fake's whole-second
  // comparison this header makes the second fetch "notModified".
  f.dp->SetIfConfigModifiedSince(1700000000000);
  auto second = f.dp->GetConfig(common::utils::Context::Background());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->NotModified, std::optional<bool>(true));
  auto reqs = f.fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_TRUE(r.signature_ok) << r.signature_error;
  EXPECT_EQ(reqs[1].request.Header("If-Modified-Since"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(f.mtrcs.Named("dp.getConfig.not_modified").back().value, 1);
}

TEST(FakeDataPlaneTest, BadSignatureIsRefused) {
  // No reply is scripted, so the fake's own 401 for a failed signature reaches the client, which
  // surfaces it as a result error with code 401.
  Fixture f(/*tamper=*/true);
  auto r = f.dp->GetConfig(common::utils::Context::Background());
  ASSERT_FALSE(r.ok());
  const auto* re = common::vrk_dp_api::FindResultError(r.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->code, 401);
  EXPECT_EQ(f.fake.Requests().at(0).signature_error, "signature does not verify");
}

TEST(FakeDataPlaneTest, CompressedLogPayloadIsDecodedAndScriptedFailuresApply) {
  Fixture f;
  auto gz = common::compress::Compress(R"([{"name":"<q>"}])", {});
  ASSERT_TRUE(gz.ok());
  nlohmann::json body = {{"logType", "result"}, {"compressedResultData", B64(*gz)}};
  ASSERT_TRUE(f.dp->PostLog(body.dump(), common::utils::Context::Background()).ok());
  auto reqs = f.fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].decoded.at("compressedResultData"), "[{\"name\":\"\\u003cq\\u003e\"}]\n");
  auto sent = nlohmann::json::parse(reqs[0].request.body);
  EXPECT_EQ(sent["agentId"], "agent-1");

  testhttp::Reply fail;
  fail.status = 404;
  fail.content_type = "application/json";
  fail.body = R"({"code":"NotFound","message":"Agent not found"})";
  // One scripted 404 applies only to the next /log request, whatever its body; the post after it
  // gets the normal 204.
  f.fake.Script("/log", fail);
  EXPECT_FALSE(f.dp->PostLog("{}", common::utils::Context::Background()).ok());
  // After the scripted "Agent not found" failure, the client has put a value on the queue it was
  // given.
  EXPECT_TRUE(f.queue.TryPop().has_value());
  EXPECT_TRUE(f.dp->PostLog("{}", common::utils::Context::Background()).ok());
}

TEST(FakeDataPlaneTest, AgentIdentityOperationsOnTheWire) {
  Fixture f;
  auto id = f.dp->GetAgentId(common::utils::Context::Background());
  ASSERT_TRUE(id.ok()) << id.error().Text();
  // The id is the res_id of the token configured in Fixture, returned by the fake's
  // /resourceprincipaltoken.
  EXPECT_EQ(*id, "agent-rpt");
  common::vrk_dp_api::models::CreateAgentRequest create;
  create.CertificateSignedRequest = "csr";
  create.Version = "1";
  auto created = f.dp->CreateAgentCert(create, common::utils::Context::Background());
  ASSERT_TRUE(created.ok()) << created.error().Text();
  EXPECT_EQ(created->AgentID, std::optional<std::string>("fake-agent"));
  common::vrk_dp_api::models::UpdateAgentRequest update;
  update.Csr = "csr2";
  auto updated = f.dp->UpdateAgent(update, common::utils::Context::Background());
  ASSERT_TRUE(updated.ok()) << updated.error().Text();
  EXPECT_EQ(updated->CertificateID, std::optional<std::string>("fake-cert"));
  EXPECT_TRUE(f.dp->UnregisterAgent("old agent", common::utils::Context::Background()).ok());
  auto reqs = f.fake.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The PUT goes to the id read from the token, and the space in the unregister argument is
  // percent-encoded in the target.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"POST", "/20230505/resourceprincipaltoken"},
      {"POST", "/20230505/agents"},
      {"PUT", "/20230505/agents/agent-rpt"},
      {"DELETE", "/20230505/agents/old%20agent"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reqs[i].request.method, want[i].first);
    EXPECT_EQ(reqs[i].request.target, want[i].second);
    EXPECT_TRUE(reqs[i].signature_ok) << reqs[i].signature_error;
  }
  EXPECT_EQ(reqs[2].request.body, "{\"csr\":\"csr2\"}\n");
  EXPECT_EQ(f.mtrcs.Named("dp.rpt.error").back().value, 0);
  EXPECT_EQ(f.mtrcs.Named("dp.unregisterAgent.error").back().value, 0);
}

TEST(FakeDataPlaneTest, RemainingOperationsAreSignedAndAnswered) {
  Fixture f;
  namespace api = common::vrk_dp_api;
  // A bare API client sharing the fixture's signing transport, so these calls are signed the same
  // way.
  api::VrkDpApi client({f.fake.Endpoint(), "/20230505", {"http"}}, &f.signing);
  const auto ctx = common::utils::Context::Background();
  api::models::KelvraServiceLoggingConfig cfg;
  cfg.Category = "c";
  auto created = client.CreateServiceLogging({cfg, "rid", std::nullopt}, ctx);
  ASSERT_TRUE(created.ok()) << created.error().Text();
  // The etag and the echoed Category come from the fake's generic answer, which returns the
  // request body with fixed etag and next-page headers.
  EXPECT_EQ(created->etag, "fake-etag");
  EXPECT_EQ(created->payload->Category, std::optional<std::string>("c"));
  ASSERT_TRUE(client.GetServiceLogging({"log1", std::nullopt}, ctx).ok());
  ASSERT_TRUE(client.UpdateServiceLogging({cfg, "v", std::nullopt, std::nullopt}, ctx).ok());
  api::DeleteServiceLoggingParams del;
  del.LogID = "log1";
  ASSERT_TRUE(client.DeleteServiceLogging(del, ctx).ok());
  ASSERT_TRUE(client.GetQueryResourcePrincipalToken({}, ctx).ok());
  ASSERT_TRUE(
      client.GetScheduledQuery({"comp", std::nullopt, std::nullopt, std::nullopt, "q"}, ctx).ok());
  auto listed = client.ListScheduledQuery({}, ctx);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->vsk_next_page, "fake-page");
  ASSERT_TRUE(client.CreateScheduledQuery({}, ctx).ok());
  ASSERT_TRUE(client.UpdateScheduledQuery({}, ctx).ok());
  ASSERT_TRUE(client.GetBom({}, ctx).ok());
  auto reqs = f.fake.Requests();
  // One recorded request per call above, in call order, so index 3 is the delete and index 5 is
  // GetScheduledQuery.
  ASSERT_EQ(reqs.size(), 10u);
  for (const auto& r : reqs) {
    EXPECT_TRUE(r.signature_ok) << r.request.target << ": " << r.signature_error;
  }
  EXPECT_EQ(reqs[3].request.method, "DELETE");
  EXPECT_EQ(reqs[3].request.target, "/20230505/20190909/logging/log1");
  EXPECT_EQ(reqs[5].request.target, "/20230505/scheduledquery/q?compartmentId=comp");
}

}  // namespace
}  // namespace vireth::tools::fakedataplane
