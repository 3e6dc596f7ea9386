/*
 * Implements the client's send path. Call adds a 401 loop for refreshable identities, and
 * CallWithDetails completes the request with PrepareRequest, runs the interceptor, validates
 * headers and signs it, then runs HttpDo directly or inside the configured breaker. HttpDo buffers
 * small bodies so they can be dumped and resent, and CheckForSuccessfulResponse logs the exchange
 * and turns 4xx and 5xx answers into service errors. Process-wide state lives in function-local
 * statics: the global retry policy under HooksMu, the certificate refresh interval and a client
 * counter for seeding retries. The rest are builders, environment switches and the path joining
 * rule.
 */
#include "cloudsdk/common/client/base_client.h"

#include <cctype>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "cloudsdk/common/binding.h"
#include "cloudsdk/common/errors.h"
#include "cloudsdk/common/tls/tls_config.h"
#include "common/utils/env.h"
#include "common/utils/format.h"

namespace vireth::cloudsdk::common::client {

namespace cb = circuitbreaker;
namespace core = vireth::common::circuitbreaker;
using utils::Error;

namespace {

// Bodies longer than this many bytes are neither copied for the dumps nor written to the log.
constexpr int64_t kMaxBodyLenForDebug = 1024000;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// These statics are built on first use, so their construction does not depend on the order of
// static initialisation across files.
std::mutex& HooksMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<const retry::RetryPolicy>& GlobalRetry() {
  static std::shared_ptr<const retry::RetryPolicy> p;  // guarded by HooksMu()
  return p;
}
std::atomic<int>& GlobalRefreshInterval() {
  // -1 marks the global refresh interval as unset; any value of 0 or more overrides the
  // environment in GetCustomCertRefreshInterval.
  static std::atomic<int> v{-1};
  return v;
}
std::atomic<int64_t>& ClientCounter() {
  // Counts built clients; NewBaseClient adds it to the current time to seed the retry generator.
  static std::atomic<int64_t> n{0};
  return n;
}

// The client's own SDK logger, else the process-wide one.
SdkLogger* LogOf(const std::shared_ptr<SdkLogger>& log) {
  return log ? log.get() : GetSdkLogger().get();
}
// A level is written only when the logger's own level is at least that level, so higher logger
// levels write more; a null logger writes nothing.
bool Enabled(const SdkLogger* log, int level) { return log != nullptr && log->LogLevel() >= level; }
void Write(SdkLogger* log, int level, const std::string& text) {
  if (Enabled(log, level)) (void)log->Log(level, text);
}

// Credential headers (Authorization, vsk-obo-token, Proxy-Authorization, ...)
// of a message, whose values the dumps mask.
std::vector<std::string> SecretHeaders(const http::Headers& headers) {
  // Collects each header name IsSecretName accepts, repeats included, for the dump helpers to
  // mask.
  std::vector<std::string> out;
  for (const auto& [k, v] : headers.entries()) {
    if (IsSecretName(k)) out.push_back(k);
  }
  return out;
}

bool HexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Every '%' must be followed by two hex digits: for "/objects/%zz" the error quotes "%zz", and a
// '%' too near the end, as in "/a%2", is quoted with whatever remains.
utils::Status CheckEscapes(const std::string& path) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    if (i + 2 >= path.size() + 0 || !HexDigit(path[i + 1]) || !HexDigit(path[i + 2])) {
      std::string bad = path.substr(i, 3);
      return Error("invalid URL escape " + utils::Quote(bad));
    }
  }
  return utils::Ok();
}

// Bodies are logged with their secret members masked; an empty body stays empty.
std::string DumpBody(const std::string& body) {
  return body.empty() ? body : MaskJsonSecrets(body);
}

// Writes the request line and headers at level writer, and the body too when body_level is
// non-zero and the logger's level reaches it; body_copy is absent when the body was too big to
// copy.
void LogRequest(SdkLogger* log, int writer, const http::Request& req,
                const std::optional<std::string>& body_copy, int body_level) {
  if (!Enabled(log, writer)) return;
  std::string out;
  // A body of undeclared length reads as -1, so it never counts as too big here; no body counts as
  // 0.
  const int64_t len = req.body ? req.body->Length().value_or(-1) : 0;
  bool with_body = body_level != 0 && log->LogLevel() >= body_level;
  if (len > kMaxBodyLenForDebug) {
    out += "not dumping body too big\n";
    with_body = false;
  }
  out += "Dump Request " + http::DumpRequestHead(req, SecretHeaders(req.headers));
  if (with_body && body_copy) out += DumpBody(*body_copy);
  (void)log->Log(writer, out);
}

