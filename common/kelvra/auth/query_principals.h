#pragma once

// Per-query resource principals. Some queries read cloud resources on behalf
// of the query's owner rather than of the agent; each such query signs with
// its own session token (RPST) and session key, obtained by exchanging the
// query's resource-principal token (RPT) and a service-principal session
// token (SPST) at the authentication service, signed by the agent's own
// principal.
//
//  - Scheduled (data-source) queries: the agent fetches the RPTs of all its
//    listed queries in one batch from its token service and exchanges each.
//  - Ad-hoc queries: the RPT and SPST arrive with the query.
//  - QueryRptAuthProvider caches one provider per query id for 12 hours
//    after its last use and sweeps expired ones every 3 hours.
//
// A renewal makes the new session key on the side and replaces the query's
// key and token together only when the exchange gave a token: a query keeps
// a matching pair, so a failed renewal never leaves an old token beside a new
// key. No token or key ever reaches a log line.
//
// Lock order: a per-query client's lock, then the agent principal's own.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloudsdk/common/auth/federation.h"
#include "cloudsdk/common/auth/security_token.h"
#include "cloudsdk/common/client/base_client.h"
#include "cloudsdk/common/keys/configuration_provider.h"
#include "common/config/service_sections.h"
#include "common/env/environmenter.h"
#include "common/kelvra/auth/expiring_cache.h"
#include "common/utils/clock.h"

namespace vireth::common::kelvra::auth {

namespace cauth = vireth::cloudsdk::common::auth;
namespace ckeys = vireth::cloudsdk::common::keys;

// Query ids are told apart by these markers, tested in this order.
inline constexpr std::string_view kScheduledQueryMarker = "juntradatasource";
inline constexpr std::string_view kAdhocQueryMarker = "juntraadhocquery";
// How long a cached provider lives after it was last stored, and how often
// expired providers are swept.
inline constexpr std::chrono::hours kQueryProviderLifetime{12};
inline constexpr std::chrono::hours kQueryProviderSweep{3};
// A batch renews every listed token with less than this left.
inline constexpr std::chrono::seconds kScheduledRenewBuffer{3 * 3600};
// Path of the exchange at the authentication service.
inline constexpr const char* kQueryRpstBasePath = "/v1/resourcePrincipalSessionToken";
// Authentication-service address on substrate hosts (filled by the
// environment's endpoint resolution).
inline constexpr const char* kSubstrateAuthEndpointTemplate =
    "https://auth-{ad}.{region}.substrate.vireth.internal";

// The session-token exchange at the authentication service: the RPT and
// SPST with the public half of `keys`, sent through `session` (whose signer
// is the agent's principal); the answer's session token text. Fails without
// a request when one of the three is empty.
utils::Result<std::string> ExchangeForSessionToken(
    const cloudsdk::common::client::BaseClient& session, const std::string& rpt,
    const std::string& spst, const cauth::SessionKeySupplier& keys);

// Session tokens and keys per query id.
class QueryResourcePrincipalFederationClient {
 public:
  virtual ~QueryResourcePrincipalFederationClient() = default;
  virtual utils::Result<crypto::PrivateKey> PrivateKey(const std::string& query_id) = 0;
  virtual utils::Result<std::string> Region() = 0;
  virtual utils::Result<std::string> SecurityToken(const std::string& query_id) = 0;
  // Replaces the list of scheduled query ids and renews the tokens that
  // need it. Has no result: a failure of the batch is logged through the SDK
  // logger, and per-query failures stay recorded for the later
  // SecurityToken/PrivateKey calls of that query. Called by the osquery
  // configuration plugin with the ids of all scheduled queries each time it
  // builds the configuration, when query authorisation is on.
  virtual void UpdateQueryIds(const std::vector<std::string>& query_ids) = 0;
};

// The cache of per-query providers.
class QueryResourcePrincipalAuthProvider {
 public:
  virtual ~QueryResourcePrincipalAuthProvider() = default;
  // Stores `provider` under `query_id` for 12 hours, replacing any entry.
  // Called by the ad-hoc permission check (ad-hoc plugin, agent core) with
  // the provider of NewAdhocQueryResourcePrincipalConfigurationProvider once
  // the query's read permission was granted.
  virtual void AddAuthProvider(const std::string& query_id,
                               std::shared_ptr<ckeys::ConfigurationProvider> provider) = 0;
  // The provider of `query_id`: scheduled ids are built on demand, ad-hoc
  // ids must have been added; a hit restarts the entry's 12 hours. Errors:
  // "auth configuration provider doesn not exist for queryId %s" (ad-hoc id
  // not cached), "invalid queryId %s" (neither kind).
  virtual utils::Result<std::shared_ptr<ckeys::ConfigurationProvider>> AuthProvider(
      const std::string& query_id) = 0;
};

// The signing identity of one query.
class QueryResourcePrincipalConfigurationProvider : public ckeys::ConfigurationProvider {
 public:
  QueryResourcePrincipalConfigurationProvider(
      std::shared_ptr<QueryResourcePrincipalFederationClient> client, std::string query_id)
      : client_(std::move(client)), query_id_(std::move(query_id)) {}
  utils::Result<ckeys::AuthConfig> AuthType() override;
  utils::Result<std::string> KeyFingerprint() override { return std::string(); }
  utils::Result<std::string> KeyID() override;
  utils::Result<crypto::PrivateKey> PrivateRSAKey() override;
  utils::Result<std::string> Region() override { return client_->Region(); }
  utils::Result<std::string> TenancyKREF() override { return std::string(); }
  utils::Result<std::string> UserKREF() override { return std::string(); }
  const std::string& query_id() const { return query_id_; }

