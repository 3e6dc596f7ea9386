/*
 * Runs the ad-hoc websocket client against an in-process fake service over TLS or plain TCP,
 * covering request and response encoding, the signed handshake, certificate and handshake
 * failures, read-failure classification, keep-alive pings and redials, proxying and scheme choice.
 * The fixture's Start builds a fresh CA, fake, trust pool, signing round tripper and client, and a
 * case may call it again with other settings. The keep-alive runs in a jthread on agent_ctx_ and
 * is timed by a fake clock, so Tick first waits for the ticker's timer and TearDown cancels and
 * joins the thread. Metrics are compared as one string in emission order.
 */
#include "common/websocket/websocket_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/env/fake_environmenter.h"
#include "common/logging/recording_logger.h"
#include "common/metrics/fake_agent_metrics.h"
#include "tools/fakeadhoc/fake_adhoc.h"
#include "tools/fakeadhoc/signing_key.h"
#include "tools/testhttp/certs.h"
#include "tools/testhttp/proxy.h"

namespace vireth::common::websocket {
namespace {

namespace th = tools::testhttp;
namespace tp = trustpoolmanager;
using tools::fakeadhoc::FakeAdhoc;
using tools::fakeadhoc::Session;
using namespace std::chrono_literals;

TEST(WebsocketMessagesTest, ListAdhocQueriesRequest) {
  // An empty agent id drops the key entirely; a quote in the id comes out escaped.
  EXPECT_EQ(EncodeListAdhocQueriesRequest(""), R"({"limit":100,"vskRequestId":""})");
  EXPECT_EQ(EncodeListAdhocQueriesRequest("a\"1"),
            R"({"agentId":"a\"1","limit":100,"vskRequestId":""})");
}

TEST(WebsocketMessagesTest, ListAdhocQueriesResponse) {
  // Objects without a collection or with an empty one decode to no items, unknown keys are
  // ignored, and non-JSON or non-object input fails.
  struct Case {
    std::string text;
    bool ok;
    size_t items;
  } cases[] = {
      {R"({"vskNextPage":"x","extra":1})", true, 0},
      {R"({"adhocQueryCollection":{}})", true, 0},
      {R"({"adhocQueryCollection":{"items":[]}})", true, 0},
      {R"({"adhocQueryCollection":{"items":[{"adhocQueryId":"q1","query":"select 1"},)"
       R"({"query":"select 2","unknown":true}]}})",
       true, 2},
      {"not json", false, 0},
      {"[1]", false, 0},
  };
  for (const auto& c : cases) {
    auto r = DecodeListAdhocQueriesResponse(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (r.ok()) {
      EXPECT_EQ(r->size(), c.items) << c.text;
    }
  }
}

// The metrics whose name starts with `prefix`, in order.
std::string Render(const metrics::RecordingAgentMetrics& m, const std::string& prefix = "") {
  std::string out;
  for (const auto& i : m.Items()) {
    // rfind at position 0 is a starts-with test; the empty default prefix matches every metric.
    if (i.name.rfind(prefix, 0) != 0) continue;
    // Values are printed as ints, so error=0 and error=1 render exactly.
    out += i.name + "=" + std::to_string(static_cast<int>(i.value)) + ";";
  }
  return out;
}

// A TLS fake under a CA of the test, a round tripper that signs with the
// test's key, and a trust pool that holds the CA (or not).
class WebsocketClientTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(true, true); }
  void TearDown() override { StopKeepAlive(); }

