/*
 * Builds the client of the Juntra agent registry and carries out its create, update and delete
 * calls. The factory resolves the endpoint and the compartment id through the environment and
 * returns null after an error log if either fails. It also warns when a signed operation would go
 * over plain http to a host that is not loopback. The resulting generated API root sends every
 * request through the given round tripper. Each call fills its parameter struct, calls the API,
 * then goes through Failed or Succeeded, which log and emit metrics under that call's base name.
 */
#include "common/juntra-cp-api/juntra_agent_client.h"

#include <fmt/format.h>

#include "common/restruntime/runtime.h"

namespace vireth::common::juntra_cp_api {

using utils::Error;
using utils::Result;
using utils::Status;

std::unique_ptr<JuntraAPIs> NewHTTPClientWithRoundTripper(
    const std::optional<TransportConfig>& config, http::Transport* round_tripper) {
  // Passes the round tripper on without taking ownership.
  return NewHTTPClientWithConfig(config, round_tripper);
}

void WarnIfPlainHttp(const logging::Logger& logger, std::string_view service,
                     const std::string& host, const std::vector<std::string>& configured,
                     const std::vector<std::string>& operation) {
  // Warns only when the scheme chosen from the configured and operation lists is "http", and never
  // for a loopback host.
  if (restruntime::ChooseScheme(configured, operation) != "http") return;
  if (IsLoopbackHost(host)) return;
  logger.Warn("signed requests are sent over plain http to a host that is not loopback",
              {logging::String("service", service), logging::String("host", host)});
}

std::unique_ptr<JuntraAgentClient> JuntraAgentClient::NewJuntraAgentClientWithConfig(
    const config::VrkDpClientConfig& cfg, const logging::Logger& logger,
    http::Transport* round_tripper, env::Environmenter& environment) {
  Result<std::string> host = environment.ResolveEndpoint(cfg.Endpoint);
  if (!host.ok()) {
    logger.Error("failed to resolve juntra agent api endpoint", {logging::Err(host.error())});
    return nullptr;
  }
  logger.Info("resolved juntra agent api endpoint",
              {logging::Strings("schemes", cfg.Schemes), logging::String("host", *host),
               logging::String("base_path", cfg.Basepath)});
  Result<std::string> compartment = environment.GetCompartmentId();
  if (!compartment.ok()) {
    logger.Error("failed to get compartmentId from the instance environment",
                 {logging::Err(compartment.error())});
    return nullptr;
  }
  // Only the create operation's schemes are checked.
  WarnIfPlainHttp(logger, "juntra", *host, cfg.Schemes, kCreateVrkAgent.schemes);
  TransportConfig tc{*host, cfg.Basepath, cfg.Schemes};
  return std::unique_ptr<JuntraAgentClient>(new JuntraAgentClient(
      NewHTTPClientWithRoundTripper(tc, round_tripper), logger, std::move(*compartment)));
}

void JuntraAgentClient::EmitMetrics(const std::string& name, double value) const {
  // Nothing is emitted until SetMetricsReporter supplies a reporter.
  if (metrics_ != nullptr) metrics_->EmitMetric(name, value);
}

Error JuntraAgentClient::Failed(const Error& e, std::string_view message,
                                const std::string& base) const {
  logger_.Error(message, {logging::Err(e)});
  if (const restruntime::ApiError* api = restruntime::FindApiError(e)) {
    // Adds a counter for the status class of the error: a 404 adds one to
    // "jt.createAgentCert.4xx.count".
    EmitMetrics(fmt::format("{}.{}xx.count", base, api->code / 100), 1);
  }
  // Set to 1 on every failure, whether or not a status class was found; Succeeded sets the same
  // metric to 0.
  EmitMetrics(base + ".error", 1);
  return e;
}

void JuntraAgentClient::Succeeded(std::string_view message, const std::string& request_id,
                                  const std::string& base) const {
  // The status is logged as 200 on every success, whatever the call's actual answer was.
  logger_.Debug(message,
                {logging::String("vsk_request_id", request_id), logging::Int("status", 200)});
  EmitMetrics(base + ".error", 0);
}

Result<models::VrkAgent> JuntraAgentClient::CreateAgentCert(models::CreateVrkAgentDetails& details,
                                                            const utils::Context& ctx) {
  static const std::string kBase = "jt.createAgentCert";
  // Writes into the caller's details, so after the call the caller's object also holds the host's
  // compartment id.
  details.CompartmentID = compartment_id_;
  CreateVrkAgentParams p;
  p.Context = &ctx;
  p.CreateVrkAgentDetails = details;
  Result<CreateVrkAgentOK> r = client_->Juntra->CreateVrkAgent(&p);
  if (!r.ok()) {
    return Failed(r.error(), "failed to create agent certificate and register it", kBase);
  }
  Succeeded("successfully created agent certificate and registered it", r->VskRequestID, kBase);
  return std::move(r->Payload);
}

Result<models::VrkAgent> JuntraAgentClient::UpdateAgentCert(
    const models::UpdateVrkAgentDetails& details, const utils::Context& ctx) {
  static const std::string kBase = "jt.updateAgentCert";
  UpdateVrkAgentParams p;
  p.Context = &ctx;
  p.UpdateVrkAgentDetails = details;
  // Uses the id stored by SetAgentId rather than a parameter.
  p.VrkAgentID = agent_id_;
  Result<UpdateVrkAgentOK> r = client_->Juntra->UpdateVrkAgent(&p);
  if (!r.ok()) return Failed(r.error(), "failed to update agent certificate", kBase);
  Succeeded("successfully updated agent certificate", r->VskRequestID, kBase);
  return std::move(r->Payload);
}

// Unlike UpdateAgentCert, the agent id to delete is passed in.
Status JuntraAgentClient::UnregisterAgent(const std::string& agent_id, const utils::Context& ctx) {
  static const std::string kBase = "jt.unregisterAgent";
  DeleteVrkAgentParams p;
  p.Context = &ctx;
  p.VrkAgentID = agent_id;
  Result<DeleteVrkAgentNoContent> r = client_->Juntra->DeleteVrkAgent(&p);
  if (!r.ok()) return Failed(r.error(), "failed to delete agent certificate", kBase);
  Succeeded("successfully unregistered agent", r->VskRequestID, kBase);
  return utils::Ok();
}

}  // namespace vireth::common::juntra_cp_api
