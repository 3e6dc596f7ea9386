/*
 * Turns an Operation into an HTTP request and sends it. BuildRequest runs the writer on a fresh
 * ClientRequest, expands the path pattern from its path values, and puts together scheme, host,
 * base path and name-ordered queries into the URL. It then adds the writer's headers, Accept, and
 * a body that ends in a newline. Submit sends that request through the operation's or the
 * runtime's transport and copies status, headers and body into a ClientResponse. ConsumeJson then
 * checks the media type before decoding. The API and validation errors carry typed payloads that
 * the Find functions look up on an error and its causes.
 */
#include "common/restruntime/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "common/utils/format.h"

namespace vireth::common::restruntime {

using utils::Error;
using utils::Ok;
using utils::Result;
using utils::Status;

namespace {

// The RFC 3986 unreserved characters; taking the byte as unsigned char keeps isalnum defined for
// bytes above 127.
bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// RFC 3986 sub-delimiters plus ':' and '@'. They stay literal in a path segment but are escaped in
// queries, so "+" passes in a path and becomes %2B in a query.
bool SubDelim(unsigned char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
         c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@';
}

// Two upper-case hex digits, e.g. '/' gives "%2F".
std::string Percent(unsigned char c) { return fmt::format("%{:02X}", c); }

}  // namespace

// The values "." and ".." are escaped whole so that they cannot become dot segments that would
// move up the path. A longer value keeps its dots: "../a/b" gives "..%2Fa%2Fb", still one segment.
std::string EscapePathSegment(std::string_view value) {
  if (value == ".") return "%2E";
  if (value == "..") return "%2E%2E";
  std::string out;
  for (unsigned char c : value) {
    if (Unreserved(c) || SubDelim(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += Percent(c);
    }
  }
  return out;
}

// Only unreserved bytes stay literal, so a space gives %20 and "+" gives %2B and can never be read
// as a space.
std::string EscapeQuery(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += Percent(c);
    }
  }
  return out;
}

// A non-empty configured list wins even without "https"; {"http"} gives "http" although the
// operation offers https. The first entry is used only when "https" is absent, e.g. {"wss","ws"}
// gives "wss".
std::string ChooseScheme(const std::vector<std::string>& configured,
                         const std::vector<std::string>& operation) {
  const std::vector<std::string>& list = configured.empty() ? operation : configured;
  if (list.empty()) return "http";
  if (std::find(list.begin(), list.end(), "https") != list.end()) return "https";
  return list.front();
}

// Validation comes first, so a refused header is never stored and the writer's error ends the
// build.
Status ClientRequest::SetHeaderParam(const std::string& name, const std::string& value) {
  if (Status s = http::ValidateHeader(name, value); !s.ok()) return s;
  headers_.Set(name, value);
  return Ok();
}

// The map keeps queries in name order, and a later value for the same name replaces the earlier
// one.
void ClientRequest::SetQueryParam(const std::string& name, const std::string& value) {
  query_[name] = value;
}

void ClientRequest::SetPathParam(const std::string& name, const std::string& value) {
  path_[name] = value;
}

void ClientRequest::SetBodyParam(std::string json) { body_ = std::move(json); }

// Literal text is copied unescaped, and each "{name}" is replaced by its value escaped as one
// segment. For example "/agents/{agentId}" with "../a/b" gives "/agents/..%2Fa%2Fb". A '{' without
// a later '}' or a name with no value fails the whole expansion.
Result<std::string> ClientRequest::ExpandPath(std::string_view pattern) const {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] != '{') {
      out.push_back(pattern[i++]);
      continue;
    }
    size_t end = pattern.find('}', i);
    if (end == std::string_view::npos) {
      return Error(fmt::format("path pattern {} has an unclosed parameter", pattern));
    }
    std::string name(pattern.substr(i + 1, end - i - 1));
    auto it = path_.find(name);
    if (it == path_.end()) return Error(fmt::format("path parameter {} is not set", name));
    out += EscapePathSegment(it->second);
    i = end + 1;
  }
  return out;
}

