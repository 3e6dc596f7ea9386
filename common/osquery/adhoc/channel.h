#pragma once

// What the distributed plugin "vrkAdhocQueries" needs of its neighbours, as
// small interfaces the agent core adapts to the real ones:
//   - QueryReceiver: the websocket side of the ad-hoc service, which pushes
//     lists of queries (ConnectAdhocServer on the path "queries",
//     KeepConnectionAlive, ReadAdhocQueries).
//   - ResultPoster: the ad-hoc service client that posts results
//     (PostAdhocQueryResults).
//   - ResourceAuthService: the read-permission check that a query's own
//     principal passes when query authorisation is on.
//   - QueryProviderFactory and QueryAuthProviderStore: building a query's own
//     credential provider from its tokens, and keeping it under the query id
//     so that query-scoped tables find it while osqueryd runs the query.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloudsdk/common/keys/configuration_provider.h"
#include "common/utils/context.h"
#include "common/utils/result.h"

namespace vireth::common::osquery::adhoc {

using ConfigurationProvider = cloudsdk::common::keys::ConfigurationProvider;

// One pushed query.
struct AdhocQuerySummary {
  std::string adhoc_query_id;     // "adhocQueryId"
  std::string monitoring_region;  // "monitoringRegion"
  std::string query;              // "query": the SQL text
  // The query's own credentials. Secrets: never logged.
  std::string resource_principal_token;         // "resourcePrincipalToken"
  std::string service_principal_session_token;  // "servicePrincipalSessionToken"
  int64_t size_limit = 0;                       // "sizeLimit": megabytes, 0 = not given
};

// The outcome of one query as the ad-hoc service receives it.
struct AdhocResultItem {
  std::string adhoc_query_id;                              // "adhocQueryId"
  std::string error_message;                               // "errorMessage", left out when empty
  std::string monitoring_region;                           // "monitoringRegion"
  std::vector<std::map<std::string, std::string>> result;  // "result"
  std::string state;                                       // "state"

  bool operator==(const AdhocResultItem&) const = default;
};

inline constexpr const char* kStateCompleted = "COMPLETED";
inline constexpr const char* kStateFailed = "FAILED";

class QueryReceiver {
 public:
  struct ConnectResult {
    std::optional<utils::Error> error;  // none on success
    std::string response;               // the failed handshake's answer, if any
  };
  virtual ~QueryReceiver() = default;
  // Opens the connection on the path "queries" and asks for queries.
  virtual ConnectResult ConnectAdhocServer(const utils::Context& ctx) = 0;
  // Keeps the connection alive (pings, redials) until `ctx` ends.
  virtual void KeepConnectionAlive(const utils::Context& ctx) = 0;
  // Waits for the next message and returns its queries; returns early with an
  // error when `ctx` ends or the connection fails.
  virtual utils::Result<std::vector<AdhocQuerySummary>> ReadAdhocQueries(
      const utils::Context& ctx) = 0;
};

class ResultPoster {
 public:
  virtual ~ResultPoster() = default;
  // Posts one batch, the items compressed into one field when `compress`.
  // Returns a short description of the service's answer for the log.
  virtual utils::Result<std::string> PostAdhocQueryResults(
      const std::vector<AdhocResultItem>& items, const utils::Context& ctx, bool compress) = 0;
};

class ResourceAuthService {
 public:
  virtual ~ResourceAuthService() = default;
  // Whether `provider`'s principal may read the host's own resource. A
  // refusal may come as false or as an error.
  virtual utils::Result<bool> HasReadResourcePermWithAuthProvider(
      std::shared_ptr<ConfigurationProvider> provider, const utils::Context& ctx) = 0;
};

// Builds the credential provider of one ad-hoc query from its id and its two
// tokens (the agent's own provider and the environment are bound in).
using QueryProviderFactory = std::function<utils::Result<std::shared_ptr<ConfigurationProvider>>(
    const std::string& query_id, const std::string& resource_principal_token,
    const std::string& service_principal_session_token)>;

class QueryAuthProviderStore {
 public:
  virtual ~QueryAuthProviderStore() = default;
  // Keeps `provider` under `query_id`, replacing an older one.
  virtual void AddAuthProvider(const std::string& query_id,
                               std::shared_ptr<ConfigurationProvider> provider) = 0;
};

}  // namespace vireth::common::osquery::adhoc
