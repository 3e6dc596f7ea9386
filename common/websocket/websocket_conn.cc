/*
 * Dials a WebSocket server over plain TCP or TLS, optionally through an HTTP CONNECT proxy, and
 * wraps the upgraded stream as a Connection. Dial checks the URL and chooses the proxy; DialWith
 * then hands a HandshakeSender to a round tripper, or calls it directly, so the upgrade request is
 * sent like any other HTTP attempt, and the sender keeps the stream only when the answer is 101.
 * Each connection owns a private IoThread whose single-threaded io_context runs every Beast
 * operation. Callers post work to it and block on a Done event, and when their context ends they
 * abort by closing the socket. Reads and writes are serialised by separate mutexes, and an
 * operation a cancelled caller abandons stays pending for the next caller.
 */
#include "common/websocket/websocket_conn.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <mutex>
#include <thread>

#include "common/crypto/bytes.h"
#include "common/utils/env.h"

namespace vireth::common::websocket {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = net::ip::tcp;
using beast::error_code;
using utils::Error;
using utils::Result;
using utils::Status;

// Gives the close code carried by a CloseError payload and nullopt for any other error; for
// example, a peer close with 1000 that went through ReadError yields 1000.
std::optional<int> CloseStatusOf(const Error& e) {
  if (const CloseError* c = e.Find<CloseError>()) return c->code;
  return std::nullopt;
}

namespace {

using Kind = http::TransportError::Kind;

// Tags a Boost error with a TransportError of the given kind, so callers can tell resolve,
// connect, TLS, proxy and receive failures apart, and prefixes the text with "websocket: ".
Error NetError(Kind kind, const std::string& what, const error_code& ec) {
  return Error::WithPayload("websocket: " + what + ": " + ec.message(),
                            http::TransportError{kind, 0});
}

// The private event loop of one connection. Every operation of the stream
// runs on its thread; callers wait for completions.
class IoThread {
 public:
  // The work guard keeps run() from returning while nothing is queued, so the thread waits for
  // posted operations. ioc_ is declared before guard_ and thread_, so it exists before they use
  // it.
  IoThread() : guard_(ioc_.get_executor()), thread_([this] { ioc_.run(); }) {}
  ~IoThread() { Stop(); }
  // call_once makes Stop idempotent, so an explicit Stop from the connection's destructor and the
  // later ~IoThread do not stop or join twice.
  void Stop() {
    std::call_once(stopped_, [this] {
      guard_.reset();
      ioc_.stop();
      if (thread_.joinable()) thread_.join();
    });
  }
  net::io_context& ioc() { return ioc_; }

 private:
  // A concurrency hint of 1 matches the single thread that runs the loop.
  net::io_context ioc_{1};
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::once_flag stopped_;
  std::thread thread_;
};

// A completion the caller waits for.
struct Done {
  utils::Event event;
  error_code ec;
};

// Waits for `d`; when `ctx` ends first, runs `abort` on the loop and waits for
// the operation to finish. True when the operation completed on its own.
bool Await(IoThread& io, const utils::Context& ctx, Done& d, const std::function<void()>& abort) {
  // WaitAny returns 0 when the event fires and a negative value when ctx ends. On cancellation,
  // abort runs on the loop thread because the stream is only touched there. The second wait uses
  // Background so the handler, which writes into d, has finished before d can go away.
  if (utils::WaitAny(ctx, {&d.event}) == 0) return true;
  net::post(io.ioc(), abort);
  d.event.Wait(utils::Context::Background());
  return false;
}

// Maps a failed read to the errors callers inspect. A close frame becomes a CloseError with the
// peer's code, or kCloseNoStatusReceived when the frame had none. EOF or a truncated TLS stream
// becomes the end-of-stream text. Reset, broken pipe and timeout count as an abnormal closure, and
// anything else is a plain read failure.
Error ReadError(const error_code& ec, const ws::close_reason& reason) {
  if (ec == ws::error::closed) {
    int code = reason.code == ws::close_code::none ? kCloseNoStatusReceived
                                                   : static_cast<int>(reason.code);
    return Error::WithPayload(
        "failed to get reader: received close frame: status = " + std::to_string(code) +
            " and reason = \"" + std::string(reason.reason.c_str()) + "\"",
        CloseError{code, std::string(reason.reason.c_str())});
  }
  if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) {
    return Error(std::string(kEndOfStreamText));
  }
  if (ec == net::error::connection_reset || ec == net::error::broken_pipe ||
      ec == beast::error::timeout) {
    return Error::WithPayload("failed to get reader: " + ec.message(),
                              CloseError{kCloseAbnormalClosure, ""});
  }
  return Error("failed to read message: " + ec.message());
}

// Picks the Beast stream type at compile time: WebSocket over a bare tcp_stream, or over an
// ssl_stream when kTls is true.
template <bool kTls>
struct StreamOf {
  using type = ws::stream<beast::tcp_stream>;
};
template <>
struct StreamOf<true> {
  using type = ws::stream<beast::ssl_stream<beast::tcp_stream>>;
};

// Held by shared_ptr in both the caller and the completion handler, so its buffer and result
// survive a caller who stopped waiting.
struct ReadOp {
  Done done;
  beast::flat_buffer buffer;
  bool binary = false;
  ws::close_reason reason;
};

struct WriteOp {
  Done done;
  std::string data;
};

template <bool kTls>
class BeastConnection final : public Connection {
 public:
  using Stream = typename StreamOf<kTls>::type;

