/*
 * Implements each VrkDpApi operation by filling a Wire from its params record (JSON body, query
 * values, path values and headers) and handing it with a fixed Op to restruntime::Invoke through a
 * local helper. Each Op gives the operation id, method, path template and success status, and may
 * list its documented error statuses; an Op without a list keeps the Op default of 400, 401, 404,
 * 429 and 500. The helper fixes models::Error as the error model and, for operations that expose
 * one, names an extra success header to read. A body that fails to encode returns its error before
 * Invoke is called.
 */
#include "common/vrk-dp-api/vrk_dp_api.h"

#include "cloudsdk/common/binding.h"
#include "common/vrk-dp-api/vrk_dp_client.h"

namespace vireth::common::vrk_dp_api {

using utils::Error;
using utils::Result;
using utils::Status;

namespace {

// GetBom and the scheduled-query ops keep the default error list, so for GetBom a 403 is the
// Default result, while for the logging ops, which list 403 but not 404, a 404 is.
const Op kGetBom{"GetBom", "GET", "/bom", 200};
const Op kCreateServiceLogging{
    "CreateServiceLogging", "POST", "/20190909/logging", 200, {400, 401, 403, 500}};
const Op kGetServiceLogging{
    "GetServiceLogging", "GET", "/20190909/logging/{logId}", 200, {400, 401, 403, 500}};
const Op kUpdateServiceLogging{
    "UpdateServiceLogging", "PUT", "/20190909/logging", 200, {400, 401, 403, 500}};
// The only op whose success is 204; a 200 answer to it is undocumented and comes back as the API
// error.
const Op kDeleteServiceLogging{
    "DeleteServiceLogging", "DELETE", "/20190909/logging/{logId}", 204, {400, 401, 403, 500}};
// Unlike the logging ops its path has no 20190909 segment; the runtime's base path is put in front
// of each path.
const Op kGetQueryRpt{"GetQueryResourcePrincipalToken", "POST", "/resourceprincipaltoken/query",
                      200};

const Op kCreateScheduledQuery{"CreateScheduledQuery", "POST", "/scheduledquery", 200};
const Op kGetScheduledQuery{"GetScheduledQuery", "GET", "/scheduledquery/{scheduledQueryId}", 200};
const Op kListScheduledQuery{"ListScheduledQuery", "GET", "/scheduledquery", 200};
const Op kUpdateScheduledQuery{"UpdateScheduledQuery", "PUT", "/scheduledquery/{scheduledQueryId}",
                               200};

using Wire = restruntime::CallParams;
using restruntime::QueryWhenSet;
using restruntime::SetJsonBody;

// A call whose error results show the data plane's Error model; `extra_header`
// ("etag", "vsk-next-page") is read into the result too.
template <typename M>
Result<TypedResult<M>> Invoke(const restruntime::Runtime& rt, const Op& op, const Wire& w,
                              const utils::Context& ctx, std::string_view extra_header = {}) {
  restruntime::SuccessReading reading;
  // Only a non-empty name is added, so calls that pass none leave the header list empty.
  if (!extra_header.empty()) reading.headers.emplace_back(extra_header);
  return restruntime::Invoke<M, models::Error>(rt, op, w, ctx, reading);
}

}  // namespace

Result<TypedResult<models::BomResponse>> VrkDpApi::GetBom(const GetBomParams& p,
                                                          const utils::Context& ctx) {
  Wire w;
  // An unset BomRequest sends neither a body nor Content-Type, as the wire test checks.
  if (Status s = SetJsonBody(w, p.BomRequest); !s.ok()) return s.error();
  return Invoke<models::BomResponse>(runtime_, kGetBom, w, ctx);
}

Result<TypedResult<models::KelvraServiceLoggingConfig>> VrkDpApi::CreateServiceLogging(
    const CreateServiceLoggingParams& p, const utils::Context& ctx) {
  Wire w;
  if (Status s = SetJsonBody(w, p.Config); !s.ok()) return s.error();
  // Unset optional headers are left off the request, as the tests check for vsk-retry-token.
  w.headers = {{"vsk-request-id", p.VskRequestID}, {"vsk-retry-token", p.VskRetryToken}};
  return Invoke<models::KelvraServiceLoggingConfig>(runtime_, kCreateServiceLogging, w, ctx,
                                                    "etag");
}

Result<TypedResult<NoPayload>> VrkDpApi::DeleteServiceLogging(const DeleteServiceLoggingParams& p,
                                                              const utils::Context& ctx) {
  Wire w;
  // QueryWhenSet skips unset values and, per the wire test, empty ones too: Category "" with
  // Resource "res" gives ?resource=res.
  QueryWhenSet(w, "category", p.Category);
  w.path["logId"] = p.LogID;
  QueryWhenSet(w, "resource", p.Resource);
  QueryWhenSet(w, "tenancyId", p.TenancyID);
  w.headers = {{"if-match", p.IfMatch},
               {"vsk-request-id", p.VskRequestID},
               {"vsk-retry-token", p.VskRetryToken}};
  return Invoke<NoPayload>(runtime_, kDeleteServiceLogging, w, ctx);
}

Result<TypedResult<models::KelvraServiceLoggingConfig>> VrkDpApi::GetServiceLogging(
    const GetServiceLoggingParams& p, const utils::Context& ctx) {
  Wire w;
  // The path value is escaped, so "log/1" goes out as log%2F1.
  w.path["logId"] = p.LogID;
  w.headers = {{"vsk-request-id", p.VskRequestID}};
  return Invoke<models::KelvraServiceLoggingConfig>(runtime_, kGetServiceLogging, w, ctx, "etag");
}

Result<TypedResult<models::KelvraServiceLoggingConfig>> VrkDpApi::UpdateServiceLogging(
    const UpdateServiceLoggingParams& p, const utils::Context& ctx) {
  Wire w;
  if (Status s = SetJsonBody(w, p.Config); !s.ok()) return s.error();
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
  if (Status s = SetJsonBody(w, p.QueryResourcePrincipalTokenRequest); !s.ok()) return s.error();
  w.headers = {{"vsk-request-id", p.VskRequestID}};
  return Invoke<models::QueryResourcePrincipalTokenResponse>(runtime_, kGetQueryRpt, w, ctx);
}

Result<TypedResult<models::ScheduledQueryDetails>> VrkDpApi::CreateScheduledQuery(
    const CreateScheduledQueryParams& p, const utils::Context& ctx) {
  Wire w;
  if (Status s = SetJsonBody(w, p.CreateScheduledQueryDetails); !s.ok()) return s.error();
  // CompartmentID is a plain string but, when empty, is left out of the target like an unset
  // value.
  QueryWhenSet(w, "compartmentId", p.CompartmentID);
  w.headers = {{"vsk-obo-token", p.VskOboToken},
               {"vsk-request-id", p.VskRequestID},
               {"vsk-retry-token", p.VskRetryToken}};
  return Invoke<models::ScheduledQueryDetails>(runtime_, kCreateScheduledQuery, w, ctx);
}

Result<TypedResult<models::ScheduledQueryDetails>> VrkDpApi::GetScheduledQuery(
    const GetScheduledQueryParams& p, const utils::Context& ctx) {
  Wire w;
  QueryWhenSet(w, "compartmentId", p.CompartmentID);
  w.headers = {{"vsk-obo-token", p.VskOboToken},
               {"vsk-request-id", p.VskRequestID},
               {"vsk-retry-token", p.VskRetryToken}};
  w.path["scheduledQueryId"] = p.ScheduledQueryID;
  return Invoke<models::ScheduledQueryDetails>(runtime_, kGetScheduledQuery, w, ctx);
}

Result<TypedResult<models::ScheduledQueryCollection>> VrkDpApi::ListScheduledQuery(
    const ListScheduledQueryParams& p, const utils::Context& ctx) {
  Wire w;
  QueryWhenSet(w, "compartmentId", p.CompartmentID);
  // Written in decimal; with WithDefaults and compartment comp the target ends
  // ?compartmentId=comp&limit=50.
  if (p.Limit) w.query["limit"] = std::to_string(*p.Limit);
  w.headers = {{"vsk-obo-token", p.VskOboToken}, {"vsk-request-id", p.VskRequestID}};
  QueryWhenSet(w, "page", p.Page);
  // The vsk-next-page header ends up in the result's vsk_next_page, e.g. p2 in the scheduled-query
  // test.
  return Invoke<models::ScheduledQueryCollection>(runtime_, kListScheduledQuery, w, ctx,
                                                  "vsk-next-page");
}

Result<TypedResult<models::ScheduledQueryDetails>> VrkDpApi::UpdateScheduledQuery(
    const UpdateScheduledQueryParams& p, const utils::Context& ctx) {
  Wire w;
  if (Status s = SetJsonBody(w, p.UpdateScheduledQueryDetails); !s.ok()) return s.error();
  QueryWhenSet(w, "compartmentId", p.CompartmentID);
  w.headers = {{"vsk-obo-token", p.VskOboToken},
               {"vsk-request-id", p.VskRequestID},
               {"vsk-retry-token", p.VskRetryToken}};
  w.path["scheduledQueryId"] = p.ScheduledQueryID;
  return Invoke<models::ScheduledQueryDetails>(runtime_, kUpdateScheduledQuery, w, ctx);
}

}  // namespace vireth::common::vrk_dp_api
