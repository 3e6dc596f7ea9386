/*
 * Runs single HTTP/1.1 requests through libcurl: each Do call checks the request, works out a time
 * limit from the request and the context, takes a pooled easy handle with its own multi handle,
 * sets every option again and drives the transfer in a polling loop that a finished context can
 * wake. libcurl's callbacks write the status line, headers and body into an Exchange on Do's
 * stack, and the request body is read and rewound through the Request's body object. All handles
 * of one Client share a DNS cache and TLS sessions through a share handle guarded by one mutex per
 * data kind. Failures become errors carrying a TransportError whose kind IsNetworkError reads.
 */
#include "common/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <vector>

#include "common/utils/clock.h"

namespace vireth::common::http {

namespace {

using utils::Error;
using utils::Result;

// The error text is the message; the payload holds the kind and, for libcurl failures, the
// CURLcode (0 otherwise).
Error TErr(std::string text, TransportError::Kind kind, int code = 0) {
  return Error::WithPayload(std::move(text), TransportError{kind, code});
}

// Maps a libcurl result to a transport error kind; any code not listed becomes kOther.
TransportError::Kind KindOf(CURLcode c) {
  using K = TransportError::Kind;
  switch (c) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return K::kResolve;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return K::kProxy;
    case CURLE_COULDNT_CONNECT:
      return K::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return K::kTimeout;
    case CURLE_SEND_ERROR:
      return K::kSend;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return K::kReceive;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return K::kTls;
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
      return K::kBody;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return K::kInvalidRequest;
    default:
      return K::kOther;
  }
}

// curl_global_init runs at most once per process, even when several Clients are built at the same
// time.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_slist_append returns the head of the list, which is the old head once the list has nodes,
// or null on failure with the old list left intact. Releasing before reset keeps the deleter from
// freeing that head, so the list is never freed twice; on failure the Slist still owns and later
// frees what it had.
bool Append(Slist& list, const std::string& line) {
  curl_slist* n = curl_slist_append(list.get(), line.c_str());
  if (n == nullptr) return false;
  list.release();
  list.reset(n);
  return true;
}

// One pooled easy handle with the multi handle that drives it; the multi
// handle keeps the handle's connections between requests.
struct Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // Do removes the easy handle from the multi handle before pooling it, so a pooled handle's
  // destructor frees two separate handles.
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

// State of one exchange, reached from libcurl's callbacks.
struct Exchange {
  // Points at the caller's request, which outlives the transfer.
  Request* req = nullptr;
  Response resp;
  // 0 means no limit on the buffered body.
  size_t max_bytes = 0;
  std::optional<Error> body_error;
  bool too_large = false;
  // too_large and sink_stopped record why OnWrite returned 0, which libcurl reports only as a
  // write error.
  bool sink_stopped = false;
};

// Called once per header line, the status line and the final empty line included; returning the
// full length tells libcurl the line was consumed. For "HTTP/1.1 404 Not Found" the protocol
// becomes "HTTP/1.1" and the reason "Not Found"; "HTTP/2 200" has no second space and leaves the
// reason empty.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim answer or the proxy's CONNECT answer came
    // before; only the last answer's headers count.
    x->resp.headers = Headers();
    const size_t sp = line.find(' ');
    x->resp.protocol = std::string(line.substr(0, sp));
    x->resp.reason.clear();
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      const size_t sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) x->resp.reason = std::string(rest.substr(sp2 + 1));
    }
    return size * n;
  }
  const size_t colon = line.find(':');
  // The empty line after the headers and any line without a name before a colon are skipped.
  if (colon == std::string_view::npos || colon == 0) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  x->resp.headers.Add(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

// With an on_body sink the body streams to it and neither the buffer nor max_bytes applies.
// Otherwise, with max_bytes 10, 8 bytes held and a 4-byte chunk, 12 > 10 marks the body too large;
// returning 0 makes libcurl end the transfer.
size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (x->req->on_body) {
    if (!x->req->on_body(std::string_view(data, len))) {
      x->sink_stopped = true;
      return 0;
    }
    return len;
  }
  if (x->max_bytes != 0 && x->resp.body.size() + len > x->max_bytes) {
    x->too_large = true;
    return 0;
  }
  x->resp.body.append(data, len);
  return len;
}

