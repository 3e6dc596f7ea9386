/*
 * Implements the zolt client declared in the header: the GetInstance operation spec, the model
 * rules, the default transport and the root constructors. GetInstance builds a restruntime
 * operation from kGetInstance, fills the path and timeout through a writer callback and submits it
 * through the shared runtime. It then turns the status into a typed result and decodes the
 * Instance body. The root and its ServiceEnclave client hold one Runtime, so a transport set
 * through either reaches the same object.
 */
#include "common/zolt-api/zolt_api.h"

namespace vireth::common::zolt_api {

using utils::Result;
using utils::Status;

// 200 is the only success; 401, 404 and 500 each get a typed result, and other statuses fall to
// the default result.
const restruntime::OpSpec kGetInstance{"GetInstance", "GET",           "/instances/{instanceId}",
                                       200,           {401, 404, 500}, {"http"}};

const restruntime::ModelRules& ZoltRules() {
  // Built once on the first call and returned by reference afterwards; the OneOf calls add enum
  // checks on top of the generated required keys and bounds.
  static const restruntime::ModelRules rules =
      restruntime::ModelRules::From(models::kRequiredKeys, models::kFieldBounds)
          .OneOf(&models::kInstance_desc, "lifecycleState", models::kLifecycleStateValues)
          .OneOf(&models::kInstance_desc, "firstBootStatus", models::kFirstBootStatusValues);
  return rules;
}

TransportConfig DefaultTransportConfig() { return {"localhost:19000", "/se20170311", {"http"}}; }

std::string GetInstanceOK::String() const {
  return restruntime::SuccessText(kGetInstance, 200, Payload.String());
}

Result<GetInstanceOK> Client::GetInstance(const GetInstanceParams* params) {
  // A null params pointer means all defaults: empty InstanceID, the default timeout, and no
  // context or client override.
  GetInstanceParams fresh;
  const GetInstanceParams& p = params != nullptr ? *params : fresh;
  restruntime::Operation op = restruntime::OperationFor(kGetInstance);
  op.context = p.Context;
  op.http_client = p.HTTPClient;
  // The writer captures p by reference, so it must run inside Submit while fresh or *params is
  // still alive.
  op.writer = [&](restruntime::ClientRequest& r) -> Status {
    r.SetTimeout(p.timeout);
    r.SetPathParam("instanceId", p.InstanceID);
    return utils::Ok();
  };
  Result<restruntime::ClientResponse> resp = runtime_->Submit(op);
  // Transport failures return before any status is looked at; ReadResultWith then turns non-200
  // answers into typed errors, decoding models::Error bodies.
  if (!resp.ok()) return resp.error();
  resp = restruntime::ReadResultWith<models::Error>(kGetInstance, std::move(*resp));
  if (!resp.ok()) return resp.error();
  // Only a 200 answer gets this far; a malformed body fails here.
  Result<models::Instance> payload = restruntime::DecodePayload<models::Instance>(*resp);
  if (!payload.ok()) return payload.error();
  GetInstanceOK ok;
  // An absent header yields an empty string, which the tests expect for a missing etag.
  ok.Etag = resp->headers.Get("etag");
  ok.VskRequestID = resp->headers.Get("vsk-request-id");
  ok.Payload = std::move(*payload);
  return ok;
}

std::unique_ptr<Zolt> NewHTTPClientWithConfig(const std::optional<TransportConfig>& config,
                                              http::Transport* transport) {
  TransportConfig cfg = config ? *config : DefaultTransportConfig();
  // The same runtime is stored in the root's Transport field and in the Client.
  auto rt = std::make_shared<restruntime::Runtime>(cfg.ToRuntimeConfig(), transport);
  auto z = std::make_unique<Zolt>();
  z->Transport = rt;
  z->ServiceEnclave = std::make_unique<Client>(rt);
  return z;
}

std::unique_ptr<Zolt> NewHTTPClientWithRoundTripper(const std::optional<TransportConfig>& config,
                                                    http::Transport* round_tripper) {
  // Behaves exactly like NewHTTPClientWithConfig, with the round tripper passed as the transport.
  return NewHTTPClientWithConfig(config, round_tripper);
}

}  // namespace vireth::common::zolt_api
