/*
 * Runs BaseClient against a loopback HTTPS test server whose leaf certificate is trusted through a
 * CA bundle named in KELVRA_DEFAULT_CERTS_PATH, with the client on a FakeClock and a recording
 * logger. The fixture tests cover path joining, the 401 retry loop, masked dumps, certificate
 * rotation, breaker refusal and sample operations bound and sent end to end. Drive advances the
 * fake clock while a call sleeps on another thread. The settings tests need no server and cover
 * environment switches, endpoints, templates, refresh intervals and JoinBasePath; the signer and
 * provider fakes count signatures so tests can tell how often a request was signed.
 */
#include "cloudsdk/common/client/base_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "cloudsdk/common/client/operation.h"
#include "cloudsdk/common/client/sample.h"
#include "common/utils/env.h"
#include "common/utils/format.h"
#include "tools/testhttp/certs.h"
#include "tools/testhttp/server.h"

namespace vireth::cloudsdk::common::client {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using utils::Context;
using utils::FakeClock;
using utils::ScopedEnv;
using vireth::tools::testhttp::KeyPair;
using vireth::tools::testhttp::MintCa;
using vireth::tools::testhttp::MintLeaf;
using vireth::tools::testhttp::RecordedRequest;
using vireth::tools::testhttp::Reply;
using vireth::tools::testhttp::ServerOptions;
using vireth::tools::testhttp::TempDir;
using vireth::tools::testhttp::TestServer;
using vireth::tools::testhttp::WriteFile;

// Another kind of signer: never refreshable, whatever its provider.
class FakeSigner : public HTTPRequestSigner {
 public:
  // Each signature bumps the counter and embeds it, with the host the signer was given, in
  // Authorization, so every send carries a different header.
  utils::Status Sign(signer::SignableRequest& req) const override {
    ++signs;
    req.SetHeader("Authorization", "Signature keyId=\"ST$session-secret\",host=\"" +
                                       req.HostField() + "\",n=" + std::to_string(signs.load()));
    return utils::Ok();
  }
  // Mutable and atomic because Sign is const and may run on the Drive thread.
  mutable std::atomic<int> signs{0};
};

// A session-token identity whose token renews itself; counts the signatures.
class SessionProvider : public keys::ConfigurationProvider,
                        public keys::RefreshableConfigurationProvider {
 public:
  // refreshable fixes what Refreshable reports; obo, when set, becomes the on-behalf-of token in
  // AuthType.
  explicit SessionProvider(bool refreshable, std::optional<std::string> obo = std::nullopt)
      : refreshable_(refreshable), obo_(std::move(obo)) {}
  // The SDK's signer asks for the key id on each signature, so key_ids counts signatures.
  utils::Result<std::string> KeyID() override {
    ++key_ids;
    return std::string("ST$session-secret");
  }
  utils::Result<vireth::common::crypto::PrivateKey> PrivateRSAKey() override {
    // The RSA key is generated once per process and shared by every provider.
    static const auto key = vireth::common::crypto::PrivateKey::GenerateRsa(2048).value();
    return key;
  }
  utils::Result<keys::AuthConfig> AuthType() override {
    return keys::AuthConfig{"instance_principal", false, obo_};
  }
  utils::Result<std::string> KeyFingerprint() override { return std::string("fp"); }
  utils::Result<std::string> Region() override { return std::string("xx-test-1"); }
  utils::Result<std::string> TenancyKREF() override { return std::string("kref.tenancy"); }
  utils::Result<std::string> UserKREF() override { return std::string("kref.user"); }
  bool Refreshable() override { return refreshable_; }
  std::atomic<int> key_ids{0};

 private:
  bool refreshable_;
  std::optional<std::string> obo_;
};

// Keeps every line with its level under a mutex, since the client may log from the Drive thread
// while the test reads.
class RecordingLog : public SdkLogger {
 public:
  explicit RecordingLog(int level) : level_(level) {}
  int LogLevel() const override { return level_; }
  utils::Status Log(int level, std::string_view text) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(level, std::string(text));
    return utils::Ok();
  }
  std::vector<std::pair<int, std::string>> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::string All() {
    std::string out;
    for (auto& [l, t] : Lines()) out += t + "\n";
    return out;
  }