// Returns how many bytes the body wrote into buf; a read error is kept for Do's error and aborts
// the upload.
size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  auto r = x->req->body->Read(buf, size * n);
  if (!r.ok()) {
    x->body_error = r.error();
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

// Only a rewind to the start of a body that says it can rewind is done; any other seek is refused.
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(user);
  if (offset != 0 || origin != SEEK_SET || !x->req->body->Rewindable()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  return x->req->body->Rewind().ok() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// These methods always send a body, an empty one when the request has none.
bool IsBodyMethod(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

}  // namespace

// True only for errors that carry a TransportError payload reporting a network failure.
bool IsNetworkError(const utils::Error& e) {
  const TransportError* t = e.Find<TransportError>();
  return t != nullptr && t->IsNetwork();
}

// share_mu is indexed by libcurl's lock data kind, so DNS and TLS session data lock independently.
struct Client::Impl {
  ClientOptions opts;
  CURLSH* share = nullptr;
  // One mutex per kind of shared data (DNS cache, TLS sessions).
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_mu;
  std::mutex pool_mu;  // guards idle
  std::vector<std::unique_ptr<Handle>> idle;

  // Reuses the most recently pooled handle, else makes a new pair; if either cannot be made the
  // partial Handle is destroyed and null returned. MAXCONNECTS is set only on a new multi handle,
  // since the pooled ones keep it.
  std::unique_ptr<Handle> Take() {
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    h->easy = curl_easy_init();
    h->multi = curl_multi_init();
    if (h->easy == nullptr || h->multi == nullptr) return nullptr;
    curl_multi_setopt(h->multi, CURLMOPT_MAXCONNECTS, opts.max_idle_connections);
    return h;
  }

  // Past 16 idle handles the handle is dropped here, closing its connections.
  void Give(std::unique_ptr<Handle> h) {
    std::lock_guard<std::mutex> lock(pool_mu);
    // Keep a bounded number of idle handles (each holds its connections).
    if (idle.size() < 16) idle.push_back(std::move(h));
  }

  Result<Response> Do(const utils::Context& ctx, Request& req);
};

namespace {
// The access mode is ignored, so shared readers also take the mutex exclusively.
void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Client::Impl*>(user)->share_mu[data].lock();
}
void ShareUnlock(CURL*, curl_lock_data data, void* user) {
  static_cast<Client::Impl*>(user)->share_mu[data].unlock();
}
}  // namespace

// USERDATA points at the Impl, whose address does not change with the Client. If the share handle
// cannot be made it stays null and requests run without sharing.
Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->opts = std::move(options);
  impl_->share = curl_share_init();
  if (impl_->share != nullptr) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, ShareLock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, ShareUnlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Client::~Client() {
  // The idle handles are freed first because they still refer to the share handle, which libcurl
  // will not clean up while in use.
  impl_->idle.clear();
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

const ClientOptions& Client::options() const { return impl_->opts; }

Result<Response> Client::Do(const utils::Context& ctx, Request& req) { return impl_->Do(ctx, req); }

// Order: context check, validation that refuses bad requests before any handle is used, time
// limit, handle set-up, transfer, then error mapping with the response status set only on success.
Result<Response> Client::Impl::Do(const utils::Context& ctx, Request& req) {
  using K = TransportError::Kind;
  if (auto err = ctx.Err()) return Error::Wrap("http: " + req.method + " " + req.url, *err);

  // Refuse what must never reach the wire.
  for (char c : req.method) {
    // The method may hold only the capitals A to Z; an empty method passes this loop and is
    // refused just below.
    if (c < 'A' || c > 'Z') return TErr("http: invalid method", K::kInvalidRequest);
  }
  if (req.method.empty()) return TErr("http: invalid method", K::kInvalidRequest);
  auto url = ParseUrl(req.url);
  if (!url.ok()) return TErr(url.error().Text(), K::kInvalidRequest);
  if (url->scheme != "http" && url->scheme != "https") {
    return TErr("http: unsupported scheme " + url->scheme, K::kInvalidRequest);
  }
  if (auto st = ValidateHeader("Host", req.host); !st.ok()) {
    return TErr(st.error().Text(), K::kInvalidRequest);
  }
  for (const auto& [k, v] : req.headers.entries()) {
    if (auto st = ValidateHeader(k, v); !st.ok()) {
      return TErr(st.error().Text(), K::kInvalidRequest);
    }
    if (EqualsIgnoreCase(k, "Proxy-Authorization")) {
      // Proxy credentials are a setting of the client and go to the proxy
      // only; a request header would reach the origin server.
      return TErr("http: Proxy-Authorization is not a request header", K::kInvalidRequest);
    }
  }
  if (auto st = ValidateHeader("Proxy-Authorization", opts.proxy.authorization); !st.ok()) {
    return TErr(st.error().Text(), K::kInvalidRequest);
  }

  // The attempt's time limit: its own (or the client's default), cut short by
  // the context's deadline.
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      req.timeout.count() > 0 ? req.timeout : opts.default_timeout);
  // The limit is the request's timeout, else the client's default, shortened to what the context
  // deadline leaves. With no request timeout, a 30 s default and a deadline 2 s away, the limit is
  // 2000 ms.
  if (auto dl = ctx.Deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*dl - ctx.clock().SteadyNow());
    // An expired deadline fails before any handle is taken.
    if (left.count() <= 0) {
      return Error::Wrap("http: " + req.method + " " + req.url, utils::DeadlineExceededError());
    }
    limit = std::min(limit, left);
  }

  std::unique_ptr<Handle> h = Take();
  if (h == nullptr) return TErr("http: cannot create a libcurl handle", K::kOther);
  CURL* e = h->easy;
  // The reset clears the previous request's options but keeps its connections, which is why every
  // option below is set on each call.
  curl_easy_reset(e);

  Exchange x;
  x.req = &req;
  x.max_bytes = opts.max_response_bytes;
  // libcurl writes its failure text here; it lives only for this call, as the option is set anew
  // each time.
  char errbuf[CURL_ERROR_SIZE] = {0};

  Slist headers;
  Slist proxy_headers;
  bool ok = true;
  if (!req.host.empty()) ok &= Append(headers, "Host: " + req.host);
  bool has_expect = false;
  for (const auto& [k, v] : req.headers.entries()) {
    // Request::host decides the Host header; a Host in the headers is dropped.
    if (EqualsIgnoreCase(k, "Host")) continue;  // Request::host decides
    if (EqualsIgnoreCase(k, "Expect")) has_expect = true;
    // "Name;" is libcurl's form of a header with an empty value.
    ok &= Append(headers, v.empty() ? k + ";" : k + ": " + v);
  }
  // A header given as "Name:" with no value removes libcurl's own header, so no Expect or Accept
  // is sent unless the request sets one.
  if (!has_expect) ok &= Append(headers, "Expect:");
  if (!req.headers.Has("Accept")) ok &= Append(headers, "Accept:");
  if (!opts.proxy.authorization.empty()) {
    ok &= Append(proxy_headers, "Proxy-Authorization: " + opts.proxy.authorization);
  }
  // ok collects every append, so one failed append refuses the whole request.
  if (!ok) return TErr("http: out of memory", K::kOther);

  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  // With separate headers, HTTPHEADER goes only to the server and PROXYHEADER only to the proxy,
  // keeping proxy credentials away from the origin.
  curl_easy_setopt(e, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  curl_easy_setopt(e, CURLOPT_PROXYHEADER, proxy_headers.get());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
  // A 0 timeout means none to libcurl; a request timeout under 1 ms truncates to 0 and is raised
  // to 1 ms so the limit is never lost.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(limit.count())));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts.tcp_keepalive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts.tcp_keepalive.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opts.idle_timeout.count()));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS,
                   static_cast<long>(opts.expect_continue_timeout.count()));

  // Proxy settings are always explicit so libcurl never reads the
  // environment: an empty proxy disables proxies, an empty list bypasses none.
  curl_easy_setopt(e, CURLOPT_PROXY, opts.unix_socket.empty() ? opts.proxy.url.c_str() : "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, opts.proxy.no_proxy.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, opts.proxy.tunnel_http ? 1L : 0L);
  if (!opts.unix_socket.empty()) {
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, opts.unix_socket.c_str());
  }

  // TLS: the peer and its name are always verified, to the configured roots
  // only when roots are given.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // TLS 1.2 is the lowest version accepted.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // The blobs are not copied; libcurl reads the option strings directly, which outlive the
  // transfer. A client certificate is used only when both certificate and key are given.
  curl_blob ca{}, cert{}, key{};
  if (!opts.tls.ca_pem.empty()) {
    ca.data = const_cast<char*>(opts.tls.ca_pem.data());
    ca.len = opts.tls.ca_pem.size();
    ca.flags = CURL_BLOB_NOCOPY;
    // Clearing the default CA file and path leaves the given roots as the only trust.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
  }
  if (!opts.tls.client_cert_pem.empty() && !opts.tls.client_key_pem.empty()) {
    cert.data = const_cast<char*>(opts.tls.client_cert_pem.data());
    cert.len = opts.tls.client_cert_pem.size();
    cert.flags = CURL_BLOB_NOCOPY;
    key.data = const_cast<char*>(opts.tls.client_key_pem.data());
    key.len = opts.tls.client_key_pem.size();
    key.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);

  // HEAD asks for no body. Other methods with a body upload it under their own method name; a body
  // of unknown Length is passed as size -1.
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.body != nullptr || IsBodyMethod(req.method)) {
    // The caller's Request is changed: a POST, PUT or PATCH without a body gets an empty one.
    if (req.body == nullptr) req.body = std::make_shared<StringBody>("");
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &x);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &x);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(req.body->Length().value_or(-1)));
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLM* m = h->multi;
  if (curl_multi_add_handle(m, e) != CURLM_OK) {
    return TErr("http: cannot start the transfer", K::kOther);
  }
  // A context that ends wakes the poll at once.
  utils::Subscription wake = ctx.OnDone([m] { curl_multi_wakeup(m); });
  bool canceled = false;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      // A multi handle failure is reported as out of memory, which KindOf maps to kOther.
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (running == 0) {
      int left = 0;
      result = CURLE_OK;
      // Drains every queued message; the last DONE result decides the outcome.
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    // Checked after perform, so a transfer that has just finished still counts as done even if the
    // context ended meanwhile.
    if (ctx.Done()) {
      canceled = true;
      break;
    }
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  // The wake callback is removed before the multi handle goes back to the pool, so it cannot touch
  // a handle another request is using.
  wake.Reset();
  long status = 0;
  // The status is read before the handle is removed and pooled, while its info is still this
  // transfer's.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(m, e);
  Give(std::move(h));

  const std::string what = "http: " + req.method + " " + req.url;
  // The first matching cause wins: cancellation, a failed body read, a body over the limit, then
  // libcurl's own failure.
  if (canceled) {
    return Error::WithPayloadAndCause(what + ": " + ctx.Err()->Text(),
                                      TransportError{K::kCanceled, 0}, *ctx.Err());
  }
  if (x.body_error) {
    return Error::WithPayloadAndCause(what + ": reading the request body: " + x.body_error->Text(),
                                      TransportError{K::kBody, 0}, *x.body_error);
  }
  if (x.too_large) return TErr(what + ": response body too large", K::kBody);
  if (result != CURLE_OK) {
    // The sink refused data, so OnWrite returned 0 and libcurl reported a write error.
    if (result == CURLE_WRITE_ERROR && x.sink_stopped) {
      return TErr(what + ": stopped by the body reader", K::kBody, result);
    }
    // libcurl's detailed text is preferred over the generic text for the code; trailing newlines
    // are trimmed.
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    return TErr(what + ": " + detail, KindOf(result), result);
  }
  x.resp.status = static_cast<int>(status);
  return std::move(x.resp);
}

}  // namespace vireth::common::http