  BeastConnection(std::shared_ptr<IoThread> io, std::unique_ptr<net::ssl::context> ssl,
                  std::unique_ptr<Stream> stream)
      : io_(std::move(io)), ssl_(std::move(ssl)), ws_(std::move(stream)) {}

  // Closing the socket on the loop makes any pending read or write complete with an error. Stop
  // then joins the thread, so no handler still uses the stream when it is freed. ssl_ and io_ are
  // destroyed after the body, so both outlive the stream.
  ~BeastConnection() override {
    Stream* w = ws_.get();
    net::post(io_->ioc(), [w] {
      error_code ignored;
      beast::get_lowest_layer(*w).socket().close(ignored);
    });
    io_->Stop();
    ws_.reset();
  }

  // Holds write_mu_ so the close frame never overlaps a write. A single budget of 2 *
  // kCloseTimeout covers both the wait for an abandoned write and the close handshake.
  Status Close(int code, const std::string& reason) override {
    std::lock_guard<std::mutex> lock(write_mu_);
    auto bounded = utils::WithTimeout(utils::Context::Background(), 2 * kCloseTimeout);
    if (inflight_ && utils::WaitAny(bounded, {&inflight_->done.event}) < 0) {
      return Error("failed to close the websocket: a write is still in progress");
    }
    inflight_.reset();
    auto op = std::make_shared<WriteOp>();
    Stream* w = ws_.get();
    // The caller's int is cast straight to a close_code, so any value is passed through unchecked.
    ws::close_reason why(static_cast<ws::close_code>(code), reason);
    net::post(io_->ioc(), [w, op, why] {
      w->async_close(why, [op](error_code ec) {
        op->done.ec = ec;
        op->done.event.Set();
      });
    });
    // The stream's handshake time-out bounds each step; this is a backstop.
    if (!Await(*io_, bounded, op->done, [w] {
          error_code ignored;
          beast::get_lowest_layer(*w).socket().close(ignored);
        })) {
      return Error("failed to close the websocket: timed out");
    }
    if (op->done.ec) return Error("failed to close the websocket: " + op->done.ec.message());
    return utils::Ok();
  }

  Result<Message> Read(const utils::Context& ctx) override {
    std::lock_guard<std::mutex> lock(read_mu_);
    // Reuses a read that a cancelled caller left running, so only one async_read is ever
    // outstanding and its message is handed to this caller instead of being lost.
    if (!pending_read_) {
      auto op = std::make_shared<ReadOp>();
      pending_read_ = op;
      Stream* w = ws_.get();
      net::post(io_->ioc(), [w, op] {
        // got_binary and reason are read inside the handler on the loop thread, where all stream
        // state is accessed.
        w->async_read(op->buffer, [w, op](error_code ec, size_t) {
          op->done.ec = ec;
          op->binary = w->got_binary();
          op->reason = w->reason();
          op->done.event.Set();
        });
      });
    }
    // On cancellation pending_read_ is kept, so the next Read waits on the same operation.
    if (utils::WaitAny(ctx, {&pending_read_->done.event}) < 0) return *ctx.Err();
    std::shared_ptr<ReadOp> op = std::move(pending_read_);
    pending_read_.reset();
    if (op->done.ec) return ReadError(op->done.ec, op->reason);
    Message m;
    m.type = op->binary ? kBinaryMessage : kTextMessage;
    // Copies the whole message; its size is bounded by the read_message_max limit set during the
    // handshake.
    m.data = beast::buffers_to_string(op->buffer.data());
    return m;
  }

