/*
 * Gets session tokens for query principals by sending a resource principal token, a service
 * principal session token and a fresh session public key to the auth service. Ad-hoc clients hold
 * one fixed token pair and renew a single session under a mutex. Scheduled clients first ask the
 * token endpoint, signing as the agent, for pairs for each query whose session is missing or near
 * expiry, then exchange each pair separately. QueryResourcePrincipalConfigurationProvider turns a
 * client's token and key into a key id and private key. QueryRptAuthProvider caches those
 * providers per query id and sweeps expired ones on a ticker.
 */
#include "common/kelvra/auth/query_principals.h"

#include <cstdio>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloudsdk/common/auth/certificate_helpers.h"
#include "cloudsdk/common/regions/regions.h"
#include "cloudsdk/common/sdk_logger.h"
#include "common/build/build.h"
#include "common/http/message.h"
#include "common/osinfo/os_info.h"
#include "common/utils/env.h"
#include "common/utils/jwt.h"

namespace vireth::common::kelvra::auth {
namespace {

namespace http = vireth::common::http;
namespace sdk = vireth::cloudsdk::common;
using sdk::client::BaseClient;
using utils::Error;
using utils::Ok;
using utils::Result;
using utils::Status;

// Size of every session key generated here; a new key is made for each renewal.
constexpr int kSessionKeyBits = 2048;
// Read only when not on substrate; when set, it takes the place of the regional auth host.
constexpr const char* kRpstEndpointVariable = "KELVRA_RESOURCE_PRINCIPAL_RPST_ENDPOINT";

// Puts the prefix before the cause's text and keeps the cause linked, so the chain shows both in
// the message and as an attached error.
Error Wrapf(const std::string& prefix, const Error& cause) {
  return Error::WithCause(prefix + cause.Text(), cause);
}

const char* Bool(bool v) { return v ? "true" : "false"; }

Result<std::string> SchemeAndHost(const std::string& url) {
  auto parts = http::ParseUrl(url);
  if (!parts.ok()) return parts.error();
  return parts->scheme + "://" + parts->authority;
}

// Scheme and host of the authentication service that exchanges the tokens.
Result<std::string> SessionHost(env::Environmenter& environment, const std::string& region) {
  // Precedence: the substrate endpoint resolved from its template, else the RPST variable, else
  // the region's auth endpoint.
  std::optional<std::string> address;
  if (environment.IsSubstrate()) {
    auto resolved = environment.ResolveEndpoint(kSubstrateAuthEndpointTemplate);
    if (!resolved.ok()) {
      return Wrapf("unable to resolve Auth service substrate endpoint: ", resolved.error());
    }
    address = *resolved;
  } else {
    address = utils::Env::Lookup(kRpstEndpointVariable);
  }
  // A found address must parse; an invalid one is an error and does not fall back to the region.
  if (address) {
    auto host = SchemeAndHost(*address);
    if (!host.ok()) {
      return Wrapf("resource principal session token endpoint is invalid: ", host.error());
    }
    return *host;
  }
  // Falls back to the "auth" endpoint of the region, taken from the default region table.
  auto& regions = sdk::regions::Regions::Default();
  return "https://" + regions.Endpoint(sdk::regions::StringToRegion(region), "auth");
}

// Passes the agent's region through the region table and returns its canonical name; failing to
// read it is an error.
Result<std::string> AgentRegion(ckeys::ConfigurationProvider& agent) {
  auto region = agent.Region();
  if (!region.ok()) {
    return Wrapf("missing RPST env var and cannot determine region: ", region.error());
  }
  return sdk::regions::StringToRegion(*region).name;
}

// A client signing as the agent's principal; NewClientWithConfig checks the
// principal and so obtains its token.
Result<BaseClient> AgentClient(std::shared_ptr<ckeys::ConfigurationProvider> agent,
                               const QueryPrincipalDeps& deps) {
  auto client = sdk::client::NewClientWithConfig(std::move(agent));
  if (!client.ok()) return client.error();
  if (deps.transport) client->http_client = deps.transport;
  // The clock is always replaced, even with null when deps has none, while the transport is
  // replaced only when one is supplied.
  client->clock = deps.clock;
  return client;
}

http::Request JsonPost(const std::string& body) {
  http::Request req;
  req.method = "POST";
  req.url = "";  // the client's host and base path
  req.headers.Set("Content-Type", "application/json");
  req.body = std::make_shared<http::StringBody>(body);
  return req;
}

// Fails on a transport error, on a missing response, and on a body that is not a JSON object. The
// parse is told not to throw, so malformed JSON shows up as a discarded value.
Result<nlohmann::json> CallForJson(const BaseClient& client, http::Request& req) {
  auto result = client.Call(utils::Context::Background(), req);
  if (result.error) return *result.error;
  if (!result.response) return Error("no response");
  nlohmann::json answer = nlohmann::json::parse(result.response->body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    return Error("failed to decode the answer of " + req.url);
  }
  return answer;
}

// A missing or non-string field reads as empty text rather than as an error.
std::string TextOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Posts rpt, spst and the sanitized session public key as JSON on the session client and returns
// the answer's "token" field. An answer without a string token gives an empty string, which
// callers then pass to NewPrincipalToken.
Result<std::string> ExchangeForSessionToken(const BaseClient& session, const std::string& rpt,
                                            const std::string& spst,
                                            const cauth::SessionKeySupplier& keys) {
  // A supplier with no public key becomes empty text here and is rejected below along with the
  // other empty inputs.
  const std::string public_key =
      cauth::SanitizeCertificateString(keys.PublicKeyPemRaw().value_or(""));
  sdk::Debugf("Exchanging resource principal token for resource principal session token");
  // The error shows which inputs were empty; for example, a missing spst alone gives "empty rpt
  // (false) or spst (true), or session public key (false)".
  if (rpt.empty() || spst.empty() || public_key.empty()) {
    return Error(fmt::format(
        "fail to get rpst due to empty rpt ({}) or spst ({}), or session public key ({})",
        Bool(rpt.empty()), Bool(spst.empty()), Bool(public_key.empty())));
  }
  // ordered_json keeps the fields in insertion order in the dumped body.
  nlohmann::ordered_json body;
  body["resourcePrincipalToken"] = rpt;
  body["servicePrincipalSessionToken"] = spst;
  body["sessionPublicKey"] = public_key;
  http::Request req = JsonPost(body.dump());
  auto answer = CallForJson(session, req);
  if (!answer.ok()) return answer.error();
  return TextOf(*answer, "token");
}

// ---------------------------------------------------------------------------
// QueryResourcePrincipalConfigurationProvider

Result<ckeys::AuthConfig> QueryResourcePrincipalConfigurationProvider::AuthType() {
  // Always returns an error, so callers cannot get an auth type from this provider.
  return Error("unsupported, keep the interface");
}

Result<std::string> QueryResourcePrincipalConfigurationProvider::KeyID() {
  auto token = client_->SecurityToken(query_id_);
  if (!token.ok()) return Wrapf("failed to get resource principal security token: ", token.error());
  // The key id is utils::kSecurityTokenPrefix followed by the token text; the client may renew the
  // token during this call.
  return std::string(utils::kSecurityTokenPrefix) + *token;
}

Result<crypto::PrivateKey> QueryResourcePrincipalConfigurationProvider::PrivateRSAKey() {
  auto key = client_->PrivateKey(query_id_);
  if (!key.ok()) return Wrapf("failed to get resource principal private key: ", key.error());
  return key;
}

Result<std::shared_ptr<QueryResourcePrincipalConfigurationProvider>>
NewQueryResourcePrincipalConfigurationProvider(
    std::shared_ptr<QueryResourcePrincipalFederationClient> client, const std::string& query_id) {
  // Both checks run before construction, so a provider never exists without a client or a query
  // id.
  if (client == nullptr) return Error("QueryResourcePrincipalFederationClient cannot be nil");
  if (query_id.empty()) return Error("QueryResourceId cannot be blank");
  return std::make_shared<QueryResourcePrincipalConfigurationProvider>(std::move(client), query_id);
}

// ---------------------------------------------------------------------------
// Ad-hoc queries

Result<std::shared_ptr<AdhocQueryResourcePrincipalFederationClient>>
NewAdhocQueryResourcePrincipalFederationClient(
    std::shared_ptr<ckeys::ConfigurationProvider> agent_principal, const std::string& query_id,
    const std::string& query_rpt, const std::string& spst,
    std::shared_ptr<env::Environmenter> environment, const QueryPrincipalDeps& deps) {
  // The region, the signed client and the session host are all resolved here, so a bad environment
  // fails construction rather than the first token request.
  if (agent_principal == nullptr) return Error("the agent's resource principal cannot be nil");
  auto region = AgentRegion(*agent_principal);
  if (!region.ok()) return region.error();
  auto session = AgentClient(agent_principal, deps);
  if (!session.ok()) return session.error();
  auto host = SessionHost(*environment, *region);
  if (!host.ok()) return host.error();
  session->host = *host;
  session->base_path = kQueryRpstBasePath;

  std::shared_ptr<AdhocQueryResourcePrincipalFederationClient> client(
      new AdhocQueryResourcePrincipalFederationClient());
  client->query_id_ = query_id;
  client->query_rpt_ = query_rpt;
  client->spst_ = spst;
  client->agent_ = std::move(agent_principal);
  client->session_client_ = std::move(*session);
  client->clock_ = deps.clock;
  // This supplier is never refreshed; token_ starts empty, so the first SecurityToken or
  // PrivateKey call renews and replaces it.
  client->keys_ = std::make_unique<cauth::InMemorySessionKeySupplier>(kSessionKeyBits);
  return client;
}

// Must run with mu_ held. If a valid token is present, it returns at once. Otherwise it generates
// a new key, exchanges the fixed query rpt and spst for a token, and on success replaces token_
// and keys_ together.
Status AdhocQueryResourcePrincipalFederationClient::RenewIfNotValidLocked() {
  if (token_ != nullptr && token_->Valid()) return Ok();
  // Errors from inside the lambda are wrapped again below, so a failure reads "failed to renew
  // ...: failed to get security token: ...".
  Status renewed = [&]() -> Status {
    auto fresh = std::make_unique<cauth::InMemorySessionKeySupplier>(kSessionKeyBits);
    if (Status st = fresh->Refresh(); !st.ok()) {
      return Wrapf("failed to refresh session key: ", st.error());
    }
    auto text = ExchangeForSessionToken(session_client_, query_rpt_, spst_, *fresh);
    Result<std::shared_ptr<const cauth::SecurityToken>> token =
        text.ok() ? cauth::NewPrincipalToken(*text, *clock_)
                  : Result<std::shared_ptr<const cauth::SecurityToken>>(text.error());
    if (!token.ok()) {
      token_.reset();  // a failed renewal leaves no token
      return Wrapf("failed to get security token: ", token.error());
    }
    // The key goes with the token it was exchanged for.
    token_ = *token;
    keys_ = std::move(fresh);
    return Ok();
  }();
  if (!renewed.ok()) {
    return Wrapf("failed to renew resource prinicipal security token: ", renewed.error());
  }
  return Ok();
}

Result<std::string> AdhocQueryResourcePrincipalFederationClient::SecurityToken(const std::string&) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Status st = RenewIfNotValidLocked(); !st.ok()) return st.error();
  // Renewal succeeded, so token_ is non-null here.
  return token_->String();
}