  void Start(bool tls, bool trusted,
             const std::vector<std::string>& names = {"localhost", "127.0.0.1"}) {
    // A new CA per Start keeps cases that restart the fixture from sharing trust.
    ca_ = th::MintCa("ws root");
    tools::fakeadhoc::Options o;
    o.public_key_pem = key_.public_pem;
    o.tls = tls;
    // The leaf names only the given hosts, so the other.example case gets a certificate that does
    // not cover localhost.
    if (tls) o.identity = th::MintLeaf(ca_, names.front(), names);
    fake_ = std::make_unique<FakeAdhoc>(o);
    // An untrusted run puts an unrelated CA in the roots dir, so the fake's chain cannot be
    // verified.
    th::WriteFile(roots_.File("ca.pem"), trusted ? ca_.cert_pem : th::MintCa("other").cert_pem);
    tp::Sources s = tp::Sources::Host();
    // The system pool is replaced by an empty one, so only the CA file in roots_ can make a server
    // trusted.
    s.system_pool = [] {
      return utils::Result<std::shared_ptr<const tp::CertPool>>(std::make_shared<tp::CertPool>());
    };
    DialOptions d;
    d.trust_pool =
        tp::TrustPoolManager::Create({roots_.path()}, logging::Logger(), pool_clock_, s).manager;
    d.proxy = proxy_choice_;
    rt_ = io::RoundTripper::DefaultRoundTripper();
    // Requests are signed with key_, whose public half the fake uses to check each handshake.
    rt_->WithRequestSigning(key_.signer);
    cfg_.Endpoint = fake_->WebsocketEndpoint();
    // Defaults to the one scheme that matches the fake's transport unless a case set schemes_.
    cfg_.Schemes = schemes_ ? *schemes_ : std::vector<std::string>{tls ? "https" : "http"};
    cfg_.Basepath = "/20210420";
    auto lr = logging::NewRecordingLogger();
    log_ = lr.second;
    client_ = WebsocketAdhocClient::New(cfg_, rt_, env_, lr.first, "agent-1", mtrcs_, clock_, d);
    ASSERT_NE(client_, nullptr);
  }

  void StartKeepAlive() {
    // Zero intervals select the client's defaults, 15 s pings and a 180 s redial wait.
    keep_alive_ = std::jthread(
        [this] { client_->KeepConnectionAlive(std::string(kQueriesPath), 0s, 0s, agent_ctx_); });
  }
  void StopKeepAlive() {
    // Cancelling ends the ticker's wait or the redial sleep, after which the thread closes the
    // connection and can be joined.
    agent_ctx_.Cancel();
    if (keep_alive_.joinable()) keep_alive_.join();
  }
  // Lets the keep-alive's ticker fire once.
  void Tick() {
    // Advancing before the ticker registers its timer would be lost, so this waits for one pending
    // timer first.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    // 15 s is the default ping interval, so each Tick fires exactly one tick.
    clock_.Advance(15s);
  }
  bool WaitSessions(size_t n) {
    // A session counts only once it holds a message, i.e. the list request written after the
    // handshake.
    return fake_->WaitFor(
        [n](const std::vector<Session>& s) { return s.size() >= n && !s[n - 1].messages.empty(); });
  }

  tools::fakeadhoc::SigningKey key_;
  th::KeyPair ca_;
  th::TempDir roots_;
  utils::FakeClock clock_;       // times the keep-alive only
  utils::FakeClock pool_clock_;  // the trust pool's reload timer
  std::unique_ptr<FakeAdhoc> fake_;
  std::shared_ptr<io::RoundTripper> rt_;
  env::FakeEnvironmenter env_;
  config::VrkDpClientConfig cfg_;
  std::optional<std::vector<std::string>> schemes_;
  std::function<std::optional<ProxySetting>(const std::string&)> proxy_choice_;
  std::shared_ptr<logging::RecordingCore> log_;
  metrics::RecordingAgentMetrics mtrcs_;
  std::unique_ptr<WebsocketAdhocClient> client_;
  utils::CancelableContext agent_ctx_ = utils::WithCancel(utils::Context::Background());
  std::jthread keep_alive_;
  utils::Context ctx_ = utils::Context::Background();
};