  Status Write(const utils::Context& ctx, int type, const std::string& data) override {
    // Only text, binary and ping are accepted. Other types are rejected before taking the lock or
    // posting anything.
    if (type != kTextMessage && type != kBinaryMessage && type != kPingMessage) {
      return Error("websocket: unknown message type " + std::to_string(type));
    }
    std::lock_guard<std::mutex> lock(write_mu_);
    // Beast allows one write at a time, so a write abandoned by an earlier cancelled caller must
    // finish before a new one starts.
    if (inflight_) {
      if (utils::WaitAny(ctx, {&inflight_->done.event}) < 0) return *ctx.Err();
      inflight_.reset();
    }
    auto op = std::make_shared<WriteOp>();
    op->data = data;
    Stream* w = ws_.get();
    net::post(io_->ioc(), [w, op, type] {
      auto done = [op](error_code ec, auto&&...) {
        op->done.ec = ec;
        op->done.event.Set();
      };
      if (type == kPingMessage) {
        // Ping payloads are cut to 125 bytes, the control-frame limit; for example, 200 bytes of
        // data sends only the first 125.
        w->async_ping(ws::ping_data(op->data.substr(0, 125)), done);
      } else {
        // The binary flag is stream state, so it is set on the loop thread right before each
        // write.
        w->binary(type == kBinaryMessage);
        w->async_write(net::buffer(op->data), done);
      }
    });
    if (utils::WaitAny(ctx, {&op->done.event}) < 0) {
      inflight_ = op;  // finishes in the background; the next writer waits for it
      return *ctx.Err();
    }
    if (op->done.ec) return Error("failed to write: " + op->done.ec.message());
    return utils::Ok();
  }

