/*
 * Implements the round tripper. Do and RoundTripVia loop over attempts, each built by RunAttempt:
 * it adds headers, signs, sends through Send, and turns a status outside the success set into a
 * RoundTripError, inside the circuit breaker when one is set. Send wraps the request body and the
 * body sink so that each byte moved resets a SilenceWatch; the watch cancels a child context when
 * the server stays quiet past the response time-out. The policy's CheckRetry and Backoff decide
 * whether to go again and how long to wait. PoolClient, the default sender, keeps one libcurl
 * client per proxy URL and rebuilds it when the trust pool's PEM changes.
 */
#include "common/io/round_tripper.h"

#include <atomic>
#include <map>

#include "common/crypto/bytes.h"
#include "common/io/circuitbreaker/circuit_breaker.h"
#include "common/io/ioerror/round_trip_error.h"
#include "common/io/proxy.h"
#include "common/io/request_id.h"
#include "common/io/signable_request.h"
#include "common/utils/env.h"
#include "common/utils/format.h"

namespace vireth::common::io {

namespace {

using logging::Int;
using logging::String;
using utils::Error;
using utils::Result;

constexpr const char* kStruct = "RoundTripper";

// Any other status, including 203 and every 3xx, becomes a RoundTripError for the retry test to
// judge.
bool IsSuccessStatus(int s) { return s == 101 || s == 200 || s == 201 || s == 202 || s == 204; }

// Requests with these methods get Content-Type and Content-Length set during signing.
bool IsBodyMethod(const std::string& m) { return m == "PUT" || m == "POST" || m == "PATCH"; }

http::ClientOptions TransportSettings() {
  http::ClientOptions o;
  // libcurl's connect time-out covers the TCP connect and the TLS handshake.
  o.connect_timeout = std::chrono::seconds(30);
  o.tcp_keepalive = std::chrono::seconds(30);
  o.max_idle_connections = 100;
  o.idle_timeout = std::chrono::seconds(90);
  o.expect_continue_timeout = std::chrono::seconds(3);
  // No cap on the whole exchange: the round tripper's response time-out ends
  // a silent or stalled server, and a long body that keeps coming completes.
  o.default_timeout = std::chrono::hours(24 * 365);
  return o;
}

// A request body that tells the response time-out that the upload moves.
class ProgressBody final : public http::Body {
 public:
  ProgressBody(std::shared_ptr<http::Body> inner, std::function<void()> moved)
      : inner_(std::move(inner)), moved_(std::move(moved)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    auto r = inner_->Read(buf, n);
    // Only successful, non-empty reads count as progress; a 0-byte read is the end of the body.
    if (r.ok() && *r > 0) moved_();
    return r;
  }
  std::optional<int64_t> Length() const override { return inner_->Length(); }
  bool Rewindable() const override { return inner_->Rewindable(); }
  utils::Status Rewind() override { return inner_->Rewind(); }

 private:
  std::shared_ptr<http::Body> inner_;
  std::function<void()> moved_;
};

// Ends an attempt whose server stays silent for longer than the limit. The
// time of the last byte moved is kept; the timer, when it fires early because
// bytes kept coming, is armed again for the rest of the period.
class SilenceWatch : public std::enable_shared_from_this<SilenceWatch> {
 public:
  SilenceWatch(utils::Clock& clock, Duration limit, utils::CancelableContext ctx)
      : clock_(clock), limit_(limit), ctx_(std::move(ctx)) {
    // The watch starts as if a byte had just moved, so the first quiet period counts from
    // construction.
    last_.store(clock_.SteadyNow().time_since_epoch().count());
  }
  void Start() { ArmLocked(limit_); }
  void Moved() { last_.store(clock_.SteadyNow().time_since_epoch().count()); }
  bool fired() const { return fired_.load(); }
  void Stop() {
    std::vector<std::unique_ptr<utils::Timer>> timers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
      timers.swap(timers_);
    }
    // Timers are stopped outside the lock because a firing Check takes mu_. stopped_ makes a Check
    // that is already running return without cancelling.
    for (auto& t : timers) t->Stop();
  }

