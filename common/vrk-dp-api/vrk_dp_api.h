/*
 * Declares VrkDpApi, which holds one restruntime::Runtime built from a RuntimeConfig and a
 * transport, together with one params record per operation. Each record holds what its operation
 * puts on the wire: optional JSON bodies, path values as plain strings, and header and query
 * values that are left off when unset. The class keeps no state beyond the runtime, and
 * SetTransport forwards a new transport to it.
 */
#pragma once

// The data-plane operations the agent itself does not call: bill of
// materials, service logging, query tokens and scheduled queries. Each returns its typed
// success result; documented error answers and the Default result come back
// as errors carrying a ResultError, an undocumented 2xx answer as the API
// error.

#include <optional>
#include <string>

#include "common/http/transport.h"
#include "common/restruntime/results.h"
#include "common/restruntime/runtime.h"
#include "common/utils/context.h"
#include "common/utils/result.h"
#include "common/vrk-dp-api/vrk_dp.h"

namespace vireth::common::vrk_dp_api {

// A success result: its name ("getBomOK"), the answer's headers and payload.
using restruntime::NoPayload;
using restruntime::TypedResult;

struct GetBomParams {
  // Left unset, GetBom sends no body.
  std::optional<models::BomRequest> BomRequest;
};
struct CreateServiceLoggingParams {
  std::optional<models::KelvraServiceLoggingConfig> Config;
  // Sent as the vsk-request-id and vsk-retry-token headers, each only when set.
  std::optional<std::string> VskRequestID, VskRetryToken;
};
struct DeleteServiceLoggingParams {
  // Category becomes a query value, left out when unset or empty; IfMatch is sent as the if-match
  // header.
  std::optional<std::string> Category, IfMatch;
  // Always written into the {logId} path segment, escaped.
  std::string LogID;
  std::optional<std::string> VskRequestID, VskRetryToken, Resource, TenancyID;
};
struct GetServiceLoggingParams {
  std::string LogID;
  std::optional<std::string> VskRequestID;
};
struct UpdateServiceLoggingParams {
  std::optional<models::KelvraServiceLoggingConfig> Config;
  std::optional<std::string> IfMatch, VskRequestID, VskRetryToken;
};
struct GetQueryResourcePrincipalTokenParams {
  std::optional<models::QueryResourcePrincipalTokenRequest> QueryResourcePrincipalTokenRequest;
  std::optional<std::string> VskRequestID;
};

struct CreateScheduledQueryParams {
  std::optional<models::CreateScheduledQueryDetails> CreateScheduledQueryDetails;
  // Sent as the compartmentId query value and left out when empty.
  std::string CompartmentID;
  std::optional<std::string> VskOboToken, VskRequestID, VskRetryToken;
};
struct GetScheduledQueryParams {
  std::string CompartmentID;
  std::optional<std::string> VskOboToken, VskRequestID, VskRetryToken;
  // Fills {scheduledQueryId}; a slash is escaped, so "sq/1" goes as sq%2F1.
  std::string ScheduledQueryID;
};
struct ListScheduledQueryParams {
  std::string CompartmentID;
  // Sent as the decimal limit query value only when set.
  std::optional<int64_t> Limit;
  // Page is left out of the query when unset or empty; VskOboToken goes as the vsk-obo-token
  // header.
  std::optional<std::string> VskOboToken, VskRequestID, Page;
  // A fresh record whose Limit is 50; the operation never applies it itself.
  static ListScheduledQueryParams WithDefaults() {
    ListScheduledQueryParams p;
    p.Limit = 50;
    return p;
  }
};
struct UpdateScheduledQueryParams {
  std::optional<models::UpdateScheduledQueryDetails> UpdateScheduledQueryDetails;
  std::string CompartmentID;
  std::optional<std::string> VskOboToken, VskRequestID, VskRetryToken;
  std::string ScheduledQueryID;
};

class VrkDpApi {
 public:
  // The config is moved into the runtime together with the transport pointer.
  VrkDpApi(restruntime::RuntimeConfig config, http::Transport* transport)
      : runtime_(std::move(config), transport) {}
  void SetTransport(http::Transport* t) { runtime_.SetTransport(t); }

  utils::Result<TypedResult<models::BomResponse>> GetBom(const GetBomParams& p,
                                                         const utils::Context& ctx);
  utils::Result<TypedResult<models::KelvraServiceLoggingConfig>> CreateServiceLogging(
      const CreateServiceLoggingParams& p, const utils::Context& ctx);
  utils::Result<TypedResult<NoPayload>> DeleteServiceLogging(const DeleteServiceLoggingParams& p,
                                                             const utils::Context& ctx);
  utils::Result<TypedResult<models::KelvraServiceLoggingConfig>> GetServiceLogging(
      const GetServiceLoggingParams& p, const utils::Context& ctx);
  utils::Result<TypedResult<models::KelvraServiceLoggingConfig>> UpdateServiceLogging(
      const UpdateServiceLoggingParams& p, const utils::Context& ctx);
  utils::Result<TypedResult<models::QueryResourcePrincipalTokenResponse>>
  GetQueryResourcePrincipalToken(const GetQueryResourcePrincipalTokenParams& p,
                                 const utils::Context& ctx);

  utils::Result<TypedResult<models::ScheduledQueryDetails>> CreateScheduledQuery(
      const CreateScheduledQueryParams& p, const utils::Context& ctx);
  utils::Result<TypedResult<models::ScheduledQueryDetails>> GetScheduledQuery(
      const GetScheduledQueryParams& p, const utils::Context& ctx);
  utils::Result<TypedResult<models::ScheduledQueryCollection>> ListScheduledQuery(
      const ListScheduledQueryParams& p, const utils::Context& ctx);
  utils::Result<TypedResult<models::ScheduledQueryDetails>> UpdateScheduledQuery(
      const UpdateScheduledQueryParams& p, const utils::Context& ctx);

 private:
  // The only state; every operation hands it to restruntime::Invoke.
  restruntime::Runtime runtime_;
};

}  // namespace vireth::common::vrk_dp_api
