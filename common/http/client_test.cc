/*
 * Exercises Client end to end against in-process servers: a TLS echo server, a CONNECT proxy, a
 * Unix-socket server and a silent server that accepts but never answers. Each test builds its own
 * Client from ClientOptions, sends requests, then checks both the Response or error kind and what
 * the server or proxy recorded on its side. The checks cover certificate and name verification,
 * the exact wire form of requests, body framing, connection reuse, refusal of unsafe requests,
 * where proxy credentials go, independence from proxy environment variables, and which failures
 * count as network or context errors.
 */
#include "common/http/client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "common/utils/clock.h"
#include "common/utils/env.h"
#include "tools/testhttp/certs.h"
#include "tools/testhttp/proxy.h"
#include "tools/testhttp/server.h"
#include "tools/testhttp/silent.h"

namespace vireth::common::http {
namespace {

using tools::testhttp::ConnectProxy;
using tools::testhttp::KeyPair;
using tools::testhttp::MintCa;
using tools::testhttp::MintLeaf;
using tools::testhttp::RecordedRequest;
using tools::testhttp::Reply;
using tools::testhttp::ServerOptions;
using tools::testhttp::TestServer;
using utils::Context;

// Joins method, target and body with spaces, so a test can tell from the response body alone what
// the server received; a GET without a body gives a trailing space, as in "GET /hello ".
Reply Echo(const RecordedRequest& r) {
  Reply out;
  out.body = r.method + " " + r.target + " " + r.body;
  return out;
}

// One CA and a server certificate for localhost and 127.0.0.1, minted once.
struct Pki {
  KeyPair ca = MintCa("vireth test CA");
  KeyPair server = MintLeaf(ca, "localhost", {"localhost", "127.0.0.1"});
  // Never signs the server's certificate, so a client that trusts only this root must fail
  // verification.
  KeyPair other_ca = MintCa("unrelated CA");
  static const Pki& Get() {
    // Allocated once and never deleted, so every test in the binary shares one set of minted keys
    // and the object is never destroyed at exit.
    static const Pki* pki = new Pki();
    return *pki;
  }
};

class HttpsTest : public ::testing::Test {
 protected:
  // Every test on this fixture gets a fresh TLS echo server using the localhost leaf; the empty
  // third field is the one MutualTlsTest fills with a CA when it requires client certificates.
  HttpsTest() : server_(ServerOptions{true, Pki::Get().server, ""}, Echo) {}

  // Sets only ca_pem, so the client trusts that one root and not the system's.
  ClientOptions Trusting(const std::string& ca) {
    ClientOptions o;
    o.tls.ca_pem = ca;
    return o;
  }

