/*
 * Exercises the round tripper end to end against local TLS test servers whose certificates come
 * from a CA the fixture mints. That CA is trusted only through a trust pool that reads a temporary
 * root directory and has an empty system pool. Every round tripper, trust pool and breaker here
 * runs on the fixture's fake clock, so back-off waits, response time-outs and trust pool reloads
 * move only when a test calls Advance. Tests that must wait run Do on another thread and call
 * WaitForBackoff before moving the clock. FakeSigner and HandshakeSender let tests see what was
 * signed and what went through RoundTripVia.
 */
#include "common/io/round_tripper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "common/crypto/bytes.h"
#include "common/io/circuitbreaker/circuit_breaker.h"
#include "common/io/ioerror/round_trip_error.h"
#include "common/logging/recording_logger.h"
#include "common/utils/env.h"
#include "common/utils/format.h"
#include "tools/testhttp/certs.h"
#include "tools/testhttp/proxy.h"
#include "tools/testhttp/server.h"
#include "tools/testhttp/silent.h"
#include "tools/transporttest/stream_server.h"

namespace vireth::common::io {
namespace {

using namespace std::chrono_literals;
namespace th = tools::testhttp;
namespace tp = trustpoolmanager;
using th::Reply;

// Signs by setting a recognisable Authorization; records what it saw.
class FakeSigner : public cloudsdk::common::signer::HTTPRequestSigner {
 public:
  // When `fail` holds a message, every Sign returns it as an error and leaves the request
  // untouched.
  explicit FakeSigner(std::string tag, std::optional<std::string> fail = std::nullopt)
      : tag_(std::move(tag)), fail_(std::move(fail)) {}
  utils::Status Sign(cloudsdk::common::signer::SignableRequest& r) const override {
    // Counted before the failure check, so a failing signer still records each attempt; the
    // signing test relies on this to prove there was no retry.
    ++calls;
    if (fail_) return utils::Error(*fail_);
    // The header joins the tag, method and request URI, for example "Signature k1 POST /logs?x=1",
    // so a server-side check shows which signer ran and which URI it was given.
    r.SetHeader("Authorization", "Signature " + tag_ + " " + r.Method() + " " + r.RequestUri());
    return utils::Ok();
  }
  // Mutable and atomic because Sign is const and may be called from the thread that runs Do while
  // the test reads the count.
  mutable std::atomic<int> calls{0};