 private:
  int level_;
  std::mutex mu_;  // guards lines_
  std::vector<std::pair<int, std::string>> lines_;
};

struct Pki {
  KeyPair ca1 = MintCa("sdk CA one");
  KeyPair ca2 = MintCa("sdk CA two, rotated");
  KeyPair leaf1 = MintLeaf(ca1, "localhost", {"localhost"});
  KeyPair leaf2 = MintLeaf(ca2, "localhost", {"localhost"});
};

// A sample service on loopback over HTTPS, trusted through
// KELVRA_DEFAULT_CERTS_PATH, and a client on a fake clock.
class BaseClientTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so pki_ exists before the server takes leaf1 and
  // handler_ before the server's callback can reach it.
  BaseClientTest()
      : server_(ServerOptions{true, pki_.leaf1, ""}, [this](const RecordedRequest& r) {
          return handler_ ? handler_(r) : Reply{200, {}, "{}", "application/json"};
        }) {
    // The bundle is written and the global refresh interval reset to unset before the dispatcher
    // is built, so it trusts ca1 and takes the 30-minute default refresh.
    WriteFile(bundle_, pki_.ca1.cert_pem);
    SetKelvraGlobalRefreshIntervalForCustomCerts(-1);
    client_ = NewBaseClient(signer_, DefaultHTTPDispatcher(clock_, log_));
    client_.host = "localhost:" + std::to_string(server_.port());
    client_.base_path = "20160918";
    client_.clock = &clock_;
    client_.log = log_;
  }

  // Runs `fn` on a thread, moving the fake clock through its sleeps.
  template <typename F>
  auto Drive(F fn) {
    // While fn runs, each time WaitForTimers reports a pending timer within 20 ms the clock moves
    // one second, so every 1 s sleep of the 401 loop ends at once; the jthread joins on leaving
    // scope, before out is returned.
    std::atomic<bool> done{false};
    decltype(fn()) out;
    std::jthread t([&] {
      out = fn();
      done = true;
    });
    while (!done) {
      if (clock_.WaitForTimers(1, std::chrono::milliseconds(20))) clock_.Advance(seconds(1));
    }
    return out;
  }

  Pki pki_;
  TempDir dir_;
  std::string bundle_ = dir_.File("ca-bundle.pem");
  // These ScopedEnv members set or clear every variable the dispatcher and client read, and
  // restore them after the test.
  ScopedEnv ca_env_{"KELVRA_DEFAULT_CERTS_PATH", bundle_};
  ScopedEnv c1_{"KELVRA_DEFAULT_CLIENT_CERTS_PATH", std::nullopt};
  ScopedEnv c2_{"KELVRA_DEFAULT_CLIENT_CERTS_PRIVATE_KEY_PATH", std::nullopt};
  ScopedEnv r_{"KELVRA_DEFAULT_REFRESH_INTERVAL_FOR_CUSTOM_CERTS", std::nullopt};
  ScopedEnv retry_{"KELVRA_SDK_DEFAULT_RETRY_ENABLED", std::nullopt};
  FakeClock clock_;
  // At level 1 only failures are dumped; ordinary request and response dumps need levels 2 and 3.
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>(1);
  std::function<Reply(const RecordedRequest&)> handler_;
  TestServer server_;
  std::shared_ptr<FakeSigner> signer_ = std::make_shared<FakeSigner>();
  BaseClient client_;
};