void LogResponse(SdkLogger* log, int writer, const http::Response& resp, int body_level) {
  if (!Enabled(log, writer)) return;
  std::string out;
  bool with_body = body_level != 0 && log->LogLevel() >= body_level;
  // The response body is already collected, so its actual size decides the too-big case.
  if (static_cast<int64_t>(resp.body.size()) > kMaxBodyLenForDebug) {
    out += "not dumping body too big\n";
    with_body = false;
  }
  out += "Dump Response " + http::DumpResponseHead(resp, SecretHeaders(resp.headers));
  if (with_body) out += DumpBody(resp.body);
  (void)log->Log(writer, out);
}

// Completes req in place; run again on a request that already holds a full URL, it recovers that
// URL's path and query, so calling twice yields the same target.
utils::Status PrepareRequest(const BaseClient& c, http::Request& req) {
  if (c.user_agent.empty()) return Error("user agent can not be blank");
  req.headers.Set("User-Agent", c.user_agent);
  // The Date comes from the client's clock, so a fake clock fixes it.
  req.headers.Set("Date", utils::FormatHTTPDate(c.clock->Now()));
  std::string host = c.host;
  if (host.find("http") == std::string::npos) host = "https://" + host;
  auto hu = http::ParseUrl(host);
  if (!hu.ok()) return Error("host is invalid. " + hu.error().Text());
  // The request's own path and query: a relative "/path?query", or the URL
  // of an earlier try.
  std::string path, query;
  if (req.url.empty() || req.url.front() == '/') {
    const size_t q = req.url.find('?');
    path = req.url.substr(0, q);
    if (q != std::string::npos) query = req.url.substr(q + 1);
  } else {
    auto ru = http::ParseUrl(req.url);
    if (!ru.ok()) return ru.error();
    path = ru->path;
    query = ru->query;
  }
  auto joined = JoinBasePath(c.base_path, path);
  if (!joined.ok()) return joined.error();
  req.url = hu->scheme + "://" + hu->authority + *joined + (query.empty() ? "" : "?" + query);
  // The Host sent is the one the signer covers.
  req.host = hu->authority;
  // A Host header set earlier is removed, so only req.host names the host that is sent.
  req.headers.Remove("Host");
  return utils::Ok();
}

// Any 4xx or 5xx status yields a service error beside the response; every other status is returned
// with no error.
CallResult CheckForSuccessfulResponse(SdkLogger* log, utils::Clock& clock, const http::Request& req,
                                      const http::Response& resp,
                                      const std::optional<std::string>& body_copy) {
  const int family = resp.status / 100;
  if (family == 4 || family == 5) {
    // At logger levels 1 and 2 the failed request is dumped at level 1, head and body on separate
    // lines; at level 3 HttpDo has already dumped it with its body.
    if (Enabled(log, 1) && log->LogLevel() != 3) {
      LogRequest(log, 1, req, body_copy, 0);
      if (body_copy) (void)log->Log(1, "Dump Request Body: \n" + DumpBody(*body_copy));
    }
    // Failures dump the response body at logger level 1; successes only at level 3.
    LogResponse(log, 1, resp, 1);
    return CallResult{resp, ServiceFailureFromResponse(req, resp, clock)};
  }
  LogResponse(log, 2, resp, 3);
  return CallResult{resp, std::nullopt};
}

