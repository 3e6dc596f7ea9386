#pragma once

// The client of the Juntra agent registry (base path /20200131): create,
// delete, get, list and update of agent records. Each operation returns its
// success result; a documented error status or any other status comes back
// as an error carrying a ResultError (see results.h), an undocumented 2xx
// status as the runtime's API error.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/http/transport.h"
#include "common/juntra-cp-api/juntra.h"
#include "common/juntra-cp-api/results.h"
#include "common/restruntime/runtime.h"
#include "common/utils/context.h"
#include "common/utils/result.h"

namespace vireth::common::juntra_cp_api {

using restruntime::TransportConfig;
// Host "127.0.0.1", base path "/20200131", schemes "http" and "https".
TransportConfig DefaultTransportConfig();

// What every parameter record carries after its own fields. A context makes
// the call last until it ends and the timeout is then not applied.
struct CallOptions {
  std::chrono::nanoseconds timeout = restruntime::kDefaultTimeout;
  const utils::Context* Context = nullptr;
  http::Transport* HTTPClient = nullptr;
};

struct CreateVrkAgentParams : CallOptions {
  std::optional<models::CreateVrkAgentDetails> CreateVrkAgentDetails;
  std::optional<std::string> VskRequestID;
  std::optional<std::string> VskRetryToken;
};
struct DeleteVrkAgentParams : CallOptions {
  std::optional<std::string> IfMatch;
  std::optional<std::string> VskRequestID;
  std::optional<std::string> VskRetryToken;
  std::string VrkAgentID;
};
struct GetVrkAgentParams : CallOptions {
  std::optional<std::string> VskRequestID;
  std::string VrkAgentID;
};
struct ListVrkAgentsParams : CallOptions {
  std::string CompartmentID;
  std::optional<int64_t> Limit;
  std::optional<std::string> VskRequestID;
  std::optional<std::string> Page;
  std::optional<std::string> SortBy;
  std::optional<std::string> SortOrder;
  // Replaces the record by one holding Limit 10, SortBy "timeCreated" and
  // SortOrder "ASC", keeping only the call options.
  void SetDefaults();
};
struct UpdateVrkAgentParams : CallOptions {
  std::optional<models::UpdateVrkAgentDetails> UpdateVrkAgentDetails;
  std::optional<std::string> IfMatch;
  std::optional<std::string> VskRequestID;
  std::optional<std::string> VskRetryToken;
  std::string VrkAgentID;
};

// The success results.
struct VrkAgentOK {
  std::string operation;  // "CreateVrkAgent", "GetVrkAgent" or "UpdateVrkAgent"
  std::string Etag;
  std::string VskRequestID;
  models::VrkAgent Payload;
  std::string String() const;
};
using CreateVrkAgentOK = VrkAgentOK;
using GetVrkAgentOK = VrkAgentOK;
using UpdateVrkAgentOK = VrkAgentOK;
struct ListVrkAgentsOK {
  std::string VskNextPage;
  std::string VskRequestID;
  models::VrkAgentCollection Payload;
  std::string String() const;
};
struct DeleteVrkAgentNoContent {
  std::string VskRequestID;
  std::string String() const;
};

extern const OpSpec kCreateVrkAgent;
extern const OpSpec kDeleteVrkAgent;
extern const OpSpec kGetVrkAgent;
extern const OpSpec kListVrkAgents;
extern const OpSpec kUpdateVrkAgent;

// The operation group.
class ClientService {
 public:
  virtual ~ClientService() = default;
  virtual utils::Result<CreateVrkAgentOK> CreateVrkAgent(const CreateVrkAgentParams* params) = 0;
  virtual utils::Result<DeleteVrkAgentNoContent> DeleteVrkAgent(
      const DeleteVrkAgentParams* params) = 0;
  virtual utils::Result<GetVrkAgentOK> GetVrkAgent(const GetVrkAgentParams* params) = 0;
  virtual utils::Result<ListVrkAgentsOK> ListVrkAgents(const ListVrkAgentsParams* params) = 0;
  virtual void SetTransport(http::Transport* transport) = 0;
  virtual utils::Result<UpdateVrkAgentOK> UpdateVrkAgent(const UpdateVrkAgentParams* params) = 0;
};

class Client : public ClientService {
 public:
  explicit Client(std::shared_ptr<restruntime::Runtime> runtime) : runtime_(std::move(runtime)) {}
  utils::Result<CreateVrkAgentOK> CreateVrkAgent(const CreateVrkAgentParams* params) override;
  utils::Result<DeleteVrkAgentNoContent> DeleteVrkAgent(
      const DeleteVrkAgentParams* params) override;
  utils::Result<GetVrkAgentOK> GetVrkAgent(const GetVrkAgentParams* params) override;
  utils::Result<ListVrkAgentsOK> ListVrkAgents(const ListVrkAgentsParams* params) override;
  void SetTransport(http::Transport* transport) override { runtime_->SetTransport(transport); }
  utils::Result<UpdateVrkAgentOK> UpdateVrkAgent(const UpdateVrkAgentParams* params) override;

 private:
  std::shared_ptr<restruntime::Runtime> runtime_;
};

// The API root: the operation group and the runtime it submits to.
struct JuntraAPIs {
  std::unique_ptr<ClientService> Juntra;
  std::shared_ptr<restruntime::Runtime> Transport;
  void SetTransport(http::Transport* t) {
    Transport->SetTransport(t);
    Juntra->SetTransport(t);
  }
};

// A root over `config` (the defaults when absent) whose requests go through
// `transport` (none yet when null; set one with SetTransport).
std::unique_ptr<JuntraAPIs> NewHTTPClientWithConfig(const std::optional<TransportConfig>& config,
                                                    http::Transport* transport = nullptr);

}  // namespace vireth::common::juntra_cp_api
