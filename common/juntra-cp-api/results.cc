#include "common/juntra-cp-api/results.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace vireth::common::juntra_cp_api {

using utils::Error;
using utils::Result;
using utils::Status;

std::string_view StatusName(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 204:
      return "NoContent";
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 404:
      return "NotFound";
    case 409:
      return "Conflict";
    case 412:
      return "PreconditionFailed";
    case 429:
      return "TooManyRequests";
    case 500:
      return "InternalServerError";
  }
  return {};
}

namespace {

std::string LowerFirst(std::string_view s) {
  std::string out(s);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

}  // namespace

std::string ResultError::Name() const {
  return operation + (is_default ? std::string("Default") : std::string(StatusName(code)));
}

std::string ResultError::Text() const {
  std::string name =
      is_default ? operation + " default" : LowerFirst(operation) + std::string(StatusName(code));
  return fmt::format("[{} {}][{}] {}  {}", method, path, code, name, payload_text);
}

const ResultError* FindResultError(const Error& e) { return e.Find<ResultError>(); }

std::string SuccessText(const OpSpec& op, int code, std::string_view payload_text) {
  std::string head = fmt::format("[{} {}][{}] {}{}", op.method, op.path, code, LowerFirst(op.id),
                                 StatusName(code));
  if (code == 204) return head + " ";
  return head + "  " + std::string(payload_text);
}

Result<restruntime::ClientResponse> ReadResult(const OpSpec& op, restruntime::ClientResponse r,
                                               const ErrorDecoder& decode_error) {
  if (r.code == op.success) return r;
  bool documented = std::find(op.errors.begin(), op.errors.end(), r.code) != op.errors.end();
  ResultError re;
  re.operation = std::string(op.id);
  re.method = std::string(op.method);
  re.path = std::string(op.path);
  re.code = r.code;
  re.is_default = !documented;
  re.vsk_request_id = r.headers.Get("vsk-request-id");
  Status s =
      restruntime::ConsumeJson(r, [&](std::string_view body) { return decode_error(body, re); });
  if (!s.ok()) return s.error();
  if (re.payload_text.empty()) {
    // An empty body: the result still carries its empty payload.
    if (Status e = decode_error("", re); !e.ok()) return e.error();
  }
  std::string text = re.Text();
  if (re.is_default && re.IsSuccess()) {
    int code = re.code;
    Error result = Error::WithPayload(text, re);
    return Error::WithPayloadAndCause(
        fmt::format("{} (status {}): '{}'", kUnexpectedSuccess, code, text),
        restruntime::ApiError{std::string(kUnexpectedSuccess), code}, std::move(result));
  }
  return Error::WithPayload(std::move(text), std::move(re));
}

Result<std::string> EncodeBody(const cloudsdk::common::RecordDesc& desc, const void* record) {
  Result<std::string> text = cloudsdk::common::EncodeJson(desc, record);
  if (!text.ok()) return text;
  const std::string& in = *text;
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\' || i + 1 >= in.size()) {
      out.push_back(in[i]);
      continue;
    }
    // An escape pair: only the three HTML escapes are undone.
    std::string_view rest(in.data() + i, std::min<size_t>(6, in.size() - i));
    if (rest == "\\u003c" || rest == "\\u003e" || rest == "\\u0026") {
      out.push_back(rest == "\\u003c" ? '<' : rest == "\\u003e" ? '>' : '&');
      i += 5;
      continue;
    }
    out.push_back(in[i]);
    out.push_back(in[++i]);
  }
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h(host);
  if (!h.empty() && h.front() == '[') {
    size_t end = h.find(']');
    h = h.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    h = h.substr(0, h.find(':'));
  }
  std::transform(h.begin(), h.end(), h.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (h == "localhost" || h == "::1") return true;
  if (h.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace vireth::common::juntra_cp_api