 private:
  std::string tag_;
  std::optional<std::string> fail_;
};

// A CA of the test in a custom root directory, trusted through a trust pool of
// the test's own (the system roots left out), and a server it signed.
class RoundTripperTest : public ::testing::Test {
 protected:
  // The CA must be written into the root directory before the pool is created, so that the pool's
  // first load already trusts it.
  void SetUp() override {
    ca_ = th::MintCa("test root");
    th::WriteFile(root_dir_.File("ca.pem"), ca_.cert_pem);
    pool_ = MakePool();
  }
  std::shared_ptr<tp::TrustPoolManager> MakePool() {
    tp::Sources s = tp::Sources::Host();
    // Returning an empty pool means only certificates in root_dir_ are trusted, so a server signed
    // by any other CA fails TLS.
    s.system_pool = [] {
      return utils::Result<std::shared_ptr<const tp::CertPool>>(std::make_shared<tp::CertPool>());
    };
    // The pool gets clock_, so its reload timer is one of the fake timers that WaitForBackoff and
    // the time-out test count.
    return tp::TrustPoolManager::Create({root_dir_.path()}, logging::Logger(), clock_, s).manager;
  }
  std::unique_ptr<th::TestServer> Serve(th::TestServer::Handler h,
                                        const th::KeyPair* ca = nullptr) {
    th::ServerOptions o;
    o.tls = true;
    o.identity = th::MintLeaf(ca ? *ca : ca_, "localhost", {"localhost", "127.0.0.1"});
    return std::make_unique<th::TestServer>(o, std::move(h));
  }
  std::shared_ptr<RetryPolicy> Policy(int64_t retries, Duration min = 1s, Duration max = 30s) {
    auto p = NewDefaultRetryPolicy();
    p->RetryMax = retries;
    p->RetryWaitMin = min;
    p->RetryWaitMax = max;
    return p;
  }
  // `retries` counts extra attempts: 0 gives a single attempt and 3 gives four. Each call builds a
  // fresh round tripper that shares the fixture's logger, clock and pool.
  std::shared_ptr<RoundTripper> Make(int64_t retries = 0) {
    auto rt = RoundTripper::NewRoundTripper();
    rt->WithLogger(rec_.first)
        .WithClock(clock_)
        .WithTrustPoolManager(pool_)
        .WithRetryPolicy(Policy(retries));
    return rt;
  }
  http::Request Get(const std::string& url) {
    http::Request r;
    r.url = url;
    return r;
  }
  utils::Context Ctx() { return utils::Context::Background(clock_); }
  // Waits (in real time) until the round tripper has announced its `n`th
  // back-off, and then for its sleep: the attempt's own timer is gone by then.
  void WaitForBackoff(size_t n) {
    // Polls at most 1000 times, 10 ms apart, which is about 10 s of real time, before the
    // assertion below reports the count it reached.
    for (int i = 0; i < 1000 && rec_.second->WithMessage("retrying http request").size() < n; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(rec_.second->WithMessage("retrying http request").size(), n);
    ASSERT_TRUE(clock_.WaitForTimers(2));  // the trust pool's reload and the back-off
  }

  utils::FakeClock clock_;
  th::KeyPair ca_;
  th::TempDir root_dir_;
  std::shared_ptr<tp::TrustPoolManager> pool_;
  // `first` is the logger handed to round trippers; `second` keeps its entries for Has,
  // WithMessage and Clear.
  std::pair<logging::Logger, std::shared_ptr<logging::RecordingCore>> rec_ =
      logging::NewRecordingLogger();
};

TEST_F(RoundTripperTest, AnswersBySuccessStatusOrAsReadableErrors) {
  struct Case {
    int status;
    std::string body;
    bool ok;           // the caller gets the answer
    std::string text;  // otherwise the error
  };
  // Success statuses and 404 come back as answers the caller reads, while 503 is turned into an
  // error even with no retries allowed.
  const Case cases[] = {
      {204, "", true, ""},
      {203, "partial", true, ""},
      {404, R"({"code":"NotFound","message":"Agent not found"})", true, ""},
      {503, R"({"code":"Busy"})", false,
       "giving up after 1 attempt(s): unexpected HTTP status  Busy"},
  };
  // Each case gets its own server and a cleared log, so the request count and the log check below
  // cover only that case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto srv = Serve([&](const th::RecordedRequest&) {
      return Reply{c.status, {}, c.body, "application/json"};
    });
    rec_.second->Clear();
    auto rt = Make(0);
    http::Request req = Get(srv->BaseUrl() + "/agents/1");
    auto r = rt->Do(Ctx(), req);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().Text());
    EXPECT_EQ(srv->Requests().size(), 1u);
    if (c.ok) {
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
    } else {
      EXPECT_EQ(r.error().Text(), c.text);
      // Even after wrapping, the error still carries the RoundTripError with the server's status.
      const auto* rte = ioerror::AsRoundTripError(r.error());
      ASSERT_NE(rte, nullptr) << "the answer's error stays reachable";
      EXPECT_EQ(rte->StatusCode, c.status);
    }
    // Only 204 leaves no failure log: 203 and 404 are logged as failures even though they are
    // returned to the caller as answers.
    EXPECT_EQ(rec_.second->Has("failed to execute http request"), c.status != 204);
  }
}

