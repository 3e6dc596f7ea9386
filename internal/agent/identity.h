#pragma once

// The agent's identity: the persistent request headers, the agent id taken
// from its resource-principal session token or given at on-prem
// registration, the file the id is kept in, and the task that renews signer,
// headers and id when the data-plane service stops knowing the agent.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cloudsdk/common/keys/configuration_provider.h"
#include "cloudsdk/common/signer/signer.h"
#include "common/cert/secret_provider.h"
#include "common/env/environmenter.h"
#include "common/http/message.h"
#include "common/logging/logger.h"
#include "common/utils/clock.h"
#include "common/utils/context.h"
#include "common/utils/one_slot_queue.h"
#include "common/utils/result.h"

namespace vireth::internal::agent {

namespace utils = common::utils;
namespace logging = common::logging;
namespace http = common::http;

using SignerPtr = std::shared_ptr<cloudsdk::common::signer::HTTPRequestSigner>;
using HeaderSet = std::shared_ptr<const http::Headers>;

// "agent-version", "tenant-id", "compartment-id", "host-id", "hostname" and
// "os-info" ("<os name>_<os version>_amd64"); a getter that fails leaves its
// header out and logs "failed to set header".
http::Headers GetDefaultHeader(common::env::Environmenter& environment,
                               const logging::Logger& logger, const std::string& os_name,
                               const std::string& os_version);
// The same over the detected OS.
http::Headers GetDefaultHeader(common::env::Environmenter& environment,
                               const logging::Logger& logger);

// The agent id of a session token: after a random wait of 1 to 60 s (times
// `wait_scale`) on `clock`, the "res_id" claim of the provider's key id.
utils::Result<std::string> GetAgentIdFromKeyProvider(cloudsdk::common::keys::KeyProvider& provider,
                                                     const logging::Logger& logger,
                                                     utils::Clock& clock, double wait_scale,
                                                     const utils::Context& ctx);

// Writes the id to "vrk-agent-id" in `key_dir`: exactly its bytes, 0600,
// atomically (the readers do not trim).
utils::Status WriteAgentIdFile(const std::string& key_dir, const std::string& agent_id);

// The registration record the Juntra registry creates for the agent.
struct CreateVrkAgentDetails {
  std::string certificateSignedRequest;
  std::string agentVersion;
  std::string osInfo;
};
struct VrkAgent {
  std::string id;
  std::string certificateId;
};

// The Juntra agent client as the agent core drives it.
class JuntraAgentService {
 public:
  virtual ~JuntraAgentService() = default;
  virtual utils::Result<VrkAgent> CreateAgentCert(const CreateVrkAgentDetails& details,
                                                  const utils::Context& ctx) = 0;
  virtual utils::Status UnregisterAgent(const std::string& agent_id, const utils::Context& ctx) = 0;
  virtual void SetAgentId(std::string id) = 0;
};

// On-prem registration: the key's certificate request goes to the registry,
// whose answer names the agent and its certificate; after `wait` the first
// certificate bundle is fetched into the store. Returns the agent id, or the
// error (the id is logged even when the bundle fetch fails).
utils::Result<std::string> CreateCert(const utils::Context& ctx, JuntraAgentService& client,
                                      common::cert::SecretProvider& secrets,
                                      const logging::Logger& logger, utils::Duration wait,
                                      utils::Clock& clock, const std::string& os_info);

// The agent's current request signer, shared by the transports that are
// built and the reset task that replaces it.
class SignerHolder {
 public:
  explicit SignerHolder(SignerPtr s) : signer_(std::move(s)) {}
  SignerPtr Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return signer_;
  }
  void Set(SignerPtr s) {
    std::lock_guard<std::mutex> lock(mu_);
    signer_ = std::move(s);
  }

 private:
  mutable std::mutex mu_;  // guards signer_
  SignerPtr signer_;
};

// What the reset task renews and where the results go.
struct ResetDeps {
  utils::OneSlotQueue<bool>* queue = nullptr;
  bool on_prem = false;
  logging::Logger logger;
  SignerHolder* signer_holder = nullptr;
  std::function<utils::Result<SignerPtr>()> new_signer;
  std::function<utils::Result<std::string>(const utils::Context&)> new_agent_id;
  std::function<http::Headers()> default_headers;
  // Hands the new signer and header set to the three agent transports.
  std::function<void(SignerPtr, HeaderSet)> install;
  // Stores the new id in the agent and gives it to the clients, in order.
  std::function<void(const std::string&)> set_agent_id;
};

// The one long-lived task of the agent core's own: it waits on the reset
// queue and renews signer, headers and id on every true value. It ends when
// the object goes away.
class AgentIdResetTask {
 public:
  explicit AgentIdResetTask(ResetDeps deps);
  ~AgentIdResetTask();
  AgentIdResetTask(const AgentIdResetTask&) = delete;
  AgentIdResetTask& operator=(const AgentIdResetTask&) = delete;

  // One renewal, as the task runs it on a true value (tests call it).
  void Reset(const utils::Context& ctx);

 private:
  ResetDeps deps_;
  utils::CancelableContext ctx_;
  std::jthread task_;
};

}  // namespace vireth::internal::agent
