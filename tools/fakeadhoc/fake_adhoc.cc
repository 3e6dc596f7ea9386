/*
 * Implements the fake ad-hoc service. REST requests arrive through testhttp::TestServer, which
 * calls Handle; Handle records each one under mu_ and answers with a queued script or a
 * per-operation default. The websocket side, Ws, runs its own io_context on one thread. Each
 * loopback connection goes through an optional TLS handshake, a plain HTTP read of the upgrade
 * request, the accept, and then a read loop; what it sees goes into sessions under Ws::mu, and cv
 * is notified after each change so WaitFor can wake. Push, CloseAll and DropAll are posted onto
 * that loop thread, so a connection's stream is only used there.
 */
#include "tools/fakeadhoc/fake_adhoc.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/crypto/bytes.h"
#include "tools/fakedataplane/fake_data_plane.h"

namespace vireth::tools::fakeadhoc {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = boost::beast::websocket;
using tcp = net::ip::tcp;
using beast::error_code;
using json = nlohmann::json;

namespace {

// Every reply carries the same fake request-id and etag headers and the JSON content type, even
// when the body is empty, as in the 204 answer.
testhttp::Reply JsonReply(int status, std::string body) {
  testhttp::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "application/json";
  r.headers = {{"vsk-request-id", "fake-request-id"}, {"etag", "fake-etag"}};
  return r;
}

// Drops the query, then the base path if the path starts with it. For example,
// "/20210420/adhoc/results?x=1" becomes "/adhoc/results"; a target without the base path keeps
// everything up to the '?'.
std::string PathOf(const std::string& target) {
  std::string path = target.substr(0, target.find('?'));
  if (path.rfind(kBasePath, 0) == 0) path = path.substr(kBasePath.size());
  return path;
}

}  // namespace

// The websocket endpoint: one loop thread, sessions of plain or TLS streams.
struct FakeAdhoc::Ws {
  // A common interface so plain and TLS connections share the one live list; its calls are made
  // only on the loop thread.
  struct Live {
    virtual ~Live() = default;
    virtual void Send(std::string data, bool text) = 0;
    virtual void CloseWith(int code) = 0;
    virtual void Drop() = 0;
  };

  // One connection. Every pending handler captures a shared_ptr to it, and live holds one once the
  // upgrade is accepted; it is destroyed when neither holds it any more.
  template <bool kTls>
  struct Conn : Live, std::enable_shared_from_this<Conn<kTls>> {
    using Stream = std::conditional_t<kTls, ws::stream<beast::ssl_stream<beast::tcp_stream>>,
                                      ws::stream<beast::tcp_stream>>;
    // In TLS mode the stream borrows the owner's SSL context, so that context must outlive every
    // connection.
    Conn(Ws& owner, tcp::socket s) : owner(owner), stream(Make(owner, std::move(s))) {}

    static Stream Make(Ws& owner, tcp::socket s) {
      if constexpr (kTls) {
        return Stream(std::move(s), *owner.ssl);
      } else {
        return Stream(std::move(s));
      }
    }

    void Start() {
      auto self = this->shared_from_this();
      if constexpr (kTls) {
        // A failed TLS handshake just ends: no session is recorded, and the connection is freed
        // with its last reference.
        stream.next_layer().async_handshake(net::ssl::stream_base::server, [self](error_code ec) {
          if (!ec) self->ReadUpgrade();
        });
      } else {
        ReadUpgrade();
      }
    }

    void ReadUpgrade() {
      auto self = this->shared_from_this();
      // The upgrade is read as plain HTTP on the layer below the websocket, so it can be recorded,
      // checked and possibly refused before async_accept is handed the parsed request.
      bhttp::async_read(stream.next_layer(), buffer, request, [self](error_code ec, size_t) {
        if (!ec) self->OnUpgrade();
      });
    }

