#pragma once

// Typed results of the agent's generated REST operations, which answer with
// one result per documented status: the success answer is the result the
// caller decodes; a documented error status and every other status come back
// as an error carrying a ResultError; an undocumented 2xx status comes back
// as the runtime's API error. Also the typed call that writes a prepared
// parameter set and reads its success result.

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "cloudsdk/common/binding.h"
#include "common/restruntime/runtime.h"
#include "common/utils/context.h"
#include "common/utils/result.h"

namespace vireth::common::restruntime {

inline constexpr std::string_view kUnexpectedSuccess =
    "unexpected success response: content available as default response in error";

// One operation as its results are named and read.
struct OpSpec {
  std::string id;      // "CreateVrkAgent"
  std::string method;  // "POST"
  std::string path;    // the pattern, as printed in result texts
  int success = 200;   // the one documented success status
  // The documented error statuses; every other status is the Default result.
  std::vector<int> errors{400, 401, 404, 429, 500};
  std::vector<std::string> schemes{"http", "https"};
};

// The submission of `spec` (id, method, path pattern and schemes), for the
// caller to add its writer and call options to.
Operation OperationFor(const OpSpec& spec);

// "OK", "NoContent", "BadRequest", ... ; empty for a status without a name.
std::string_view StatusName(int code);

// A result that is not the operation's success.
struct ResultError {
  std::string operation;  // "DeleteVrkAgent"
  std::string method, path;
  int code = 0;
  bool is_default = false;  // not a documented status
  std::string vsk_request_id;
  // The "code" and "message" of the Error payload, and the payload's text.
  std::optional<std::string> error_code, error_message;
  std::string payload_text;

