#include "tools/fakecloud/query_tokens.h"

#include <nlohmann/json.hpp>

namespace vireth::tools::fakecloud {
namespace {

testhttp::Reply Answer(int status, const nlohmann::json& body) {
  testhttp::Reply r;
  r.status = status;
  r.body = body.dump();
  r.content_type = "application/json";
  return r;
}

testhttp::Reply Refuse(int status, const std::string& why) {
  return Answer(status, {{"code", "InvalidParameter"}, {"message", why}});
}

}  // namespace

void QueryTokenIssuer::SetLifetime(const std::string& query_id, std::chrono::seconds lifetime) {
  std::lock_guard<std::mutex> lock(mu_);
  lifetimes_[query_id] = lifetime;
}

void QueryTokenIssuer::Withhold(const std::string& query_id, bool withhold) {
  std::lock_guard<std::mutex> lock(mu_);
  withheld_[query_id] = withhold;
}

void QueryTokenIssuer::FailExchanges(const std::string& query_id, int count, int status) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_[query_id] = {count, status};
}

std::vector<std::vector<std::string>> QueryTokenIssuer::Batches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return batches_;
}

int QueryTokenIssuer::Exchanged(const std::string& query_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = exchanged_.find(query_id);
  return it == exchanged_.end() ? 0 : it->second;
}

int QueryTokenIssuer::ExchangeRequests(const std::string& query_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = exchange_requests_.find(query_id);
  return it == exchange_requests_.end() ? 0 : it->second;
}

testhttp::Reply QueryTokenIssuer::Batch(const testhttp::RecordedRequest& req) {
  // Headers are checked before the body, so a request that lacks one of them gets that header's
  // refusal even when its body is also bad.
  for (const char* h : {"tenant-id", "compartment-id", "host-id", "agent-version", "os-info"}) {
    if (!req.HasHeader(h)) return Refuse(400, std::string(h) + " header required");
  }
  // Parsing without exceptions turns malformed JSON into a discarded value, which fails is_object
  // and lands in the refusal below.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("queryIds") || !body["queryIds"].is_array()) {
    return Refuse(400, "queryIds required");
  }
  std::vector<std::string> ids;
  for (const auto& id : body["queryIds"]) {
    if (!id.is_string()) return Refuse(400, "queryIds must be texts");
    ids.push_back(id.get<std::string>());
  }
  std::lock_guard<std::mutex> lock(mu_);
  batches_.push_back(ids);
  // The 1-based batch number makes tokens unique per batch: query "a" in the second batch gets
  // "qrpt-a-2", paired with "qspst-2".
  const std::string n = std::to_string(batches_.size());
  const std::string spst = "qspst-" + n;
  nlohmann::json tokens = nlohmann::json::array();
  for (const auto& id : ids) {
    // operator[] inserts false for ids never scripted, so unscripted ids are answered; withheld
    // ids are still recorded in batches_ above.
    if (withheld_[id]) continue;
    const std::string rpt = "qrpt-" + id + "-" + n;
    issued_[rpt] = {id, spst};
    tokens.push_back({{"queryId", id}, {"resourcePrincipalToken", rpt}});
  }
  return Answer(200, {{"resourcePrincipalTokens", tokens}, {"servicePrincipalSessionToken", spst}});
}

std::optional<QueryTokenIssuer::Exchange> QueryTokenIssuer::TakeExchange(
    const std::string& rpt, const std::string& spst, std::chrono::seconds default_lifetime) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = issued_.find(rpt);
  if (it == issued_.end()) {
    // Only tokens shaped like this issuer's own get a refusal; any other token yields nullopt.
    if (rpt.rfind("qrpt-", 0) != 0) return std::nullopt;
    return Exchange{"", default_lifetime, 0, "unknown query resource principal token"};
  }
  Exchange out{it->second.first, default_lifetime, 0, ""};
  // Counted only for tokens Batch issued, and before the refusal and failure checks, so refused
  // and failed exchanges count too.
  exchange_requests_[out.query_id]++;
  // A mismatched session token sets the refusal, but the lifetime and failure scripting below
  // still apply, and a failure still uses up one of its count.
  if (it->second.second != spst) out.refusal = "service principal session token of another batch";
  if (auto l = lifetimes_.find(out.query_id); l != lifetimes_.end()) out.lifetime = l->second;
  if (auto f = failures_.find(out.query_id); f != failures_.end() && f->second.first > 0) {
    f->second.first--;
    out.fail_status = f->second.second;
  }
  return out;
}

void QueryTokenIssuer::CountExchanged(const std::string& query_id) {
  std::lock_guard<std::mutex> lock(mu_);
  exchanged_[query_id]++;
}

}  // namespace vireth::tools::fakecloud