 private:
  void ArmLocked(Duration d) {
    // Each timer holds only a weak reference, so a timer that fires after the watch is gone does
    // nothing.
    std::weak_ptr<SilenceWatch> self = weak_from_this();
    timers_.push_back(clock_.AfterFunc(d, [self] {
      if (auto s = self.lock()) s->Check();
    }));
  }
  void Check() {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    // For example, with a 120 s limit and the last byte 100 s ago, quiet is 100 s, so a new timer
    // is armed for the remaining 20 s.
    const Duration quiet = clock_.SteadyNow().time_since_epoch() - Duration(last_.load());
    if (quiet >= limit_) {
      fired_.store(true);
      // Cancelling the child context ends the transport's Do. fired_ lets Send tell this apart
      // from the caller's own cancellation.
      ctx_.Cancel();
      return;
    }
    ArmLocked(limit_ - quiet);
  }

  utils::Clock& clock_;
  const Duration limit_;
  utils::CancelableContext ctx_;
  std::atomic<int64_t> last_{0};
  std::atomic<bool> fired_{false};
  std::mutex mu_;  // guards stopped_ and timers_
  bool stopped_ = false;
  std::vector<std::unique_ptr<utils::Timer>> timers_;
};

}  // namespace

// The built-in sender: the libcurl client, with the trust pool's roots and the
// proxy settings. A client is kept per proxy (one, except on substrate hosts)
// and made again when the trust pool's content changed, so connections opened
// after a reload verify against the new roots.
class RoundTripper::PoolClient final : public http::Transport {
 public:
  explicit PoolClient(http::ClientOptions base) : base_(std::move(base)) {}

  void SetTls(std::optional<http::TlsConfig> tls,
              std::shared_ptr<trustpoolmanager::TrustPoolManager> manager) {
    std::lock_guard<std::mutex> lock(mu_);
    base_.tls = tls.value_or(http::TlsConfig{});
    manager_ = std::move(manager);
    // Clearing clients_ makes the next request build a client with the new TLS settings and
    // manager.
    clients_.clear();
  }
  void SetProxy(bool per_request, std::string fixed, std::string authorization,
                logging::Logger logger) {
    std::lock_guard<std::mutex> lock(mu_);
    // per_request picks the proxy from the environment on each request; otherwise fixed serves all
    // requests, and empty means no proxy.
    per_request_ = per_request;
    fixed_ = std::move(fixed);
    base_.proxy.authorization = std::move(authorization);
    logger_ = std::move(logger);
    clients_.clear();
  }

  Result<http::Response> Do(const utils::Context& ctx, http::Request& req) override {
    std::string proxy;
    bool per_request;
    std::string fixed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      per_request = per_request_;
      fixed = fixed_;
    }
    if (per_request) {
      // No proxy in the environment gives the empty key, whose client has no proxy URL.
      proxy = AlwaysProxyFromEnvironment(req.url).value_or("");
    } else if (!fixed.empty()) {
      proxy = fixed;
      logger_.Info("using proxy url", {String("proxy_url", RedactUserInfo(proxy))});
    }
    return ClientFor(proxy)->Do(ctx, req);
  }

 private:
  // Pools match when they are the same object or hold the same PEM text, so a reload with
  // unchanged content keeps the client and its open connections.
  static bool SamePool(const std::shared_ptr<const trustpoolmanager::CertPool>& a,
                       const std::shared_ptr<const trustpoolmanager::CertPool>& b) {
    if (a == b) return true;
    if (a == nullptr || b == nullptr) return false;
    return a->pem() == b->pem();
  }

  std::shared_ptr<http::Client> ClientFor(const std::string& proxy) {
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<const trustpoolmanager::CertPool> pool =
        manager_ ? manager_->GetTrustPool() : nullptr;
    // operator[] inserts an empty Entry for a new proxy, and its null client forces a build.
    Entry& e = clients_[proxy];
    if (e.client == nullptr || !SamePool(e.pool, pool)) {
      http::ClientOptions o = base_;
      // Without a manager, the CA setting from base_ is kept.
      if (manager_) o.tls.ca_pem = pool ? pool->pem() : std::string();
      o.proxy.url = proxy;
      e.client = std::make_shared<http::Client>(std::move(o));
    }
    // The current pool is stored even when unchanged, so the next check can succeed on pointer
    // equality.
    e.pool = std::move(pool);
    return e.client;
  }

  struct Entry {
    std::shared_ptr<const trustpoolmanager::CertPool> pool;
    std::shared_ptr<http::Client> client;
  };
  std::mutex mu_;  // guards everything below
  http::ClientOptions base_;
  std::shared_ptr<trustpoolmanager::TrustPoolManager> manager_;
  bool per_request_ = false;
  std::string fixed_;
  logging::Logger logger_;
  std::map<std::string, Entry> clients_;
};