 private:
  std::shared_ptr<QueryResourcePrincipalFederationClient> client_;
  std::string query_id_;
};

utils::Result<std::shared_ptr<QueryResourcePrincipalConfigurationProvider>>
NewQueryResourcePrincipalConfigurationProvider(
    std::shared_ptr<QueryResourcePrincipalFederationClient> client, const std::string& query_id);

// What the clients send through; the defaults are the SDK's dispatcher and
// the system clock.
struct QueryPrincipalDeps {
  std::shared_ptr<vireth::common::http::Transport> transport;
  utils::Clock* clock = &utils::Clock::System();
};

// The one token of one ad-hoc query. Its RPT and SPST never change, so
// renewals after they expired fail.
class AdhocQueryResourcePrincipalFederationClient : public QueryResourcePrincipalFederationClient {
 public:
  // The query id given to these calls is ignored: the client serves one.
  utils::Result<crypto::PrivateKey> PrivateKey(const std::string& query_id) override;
  utils::Result<std::string> Region() override { return agent_->Region(); }
  utils::Result<std::string> SecurityToken(const std::string& query_id) override;
  void UpdateQueryIds(const std::vector<std::string>&) override {}

 private:
  friend utils::Result<std::shared_ptr<AdhocQueryResourcePrincipalFederationClient>>
  NewAdhocQueryResourcePrincipalFederationClient(std::shared_ptr<ckeys::ConfigurationProvider>,
                                                 const std::string&, const std::string&,
                                                 const std::string&,
                                                 std::shared_ptr<env::Environmenter>,
                                                 const QueryPrincipalDeps&);
  AdhocQueryResourcePrincipalFederationClient() = default;
  utils::Status RenewIfNotValidLocked();

