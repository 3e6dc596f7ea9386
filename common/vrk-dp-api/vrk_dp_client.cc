/*
 * Wraps a generic REST runtime as the agent's client for its data-plane service. Each public call
 * builds an Op, submits it through `runtime_` (usually via `Call`), and gets back the success
 * payload as JSON text, which it then decodes into a model where needed. On failure it logs the
 * error, sorts it into a "2XX", "4XX" or "5XX" metric class, and emits per-call counters through
 * `mtrcs_`. The agent id is shared state guarded by `mu_`. GetAgentId, GetAgentIdFromRpst and
 * SetAgentId write it; GetConfig, PostLog, PostMetrics and UpdateAgent read it. A 404 "Agent not
 * found" on the calls that go through `Classify` pushes a signal into the reset queue.
 */
#include "common/vrk-dp-api/vrk_dp_client.h"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "cloudsdk/common/binding.h"
#include "common/build/build.h"
#include "common/osinfo/os_info.h"
#include "common/utils/format.h"
#include "common/utils/jwt.h"

namespace vireth::common::vrk_dp_api {

using utils::Error;
using utils::Result;
using utils::Status;
using json = nlohmann::json;

namespace {

// The success payload as JSON text, or the typed or default result (showing
// the Error model) as an error.
Result<std::string> ReadAnswer(const Op& op, const restruntime::ClientResponse& r) {
  // Passing `models::Error` makes a typed error payload render through that model, so the error
  // text shows the model's fields rather than the raw body.
  return restruntime::ReadAnswerWith<models::Error>(op, r);
}

// Decodes a success payload into its model.
template <typename M>
Result<M> DecodeModel(const Op& op, const std::string& payload) {
  // A decode failure is prefixed with the op id, e.g. "CreateAgent: the answer cannot be decoded".
  // It carries neither an ApiError nor a ResultError, so the classifiers count it under ".fail"
  // and "5XX".
  M m;
  if (Status s = cloudsdk::common::DecodeJson(payload, m); !s.ok()) {
    return Error::WithCause(op.id + ": the answer cannot be decoded", s.error());
  }
  return m;
}

template <typename M>
Result<std::string> EncodeModel(const M& m) {
  return cloudsdk::common::EncodeJson(m);
}

}  // namespace

// The writer lambda captures the arguments by reference. This works only because `Submit` runs
// synchronously inside this call. Transport failures, such as a give-up or an open breaker, come
// back unchanged, and the classifiers count them as ".fail".
Result<std::string> VrkDpClient::Call(const Op& op, const utils::Context& ctx,
                                      const std::map<std::string, std::string>& path_params,
                                      const std::map<std::string, std::string>& query,
                                      const std::optional<std::string>& body) {
  restruntime::Operation o = restruntime::OperationFor(op);
  o.context = &ctx;
  o.writer = [&](restruntime::ClientRequest& r) -> Status {
    for (const auto& [k, v] : path_params) r.SetPathParam(k, v);
    for (const auto& [k, v] : query) r.SetQueryParam(k, v);
    // With no body, as in UnregisterAgent, no body parameter is set at all.
    if (body) r.SetBodyParam(*body);
    return utils::Ok();
  };
  auto resp = runtime_.Submit(o);
  if (!resp.ok()) return resp.error();
  return ReadAnswer(op, *resp);
}

// Returns null after logging when the endpoint does not resolve. `reset_queue` may be null, and
// RefreshAgentIdIfAgentNotFound checks for that before pushing.
std::unique_ptr<VrkDpClient> VrkDpClient::New(const config::VrkDpClientConfig& cfg,
                                              const logging::Logger& logger,
                                              http::Transport* round_tripper,
                                              env::Environmenter& environment,
                                              utils::OneSlotQueue<bool>* reset_queue) {
  Result<std::string> host = environment.ResolveEndpoint(cfg.Endpoint);
  if (!host.ok()) {
    logger.Error("failed to resolve vrk-dp-api endpoint", {logging::Err(host.error())});
    return nullptr;
  }
  logger.Info("resolved vrk-dp-api host",
              {logging::Strings("schemes", cfg.Schemes), logging::String("host", *host),
               logging::String("base_path", cfg.Basepath)});
  restruntime::Runtime rt({*host, cfg.Basepath, cfg.Schemes}, round_tripper);
  // The constructor is private, so `make_unique` cannot reach it; `new` is used instead.
  return std::unique_ptr<VrkDpClient>(new VrkDpClient(std::move(rt), logger, reset_queue));
}

// Returns a copy taken under the lock, so callers hold a stable snapshot even if SetAgentId runs
// concurrently.
std::string VrkDpClient::RetrieveAgentId() const {
  std::lock_guard<std::mutex> lock(mu_);
  return agent_id_;
}

void VrkDpClient::SetAgentId(std::string id) {
  std::lock_guard<std::mutex> lock(mu_);
  agent_id_ = std::move(id);
}

// Until SetMetricsReporter supplies a reporter, every metric is dropped silently.
void VrkDpClient::Emit(const std::string& name, double v) {
  if (mtrcs_ != nullptr) mtrcs_->EmitMetric(name, v);
}

// The class string ("2XX", "4XX" or "5XX") goes out as the "http_code" dimension.
void VrkDpClient::EmitDim(const std::string& name, double v, const std::string& cls) {
  if (mtrcs_ != nullptr)
    mtrcs_->EmitMetricWithDimension(name, v, metrics::Dimensions{{"http_code", cls}});
}

// The checks run in this order. First, an ApiError emits "<base>.<hundreds>xx.count" and returns
// "2XX", e.g. a 202 gives "dp.getConfig.2xx.count". Next, a documented 404 is logged, may reset
// the agent, and returns "4XX" for every op. Then a documented 400, 401 or 429 returns "4XX",
// except for PostMetrics. Everything else (default answers, transport and decode errors, 500)
// emits "<base>.fail" and returns "5XX".
std::string VrkDpClient::Classify(const Error& e, const std::string& base, const std::string& op,
                                  std::string_view not_found_message) {
  if (const restruntime::ApiError* api = restruntime::FindApiError(e)) {
    Emit(fmt::format("{}.{}xx.count", base, api->code / 100), 1);
    return "2XX";
  }
  const ResultError* re = FindResultError(e);
  bool metrics_op = op == "PostMetrics";
  if (re != nullptr && !re->is_default && re->code == 404) {
    // A missing error code or message is logged as a null field rather than an empty string.
    auto opt = [](const std::optional<std::string>& v) -> logging::Field::Value {
      if (v) return *v;
      return nullptr;
    };
    logger_.Error(not_found_message, {logging::Field{"code", opt(re->error_code)},
                                      logging::Field{"message", opt(re->error_message)}});
    // Only a documented 404 reaches the reset check; a default-answer 404 falls through to "5XX".
    RefreshAgentIdIfAgentNotFound(re->error_message, op);
    return "4XX";
  }
  if (!metrics_op && re != nullptr && !re->is_default &&
      (re->code == 400 || re->code == 401 || re->code == 429)) {
    return "4XX";
  }
  Emit(base + ".fail", 1);
  return "5XX";
}

void VrkDpClient::RefreshAgentIdIfAgentNotFound(const std::optional<std::string>& message,
                                                const std::string& op) {
  // The comparison is exact and case-sensitive, so "agent not found" or a missing message sends no
  // signal.
  if (!message || *message != "Agent not found") return;
  logger_.Warn("the current agent is unregistered due to an unknown reason",
               {logging::String("api", op)});
  // The one-slot queue refuses a push while a signal is still pending. That case, like a null
  // queue, only logs, so at most one reset signal waits at a time.
  if (reset_ != nullptr && reset_->TryPush(true)) {
    logger_.Warn("sent reset agentId signal", {logging::String("api", op)});
  } else {
    logger_.Info("resetAgentId channel is not ready, skipping signal",
                 {logging::String("api", op)});
  }
}

Result<ConfigResponse> VrkDpClient::GetConfig(const utils::Context& ctx) {
  static const Op op{"GetConfig", "GET", "/config", 200};
  // The agent id and If-Modified-Since are copied into locals so the writer reads fixed values.
  std::string agent = RetrieveAgentId();
  std::string ims = if_config_modified_since_;
  restruntime::Operation o = restruntime::OperationFor(op);
  o.context = &ctx;
  o.writer = [&](restruntime::ClientRequest& r) -> Status {
    // If the header cannot be set, the request is abandoned with that status.
    if (Status s = r.SetHeaderParam("If-Modified-Since", ims); !s.ok()) return s;
    // An empty agent id leaves out the query parameter entirely rather than sending it empty.
    if (!agent.empty()) r.SetQueryParam("agentId", agent);
    return utils::Ok();
  };
  // The immediately invoked lambda folds submit and read into one Result, so a transport error and
  // an error answer take the same path below.
  Result<std::string> payload = [&]() -> Result<std::string> {
    auto resp = runtime_.Submit(o);
    if (!resp.ok()) return resp.error();
    return ReadAnswer(op, *resp);
  }();
  ConfigResponse cr;
  if (payload.ok()) {
    // A decode failure overwrites `payload`, so it flows through the error path and is classified
    // as "5XX".
    if (Status s = cloudsdk::common::DecodeJson(*payload, cr); !s.ok()) {
      payload = Error::WithCause("GetConfig: the configuration cannot be decoded", s.error());
    }
  }
  // A missing NotModified counts as false. The not_modified metric is emitted on every call, as 0
  // on failures, and always before the error metric.
  bool not_modified = payload.ok() && cr.NotModified.value_or(false);
  if (not_modified) {
    logger_.Info("no remote config is returned since it's not modified",
                 {logging::String("lastModifiedTime", ims)});
  }
  Emit("dp.getConfig.not_modified", not_modified ? 1 : 0);
  if (!payload.ok()) {
    logger_.Error("failed to get config", {logging::Err(payload.error())});
    std::string cls = Classify(payload.error(), "dp.getConfig", "GetConfig",
                               "failed to get config due to not found error");
    EmitDim("dp.getConfig.error", 1, cls);
    return payload.error();
  }
  // Success still emits the error metric, as 0 with class "2XX", so each call yields one sample.
  EmitDim("dp.getConfig.error", 0, "2XX");
  logger_.Debug("successful GetConfig", {logging::Int("status", 200)});
  return cr;
}

void VrkDpClient::SetIfConfigModifiedSince(std::optional<int64_t> millis) {
  // A missing or zero timestamp leaves the previous header value in place.
  if (!millis || *millis == 0) {
    logger_.Warn(
        "the lastUpdatedAt timestamp is not provided in the remote config response, skip "
        "setting the ifModifiedSince");
    return;
  }
  // Floors to whole seconds because the HTTP date has second resolution; e.g. 784111777999 ms
  // becomes 784111777 s.
  auto t = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::floor<std::chrono::seconds>(std::chrono::milliseconds(*millis))));
  if_config_modified_since_ = utils::FormatHTTPDate(t);
  logger_.Info("successfully set the ifConfigModifiedSince with lastUpdatedAt timestamp",
               {logging::String("config_modified_time", if_config_modified_since_)});
}