struct RoundTripper::Attempt {
  std::optional<http::Response> resp;
  std::optional<Error> err;
};

RoundTripper::RoundTripper()
    : clock_(&utils::Clock::System()),
      retry_policy_(NewDefaultRetryPolicy()),
      pool_client_(std::make_shared<PoolClient>(TransportSettings())),
      transport_(pool_client_) {}

std::shared_ptr<RoundTripper> RoundTripper::NewRoundTripper() {
  std::shared_ptr<RoundTripper> rt(new RoundTripper());
  // Runs with no root directories and the default logger, since no builder has run yet.
  rt->WithTlsConfig(std::nullopt);
  return rt;
}

std::shared_ptr<RoundTripper> RoundTripper::DefaultRoundTripper() {
  auto rt = NewRoundTripper();
  auto p = NewDefaultRetryPolicy();
  // With zero retries, remain is 0 after the first attempt, so RoundTripVia never waits or tries
  // again.
  p->RetryMax = 0;
  rt->retry_policy_ = std::move(p);
  return rt;
}

RoundTripper& RoundTripper::WithRootCertDirectories(
    const std::optional<std::vector<std::string>>& dirs) {
  if (dirs) root_cert_directories_ = *dirs;
  return *this;
}

RoundTripper& RoundTripper::WithRequestSigning(std::shared_ptr<const Signer> signer) {
  if (signer) {
    std::lock_guard<std::mutex> lock(mutex_);
    signer_ = std::move(signer);
  }
  return *this;
}

RoundTripper& RoundTripper::WithCircuitBreaker(std::shared_ptr<Breaker> breaker) {
  if (breaker) circuit_breaker_ = std::move(breaker);
  return *this;
}

RoundTripper& RoundTripper::WithRetryPolicy(std::shared_ptr<const RetryPolicy> policy) {
  if (policy) retry_policy_ = std::move(policy);
  return *this;
}

RoundTripper& RoundTripper::WithPersistentHeader(std::shared_ptr<const http::Headers> headers) {
  if (headers) {
    std::lock_guard<std::mutex> lock(mutex_);
    persist_header_ = std::move(headers);
  }
  return *this;
}

RoundTripper& RoundTripper::WithLogger(std::optional<logging::Logger> logger) {
  logger_ = logger.value_or(logging::Logger());
  return *this;
}

RoundTripper& RoundTripper::WithTlsConfig(std::optional<http::TlsConfig> tls) {
  // Uses the directories and logger set so far, so WithRootCertDirectories and WithLogger must
  // come first to apply here. made.manager is handed on in both outcomes.
  auto made = trustpoolmanager::NewTrustPoolManager(root_cert_directories_, logger_);
  if (made.error) {
    logger_.Error(
        "failed to create trust pool manager, all round trips will run without reloading root "
        "certs dynamically",
        {logging::Err(*made.error), logging::Strings("trust_pool_dir", root_cert_directories_)});
  } else {
    logger_.Info("TrustPoolManager initialized successfully");
  }
  pool_client_->SetTls(std::move(tls), made.manager);
  return *this;
}

RoundTripper& RoundTripper::WithTrustPoolManager(
    std::shared_ptr<trustpoolmanager::TrustPoolManager> manager) {
  pool_client_->SetTls(std::nullopt, std::move(manager));
  return *this;
}

RoundTripper& RoundTripper::WithProxy(bool is_substrate) {
  std::string text = utils::Env::Get("HTTPS_PROXY");
  // HTTPS_PROXY wins; with neither variable set, nothing changes.
  if (text.empty()) text = utils::Env::Get("HTTP_PROXY");
  if (text.empty()) return *this;
  text = NormalizeProxyUrl(text);
  auto url = http::ParseUrl(text);
  // A proxy that does not parse, is not http or https, or has no host is logged with its user info
  // removed, and then ignored.
  if (!url.ok() || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    logger_.Error("invalid proxy url",
                  {String("proxy_url", RedactUserInfo(text)),
                   logging::Err(url.ok() ? Error("not an absolute proxy URL") : url.error())});
    return *this;
  }
  proxy_url_ = text;
  std::string authorization;
  const std::string auth = utils::Env::Get("PROXY_AUTH");
  // PROXY_AUTH becomes Basic credentials held by the sender, not added to request headers.
  if (!auth.empty()) authorization = "Basic " + crypto::Base64Encode(auth);
  // On substrate hosts no fixed proxy is stored; PoolClient reads the environment on each request
  // instead.
  pool_client_->SetProxy(is_substrate, is_substrate ? std::string() : text,
                         std::move(authorization), logger_);
  return *this;
}