TEST_F(BaseClientTest, BasePathAndHostRules) {
  struct Case {
    std::string path;
    std::string sent;
  } cases[] = {
      {"/instances/x?limit=1", "/20160918/instances/x?limit=1"},
      {"/20160918/instances/x", "/20160918/instances/x"},
      {"/20160918", "/20160918"},
      // Containing the base path's text is not having it as the prefix.
      {"/other/20160918/x", "/20160918/other/20160918/x"},
      {"/a/20160918x", "/20160918/a/20160918x"},
      {"/objects/a%2Fb%2E%2E", "/20160918/objects/a%2Fb%2E%2E"},
  };
  // Each path is sent twice with one request object: the second pass starts from the full URL the
  // first left behind and must give the same target. Escapes such as %2F and %2E stay as they are
  // and are not read as separators or dots.
  for (const auto& c : cases) {
    http::Request req;
    req.url = c.path;
    auto r = client_.Call(Context::Background(clock_), req);
    ASSERT_TRUE(r.response) << c.path << (r.error ? r.error->Text() : "");
    EXPECT_EQ(server_.Requests().back().target, c.sent) << c.path;
    EXPECT_EQ(server_.Requests().back().Header("Host"), client_.host);
    // Calling again with the same request object sends the same path.
    r = client_.Call(Context::Background(clock_), req);
    EXPECT_EQ(server_.Requests().back().target, c.sent) << c.path;
  }
  const RecordedRequest last = server_.Requests().back();
  EXPECT_EQ(last.Header("User-Agent"), client_.user_agent);
  EXPECT_EQ(last.Header("Date"), utils::FormatHTTPDate(clock_.Now()));

  // A bad escape fails inside PrepareRequest, before signing or sending, so there is no response.
  http::Request bad;
  bad.url = "/objects/%zz";
  auto r = client_.Call(Context::Background(clock_), bad);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "invalid URL escape \"%zz\"");
  EXPECT_FALSE(r.response);
}

// The refreshable provider makes Call loop: three sends, three signatures, three one-second sleeps
// moved on by Drive, and the last 401 returned with its parsed service error.
TEST_F(BaseClientTest, RefreshableSignerRetries401ThreeTimesWithTheFullBody) {
  handler_ = [](const RecordedRequest&) {
    return Reply{401, {}, R"({"code":"NotAuthenticated","message":"expired"})", "application/json"};
  };
  auto provider = std::make_shared<SessionProvider>(true);
  client_.signer = signer::DefaultRequestSigner(provider);
  ASSERT_TRUE(client_.IsRefreshableAuthType());
  const std::string body = R"({"name":"x","sessionToken":"tok-123"})";
  http::Request req;
  req.method = "POST";
  req.url = "/tokens";
  // A streamed body of unknown length: the first send copies it into memory.
  auto left = std::make_shared<std::string>(body);
  // The reader hands out the remaining text and erases it; with no declared length HttpDo reads it
  // into memory on the first send, so the later sends carry the full body too.
  req.body = std::make_shared<http::StreamBody>(
      [left](char* buf, size_t n) -> utils::Result<size_t> {
        const size_t k = std::min(n, left->size());
        std::memcpy(buf, left->data(), k);
        left->erase(0, k);
        return k;
      },
      std::nullopt);
  const auto start = clock_.Now();
  auto r = Drive([&] { return client_.Call(Context::Background(clock_), req); });
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) EXPECT_EQ(s.body, body);
  EXPECT_EQ(provider->key_ids, 3);  // signed afresh for every send
  // The sleep after the third 401 counts too, so 3 s pass for three sends.
  EXPECT_EQ(clock_.Now() - start, seconds(3));
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->status, 401);
  ASSERT_TRUE(r.error);
  const ServiceFailure* se = IsServiceError(*r.error);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Code, "NotAuthenticated");

  // Without a refreshable provider, or with another kind of signer, a 401 is
  // sent once.
  client_.signer = signer::DefaultRequestSigner(std::make_shared<SessionProvider>(false));
  EXPECT_FALSE(client_.IsRefreshableAuthType());
  // FakeSigner is not the SDK's request signer, so IsRefreshableAuthType is false and the 401 is
  // sent once, four requests in all.
  client_.signer = signer_;
  http::Request once;
  once.url = "/tokens";
  r = client_.Call(Context::Background(clock_), once);
  EXPECT_EQ(server_.Requests().size(), 4u);
}