  TestServer server_;
};

TEST_F(HttpsTest, VerifiesThePeerAgainstTheGivenRootsOnly) {
  Client good(Trusting(Pki::Get().ca.cert_pem));
  Request req;
  req.url = server_.BaseUrl() + "/hello";
  auto r = good.Do(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_EQ(r->body, "GET /hello ");

  Client wrong(Trusting(Pki::Get().other_ca.cert_pem));
  Request again;
  again.url = server_.BaseUrl() + "/hello";
  auto bad = wrong.Do(Context::Background(), again);
  ASSERT_FALSE(bad.ok());
  ASSERT_NE(bad.error().Find<TransportError>(), nullptr);
  EXPECT_EQ(bad.error().Find<TransportError>()->kind, TransportError::Kind::kTls);
  // A failed verification is reported as kTls and, unlike a timeout, does not count as a network
  // error.
  EXPECT_FALSE(IsNetworkError(bad.error()));
}

TEST(HttpsNameTest, RefusesACertificateForAnotherName) {
  const Pki& pki = Pki::Get();
  TestServer server(ServerOptions{true, MintLeaf(pki.ca, "elsewhere", {"elsewhere.example"}), ""},
                    Echo);
  ClientOptions o;
  o.tls.ca_pem = pki.ca.cert_pem;
  Client c(o);
  Request req;
  req.url = server.BaseUrl() + "/";
  auto r = c.Do(Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Find<TransportError>()->kind, TransportError::Kind::kTls);
  // Verification fails during the handshake, so no request ever reaches the server.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HttpsTest, SendsThePathAsWrittenAndTheGivenHost) {
  Client c(Trusting(Pki::Get().ca.cert_pem));
  Request req;
  // Holds dot segments, encoded dots and an encoded slash; the server must receive this target
  // byte for byte, neither normalised nor decoded.
  req.url = server_.BaseUrl() + "/a/../b/%2E%2E/c%2Fd?q=%20x";
  req.host = "signed-host.example";
  auto r = c.Do(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto got = server_.Requests().at(0);
  EXPECT_EQ(got.target, "/a/../b/%2E%2E/c%2Fd?q=%20x");
  EXPECT_EQ(got.Header("Host"), "signed-host.example");
  // A bodiless GET carries no Expect header added by the client.
  EXPECT_FALSE(got.HasHeader("Expect"));
}

TEST_F(HttpsTest, SendsRewindableAndStreamingBodies) {
  Client c(Trusting(Pki::Get().ca.cert_pem));
  Request put;
  put.method = "PUT";
  put.url = server_.BaseUrl() + "/obj";
  // A StringBody declares its length, so the 100000 bytes go out with Content-Length rather than
  // chunked.
  put.body = std::make_shared<StringBody>(std::string(100000, 'x'));
  auto r = c.Do(Context::Background(), put);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->body, "PUT /obj " + std::string(100000, 'x'));
  EXPECT_EQ(server_.Requests().at(0).Header("Content-Length"), "100000");

  // A stream of unknown length goes chunked.
  int pieces = 3;
  Request post;
  post.method = "POST";
  post.url = server_.BaseUrl() + "/stream";
  post.body = std::make_shared<StreamBody>(
      [&](char* buf, size_t n) -> utils::Result<size_t> {
        // Writes "abcd" three times and then returns 0 to end the body, giving the 12 bytes
        // "abcdabcdabcd"; a buffer smaller than 4 would also end it early.
        if (pieces == 0 || n < 4) return size_t{0};
        --pieces;
        std::memcpy(buf, "abcd", 4);
        return size_t{4};
      },
      std::nullopt);
  r = c.Do(Context::Background(), post);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->body, "POST /stream abcdabcdabcd");
  EXPECT_EQ(server_.Requests().at(1).Header("Transfer-Encoding"), "chunked");

  // A body that fails to read ends the exchange with its error.
  Request failing;
  failing.method = "POST";
  failing.url = server_.BaseUrl() + "/fail";
  failing.body = std::make_shared<StreamBody>(
      [](char*, size_t) -> utils::Result<size_t> { return utils::Error("disk gone"); }, 10);
  r = c.Do(Context::Background(), failing);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("disk gone"), std::string::npos);
  EXPECT_EQ(r.error().Find<TransportError>()->kind, TransportError::Kind::kBody);
}

TEST_F(HttpsTest, ReusesTheConnection) {
  Client c(Trusting(Pki::Get().ca.cert_pem));
  for (int i = 0; i < 3; ++i) {
    Request req;
    req.url = server_.BaseUrl() + "/n";
    ASSERT_TRUE(c.Do(Context::Background(), req).ok());
  }
  auto got = server_.Requests();
  ASSERT_EQ(got.size(), 3u);
  // The server sees each request's client port; the same port three times means one connection
  // carried all three exchanges.
  EXPECT_EQ(got[0].remote_port, got[1].remote_port);
  EXPECT_EQ(got[1].remote_port, got[2].remote_port);
}

TEST_F(HttpsTest, RefusesUnsafeRequestsWithoutSending) {
  Client c(Trusting(Pki::Get().ca.cert_pem));
  struct Case {
    const char* what;
    std::function<void(Request&)> edit;
  } cases[] = {
      {"CRLF in a value", [](Request& r) { r.headers.Add("X-A", "v\r\nX-B: injected"); }},
      {"NUL in a value", [](Request& r) { r.headers.Add("X-A", std::string("v\0w", 3)); }},
      {"LF in a name", [](Request& r) { r.headers.Add("X\nB", "v"); }},
      {"CR in the host", [](Request& r) { r.host = "a\rb"; }},
      {"proxy credentials as a request header",
       [](Request& r) { r.headers.Add("Proxy-Authorization", "Basic eA=="); }},
      {"a non-HTTP scheme", [](Request& r) { r.url = "file:///etc/passwd"; }},
      {"a lower-case method", [](Request& r) { r.method = "get"; }},
  };
  for (const auto& k : cases) {
    Request req;
    req.url = server_.BaseUrl() + "/x";
    k.edit(req);
    auto r = c.Do(Context::Background(), req);
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_EQ(r.error().Find<TransportError>()->kind, TransportError::Kind::kInvalidRequest)
        << k.what;
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpsTest, ReturnsErrorStatusesAndRedirectsAsAnswers) {
  // Answers /missing with a 404 carrying a header and a JSON body; every other path gets a 302 to
  // another host.
  server_.SetHandler([](const RecordedRequest& r) {
    if (r.target == "/missing") return Reply{404, {{"vsk-request-id", "rid"}}, "{\"code\":\"X\"}"};
    return Reply{302, {{"Location", "https://elsewhere.example/"}}, ""};
  });
  Client c(Trusting(Pki::Get().ca.cert_pem));
  Request req;
  req.url = server_.BaseUrl() + "/missing";
  auto r = c.Do(Context::Background(), req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 404);
  // The header was sent in lower case, so this lookup shows that names match regardless of case.
  EXPECT_EQ(r->headers.Get("VSK-Request-Id"), "rid");
  EXPECT_EQ(r->body, "{\"code\":\"X\"}");
  Request redir;
  redir.url = server_.BaseUrl() + "/moved";
  r = c.Do(Context::Background(), redir);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 302);
  // The 302 is returned as the answer and not followed, since the server recorded only the two
  // requests sent.
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(HttpsTest, StreamsTheResponseBodyToAReader) {
  server_.SetHandler([](const RecordedRequest&) {
    return Reply{200, {}, std::string(50000, 'z')};
  });
  Client c(Trusting(Pki::Get().ca.cert_pem));
  Request req;
  req.url = server_.BaseUrl() + "/big";
  size_t seen = 0;
  // Returning true keeps the transfer going; every byte passes through here, which is why the
  // collected body stays empty.
  req.on_body = [&](std::string_view chunk) {
    seen += chunk.size();
    return true;
  };
  auto r = c.Do(Context::Background(), req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(seen, 50000u);
  EXPECT_TRUE(r->body.empty());

  ClientOptions capped = Trusting(Pki::Get().ca.cert_pem);
  // With no on_body, the 50000-byte body is collected in memory and exceeds this 1000-byte cap, so
  // the exchange ends with a kBody error.
  capped.max_response_bytes = 1000;
  Client small(capped);
  Request big;
  big.url = server_.BaseUrl() + "/big";
  auto too = small.Do(Context::Background(), big);
  ASSERT_FALSE(too.ok());
  EXPECT_EQ(too.error().Find<TransportError>()->kind, TransportError::Kind::kBody);
}

TEST(MutualTlsTest, PresentsTheClientCertificate) {
  const Pki& pki = Pki::Get();
  TestServer server(ServerOptions{true, pki.server, pki.ca.cert_pem}, Echo);
  // A client-usage leaf with no alternative names, signed by the same CA the server was told to
  // require.
  KeyPair client_id = MintLeaf(pki.ca, "agent", {}, /*client=*/true);
  ClientOptions with;
  with.tls.ca_pem = pki.ca.cert_pem;
  with.tls.client_cert_pem = client_id.cert_pem;
  with.tls.client_key_pem = client_id.key_pem;
  Client c(with);
  Request req;
  req.url = server.BaseUrl() + "/m";
  auto r = c.Do(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 200);

  ClientOptions without;
  without.tls.ca_pem = pki.ca.cert_pem;
  Client anon(without);
  Request again;
  again.url = server.BaseUrl() + "/m";
  // Without a certificate the server rejects the handshake.
  EXPECT_FALSE(anon.Do(Context::Background(), again).ok());
}

class ProxyTest : public HttpsTest {
 protected:
  // Records every request the proxy receives, so tests can check what the proxy saw apart from
  // what the origin saw.
  ConnectProxy proxy_;
};

TEST_F(ProxyTest, ProxyCredentialsGoToTheProxyOnly) {
  ClientOptions o = Trusting(Pki::Get().ca.cert_pem);
  o.proxy.url = proxy_.Url();
  o.proxy.authorization = "Basic dXNlcjpwYXNz";
  Client c(o);
  Request req;
  req.url = server_.BaseUrl() + "/through";
  req.headers.Add("Authorization", "Signature for-origin");
  auto r = c.Do(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GET /through ");

  auto seen = proxy_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // HTTPS through a proxy is a CONNECT to host:port; origin headers such as Authorization travel
  // inside the tunnel and never appear here.
  EXPECT_EQ(seen[0].request_line,
            "CONNECT localhost:" + std::to_string(server_.port()) + " HTTP/1.1");
  EXPECT_EQ(seen[0].Header("Proxy-Authorization"), "Basic dXNlcjpwYXNz");
  EXPECT_FALSE(seen[0].HasHeader("Authorization"));  // origin headers stay in the tunnel

  auto origin = server_.Requests();
  ASSERT_EQ(origin.size(), 1u);
  EXPECT_FALSE(origin[0].HasHeader("Proxy-Authorization"));
  EXPECT_EQ(origin[0].Header("Authorization"), "Signature for-origin");
}

TEST_F(ProxyTest, PlainHttpGoesToTheProxyWithItsCredentials) {
  // Plain HTTP with tunnel_http left false, so the request goes to the proxy itself and not
  // through a CONNECT tunnel.
  TestServer plain(ServerOptions{}, Echo);
  ClientOptions o;
  o.proxy.url = proxy_.Url();
  o.proxy.authorization = "Basic dXNlcjpwYXNz";
  Client c(o);
  Request req;
  req.url = plain.BaseUrl() + "/p";
  auto r = c.Do(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->body, "GET /p ");
  auto seen = proxy_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The proxy receives the absolute URL in the request line, as a forward proxy needs.
  EXPECT_EQ(seen[0].request_line, "GET " + plain.BaseUrl() + "/p HTTP/1.1");
  EXPECT_EQ(seen[0].Header("Proxy-Authorization"), "Basic dXNlcjpwYXNz");
}

TEST_F(ProxyTest, NoProxyListAndEnvironmentAreRespected) {
  // Proxy variables in the environment are never read.
  utils::ScopedEnv a("HTTPS_PROXY", proxy_.Url());
  utils::ScopedEnv b("https_proxy", proxy_.Url());
  utils::ScopedEnv d("ALL_PROXY", proxy_.Url());
  Client direct(Trusting(Pki::Get().ca.cert_pem));
  Request req;
  req.url = server_.BaseUrl() + "/direct";
  ASSERT_TRUE(direct.Do(Context::Background(), req).ok());

  ClientOptions o = Trusting(Pki::Get().ca.cert_pem);
  o.proxy.url = proxy_.Url();
  // localhost is the server's host name, so this client bypasses the configured proxy.
  o.proxy.no_proxy = "example.com,localhost";
  Client bypass(o);
  Request again;
  again.url = server_.BaseUrl() + "/bypass";
  ASSERT_TRUE(bypass.Do(Context::Background(), again).ok());
  // Neither client touched the proxy, while both requests reached the origin directly.
  EXPECT_TRUE(proxy_.Requests().empty());
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST(UnixSocketTest, SendsOverTheSocket) {
  tools::testhttp::TempDir dir;
  tools::testhttp::UnixSocketServer server(dir.File("api.sock"));
  ClientOptions o;
  // The connection goes over this socket; the URL's host "localhost" is only used for the request
  // line and Host.
  o.unix_socket = dir.File("api.sock");
  Client c(o);
  for (int i = 0; i < 2; ++i) {
    Request req;
    req.url = "http://localhost/v1.41/containers/json";
    // An empty value must still be sent as a present header, not dropped.
    req.headers.Add("X-Empty", "");
    auto r = c.Do(Context::Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->body, "unix:/v1.41/containers/json");
  }
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].HasHeader("X-Empty"));
  EXPECT_EQ(seen[0].Header("X-Empty"), "");
}

TEST(DeadlineTest, ASilentServerTimesOut) {
  tools::testhttp::SilentServer silent;
  Client c(ClientOptions{});
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  // Overrides the 60-second default_timeout for this attempt; the failure must be kTimeout and
  // count as a network error.
  req.timeout = std::chrono::milliseconds(200);
  auto r = c.Do(Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Find<TransportError>()->kind, TransportError::Kind::kTimeout);
  EXPECT_TRUE(IsNetworkError(r.error()));
}

TEST(DeadlineTest, CancellationEndsTheExchangeAtOnce) {
  tools::testhttp::SilentServer silent;
  Client c(ClientOptions{});
  auto ctx = utils::WithCancel(Context::Background());
  // Waits until the client has connected and only then cancels, so the cancellation hits an
  // exchange already in flight; the jthread is joined at scope end.
  std::jthread canceller([&] {
    silent.WaitForConnections(1);
    ctx.Cancel();
  });
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  auto r = c.Do(ctx.ctx(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Find<TransportError>()->kind, TransportError::Kind::kCanceled);
  // A canceled exchange is also recognised as a context error.
  EXPECT_TRUE(utils::IsContextError(r.error()));
}

TEST(DeadlineTest, AContextDeadlineOnAFakeClockEndsTheExchange) {
  tools::testhttp::SilentServer silent;
  utils::FakeClock clock;
  // The five-second deadline runs on the fake clock, which the advancer moves only after the
  // connection is made, so the exchange must end without any real five-second wait.
  auto ctx = utils::WithTimeout(Context::Background(clock), std::chrono::seconds(5));
  std::jthread advancer([&] {
    silent.WaitForConnections(1);
    clock.Advance(std::chrono::seconds(5));
  });
  Client c(ClientOptions{});
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  auto r = c.Do(ctx.ctx(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(utils::IsContextError(r.error()));
}

TEST(ConnectTest, ARefusedConnectionIsNotABrokenExchange) {
  int port;
  {
    tools::testhttp::SilentServer s;
    // The server is destroyed when the block ends, leaving its port without a listener, so a later
    // connect is expected to be refused.
    port = s.port();
  }
  Client c(ClientOptions{});
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto r = c.Do(Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Find<TransportError>()->kind, TransportError::Kind::kConnect);
  // A refused connection is kConnect and, unlike a timeout, not a network error.
  EXPECT_FALSE(IsNetworkError(r.error()));
}

}  // namespace
}  // namespace vireth::common::http