    void OnUpgrade() {
      testhttp::RecordedRequest r;
      r.method = std::string(request.method_string());
      r.target = std::string(request.target());
      for (const auto& f : request) {
        r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }
      Session s;
      s.handshake = r;
      if (!owner.public_key_pem.empty()) {
        s.signature_error = fakedataplane::VerifySignature(r, owner.public_key_pem);
        s.signature_ok = s.signature_error.empty();
      }
      // refuse holds the status to answer with; 0 means accept. A refused attempt is still
      // recorded, as a session that is closed from the start.
      int refuse = 0;
      {
        std::lock_guard<std::mutex> lock(owner.mu);
        if (owner.refusals > 0) {
          --owner.refusals;
          refuse = owner.refuse_status;
          s.open = false;
        }
        // The session's slot in sessions. The vector only ever grows, so the index stays valid for
        // later updates made under the lock.
        index = owner.sessions.size();
        owner.sessions.push_back(s);
      }
      owner.cv.notify_all();
      auto self = this->shared_from_this();
      if (refuse != 0) {
        // Version 11 means HTTP/1.1.
        auto res = std::make_shared<bhttp::response<bhttp::string_body>>(
            static_cast<bhttp::status>(refuse), 11);
        res->set(bhttp::field::content_type, "application/json");
        res->body() = R"({"code":"NotAuthenticated","message":"refused"})";
        res->prepare_payload();
        // res is captured so the response outlives the write. Afterwards the socket is shut down,
        // and the connection ends when the handler releases self.
        bhttp::async_write(stream.next_layer(), *res, [self, res](error_code, size_t) {
          error_code ignored;
          beast::get_lowest_layer(self->stream)
              .socket()
              .shutdown(tcp::socket::shutdown_both, ignored);
        });
        return;
      }
      // Only pings are counted; pongs and close frames are ignored. The callback captures this
      // rather than self, because it runs inside reads that already hold a reference.
      stream.control_callback([this](ws::frame_type kind, beast::string_view) {
        if (kind != ws::frame_type::ping) return;
        {
          std::lock_guard<std::mutex> lock(owner.mu);
          ++owner.sessions[index].pings;
        }
        owner.cv.notify_all();
      });
      // The connection joins live only after a successful accept, so Push and CloseAll reach only
      // upgraded sessions. A failed accept marks the session closed with no close code.
      stream.async_accept(request, [self](error_code ec) {
        if (ec) return self->Closed(std::nullopt);
        {
          std::lock_guard<std::mutex> lock(self->owner.mu);
          self->owner.live.push_back(self);
        }
        self->ReadLoop();
      });
    }

    // message is cleared before each read so the buffer holds exactly one message. Each message is
    // appended to the session and the read is re-armed.
    void ReadLoop() {
      auto self = this->shared_from_this();
      message.clear();
      stream.async_read(message, [self](error_code ec, size_t) {
        if (ec) {
          std::optional<int> code;
          // Only a close frame from the client (error closed) yields a code. Other errors, such as
          // a dropped connection, leave client_close_code empty.
          if (ec == ws::error::closed) code = static_cast<int>(self->stream.reason().code);
          return self->Closed(code);
        }
        {
          std::lock_guard<std::mutex> lock(self->owner.mu);
          self->owner.sessions[self->index].messages.push_back(
              beast::buffers_to_string(self->message.data()));
        }
        self->owner.cv.notify_all();
        self->ReadLoop();
      });
    }

    // Marks the session closed and removes the connection from live, so later pushes and closes
    // skip it. erase_if matches by raw pointer, since only this is known here.
    void Closed(std::optional<int> code) {
      {
        std::lock_guard<std::mutex> lock(owner.mu);
        owner.sessions[index].open = false;
        if (code) owner.sessions[index].client_close_code = code;
        std::erase_if(owner.live,
                      [this](const std::shared_ptr<Live>& l) { return l.get() == this; });
      }
      owner.cv.notify_all();
    }

