#pragma once

// The agent's own HTTP transport. Every request of the agent's REST clients
// goes through it: it sets the request id and the persistent headers, signs
// the request, runs each attempt through the service's named circuit breaker,
// turns answers other than 101, 200, 201, 202 and 204 into a RoundTripError,
// retries under its RetryPolicy, and verifies servers against the process's
// trust pool. It is an http::Transport itself, so any client that holds a
// transport can be given one.
//
// Every attempt has a deadline: the connect time-out (which covers the TLS
// handshake) and a response time-out that limits how long the server may stay
// silent, before its first byte and between later ones. A long body that keeps
// coming is never cut.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloudsdk/common/signer/signer.h"
#include "common/circuitbreaker/circuit_breaker.h"
#include "common/http/client.h"
#include "common/http/transport.h"
#include "common/io/retry_policy.h"
#include "common/logging/logger.h"
#include "common/trustpoolmanager/trust_pool_manager.h"
#include "common/utils/clock.h"

namespace vireth::common::io {

// The one-operation transport interface the metadata readers hold.
using RoundTrip = http::Transport;

inline constexpr std::chrono::seconds kDefaultResponseTimeout{120};

class RoundTripper final : public http::Transport {
 public:
  using Signer = cloudsdk::common::signer::HTTPRequestSigner;
  using Breaker = common::circuitbreaker::CircuitBreaker;

  // The transport with the settings below, a discarding logger, the default
  // retry policy (1 retry, 1 s to 30 s) and the trust pool's roots.
  static std::shared_ptr<RoundTripper> NewRoundTripper();
  // NewRoundTripper with no retries.
  static std::shared_ptr<RoundTripper> DefaultRoundTripper();

  // Builders: called before the round tripper is shared. Each returns *this;
  // an absent argument changes nothing unless said otherwise.
  RoundTripper& WithRootCertDirectories(const std::optional<std::vector<std::string>>& dirs);
  RoundTripper& WithRequestSigning(std::shared_ptr<const Signer> signer);
  RoundTripper& WithCircuitBreaker(std::shared_ptr<Breaker> breaker);
  RoundTripper& WithRetryPolicy(std::shared_ptr<const RetryPolicy> policy);
  RoundTripper& WithPersistentHeader(std::shared_ptr<const http::Headers> headers);
  // An absent logger gives a discarding one.
  RoundTripper& WithLogger(std::optional<logging::Logger> logger);
  RoundTripper& WithDefaultTlsConfig() { return WithTlsConfig(std::nullopt); }
  // Installs `tls` (its client certificate, if any) with the process-wide
  // trust pool's roots; the system roots when no pool can be had.
  RoundTripper& WithTlsConfig(std::optional<http::TlsConfig> tls);
  // Proxy from HTTPS_PROXY (or HTTP_PROXY) and credentials from PROXY_AUTH,
  // sent only to the proxy. On substrate hosts the proxy is chosen per
  // request from the environment as it stands then.
  RoundTripper& WithProxy(bool is_substrate);
  // A trust pool of its own instead of the process-wide one.
  RoundTripper& WithTrustPoolManager(std::shared_ptr<trustpoolmanager::TrustPoolManager> manager);
  // Time for back-off waits, the Date header and the response time-out.
  RoundTripper& WithClock(utils::Clock& clock);
  // How long the server may stay silent in an attempt; zero or less: 120 s.
  RoundTripper& WithResponseTimeout(Duration timeout);
  // Sends the attempts through `transport` instead of the built-in libcurl
  // client (which then gets neither trust pool nor proxy).
  RoundTripper& WithTransport(std::shared_ptr<http::Transport> transport);

  // Replace the signer or the persistent header set of a round tripper in use.
  // An absent signer is ignored; an absent header set empties it.
  void SetRequestSigner(std::shared_ptr<const Signer> signer);
  void SetHeader(std::shared_ptr<const http::Headers> headers);

  // One round trip: the answer (a success, or an answer the retry test does
  // not retry, body readable), or "giving up after N attempt(s): cause".
  utils::Result<http::Response> Do(const utils::Context& ctx, http::Request& req) override;

  // The same round trip with each attempt sent by `sender`: the path for
  // exchanges the HTTP layer does not carry (the websocket handshake), which
  // must be signed, retried and guarded by the breaker like any request.
  utils::Result<http::Response> RoundTripVia(const utils::Context& ctx, http::Request& req,
                                             http::Transport& sender);

  const RetryPolicy& retry_policy() const { return *retry_policy_; }
  const std::shared_ptr<Breaker>& circuit_breaker() const { return circuit_breaker_; }
  // The proxy URL from the environment, empty when none.
  const std::string& proxy_url() const { return proxy_url_; }

  class PoolClient;

 private:
  RoundTripper();
  struct Attempt;
  Attempt RunAttempt(const utils::Context& ctx, http::Request& req, http::Transport& sender,
                     int attempt);
  Attempt Send(const utils::Context& ctx, http::Request& req, http::Transport& sender);
  void AddHeaders(http::Request& req);
  std::optional<utils::Error> SignRequest(http::Request& req);
  std::vector<logging::Field> AttemptFields(const http::Request& req, const Attempt& a,
                                            int attempt) const;

  utils::Clock* clock_;
  logging::Logger logger_;
  std::shared_ptr<const RetryPolicy> retry_policy_;
  std::shared_ptr<Breaker> circuit_breaker_;
  std::vector<std::string> root_cert_directories_;
  std::string proxy_url_;
  Duration response_timeout_{kDefaultResponseTimeout};
  std::shared_ptr<PoolClient> pool_client_;  // the built-in sender, when in use
  std::shared_ptr<http::Transport> transport_;

  std::mutex mutex_;  // guards signer_ and persist_header_, and serialises signing
  std::shared_ptr<const Signer> signer_;
  std::shared_ptr<const http::Headers> persist_header_;
};

}  // namespace vireth::common::io