// Parameters after ';' are dropped, the rest is trimmed and lower-cased, so "Application/JSON;
// charset=utf-8" gives "application/json"; an absent or empty header counts as JSON.
std::string ClientResponse::MediaType() const {
  std::optional<std::string> ct = headers.Lookup("Content-Type");
  if (!ct || ct->empty()) return std::string(kJsonMime);
  std::string mt = ct->substr(0, ct->find(';'));
  while (!mt.empty() && std::isspace(static_cast<unsigned char>(mt.back()))) mt.pop_back();
  size_t start = 0;
  while (start < mt.size() && std::isspace(static_cast<unsigned char>(mt[start]))) ++start;
  mt = mt.substr(start);
  std::transform(mt.begin(), mt.end(), mt.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return mt;
}

// The text is "<operation> (status <code>)", and the payload lets FindApiError find it through
// wrapping errors.
Error MakeApiError(std::string operation, int code) {
  std::string text = fmt::format("{} (status {})", operation, code);
  return Error::WithPayload(std::move(text), ApiError{std::move(operation), code});
}

const ApiError* FindApiError(const Error& e) { return e.Find<ApiError>(); }

// The base path is made to begin with '/', so "" becomes "/" and "20230505" becomes "/20230505".
Runtime::Runtime(RuntimeConfig config, http::Transport* transport)
    : config_(std::move(config)), transport_(transport) {
  if (config_.base_path.empty() || config_.base_path[0] != '/') {
    config_.base_path = "/" + config_.base_path;
  }
}

// The writer runs before anything else, and its first error aborts the build.
Result<http::Request> Runtime::BuildRequest(const Operation& op) const {
  ClientRequest cr;
  if (op.writer) {
    if (Status s = op.writer(cr); !s.ok()) return s.error();
  }
  Result<std::string> path = cr.ExpandPath(op.path_pattern);
  if (!path.ok()) return path.error();
  // Trailing slashes are stripped so "/base/" + "/healthcheck" gives "/base/healthcheck". A base
  // of "/" becomes empty, and an empty result falls back to "/".
  std::string base = config_.base_path;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string full = base + *path;
  if (full.empty()) full = "/";

  http::Request req;
  req.method = op.method;
  std::string scheme = ChooseScheme(config_.schemes, op.schemes);
  req.url = scheme + "://" + config_.host + full;
  // Queries follow map order, so "zeta" and "alpha" are written alpha first.
  if (!cr.query().empty()) {
    req.url.push_back('?');
    bool first = true;
    for (const auto& [k, v] : cr.query()) {
      if (!first) req.url.push_back('&');
      first = false;
      req.url += EscapeQuery(k) + "=" + EscapeQuery(v);
    }
  }
  req.host = config_.host;
  req.headers = cr.headers();
  std::string accept;
  // Accept lists the produces entries joined by ", "; with none, no Accept header is set.
  for (const auto& p : op.produces) accept += (accept.empty() ? "" : ", ") + p;
  if (!accept.empty()) req.headers.Set("Accept", accept);
  // A final newline is appended unless present, so an empty body is sent as "\n". Content-Type is
  // the first consumes entry, or JSON when there is none.
  if (cr.body()) {
    std::string body = *cr.body();
    if (body.empty() || body.back() != '\n') body.push_back('\n');
    std::string ct = op.consumes.empty() ? std::string(kJsonMime) : op.consumes.front();
    req.headers.Set("Content-Type", ct);
    req.body = std::make_shared<http::StringBody>(std::move(body));
  }
  // With a context the writer's timeout is not copied, and the request keeps its own default.
  if (op.context == nullptr) req.timeout = cr.timeout();
  return req;
}

// The operation's own transport takes precedence, and having neither is an error. `bg` is declared
// here so that `ctx` stays valid through Do when the operation has no context.
Result<ClientResponse> Runtime::Submit(const Operation& op) const {
  Result<http::Request> req = BuildRequest(op);
  if (!req.ok()) return req.error();
  http::Transport* t = op.http_client != nullptr ? op.http_client : transport_;
  if (t == nullptr) return Error("rest runtime: no transport");
  utils::Context bg = utils::Context::Background();
  const utils::Context& ctx = op.context != nullptr ? *op.context : bg;
  Result<http::Response> resp = t->Do(ctx, *req);
  if (!resp.ok()) return resp.error();
  ClientResponse out;
  out.code = resp->status;
  out.headers = std::move(resp->headers);
  out.body = std::move(resp->body);
  return out;
}

Status ConsumeJson(const ClientResponse& resp,
                   const std::function<Status(std::string_view)>& decode) {
  // An answer without a body has nothing to consume, whatever type it names.
  if (resp.body.empty()) return Ok();
  std::string mt = resp.MediaType();
  // JSON is the exact type or a "+json" suffix with something before it, so
  // "application/problem+json" passes and "+json" alone does not.
  bool json = mt == kJsonMime || (mt.size() > 5 && mt.compare(mt.size() - 5, 5, "+json") == 0);
  if (!json) {
    return Error(fmt::format("no consumer: {}", utils::Quote(mt)));
  }
  std::string_view body = resp.body;
  // A body of blanks only decodes nothing and succeeds, leaving the target untouched.
  size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return Ok();  // end of input: the empty model stays
  return decode(body);
}

// Each line is "<name> in <in> <message>", or "<name> <message>" when `in` is empty. The payload
// code is fixed at 422 whatever the failures hold.
Error MakeValidationError(std::vector<ValidationFailure> failures) {
  std::string text = "validation failure list:";
  for (const auto& f : failures) {
    text += "\n" + (f.in.empty() ? f.name : f.name + " in " + f.in) + " " + f.message;
  }
  return Error::WithPayload(std::move(text), CompositeValidation{std::move(failures), 422});
}

const CompositeValidation* FindValidationError(const Error& e) {
  return e.Find<CompositeValidation>();
}

}  // namespace vireth::common::restruntime