// At logger level 1 a 404 yields exactly three dump lines: the request head with Authorization and
// vsk-obo-token masked, the body with its password masked, and the response with its body.
TEST_F(BaseClientTest, ErrorAnswersAreDumpedWithSecretsMasked) {
  handler_ = [](const RecordedRequest&) {
    return Reply{404,
                 {{"vsk-request-id", "req-77"}},
                 R"({"code":"NotAuthorizedOrNotFound","message":"no such thing"})",
                 "application/json"};
  };
  http::Request req;
  req.method = "PUT";
  req.url = "/things/1";
  req.headers.Add("vsk-obo-token", "obo-secret");
  req.body = std::make_shared<http::StringBody>(R"({"password":"hunter2","keep":"v"})");
  auto r = client_.Call(Context::Background(clock_), req);
  ASSERT_TRUE(r.error);
  const ServiceFailure* se = IsServiceError(*r.error);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->StatusCode, 404);
  EXPECT_EQ(se->Message, "no such thing");
  EXPECT_EQ(se->VskRequestID, "req-77");
  // RequestTarget holds the method and the full URL as sent, base path included.
  EXPECT_EQ(se->RequestTarget, "PUT " + client_.Endpoint() + "/20160918/things/1");

  std::vector<std::pair<int, std::string>> lines;
  for (auto& l : log_->Lines()) {
    if (l.second.rfind("Dump", 0) == 0) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 3u) << log_->All();
  EXPECT_EQ(lines[0].second.rfind("Dump Request PUT /20160918/things/1 HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(lines[0].second.find("Authorization: ***\r\n"), std::string::npos);
  EXPECT_NE(lines[0].second.find("vsk-obo-token: ***\r\n"), std::string::npos);
  EXPECT_EQ(lines[0].second.find("hunter2"), std::string::npos);
  // The masked body comes out with its keys reordered, keep before password.
  EXPECT_EQ(lines[1].second, "Dump Request Body: \n{\"keep\":\"v\",\"password\":\"<masked>\"}");
  EXPECT_EQ(lines[2].second.rfind("Dump Response HTTP/1.1 404 Not Found\r\n", 0), 0u);
  EXPECT_NE(lines[2].second.find("no such thing"), std::string::npos);
  const std::string all = log_->All();
  EXPECT_EQ(all.find("session-secret"), std::string::npos);
  EXPECT_EQ(all.find("obo-secret"), std::string::npos);
  // The service itself received the real values.
  EXPECT_EQ(server_.Requests().back().Header("vsk-obo-token"), "obo-secret");
  EXPECT_EQ(server_.Requests().back().body, R"({"password":"hunter2","keep":"v"})");
}

// The dispatcher reloads the bundle only after the 30-minute refresh interval: at 29 minutes the
// rotated CA is still unknown, and at 31 it is trusted.
TEST_F(BaseClientTest, PicksUpARotatedCaAfterTheRefreshPeriod) {
  TestServer rotated(ServerOptions{true, pki_.leaf2, ""}, [](const RecordedRequest&) {
    return Reply{200, {}, "{}", "application/json"};
  });
  // A copy of the fixture client, sharing its signer and logger.
  BaseClient other = client_;
  // Its own dispatcher, so that its kept connection closes before the server.
  other.http_client = DefaultHTTPDispatcher(clock_, log_);
  other.host = "localhost:" + std::to_string(rotated.port());
  http::Request a;
  a.url = "/x";
  EXPECT_TRUE(other.Call(Context::Background(clock_), a).error);  // not trusted yet

  WriteFile(bundle_, pki_.ca2.cert_pem + "\n");
  clock_.Advance(minutes(29));
  http::Request b;
  b.url = "/x";
  EXPECT_TRUE(other.Call(Context::Background(clock_), b).error);
  clock_.Advance(minutes(2));
  http::Request c;
  c.url = "/x";
  auto r = other.Call(Context::Background(clock_), c);
  EXPECT_FALSE(r.error) << r.error->Text();
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->status, 200);
}

