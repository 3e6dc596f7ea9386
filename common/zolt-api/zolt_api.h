#pragma once

// The client of the zolt instance API (group ServiceEnclave, base path
// /se20170311): GetInstance with its typed results. A 200 answer is the
// GetInstanceOK; 401, 404 and 500 come back as errors carrying their typed
// result (GetInstanceUnauthorized, GetInstanceNotFound,
// GetInstanceInternalServerError), any other non-2xx status as
// GetInstanceDefault, an undocumented 2xx status as the runtime's API error.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/http/transport.h"
#include "common/juntra-cp-api/model_validation.h"
#include "common/restruntime/model_rules.h"
#include "common/restruntime/results.h"
#include "common/restruntime/runtime.h"
#include "common/utils/context.h"
#include "common/utils/result.h"
#include "common/zolt-api/zolt.h"

namespace vireth::common::zolt_api {

using restruntime::FindResultError;
using restruntime::ResultError;

using restruntime::TransportConfig;
// Host "localhost:19000", base path "/se20170311", schemes "http".
TransportConfig DefaultTransportConfig();

struct GetInstanceParams {
  std::string InstanceID;
  std::chrono::nanoseconds timeout = restruntime::kDefaultTimeout;
  // When set the call lasts until it ends; the timeout is then not applied.
  const utils::Context* Context = nullptr;
  http::Transport* HTTPClient = nullptr;
};

struct GetInstanceOK {
  std::string Etag;
  std::string VskRequestID;
  models::Instance Payload;
  // "[GET /instances/{instanceId}][200] getInstanceOK  {...}".
  std::string String() const;
};

extern const restruntime::OpSpec kGetInstance;

// The rules of the zolt records: required keys, lengths, "vcpus" of 2 or more
// when set, and the lifecycle and first-boot values (case-sensitive).
const restruntime::ModelRules& ZoltRules();

class ClientService {
 public:
  virtual ~ClientService() = default;
  virtual utils::Result<GetInstanceOK> GetInstance(const GetInstanceParams* params) = 0;
  virtual void SetTransport(http::Transport* transport) = 0;
};

class Client : public ClientService {
 public:
  explicit Client(std::shared_ptr<restruntime::Runtime> runtime) : runtime_(std::move(runtime)) {}
  utils::Result<GetInstanceOK> GetInstance(const GetInstanceParams* params) override;
  void SetTransport(http::Transport* transport) override { runtime_->SetTransport(transport); }

 private:
  std::shared_ptr<restruntime::Runtime> runtime_;
};

// The root client.
struct Zolt {
  std::unique_ptr<ClientService> ServiceEnclave;
  std::shared_ptr<restruntime::Runtime> Transport;
  void SetTransport(http::Transport* t) {
    Transport->SetTransport(t);
    ServiceEnclave->SetTransport(t);
  }
};

// A root over `config` (the defaults when absent) whose every request goes
// through `transport`.
std::unique_ptr<Zolt> NewHTTPClientWithConfig(const std::optional<TransportConfig>& config,
                                              http::Transport* transport = nullptr);
std::unique_ptr<Zolt> NewHTTPClientWithRoundTripper(const std::optional<TransportConfig>& config,
                                                    http::Transport* round_tripper);

}  // namespace vireth::common::zolt_api
