#include "cloudsdk/common/client/base_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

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

class FakeSigner : public HTTPRequestSigner {
 public:
  explicit FakeSigner(bool refreshable) : refreshable_(refreshable) {}
  utils::Status Sign(http::Request& req) override {
    ++signs;
    req.headers.Set("Authorization", "Signature keyId=\"ST$session-secret\",host=\"" + req.host +
                                         "\",n=" + std::to_string(signs.load()));
    return utils::Ok();
  }
  bool IsRefreshable() const override { return refreshable_; }
  std::atomic<int> signs{0};

 private:
  bool refreshable_;
};

class RecordingLog : public SdkLog {
 public:
  explicit RecordingLog(int level) : level_(level) {}
  int Level() const override { return level_; }
  void Write(int level, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(level, text);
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
  BaseClientTest()
      : server_(ServerOptions{true, pki_.leaf1, ""}, [this](const RecordedRequest& r) {
          return handler_ ? handler_(r) : Reply{200, {}, "{}", "application/json"};
        }) {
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
  ScopedEnv ca_env_{"KELVRA_DEFAULT_CERTS_PATH", bundle_};
  ScopedEnv c1_{"KELVRA_DEFAULT_CLIENT_CERTS_PATH", std::nullopt};
  ScopedEnv c2_{"KELVRA_DEFAULT_CLIENT_CERTS_PRIVATE_KEY_PATH", std::nullopt};
  ScopedEnv r_{"KELVRA_DEFAULT_REFRESH_INTERVAL_FOR_CUSTOM_CERTS", std::nullopt};
  ScopedEnv retry_{"KELVRA_SDK_DEFAULT_RETRY_ENABLED", std::nullopt};
  FakeClock clock_;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>(1);
  std::function<Reply(const RecordedRequest&)> handler_;
  TestServer server_;
  std::shared_ptr<FakeSigner> signer_ = std::make_shared<FakeSigner>(false);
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

  http::Request bad;
  bad.url = "/objects/%zz";
  auto r = client_.Call(Context::Background(clock_), bad);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "invalid URL escape \"%zz\"");
  EXPECT_FALSE(r.response);
}

TEST_F(BaseClientTest, RefreshableSignerRetries401ThreeTimesWithTheFullBody) {
  handler_ = [](const RecordedRequest&) {
    return Reply{401, {}, R"({"code":"NotAuthenticated","message":"expired"})", "application/json"};
  };
  auto refreshable = std::make_shared<FakeSigner>(true);
  client_.signer = refreshable;
  const std::string body = R"({"name":"x","sessionToken":"tok-123"})";
  http::Request req;
  req.method = "POST";
  req.url = "/tokens";
  // A streamed body of unknown length: the first send copies it into memory.
  auto left = std::make_shared<std::string>(body);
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
  EXPECT_EQ(refreshable->signs, 3);
  EXPECT_EQ(clock_.Now() - start, seconds(3));
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->status, 401);
  ASSERT_TRUE(r.error);
  auto se = consistency::AsServiceError(*r.error);
  ASSERT_TRUE(se);
  EXPECT_EQ(se->code, "NotAuthenticated");