// Sends a prepared, signed request once and classifies the answer; a transport failure returns
// only the error, after logging it at level 1.
CallResult HttpDo(const BaseClient& c, const utils::Context& ctx, http::Request& req) {
  SdkLogger* log = LogOf(c.log);
  // Keep a copy of small (or undeclared) bodies for the dumps; the request
  // gets an in-memory copy, which can also be sent again.
  std::optional<std::string> body_copy;
  if (req.body == nullptr) {
    body_copy = std::string();
  } else if (req.body->Length().value_or(-1) <= kMaxBodyLenForDebug) {
    auto all = http::ReadAll(*req.body);
    if (all.ok()) {
      body_copy = *all;
      req.body = std::make_shared<http::StringBody>(std::move(*all));
    } else {
      // After a failed read the dumps get an empty copy.
      body_copy = std::string();
    }
  }
  LogRequest(log, 2, req, body_copy, 3);
  // With no dispatcher the result is an error and no response.
  if (c.http_client == nullptr) return CallResult{std::nullopt, Error("no HTTP dispatcher")};
  auto resp = c.http_client->Do(ctx, req);
  if (!resp.ok()) {
    Write(log, 1, resp.error().Text() + "\n");
    return CallResult{std::nullopt, resp.error()};
  }
  return CheckForSuccessfulResponse(log, *c.clock, req, *resp, body_copy);
}

}  // namespace

// Splits on '/', dropping empty and "." segments and popping one for "..", which cannot climb
// above the root: "/v1/a/./b/../c" keeps v1, a and c and gives "/v1/a/c"; nothing kept gives "/".
std::string CleanPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  // Running on to i == size lets the last segment be handled when the path does not end in a
  // slash.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

utils::Result<std::string> JoinBasePath(const std::string& base_path, const std::string& path) {
  std::string base = base_path;
  while (!base.empty() && base.front() == '/') base.erase(0, 1);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The base path is skipped only when the path begins with it as whole
  // segments: a path that merely contains its text elsewhere is prefixed.
  const std::string prefix = "/" + base;
  // With an empty base every absolute path is kept; with base "20160918", "/20160918" and
  // "/20160918/x" are kept, while "/a/20160918x" and "/other/20160918/x" get the prefix.
  bool has_base;
  if (base.empty()) {
    has_base = !path.empty() && path.front() == '/';
  } else {
    has_base = path == prefix || path.rfind(prefix + "/", 0) == 0;
  }
  // A kept path is returned uncleaned; only prefixed paths go through CleanPath, so base "" with
  // path "" gives "/" and base "v1" with "//x//y" gives "/v1/x/y".
  std::string out = has_base ? path : CleanPath("/" + base + "/" + path);
  if (auto st = CheckEscapes(out); !st.ok()) return st.error();
  return out;
}

// The URL's authority, host and port, or empty when the URL does not parse.
std::string SignableHttpRequest::UrlHost() const {
  auto u = http::ParseUrl(req_.url);
  return u.ok() ? u->authority : std::string();
}

std::string SignableHttpRequest::RequestUri() const {
  std::string rest = req_.url;
  if (auto scheme = rest.find("://"); scheme != std::string::npos) {
    const size_t slash = rest.find_first_of("/?#", scheme + 3);
    rest = slash == std::string::npos ? "" : rest.substr(slash);
  }
  rest = rest.substr(0, rest.find('#'));
  if (rest.empty() || rest.front() == '?') rest = "/" + rest;
  return rest;
}

// Gives the signer the whole body without consuming it: an in-memory body is rewound and viewed in
// place, and any other body is read once and replaced by an in-memory copy, so the bytes hashed
// are the bytes sent. The view stays valid while the request keeps that body.
utils::Result<std::string_view> SignableHttpRequest::DrainBody() {
  if (req_.body == nullptr) return std::string_view();
  if (auto* mem = dynamic_cast<http::StringBody*>(req_.body.get())) {
    if (auto st = mem->Rewind(); !st.ok()) return st.error();
    return std::string_view(mem->data());
  }
  auto all = http::ReadAll(*req_.body);
  if (!all.ok()) return all.error();
  auto copy = std::make_shared<http::StringBody>(std::move(*all));
  req_.body = copy;
  return std::string_view(copy->data());
}

// Headers are copied entry by entry with Add, so repeated names survive.
HttpResponse ToHttpResponse(const http::Request& req, const http::Response& resp) {
  HttpResponse out;
  out.status = resp.status;
  for (const auto& [k, v] : resp.headers.entries()) out.headers.Add(k, v);
  out.body = std::make_shared<StringBodyStream>(resp.body);
  out.request_method = req.method;
  out.request_url = req.url;
  return out;
}

