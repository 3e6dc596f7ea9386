/*
 * Provides two HTTPS loopback servers on cpp-httplib; each writes its identity into a TempDir,
 * binds an ephemeral port, runs the listen loop on a thread and waits until it runs. StreamServer
 * feeds every GET from one shared queue: Send and Finish change the queue or the finished flag
 * under mu and notify cv, while the chunked content provider, which the library calls repeatedly,
 * drains what is queued. FixedServer answers GET and POST with one stored body using a sized
 * thread pool.
 */
#include "tools/transporttest/stream_server.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace vireth::tools::transporttest {

namespace {

// A stop that comes before the listening loop has started is lost, and the
// loop then runs for ever; so the constructors return only once it runs.
void WaitUntilRunning(const httplib::Server& server) {
  // Polls every millisecond for at most 10,000 tries, about ten seconds, and returns even if the
  // loop has not started.
  for (int i = 0; i < 10000 && !server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

struct StreamServer::Impl {
  testhttp::TempDir dir;
  std::unique_ptr<httplib::SSLServer> server;
  std::mutex mu;  // guards pieces, finished and stopping
  std::condition_variable cv;
  // Shared by all responses: each piece goes to whichever open request drains it first.
  std::deque<std::string> pieces;
  bool finished = false;
  bool stopping = false;
};

StreamServer::StreamServer(testhttp::KeyPair identity) : impl_(std::make_unique<Impl>()) {
  const std::string cert = impl_->dir.File("server.pem");
  const std::string key = impl_->dir.File("server.key");
  testhttp::WriteFile(cert, identity.cert_pem);
  testhttp::WriteFile(key, identity.key_pem);
  impl_->server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!impl_->server->is_valid()) {
    std::fprintf(stderr, "transporttest: server setup failed\n");
    std::abort();
  }
  Impl* impl = impl_.get();
  impl_->server->Get(".*", [impl](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_chunked_content_provider(
        "application/octet-stream", [impl](size_t, httplib::DataSink& sink) {
          std::unique_lock<std::mutex> lock(impl->mu);
          // Wake now and then so a stopping server is not held up.
          impl->cv.wait_for(lock, std::chrono::milliseconds(100), [impl] {
            return impl->stopping || impl->finished || !impl->pieces.empty();
          });
          if (impl->stopping) return false;
          while (!impl->pieces.empty()) {
            std::string p = std::move(impl->pieces.front());
            impl->pieces.pop_front();
            // The lock is released around sink.write, which can block on a slow client, so Send
            // and Finish are not held up; a failed write ends the response.
            lock.unlock();
            if (!sink.write(p.data(), p.size())) return false;
            lock.lock();
          }
          // Finish takes effect only once the queue is drained; finished stays set, so a later GET
          // ends as soon as the queue is empty.
          if (impl->finished) sink.done();
          return true;
        });
  });
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "transporttest: bind failed\n");
    std::abort();
  }
  thread_ = std::jthread([impl] { impl->server->listen_after_bind(); });
  WaitUntilRunning(*impl_->server);
}

// stopping is set under mu and cv notified before stop, so a provider waiting in wait_for returns
// false and its response ends; only then is the listen thread joined.
StreamServer::~StreamServer() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server->stop();
  if (thread_.joinable()) thread_.join();
}

std::string StreamServer::BaseUrl() const { return "https://localhost:" + std::to_string(port_); }

void StreamServer::Send(std::string piece) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->pieces.push_back(std::move(piece));
  }
  impl_->cv.notify_all();
}

void StreamServer::Finish() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->finished = true;
  }
  impl_->cv.notify_all();
}

struct FixedServer::Impl {
  testhttp::TempDir dir;
  std::unique_ptr<httplib::SSLServer> server;
  std::string body;
};

FixedServer::FixedServer(testhttp::KeyPair identity, std::string body, size_t threads)
    : impl_(std::make_unique<Impl>()) {
  impl_->body = std::move(body);
  const std::string cert = impl_->dir.File("server.pem");
  const std::string key = impl_->dir.File("server.key");
  testhttp::WriteFile(cert, identity.cert_pem);
  testhttp::WriteFile(key, identity.key_pem);
  impl_->server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!impl_->server->is_valid()) {
    std::fprintf(stderr, "transporttest: server setup failed\n");
    std::abort();
  }
  // Replaces the library's default task queue with a pool of threads workers that serve the
  // connections.
  impl_->server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  impl_->server->set_tcp_nodelay(true);
  // Allows up to 1,000,000 requests per kept-alive connection and 60 seconds of idle time.
  impl_->server->set_keep_alive_max_count(1000000);
  impl_->server->set_keep_alive_timeout(60);
  Impl* impl = impl_.get();
  // Each response receives its own copy of the stored body.
  auto serve = [impl](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(impl->body, "application/json");
  };
  impl_->server->Get(".*", serve);
  impl_->server->Post(".*", serve);
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "transporttest: bind failed\n");
    std::abort();
  }
  thread_ = std::jthread([impl] { impl->server->listen_after_bind(); });
  WaitUntilRunning(*impl_->server);
}

FixedServer::~FixedServer() {
  impl_->server->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FixedServer::BaseUrl() const { return "https://localhost:" + std::to_string(port_); }

}  // namespace vireth::tools::transporttest
