#include "common/vrk-dp-api/vrk_dp_api.h"

#include "cloudsdk/common/binding.h"
#include "common/vrk-dp-api/operation.h"

namespace vireth::common::vrk_dp_api {

using utils::Error;
using utils::Result;
using utils::Status;

namespace {

const Op kGetBom{"GetBom", "GET", "/bom", 200};
const Op kCreateServiceLogging{
    "CreateServiceLogging", "POST", "/20190909/logging", 200, {400, 401, 403, 500}};
const Op kGetServiceLogging{
    "GetServiceLogging", "GET", "/20190909/logging/{logId}", 200, {400, 401, 403, 500}};
const Op kUpdateServiceLogging{
    "UpdateServiceLogging", "PUT", "/20190909/logging", 200, {400, 401, 403, 500}};
const Op kDeleteServiceLogging{
    "DeleteServiceLogging", "DELETE", "/20190909/logging/{logId}", 204, {400, 401, 403, 500}};
const Op kGetQueryRpt{"GetQueryResourcePrincipalToken", "POST", "/resourceprincipaltoken/query",
                      200};

const Op kCreateScheduledQuery{"CreateScheduledQuery", "POST", "/scheduledquery", 200};
const Op kGetScheduledQuery{"GetScheduledQuery", "GET", "/scheduledquery/{scheduledQueryId}", 200};
const Op kListScheduledQuery{"ListScheduledQuery", "GET", "/scheduledquery", 200};
const Op kUpdateScheduledQuery{"UpdateScheduledQuery", "PUT", "/scheduledquery/{scheduledQueryId}",
                               200};

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// What one call writes.
struct Wire {
  std::map<std::string, std::string> path, query;
  std::vector<std::pair<std::string, std::optional<std::string>>> headers;
  std::optional<std::string> body;
};

template <typename M>
Status SetBody(Wire& w, const std::optional<M>& m) {
  if (!m) return utils::Ok();
  auto text = cloudsdk::common::EncodeJson(*m);
  if (!text.ok()) return text.error();
  w.body = *text;
  return utils::Ok();
}

template <typename M>
Result<TypedResult<M>> Invoke(const restruntime::Runtime& rt, const Op& op, const Wire& w,
                              const utils::Context& ctx, std::string_view extra_header = {}) {
  restruntime::Operation o;
  o.id = op.id;
  o.method = op.method;
  o.path_pattern = op.path;
  o.context = &ctx;
  o.writer = [&](restruntime::ClientRequest& r) -> Status {
    for (const auto& [k, v] : w.path) r.SetPathParam(k, v);
    for (const auto& [k, v] : w.query) r.SetQueryParam(k, v);
    for (const auto& [k, v] : w.headers) {
      if (!v) continue;
      if (Status s = r.SetHeaderParam(k, *v); !s.ok()) return s;
    }
    if (w.body) r.SetBodyParam(*w.body);
    return utils::Ok();
  };
  auto resp = rt.Submit(o);
  if (!resp.ok()) return resp.error();
  auto payload = ReadAnswer(op, *resp);
  if (!payload.ok()) return payload.error();
  TypedResult<M> out;
  out.code = resp->code;
  out.name = LowerFirst(op.id) + StatusName(resp->code);
  out.vsk_request_id = resp->headers.Get("vsk-request-id");
  if (extra_header == "etag") out.etag = resp->headers.Get("etag");
  if (extra_header == "vsk-next-page") out.vsk_next_page = resp->headers.Get("vsk-next-page");
  if constexpr (!std::is_same_v<M, NoPayload>) {
    M m;
    if (Status s = cloudsdk::common::DecodeJson(*payload, m); !s.ok()) return s.error();
    out.payload = std::move(m);
  }
  return out;
}

void QueryIfNotEmpty(Wire& w, const char* name, const std::optional<std::string>& v) {
  if (v && !v->empty()) w.query[name] = *v;
}

}  // namespace

Result<TypedResult<models::BomResponse>> VrkDpApi::GetBom(const GetBomParams& p,
                                                          const utils::Context& ctx) {
  Wire w;
  if (Status s = SetBody(w, p.BomRequest); !s.ok()) return s.error();
  return Invoke<models::BomResponse>(runtime_, kGetBom, w, ctx);
}

Result<TypedResult<models::KelvraServiceLoggingConfig>> VrkDpApi::CreateServiceLogging(
    const CreateServiceLoggingParams& p, const utils::Context& ctx) {
  Wire w;
  if (Status s = SetBody(w, p.Config); !s.ok()) return s.error();
  w.headers = {{"vsk-request-id", p.VskRequestID}, {"vsk-retry-token", p.VskRetryToken}};
  return Invoke<models::KelvraServiceLoggingConfig>(runtime_, kCreateServiceLogging, w, ctx,
                                                    "etag");
}

Result<TypedResult<NoPayload>> VrkDpApi::DeleteServiceLogging(const DeleteServiceLoggingParams& p,
                                                              const utils::Context& ctx) {
  Wire w;
  QueryIfNotEmpty(w, "category", p.Category);
  w.path["logId"] = p.LogID;
  QueryIfNotEmpty(w, "resource", p.Resource);
  QueryIfNotEmpty(w, "tenancyId", p.TenancyID);
  w.headers = {{"if-match", p.IfMatch},
               {"vsk-request-id", p.VskRequestID},
               {"vsk-retry-token", p.VskRetryToken}};
  return Invoke<NoPayload>(runtime_, kDeleteServiceLogging, w, ctx);
}

Result<TypedResult<models::KelvraServiceLoggingConfig>> VrkDpApi::GetServiceLogging(
    const GetServiceLoggingParams& p, const utils::Context& ctx) {
  Wire w;
  w.path["logId"] = p.LogID;
  w.headers = {{"vsk-request-id", p.VskRequestID}};
  return Invoke<models::KelvraServiceLoggingConfig>(runtime_, kGetServiceLogging, w, ctx, "etag");
}

Result<TypedResult<models::KelvraServiceLoggingConfig>> VrkDpApi::UpdateServiceLogging(
    const UpdateServiceLoggingParams& p, const utils::Context& ctx) {
  Wire w;
  if (Status s = SetBody(w, p.Config); !s.ok()) return s.error();
  w.headers = {{"if-match", p.IfMatch},
               {"vsk-request-id", p.VskRequestID},
               {"vsk-retry-token", p.VskRetryToken}};
  return Invoke<models::KelvraServiceLoggingConfig>(runtime_, kUpdateServiceLogging, w, ctx,
                                                    "etag");
}

Result<TypedResult<models::QueryResourcePrincipalTokenResponse>>
VrkDpApi::GetQueryResourcePrincipalToken(const GetQueryResourcePrincipalTokenParams& p,
                                         const utils::Context& ctx) {
  Wire w;
  if (Status s = SetBody(w, p.QueryResourcePrincipalTokenRequest); !s.ok()) return s.error();
  w.headers = {{"vsk-request-id", p.VskRequestID}};
  return Invoke<models::QueryResourcePrincipalTokenResponse>(runtime_, kGetQueryRpt, w, ctx);
}

Result<TypedResult<models::ScheduledQueryDetails>> VrkDpApi::CreateScheduledQuery(
    const CreateScheduledQueryParams& p, const utils::Context& ctx) {
  Wire w;
  if (Status s = SetBody(w, p.CreateScheduledQueryDetails); !s.ok()) return s.error();
  QueryIfNotEmpty(w, "compartmentId", p.CompartmentID);
  w.headers = {{"vsk-obo-token", p.VskOboToken},
               {"vsk-request-id", p.VskRequestID},
               {"vsk-retry-token", p.VskRetryToken}};
  return Invoke<models::ScheduledQueryDetails>(runtime_, kCreateScheduledQuery, w, ctx);
}

Result<TypedResult<models::ScheduledQueryDetails>> VrkDpApi::GetScheduledQuery(
    const GetScheduledQueryParams& p, const utils::Context& ctx) {
  Wire w;
  QueryIfNotEmpty(w, "compartmentId", p.CompartmentID);
  w.headers = {{"vsk-obo-token", p.VskOboToken},
               {"vsk-request-id", p.VskRequestID},
               {"vsk-retry-token", p.VskRetryToken}};
  w.path["scheduledQueryId"] = p.ScheduledQueryID;
  return Invoke<models::ScheduledQueryDetails>(runtime_, kGetScheduledQuery, w, ctx);
}

Result<TypedResult<models::ScheduledQueryCollection>> VrkDpApi::ListScheduledQuery(
    const ListScheduledQueryParams& p, const utils::Context& ctx) {
  Wire w;
  QueryIfNotEmpty(w, "compartmentId", p.CompartmentID);
  if (p.Limit) w.query["limit"] = std::to_string(*p.Limit);
  w.headers = {{"vsk-obo-token", p.VskOboToken}, {"vsk-request-id", p.VskRequestID}};
  QueryIfNotEmpty(w, "page", p.Page);
  return Invoke<models::ScheduledQueryCollection>(runtime_, kListScheduledQuery, w, ctx,
                                                  "vsk-next-page");
}

Result<TypedResult<models::ScheduledQueryDetails>> VrkDpApi::UpdateScheduledQuery(
    const UpdateScheduledQueryParams& p, const utils::Context& ctx) {
  Wire w;
  if (Status s = SetBody(w, p.UpdateScheduledQueryDetails); !s.ok()) return s.error();
  QueryIfNotEmpty(w, "compartmentId", p.CompartmentID);
  w.headers = {{"vsk-obo-token", p.VskOboToken},
               {"vsk-request-id", p.VskRequestID},
               {"vsk-retry-token", p.VskRetryToken}};
  w.path["scheduledQueryId"] = p.ScheduledQueryID;
  return Invoke<models::ScheduledQueryDetails>(runtime_, kUpdateScheduledQuery, w, ctx);
}

}  // namespace vireth::common::vrk_dp_api