 private:
  std::shared_ptr<IoThread> io_;            // outlives the stream
  std::unique_ptr<net::ssl::context> ssl_;  // outlives the stream
  std::unique_ptr<Stream> ws_;
  std::mutex read_mu_;  // one reader at a time; guards pending_read_
  std::shared_ptr<ReadOp> pending_read_;
  std::mutex write_mu_;  // serialises writes and the close; guards inflight_
  std::shared_ptr<WriteOp> inflight_;
};

// True for literal IPv4 or IPv6 addresses, which must not be sent as a TLS server name.
bool IsIpAddress(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// Sends the upgrade request as one attempt of the round tripper: dials the
// server (through the proxy when one is chosen), runs TLS and the handshake
// with the attempt's headers, and keeps the connection of a 101 answer.
template <bool kTls>
class HandshakeSender final : public http::Transport {
 public:
  using Stream = typename StreamOf<kTls>::type;

  HandshakeSender(http::UrlParts target, std::optional<ProxySetting> proxy,
                  std::shared_ptr<const trustpoolmanager::CertPool> pool)
      : target_(std::move(target)), proxy_(std::move(proxy)), pool_(std::move(pool)) {}

  // One-shot: yields the connection kept by the last Do that got a 101, and empty otherwise.
  std::unique_ptr<Connection> Take() { return std::move(established_); }

  // Each attempt builds a fresh IoThread, TLS context and stream, and clears any earlier
  // connection first. It then resolves, connects, tunnels when a proxy is set, runs the TLS
  // handshake and then the upgrade, in that order. Each step returns early on failure or
  // cancellation.
  Result<http::Response> Do(const utils::Context& ctx, http::Request& req) override {
    established_.reset();
    auto io = std::make_shared<IoThread>();
    std::unique_ptr<net::ssl::context> ssl;
    std::unique_ptr<Stream> stream;
    if constexpr (kTls) {
      ssl = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
      ssl->set_verify_mode(net::ssl::verify_peer);
      error_code ec;
      // A non-empty PEM from the trust pool replaces the system default roots; with no pool or
      // empty PEM the default verify paths are used.
      if (pool_ && !pool_->pem().empty()) {
        ssl->add_certificate_authority(net::buffer(pool_->pem()), ec);
      } else {
        ssl->set_default_verify_paths(ec);
      }
      if (ec) return NetError(Kind::kTls, "loading the trust pool", ec);
      stream = std::make_unique<Stream>(io->ioc(), *ssl);
    } else {
      stream = std::make_unique<Stream>(io->ioc());
    }
    Stream* w = stream.get();
    auto abort = [w] {
      error_code ignored;
      beast::get_lowest_layer(*w).socket().close(ignored);
    };
    // Posts one step to the loop and waits for it. Returns nullopt when ctx ended first and the
    // error code otherwise. The by-reference captures of d stay valid because Await waits for
    // completion even after an abort.
    auto run = [&](auto start) -> std::optional<error_code> {
      Done d;
      net::post(io->ioc(), [&] { start(d); });
      if (!Await(*io, ctx, d, abort)) return std::nullopt;
      return d.ec;
    };
    auto canceled = [&]() -> Error {
      return Error::WithPayload("websocket: dial cancelled: " + ctx.Err()->Text(),
                                http::TransportError{Kind::kCanceled, 0});
    };
    auto deadline = ctx.Deadline();
    // Sets the TCP timeout for the next step to the time left before ctx's deadline, for example 3
    // s when the deadline is 3 s away, or to kDialTimeout when ctx has none. It runs inside each
    // step, so every step gets the time remaining at its start.
    auto expiry = [&] {
      if (deadline) {
        beast::get_lowest_layer(*w).expires_after(
            std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline -
                                                                 ctx.clock().SteadyNow()));
      } else {
        beast::get_lowest_layer(*w).expires_after(kDialTimeout);
      }
    };

    // Connect to the server or the proxy.
    std::string host = target_.host;
    // With no explicit port, wss uses 443 and ws uses 80.
    std::string port = target_.port.empty() ? (kTls ? "443" : "80") : target_.port;
    std::string connect_host = host, connect_port = port;
    if (proxy_) {
      auto p = http::ParseUrl(proxy_->url);
      if (!p.ok() || p->scheme != "http" || p->host.empty()) {
        return Error::WithPayload("websocket: unusable proxy url",
                                  http::TransportError{Kind::kProxy, 0});
      }
      connect_host = p->host;
      connect_port = p->port.empty() ? "80" : p->port;
    }
    tcp::resolver resolver(io->ioc());
    tcp::resolver::results_type endpoints;
    auto resolved = run([&](Done& d) {
      resolver.async_resolve(connect_host, connect_port,
                             [&](error_code ec, tcp::resolver::results_type r) {
                               endpoints = std::move(r);
                               d.ec = ec;
                               d.event.Set();
                             });
    });
    if (!resolved) {
      resolver.cancel();
      return canceled();
    }
    // A non-empty error code means resolving failed, which is distinct from the cancellation
    // handled above.
    if (*resolved) return NetError(Kind::kResolve, "resolving " + connect_host, *resolved);
    auto connected = run([&](Done& d) {
      expiry();
      beast::get_lowest_layer(*w).async_connect(endpoints, [&](error_code ec, auto) {
        d.ec = ec;
        d.event.Set();
      });
    });
    if (!connected) return canceled();
    if (*connected) return NetError(Kind::kConnect, "connecting to " + connect_host, *connected);

    // The tunnel must be up before TLS, so the TLS handshake runs end to end with the target
    // through the proxy.
    if (proxy_) {
      if (auto err = Tunnel(run, expiry, *w)) return *err;
    }

    if constexpr (kTls) {
      SSL* native = w->next_layer().native_handle();
      // SNI and certificate host-name checks use the target host, never the proxy.
      if (!IsIpAddress(host)) SSL_set_tlsext_host_name(native, host.c_str());
      w->next_layer().set_verify_callback(net::ssl::host_name_verification(host));
      auto shaken = run([&](Done& d) {
        expiry();
        w->next_layer().async_handshake(net::ssl::stream_base::client, [&](error_code ec) {
          d.ec = ec;
          d.event.Set();
        });
      });
      if (!shaken) return canceled();
      if (*shaken) return NetError(Kind::kTls, "TLS handshake with " + host, *shaken);
    }

    // The upgrade, with the attempt's headers (request id, persistent
    // headers, date and signature).
    beast::get_lowest_layer(*w).expires_never();
    // The stream's own timeouts replace the TCP expiry that was cleared. The handshake gets the
    // time left before the deadline. With no idle timeout and no keep-alive pings, a quiet
    // connection stays open.
    ws::stream_base::timeout t = ws::stream_base::timeout::suggested(beast::role_type::client);
    t.handshake_timeout = deadline ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         *deadline - ctx.clock().SteadyNow())
                                   : std::chrono::nanoseconds(kDialTimeout);
    t.idle_timeout = beast::websocket::stream_base::none();
    t.keep_alive_pings = false;
    w->set_option(t);
    http::Headers headers = req.headers;
    // The decorator copies the attempt's headers but skips Host, which Beast sets from the
    // authority passed to async_handshake.
    w->set_option(ws::stream_base::decorator([headers](ws::request_type& r) {
      for (const auto& [name, value] : headers.entries()) {
        if (http::EqualsIgnoreCase(name, "Host")) continue;
        r.insert(name, value);
      }
    }));
    w->read_message_max(kReadLimit);
    // With auto-fragmenting off, each write goes out as a single frame.
    w->auto_fragment(false);
    ws::response_type res;
    std::string target = target_.path.empty() ? "/" : target_.path;
    if (!target_.query.empty()) target += "?" + target_.query;
    // The round tripper may set req.host; otherwise the URL's authority is used.
    const std::string authority = req.host.empty() ? target_.authority : req.host;
    auto upgraded = run([&](Done& d) {
      w->async_handshake(res, authority, target, [&](error_code ec) {
        d.ec = ec;
        d.event.Set();
      });
    });
    if (!upgraded) return canceled();
    // A declined upgrade is not a transport error: the non-101 response is returned so the caller
    // sees its status, headers and body.
    if (*upgraded && *upgraded != ws::error::upgrade_declined) {
      return NetError(Kind::kReceive, "handshake with " + authority, *upgraded);
    }
    http::Response out;
    out.status = static_cast<int>(res.result_int());
    out.reason = std::string(res.reason());
    out.protocol = "HTTP/1.1";
    for (const auto& f : res) out.headers.Add(std::string(f.name_string()), std::string(f.value()));
    out.body = res.body();
    // Only an error-free 101 keeps the stream. Its handshake timeout becomes kCloseTimeout, which
    // later bounds the close handshake.
    if (!*upgraded && out.status == 101) {
      t.handshake_timeout = kCloseTimeout;
      w->set_option(t);
      established_ =
          std::make_unique<BeastConnection<kTls>>(std::move(io), std::move(ssl), std::move(stream));
    }
    return out;
  }