RoundTripper& RoundTripper::WithClock(utils::Clock& clock) {
  clock_ = &clock;
  return *this;
}

RoundTripper& RoundTripper::WithResponseTimeout(Duration timeout) {
  // For example, zero or a negative duration gives 120 s.
  response_timeout_ = timeout.count() > 0 ? timeout : Duration(kDefaultResponseTimeout);
  return *this;
}

RoundTripper& RoundTripper::WithTransport(std::shared_ptr<http::Transport> transport) {
  // pool_client_ is still held, so later TLS or proxy builders configure it even though it no
  // longer sends.
  if (transport) transport_ = std::move(transport);
  return *this;
}

void RoundTripper::SetRequestSigner(std::shared_ptr<const Signer> signer) {
  if (!signer) return;
  std::lock_guard<std::mutex> lock(mutex_);
  signer_ = std::move(signer);
}

void RoundTripper::SetHeader(std::shared_ptr<const http::Headers> headers) {
  std::lock_guard<std::mutex> lock(mutex_);
  persist_header_ = std::move(headers);
}

void RoundTripper::AddHeaders(http::Request& req) {
  // Any existing request-id header, in any case, is replaced by the id from FromRequest.
  const std::string id = FromRequest(req).String();
  req.headers.Remove(kRequestIdHeader);  // every capitalisation
  req.headers.Set(kRequestIdHeader, id);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (persist_header_) {
      // done records names already cleared, so the first persistent value of a name replaces the
      // request's values and later values of that name are added. For example, two X-A entries
      // leave both.
      std::vector<std::string> done;
      for (const auto& [name, value] : persist_header_->entries()) {
        bool seen = false;
        for (const auto& d : done) seen = seen || http::EqualsIgnoreCase(d, name);
        if (!seen) {
          req.headers.Remove(name);
          done.push_back(name);
        }
        req.headers.Add(name, value);
      }
    }
  }
  // Proxy credentials are a setting of the sender, which gives them to the
  // proxy alone (on the CONNECT request, or on a plain-HTTP request to it).
  if (logger_.Enabled(logging::Level::kDebug)) {
    // Authorization headers stay out of the log, and a header whose name matches an existing field
    // key, such as "url", is skipped.
    std::vector<logging::Field> fields = {String("struct", kStruct), String("method", req.method),
                                          String("url", req.url)};
    for (const auto& [name, value] : req.headers.entries()) {
      if (http::EqualsIgnoreCase(name, "Authorization") ||
          http::EqualsIgnoreCase(name, "Proxy-Authorization")) {
        continue;
      }
      bool seen = false;
      for (const auto& f : fields) seen = seen || f.key == name;
      if (!seen) fields.push_back(String(name, value));
    }
    logger_.Debug("adding headers to request", std::move(fields));
  }
}

std::optional<Error> RoundTripper::SignRequest(http::Request& req) {
  // Date is set before signing, so the signature covers the clock's current time on every attempt.
  req.headers.Set("Date", utils::FormatHTTPDate(clock_->Now()));
  SignableHttpRequest view(req);
  if (IsBodyMethod(req.method)) {
    int64_t length = 0;
    if (req.body != nullptr) {
      // A body of unknown length is drained so its length becomes known; with no body the length
      // is 0.
      if (!req.body->Length()) {
        auto drained = view.DrainBody();
        if (!drained.ok()) return drained.error();
      }
      length = req.body->Length().value_or(0);
    }
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Content-Length", std::to_string(length));
  }
  // Signing is serialised under mutex_. Without a signer the request goes out unsigned with no
  // error.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!signer_) return std::nullopt;
  if (auto st = signer_->Sign(view); !st.ok()) return st.error();
  return std::nullopt;
}