Status VrkDpClient::PostLog(std::string log_request, const utils::Context& ctx) {
  static const Op op{"PostLog", "POST", "/log", 204};
  // Parsing without exceptions yields a discarded value on invalid JSON. `is_object` rejects that
  // value as well as arrays and scalars, before any request is sent.
  json body = json::parse(log_request, nullptr, false);
  if (!body.is_object()) return Error("PostLog: the log request is not a JSON object");
  // Any agentId or submitTime the caller supplied is overwritten here.
  body["agentId"] = RetrieveAgentId();
  body["submitTime"] = utils::FormatRFC3339(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  Result<std::string> res =
      Call(op, ctx, {}, {}, body.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!res.ok()) {
    logger_.Error("failed to post log", {logging::Err(res.error())});
    std::string cls = Classify(res.error(), "dp.postLog", "PostLog",
                               "failed to post log results due to not found error");
    EmitDim("dp.postLog.error", 1, cls);
    return res.error();
  }
  EmitDim("dp.postLog.error", 0, "2XX");
  logger_.Debug("successful PostLog", {logging::Int("status", 204)});
  return utils::Ok();
}

Status VrkDpClient::PostMetrics(std::string metrics_request, const utils::Context& ctx) {
  static const Op op{"PostMetrics", "POST", "/metrics", 200};
  json body = json::parse(metrics_request, nullptr, false);
  if (!body.is_object()) return Error("PostMetrics: the metrics request is not a JSON object");
  body["agentId"] = RetrieveAgentId();
  Result<std::string> res =
      Call(op, ctx, {}, {}, body.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!res.ok()) {
    logger_.Error("failed to post metrics", {logging::Err(res.error())});
    // The class is discarded, but Classify still runs for its counters and its reset signal. The
    // error metric carries no dimension.
    Classify(res.error(), "dp.postMetrics", "PostMetrics",
             "failed to post metrics due to not found error");
    Emit("dp.postMetrics.error", 1);
    return res.error();
  }
  Emit("dp.postMetrics.error", 0);
  logger_.Debug("successful PostMetrics", {logging::Int("status", 200)});
  return utils::Ok();
}

Result<std::string> VrkDpClient::GetHealthCheckStatus(const utils::Context& ctx) {
  // The health check sends no agent id and emits no metrics or logs.
  static const Op op{"GetHealthCheck", "GET", "/healthcheck", 200};
  restruntime::Operation o = restruntime::OperationFor(op);
  o.context = &ctx;
  auto resp = runtime_.Submit(o);
  if (!resp.ok()) return resp.error();
  return ReadAnswer(op, *resp);
}

}  // namespace vireth::common::vrk_dp_api