 private:
  // Sends an HTTP/1.1 CONNECT for the target host:port over the raw TCP stream, with the proxy's
  // authorization if one is set. Only an exact 200 opens the tunnel; for example, a 407 becomes a
  // kProxy error naming 407.
  template <typename Run, typename Expiry>
  std::optional<Error> Tunnel(Run& run, Expiry& expiry, Stream& w) {
    bhttp::request<bhttp::empty_body> connect{
        bhttp::verb::connect,
        target_.host + ":" + (target_.port.empty() ? (kTls ? "443" : "80") : target_.port), 11};
    connect.set(bhttp::field::host, connect.target());
    if (!proxy_->authorization.empty()) {
      connect.set(bhttp::field::proxy_authorization, proxy_->authorization);
    }
    auto& tcp_stream = beast::get_lowest_layer(w);
    auto wrote = run([&](Done& d) {
      expiry();
      bhttp::async_write(tcp_stream, connect, [&](error_code ec, size_t) {
        d.ec = ec;
        d.event.Set();
      });
    });
    if (!wrote) return Error("websocket: dial cancelled");
    if (*wrote) return NetError(Kind::kProxy, "writing CONNECT", *wrote);
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::empty_body> parser;
    // The answer to CONNECT has no body, so only the header is parsed.
    parser.skip(true);
    auto read = run([&](Done& d) {
      expiry();
      bhttp::async_read_header(tcp_stream, buf, parser, [&](error_code ec, size_t) {
        d.ec = ec;
        d.event.Set();
      });
    });
    if (!read) return Error("websocket: dial cancelled");
    if (*read) return NetError(Kind::kProxy, "reading the CONNECT answer", *read);
    if (parser.get().result_int() != 200) {
      return Error::WithPayload(
          "websocket: proxy refused CONNECT: " + std::to_string(parser.get().result_int()),
          http::TransportError{Kind::kProxy, 0});
    }
    return std::nullopt;
  }

