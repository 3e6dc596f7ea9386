/*
 * Client for the ad-hoc query service. Each AdhocApi method turns its parameter struct into
 * CallParams (path placeholders, optional query values, vsk-* headers and, for posts, a JSON
 * body). It then calls restruntime::Invoke through the local Invoke with the operation's OpSpec,
 * runtime_ and the caller's context. The SuccessReading argument lists the response headers to
 * keep, or gives the stream the body is written to.
 */
#include "common/vrk-dp-adhoc/adhoc_api.h"

#include <map>
#include <utility>
#include <vector>

#include "cloudsdk/common/binding.h"

namespace vireth::common::vrk_dp_adhoc {

using utils::Error;
using utils::Result;
using utils::Status;
using Op = restruntime::OpSpec;

namespace {

// Status-code lists for each family of operation. Work-request calls add 409, and the two posts
// add 409 and 412, the latter matching the if-match header they send.
const std::vector<int> kReadErrors{400, 401, 404, 429, 500};
const std::vector<int> kWorkRequestErrors{400, 401, 404, 409, 429, 500};
const std::vector<int> kPostErrors{400, 401, 404, 409, 412, 429, 500};

// Each OpSpec gives the operation's name, HTTP method, a path template whose {placeholders} match
// the keys set in CallParams::path, a status code (204 for the delete, 200 otherwise) and one of
// the lists above.
const Op kCreateWorkRequest{"CreateAdhocWorkRequest", "POST", "/adhoc/workRequest", 200,
                            kWorkRequestErrors};
const Op kDeleteWorkRequest{"DeleteAdhocWorkRequest", "DELETE", "/adhoc/workRequest/{adhocId}", 204,
                            kWorkRequestErrors};
const Op kGetResultContent{"GetAdhocResultContent", "GET", "/adhoc/{adhocId}/results/content", 200,
                           kReadErrors};
const Op kGetStatus{"GetAdhocStatus", "GET", "/adhoc/{adhocId}/status", 200, kReadErrors};
const Op kGetWorkRequest{"GetAdhocWorkRequest", "GET", "/adhoc/workRequest/{workRequestId}", 200,
                         kReadErrors};
const Op kListResults{"ListAdhocResults", "GET", "/adhoc/{adhocId}/results", 200, kReadErrors};
const Op kListAgentQueries{"ListAgentAdhocQueries", "GET", "/adhoc/queries", 200, kReadErrors};
const Op kPostResults{"PostAdhocQueryResults", "POST", "/adhoc/results", 200, kPostErrors};
const Op kPostResultsSync{"PostAdhocQueryResultsSync", "POST", "/adhoc/results/sync", 200,
                          kPostErrors};
const Op kHealthCheck{"GetHealthCheck", "GET", "/healthcheck", 200, kReadErrors};

using Params = restruntime::CallParams;
using Answer = restruntime::SuccessReading;

// A call whose error results show the ad-hoc Error model.
template <typename M>
Result<TypedResult<M>> Invoke(const restruntime::Runtime& rt, const Op& op, const Params& p,
                              const utils::Context& ctx, const Answer& a = {}) {
  // Fixes models::Error as the error model of every call in this file, so callers give only the
  // success model.
  return restruntime::Invoke<M, models::Error>(rt, op, p, ctx, a);
}
using restruntime::QueryWhenSet;

template <typename M>
Status PutBody(Params& p, const std::optional<M>& m) {
  // The generic body is the optional model serialized as JSON by the runtime.
  return restruntime::SetJsonBody(p, m);
}

// The result post names its item list even when it is absent (null): the
// service tells a compressed post by it.
Status PutBody(Params& p, const std::optional<models::PostAdhocQueryResultsDetails>& m) {
  // Being a non-template exact match, this overload wins over the template for the post details
  // type. After serialization, a missing item list is spliced in as null after the opening brace:
  // {"agentId":"x"} becomes {"adhocResultItems":null,"agentId":"x"}.
  if (Status s = restruntime::SetJsonBody(p, m); !s.ok()) return s;
  if (m && !m->AdhocResultItems) p.body = "{\"adhocResultItems\":null," + p.body->substr(1);
  return utils::Ok();
}

}  // namespace

Result<TypedResult<models::AdhocWorkRequestDetails>> AdhocApi::CreateAdhocWorkRequest(
    const CreateAdhocWorkRequestParams& in, const utils::Context& ctx) {
  Params p;
  // A body that fails to serialize ends the call before anything is sent, returning that error.
  if (Status s = PutBody(p, in.CreateAdhocWorkRequestDetails); !s.ok()) return s.error();
  p.headers = {{"vsk-obo-token", in.VskOboToken},
               {"vsk-request-id", in.VskRequestID},
               {"vsk-retry-token", in.VskRetryToken}};
  // The first field of SuccessReading names response headers to capture: etag here, and
  // vsk-next-page on the two list calls.
  return Invoke<models::AdhocWorkRequestDetails>(runtime_, kCreateWorkRequest, p, ctx, {{"etag"}});
}

Result<TypedResult<NoPayload>> AdhocApi::DeleteAdhocWorkRequest(
    const DeleteAdhocWorkRequestParams& in, const utils::Context& ctx) {
  Params p;
  p.path["adhocId"] = in.AdhocID;
  // compartmentId is sent only when non-empty, and limit only when set.
  if (!in.CompartmentID.empty()) p.query["compartmentId"] = in.CompartmentID;
  p.headers = {{"vsk-obo-token", in.VskOboToken},
               {"vsk-request-id", in.VskRequestID},
               {"vsk-retry-token", in.VskRetryToken}};
  return Invoke<NoPayload>(runtime_, kDeleteWorkRequest, p, ctx, {{}, true});
}

Result<TypedResult<NoPayload>> AdhocApi::GetAdhocResultContent(
    const GetAdhocResultContentParams& in, std::ostream& writer, const utils::Context& ctx) {
  Params p;
  p.path["adhocId"] = in.AdhocID;
  p.headers = {{"vsk-obo-token", in.VskOboToken}, {"vsk-request-id", in.VskRequestID}};
  // The body goes to `writer`, passed as the third field, so the typed result carries no model.
  return Invoke<NoPayload>(runtime_, kGetResultContent, p, ctx, {{"etag"}, false, &writer});
}

Result<TypedResult<models::AdhocStatus>> AdhocApi::GetAdhocStatus(const GetAdhocStatusParams& in,
                                                                  const utils::Context& ctx) {
  Params p;
  p.path["adhocId"] = in.AdhocID;
  p.headers = {{"vsk-obo-token", in.VskOboToken}, {"vsk-request-id", in.VskRequestID}};
  return Invoke<models::AdhocStatus>(runtime_, kGetStatus, p, ctx, {{"etag"}});
}

Result<TypedResult<models::AdhocWorkRequestDetails>> AdhocApi::GetAdhocWorkRequest(
    const GetAdhocWorkRequestParams& in, const utils::Context& ctx) {
  Params p;
  p.headers = {{"vsk-obo-token", in.VskOboToken}, {"vsk-request-id", in.VskRequestID}};
  p.path["workRequestId"] = in.WorkRequestID;
  return Invoke<models::AdhocWorkRequestDetails>(runtime_, kGetWorkRequest, p, ctx, {{"etag"}});
}

Result<TypedResult<models::AdhocCollection>> AdhocApi::ListAdhocResults(
    const ListAdhocResultsParams& in, const utils::Context& ctx) {
  Params p;
  p.path["adhocId"] = in.AdhocID;
  if (in.Limit) p.query["limit"] = std::to_string(*in.Limit);
  p.headers = {{"vsk-obo-token", in.VskOboToken}, {"vsk-request-id", in.VskRequestID}};
  // QueryWhenSet adds page, sortBy and sortOrder only when the caller gave them.
  QueryWhenSet(p, "page", in.Page);
  QueryWhenSet(p, "sortBy", in.SortBy);
  QueryWhenSet(p, "sortOrder", in.SortOrder);
  return Invoke<models::AdhocCollection>(runtime_, kListResults, p, ctx, {{"vsk-next-page"}});
}

Result<TypedResult<models::AdhocQueryCollection>> AdhocApi::ListAgentAdhocQueries(
    const ListAgentAdhocQueriesParams& in, const utils::Context& ctx) {
  Params p;
  if (!in.AgentID.empty()) p.query["agentId"] = in.AgentID;
  if (in.Limit) p.query["limit"] = std::to_string(*in.Limit);
  // Unlike the other calls, this one sends no vsk-obo-token, only the request id.
  p.headers = {{"vsk-request-id", in.VskRequestID}};
  QueryWhenSet(p, "page", in.Page);
  return Invoke<models::AdhocQueryCollection>(runtime_, kListAgentQueries, p, ctx,
                                              {{"vsk-next-page"}});
}

Result<TypedResult<NoPayload>> AdhocApi::PostAdhocQueryResults(
    const PostAdhocQueryResultsParams& in, const utils::Context& ctx) {
  Params p;
  if (Status s = PutBody(p, in.PostAdhocQueryResultsDetails); !s.ok()) return s.error();
  // Both posts send if-match and a retry token, and the sync post also captures etag from the
  // answer.
  p.headers = {{"if-match", in.IfMatch},
               {"vsk-request-id", in.VskRequestID},
               {"vsk-retry-token", in.VskRetryToken}};
  return Invoke<NoPayload>(runtime_, kPostResults, p, ctx, {{}, true});
}

Result<TypedResult<models::AdhocDataCollection>> AdhocApi::PostAdhocQueryResultsSync(
    const PostAdhocQueryResultsSyncParams& in, const utils::Context& ctx) {
  Params p;
  if (Status s = PutBody(p, in.PostAdhocQueryResultsSyncDetails); !s.ok()) return s.error();
  p.headers = {{"if-match", in.IfMatch},
               {"vsk-request-id", in.VskRequestID},
               {"vsk-retry-token", in.VskRetryToken}};
  return Invoke<models::AdhocDataCollection>(runtime_, kPostResultsSync, p, ctx, {{"etag"}});
}

Result<TypedResult<models::HealthCheck>> AdhocApi::GetHealthCheck(const utils::Context& ctx) {
  // The health check has no path, query, headers or body.
  return Invoke<models::HealthCheck>(runtime_, kHealthCheck, Params{}, ctx);
}

}  // namespace vireth::common::vrk_dp_adhoc
