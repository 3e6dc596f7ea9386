/*
 * Turns a raw data-plane answer into either the success payload as JSON text or an error whose
 * text and attached ResultError describe the result. ReadAnswer checks whether the status is
 * documented for the Op, parses the body, and names the result by joining the operation id with
 * StatusName.
 */
#include "common/vrk-dp-api/operation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "cloudsdk/common/binding.h"
#include "common/vrk-dp-api/vrk_dp.h"
#include "common/vrk-dp-api/vrk_dp_client.h"

namespace vireth::common::vrk_dp_api {

using utils::Error;
using utils::Result;
using utils::Status;
using json = nlohmann::json;

// Ten statuses have a name here; a documented 403 for CreateServiceLogging, for example, is named
// createServiceLoggingForbidden.
const char* StatusName(int code) {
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
  return nullptr;
}

namespace {

std::string LowerFirst(std::string s) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Gives nothing unless the payload is an object whose key holds a string, so a numeric code or a
// null payload leaves that ResultError field empty.
std::optional<std::string> TextField(const json& j, const char* key) {
  if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return std::nullopt;
}

}  // namespace

// Reads an answer: the success payload, or the typed or default result as
// an error, or the API error for an undocumented 2xx answer.
Result<std::string> ReadAnswer(const Op& op, const restruntime::ClientResponse& r) {
  std::string rid = r.headers.Get("vsk-request-id");
  bool documented = r.code == op.success ||
                    std::find(op.errors.begin(), op.errors.end(), r.code) != op.errors.end();
  json payload;
  // A documented 204 is never read, so its payload stays null; an undocumented 204 is still
  // consumed.
  if (!(documented && r.code == 204)) {
    Status s = restruntime::ConsumeJson(r, [&](std::string_view body) -> Status {
      try {
        payload = json::parse(body);
      } catch (const json::exception& e) {
        return Error(e.what());
      }
      return utils::Ok();
    });
    if (!s.ok()) return s.error();
  }
  std::string text =
      payload.is_null() ? "null" : payload.dump(-1, ' ', false, json::error_handler_t::replace);
  if (r.code == op.success) return payload.is_null() ? std::string("{}") : text;
  // An error result shows its payload as the Error model writes it (its
  // two keys, in order), not the answer's own text.
  if (!payload.is_null()) {
    models::Error model;
    // The text is rewritten only when it decodes as the Error model and encodes again; otherwise
    // the answer's own dump stays.
    if (cloudsdk::common::DecodeJson(text, model).ok()) {
      if (auto encoded = cloudsdk::common::EncodeJson(model); encoded.ok()) text = *encoded;
    }
  }
  std::string head = fmt::format("[{} {}][{}] ", op.method, op.path, r.code);
  ResultError re{
      op.id, r.code, !documented, rid, TextField(payload, "code"), TextField(payload, "message")};
  // An undocumented 2xx, such as 200 for DeleteServiceLogging whose success is 204, returns the
  // API error and no ResultError.
  if (!documented && r.code / 100 == 2) {
    return restruntime::MakeApiError(
        "unexpected success response: content available as default response in error", r.code);
  }
  // An undocumented status keeps the id's case and adds default: GetServiceLogging with 404 gives
  // "GetServiceLogging default".
  std::string name = documented ? LowerFirst(op.id) + StatusName(r.code) : op.id + " default";
  return Error::WithPayload(head + name + " " + text, re);
}

}  // namespace vireth::common::vrk_dp_api