  http::UrlParts target_;
  std::optional<ProxySetting> proxy_;
  std::shared_ptr<const trustpoolmanager::CertPool> pool_;
  std::unique_ptr<Connection> established_;
};

// Builds the sender and runs one dial within options.timeout, through the round tripper when one
// is given. For TLS the trust pool comes from options, or from a newly made manager, and may stay
// null.
template <bool kTls>
DialResult DialWith(const utils::Context& ctx, const http::UrlParts& parts,
                    const std::string& request_url, const DialOptions& options,
                    std::optional<ProxySetting> proxy) {
  std::shared_ptr<const trustpoolmanager::CertPool> pool;
  if constexpr (kTls) {
    std::shared_ptr<trustpoolmanager::TrustPoolManager> manager = options.trust_pool;
    if (!manager) manager = trustpoolmanager::NewTrustPoolManager({}, logging::Logger()).manager;
    if (manager) pool = manager->GetTrustPool();
  }
  HandshakeSender<kTls> sender(parts, std::move(proxy), std::move(pool));
  http::Request req;
  req.method = "GET";
  req.url = request_url;
  auto bounded = utils::WithTimeout(ctx, options.timeout);
  Result<http::Response> resp = options.round_tripper != nullptr
                                    ? options.round_tripper->RoundTripVia(bounded, req, sender)
                                    : sender.Do(bounded, req);
  DialResult out;
  if (!resp.ok()) {
    out.error = resp.error();
    return out;
  }
  out.response = std::move(*resp);
  out.connection = sender.Take();
  // A non-101 answer or a missing connection is an error, but the response is still returned; for
  // example, a 401 keeps its status, headers and body.
  if (out.response->status != 101 || out.connection == nullptr) {
    out.connection.reset();
    out.error = Error("websocket: bad handshake: status " + std::to_string(out.response->status));
  }
  return out;
}

}  // namespace

// Accepts ws/http as plain and wss/https as TLS, and rebuilds the URL in http(s) form for the
// round tripper and the proxy callback. A proxy comes from options.proxy when set. Otherwise it
// comes from the round tripper's proxy URL, with PROXY_AUTH from the environment sent as Basic
// credentials.
DialResult WebsocketDialer::Dial(const utils::Context& ctx, const std::string& url,
                                 const DialOptions& options) {
  DialResult out;
  auto parts = http::ParseUrl(url);
  if (!parts.ok()) {
    out.error = parts.error();
    return out;
  }
  bool tls;
  std::string scheme;
  if (parts->scheme == "wss" || parts->scheme == "https") {
    tls = true;
    scheme = "https";
  } else if (parts->scheme == "ws" || parts->scheme == "http") {
    tls = false;
    scheme = "http";
  } else {
    out.error = Error("websocket: unsupported scheme \"" + parts->scheme + "\"");
    return out;
  }
  std::string request_url = scheme + "://" + parts->authority + parts->path +
                            (parts->query.empty() ? "" : "?" + parts->query);
  std::optional<ProxySetting> proxy;
  if (options.proxy) {
    proxy = options.proxy(request_url);
  } else if (options.round_tripper != nullptr && !options.round_tripper->proxy_url().empty()) {
    ProxySetting p{options.round_tripper->proxy_url(), ""};
    const std::string auth = utils::Env::Get("PROXY_AUTH");
    // The environment value is Base64-encoded as it stands and sent only when non-empty.
    if (!auth.empty()) p.authorization = "Basic " + crypto::Base64Encode(auth);
    proxy = std::move(p);
  }
  if (tls) return DialWith<true>(ctx, *parts, request_url, options, std::move(proxy));
  return DialWith<false>(ctx, *parts, request_url, options, std::move(proxy));
}

}  // namespace vireth::common::websocket