  std::string query_id_, query_rpt_, spst_;
  std::shared_ptr<ckeys::ConfigurationProvider> agent_;
  cloudsdk::common::client::BaseClient session_client_;
  utils::Clock* clock_ = &utils::Clock::System();
  std::mutex mu_;  // guards token_ and keys_; held across a renewal
  std::shared_ptr<const cauth::SecurityToken> token_;
  std::unique_ptr<cauth::InMemorySessionKeySupplier> keys_;
};

utils::Result<std::shared_ptr<AdhocQueryResourcePrincipalFederationClient>>
NewAdhocQueryResourcePrincipalFederationClient(
    std::shared_ptr<ckeys::ConfigurationProvider> agent_principal, const std::string& query_id,
    const std::string& query_rpt, const std::string& spst,
    std::shared_ptr<env::Environmenter> environment, const QueryPrincipalDeps& deps = {});

// The provider an ad-hoc permission check builds and, once granted, hands
// to AddAuthProvider.
utils::Result<std::shared_ptr<QueryResourcePrincipalConfigurationProvider>>
NewAdhocQueryResourcePrincipalConfigurationProvider(
    std::shared_ptr<ckeys::ConfigurationProvider> agent_principal, const std::string& query_id,
    const std::string& query_rpt, const std::string& spst,
    std::shared_ptr<env::Environmenter> environment, const QueryPrincipalDeps& deps = {});

// The tokens of the scheduled queries. Calls for different queries are
// served one at a time; a renewal (one batch request, then one exchange per
// id that needs it) happens under the lock.
class ScheduledQueryResourcePrincipalFederationClient
    : public QueryResourcePrincipalFederationClient {
 public:
  utils::Result<crypto::PrivateKey> PrivateKey(const std::string& query_id) override;
  utils::Result<std::string> Region() override { return agent_->Region(); }
  utils::Result<std::string> SecurityToken(const std::string& query_id) override;
  void UpdateQueryIds(const std::vector<std::string>& query_ids) override;

 private:
  friend utils::Result<std::shared_ptr<ScheduledQueryResourcePrincipalFederationClient>>
  NewScheduledQueryResourcePrincipalFederationClient(std::shared_ptr<ckeys::ConfigurationProvider>,
                                                     const std::vector<std::string>&,
                                                     const config::AuthConfig&,
                                                     std::shared_ptr<env::Environmenter>,
                                                     const QueryPrincipalDeps&);
  ScheduledQueryResourcePrincipalFederationClient() = default;

  struct Rpt {
    std::string resource_principal_token;
    std::string service_principal_session_token;
  };
  struct Session {
    std::shared_ptr<const cauth::SecurityToken> token;        // absent at first
    std::unique_ptr<cauth::InMemorySessionKeySupplier> keys;  // the token's key
    std::optional<utils::Error> err;  // of the last exchange; absent after a success
  };

  utils::Result<std::map<std::string, Rpt>> FetchRpts(const std::vector<std::string>& ids);
  utils::Status GetSecurityTokens();
  utils::Status RenewSecurityTokens(const std::string& query_id);
  utils::Status RenewIfNotValidLocked(const std::string& query_id);
  static Session NewSession();

  std::string tenant_id_, compartment_id_, host_id_;
  std::shared_ptr<ckeys::ConfigurationProvider> agent_;
  cloudsdk::common::client::BaseClient token_client_;
  cloudsdk::common::client::BaseClient session_client_;
  utils::Clock* clock_ = &utils::Clock::System();
  std::mutex mu_;  // guards the three fields below; held across a renewal
  std::vector<std::string> query_ids_;
  std::map<std::string, Rpt> rpt_tokens_;
  std::map<std::string, Session> security_tokens_;
};

// The agent core builds one at start, with no query ids, over the agent's
// resource principal.
utils::Result<std::shared_ptr<ScheduledQueryResourcePrincipalFederationClient>>
NewScheduledQueryResourcePrincipalFederationClient(
    std::shared_ptr<ckeys::ConfigurationProvider> agent_principal,
    const std::vector<std::string>& query_ids, const config::AuthConfig& auth,
    std::shared_ptr<env::Environmenter> environment, const QueryPrincipalDeps& deps = {});

// The cache of per-query providers over the scheduled client. The sweep runs
// on the clock's timer task (every 3 hours) until the provider is destroyed.
class QueryRptAuthProvider : public QueryResourcePrincipalAuthProvider {
 public:
  QueryRptAuthProvider(std::shared_ptr<QueryResourcePrincipalFederationClient> scheduled,
                       utils::Clock& clock);
  ~QueryRptAuthProvider() override;
  QueryRptAuthProvider(const QueryRptAuthProvider&) = delete;
  QueryRptAuthProvider& operator=(const QueryRptAuthProvider&) = delete;

  void AddAuthProvider(const std::string& query_id,
                       std::shared_ptr<ckeys::ConfigurationProvider> provider) override;
  utils::Result<std::shared_ptr<ckeys::ConfigurationProvider>> AuthProvider(
      const std::string& query_id) override;
  // Entries held, expired ones not yet swept included.
  size_t CachedEntries() const { return cache_.Size(); }

 private:
  std::shared_ptr<QueryResourcePrincipalFederationClient> scheduled_;
  ExpiringCache<std::shared_ptr<ckeys::ConfigurationProvider>> cache_;
  utils::Ticker sweep_ticker_;
  utils::Subscription sweep_;  // declared last: removed before the ticker stops
};

// Never fails.
std::shared_ptr<QueryRptAuthProvider> NewQueryRptAuthProvider(
    std::shared_ptr<QueryResourcePrincipalFederationClient> scheduled,
    utils::Clock& clock = utils::Clock::System());

}  // namespace vireth::common::kelvra::auth