namespace vireth::common::vrk_dp_api {

namespace {
const Op kGetRpt{"GetResourcePrincipalToken", "POST", "/resourceprincipaltoken", 200};
// The status list names the answers read as documented results, so a 412 is typed here even though
// UnregisterAgent does not count it as a client error.
const Op kDeleteAgent{
    "deleteAgent", "DELETE", "/agents/{agentId}", 204, {400, 401, 404, 409, 412, 429, 500}};
const Op kCreateAgent{"CreateAgent", "POST", "/agents", 200};
const Op kUpdateAgentCert{"UpdateAgentCert", "PUT", "/agents/{agentId}", 200};
}  // namespace

// Every failure branch emits its own counter followed by "dp.rpt.error"=1. Unlike Classify,
// nothing here yields a "4XX" class or a reset signal, even on a documented 404.
Result<std::string> VrkDpClient::GetAgentId(const utils::Context& ctx) {
  models::ResourcePrincipalTokenRequest req;
  req.Version = build::DisplayVersion();
  req.OsInfo = os_info_();
  auto body = EncodeModel(req);
  if (!body.ok()) return body.error();
  Result<std::string> payload = Call(kGetRpt, ctx, {}, {}, *body);
  if (!payload.ok()) {
    logger_.Error("failed to call getResourcePrincipalToken", {logging::Err(payload.error())});
    if (const restruntime::ApiError* api = restruntime::FindApiError(payload.error())) {
      Emit(fmt::format("dp.rpt.{}xx.count", api->code / 100), 1);
    } else {
      Emit("dp.rpt.fail", 1);
    }
    Emit("dp.rpt.error", 1);
    return payload.error();
  }
  logger_.Debug("received resourcePrincipalToken", {logging::Int("status", 200)});
  auto rpt = DecodeModel<models::ResourcePrincipalTokenResponse>(kGetRpt, *payload);
  // An undecodable payload and a missing token field both count as "noPayload".
  if (!rpt.ok() || !rpt->ResourcePrincipalToken) {
    Emit("dp.rpt.noPayload", 1);
    Emit("dp.rpt.error", 1);
    return Error("failed to get resourcePrincipalToken due to nil rpt or nil rpt payload");
  }
  auto token = utils::ParseJwt(*rpt->ResourcePrincipalToken);
  if (!token.ok()) {
    Emit("dp.rpt.parseJwtErr", 1);
    Emit("dp.rpt.error", 1);
    return Error(fmt::format("failed to parse resourcePrincipalToken due to invalid rpt token {}",
                             token.error().Text()));
  }
  // A non-string claim gives no value and is rejected. An empty string is accepted and stored as
  // the agent id.
  std::optional<std::string> id = token->StringClaim("res_id");
  if (!id) {
    Emit("dp.rpt.agentIdNotFound", 1);
    Emit("dp.rpt.error", 1);
    return Error("failed to get agentId from resourcePrincipalToken due to invalid agentId");
  }
  Emit("dp.rpt.error", 0);
  logger_.Debug("parsed agentId from the resourcePrincipalToken",
                {logging::String("agent_id", *id)});
  SetAgentId(*id);
  return *id;
}

// No HTTP call is made: the key id of the factory's provider is itself the session token. The
// factory may fail or return a null pointer; both count as "dp.rpst.error".
Result<std::string> VrkDpClient::GetAgentIdFromRpst(const ProviderFactory& make_provider) {
  auto provider = make_provider();
  if (!provider.ok() || *provider == nullptr) {
    Emit("dp.rpst.error", 1);
    std::string cause = provider.ok() ? "no provider" : provider.error().Text();
    return Error(fmt::format("failed to create cert based principal config provider: {}", cause));
  }
  auto key_id = (*provider)->KeyID();
  if (!key_id.ok()) {
    Emit("dp.rpst.noPayload", 1);
    Emit("dp.rpst.error", 1);
    return Error(
        fmt::format("failed to get resource principal session token: {}", key_id.error().Text()));
  }
  auto token = utils::ParseJwt(*key_id);
  if (!token.ok()) {
    Emit("dp.rpst.parseJwtErr", 1);
    Emit("dp.rpst.error", 1);
    return Error(
        fmt::format("failed to parse resourcePrincipalSessionToken due to invalid rpst token {}",
                    token.error().Text()));
  }
  std::optional<std::string> id = token->StringClaim("res_id");
  if (!id) {
    Emit("dp.rpst.agentIdNotFound", 1);
    Emit("dp.rpst.error", 1);
    return Error("failed to get agentId from resourcePrincipalSessionToken due to invalid agentId");
  }
  logger_.Debug("received resourcePrincipalSessionToken", {logging::Int("status", 200)});
  Emit("dp.rpst.error", 0);
  logger_.Info("parsed agentId from the resourcePrincipalSessionToken",
               {logging::String("agent_id", *id)});
  SetAgentId(*id);
  return *id;
}

// Works like Classify, except that the caller's list replaces the fixed 400/401/429 rule. A 404
// gets no special handling, and nothing is logged or pushed to the reset queue.
std::string VrkDpClient::ClassifyAgentCall(const Error& e, const std::string& base,
                                           const std::vector<int>& client_errors) {
  if (const restruntime::ApiError* api = restruntime::FindApiError(e)) {
    Emit(fmt::format("{}.{}xx.count", base, api->code / 100), 1);
    return "2XX";
  }
  const ResultError* re = FindResultError(e);
  if (re != nullptr && !re->is_default &&
      std::find(client_errors.begin(), client_errors.end(), re->code) != client_errors.end()) {
    return "4XX";
  }
  Emit(base + ".fail", 1);
  return "5XX";
}

Status VrkDpClient::UnregisterAgent(const std::string& agent_id, const utils::Context& ctx) {
  // The path id comes from the argument, not from the stored agent id.
  Result<std::string> res = Call(kDeleteAgent, ctx, {{"agentId", agent_id}}, {}, std::nullopt);
  if (!res.ok()) {
    logger_.Error("failed to call unregisterAgent API", {logging::Err(res.error())});
    // Only 400, 401, 404 and 409 count as client errors here; a documented 412 or 500 lands in
    // ".fail" and "5XX".
    std::string cls = ClassifyAgentCall(res.error(), "dp.unregisterAgent", {400, 401, 404, 409});
    EmitDim("dp.unregisterAgent.error", 1, cls);
    return res.error();
  }
  EmitDim("dp.unregisterAgent.error", 0, "2XX");
  logger_.Debug("unregistered agent and revoked corresponding certificate",
                {logging::Int("status", 200)});
  return utils::Ok();
}

Result<models::CreateAgentResponse> VrkDpClient::CreateAgentCert(
    const models::CreateAgentRequest& request, const utils::Context& ctx) {
  auto body = EncodeModel(request);
  Result<std::string> res =
      body.ok() ? Call(kCreateAgent, ctx, {}, {}, *body) : Result<std::string>(body.error());
  Result<models::CreateAgentResponse> out =
      res.ok() ? DecodeModel<models::CreateAgentResponse>(kCreateAgent, *res)
               : Result<models::CreateAgentResponse>(res.error());
  if (!out.ok()) {
    logger_.Error("failed to create agent certificate and register it",
                  {logging::Err(out.error())});
    std::string cls = ClassifyAgentCall(out.error(), "dp.createAgentCert", {400, 401, 404, 429});
    EmitDim("dp.createAgentCert.error", 1, cls);
    return out.error();
  }
  EmitDim("dp.createAgentCert.error", 0, "2XX");
  logger_.Debug("created agent certificate and registered it", {logging::Int("status", 200)});
  return out;
}

Result<models::UpdateAgentResponse> VrkDpClient::UpdateAgent(
    const models::UpdateAgentRequest& request, const utils::Context& ctx) {
  auto body = EncodeModel(request);
  Result<std::string> res =
      body.ok() ? Call(kUpdateAgentCert, ctx, {{"agentId", RetrieveAgentId()}}, {}, *body)
                : Result<std::string>(body.error());
  Result<models::UpdateAgentResponse> out =
      res.ok() ? DecodeModel<models::UpdateAgentResponse>(kUpdateAgentCert, *res)
               : Result<models::UpdateAgentResponse>(res.error());
  if (!out.ok()) {
    logger_.Error("failed to update agent certificate", {logging::Err(out.error())});
    std::string cls = ClassifyAgentCall(out.error(), "dp.updateAgent", {400, 401, 404, 429});
    EmitDim("dp.updateAgent.error", 1, cls);
    return out.error();
  }
  EmitDim("dp.updateAgent.error", 0, "2XX");
  logger_.Debug("updated agent certificate", {logging::Int("status", 200)});
  return out;
}

}  // namespace vireth::common::vrk_dp_api
