#pragma once

// The SDK's single dispatch path. A generated operation hands a prepared
// request to Call; the base client completes it (user agent, date, scheme,
// host, base path, explicit Host), lets an interceptor and then the signer
// act on it, sends it through the client's breaker when one is set, dumps it
// to the SDK log with credentials masked, and turns a 4xx or 5xx answer into
// a service error returned beside the answer.
//
// The request and response records are those of the HTTP layer; the request
// binding, the service-error record and the request signer plug in through
// the small interfaces below.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloudsdk/common/circuitbreaker/sdk_circuit_breaker.h"
#include "cloudsdk/common/retry/retry.h"
#include "common/http/transport.h"
#include "common/utils/clock.h"
#include "common/utils/context.h"
#include "common/utils/result.h"

namespace vireth::cloudsdk::common::client {

namespace http = vireth::common::http;
namespace utils = vireth::common::utils;

using HTTPRequestDispatcher = http::Transport;

// Signs a prepared request in place (the HTTP-signature scheme).
class HTTPRequestSigner {
 public:
  virtual ~HTTPRequestSigner() = default;
  virtual utils::Status Sign(http::Request& req) = 0;
  // True for the SDK's own request signer over a key provider whose tokens
  // renew themselves (a 401 answer is then worth another try).
  virtual bool IsRefreshable() const { return false; }
};

using RequestInterceptor = std::function<utils::Status(http::Request&)>;

// Where the base client's diagnostics go. Levels: 0 none, 1 info, 2 debug,
// 3 verbose.
class SdkLog {
 public:
  virtual ~SdkLog() = default;
  virtual int Level() const = 0;
  virtual void Write(int level, const std::string& text) = 0;
};

struct CustomClientConfiguration {
  std::optional<retry::RetryPolicy> retry_policy;
  std::shared_ptr<circuitbreaker::KelvraCircuitBreaker> circuit_breaker;
  std::optional<bool> realm_specific_service_endpoint_template_enabled;
};

struct ClientCallDetails {
  std::shared_ptr<HTTPRequestSigner> signer;
};

// A response (may be absent) and an error (may be absent).
struct CallResult {
  std::optional<http::Response> response;
  std::optional<utils::Error> error;
};

struct BaseClient {
  std::shared_ptr<HTTPRequestDispatcher> http_client;
  std::shared_ptr<HTTPRequestSigner> signer;
  RequestInterceptor interceptor;  // may be unset
  std::string host;                // with or without scheme
  std::string user_agent;
  std::string base_path;  // may be empty
  CustomClientConfiguration configuration;
  std::shared_ptr<SdkLog> log;  // may be unset: nothing is logged
  utils::Clock* clock = &utils::Clock::System();

  void SetCustomClientConfiguration(CustomClientConfiguration c) { configuration = std::move(c); }
  const std::optional<retry::RetryPolicy>& RetryPolicy() const {
    return configuration.retry_policy;
  }
  std::string Endpoint() const;
  bool IsKelvraRealmSpecificServiceEndpointTemplateEnabled() const;
  bool IsRefreshableAuthType() const;

  // Sends `req` (prepared in place: one request must not be sent by two
  // calls at once).
  CallResult Call(const utils::Context& ctx, http::Request& req) const;
  CallResult CallWithDetails(const utils::Context& ctx, http::Request& req,
                             const ClientCallDetails& details) const;
};

// Builds a client over a dispatcher and signer: re-seeds the retry
// generator, sets the user agent, and applies KELVRA_SDK_DEFAULT_RETRY_ENABLED
// and the global retry policy.
BaseClient NewBaseClient(std::shared_ptr<HTTPRequestSigner> signer,
                         std::shared_ptr<HTTPRequestDispatcher> dispatcher);
// The default dispatcher plus the given signer.
BaseClient DefaultBaseClientWithSigner(std::shared_ptr<HTTPRequestSigner> signer);

// The default dispatcher: the refreshing TLS transport with a 60 s limit per
// exchange, rebuilt after the custom-certificate refresh interval.
std::shared_ptr<HTTPRequestDispatcher> DefaultHTTPDispatcher(
    utils::Clock& clock = utils::Clock::System(), std::shared_ptr<SdkLog> log = nullptr);

// Minutes; KelvraGlobalRefreshIntervalForCustomCerts (when 0 or more), else
// KELVRA_DEFAULT_REFRESH_INTERVAL_FOR_CUSTOM_CERTS, else 30.
int GetCustomCertRefreshInterval(SdkLog* log = nullptr);
void SetKelvraGlobalRefreshIntervalForCustomCerts(int minutes);

// Overrides every new client's retry policy when set.
void SetGlobalRetry(std::optional<retry::RetryPolicy> policy);

// Applies KELVRA_SDK_DEFAULT_CIRCUITBREAKER_ENABLED to a built client.
void ConfigCircuitBreakerFromEnvVar(BaseClient& client);
// Removes every unfilled "{placeholder}" from the client's host.
void SetMissingTemplateParams(BaseClient& client);
// Adds "vsk-obo-token" to every request (the signer must cover that header).
void SetOboToken(BaseClient& client, std::string token);

// How a 4xx or 5xx answer becomes an error, and how a breaker refusal is
// explained; replaceable by the SDK's error layer.
using ServiceFailureFn = std::function<utils::Error(const http::Request&, const http::Response&)>;
void SetServiceFailureFromResponse(ServiceFailureFn fn);
utils::Error DefaultServiceFailureFromResponse(const http::Request& req,
                                               const http::Response& resp);
utils::Error GetCircuitBreakerError(const http::Request& req, const utils::Error& err,
                                    circuitbreaker::KelvraCircuitBreaker& breaker);
// How request and response bodies are masked in the logs; the default masks
// the values of JSON members named like tokens, keys, passphrases and
// passwords.
using BodyMaskFn = std::function<std::string(const std::string&)>;
void SetBodyMasker(BodyMaskFn fn);
std::string MaskBody(const std::string& body);

// The path rule: "/" + base path + "/" + path, cleaned, unless the path
// already starts with the base path's segment(s). The result must be valid
// percent-encoding; it is sent exactly as returned.
utils::Result<std::string> JoinBasePath(const std::string& base_path, const std::string& path);
std::string CleanPath(const std::string& path);

}  // namespace vireth::cloudsdk::common::client