    // Writes are queued so that only one async_write is outstanding on the stream: a write starts
    // here only when the queue was empty. Each completion pops its message and, on success, starts
    // the next one.
    void Send(std::string data, bool text) override {
      queue.emplace_back(std::move(data), text);
      if (queue.size() == 1) WriteNext();
    }
    void WriteNext() {
      auto self = this->shared_from_this();
      // text() sets the frame type for the following write, so each queued message keeps its own
      // text or binary choice.
      stream.text(queue.front().second);
      stream.async_write(net::buffer(queue.front().first), [self](error_code ec, size_t) {
        self->queue.pop_front();
        if (!ec && !self->queue.empty()) self->WriteNext();
      });
    }
    void CloseWith(int code) override {
      auto self = this->shared_from_this();
      // Sends the close frame with the given code and completes when the client's close frame
      // arrives; without an error, that frame's code is recorded.
      stream.async_close(ws::close_reason(static_cast<ws::close_code>(code), "fake closes"),
                         [self](error_code ec) {
                           // The client's answering close frame.
                           std::optional<int> echoed;
                           if (!ec) echoed = static_cast<int>(self->stream.reason().code);
                           self->Closed(echoed);
                         });
    }
    // Shuts down and closes the TCP socket directly, so no close frame is sent; the pending read
    // then fails and Closed runs without a code.
    void Drop() override {
      error_code ignored;
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(stream).socket().close(ignored);
    }

    Ws& owner;
    Stream stream;
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> request;
    beast::flat_buffer message;
    std::deque<std::pair<std::string, bool>> queue;
    size_t index = 0;
  };

  // The acceptor binds loopback port 0 so the system picks a free port, which is read back into
  // port. The first accept is armed before the thread starts running ioc.
  Ws(const Options& options) : public_key_pem(options.public_key_pem), tls(options.tls) {
    if (tls) {
      ssl = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
      ssl->use_certificate_chain(net::buffer(options.identity.cert_pem));
      ssl->use_private_key(net::buffer(options.identity.key_pem), net::ssl::context::pem);
    }
    acceptor.open(tcp::v4());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    Accept();
    thread = std::thread([this] { ioc.run(); });
  }
  // Closing the acceptor and dropping connections is posted to the loop thread, which owns those
  // objects. Resetting the guard lets run() return once idle, stop ends it, and join waits for the
  // thread before live is cleared and its connections are released.
  ~Ws() {
    net::post(ioc, [this] {
      error_code ignored;
      acceptor.close(ignored);
      for (auto& l : live) l->Drop();
    });
    guard.reset();
    ioc.stop();
    thread.join();
    live.clear();
  }

  // Each accepted socket gets a Conn of the configured kind, and accepting is re-armed. An error
  // ends the accept chain, as happens when the destructor closes the acceptor.
  void Accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket s) {
      if (ec) return;
      if (tls) {
        std::make_shared<Conn<true>>(*this, std::move(s))->Start();
      } else {
        std::make_shared<Conn<false>>(*this, std::move(s))->Start();
      }
      Accept();
    });
  }

  // f runs on the loop thread over a copy of live taken under mu. The copy keeps every connection
  // alive while f runs, and Closed may erase from live without disturbing the loop.
  template <typename F>
  void ForLive(F f) {
    net::post(ioc, [this, f] {
      std::vector<std::shared_ptr<Live>> now;
      {
        std::lock_guard<std::mutex> lock(mu);
        now = live;
      }
      for (auto& l : now) f(*l);
    });
  }

  const std::string public_key_pem;
  const bool tls;
  std::unique_ptr<net::ssl::context> ssl;
  // The concurrency hint is 1 because a single thread runs the context. The work guard keeps run()
  // from returning while there is no pending work.
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> guard{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  int port = 0;
  mutable std::mutex mu;  // guards sessions, live, refusals, refuse_status
  mutable std::condition_variable cv;
  std::vector<Session> sessions;
  std::vector<std::shared_ptr<Live>> live;
  int refusals = 0;
  int refuse_status = 401;
  std::thread thread;
};

// options_ is declared before server_ and ws_, so it is initialised before they read it. ws_ is
// declared last, so it is destroyed first.
FakeAdhoc::FakeAdhoc(Options options)
    : options_(std::move(options)),
      server_(testhttp::ServerOptions{options_.tls, options_.identity, ""},
              [this](const testhttp::RecordedRequest& r) { return Handle(r); }),
      ws_(std::make_unique<Ws>(options_)) {}