TEST_F(RoundTripperTest, RetryAfterSetsTheWaitOnTheClock) {
  std::atomic<int> n{0};
  auto srv = Serve([&](const th::RecordedRequest&) {
    if (n++ == 0) return Reply{503, {{"Retry-After", "7"}}, "{}", "application/json"};
    return Reply{200, {}, "done"};
  });
  auto rt = Make(1);  // waits of 1 s to 30 s: the answer's 7 s wins
  auto fut = std::async(std::launch::async, [&] {
    http::Request req = Get(srv->BaseUrl() + "/");
    return rt->Do(Ctx(), req);
  });
  WaitForBackoff(1);
  // One millisecond short of the 7 s Retry-After, the second attempt must not have gone out yet;
  // the next 1 ms releases it.
  clock_.Advance(7s - 1ms);
  EXPECT_EQ(srv->Requests().size(), 1u);
  clock_.Advance(1ms);
  auto r = fut.get();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(srv->Requests().size(), 2u);
}

TEST_F(RoundTripperTest, CancellingDuringTheWaitEndsAtOnce) {
  auto srv = Serve([](const th::RecordedRequest&) { return Reply{500, {}, "{}"}; });
  // Three retries remain after the first 500, but cancelling during the first back-off ends Do
  // without the clock ever being advanced.
  auto rt = Make(3);
  auto ctx = utils::WithCancel(Ctx());
  auto fut = std::async(std::launch::async, [&] {
    http::Request req = Get(srv->BaseUrl() + "/");
    return rt->Do(ctx.ctx(), req);
  });
  WaitForBackoff(1);
  ctx.Cancel();
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "context canceled");
}

TEST_F(RoundTripperTest, RequestIdsGrowAcrossAttempts) {
  auto srv = Serve([](const th::RecordedRequest&) {
    // A Retry-After of 0 lets every retry run at once, so Do completes on this thread without
    // touching the clock.
    return Reply{503, {{"Retry-After", "0"}}, "{}"};
  });
  auto rt = Make(2);
  http::Request req = Get(srv->BaseUrl() + "/");
  auto r = rt->Do(Ctx(), req);
  ASSERT_FALSE(r.ok());
  // Two retries allowed means three attempts in all.
  EXPECT_EQ(r.error().Text().rfind("giving up after 3 attempt(s): ", 0), 0u) << r.error().Text();
  const auto got = srv->Requests();
  ASSERT_EQ(got.size(), 3u);
  const std::string first = got[0].Header("vsk-request-id");
  EXPECT_EQ(first.size(), 32u);
  for (int i : {1, 2}) {
    const std::string id = got[i].Header("vsk-request-id");
    // A retry's id is 98 characters, that is 32 × 3 + 2, and it begins with the first attempt's
    // 32-character id and a slash; the two retries' ids differ from each other.
    EXPECT_EQ(id.size(), 32u * 3 + 2) << id;
    EXPECT_EQ(id.substr(0, 33), first + "/");
  }
  EXPECT_NE(got[1].Header("vsk-request-id"), got[2].Header("vsk-request-id"));

  // A caller's two-part id keeps both parts and gets a third.
  http::Request own = Get(srv->BaseUrl() + "/");
  // A caller-supplied id is kept, with "/" and a 32-character part added: "cust/stack" grows to 11
  // + 32 = 43 characters.
  own.headers.Add("Vsk-Request-Id", "cust/stack");
  (void)Make(0)->Do(Ctx(), own);
  const std::string sent = srv->Requests().back().Header("vsk-request-id");
  EXPECT_EQ(sent.substr(0, 11), "cust/stack/");
  EXPECT_EQ(sent.size(), 11u + 32);
}

TEST_F(RoundTripperTest, TransportFailuresAreRetriedWithBackoff) {
  auto rt = Make(3);
  // Replaces the policy that Make set, so the back-off starts at 10 s and is capped at 60 s.
  rt->WithRetryPolicy(Policy(3, 10s, 60s));
  // Nothing listens on port 1 of loopback: every attempt is refused.
  auto fut = std::async(std::launch::async, [&] {
    http::Request req = Get("https://127.0.0.1:1/");
    return rt->Do(Ctx(), req);
  });
  size_t n = 0;
  // Each wait doubles from the 10 s minimum (10, 20, 40 s) and stays under the 60 s cap; three
  // back-offs lead to four attempts.
  for (Duration wait : {10s, 20s, 40s}) {
    WaitForBackoff(++n);
    clock_.Advance(wait);
  }
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("giving up after 4 attempt(s): ", 0), 0u) << r.error().Text();
  EXPECT_NE(r.error().Find<http::TransportError>(), nullptr);
}