Error ServiceFailureFromResponse(const http::Request& req, const http::Response& resp,
                                 utils::Clock& clock) {
  return NewServiceFailureFromResponse(ToHttpResponse(req, resp), clock.Now());
}

// Host and path come from the request URL and are both empty if it does not parse; the host field
// excludes the port, as the breaker test's "localhost/20160918/users" shows.
Error GetCircuitBreakerError(const http::Request& req, const Error& err,
                             cb::KelvraCircuitBreaker& breaker) {
  const auto& s = *breaker.setting();
  std::string host, path;
  if (auto u = http::ParseUrl(req.url); u.ok()) {
    host = u->host;
    path = u->path;
  }
  return common::GetCircuitBreakerError(
      host, path, err,
      CircuitBreakerInfo{s.name, s.service_name,
                         std::string(core::StateName(breaker.breaker().state())),
                         s.open_state_window, breaker.GetHistory()});
}

std::string BaseClient::Endpoint() const {
  if (host.find("http") != std::string::npos) return host;
  return fmt::format("{}://{}", "https", host);
}

bool BaseClient::IsKelvraRealmSpecificServiceEndpointTemplateEnabled() const {
  // An explicit configuration value wins; otherwise the environment variable must equal "true" in
  // any letter case.
  if (configuration.realm_specific_service_endpoint_template_enabled) {
    return *configuration.realm_specific_service_endpoint_template_enabled;
  }
  return Lower(utils::Env::Get("KELVRA_REALM_SPECIFIC_SERVICE_ENDPOINT_TEMPLATE_ENABLED")) ==
         "true";
}

bool BaseClient::IsRefreshableAuthType() const {
  // Only the SDK's own request signer qualifies, and only when its key provider is a refreshable
  // provider that currently reports itself refreshable.
  const auto* own = dynamic_cast<const signer::KelvraRequestSigner*>(signer.get());
  if (own == nullptr) return false;
  auto* refreshable =
      dynamic_cast<keys::RefreshableConfigurationProvider*>(own->key_provider().get());
  return refreshable != nullptr && refreshable->Refreshable();
}

CallResult BaseClient::Call(const utils::Context& ctx, http::Request& req) const {
  if (!IsRefreshableAuthType()) return CallWithDetails(ctx, req, ClientCallDetails{signer});
  // A renewed token may cure a 401: up to three tries, a second apart, each
  // signed afresh and sending the whole body again.
  CallResult last;
  // A result without any response, a transport error included, is also tried again; the one-second
  // sleep follows the third try as well, so three 401s take 3 s on the clock.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1 && req.body != nullptr) {
      // A body that cannot be rewound ends the loop with the previous result; HttpDo normally has
      // already made small bodies into rewindable in-memory copies.
      if (!req.body->Rewindable() || !req.body->Rewind().ok()) return last;
    }
    last = CallWithDetails(ctx, req, ClientCallDetails{signer});
    if (last.response && last.response->status != 401) return last;
    // Sleep returning false, as when the context ends, stops further tries.
    if (!clock->Sleep(ctx, std::chrono::seconds(1))) return last;
  }
  return last;
}

