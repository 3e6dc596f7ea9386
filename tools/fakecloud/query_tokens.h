#pragma once

// The per-query side of the fake token and authentication services: the
// token service's batch of per-query resource-principal tokens (RPTs, with
// one service-principal session token shared by the batch), and the session
// tokens the authentication service exchanges for them. Scripted per query:
// the session-token lifetime, queries left out of the batch answer, and
// failing exchanges.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/testhttp/server.h"

namespace vireth::tools::fakecloud {

// The token service's per-query operation.
inline constexpr const char* kQueryTokenPath = "/20230505/actions/getQueryResourcePrincipalToken";

class QueryTokenIssuer {
 public:
  // Session tokens exchanged for `query_id` live this long (otherwise the
  // fake cloud's token lifetime).
  void SetLifetime(const std::string& query_id, std::chrono::seconds lifetime);
  // The batch answer leaves `query_id` out.
  void Withhold(const std::string& query_id, bool withhold = true);
  // The next `count` exchanges of `query_id` are answered with `status`.
  void FailExchanges(const std::string& query_id, int count, int status);

  // Query ids of each batch request, in order of arrival.
  std::vector<std::vector<std::string>> Batches() const;
  // Exchanges answered with a session token, per query id.
  int Exchanged(const std::string& query_id) const;
  // Exchange requests for `query_id`, answered or not.
  int ExchangeRequests(const std::string& query_id) const;

  // Answers a batch request whose signature the fake cloud accepted.
  testhttp::Reply Batch(const testhttp::RecordedRequest& req);

  // What an exchange of `rpt` with `spst` gets.
  struct Exchange {
    std::string query_id;
    std::chrono::seconds lifetime{0};
    int fail_status = 0;  // answer this instead of a token when not 0
    std::string refusal;  // why a pair not issued together is refused
  };
  // Empty when `rpt` is not a per-query token; counts the request.
  std::optional<Exchange> TakeExchange(const std::string& rpt, const std::string& spst,
                                       std::chrono::seconds default_lifetime);
  // Counts a token handed out for `query_id`.
  void CountExchanged(const std::string& query_id);

 private:
  mutable std::mutex mu_;  // guards every field below
  std::map<std::string, std::chrono::seconds> lifetimes_;
  std::map<std::string, bool> withheld_;
  std::map<std::string, std::pair<int, int>> failures_;                // count, status
  std::map<std::string, std::pair<std::string, std::string>> issued_;  // rpt -> query, spst
  std::vector<std::vector<std::string>> batches_;
  std::map<std::string, int> exchanged_;
  std::map<std::string, int> exchange_requests_;
};

}  // namespace vireth::tools::fakecloud