Result<crypto::PrivateKey> AdhocQueryResourcePrincipalFederationClient::PrivateKey(
    const std::string&) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Status st = RenewIfNotValidLocked(); !st.ok()) return st.error();
  // keys_ is the key that token_ was exchanged for, because renewal replaces the two together.
  return *keys_->GetPrivateKey();
}

Result<std::shared_ptr<QueryResourcePrincipalConfigurationProvider>>
NewAdhocQueryResourcePrincipalConfigurationProvider(
    std::shared_ptr<ckeys::ConfigurationProvider> agent_principal, const std::string& query_id,
    const std::string& query_rpt, const std::string& spst,
    std::shared_ptr<env::Environmenter> environment, const QueryPrincipalDeps& deps) {
  auto client = NewAdhocQueryResourcePrincipalFederationClient(
      std::move(agent_principal), query_id, query_rpt, spst, std::move(environment), deps);
  if (!client.ok()) return client.error();
  return NewQueryResourcePrincipalConfigurationProvider(*client, query_id);
}

// ---------------------------------------------------------------------------
// Scheduled queries

Result<std::shared_ptr<ScheduledQueryResourcePrincipalFederationClient>>
NewScheduledQueryResourcePrincipalFederationClient(
    std::shared_ptr<ckeys::ConfigurationProvider> agent_principal,
    const std::vector<std::string>& query_ids, const config::AuthConfig& auth,
    std::shared_ptr<env::Environmenter> environment, const QueryPrincipalDeps& deps) {
  if (agent_principal == nullptr) return Error("the agent's resource principal cannot be nil");
  auto token_client = AgentClient(agent_principal, deps);
  if (!token_client.ok()) return token_client.error();
  // The token client goes to the configured RP token endpoint, resolved through the environment,
  // with the query token path as its base path.
  auto endpoint = environment->ResolveEndpoint(auth.RpTokenEndpoint);
  if (!endpoint.ok()) return endpoint.error();
  auto token_host = SchemeAndHost(*endpoint);
  if (!token_host.ok()) return token_host.error();
  token_client->host = *token_host;
  token_client->base_path = auth.QueryRpTokenPath;

  auto region = AgentRegion(*agent_principal);
  if (!region.ok()) return region.error();
  // The same principal signs both; the session client differs only in its
  // address.
  BaseClient session = *token_client;
  auto session_host = SessionHost(*environment, *region);
  if (!session_host.ok()) return session_host.error();
  session.host = *session_host;
  session.base_path = kQueryRpstBasePath;

  std::shared_ptr<ScheduledQueryResourcePrincipalFederationClient> client(
      new ScheduledQueryResourcePrincipalFederationClient());
  // Missing environment ids become empty strings and are sent that way as headers on every token
  // fetch.
  client->compartment_id_ = environment->GetCompartmentId().value_or("");
  client->host_id_ = environment->GetHostId().value_or("");
  client->tenant_id_ = environment->GetTenantId().value_or("");
  client->agent_ = std::move(agent_principal);
  client->token_client_ = std::move(*token_client);
  client->session_client_ = std::move(session);
  client->clock_ = deps.clock;
  client->query_ids_ = query_ids;
  return client;
}