// The default setting opens after 10 requests at 80 percent failures; ten 503s are 100 percent, so
// the eleventh call is refused without reaching the server.
TEST_F(BaseClientTest, TheBreakerRefusesAfterRepeatedFailures) {
  handler_ = [](const RecordedRequest&) {
    return Reply{503,
                 {{"vsk-request-id", "rid-503"}, {"Date", "Mon, 02 Jan 2006 15:04:05 GMT"}},
                 R"({"code":"ServiceUnavailable","message":"busy"})",
                 "application/json"};
  };
  client_.configuration.circuit_breaker = circuitbreaker::NewCircuitBreaker(
      circuitbreaker::DefaultCircuitBreakerSettingWithServiceName("Identity"), clock_);
  for (int i = 0; i < 10; ++i) {
    http::Request req;
    req.url = "/users";
    auto r = client_.Call(Context::Background(clock_), req);
    ASSERT_TRUE(r.response);
  }
  http::Request req;
  req.url = "/users";
  auto r = client_.Call(Context::Background(clock_), req);
  EXPECT_FALSE(r.response);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(
      r.error->Text().rfind(
          "circuit breaker is open, so this request was not sent to the Identity service.", 0),
      0u)
      << r.error->Text();
  // The message reports the 30 s open window and the open state; its URL part is the host without
  // port followed by the full path.
  EXPECT_NE(r.error->Text().find("requests within a 30.00 second window"), std::string::npos);
  EXPECT_NE(r.error->Text().find(" State - open "), std::string::npos);
  EXPECT_NE(r.error->Text().find(
                "URL which circuit breaker prevented request to - localhost/20160918/users"),
            std::string::npos);
  EXPECT_EQ(server_.Requests().size(), 10u);
}

namespace sample = vireth::cloudsdk::common::sample;

// Finds a sample operation by name; an unknown name aborts the test binary.
const OperationDesc& Op(std::string_view name) {
  for (const auto& op : sample::kOperations) {
    if (op.name == name) return op;
  }
  std::abort();
}

constexpr ServiceInfo kSample{sample::kServiceName, sample::kReferenceBase};

// The Password field lets the test check that the bucket secret is sent yet masked in the log.
sample::CreateBucketRequest NewBucketRequest() {
  sample::CreateBucketRequest req;
  req.NamespaceName = "ns";
  req.CreateBucketDetails.Name = "b1";
  req.CreateBucketDetails.State = "ACTIVE";
  req.CreateBucketDetails.Required = sample::Tag{};
  req.CreateBucketDetails.Required->Key = "k";
  req.CreateBucketDetails.Password = "bucket-secret";
  return req;
}

