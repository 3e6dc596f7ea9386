/*
 * Implements the client for the Juntra agent registry. Each operation is described by an OpSpec:
 * its id, method, path template, success status and documented error statuses. Each Client method
 * substitutes a default parameter record for null, then calls Submit with a writer lambda that
 * fills in the body, headers, path and query. Submit adds the caller's context, HTTP client and
 * timeout to a runtime operation, sends it, and has ReadResultWith map the status. The response is
 * then decoded into the operation's success result; AgentResult does this for the three operations
 * that return a single agent record. NewHTTPClientWithConfig builds one runtime shared by the API
 * root and its Client.
 */
#include "common/juntra-cp-api/juntra_api.h"

#include <functional>

#include "cloudsdk/common/binding.h"

namespace vireth::common::juntra_cp_api {

using utils::Error;
using utils::Ok;
using utils::Result;
using utils::Status;

// Fields are the id, method, path template, success status and documented error statuses. Per the
// tests, a listed status becomes its named error result, and any other non-success status becomes
// the operation's default result; for example, 412 on create gives CreateVrkAgentDefault.
const OpSpec kCreateVrkAgent{
    "CreateVrkAgent", "POST", "/vrkAgents", 200, {400, 401, 404, 409, 429, 500}};
// Delete succeeds only on 204. Delete and update, the two operations that send if-match, also list
// 412.
const OpSpec kDeleteVrkAgent{"DeleteVrkAgent",
                             "DELETE",
                             "/vrkAgents/{vrkAgentId}",
                             204,
                             {400, 401, 404, 409, 412, 429, 500}};
const OpSpec kGetVrkAgent{
    "GetVrkAgent", "GET", "/vrkAgents/{vrkAgentId}", 200, {400, 401, 404, 429, 500}};
const OpSpec kListVrkAgents{"ListVrkAgents", "GET", "/vrkAgents", 200, {400, 401, 404, 429, 500}};
const OpSpec kUpdateVrkAgent{
    "UpdateVrkAgent", "PUT", "/vrkAgents/{vrkAgentId}", 200, {400, 401, 404, 409, 412, 429, 500}};

// With both schemes listed, the tests show requests going out as https.
TransportConfig DefaultTransportConfig() { return {"127.0.0.1", "/20200131", {"http", "https"}}; }

// Builds a new record and copies only the CallOptions part of this one into it, then sets Limit,
// SortBy and SortOrder. Assigning the new record back clears CompartmentID, Page and VskRequestID;
// the tests show compartmentId missing from the URL after this call.
void ListVrkAgentsParams::SetDefaults() {
  ListVrkAgentsParams fresh;
  // Assigning through base-class references copies only timeout, Context and HTTPClient.
  static_cast<CallOptions&>(fresh) = static_cast<const CallOptions&>(*this);
  fresh.Limit = 10;
  fresh.SortBy = "timeCreated";
  fresh.SortOrder = "ASC";
  *this = std::move(fresh);
}

// One result type serves three operations, so operation selects the spec used for the text. Any
// value other than create or get falls through to update. Status 200 is fixed here because it is
// the success status of all three specs.
std::string VrkAgentOK::String() const {
  const OpSpec& op = operation == "CreateVrkAgent" ? kCreateVrkAgent
                     : operation == "GetVrkAgent"  ? kGetVrkAgent
                                                   : kUpdateVrkAgent;
  return SuccessText(op, 200, Payload.String());
}

std::string ListVrkAgentsOK::String() const {
  return SuccessText(kListVrkAgents, 200, Payload.String());
}

std::string DeleteVrkAgentNoContent::String() const {
  return SuccessText(kDeleteVrkAgent, 204, "");
}

namespace {

using Writer = std::function<Status(restruntime::ClientRequest&)>;

// When the body is absent, the request is sent without one. An encoding failure is returned and
// stops the writer before any header is set.
template <typename M>
Status WriteBody(restruntime::ClientRequest& r, const std::optional<M>& body) {
  if (!body) return Ok();
  Result<std::string> text = EncodeBody(*body);
  if (!text.ok()) return text.error();
  r.SetBodyParam(*text);
  return Ok();
}

// An absent value adds no header, but a present empty string is still sent; the tests show
// if-match "" appearing.
Status WriteHeader(restruntime::ClientRequest& r, const char* name,
                   const std::optional<std::string>& v) {
  if (!v) return Ok();
  return r.SetHeaderParam(name, *v);
}

// Unlike WriteHeader, this skips both an absent value and an empty one.
void WriteQuery(restruntime::ClientRequest& r, const char* name,
                const std::optional<std::string>& v) {
  if (v && !v->empty()) r.SetQueryParam(name, *v);
}

Result<restruntime::ClientResponse> Submit(const restruntime::Runtime& rt, const OpSpec& spec,
                                           const CallOptions& call, const Writer& write) {
  restruntime::Operation op = restruntime::OperationFor(spec);
  op.context = call.Context;
  op.http_client = call.HTTPClient;
  // The lambda captures call and write by reference, which holds because rt.Submit runs inside
  // this frame. The timeout is set before the operation's own writer runs, so every request
  // carries it.
  op.writer = [&](restruntime::ClientRequest& r) -> Status {
    r.SetTimeout(call.timeout);
    return write(r);
  };
  // A transport failure is returned as is, before any status mapping.
  Result<restruntime::ClientResponse> resp = rt.Submit(op);
  if (!resp.ok()) return resp.error();
  // The spec decides the outcome. The success status passes the response through, and documented
  // or other error statuses become a ResultError with a models::Error payload. Per the tests, an
  // undocumented 2xx becomes the runtime's ApiError.
  return ReadResultWith<models::Error>(spec, std::move(*resp));
}

// Error results pass through unchanged. A missing etag or vsk-request-id header leaves the field
// "", and an empty 200 body decodes to an empty record, as the tests show.
Result<VrkAgentOK> AgentResult(const OpSpec& spec, Result<restruntime::ClientResponse> resp) {
  if (!resp.ok()) return resp.error();
  Result<models::VrkAgent> payload = DecodePayload<models::VrkAgent>(*resp);
  if (!payload.ok()) return payload.error();
  VrkAgentOK ok;
  ok.operation = spec.id;
  ok.Etag = resp->headers.Get("etag");
  ok.VskRequestID = resp->headers.Get("vsk-request-id");
  ok.Payload = std::move(*payload);
  return ok;
}

}  // namespace

// A null params uses a default-constructed record, which sends no body and no optional headers and
// uses the default timeout. fresh outlives the lambda because Submit completes before this method
// returns.
Result<CreateVrkAgentOK> Client::CreateVrkAgent(const CreateVrkAgentParams* params) {
  CreateVrkAgentParams fresh;
  const CreateVrkAgentParams& p = params != nullptr ? *params : fresh;
  return AgentResult(kCreateVrkAgent,
                     Submit(*runtime_, kCreateVrkAgent, p, [&](restruntime::ClientRequest& r) {
                       // Steps run in order: body, request id, then retry token. The first failing
                       // status is returned and the later steps are skipped.
                       if (Status s = WriteBody(r, p.CreateVrkAgentDetails); !s.ok()) return s;
                       if (Status s = WriteHeader(r, "vsk-request-id", p.VskRequestID); !s.ok()) {
                         return s;
                       }
                       return WriteHeader(r, "vsk-retry-token", p.VskRetryToken);
                     }));
}

// No body is decoded; only the vsk-request-id header is read into the result.
Result<DeleteVrkAgentNoContent> Client::DeleteVrkAgent(const DeleteVrkAgentParams* params) {
  DeleteVrkAgentParams fresh;
  const DeleteVrkAgentParams& p = params != nullptr ? *params : fresh;
  Result<restruntime::ClientResponse> resp =
      Submit(*runtime_, kDeleteVrkAgent, p, [&](restruntime::ClientRequest& r) {
        if (Status s = WriteHeader(r, "if-match", p.IfMatch); !s.ok()) return s;
        if (Status s = WriteHeader(r, "vsk-request-id", p.VskRequestID); !s.ok()) return s;
        if (Status s = WriteHeader(r, "vsk-retry-token", p.VskRetryToken); !s.ok()) return s;
        // The path parameter is set even when empty; the tests show an empty id producing a URL
        // that ends in "/vrkAgents/".
        r.SetPathParam("vrkAgentId", p.VrkAgentID);
        return Ok();
      });
  if (!resp.ok()) return resp.error();
  return DeleteVrkAgentNoContent{resp->headers.Get("vsk-request-id")};
}

Result<GetVrkAgentOK> Client::GetVrkAgent(const GetVrkAgentParams* params) {
  GetVrkAgentParams fresh;
  const GetVrkAgentParams& p = params != nullptr ? *params : fresh;
  return AgentResult(kGetVrkAgent,
                     Submit(*runtime_, kGetVrkAgent, p, [&](restruntime::ClientRequest& r) {
                       if (Status s = WriteHeader(r, "vsk-request-id", p.VskRequestID); !s.ok()) {
                         return s;
                       }
                       r.SetPathParam("vrkAgentId", p.VrkAgentID);
                       return Ok();
                     }));
}

// compartmentId is skipped when empty and limit when unset. The tests show the query sorted by
// name regardless of write order, for example
// "compartmentId=c2&limit=10&page=p2&sortBy=timeCreated&sortOrder=ASC".
Result<ListVrkAgentsOK> Client::ListVrkAgents(const ListVrkAgentsParams* params) {
  ListVrkAgentsParams fresh;
  const ListVrkAgentsParams& p = params != nullptr ? *params : fresh;
  Result<restruntime::ClientResponse> resp =
      Submit(*runtime_, kListVrkAgents, p, [&](restruntime::ClientRequest& r) {
        if (!p.CompartmentID.empty()) r.SetQueryParam("compartmentId", p.CompartmentID);
        if (p.Limit) r.SetQueryParam("limit", std::to_string(*p.Limit));
        if (Status s = WriteHeader(r, "vsk-request-id", p.VskRequestID); !s.ok()) return s;
        WriteQuery(r, "page", p.Page);
        WriteQuery(r, "sortBy", p.SortBy);
        WriteQuery(r, "sortOrder", p.SortOrder);
        return Ok();
      });
  if (!resp.ok()) return resp.error();
  Result<models::VrkAgentCollection> payload = DecodePayload<models::VrkAgentCollection>(*resp);
  if (!payload.ok()) return payload.error();
  ListVrkAgentsOK ok;
  // The next-page token is taken from the header and is "" when the header is absent.
  ok.VskNextPage = resp->headers.Get("vsk-next-page");
  ok.VskRequestID = resp->headers.Get("vsk-request-id");
  ok.Payload = std::move(*payload);
  return ok;
}

// Writes the body, if-match, request id and retry token in that order, then the path id. A failing
// step stops the sequence.
Result<UpdateVrkAgentOK> Client::UpdateVrkAgent(const UpdateVrkAgentParams* params) {
  UpdateVrkAgentParams fresh;
  const UpdateVrkAgentParams& p = params != nullptr ? *params : fresh;
  return AgentResult(kUpdateVrkAgent,
                     Submit(*runtime_, kUpdateVrkAgent, p, [&](restruntime::ClientRequest& r) {
                       if (Status s = WriteBody(r, p.UpdateVrkAgentDetails); !s.ok()) return s;
                       if (Status s = WriteHeader(r, "if-match", p.IfMatch); !s.ok()) return s;
                       if (Status s = WriteHeader(r, "vsk-request-id", p.VskRequestID); !s.ok()) {
                         return s;
                       }
                       if (Status s = WriteHeader(r, "vsk-retry-token", p.VskRetryToken); !s.ok()) {
                         return s;
                       }
                       r.SetPathParam("vrkAgentId", p.VrkAgentID);
                       return Ok();
                     }));
}

// The runtime is shared between the root's Transport and its Client, so a transport set on either
// reaches the same runtime. A null transport leaves requests without one until SetTransport is
// called.
std::unique_ptr<JuntraAPIs> NewHTTPClientWithConfig(const std::optional<TransportConfig>& config,
                                                    http::Transport* transport) {
  TransportConfig cfg = config ? *config : DefaultTransportConfig();
  auto rt = std::make_shared<restruntime::Runtime>(cfg.ToRuntimeConfig(), transport);
  auto api = std::make_unique<JuntraAPIs>();
  api->Transport = rt;
  api->Juntra = std::make_unique<Client>(rt);
  return api;
}

}  // namespace vireth::common::juntra_cp_api