// A new session has an unrefreshed key and no token; the key is replaced when a token is first
// exchanged.
ScheduledQueryResourcePrincipalFederationClient::Session
ScheduledQueryResourcePrincipalFederationClient::NewSession() {
  Session s;
  s.keys = std::make_unique<cauth::InMemorySessionKeySupplier>(kSessionKeyBits);
  return s;
}

Result<std::map<std::string, ScheduledQueryResourcePrincipalFederationClient::Rpt>>
ScheduledQueryResourcePrincipalFederationClient::FetchRpts(const std::vector<std::string>& ids) {
  std::map<std::string, Rpt> out;
  // When nothing is due, no request is sent and the map stays empty.
  if (ids.empty()) return out;
  nlohmann::json body = {{"queryIds", ids}};
  http::Request req = JsonPost(body.dump());
  const std::string version = build::DisplayVersion();
  const std::string os_info = osinfo::GetAgentOsInfo();
  req.headers.Set("agent-version", version);
  req.headers.Set("tenant-id", tenant_id_);
  req.headers.Set("compartment-id", compartment_id_);
  req.headers.Set("host-id", host_id_);
  req.headers.Set("os-info", os_info);
  auto answer = CallForJson(token_client_, req);
  if (!answer.ok()) return answer.error();
  // One spst from the answer goes with every query token in it.
  const std::string spst = TextOf(*answer, "servicePrincipalSessionToken");
  auto list = answer->find("resourcePrincipalTokens");
  // An answer without a token list gives an empty map; each due query with no earlier pair is then
  // marked as missing its token.
  if (list == answer->end() || !list->is_array()) return out;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    const std::string query_id = TextOf(item, "queryId");
    // An item without a queryId is stored under the empty key, and a repeated id keeps its last
    // item.
    out[query_id] = Rpt{TextOf(item, "resourcePrincipalToken"), spst};
    std::fputs(fmt::format("Retrieved Query id {}\n", query_id).c_str(), stdout);
  }
  return out;
}