TEST_F(RoundTripperTest, OpenBreakerRefusesWithoutTraffic) {
  auto srv = Serve([](const th::RecordedRequest&) { return Reply{503, {}, "{}"}; });
  config::CircuitBreakerConfig cfg;
  cfg.Name = "vrkDpService";
  // With a minimum of one request, the first failing 503 is enough to open the breaker.
  cfg.MinimumRequests = 1;
  // The breaker runs on clock_, which these calls never advance, so it stays open for the three
  // calls below.
  auto breaker = circuitbreaker::GetCircuitBreaker(cfg, std::nullopt, clock_);
  ASSERT_TRUE(breaker.ok());
  auto rt = Make(0);
  rt->WithCircuitBreaker(*breaker);
  http::Request req = Get(srv->BaseUrl() + "/");
  ASSERT_FALSE(rt->Do(Ctx(), req).ok());
  ASSERT_EQ((*breaker)->state(), common::circuitbreaker::State::kOpen);

  for (int i = 0; i < 3; ++i) {
    http::Request again = Get(srv->BaseUrl() + "/");
    auto r = rt->Do(Ctx(), again);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(),
              "giving up after 1 attempt(s): failed to execute the HTTP request, the circuit "
              "breaker was opened because the call to the vrkDpService service failed too many "
              "times recently");
  }
  // Only the first call reached the server; the three refusals sent nothing.
  EXPECT_EQ(srv->Requests().size(), 1u);
  EXPECT_TRUE(rec_.second->Has("circuit breaker info"));
}

TEST_F(RoundTripperTest, SignsWithDateAndBodyHeaders) {
  auto srv = Serve([](const th::RecordedRequest&) { return Reply{200, {}, "ok"}; });
  auto signer = std::make_shared<FakeSigner>("k1");
  auto headers = std::make_shared<http::Headers>();
  headers->Add("agent-id", "a-1");
  headers->Add("X-Multi", "one");
  headers->Add("x-multi", "two");
  auto rt = Make(0);
  // The persistent header set replaces the caller's own "agent-id" value but keeps both "X-Multi"
  // values.
  rt->WithRequestSigning(signer).WithPersistentHeader(headers);

  http::Request post = Get(srv->BaseUrl() + "/logs?x=1");
  post.method = "POST";
  post.headers.Add("agent-id", "stale");
  post.headers.Add("Content-Type", "text/plain");
  ASSERT_TRUE(rt->Do(Ctx(), post).ok());
  http::Request get = Get(srv->BaseUrl() + "/cfg");
  ASSERT_TRUE(rt->Do(Ctx(), get).ok());

  const auto got = srv->Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Header("Authorization"), "Signature k1 POST /logs?x=1");
  // A POST without a body is sent with Content-Length 0, and its Content-Type is replaced with
  // application/json.
  EXPECT_EQ(got[0].Header("Content-Length"), "0");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  // The Date header is formatted from the fake clock, so it matches clock_.Now exactly.
  EXPECT_EQ(got[0].Header("Date"), utils::FormatHTTPDate(clock_.Now()));
  EXPECT_EQ(got[0].Header("agent-id"), "a-1");
  EXPECT_EQ(got[0].body, "");
  int multi = 0;
  for (const auto& [k, v] : got[0].headers) multi += http::EqualsIgnoreCase(k, "x-multi");
  EXPECT_EQ(multi, 2);
  // A GET gets no Content-Type at all.
  EXPECT_FALSE(got[1].HasHeader("Content-Type"));
  EXPECT_EQ(got[1].Header("Authorization"), "Signature k1 GET /cfg");
  // Header logging must never show the Authorization value that signing added.
  for (const auto& e : rec_.second->WithMessage("adding headers to request")) {
    EXPECT_EQ(e.Find("Authorization"), nullptr);
  }

  // A signing failure caused by a refused token call is not retried.
  auto failing = std::make_shared<FakeSigner>(
      "k2", "Error returned by Auth Service. Http Status Code: 401. Error Code: NotAuthenticated");
  // Three retries are allowed, but a signing failure whose message reports a refused
  // authentication call ends after one attempt; the server count stays at the two requests made
  // above.
  auto rt2 = Make(3);
  rt2->WithRequestSigning(failing);
  http::Request req = Get(srv->BaseUrl() + "/");
  auto r = rt2->Do(Ctx(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "giving up after 1 attempt(s): failed to sign the request: Error returned by Auth "
            "Service. Http Status Code: 401. Error Code: NotAuthenticated");
  EXPECT_EQ(failing->calls.load(), 1);
  EXPECT_EQ(srv->Requests().size(), 2u);
}

