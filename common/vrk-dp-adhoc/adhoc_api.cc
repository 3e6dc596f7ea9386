#include "common/vrk-dp-adhoc/adhoc_api.h"

#include <cctype>
#include <map>
#include <utility>
#include <vector>

#include "cloudsdk/common/binding.h"
#include "common/vrk-dp-api/operation.h"

namespace vireth::common::vrk_dp_adhoc {

using utils::Error;
using utils::Result;
using utils::Status;
using vrk_dp_api::Op;

namespace {

const std::vector<int> kReadErrors{400, 401, 404, 429, 500};
const std::vector<int> kWorkRequestErrors{400, 401, 404, 409, 429, 500};
const std::vector<int> kPostErrors{400, 401, 404, 409, 412, 429, 500};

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

// The parameters of one call, in the order they are written.
struct Params {
  std::map<std::string, std::string> path, query;
  std::vector<std::pair<std::string, std::optional<std::string>>> headers;
  std::optional<std::string> body;
};

// How the success answer of an operation is taken.
struct Answer {
  std::vector<std::string> headers;  // read into the result besides the request id
  bool skip_body = false;            // the success carries nothing to decode
  std::ostream* sink = nullptr;      // the success body goes here, as bytes
};

template <typename M>
Status PutBody(Params& p, const std::optional<M>& m) {
  if (!m) return utils::Ok();
  auto text = cloudsdk::common::EncodeJson(*m);
  if (!text.ok()) return text.error();
  p.body = std::move(*text);
  return utils::Ok();
}

// The result post names its item list even when it is absent (null): the
// service tells a compressed post by it.
Status PutBody(Params& p, const std::optional<models::PostAdhocQueryResultsDetails>& m) {
  if (!m) return utils::Ok();
  auto text = cloudsdk::common::EncodeJson(*m);
  if (!text.ok()) return text.error();
  p.body = std::move(*text);
  if (!m->AdhocResultItems) p.body = "{\"adhocResultItems\":null," + p.body->substr(1);
  return utils::Ok();
}

void QueryWhenSet(Params& p, const char* name, const std::optional<std::string>& v) {
  if (v && !v->empty()) p.query[name] = *v;
}

std::string SuccessName(const Op& op) {
  std::string n = op.id + vrk_dp_api::StatusName(op.success);
  n[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(n[0])));
  return n;
}

template <typename M>
Result<TypedResult<M>> Submit(const restruntime::Runtime& rt, const Op& op, const Params& p,
                              const utils::Context& ctx, const Answer& a = {}) {
  restruntime::Operation o;
  o.id = op.id;
  o.method = op.method;
  o.path_pattern = op.path;
  o.context = &ctx;
  if (a.sink != nullptr) o.produces = {"application/octet-stream"};
  o.writer = [&](restruntime::ClientRequest& r) -> Status {
    for (const auto& [k, v] : p.path) r.SetPathParam(k, v);
    for (const auto& [k, v] : p.query) r.SetQueryParam(k, v);
    for (const auto& [k, v] : p.headers) {
      if (!v) continue;
      if (Status s = r.SetHeaderParam(k, *v); !s.ok()) return s;
    }
    if (p.body) r.SetBodyParam(*p.body);
    return utils::Ok();
  };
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
      if (!*a.sink) return Error(op.id + ": writing the result content failed");
    }
    return out;
  }
  auto payload = vrk_dp_api::ReadAnswer(op, *resp);
  if (!payload.ok()) return payload.error();
  if constexpr (!std::is_same_v<M, NoPayload>) {
    M m;
    if (Status s = cloudsdk::common::DecodeJson(*payload, m); !s.ok()) return s.error();
    out.payload = std::move(m);
  }
  return out;
}

}  // namespace

Result<TypedResult<models::AdhocWorkRequestDetails>> AdhocApi::CreateAdhocWorkRequest(
    const CreateAdhocWorkRequestParams& in, const utils::Context& ctx) {
  Params p;
  if (Status s = PutBody(p, in.CreateAdhocWorkRequestDetails); !s.ok()) return s.error();
  p.headers = {{"vsk-obo-token", in.VskOboToken},
               {"vsk-request-id", in.VskRequestID},
               {"vsk-retry-token", in.VskRetryToken}};
  return Submit<models::AdhocWorkRequestDetails>(runtime_, kCreateWorkRequest, p, ctx, {{"etag"}});
}

Result<TypedResult<NoPayload>> AdhocApi::DeleteAdhocWorkRequest(
    const DeleteAdhocWorkRequestParams& in, const utils::Context& ctx) {
  Params p;
  p.path["adhocId"] = in.AdhocID;
  if (!in.CompartmentID.empty()) p.query["compartmentId"] = in.CompartmentID;
  p.headers = {{"vsk-obo-token", in.VskOboToken},
               {"vsk-request-id", in.VskRequestID},
               {"vsk-retry-token", in.VskRetryToken}};
  return Submit<NoPayload>(runtime_, kDeleteWorkRequest, p, ctx, {{}, true});
}

