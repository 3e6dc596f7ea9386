#pragma once

// Typed results of the agent's generated REST operations that answer with one
// result per documented status: the success answer comes back as the answer
// for the caller to decode; a documented error status and every other status
// come back as an error carrying a ResultError (the typed result); an
// undocumented 2xx status comes back as the runtime's API error.
// The zolt client reads its answers the same way.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/common/binding.h"
#include "common/restruntime/runtime.h"
#include "common/utils/result.h"

namespace vireth::common::juntra_cp_api {

inline constexpr std::string_view kUnexpectedSuccess =
    "unexpected success response: content available as default response in error";

// One operation as its results are named and read.
struct OpSpec {
  std::string_view id;      // "CreateVrkAgent"
  std::string_view method;  // "POST"
  std::string_view path;    // the pattern, as printed in result texts
  int success = 200;        // the one documented success status
  std::vector<int> errors;  // documented error statuses; every other is Default
  std::vector<std::string> schemes{"http", "https"};
};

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
  // "[DELETE /vrkAgents/{vrkAgentId}][412] deleteVrkAgentPreconditionFailed  {...}".
  std::string Text() const;
};
const ResultError* FindResultError(const utils::Error& e);

// The text of a success result: "[GET /x][200] getXOK  <payload>"; the
// NoContent form ends in one blank and has no payload.
std::string SuccessText(const OpSpec& op, int code, std::string_view payload_text);

// Fills the Error payload fields of `re` from a JSON body.
using ErrorDecoder = std::function<utils::Status(std::string_view body, ResultError& re)>;

// Reads an answer. The success status gives the answer back (a 204 success
// is not read); any other status gives the typed result as an error, or the
// API error "<message> (status %d): '<Default text>'" for an undocumented 2xx
// answer. An error body that cannot be decoded gives the decoding error.
utils::Result<restruntime::ClientResponse> ReadResult(const OpSpec& op,
                                                      restruntime::ClientResponse r,
                                                      const ErrorDecoder& decode_error);

// ReadResult with an Error model that has optional texts `Code` and `Message`.
template <typename ErrorModel>
utils::Result<restruntime::ClientResponse> ReadResultWith(const OpSpec& op,
                                                          restruntime::ClientResponse r) {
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
utils::Result<M> DecodePayload(const restruntime::ClientResponse& r) {
  M m;
  utils::Status s = restruntime::ConsumeJson(
      r, [&](std::string_view body) { return cloudsdk::common::DecodeJson(body, m); });
  if (!s.ok()) return s.error();
  return m;
}

// The JSON text of a request body as these APIs send it: "<", ">" and "&"
// written as they are, not as \u escapes.
utils::Result<std::string> EncodeBody(const cloudsdk::common::RecordDesc& desc, const void* record);
template <typename M>
utils::Result<std::string> EncodeBody(const M& m) {
  return EncodeBody(M::Descriptor(), &m);
}

// True for "localhost", "127.0.0.0/8" and "::1" hosts, with or without a port.
bool IsLoopbackHost(std::string_view host);

}  // namespace vireth::common::juntra_cp_api