TEST_F(RoundTripperTest, RetriedBodiesAreSentWhole) {
  std::atomic<int> n{0};
  auto srv = Serve([&](const th::RecordedRequest&) {
    // The 429 carries a Retry-After of 0, so the retry runs without moving the clock.
    return n++ == 0 ? Reply{429, {{"Retry-After", "0"}}, "{}"} : Reply{201, {}, "made"};
  });
  auto rt = Make(1);
  rt->WithRequestSigning(std::make_shared<FakeSigner>("k"));
  http::Request req = Get(srv->BaseUrl() + "/items");
  req.method = "PUT";
  req.body = std::make_shared<http::StringBody>(R"({"a":1})");
  auto r = rt->Do(Ctx(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  const auto got = srv->Requests();
  ASSERT_EQ(got.size(), 2u);
  // Both attempts must carry the whole 7-byte body and a matching Content-Length, so the body sent
  // on the retry was not left empty by the first send or by signing.
  for (const auto& g : got) {
    EXPECT_EQ(g.body, R"({"a":1})");
    EXPECT_EQ(g.Header("Content-Length"), "7");
  }
}

TEST_F(RoundTripperTest, SwappedHeaderSetsReachRequestsWhole) {
  auto srv = Serve([](const th::RecordedRequest& r) {
    // The server answers 400 whenever headers "a" and "b" differ, which would mean a request mixed
    // two header sets.
    return Reply{r.Header("a") == r.Header("b") ? 200 : 400, {}, ""};
  });
  auto set = [](const std::string& v) {
    auto h = std::make_shared<http::Headers>();
    h->Add("a", v);
    h->Add("b", v);
    return h;
  };
  auto rt = Make(0);
  rt->WithPersistentHeader(set("0"));
  std::atomic<bool> stop{false};
  std::jthread swapper([&] {
    // Keeps replacing the persistent set while the senders run, so requests race with SetHeader.
    for (int i = 1; !stop.load(); ++i) rt->SetHeader(set(std::to_string(i)));
  });
  std::vector<std::jthread> senders;
  std::atomic<int> bad{0};
  // Four threads send 20 requests each, 80 in all, and any failure or non-200 answer counts as
  // bad.
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        http::Request req = Get(srv->BaseUrl() + "/");
        auto r = rt->Do(Ctx(), req);
        if (!r.ok() || r->status != 200) ++bad;
      }
    });
  }
  // Clearing the vector joins every sender before `stop` is set; the swapper is joined when it
  // leaves scope.
  senders.clear();
  stop = true;
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(RoundTripperTest, NewRootInTheDirectoryIsTrustedAfterTheReload) {
  const th::KeyPair other = th::MintCa("later root");
  auto srv = Serve([](const th::RecordedRequest&) { return Reply{200, {}, "ok"}; }, &other);
  auto rt = Make(0);
  http::Request req = Get(srv->BaseUrl() + "/");
  auto before = rt->Do(Ctx(), req);
  ASSERT_FALSE(before.ok());
  const auto* te = before.error().Find<http::TransportError>();
  ASSERT_NE(te, nullptr);
  // The server's chain leads to a root the pool does not yet trust, so the first attempt fails
  // with a TLS transport error.
  EXPECT_EQ(te->kind, http::TransportError::Kind::kTls);

  th::WriteFile(root_dir_.File("later.pem"), other.cert_pem);
  http::Request early = Get(srv->BaseUrl() + "/");
  // A file written into the root directory is not picked up by itself; the pool rereads the
  // directory only when its reload interval passes on the fake clock.
  EXPECT_FALSE(rt->Do(Ctx(), early).ok()) << "not before the reload";
  clock_.Advance(tp::kTrustPoolReloadInterval);
  http::Request after = Get(srv->BaseUrl() + "/");
  auto r = rt->Do(Ctx(), after);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->body, "ok");
}