TEST_F(WebsocketClientTest, SignedHandshakeRequestAndPushedQueries) {
  auto r = client_->ConnectAdhocServer(std::string(kQueriesPath), ctx_);
  ASSERT_FALSE(r.error) << r.error->Text();
  ASSERT_TRUE(r.response);
  // 101 is the protocol-switch status of a successful websocket handshake.
  EXPECT_EQ(r.response->status, 101);
  ASSERT_TRUE(WaitSessions(1));
  Session s = fake_->Sessions()[0];
  EXPECT_TRUE(s.signature_ok) << s.signature_error;
  // The target is Basepath plus "/" plus the path.
  EXPECT_EQ(s.handshake.target, "/20210420/queries");
  EXPECT_FALSE(s.handshake.HasHeader("Sec-WebSocket-Extensions"));
  EXPECT_EQ(s.messages[0], R"({"agentId":"agent-1","limit":100,"vskRequestId":""})");
  EXPECT_EQ(Render(mtrcs_), "adhoc.connect.error=0;");

  fake_->Push(R"({"adhocQueryCollection":{"items":[{"adhocQueryId":"q1","query":"select 1",)"
              R"("monitoringRegion":"r1","sizeLimit":2}]}})");
  auto items = client_->ReadAdhocQueries(ctx_);
  ASSERT_TRUE(items.ok()) << items.error().Text();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].AdhocQueryID, "q1");
  EXPECT_EQ((*items)[0].SizeLimit, 2);

  // A text message is read like a binary one; a message that is not JSON
  // fails only that read.
  fake_->Push(R"({"adhocQueryCollection":{"items":[]}})", /*text=*/true);
  items = client_->ReadAdhocQueries(ctx_);
  ASSERT_TRUE(items.ok());
  EXPECT_TRUE(items->empty());
  fake_->Push("nope");
  // The bad message fails this read only; the connection stays and the next read succeeds.
  EXPECT_FALSE(client_->ReadAdhocQueries(ctx_).ok());
  fake_->Push(R"({})");
  // An empty object is a valid response with no items.
  EXPECT_TRUE(client_->ReadAdhocQueries(ctx_).ok());
}

TEST_F(WebsocketClientTest, UntrustedServerCertificateFailsTheDial) {
  struct Case {
    std::string name;
    bool trusted;
    std::vector<std::string> names;
  } cases[] = {
      {"unknown authority", false, {"localhost", "127.0.0.1"}},
      {"another host's certificate", true, {"other.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mtrcs_.Clear();
    Start(true, c.trusted, c.names);
    auto r = client_->ConnectAdhocServer(std::string(kQueriesPath), ctx_);
    ASSERT_TRUE(r.error);
    EXPECT_NE(
        r.error->Text().find("failed to establish a new websocket connection to adhoc server"),
        std::string::npos);
    // The TLS check fails before any HTTP exchange, so there is no response and the fake records
    // no session.
    EXPECT_FALSE(r.response);
    EXPECT_TRUE(fake_->Sessions().empty());
    EXPECT_EQ(Render(mtrcs_), "adhoc.connect.wssDialErr=1;adhoc.connect.error=1;");
  }
}

TEST_F(WebsocketClientTest, RefusedHandshakeReturnsTheAnswer) {
  // Only the next handshake is refused, with 401.
  fake_->RefuseHandshakes(1, 401);
  auto r = client_->ConnectAdhocServer(std::string(kQueriesPath), ctx_);
  ASSERT_TRUE(r.error);
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->status, 401);
  // The refused connect stored nothing, so the read fails at once without touching the network.
  auto read = client_->ReadAdhocQueries(ctx_);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Text(),
            "failed to read adhoc queries due to the nil adhoc query websocket connection");
  EXPECT_EQ(Render(mtrcs_),
            "adhoc.connect.wssDialErr=1;adhoc.connect.error=1;"
            "adhoc.getQueries.connErr=1;adhoc.getQueries.error=1;");
}