CallResult BaseClient::CallWithDetails(const utils::Context& ctx, http::Request& req,
                                       const ClientCallDetails& details) const {
  Write(LogOf(log), 2, "Attempting to call downstream service");
  // Preparation comes first because the signer reads the completed URL, Host and Date; the
  // interceptor runs before signing so headers it adds, such as the on-behalf-of token, can be
  // covered by the signature.
  if (auto st = PrepareRequest(*this, req); !st.ok()) return CallResult{std::nullopt, st.error()};
  if (interceptor) {
    if (auto st = interceptor(req); !st.ok()) return CallResult{std::nullopt, st.error()};
  }
  // Every header is checked before signing, so a malformed one fails the call before anything is
  // sent.
  for (const auto& [k, v] : req.headers.entries()) {
    if (auto st = http::ValidateHeader(k, v); !st.ok()) return CallResult{std::nullopt, st.error()};
  }
  // The per-call signer wins over the client's; neither being set is an error.
  HTTPRequestSigner* s = details.signer ? details.signer.get() : signer.get();
  if (s == nullptr) return CallResult{std::nullopt, Error("no request signer")};
  SignableHttpRequest signable(req);
  if (auto st = s->Sign(signable); !st.ok()) return CallResult{std::nullopt, st.error()};

  const auto& breaker = configuration.circuit_breaker;
  if (breaker == nullptr) return HttpDo(*this, ctx, req);
  CallResult out;
  // ran tells a refusal by the breaker apart from an error the call itself returned.
  bool ran = false;
  auto err = breaker->breaker().Execute([&]() -> std::optional<Error> {
    ran = true;
    out = HttpDo(*this, ctx, req);
    // The call's error, or its absence, is what the breaker classifies as success or failure.
    return out.error;
  });
  if (!ran) {
    // A breaker refusal is expanded into the long message naming the breaker, its state, open
    // window, history and the refused URL; any other error is returned as it came.
    if (err && IsCircuitBreakerError(&*err))
      return CallResult{std::nullopt, GetCircuitBreakerError(req, *err, *breaker)};
    return CallResult{std::nullopt, err};
  }
  // Only answers with a status other than 200 that carry a ServiceFailure enter the history, so
  // transport errors never do.
  if (out.response && out.response->status != 200 && out.error) {
    if (const ServiceFailure* se = IsServiceError(*out.error)) {
      breaker->AddToHistory(*out.response, *se);
    }
  }
  return out;
}

BaseClient NewBaseClient(std::shared_ptr<HTTPRequestSigner> signer,
                         std::shared_ptr<HTTPRequestDispatcher> dispatcher) {
  // Adding the counter keeps the seeds of clients built within the same nanosecond apart.
  const int64_t n = ++ClientCounter();
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  retry::SeedRetryRng(static_cast<uint64_t>(n + now_ns));
  BaseClient c;
  c.user_agent =
      fmt::format("Kelvra-Vireth-SDK/1.0.0 (linux/amd64; gcc/{}.{})", __GNUC__, __GNUC_MINOR__);
  if (auto extra = utils::Env::Get("KELVRA_SDK_APPEND_USER_AGENT"); !extra.empty()) {
    c.user_agent += " " + extra;
  }
  c.signer = std::move(signer);
  c.http_client = std::move(dispatcher);
  // Only "true" or "false", in any letter case, set a policy; any other value leaves it unset.
  const std::string retry_env = Lower(utils::Env::Get("KELVRA_SDK_DEFAULT_RETRY_ENABLED"));
  if (retry_env == "true") {
    c.configuration.retry_policy =
        std::make_shared<const retry::RetryPolicy>(retry::DefaultRetryPolicy());
  } else if (retry_env == "false") {
    c.configuration.retry_policy =
        std::make_shared<const retry::RetryPolicy>(retry::NoRetryPolicy());
  }
  // A policy set through SetGlobalRetry overrides the environment's choice; the lock pairs with
  // SetGlobalRetry's write.
  std::lock_guard<std::mutex> lock(HooksMu());
  if (GlobalRetry()) c.configuration.retry_policy = GlobalRetry();
  return c;
}

BaseClient DefaultBaseClientWithSigner(std::shared_ptr<HTTPRequestSigner> signer) {
  return NewBaseClient(std::move(signer), DefaultHTTPDispatcher());
}

utils::Result<BaseClient> NewClientWithConfig(
    std::shared_ptr<keys::ConfigurationProvider> provider) {
  // A null provider or one failing IsConfigurationProviderValid is refused, the validation error's
  // text kept after the prefix.
  if (provider == nullptr) return Error("can not create client, bad configuration: no provider");
  if (auto valid = keys::IsConfigurationProviderValid(*provider); !valid.ok()) {
    return Error("can not create client, bad configuration: " + valid.error().Text());
  }
  BaseClient c = DefaultBaseClientWithSigner(signer::DefaultRequestSigner(provider));
  auto auth = provider->AuthType();
  // An AuthType failure is ignored, leaving a client without the token.
  if (auth.ok() && auth->OboToken) {
    Write(LogOf(c.log), 2,
          fmt::format("An on-behalf-of token is configured for auth type {}", auth->AuthType));
    const std::string token = *auth->OboToken;
    // The interceptor adds the token on every call, and the signer is rebuilt with vsk-obo-token
    // in its generic header list so the token is signed.
    c.interceptor = [token](http::Request& req) {
      req.headers.Add("vsk-obo-token", token);
      return utils::Ok();
    };
    std::vector<std::string> generic = signer::DefaultGenericHeaders();
    generic.push_back("vsk-obo-token");
    c.signer = signer::RequestSigner(provider, std::move(generic), signer::DefaultBodyHeaders());
  }
  return c;
}