TEST_F(RoundTripperTest, SilentServerTimesOutWhileASlowDownloadCompletes) {
  th::SilentServer silent;
  auto rt = Make(0);
  auto fut = std::async(std::launch::async, [&] {
    http::Request req = Get("http://127.0.0.1:" + std::to_string(silent.port()) + "/");
    return rt->Do(Ctx(), req);
  });
  ASSERT_TRUE(silent.WaitForConnections(1));
  // Waits for two timers, the trust pool's reload and the attempt's response timer, before moving
  // the clock so the advance reaches both.
  ASSERT_TRUE(clock_.WaitForTimers(2));
  // One second before the default response time-out, Do is still blocked; the final second makes
  // it fail as a network error.
  clock_.Advance(kDefaultResponseTimeout - 1s);
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
  clock_.Advance(1s);
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("timeout awaiting response: no data for 2m0s"), std::string::npos)
      << r.error().Text();
  EXPECT_TRUE(http::IsNetworkError(r.error()));

  // A download that keeps coming runs for far longer than the time-out.
  tools::transporttest::StreamServer stream(
      th::MintLeaf(ca_, "localhost", {"localhost", "127.0.0.1"}));
  std::mutex mu;
  std::condition_variable cv;
  size_t got = 0;
  auto dl = std::async(std::launch::async, [&] {
    http::Request req = Get(stream.BaseUrl() + "/big");
    req.on_body = [&](std::string_view chunk) {
      std::lock_guard<std::mutex> lock(mu);
      got += chunk.size();
      cv.notify_all();
      return true;
    };
    return rt->Do(Ctx(), req);
  });
  // Eight pieces of 256 KiB are sent, 2,097,152 bytes in all.
  const std::string piece(256 * 1024, 'z');
  for (int i = 1; i <= 8; ++i) {
    stream.Send(piece);
    std::unique_lock<std::mutex> lock(mu);
    // Waits in real time until the piece has reached on_body before advancing the clock, so every
    // 100 s step follows fresh data.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return got >= piece.size() * i; }));
    lock.unlock();
    clock_.Advance(100s);  // 800 s in all, never 120 s without data
  }
  stream.Finish();
  auto done = dl.get();
  ASSERT_TRUE(done.ok()) << done.error().Text();
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(got, piece.size() * 8);
}