TEST_F(WebsocketClientTest, ReadFailuresAreClassifiedAndTheKeepAliveRedials) {
  // client_close is the close code the fake heard back from the client; a dropped socket gets
  // none.
  struct Case {
    std::string name;
    std::function<void(FakeAdhoc&)> fail;
    std::string metric;
    std::optional<int> client_close;  // what the fake heard from the client
  } cases[] = {
      {"drop", [](FakeAdhoc& f) { f.DropAll(); }, "adhoc.getQueries.connLost=1;", std::nullopt},
      {"1000", [](FakeAdhoc& f) { f.CloseAll(1000); }, "adhoc.getQueries.connClosed=1;", 1000},
      {"1001", [](FakeAdhoc& f) { f.CloseAll(1001); }, "adhoc.getQueries.connClosed=1;", 1001},
      {"1011", [](FakeAdhoc& f) { f.CloseAll(1011); }, "adhoc.getQueries.unknownErr=1;", 1011},
      {"oversized", [](FakeAdhoc& f) { f.Push(std::string(kReadLimit + 1, 'x')); },
       "adhoc.getQueries.unknownErr=1;", kCloseMessageTooBig},
  };
  ASSERT_FALSE(client_->ConnectAdhocServer(std::string(kQueriesPath), ctx_).error);
  StartKeepAlive();
  // Counts the sessions so far; each case ends with one more, opened by the keep-alive.
  size_t sessions = 1;
  ASSERT_TRUE(WaitSessions(sessions));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mtrcs_.Clear();
    c.fail(*fake_);
    auto r = client_->ReadAdhocQueries(ctx_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(Render(mtrcs_, "adhoc.getQueries"), c.metric + "adhoc.getQueries.error=1;");
    // Waits until the session is closed and, when a code is expected, until the client's close
    // frame has arrived.
    ASSERT_TRUE(fake_->WaitFor([&](const std::vector<Session>& s) {
      return !s[sessions - 1].open && (!c.client_close || s[sessions - 1].client_close_code);
    }));
    EXPECT_EQ(fake_->Sessions()[sessions - 1].client_close_code, c.client_close);
    // The next ping fails and the keep-alive dials anew, sending the
    // request again.
    Tick();
    // The redial must open a new session that also carries a valid signature.
    ASSERT_TRUE(WaitSessions(++sessions));
    EXPECT_TRUE(fake_->Sessions()[sessions - 1].signature_ok);
  }
  // A message of exactly the limit is read.
  std::string big = R"({"pad":")" + std::string(kReadLimit - 10, 'y') + R"("})";
  // The prefix {"pad":" is 8 characters and the suffix "} is 2, so 8 + (kReadLimit - 10) + 2
  // equals kReadLimit.
  ASSERT_EQ(big.size(), kReadLimit);
  fake_->Push(big);
  EXPECT_TRUE(client_->ReadAdhocQueries(ctx_).ok());
}

TEST_F(WebsocketClientTest, PingsAndCloseOnShutdown) {
  ASSERT_FALSE(client_->ConnectAdhocServer(std::string(kQueriesPath), ctx_).error);
  StartKeepAlive();
  Tick();
  // One tick gives exactly one ping on the first session.
  ASSERT_TRUE(fake_->WaitFor([](const std::vector<Session>& s) { return s[0].pings == 1; }));
  // A new id does not change an open connection; no second session appears before shutdown.
  client_->SetAgentId("agent-2");
  StopKeepAlive();
  ASSERT_TRUE(fake_->WaitFor([](const std::vector<Session>& s) { return !s[0].open; }));
  // Shutdown closes with the normal-closure code 1000.
  EXPECT_EQ(fake_->Sessions()[0].client_close_code, 1000);
  EXPECT_EQ(fake_->Sessions().size(), 1u);
  EXPECT_TRUE(log_->Has("received context done signal, close the alive connection"));
}

