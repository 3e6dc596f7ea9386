#pragma once

// The generated side of the ad-hoc API: the nine operations of the "adhoc"
// group and the health check. Each returns its typed success result; a
// documented error answer and the Default result come back as errors
// carrying a restruntime::ResultError (its code, whether it is the Default
// result, the request id and the decoded Error), an undocumented 2xx answer
// as the runtime's ApiError ("unexpected success response").

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "common/http/transport.h"
#include "common/restruntime/results.h"
#include "common/restruntime/runtime.h"
#include "common/utils/context.h"
#include "common/utils/result.h"
#include "common/vrk-dp-adhoc/vrk_dp_adhoc.h"
#include "common/vrk-dp-api/vrk_dp_api.h"

namespace vireth::common::vrk_dp_adhoc {

inline constexpr std::string_view kDefaultHost = "127.0.0.1";
inline constexpr std::string_view kDefaultBasePath = "/20210420";

using restruntime::NoPayload;
using restruntime::TypedResult;

// A configuration that starts from the ad-hoc defaults: host "127.0.0.1",
// base path "/20210420", schemes "http" and "https".
struct TransportConfig : restruntime::TransportConfig {
  TransportConfig()
      : restruntime::TransportConfig{
            std::string(kDefaultHost), std::string(kDefaultBasePath), {"http", "https"}} {}
};
inline TransportConfig DefaultTransportConfig() { return {}; }

// Optional values are absent until set; once set they are sent, even empty.
struct CreateAdhocWorkRequestParams {
  std::optional<models::CreateAdhocWorkRequestDetails> CreateAdhocWorkRequestDetails;
  std::optional<std::string> VskOboToken, VskRequestID, VskRetryToken;
};
struct DeleteAdhocWorkRequestParams {
  std::string AdhocID, CompartmentID;
  std::optional<std::string> VskOboToken, VskRequestID, VskRetryToken;
};
struct GetAdhocResultContentParams {
  std::string AdhocID;
  std::optional<std::string> VskOboToken, VskRequestID;
};
struct GetAdhocStatusParams {
  std::string AdhocID;
  std::optional<std::string> VskOboToken, VskRequestID;
};
struct GetAdhocWorkRequestParams {
  std::optional<std::string> VskOboToken, VskRequestID;
  std::string WorkRequestID;
};
struct ListAdhocResultsParams {
  std::string AdhocID;
  std::optional<int64_t> Limit;
  std::optional<std::string> VskOboToken, VskRequestID, Page, SortBy, SortOrder;
  // Replaces every field by the defaults: limit 100, "completed_date", "ASC".
  ListAdhocResultsParams& WithDefaults() {
    *this = ListAdhocResultsParams{};
    Limit = 100;
    SortBy = "completed_date";
    SortOrder = "ASC";
    return *this;
  }
};
struct ListAgentAdhocQueriesParams {
  std::string AgentID;
  std::optional<int64_t> Limit;
  std::optional<std::string> VskRequestID, Page;
  // Replaces every field by the defaults: limit 100.
  ListAgentAdhocQueriesParams& WithDefaults() {
    *this = ListAgentAdhocQueriesParams{};
    Limit = 100;
    return *this;
  }
};
struct PostAdhocQueryResultsParams {
  std::optional<models::PostAdhocQueryResultsDetails> PostAdhocQueryResultsDetails;
  std::optional<std::string> IfMatch, VskRequestID, VskRetryToken;
};
struct PostAdhocQueryResultsSyncParams {
  std::optional<models::PostAdhocQueryResultsSyncDetails> PostAdhocQueryResultsSyncDetails;
  std::optional<std::string> IfMatch, VskRequestID, VskRetryToken;
};

class AdhocApi {
 public:
  // Every request goes through `transport` (the agent's round tripper).
  AdhocApi(const restruntime::TransportConfig& config, http::Transport* transport)
      : runtime_(config.ToRuntimeConfig(), transport) {}
  void SetTransport(http::Transport* t) { runtime_.SetTransport(t); }

  utils::Result<TypedResult<models::AdhocWorkRequestDetails>> CreateAdhocWorkRequest(
      const CreateAdhocWorkRequestParams& p, const utils::Context& ctx);
  // Succeeds with 204; the answer's body is never read.
  utils::Result<TypedResult<NoPayload>> DeleteAdhocWorkRequest(
      const DeleteAdhocWorkRequestParams& p, const utils::Context& ctx);
  // A 200 answer's body goes into `writer` as it is; the writer is neither
  // rewound nor closed.
  utils::Result<TypedResult<NoPayload>> GetAdhocResultContent(const GetAdhocResultContentParams& p,
                                                              std::ostream& writer,
                                                              const utils::Context& ctx);
  utils::Result<TypedResult<models::AdhocStatus>> GetAdhocStatus(const GetAdhocStatusParams& p,
                                                                 const utils::Context& ctx);
  utils::Result<TypedResult<models::AdhocWorkRequestDetails>> GetAdhocWorkRequest(
      const GetAdhocWorkRequestParams& p, const utils::Context& ctx);
  utils::Result<TypedResult<models::AdhocCollection>> ListAdhocResults(
      const ListAdhocResultsParams& p, const utils::Context& ctx);
  utils::Result<TypedResult<models::AdhocQueryCollection>> ListAgentAdhocQueries(
      const ListAgentAdhocQueriesParams& p, const utils::Context& ctx);
  // A 200 answer is a success without its body being read.
  utils::Result<TypedResult<NoPayload>> PostAdhocQueryResults(const PostAdhocQueryResultsParams& p,
                                                              const utils::Context& ctx);
  utils::Result<TypedResult<models::AdhocDataCollection>> PostAdhocQueryResultsSync(
      const PostAdhocQueryResultsSyncParams& p, const utils::Context& ctx);
  utils::Result<TypedResult<models::HealthCheck>> GetHealthCheck(const utils::Context& ctx);

 private:
  restruntime::Runtime runtime_;
};

}  // namespace vireth::common::vrk_dp_adhoc