// Collects each distinct id that has no session, no token, or a token not valid for
// kScheduledRenewBuffer ahead, and fetches their pairs in one request. It then exchanges each due
// id separately, recording failures in that session's err. Only a failed fetch makes the call
// itself fail.
Status ScheduledQueryResourcePrincipalFederationClient::GetSecurityTokens() {
  std::vector<std::string> due;
  std::set<std::string> seen;
  for (const auto& id : query_ids_) {
    if (!seen.insert(id).second) continue;
    auto it = security_tokens_.find(id);
    if (it == security_tokens_.end() || it->second.token == nullptr ||
        !it->second.token->ValidWithExp(kScheduledRenewBuffer)) {
      due.push_back(id);
    }
  }
  auto fetched = FetchRpts(due);
  if (!fetched.ok()) return fetched.error();
  // New pairs overwrite old ones; a due id missing from this answer keeps its pair from an earlier
  // fetch and exchanges that.
  for (auto& [id, rpt] : *fetched) rpt_tokens_[id] = std::move(rpt);

  for (const auto& id : due) {
    // try_emplace keeps an existing session with its token and key, though NewSession() is still
    // evaluated as an argument.
    Session& session = security_tokens_.try_emplace(id, NewSession()).first->second;
    auto pair = rpt_tokens_.find(id);
    if (pair == rpt_tokens_.end()) {
      session.err = Error("failed to retrieve session token for query " + id +
                          " due to missing resource principal token");
      continue;
    }
    // The new key stays on the side until it has a token: a failed exchange
    // keeps the query's current key and token, which still sign together.
    auto fresh = std::make_unique<cauth::InMemorySessionKeySupplier>(kSessionKeyBits);
    if (Status st = fresh->Refresh(); !st.ok()) {
      session.err = Wrapf("failed to refresh session supplier key: ", st.error());
      continue;
    }
    auto text = ExchangeForSessionToken(session_client_, pair->second.resource_principal_token,
                                        pair->second.service_principal_session_token, *fresh);
    if (!text.ok()) {
      session.err = text.error();
      continue;
    }
    auto token = cauth::NewPrincipalToken(*text, *clock_);
    // Unlike a failed exchange, an unparseable token drops the old token but leaves the old key in
    // place.
    if (!token.ok()) {
      session.token.reset();
      session.err = token.error();
      continue;
    }
    session.token = *token;
    session.keys = std::move(fresh);
    // Clears any error left by an earlier pass.
    session.err.reset();
  }
  return Ok();
}