TEST_F(WebsocketClientTest, FailedRedialWaitsOnTheClockAndWakesOnShutdown) {
  // Refuses both the initial connect and the first redial.
  fake_->RefuseHandshakes(2, 503);
  ASSERT_TRUE(client_->ConnectAdhocServer(std::string(kQueriesPath), ctx_).error);
  StartKeepAlive();
  Tick();  // no connection: redial, refused again, then the 180 s wait
  // Two sessions means both refused handshakes reached the fake.
  ASSERT_TRUE(fake_->WaitFor([](const std::vector<Session>& s) { return s.size() == 2; }));
  // The pending timer is the 180 s redial sleep.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // One second short of the wait, no redial may have happened yet.
  clock_.Advance(179s);
  EXPECT_EQ(fake_->Sessions().size(), 2u);
  clock_.Advance(1s);  // the wait ends; the ticker restarts
  // Set before the next redial so its request carries the new id.
  client_->SetAgentId("agent-3");
  Tick();
  ASSERT_TRUE(WaitSessions(3));
  EXPECT_EQ(fake_->Sessions()[2].messages[0],
            R"({"agentId":"agent-3","limit":100,"vskRequestId":""})");
  EXPECT_TRUE(log_->Has("nil websocket connection, stop the ticker and reconnect"));
  EXPECT_TRUE(log_->Has("failed to reconnect to the adhoc server"));

  // Shutdown during the wait returns at once.
  fake_->RefuseHandshakes(1, 503);
  // The read sees the dropped socket, the next tick's ping fails and the redial is refused, which
  // leaves the keep-alive in its 180 s sleep.
  fake_->DropAll();
  EXPECT_FALSE(client_->ReadAdhocQueries(ctx_).ok());
  Tick();
  ASSERT_TRUE(fake_->WaitFor([](const std::vector<Session>& s) { return s.size() == 4; }));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // Join would hang if cancelling did not end that sleep.
  StopKeepAlive();
}

TEST_F(WebsocketClientTest, PlainWebsocketThroughTheProxy) {
  th::ConnectProxy proxy;
  // Every URL goes through the test proxy with a fixed Proxy-Authorization value.
  proxy_choice_ = [&](const std::string&) {
    return std::optional<ProxySetting>(ProxySetting{proxy.Url(), "Basic cHJveHk6cGFzcw=="});
  };
  Start(false, true);
  auto r = client_->ConnectAdhocServer(std::string(kQueriesPath), ctx_);
  ASSERT_FALSE(r.error) << r.error->Text();
  ASSERT_TRUE(WaitSessions(1));
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // A plain ws connection is still tunnelled with CONNECT to the fake's host and port.
  EXPECT_EQ(seen[0].request_line, "CONNECT " + fake_->WebsocketEndpoint() + " HTTP/1.1");
  EXPECT_EQ(seen[0].Header("Proxy-Authorization"), "Basic cHJveHk6cGFzcw==");
  // The proxy credential goes only to the proxy, never into the websocket handshake.
  EXPECT_FALSE(fake_->Sessions()[0].handshake.HasHeader("Proxy-Authorization"));
  EXPECT_TRUE(fake_->Sessions()[0].signature_ok);
}

TEST_F(WebsocketClientTest, SchemeChoice) {
  // https wins over http in any order, ws alone works against a plain fake, and ftp or an empty
  // list fails before any dial with newReqErr.
  struct Case {
    std::vector<std::string> schemes;
    bool tls_fake;
    bool ok;
    std::string metrics;
  } cases[] = {
      {{"http", "https"}, true, true, "adhoc.connect.error=0;"},
      {{"ws", "wss"}, true, true, "adhoc.connect.error=0;"},
      {{"ws"}, false, true, "adhoc.connect.error=0;"},
      {{"ftp"}, false, false, "adhoc.connect.newReqErr=1;adhoc.connect.error=1;"},
      {{}, false, false, "adhoc.connect.newReqErr=1;adhoc.connect.error=1;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.schemes));
    schemes_ = c.schemes;
    mtrcs_.Clear();
    Start(c.tls_fake, true);
    auto r = client_->ConnectAdhocServer(std::string(kQueriesPath), ctx_);
    EXPECT_EQ(!r.error, c.ok);
    EXPECT_EQ(Render(mtrcs_), c.metrics);
  }
}

}  // namespace
}  // namespace vireth::common::websocket