// A generated-style operation from the sample schema, built by
// NewClientWithConfig: record binding, signing with the provider's key (the
// on-behalf-of token signed too), the default retry policy over the HTTPS
// transport, answer binding.
TEST_F(BaseClientTest, ASampleOperationRunsEndToEndUnderTheRetryLoop) {
  // Two 503s and then a 200, so the retry policy must make three sends with the same retry token
  // and body.
  std::atomic<int> n{0};
  handler_ = [&](const RecordedRequest&) {
    if (++n < 3) {
      return Reply{503,
                   {{"vsk-request-id", "rid-busy"}},
                   R"({"code":"Busy","message":"later"})",
                   "application/json"};
    }
    return Reply{200,
                 {{"etag", "e-1"}, {"vsk-request-id", "rid-ok"}},
                 R"({"name":"b1","lifecycleState":"ACTIVE","required":{"key":"k"}})",
                 "application/json"};
  };
  auto provider = std::make_shared<SessionProvider>(false, "obo-secret");
  // Built from the provider so the on-behalf-of interceptor and a signer covering vsk-obo-token
  // are in place; the fixture's transport, host, base path, clock and logger are swapped in
  // afterwards.
  auto built = NewClientWithConfig(provider);
  ASSERT_TRUE(built.ok()) << built.error().Text();
  BaseClient client = *built;
  client.http_client = client_.http_client;
  client.host = client_.host;
  client.base_path = client_.base_path;
  client.clock = &clock_;
  client.log = log_;

  auto out = Drive([&] {
    return InvokeOperation<sample::CreateBucketRequest, sample::GetBucketResponse>(
        client, Context::Background(clock_), kSample, Op("CreateBucket"), NewBucketRequest());
  });
  ASSERT_FALSE(out.error) << out.error->Text();
  EXPECT_EQ(out.response.Bucket.Name, "b1");
  EXPECT_EQ(out.response.Etag, "e-1");
  EXPECT_EQ(out.response.VskRequestId, "rid-ok");
  ASSERT_TRUE(out.response.RawResponse);
  EXPECT_EQ(out.response.RawResponse->status, 200);

  const auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  // The retry token is read from the first send and must reappear unchanged on the later ones.
  const std::string token = seen[0].Header("vsk-retry-token");
  EXPECT_EQ(token.size(), 32u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.target, "/20160918/n/ns/b");
    EXPECT_EQ(s.Header("Host"), client.host);
    EXPECT_NE(s.body.find(R"("password":"bucket-secret")"), std::string::npos) << s.body;
    // Content-Length must match the bytes received on every attempt, resends included.
    EXPECT_EQ(s.Header("Content-Length"), std::to_string(s.body.size()));
    EXPECT_EQ(s.Header("vsk-retry-token"), token);  // one token for every attempt
    EXPECT_EQ(s.Header("vsk-client-retries"), "true");
    EXPECT_EQ(s.Header("vsk-obo-token"), "obo-secret");
    const std::string auth = s.Header("Authorization");
    EXPECT_NE(auth.find("keyId=\"ST$session-secret\""), std::string::npos) << auth;
    EXPECT_NE(auth.find("vsk-obo-token"), std::string::npos) << auth;
    EXPECT_NE(auth.find("x-content-sha256"), std::string::npos) << auth;
  }
  // The two failed attempts were dumped at info level with every secret masked.
  const std::string all = log_->All();
  EXPECT_NE(all.find("Dump Response HTTP/1.1 503"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("password":"<masked>")"), std::string::npos) << all;
  // None of the three secrets may appear anywhere in the log.
  for (const char* secret : {"bucket-secret", "obo-secret", "session-secret"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

// With a one-attempt policy on the request itself, a 404 is sent once; the error names the
// service, the operation and its reference link, and the raw 404 stays on the response.
TEST_F(BaseClientTest, AFailedOperationKeepsTheRawAnswerAndNamesItself) {
  handler_ = [](const RecordedRequest&) {
    return Reply{404,
                 {{"vsk-request-id", "rid-404"}},
                 R"({"code":"NotAuthorizedOrNotFound","message":"no compartment"})",
                 "application/json"};
  };
  sample::GetCompartmentRequest req;
  req.CompartmentId = "c/1";
  // A policy for this call only: one attempt.
  req.RequestMetadata.RetryPolicy =
      std::make_shared<const retry::RetryPolicy>(retry::NoRetryPolicy());
  auto out = InvokeOperation<sample::GetCompartmentRequest, sample::GetCompartmentResponse>(
      client_, Context::Background(clock_), kSample, Op("GetCompartment"), req);
  ASSERT_TRUE(out.error);
  const ServiceFailure* f = IsServiceError(*out.error);
  ASSERT_NE(f, nullptr) << out.error->Text();
  EXPECT_EQ(f->StatusCode, 404);
  EXPECT_EQ(f->Message, "no compartment");
  EXPECT_EQ(f->TargetService, "Sample");
  EXPECT_EQ(f->OperationName, "GetCompartment");
  EXPECT_EQ(f->OperationReferenceLink,
            "https://docs.kelvra.cloud/iaas/api/#/en/sample/20240101/Compartment/GetCompartment");
  EXPECT_NE(out.error->Text().find("Error returned by Sample Service. Http Status Code: 404."),
            std::string::npos);
  ASSERT_TRUE(out.response.RawResponse);
  EXPECT_EQ(out.response.RawResponse->status, 404);
  EXPECT_EQ(out.response.VskRequestId, "rid-404");
  ASSERT_EQ(server_.Requests().size(), 1u);
  // The '/' in the compartment id is percent-encoded in the path and stays encoded through
  // JoinBasePath.
  EXPECT_EQ(server_.Requests()[0].target, "/20160918/compartments/c%2F1");
}

// The 401 loop of a refreshable identity under an operation: the whole
// bound body goes out on each of the three sends.
TEST_F(BaseClientTest, ASampleOperationResendsItsBodyThroughThe401Loop) {
  handler_ = [](const RecordedRequest&) {
    return Reply{401, {}, R"({"code":"NotAuthenticated","message":"expired"})", "application/json"};
  };
  auto provider = std::make_shared<SessionProvider>(true);
  client_.signer = signer::DefaultRequestSigner(provider);
  auto req = NewBucketRequest();
  // The request's one-attempt policy rules out the operation's own retries, so all three sends
  // come from Call's 401 loop.
  req.RequestMetadata.RetryPolicy =
      std::make_shared<const retry::RetryPolicy>(retry::NoRetryPolicy());
  const auto start = clock_.Now();
  auto out = Drive([&] {
    return InvokeOperation<sample::CreateBucketRequest, sample::GetBucketResponse>(
        client_, Context::Background(clock_), kSample, Op("CreateBucket"), req);
  });
  EXPECT_EQ(clock_.Now() - start, seconds(3));
  ASSERT_TRUE(out.error);
  ASSERT_NE(IsServiceError(*out.error), nullptr);
  EXPECT_EQ(IsServiceError(*out.error)->StatusCode, 401);
  const auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.body, seen[0].body);
    EXPECT_NE(s.body.find(R"("name":"b1")"), std::string::npos) << s.body;
  }
  // One signature per send.
  EXPECT_EQ(provider->key_ids, 3);
}

TEST(BaseClientSettingsTest, NewClientWithConfigRefusesABadProvider) {
  class Broken : public SessionProvider {
   public:
    Broken() : SessionProvider(false) {}
    // Only Region fails, and NewClientWithConfig reports that failure's text after its fixed
    // prefix.
    utils::Result<std::string> Region() override { return utils::Error("no region configured"); }
  };
  auto r = NewClientWithConfig(std::make_shared<Broken>());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "can not create client, bad configuration: no region configured");
}

// Bodies are closed except event streams, whose content type matches in any letter case; a null
// response is accepted.
TEST(BaseClientSettingsTest, CloseBodyIfValidLeavesEventStreamsOpen) {
  for (const auto& [type, closed] : std::vector<std::pair<std::string, bool>>{
           {"application/json", true}, {"Text/Event-Stream", false}}) {
    HttpResponse r;
    r.headers.Set("Content-Type", type);
    auto body = std::make_shared<StringBodyStream>("x");
    r.body = body;
    CloseBodyIfValid(&r);
    EXPECT_EQ(body->closed(), closed) << type;
  }
  CloseBodyIfValid(nullptr);
}
TEST(BaseClientSettingsTest, EndpointAndTemplates) {
  BaseClient c;
  c.host = "svc.example";
  EXPECT_EQ(c.Endpoint(), "https://svc.example");
  // A host containing "http" anywhere, even inside its name, is returned as the endpoint
  // unchanged.
  c.host = "httpgateway.example";
  EXPECT_EQ(c.Endpoint(), "httpgateway.example");
  // Every "{...}" is removed, leaving the dots and slashes around it.
  c.host = "objectstorage.{region}.{secondLevelDomain}/n/{namespaceName}";
  SetMissingTemplateParams(c);
  EXPECT_EQ(c.host, "objectstorage../n/");
  c.host = "https://{x}svc.example";
  SetMissingTemplateParams(c);
  EXPECT_EQ(c.host, "https://svc.example");
}

// Values match in any letter case and only true or false act; SetGlobalRetry overrides the
// environment for clients built after it, and is cleared so later tests see none.
TEST(BaseClientSettingsTest, EnvironmentSwitches) {
  {
    ScopedEnv e("KELVRA_SDK_DEFAULT_RETRY_ENABLED", "TRUE");
    auto c = NewBaseClient(nullptr, nullptr);
    ASSERT_TRUE(c.RetryPolicy());
    // The default policy allows 9 attempts and NoRetryPolicy allows 1.
    EXPECT_EQ(c.RetryPolicy()->maximum_number_attempts, 9u);
    SetGlobalRetry(std::make_shared<const retry::RetryPolicy>(retry::NoRetryPolicy()));
    EXPECT_EQ(NewBaseClient(nullptr, nullptr).RetryPolicy()->maximum_number_attempts, 1u);
    SetGlobalRetry(nullptr);
  }
  {
    ScopedEnv e("KELVRA_SDK_DEFAULT_RETRY_ENABLED", "False");
    EXPECT_EQ(NewBaseClient(nullptr, nullptr).RetryPolicy()->maximum_number_attempts, 1u);
  }
  {
    ScopedEnv e("KELVRA_SDK_DEFAULT_RETRY_ENABLED", "yes");
    EXPECT_FALSE(NewBaseClient(nullptr, nullptr).RetryPolicy());
  }
  {
    ScopedEnv e("KELVRA_SDK_APPEND_USER_AGENT", "extra/1");
    const std::string ua = NewBaseClient(nullptr, nullptr).user_agent;
    EXPECT_EQ(ua.substr(ua.size() - 8), " extra/1");
  }
  // The breaker switch acts on an existing client: an unknown value keeps its breaker and false
  // removes it.
  BaseClient c = NewBaseClient(nullptr, nullptr);
  c.configuration.circuit_breaker =
      circuitbreaker::NewCircuitBreaker(circuitbreaker::DefaultCircuitBreakerSetting());
  {
    ScopedEnv e("KELVRA_SDK_DEFAULT_CIRCUITBREAKER_ENABLED", "maybe");
    ConfigCircuitBreakerFromEnvVar(c);
    EXPECT_NE(c.configuration.circuit_breaker, nullptr);
  }
  {
    ScopedEnv e("KELVRA_SDK_DEFAULT_CIRCUITBREAKER_ENABLED", "FALSE");
    ConfigCircuitBreakerFromEnvVar(c);
    EXPECT_EQ(c.configuration.circuit_breaker, nullptr);
  }
  {
    ScopedEnv e("KELVRA_REALM_SPECIFIC_SERVICE_ENDPOINT_TEMPLATE_ENABLED", "True");
    EXPECT_TRUE(c.IsKelvraRealmSpecificServiceEndpointTemplateEnabled());
    // The environment decides only while the configuration leaves the switch unset.
    c.configuration.realm_specific_service_endpoint_template_enabled = false;
    EXPECT_FALSE(c.IsKelvraRealmSpecificServiceEndpointTemplateEnabled());
  }
}

TEST(BaseClientSettingsTest, CustomCertRefreshInterval) {
  struct Case {
    int global;
    std::optional<std::string> env;
    int minutes;
  } cases[] = {{-1, std::nullopt, 30}, {-1, "5", 5}, {-1, "-5", 30},
               {-1, "x", 30},          {0, "5", 0},  {12, std::nullopt, 12}};
  for (const auto& c : cases) {
    SetKelvraGlobalRefreshIntervalForCustomCerts(c.global);
    ScopedEnv e("KELVRA_DEFAULT_REFRESH_INTERVAL_FOR_CUSTOM_CERTS", c.env);
    EXPECT_EQ(GetCustomCertRefreshInterval(), c.minutes) << c.global << c.env.value_or("unset");
  }
  // Resetting the global to -1 lets later tests read the environment again.
  SetKelvraGlobalRefreshIntervalForCustomCerts(-1);
}

// Base path slashes are trimmed, dot segments resolved and doubled slashes collapsed on a prefixed
// path, and a truncated escape is refused.
TEST(BaseClientSettingsTest, JoinBasePath) {
  EXPECT_EQ(*JoinBasePath("", "/a"), "/a");
  EXPECT_EQ(*JoinBasePath("", ""), "/");
  EXPECT_EQ(*JoinBasePath("/v1/", "a/./b/../c"), "/v1/a/c");
  EXPECT_EQ(*JoinBasePath("v1", "//x//y"), "/v1/x/y");
  EXPECT_FALSE(JoinBasePath("v1", "/a%2").ok());
}

}  // namespace
}  // namespace vireth::cloudsdk::common::client