// If a token exists, the query's stored err is still returned, so a failed renewal is reported
// even though an older token remains. With no token, the stored err, if any, is attached to the
// "does not exist" error.
Status ScheduledQueryResourcePrincipalFederationClient::RenewSecurityTokens(
    const std::string& query_id) {
  if (Status st = GetSecurityTokens(); !st.ok()) return st;
  auto it = security_tokens_.find(query_id);
  if (it != security_tokens_.end() && it->second.token != nullptr) {
    if (it->second.err) return *it->second.err;
    return Ok();
  }
  const std::string missing =
      "resource principal session token does not exist for query " + query_id;
  if (it != security_tokens_.end() && it->second.err) {
    return Error::WithCause(missing + ": " + it->second.err->Text(), *it->second.err);
  }
  return Error(missing);
}

// Must run with mu_ held. A valid token returns without network calls; otherwise a full
// GetSecurityTokens pass renews every due query, not just this one.
Status ScheduledQueryResourcePrincipalFederationClient::RenewIfNotValidLocked(
    const std::string& query_id) {
  auto it = security_tokens_.find(query_id);
  if (it != security_tokens_.end() && it->second.token != nullptr && it->second.token->Valid()) {
    return Ok();
  }
  if (Status st = RenewSecurityTokens(query_id); !st.ok()) {
    return Wrapf("failed to renew resource prinicipal security token: ", st.error());
  }
  return Ok();
}

Result<std::string> ScheduledQueryResourcePrincipalFederationClient::SecurityToken(
    const std::string& query_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Status st = RenewIfNotValidLocked(query_id); !st.ok()) return st.error();
  // Success means the entry exists and holds a token, so the lookup with at() cannot throw here.
  return security_tokens_.at(query_id).token->String();
}