namespace vireth::common::websocket {
namespace {

// A connection whose writes fail, to see what a connect does with it.
class BrokenWriteConnection : public Connection {
 public:
  // Records each close code in a vector owned by the dialer.
  explicit BrokenWriteConnection(std::vector<int>* closes) : closes_(closes) {}
  utils::Status Close(int code, const std::string&) override {
    closes_->push_back(code);
    return utils::Ok();
  }
  // Blocks until ctx ends and returns its error.
  utils::Result<Message> Read(const utils::Context& ctx) override {
    ctx.Wait();
    return *ctx.Err();
  }
  utils::Status Write(const utils::Context&, int, const std::string&) override {
    return utils::Error("broken pipe");
  }

 private:
  std::vector<int>* closes_;
};

class BrokenWriteDialer : public Dialer {
 public:
  DialResult Dial(const utils::Context&, const std::string& url, const DialOptions&) override {
    // fetch_add returns the old count: the first dial records its URL, each later one signals the
    // redial event.
    if (dials.fetch_add(1) == 0) {
      urls.push_back(url);
    } else {
      redialled.Set();
    }
    DialResult r;
    // Every dial succeeds, so the connect can only fail at the request write.
    r.connection = std::make_unique<BrokenWriteConnection>(&closes);
    return r;
  }
  std::atomic<int> dials{0};
  std::vector<std::string> urls;  // the first dial's
  std::vector<int> closes;
  utils::Event redialled;
};

TEST_F(WebsocketClientTest, FailedFirstWriteClosesTheConnection) {
  auto dialer = std::make_unique<BrokenWriteDialer>();
  BrokenWriteDialer* d = dialer.get();
  client_->SetDialer(std::move(dialer));
  auto r = client_->ConnectAdhocServer(std::string(kQueriesPath), ctx_);
  ASSERT_TRUE(r.error);
  // rfind at 0 checks that the error text starts with this message; message type 2 is
  // kBinaryMessage.
  EXPECT_EQ(r.error->Text().rfind("failed to write messages {\"agentId\":\"agent-1\",\"limit\":100,"
                                  "\"vskRequestId\":\"\"} through the adhoc websocket connection "
                                  "with message type 2 due to broken pipe",
                                  0),
            0u)
      << r.error->Text();
  EXPECT_EQ(d->urls,
            std::vector<std::string>{"wss://" + fake_->WebsocketEndpoint() + "/20210420/queries"});
  // The failed write closes the new connection exactly once with 1000.
  EXPECT_EQ(d->closes, std::vector<int>{1000});
  EXPECT_EQ(Render(mtrcs_), "adhoc.connect.writeErr=1;adhoc.connect.error=1;");
  // No connection is left to read from; the keep-alive dials again.
  EXPECT_FALSE(client_->ReadAdhocQueries(ctx_).ok());
  StartKeepAlive();
  Tick();
  // The tick finds an emptied entry and redials; the 20 s real-time limit only guards against a
  // hang.
  EXPECT_TRUE(d->redialled.Wait(utils::WithTimeout(ctx_, 20s)));
  StopKeepAlive();
  EXPECT_TRUE(log_->Has("nil websocket connection, stop the ticker and reconnect"));
}

// A read ended by the caller's context is not a lost connection: the entry stays and the next read
// succeeds.
TEST_F(WebsocketClientTest, ReadCutShortByTheContextResumes) {
  ASSERT_FALSE(client_->ConnectAdhocServer(std::string(kQueriesPath), ctx_).error);
  ASSERT_TRUE(WaitSessions(1));
  auto done = utils::WithCancel(ctx_);
  done.Cancel();
  // The cancelled context ends the read at once, and the failure is counted as unknownErr.
  auto r = client_->ReadAdhocQueries(done);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Render(mtrcs_, "adhoc.getQueries"),
            "adhoc.getQueries.unknownErr=1;adhoc.getQueries.error=1;");
  fake_->Push(R"({"adhocQueryCollection":{"items":[{"adhocQueryId":"q","query":"select 1"}]}})");
  auto again = client_->ReadAdhocQueries(utils::WithTimeout(ctx_, 20s));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 1u);
}

}  // namespace
}  // namespace vireth::common::websocket