  // "DeleteVrkAgentPreconditionFailed", "DeleteVrkAgentDefault".
  std::string Name() const;
  bool IsSuccess() const { return code / 100 == 2; }
  bool IsRedirect() const { return code / 100 == 3; }
  bool IsClientError() const { return code / 100 == 4; }
  bool IsServerError() const { return code / 100 == 5; }
  bool IsCode(int c) const { return c == code; }
  int Code() const { return code; }
  // "[DELETE /vrkAgents/{vrkAgentId}][412] deleteVrkAgentPreconditionFailed  {...}";
  // `separator` stands between the result's name and its payload.
  std::string Text(std::string_view separator = "  ") const;
};
const ResultError* FindResultError(const utils::Error& e);

// The name of a success result: "getBomOK".
std::string SuccessName(const OpSpec& op);

// The text of a success result: "[GET /x][200] getXOK  <payload>"; the
// NoContent form ends in one blank and has no payload.
std::string SuccessText(const OpSpec& op, int code, std::string_view payload_text);

// Fills the Error payload fields of `re` from a JSON body (an empty one for an
// answer without a body).
using ErrorDecoder = std::function<utils::Status(std::string_view body, ResultError& re)>;

// How an API words the results that are not its success.
struct ResultStyle {
  // Between a result's name and its payload in the error text.
  std::string_view separator = "  ";
  // An undocumented 2xx answer: "<message> (status %d): '<Default text>'" with
  // the Default result as its cause; otherwise the bare API error.
  bool unexpected_success_carries_result = true;
};

// Reads an answer. The success status gives the answer back (a 204 success
// is not read); any other status gives the typed result as an error, or the
// API error for an undocumented 2xx answer. An error body that cannot be
// decoded gives the decoding error.
utils::Result<ClientResponse> ReadResult(const OpSpec& op, ClientResponse r,
                                         const ErrorDecoder& decode_error,
                                         const ResultStyle& style = {});

// ReadResult with an Error model that has optional texts `Code` and `Message`.
template <typename ErrorModel>
utils::Result<ClientResponse> ReadResultWith(const OpSpec& op, ClientResponse r) {
  return ReadResult(op, std::move(r), [](std::string_view body, ResultError& re) {
    ErrorModel m;
    if (!body.empty()) {
      if (utils::Status s = cloudsdk::common::DecodeJson(body, m); !s.ok()) return s;
    }
    re.error_code = m.Code;
    re.error_message = m.Message;
    re.payload_text = m.String();
    return utils::Ok();
  });
}

// Decodes a success body into its model: nothing for an empty body, the
// media-type check and the decoding error otherwise.
template <typename M>
utils::Result<M> DecodePayload(const ClientResponse& r) {
  M m;
  utils::Status s =
      ConsumeJson(r, [&](std::string_view body) { return cloudsdk::common::DecodeJson(body, m); });
  if (!s.ok()) return s.error();
  return m;
}

// Reads an answer as JSON text: the success payload ("{}" for an empty one),
// the typed or Default result as an error (one blank before its payload), or
// the bare API error for an undocumented 2xx answer. A success that carries no
// body (204) is not read. `error_text` rewrites the JSON text of an error
// payload that is not null.
using ErrorText = std::function<std::string(std::string json_text)>;
utils::Result<std::string> ReadAnswer(const OpSpec& op, const ClientResponse& r,
                                      const ErrorText& error_text);

// The JSON text of an Error payload as ErrorModel writes it (its own keys, in
// order); the text itself when it does not decode into the model.
template <typename ErrorModel>
std::string ErrorModelText(std::string json_text) {
  ErrorModel model;
  if (cloudsdk::common::DecodeJson(json_text, model).ok()) {
    if (auto encoded = cloudsdk::common::EncodeJson(model); encoded.ok()) return *encoded;
  }
  return json_text;
}

// ReadAnswer whose error results show their payload as ErrorModel writes it.
template <typename ErrorModel>
utils::Result<std::string> ReadAnswerWith(const OpSpec& op, const ClientResponse& r) {
  return ReadAnswer(op, r, ErrorModelText<ErrorModel>);
}

// A success result read by Invoke: its name ("getBomOK"), the answer's
// headers and payload.
template <typename M>
struct TypedResult {
  int code = 0;
  std::string name;
  std::string vsk_request_id;
  std::string etag;           // for results that carry one
  std::string vsk_next_page;  // for list results
  std::optional<M> payload;   // none for results without a body
};

struct NoPayload {};

// What one call writes, in this order: path values, queries, the headers
// that are set, the body.
struct CallParams {
  std::map<std::string, std::string> path, query;
  std::vector<std::pair<std::string, std::optional<std::string>>> headers;
  std::optional<std::string> body;
};

// The writer of `p`.
RequestWriter WriteParams(const CallParams& p);

// Sets the JSON text of `m` as the body, when `m` is present.
template <typename M>
utils::Status SetJsonBody(CallParams& p, const std::optional<M>& m) {
  if (!m) return utils::Ok();
  auto text = cloudsdk::common::EncodeJson(*m);
  if (!text.ok()) return text.error();
  p.body = std::move(*text);
  return utils::Ok();
}

// Sets the query `name` when `v` holds a non-empty value.
void QueryWhenSet(CallParams& p, const char* name, const std::optional<std::string>& v);

// How the success answer of an Invoke is taken.
struct SuccessReading {
  // Read into the result besides the request id: "etag", "vsk-next-page".
  std::vector<std::string> headers;
  bool skip_body = false;        // the success carries nothing to decode
  std::ostream* sink = nullptr;  // the success body goes here, as bytes
};

// Sends `op` with `p` under `ctx` and reads its typed success result; error
// results show their payload as ErrorModel writes it.
template <typename M, typename ErrorModel>
utils::Result<TypedResult<M>> Invoke(const Runtime& rt, const OpSpec& op, const CallParams& p,
                                     const utils::Context& ctx, const SuccessReading& a = {}) {
  Operation o = OperationFor(op);
  o.context = &ctx;
  if (a.sink != nullptr) o.produces = {"application/octet-stream"};
  o.writer = WriteParams(p);
  auto resp = rt.Submit(o);
  if (!resp.ok()) return resp.error();
  TypedResult<M> out;
  out.code = resp->code;
  out.name = SuccessName(op);
  out.vsk_request_id = resp->headers.Get("vsk-request-id");
  for (const auto& h : a.headers) {
    if (h == "etag") out.etag = resp->headers.Get("etag");
    if (h == "vsk-next-page") out.vsk_next_page = resp->headers.Get("vsk-next-page");
  }
  if (resp->code == op.success && (a.skip_body || a.sink != nullptr)) {
    if (a.sink != nullptr && !resp->body.empty()) {
      a.sink->write(resp->body.data(), static_cast<std::streamsize>(resp->body.size()));
      if (!*a.sink) return utils::Error(op.id + ": writing the result content failed");
    }
    return out;
  }
  auto payload = ReadAnswerWith<ErrorModel>(op, *resp);
  if (!payload.ok()) return payload.error();
  if constexpr (!std::is_same_v<M, NoPayload>) {
    M m;
    if (utils::Status s = cloudsdk::common::DecodeJson(*payload, m); !s.ok()) return s.error();
    out.payload = std::move(m);
  }
  return out;
}

}  // namespace vireth::common::restruntime