FakeAdhoc::~FakeAdhoc() = default;

std::string FakeAdhoc::Endpoint() const {
  return (options_.tls ? "localhost:" : "127.0.0.1:") + std::to_string(server_.port());
}

std::string FakeAdhoc::WebsocketEndpoint() const {
  return (options_.tls ? "localhost:" : "127.0.0.1:") + std::to_string(ws_->port);
}

void FakeAdhoc::Script(const std::string& path, testhttp::Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_[path].push_back(std::move(reply));
}

std::vector<Received> FakeAdhoc::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

// A scripted reply wins over the signature check, so a script is returned even for a badly signed
// request. The signature check and body decoding run outside the lock.
testhttp::Reply FakeAdhoc::Handle(const testhttp::RecordedRequest& req) {
  Received rec;
  rec.request = req;
  if (!options_.public_key_pem.empty()) {
    rec.signature_error = fakedataplane::VerifySignature(req, options_.public_key_pem);
    rec.signature_ok = rec.signature_error.empty();
  }
  const std::string path = PathOf(req.target);
  // Decoding runs only for POST /adhoc/results with a non-empty string field. Invalid JSON, or
  // Base64 that fails to decode, leaves decoded empty.
  if (path == "/adhoc/results" && req.method == "POST") {
    try {
      json body = json::parse(req.body);
      if (body.is_object() && body.contains("compressedAdhocData") &&
          body["compressedAdhocData"].is_string() &&
          !body["compressedAdhocData"].get<std::string>().empty()) {
        auto raw = common::crypto::Base64Decode(body["compressedAdhocData"].get<std::string>());
        if (raw.ok()) rec.decoded = fakedataplane::Gunzip(*raw);
      }
    } catch (const json::exception&) {
    }
  }
  std::optional<testhttp::Reply> scripted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    received_.push_back(rec);
    auto it = scripts_.find(path);
    if (it != scripts_.end() && !it->second.empty()) {
      scripted = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  if (scripted) return *scripted;
  // A 401 for a bad signature is given only when a key is configured and no script matched.
  if (!options_.public_key_pem.empty() && !rec.signature_ok) {
    return JsonReply(401, R"({"code":"NotAuthenticated","message":"bad signature"})");
  }
  if (path == "/healthcheck") return JsonReply(200, R"({"isHealthy":true})");
  if (path == "/adhoc/queries") return JsonReply(200, R"({"items":[]})");
  // A DELETE to any path without a script of its own gets 204 with an empty body.
  if (req.method == "DELETE") return JsonReply(204, "");
  return JsonReply(200, "{}");
}

// Replaces both the count and the status rather than adding to them; it applies to the next
// upgrade requests read.
void FakeAdhoc::RefuseHandshakes(int n, int status) {
  std::lock_guard<std::mutex> lock(ws_->mu);
  ws_->refusals = n;
  ws_->refuse_status = status;
}

std::vector<Session> FakeAdhoc::Sessions() const {
  std::lock_guard<std::mutex> lock(ws_->mu);
  return ws_->sessions;
}

// The predicate is checked at once and again after each notify; the result is false only if it
// still fails when the timeout expires.
bool FakeAdhoc::WaitFor(const std::function<bool(const std::vector<Session>&)>& pred,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(ws_->mu);
  return ws_->cv.wait_for(lock, timeout, [&] { return pred(ws_->sessions); });
}

// Returns before anything is sent, since the send is posted to the loop thread; data is copied
// into the posted function.
void FakeAdhoc::Push(const std::string& data, bool text) {
  ws_->ForLive([data, text](Ws::Live& l) { l.Send(data, text); });
}

void FakeAdhoc::CloseAll(int code) {
  ws_->ForLive([code](Ws::Live& l) { l.CloseWith(code); });
}

void FakeAdhoc::DropAll() {
  ws_->ForLive([](Ws::Live& l) { l.Drop(); });
}

}  // namespace vireth::tools::fakeadhoc