// A global value of 0 or more wins, 0 included; the environment value must be all digits and under
// ten characters, which keeps stoi within int, so "-5" or "x" fall back to 30.
int GetCustomCertRefreshInterval(SdkLogger* log) {
  const int global = GlobalRefreshInterval().load();
  if (global >= 0) {
    Write(log, 2,
          fmt::format("Setting refresh interval as {} for custom certs via "
                      "KelvraGlobalRefreshIntervalForCustomCerts",
                      global));
    return global;
  }
  constexpr const char* kEnv = "KELVRA_DEFAULT_REFRESH_INTERVAL_FOR_CUSTOM_CERTS";
  if (auto v = utils::Env::Lookup(kEnv)) {
    bool digits = !v->empty() && v->size() < 10;
    for (char c : *v) digits &= std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (digits) {
      const int n = std::stoi(*v);
      Write(log, 2,
            fmt::format("Setting refresh interval as {} for custom certs via the env variable {}",
                        n, kEnv));
      return n;
    }
    Write(log, 2,
          fmt::format("The environment variable {} is not a valid int or is a negative value, "
                      "skipping this configuration",
                      kEnv));
  }
  Write(log, 2, fmt::format("Setting the default refresh interval {} for custom certs", 30));
  return 30;
}

// A negative value hands the choice back to the environment and the default.
void SetKelvraGlobalRefreshIntervalForCustomCerts(int minutes) {
  GlobalRefreshInterval().store(minutes);
}

void SetGlobalRetry(std::shared_ptr<const retry::RetryPolicy> policy) {
  std::lock_guard<std::mutex> lock(HooksMu());
  GlobalRetry() = std::move(policy);
}

std::shared_ptr<HTTPRequestDispatcher> DefaultHTTPDispatcher(utils::Clock& clock,
                                                             std::shared_ptr<SdkLogger> log) {
  // An interval of 0 or less is logged as disabled and is still passed to the transport as that
  // many minutes.
  const int interval = GetCustomCertRefreshInterval(LogOf(log));
  if (interval <= 0) Write(LogOf(log), 2, "Custom cert refresh has been disabled");
  vireth::common::logging::Logger logger = SdkLoggerAsLogger(log);
  return std::make_shared<tls::KelvraHTTPTransportWrapper>(
      std::chrono::minutes(interval), tls::GetTLSConfigTemplateForTransport(logger), nullptr, clock,
      logger);
}

void ConfigCircuitBreakerFromEnvVar(BaseClient& client) {
  // Only "true" or "false" in any case act: "true" replaces any breaker with a fresh default one
  // on the client's clock, and any other value leaves the current breaker.
  const std::string v = Lower(utils::Env::Get("KELVRA_SDK_DEFAULT_CIRCUITBREAKER_ENABLED"));
  if (v == "true") {
    client.configuration.circuit_breaker =
        cb::NewCircuitBreaker(cb::DefaultCircuitBreakerSetting(), *client.clock);
  } else if (v == "false") {
    client.configuration.circuit_breaker = nullptr;
  }
}

// Drops each '{' through its next '}', while a '{' with no closing brace is kept:
// "objectstorage.{region}.{secondLevelDomain}/n/{namespaceName}" becomes "objectstorage../n/".
void SetMissingTemplateParams(BaseClient& client) {
  std::string out;
  const std::string& h = client.host;
  for (size_t i = 0; i < h.size();) {
    if (h[i] == '{') {
      const size_t close = h.find('}', i);
      if (close != std::string::npos) {
        i = close + 1;
        continue;
      }
    }
    out += h[i++];
  }
  client.host = out;
}

}  // namespace vireth::cloudsdk::common::client
