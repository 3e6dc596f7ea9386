/*
 * Turns HTTP answers of generated REST operations into results. ReadResult passes a successful
 * response through and ReadAnswer reduces one to compact JSON text; both send any other status
 * through ResultFailure, which builds a ResultError from the operation's spec and the decoded
 * body. ResultError::Text and SuccessText format "[METHOD path][code] name" lines, using
 * StatusName for the code's word and LowerFirst on the operation id. WriteParams and QueryWhenSet
 * fill the request side from CallParams.
 */
#include "common/restruntime/results.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace vireth::common::restruntime {

using utils::Error;
using utils::Result;
using utils::Status;
using json = nlohmann::json;

Operation OperationFor(const OpSpec& spec) {
  Operation op;
  op.id = spec.id;
  op.method = spec.method;
  op.path_pattern = spec.path;
  op.schemes = spec.schemes;
  return op;
}

// Codes not listed give an empty name; for 418, a non-default name is just the operation id with
// its first letter lowered.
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
    case 403:
      return "Forbidden";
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

// The typed result of an answer that is not the success, as an error.
Error ResultFailure(const OpSpec& op, const ClientResponse& r, const ErrorDecoder& decode_error,
                    const ResultStyle& style) {
  // A code the operation does not list among its errors is reported as the default result.
  bool documented = std::find(op.errors.begin(), op.errors.end(), r.code) != op.errors.end();
  ResultError re;
  re.operation = op.id;
  re.method = op.method;
  re.path = op.path;
  re.code = r.code;
  re.is_default = !documented;
  re.vsk_request_id = r.headers.Get("vsk-request-id");
  // The decoder fills payload_text and the other fields from the body; a decode failure is
  // returned in place of the result.
  Status s = ConsumeJson(r, [&](std::string_view body) { return decode_error(body, re); });
  if (!s.ok()) return s.error();
  // Runs the decoder again with an empty body when the first pass set no payload text. With
  // ReadAnswer's decoder, that body parses as null and sets the payload text to "null".
  if (re.payload_text.empty()) {
    // An empty body: the result still carries its empty payload.
    if (Status e = decode_error("", re); !e.ok()) return e.error();
  }
  std::string text = re.Text(style.separator);
  // An undocumented code that still counts as success becomes a bare ApiError, or, when the style
  // asks for it, an ApiError whose message quotes the formatted result and whose cause is that
  // result.
  if (re.is_default && re.IsSuccess()) {
    int code = re.code;
    if (!style.unexpected_success_carries_result) {
      return MakeApiError(std::string(kUnexpectedSuccess), code);
    }
    Error result = Error::WithPayload(text, re);
    return Error::WithPayloadAndCause(
        fmt::format("{} (status {}): '{}'", kUnexpectedSuccess, code, text),
        ApiError{std::string(kUnexpectedSuccess), code}, std::move(result));
  }
  return Error::WithPayload(std::move(text), std::move(re));
}

std::optional<std::string> TextField(const json& j, const char* key) {
  if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return std::nullopt;
}

// Any JSON body: "null" for none; invalid JSON is the parser's error.
Result<json> ParseJson(std::string_view body) {
  if (body.empty()) return json();
  try {
    return json::parse(body);
  } catch (const json::exception& e) {
    return Error(e.what());
  }
}

std::string JsonText(const json& j) {
  // Null prints as "null"; anything else is dumped compactly, with invalid UTF-8 replaced instead
  // of throwing.
  return j.is_null() ? "null" : j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string ResultError::Name() const {
  return operation + (is_default ? std::string("Default") : std::string(StatusName(code)));
}

// Default results keep the operation id as is, plus " default". Others lower its first letter and
// append the status word: GetUser, GET /users/{id}, 404, separator " " and payload {} give "[GET
// /users/{id}][404] getUserNotFound {}".
std::string ResultError::Text(std::string_view separator) const {
  std::string name =
      is_default ? operation + " default" : LowerFirst(operation) + std::string(StatusName(code));
  return fmt::format("[{} {}][{}] {}{}{}", method, path, code, name, separator, payload_text);
}

const ResultError* FindResultError(const Error& e) { return e.Find<ResultError>(); }

std::string SuccessName(const OpSpec& op) {
  return LowerFirst(op.id) + std::string(StatusName(op.success));
}

std::string SuccessText(const OpSpec& op, int code, std::string_view payload_text) {
  std::string head = fmt::format("[{} {}][{}] {}{}", op.method, op.path, code, LowerFirst(op.id),
                                 StatusName(code));
  // A 204 line ends in one space and carries no payload; any other code gets two spaces before the
  // payload text.
  if (code == 204) return head + " ";
  return head + "  " + std::string(payload_text);
}

Result<ClientResponse> ReadResult(const OpSpec& op, ClientResponse r,
                                  const ErrorDecoder& decode_error, const ResultStyle& style) {
  if (r.code == op.success) return r;
  return ResultFailure(op, r, decode_error, style);
}

Result<std::string> ReadAnswer(const OpSpec& op, const ClientResponse& r,
                               const ErrorText& error_text) {
  if (r.code == op.success) {
    // No-content answers and null bodies both read as "{}".
    if (r.code == 204) return std::string("{}");
    json payload;
    Status s = ConsumeJson(r, [&](std::string_view body) -> Status {
      Result<json> j = ParseJson(body);
      if (!j.ok()) return j.error();
      payload = std::move(*j);
      return utils::Ok();
    });
    if (!s.ok()) return s.error();
    return payload.is_null() ? std::string("{}") : JsonText(payload);
  }
  // Failures here use a single-space separator and never carry the result inside an
  // unexpected-success error.
  static constexpr ResultStyle kStyle{" ", false};
  return ResultFailure(
      op, r,
      [&](std::string_view body, ResultError& re) -> Status {
        Result<json> j = ParseJson(body);
        if (!j.ok()) return j.error();
        // code and message are taken only when the body is an object holding them as strings.
        re.error_code = TextField(*j, "code");
        re.error_message = TextField(*j, "message");
        re.payload_text = JsonText(*j);
        // error_text rewrites the payload text only when a body was present.
        if (!j->is_null() && error_text) re.payload_text = error_text(std::move(re.payload_text));
        return utils::Ok();
      },
      kStyle);
}

RequestWriter WriteParams(const CallParams& p) {
  // The writer holds p by reference, so p must outlive every call to it.
  return [&p](ClientRequest& r) -> Status {
    for (const auto& [k, v] : p.path) r.SetPathParam(k, v);
    for (const auto& [k, v] : p.query) r.SetQueryParam(k, v);
    for (const auto& [k, v] : p.headers) {
      // Unset headers are skipped. The first header the request refuses ends the writing with that
      // status, before the body is set.
      if (!v) continue;
      if (Status s = r.SetHeaderParam(k, *v); !s.ok()) return s;
    }
    if (p.body) r.SetBodyParam(*p.body);
    return utils::Ok();
  };
}

void QueryWhenSet(CallParams& p, const char* name, const std::optional<std::string>& v) {
  // An empty string is treated like an unset value and adds no query parameter.
  if (v && !v->empty()) p.query[name] = *v;
}

}  // namespace vireth::common::restruntime