Result<crypto::PrivateKey> ScheduledQueryResourcePrincipalFederationClient::PrivateKey(
    const std::string& query_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Status st = RenewIfNotValidLocked(query_id); !st.ok()) return st.error();
  // The key comes from the same session as the token, because both are set together after a
  // successful exchange.
  return *security_tokens_.at(query_id).keys->GetPrivateKey();
}

// Rebuilds both maps to hold only the new ids, carrying over pairs and sessions for the ids that
// stay, so dropped queries lose their tokens. For a repeated id, the first occurrence takes the
// session. Then it fetches tokens for the new ids, logging a failure rather than returning it.
void ScheduledQueryResourcePrincipalFederationClient::UpdateQueryIds(
    const std::vector<std::string>& query_ids) {
  std::lock_guard<std::mutex> lock(mu_);
  query_ids_ = query_ids;
  std::map<std::string, Rpt> rpts;
  std::map<std::string, Session> sessions;
  for (const auto& id : query_ids_) {
    if (auto it = rpt_tokens_.find(id); it != rpt_tokens_.end()) rpts[id] = it->second;
    if (sessions.count(id) != 0) continue;
    auto it = security_tokens_.find(id);
    sessions[id] = it != security_tokens_.end() ? std::move(it->second) : NewSession();
  }
  rpt_tokens_ = std::move(rpts);
  security_tokens_ = std::move(sessions);
  if (Status st = GetSecurityTokens(); !st.ok()) {
    sdk::Logf("failed to get security token while updating queryIds: {}", st.error().Text());
  }
}

// ---------------------------------------------------------------------------
// The cache of per-query providers

QueryRptAuthProvider::QueryRptAuthProvider(
    std::shared_ptr<QueryResourcePrincipalFederationClient> scheduled, utils::Clock& clock)
    : scheduled_(std::move(scheduled)),
      cache_(clock, kQueryProviderLifetime),
      sweep_ticker_(clock, kQueryProviderSweep) {
  // Runs on the clock's timer task at each tick; a sweep is short.
  sweep_ = sweep_ticker_.Subscribe([this] {
    if (sweep_ticker_.TryConsume()) cache_.Sweep();
  });
}

// The subscription is reset and then the ticker stopped, before the members the callback reaches
// through this are destroyed.
QueryRptAuthProvider::~QueryRptAuthProvider() {
  sweep_.Reset();
  sweep_ticker_.Stop();
}

void QueryRptAuthProvider::AddAuthProvider(const std::string& query_id,
                                           std::shared_ptr<ckeys::ConfigurationProvider> provider) {
  // Replaces any provider stored under this id and starts its lifetime from now.
  cache_.Set(query_id, std::move(provider));
}

Result<std::shared_ptr<ckeys::ConfigurationProvider>> QueryRptAuthProvider::AuthProvider(
    const std::string& query_id) {
  // An id containing kScheduledQueryMarker counts as scheduled, even if it also contains the
  // ad-hoc marker.
  const bool scheduled = query_id.find(kScheduledQueryMarker) != std::string::npos;
  if (scheduled || query_id.find(kAdhocQueryMarker) != std::string::npos) {
    if (auto hit = cache_.Get(query_id)) {
      cache_.Set(query_id, *hit);  // restarts its lifetime
      return *hit;
    }
  }
  // On a cache miss, a scheduled id gets a new provider over the shared scheduled client, and that
  // provider is cached. An ad-hoc provider cannot be rebuilt here and must have been added with
  // AddAuthProvider.
  if (scheduled) {
    auto built = NewQueryResourcePrincipalConfigurationProvider(scheduled_, query_id);
    if (!built.ok()) return built.error();
    std::shared_ptr<ckeys::ConfigurationProvider> provider = *built;
    cache_.Set(query_id, provider);
    return provider;
  }
  if (query_id.find(kAdhocQueryMarker) != std::string::npos) {
    return Error("auth configuration provider doesn not exist for queryId " + query_id);
  }
  // An id with neither marker is never cached or built.
  return Error("invalid queryId " + query_id);
}

std::shared_ptr<QueryRptAuthProvider> NewQueryRptAuthProvider(
    std::shared_ptr<QueryResourcePrincipalFederationClient> scheduled, utils::Clock& clock) {
  return std::make_shared<QueryRptAuthProvider>(std::move(scheduled), clock);
}

}  // namespace vireth::common::kelvra::auth