RoundTripper::Attempt RoundTripper::Send(const utils::Context& ctx, http::Request& req,
                                         http::Transport& sender) {
  // The child context lets the watch cancel this attempt alone, leaving ctx usable for later
  // attempts.
  auto child = utils::WithCancel(ctx);
  auto watch = std::make_shared<SilenceWatch>(*clock_, response_timeout_, child);
  std::function<bool(std::string_view)> caller_sink = req.on_body;
  std::shared_ptr<http::Body> caller_body = req.body;
  std::string collected;
  // The sink captures locals by reference, so it is swapped back before Send returns. With no
  // caller sink, the body is gathered into collected.
  req.on_body = [&](std::string_view chunk) {
    watch->Moved();
    if (caller_sink) return caller_sink(chunk);
    collected.append(chunk);
    return true;
  };
  if (caller_body) req.body = std::make_shared<ProgressBody>(caller_body, [&] { watch->Moved(); });
  watch->Start();
  Result<http::Response> r = sender.Do(child.ctx(), req);
  watch->Stop();
  // Restoring the caller's sink and body keeps the next attempt from wrapping the wrappers.
  req.on_body = std::move(caller_sink);
  req.body = std::move(caller_body);

  Attempt a;
  if (!r.ok()) {
    // A fired watch with a live caller context means the silence limit ended the attempt. It is
    // reported as a timeout TransportError with the transport's error as cause; if ctx itself
    // ended, the plain error is returned.
    if (watch->fired() && !ctx.Done()) {
      a.err = Error::WithPayloadAndCause(
          "http: " + req.method + " " + req.url + ": timeout awaiting response: no data for " +
              utils::FormatDuration(response_timeout_),
          http::TransportError{http::TransportError::Kind::kTimeout, 0}, r.error());
    } else {
      a.err = r.error();
    }
    return a;
  }
  a.resp = std::move(*r);
  // A gathered body becomes the response body; with a caller sink the data has already gone there.
  if (!req.on_body) a.resp->body = std::move(collected);
  return a;
}

RoundTripper::Attempt RoundTripper::RunAttempt(const utils::Context& ctx, http::Request& req,
                                               http::Transport& sender, int attempt) {
  (void)attempt;
  // Headers and signature are redone for each attempt, so Date and the signature are fresh on a
  // retry.
  auto once = [&]() -> Attempt {
    AddHeaders(req);
    if (auto err = SignRequest(req)) {
      Attempt a;
      // DefaultRetryPolicy looks for this prefix to read the token call's status.
      a.err = Error::WithCause("failed to sign the request: " + err->Text(), *err);
      return a;
    }
    Attempt a = Send(ctx, req, sender);
    if (a.resp && !IsSuccessStatus(a.resp->status)) {
      // has_body is true when the body was gathered here, that is, when there was no caller sink.
      a.err = ioerror::MakeError(
          ioerror::NewRoundTripError(req.method, *a.resp, /*has_body=*/!req.on_body));
    }
    return a;
  };
  if (!circuit_breaker_) return once();

  Attempt a;
  bool ran = false;
  // The breaker records a failure whenever once returns an error, including a RoundTripError for a
  // non-success status.
  std::optional<Error> err = circuit_breaker_->Execute([&] {
    ran = true;
    a = once();
    return a.err;
  });
  if (logger_.Enabled(logging::Level::kDebug)) {
    const auto c = circuit_breaker_->counts();
    logger_.Debug(
        "circuit breaker info",
        {String("service_name", circuit_breaker_->name()),
         logging::Json("counts",
                       "{\"Requests\":" + std::to_string(c.requests) +
                           ",\"TotalSuccesses\":" + std::to_string(c.total_successes) +
                           ",\"TotalFailures\":" + std::to_string(c.total_failures) +
                           ",\"ConsecutiveSuccesses\":" + std::to_string(c.consecutive_successes) +
                           ",\"ConsecutiveFailures\":" + std::to_string(c.consecutive_failures) +
                           "}"),
         String("state", common::circuitbreaker::StateName(circuit_breaker_->state()))});
  }
  // ran false means the breaker refused the call. Only then is its error replaced by a message
  // naming the service, with the breaker error kept as cause.
  if (!ran && err && circuitbreaker::IsCircuitBreakerError(&*err)) {
    a.resp.reset();
    a.err = Error::WithCause(
        "failed to execute the HTTP request, the circuit breaker was opened because the call to "
        "the " +
            circuit_breaker_->name() + " service failed too many times recently",
        *err);
  }
  return a;
}