Result<TypedResult<NoPayload>> AdhocApi::GetAdhocResultContent(
    const GetAdhocResultContentParams& in, std::ostream& writer, const utils::Context& ctx) {
  Params p;
  p.path["adhocId"] = in.AdhocID;
  p.headers = {{"vsk-obo-token", in.VskOboToken}, {"vsk-request-id", in.VskRequestID}};
  return Submit<NoPayload>(runtime_, kGetResultContent, p, ctx, {{"etag"}, false, &writer});
}

Result<TypedResult<models::AdhocStatus>> AdhocApi::GetAdhocStatus(const GetAdhocStatusParams& in,
                                                                  const utils::Context& ctx) {
  Params p;
  p.path["adhocId"] = in.AdhocID;
  p.headers = {{"vsk-obo-token", in.VskOboToken}, {"vsk-request-id", in.VskRequestID}};
  return Submit<models::AdhocStatus>(runtime_, kGetStatus, p, ctx, {{"etag"}});
}

Result<TypedResult<models::AdhocWorkRequestDetails>> AdhocApi::GetAdhocWorkRequest(
    const GetAdhocWorkRequestParams& in, const utils::Context& ctx) {
  Params p;
  p.headers = {{"vsk-obo-token", in.VskOboToken}, {"vsk-request-id", in.VskRequestID}};
  p.path["workRequestId"] = in.WorkRequestID;
  return Submit<models::AdhocWorkRequestDetails>(runtime_, kGetWorkRequest, p, ctx, {{"etag"}});
}

Result<TypedResult<models::AdhocCollection>> AdhocApi::ListAdhocResults(
    const ListAdhocResultsParams& in, const utils::Context& ctx) {
  Params p;
  p.path["adhocId"] = in.AdhocID;
  if (in.Limit) p.query["limit"] = std::to_string(*in.Limit);
  p.headers = {{"vsk-obo-token", in.VskOboToken}, {"vsk-request-id", in.VskRequestID}};
  QueryWhenSet(p, "page", in.Page);
  QueryWhenSet(p, "sortBy", in.SortBy);
  QueryWhenSet(p, "sortOrder", in.SortOrder);
  return Submit<models::AdhocCollection>(runtime_, kListResults, p, ctx, {{"vsk-next-page"}});
}

Result<TypedResult<models::AdhocQueryCollection>> AdhocApi::ListAgentAdhocQueries(
    const ListAgentAdhocQueriesParams& in, const utils::Context& ctx) {
  Params p;
  if (!in.AgentID.empty()) p.query["agentId"] = in.AgentID;
  if (in.Limit) p.query["limit"] = std::to_string(*in.Limit);
  p.headers = {{"vsk-request-id", in.VskRequestID}};
  QueryWhenSet(p, "page", in.Page);
  return Submit<models::AdhocQueryCollection>(runtime_, kListAgentQueries, p, ctx,
                                              {{"vsk-next-page"}});
}

Result<TypedResult<NoPayload>> AdhocApi::PostAdhocQueryResults(
    const PostAdhocQueryResultsParams& in, const utils::Context& ctx) {
  Params p;
  if (Status s = PutBody(p, in.PostAdhocQueryResultsDetails); !s.ok()) return s.error();
  p.headers = {{"if-match", in.IfMatch},
               {"vsk-request-id", in.VskRequestID},
               {"vsk-retry-token", in.VskRetryToken}};
  return Submit<NoPayload>(runtime_, kPostResults, p, ctx, {{}, true});
}

Result<TypedResult<models::AdhocDataCollection>> AdhocApi::PostAdhocQueryResultsSync(
    const PostAdhocQueryResultsSyncParams& in, const utils::Context& ctx) {
  Params p;
  if (Status s = PutBody(p, in.PostAdhocQueryResultsSyncDetails); !s.ok()) return s.error();
  p.headers = {{"if-match", in.IfMatch},
               {"vsk-request-id", in.VskRequestID},
               {"vsk-retry-token", in.VskRetryToken}};
  return Submit<models::AdhocDataCollection>(runtime_, kPostResultsSync, p, ctx, {{"etag"}});
}

Result<TypedResult<models::HealthCheck>> AdhocApi::GetHealthCheck(const utils::Context& ctx) {
  return Submit<models::HealthCheck>(runtime_, kHealthCheck, Params{}, ctx);
}

}  // namespace vireth::common::vrk_dp_adhoc
