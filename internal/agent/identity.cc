/*
 * Builds the agent's identity pieces: default request headers from the environment and OS, the
 * agent id taken from the "res_id" claim of the key provider's session token, the id file, and
 * on-prem registration through the registry and secret provider. AgentIdResetTask runs one thread
 * that pops booleans from the reset queue and runs Reset for each true value. Reset replaces the
 * signer in the shared holder, fetches a new id, rebuilds the headers, then calls install and
 * set_agent_id in that order. Destroying the task cancels its context and joins the thread.
 */
#include "internal/agent/identity.h"

#include <pthread.h>

#include "common/build/build.h"
#include "common/cert/resource_secret_provider.h"
#include "common/osinfo/os_info.h"
#include "common/utils/agent_id.h"
#include "common/utils/jitter.h"
#include "common/utils/jwt.h"
#include "common/utils/paths.h"

namespace vireth::internal::agent {

using logging::Dur;
using logging::Err;
using logging::String;
using utils::Error;
using utils::Result;

http::Headers GetDefaultHeader(common::env::Environmenter& environment,
                               const logging::Logger& logger, const std::string& os_name,
                               const std::string& os_version) {
  http::Headers h;
  h.Set("agent-version", common::build::DisplayVersion());
  // Each getter result goes through put: a failure logs the error and leaves only that header
  // unset, so the other headers are still sent.
  auto put = [&](const char* name, Result<std::string> value) {
    if (!value.ok()) {
      logger.Info("failed to set header", {Err(value.error())});
      return;
    }
    h.Set(name, *value);
  };
  put("tenant-id", environment.GetTenantId());
  put("compartment-id", environment.GetCompartmentId());
  put("host-id", environment.GetHostId());
  put("hostname", environment.GetHostname());
  // The architecture part is fixed, so "ubuntu" and "22.04" give "ubuntu_22.04_amd64".
  h.Set("os-info", os_name + "_" + os_version + "_amd64");
  return h;
}

http::Headers GetDefaultHeader(common::env::Environmenter& environment,
                               const logging::Logger& logger) {
  const auto os = common::osinfo::GetOsNameVersion();
  return GetDefaultHeader(environment, logger, os.os_name, os.os_version);
}

Result<std::string> GetAgentIdFromKeyProvider(cloudsdk::common::keys::KeyProvider& provider,
                                              const logging::Logger& logger, utils::Clock& clock,
                                              double wait_scale, const utils::Context& ctx) {
  auto wait =
      utils::GetOneTimeSleepWithJitter(std::chrono::seconds(1), std::chrono::seconds(60), clock);
  // Only scales below 1 change the wait: a 30 s draw at 0.5 becomes 15 s, while a scale of 1 or
  // more keeps the draw.
  if (wait_scale < 1) {
    wait = utils::Duration(static_cast<int64_t>(static_cast<double>(wait.count()) * wait_scale));
  }
  logger.Info("wait to get agentId from the vrk dp server", {Dur("jitter_sleep", wait)});
  // A cancelled context ends the wait early and returns the context's error, or a generic cancel
  // error if the context reports none.
  if (!clock.Sleep(ctx, wait)) return ctx.Err().value_or(utils::CanceledError());
  auto key_id = provider.KeyID();
  if (!key_id.ok()) {
    return Error::WithCause(
        "failed to get resource principal session token: " + key_id.error().Text(), key_id.error());
  }
  auto token = utils::ParseJwt(*key_id);
  if (!token.ok()) {
    return Error::WithCause(
        "failed to parse resourcePrincipalSessionToken due to invalid rpst token " +
            token.error().Text(),
        token.error());
  }
  auto it = token->payload.find("res_id");
  // A missing claim or a non-string one, such as a number, is an error; an empty string claim is
  // returned as a success.
  if (it == token->payload.end() || it->second.kind != utils::JwtValue::Kind::kString) {
    return Error("failed to get agentId from resourcePrincipalSessionToken payload's res_id");
  }
  return it->second.text;
}

utils::Status WriteAgentIdFile(const std::string& key_dir, const std::string& agent_id) {
  return common::cert::WriteFileAtomic(
      utils::JoinPath(key_dir, std::string(utils::kAgentIdFileName)), agent_id);
}

Result<std::string> CreateCert(const utils::Context& ctx, JuntraAgentService& client,
                               common::cert::SecretProvider& secrets, const logging::Logger& logger,
                               utils::Duration wait, utils::Clock& clock,
                               const std::string& os_info) {
  // The certificate request comes from the secret provider's key; its failure is returned without
  // a log entry.
  auto csr = secrets.CreateCertificateSignedRequest();
  if (!csr.ok()) return csr.error();
  CreateVrkAgentDetails details{*csr, common::build::DisplayVersion(), os_info};
  auto agent = client.CreateAgentCert(details, ctx);
  if (!agent.ok()) {
    logger.Error("failed to create agent certificate", {Err(agent.error())});
    return agent.error();
  }
  // Both ids are needed: the agent id is the result, and the certificate id names the bundle
  // fetched after the wait.
  if (agent->id.empty() || agent->certificateId.empty()) {
    Error e("the registry's answer lacks the agent id or the certificate id");
    logger.Error("failed to create agent certificate", {Err(e)});
    return e;
  }
  logger.Info("successfully created on-prem agent certificate",
              {String("agent_id", agent->id), String("cert_id", agent->certificateId)});
  logger.Info(
      "wait 1 minute for Kelvra cert to complete creating the certificate bundle before on-prem "
      "agent gets it");
  if (!clock.Sleep(ctx, wait)) return ctx.Err().value_or(utils::CanceledError());
  // The bundle is fetched by certificate id; a fetch failure returns its error even though the
  // agent was already created and logged.
  if (auto st = secrets.GetInitialCertBundle(ctx, agent->certificateId); !st.ok()) {
    logger.Error("failed to get the certificate bundle for on-prem agent", {Err(st.error())});
    return st.error();
  }
  return agent->id;
}

AgentIdResetTask::AgentIdResetTask(ResetDeps deps)
    : deps_(std::move(deps)), ctx_(utils::WithCancel(utils::Context::Background())) {
  // The thread reads deps_ and ctx_, which are set before it starts; the loop ends once Pop yields
  // nothing, as after the destructor cancels.
  task_ = std::jthread([this] {
    ::pthread_setname_np(::pthread_self(), "vrk-id-reset");
    while (auto v = deps_.queue->Pop(ctx_.ctx())) {
      // False values are popped and dropped; only true triggers a renewal, run on this thread with
      // the task's own context.
      if (*v) Reset(ctx_.ctx());
    }
  });
}

AgentIdResetTask::~AgentIdResetTask() {
  // Cancelling first lets a blocked Pop return, so the join below can finish.
  ctx_.Cancel();
  if (task_.joinable()) task_.join();
}

void AgentIdResetTask::Reset(const utils::Context& ctx) {
  const auto& log = deps_.logger;
  log.Info("received set agentId signal, reset agentId for dp-api, dp-adhoc clients...");
  // On-prem agents only log that manual re-registration is needed; signer, headers and id stay as
  // they were.
  if (deps_.on_prem) {
    log.Error(
        "the agent Id is changed by an unknown issue, agents needs to be manually re-registered "
        "with user principal token");
    return;
  }
  auto signer = deps_.new_signer();
  if (!signer.ok()) {
    log.Error("failed to get new resource principal signer", {Err(signer.error())});
    return;
  }
  // The holder takes the new signer before the id is fetched, so a failed id step below leaves the
  // holder updated while install and set_agent_id are not called.
  deps_.signer_holder->Set(*signer);
  auto id = deps_.new_agent_id(ctx);
  // An empty id counts as a failure here, although GetAgentIdFromKeyProvider returns an empty
  // res_id as success; the error field is logged only when there is an error.
  if (!id.ok() || id->empty()) {
    std::vector<logging::Field> fields;
    if (!id.ok()) fields.push_back(Err(id.error()));
    log.Error("failed to get the new agentId from the vrk dp server", std::move(fields));
    return;
  }
  // Headers are rebuilt from the defaults on each reset and given the new agent-id, then shared as
  // one immutable set.
  http::Headers headers = deps_.default_headers();
  headers.Set("agent-id", *id);
  log.Info("set vrk clients with the new resource principal signer");
  // Install runs before set_agent_id, so the transports carry the new signer and headers before
  // the id is stored and passed on.
  deps_.install(*signer, std::make_shared<const http::Headers>(std::move(headers)));
  log.Info("set vrk clients with the new agentId", {String("agent_id", *id)});
  deps_.set_agent_id(*id);
}

}  // namespace vireth::internal::agent