std::vector<logging::Field> RoundTripper::AttemptFields(const http::Request& req, const Attempt& a,
                                                        int attempt) const {
  std::vector<logging::Field> f = {String("struct", kStruct)};
  if (a.err) f.push_back(logging::Err(*a.err));
  f.push_back(Int("status_code", a.resp ? a.resp->status : 0));
  f.push_back(String("url", req.url));
  f.push_back(Int("attempt", attempt));
  f.push_back(String(kRequestIdHeader, req.headers.Get(kRequestIdHeader)));
  f.push_back(String("Content-Length", req.headers.Get("Content-Length")));
  return f;
}

Result<http::Response> RoundTripper::Do(const utils::Context& ctx, http::Request& req) {
  return RoundTripVia(ctx, req, *transport_);
}

Result<http::Response> RoundTripper::RoundTripVia(const utils::Context& ctx, http::Request& req,
                                                  http::Transport& sender) {
  const RetryPolicy& policy = *retry_policy_;
  Attempt a;
  RetryDecision d;
  int attempt = 1;
  for (;; ++attempt) {
    // A body that cannot be rewound for a second or later attempt ends the call with that error.
    if (req.body != nullptr && attempt > 1) {
      // Each attempt sends the body from its start.
      if (auto st = req.body->Rewind(); !st.ok()) {
        logger_.Error("failed to get http request body",
                      {String("struct", kStruct), logging::Err(st.error())});
        return st.error();
      }
    }
    a = RunAttempt(ctx, req, sender, attempt);
    if (a.err) {
      logger_.Error("failed to execute http request", AttemptFields(req, a, attempt));
    }
    d = policy.CheckRetry(ctx, a.resp ? &*a.resp : nullptr, a.err ? &*a.err : nullptr);
    if (d.error) {
      auto f = AttemptFields(req, a, attempt);
      f.push_back(logging::NamedErr("error", *d.error));
      logger_.Error("failed to check if http request retry is needed", std::move(f));
    }
    if (!d.retry) {
      if (logger_.Enabled(logging::Level::kDebug)) {
        std::vector<logging::Field> f = {String("struct", kStruct)};
        if (a.err) f.push_back(logging::Err(*a.err));
        f.push_back(Int("status_code", a.resp ? a.resp->status : 0));
        f.push_back(String("url", req.url));
        f.push_back(Int("attempt", attempt));
        f.push_back(String(kRequestIdHeader, req.headers.Get(kRequestIdHeader)));
        logger_.Debug("skipped retry since it either succeeds or is not-retryable", std::move(f));
      }
      break;
    }
    // attempt counts from 1, so with RetryMax 1, remain is 1 after the first attempt and 0 after
    // the second.
    const int64_t remain = policy.RetryMax - (attempt - 1);
    if (remain < 1) break;
    // Backoff gets the number of attempts before the failed one, 0 the first time, so the first
    // wait is RetryWaitMin when no Retry-After applies.
    const Duration wait = policy.Backoff(policy.RetryWaitMin, policy.RetryWaitMax, attempt - 1,
                                         a.resp ? &*a.resp : nullptr);
    if (logger_.Enabled(logging::Level::kDebug)) {
      logger_.Debug("retrying http request",
                    {String("struct", kStruct), String("method", req.method),
                     String("url", req.url), Int("status_code", a.resp ? a.resp->status : 0),
                     logging::Dur("retry_after", wait), Int("retry_remain", remain),
                     String("KELVRA_SDK_AUTH_CLIENT_REGION_URL",
                            utils::Env::Get("KELVRA_SDK_AUTH_CLIENT_REGION_URL"))});
    }
    // Sleep returns false when ctx ends, and then the context's error is returned. A zero or
    // negative wait retries at once.
    if (wait.count() > 0 && !clock_->Sleep(ctx, wait)) return *ctx.Err();
  }

  auto fail = [&](const Error& cause) -> Result<http::Response> {
    return Error::WithCause(
        "giving up after " + std::to_string(attempt) + " attempt(s): " + cause.Text(), cause);
  };
  // A policy error, such as an ended context or the 5xx wrapper, becomes the cause, for example
  // "giving up after 2 attempt(s): unexpected HTTP status ...".
  if (d.error) return fail(*d.error);
  if (d.retry && a.err) return fail(*a.err);
  // The answer itself is returned when there is no error or the error only records its status, so
  // callers can read, for example, a 404's body.
  if (a.resp && (!a.err || ioerror::AsRoundTripError(*a.err) != nullptr)) {
    return std::move(*a.resp);
  }
  if (a.err) return fail(*a.err);
  // Reached only when the attempt produced neither a response nor an error.
  return Error("no round tripper is provided");
}

}  // namespace vireth::common::io