  // Without a refreshable signer a 401 is sent once.
  client_.signer = signer_;
  http::Request once;
  once.url = "/tokens";
  r = client_.Call(Context::Background(clock_), once);
  EXPECT_EQ(server_.Requests().size(), 4u);
}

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
  auto se = consistency::AsServiceError(*r.error);
  ASSERT_TRUE(se);
  EXPECT_EQ(se->status, 404);
  EXPECT_EQ(se->message, "no such thing");
  EXPECT_EQ(se->request_id, "req-77");

  std::vector<std::pair<int, std::string>> lines;
  for (auto& l : log_->Lines()) {
    if (l.second.rfind("Dump", 0) == 0) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 3u) << log_->All();
  EXPECT_EQ(lines[0].second.rfind("Dump Request PUT /20160918/things/1 HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(lines[0].second.find("Authorization: ***\r\n"), std::string::npos);
  EXPECT_NE(lines[0].second.find("vsk-obo-token: ***\r\n"), std::string::npos);
  EXPECT_EQ(lines[0].second.find("hunter2"), std::string::npos);
  EXPECT_EQ(lines[1].second, "Dump Request Body: \n{\"keep\":\"v\",\"password\":\"***\"}");
  EXPECT_EQ(lines[2].second.rfind("Dump Response HTTP/1.1 404 Not Found\r\n", 0), 0u);
  EXPECT_NE(lines[2].second.find("no such thing"), std::string::npos);
  const std::string all = log_->All();
  EXPECT_EQ(all.find("session-secret"), std::string::npos);
  EXPECT_EQ(all.find("obo-secret"), std::string::npos);
  // The service itself received the real values.
  EXPECT_EQ(server_.Requests().back().Header("vsk-obo-token"), "obo-secret");
  EXPECT_EQ(server_.Requests().back().body, R"({"password":"hunter2","keep":"v"})");
}

TEST_F(BaseClientTest, PicksUpARotatedCaAfterTheRefreshPeriod) {
  TestServer rotated(ServerOptions{true, pki_.leaf2, ""}, [](const RecordedRequest&) {
    return Reply{200, {}, "{}", "application/json"};
  });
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
  EXPECT_NE(r.error->Text().find("requests within a 30.00 second window"), std::string::npos);
  EXPECT_NE(r.error->Text().find(" State - open "), std::string::npos);
  EXPECT_NE(r.error->Text().find(
                "URL which circuit breaker prevented request to - localhost/20160918/users"),
            std::string::npos);
  EXPECT_EQ(server_.Requests().size(), 10u);
}

TEST_F(BaseClientTest, ASampleOperationUnderTheRetryLoop) {
  std::atomic<int> n{0};
  handler_ = [&](const RecordedRequest&) {
    if (++n < 3) return Reply{503, {}, R"({"code":"Busy","message":"later"})", "application/json"};
    return Reply{200, {}, R"({"id":"ok"})", "application/json"};
  };
  struct Resp : retry::KelvraResponse {
    std::optional<http::Response> raw;
    const http::Response* HTTPResponse() const override { return raw ? &*raw : nullptr; }
  };
  struct Req : retry::KelvraRetryableRequest {};
  Req request;
  const std::string body = R"({"displayName":"sample"})";
  retry::KelvraOperation op = [&](const Context& ctx, retry::KelvraRetryableRequest&,
                                  retry::RetryableBody*, const http::Headers& extra) {
    http::Request req;
    req.method = "POST";
    req.url = "/samples";
    for (const auto& [k, v] : extra.entries()) req.headers.Add(k, v);
    req.body = std::make_shared<http::StringBody>(body);
    auto r = client_.Call(ctx, req);
    auto resp = std::make_shared<Resp>();
    resp->raw = r.response;
    return retry::OperationResult{resp, r.error};
  };
  auto ec = consistency::EventuallyConsistentContext::FromConfig("inprocess", clock_, {});
  retry::SetEcSource(ec.get());
  auto out = Drive([&] {
    return retry::Retry(Context::Background(clock_), request, op,
                        retry::DefaultRetryPolicyWithoutEventualConsistency());
  });
  retry::SetEcSource(nullptr);
  EXPECT_FALSE(out.error);
  ASSERT_EQ(server_.Requests().size(), 3u);
  for (const auto& s : server_.Requests()) {
    EXPECT_EQ(s.body, body);
    EXPECT_EQ(s.Header("vsk-client-retries"), "true");
  }
}

TEST(BaseClientSettingsTest, EndpointAndTemplates) {
  BaseClient c;
  c.host = "svc.example";
  EXPECT_EQ(c.Endpoint(), "https://svc.example");
  c.host = "httpgateway.example";
  EXPECT_EQ(c.Endpoint(), "httpgateway.example");
  c.host = "objectstorage.{region}.{secondLevelDomain}/n/{namespaceName}";
  SetMissingTemplateParams(c);
  EXPECT_EQ(c.host, "objectstorage../n/");
  c.host = "https://{x}svc.example";
  SetMissingTemplateParams(c);
  EXPECT_EQ(c.host, "https://svc.example");
}

TEST(BaseClientSettingsTest, EnvironmentSwitches) {
  {
    ScopedEnv e("KELVRA_SDK_DEFAULT_RETRY_ENABLED", "TRUE");
    auto c = NewBaseClient(nullptr, nullptr);
    ASSERT_TRUE(c.RetryPolicy());
    EXPECT_EQ(c.RetryPolicy()->maximum_number_attempts, 9u);
    SetGlobalRetry(retry::NoRetryPolicy());
    EXPECT_EQ(NewBaseClient(nullptr, nullptr).RetryPolicy()->maximum_number_attempts, 1u);
    SetGlobalRetry(std::nullopt);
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
  SetKelvraGlobalRefreshIntervalForCustomCerts(-1);
}

TEST(BaseClientSettingsTest, JoinBasePath) {
  EXPECT_EQ(*JoinBasePath("", "/a"), "/a");
  EXPECT_EQ(*JoinBasePath("", ""), "/");
  EXPECT_EQ(*JoinBasePath("/v1/", "a/./b/../c"), "/v1/a/c");
  EXPECT_EQ(*JoinBasePath("v1", "//x//y"), "/v1/x/y");
  EXPECT_FALSE(JoinBasePath("v1", "/a%2").ok());
}

}  // namespace
}  // namespace vireth::cloudsdk::common::client