TEST_F(RoundTripperTest, OnlyTheTunnelRequestCarriesProxyCredentials) {
  th::ConnectProxy proxy;
  auto srv = Serve([](const th::RecordedRequest&) { return Reply{200, {}, "via proxy"}; });
  // Both variables are restored when the ScopedEnv objects leave scope, so later tests see the
  // environment unchanged.
  utils::ScopedEnv https("HTTPS_PROXY", proxy.Url());
  utils::ScopedEnv auth("PROXY_AUTH", "agent:s3cret");
  auto rt = Make(0);
  // With false the proxy is taken from the environment when WithProxy is called, and proxy_url
  // reports it.
  rt->WithProxy(false);
  EXPECT_EQ(rt->proxy_url(), proxy.Url());
  http::Request req = Get(srv->BaseUrl() + "/");
  auto r = rt->Do(Ctx(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->body, "via proxy");
  const auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line.rfind("CONNECT ", 0), 0u);
  // Credentials from PROXY_AUTH go only on the CONNECT request, Base64-encoded as Basic auth, and
  // never on the request sent through the tunnel.
  EXPECT_EQ(seen[0].Header("Proxy-Authorization"), "Basic " + crypto::Base64Encode("agent:s3cret"));
  ASSERT_EQ(srv->Requests().size(), 1u);
  EXPECT_FALSE(srv->Requests()[0].HasHeader("Proxy-Authorization"));
  EXPECT_TRUE(rec_.second->Has("using proxy url"));

  // On substrate hosts the environment decides per request: loopback goes direct.
  auto sub = Make(0);
  // With true the environment is consulted for each request; a loopback target goes direct, so the
  // proxy still shows only its earlier request.
  sub->WithProxy(true);
  http::Request direct = Get(srv->BaseUrl() + "/");
  ASSERT_TRUE(sub->Do(Ctx(), direct).ok());
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST_F(RoundTripperTest, InvalidProxyUrlIsLoggedAndRequestsGoDirect) {
  auto srv = Serve([](const th::RecordedRequest&) { return Reply{200, {}, "direct"}; });
  // The URL is rejected when WithProxy is called: the rejection is logged, proxy_url is empty and
  // requests go direct.
  utils::ScopedEnv https("HTTPS_PROXY", "not a url");
  auto rt = Make(0);
  rt->WithProxy(false);
  EXPECT_TRUE(rec_.second->Has("invalid proxy url"));
  EXPECT_EQ(rt->proxy_url(), "");
  http::Request req = Get(srv->BaseUrl() + "/");
  auto r = rt->Do(Ctx(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
}

// The websocket handshake goes through the same path with a sender of its own.
class HandshakeSender : public http::Transport {
 public:
  // Records each call's headers and answers 503 on the first call and 101 after that, without any
  // network traffic.
  utils::Result<http::Response> Do(const utils::Context&, http::Request& req) override {
    seen.push_back(req.headers);
    http::Response r;
    r.status = calls++ == 0 ? 503 : 101;
    return r;
  }
  int calls = 0;
  std::vector<http::Headers> seen;
};

TEST_F(RoundTripperTest, OtherSendersAreSignedRetriedAndGuarded) {
  config::CircuitBreakerConfig cfg;
  cfg.Name = "vrkAdhocService";
  auto breaker = circuitbreaker::GetCircuitBreaker(cfg, std::nullopt, clock_);
  ASSERT_TRUE(breaker.ok());
  // One retry allowed: the 503 causes a single back-off of 1 s, the policy minimum, which the test
  // then advances.
  auto rt = Make(1);
  rt->WithRequestSigning(std::make_shared<FakeSigner>("ws")).WithCircuitBreaker(*breaker);
  HandshakeSender ws;
  auto fut = std::async(std::launch::async, [&] {
    http::Request req = Get("https://adhoc.example/ws");
    return rt->RoundTripVia(Ctx(), req, ws);
  });
  WaitForBackoff(1);
  clock_.Advance(1s);
  auto r = fut.get();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 101);
  ASSERT_EQ(ws.seen.size(), 2u);
  // The retried handshake is signed like an ordinary request, with the URI taken from the URL's
  // path.
  EXPECT_EQ(ws.seen[1].Get("Authorization"), "Signature ws GET /ws");
  // The breaker saw both attempts, counting the 503 as its one failure.
  EXPECT_EQ((*breaker)->counts().requests, 2u);
  EXPECT_EQ((*breaker)->counts().total_failures, 1u);
}

}  // namespace
}  // namespace vireth::common::io
