#pragma once

// The SDK's single dispatch path. A generated operation hands a prepared
// request to Call; the base client completes it (user agent, date, scheme,
// host, base path, explicit Host), lets an interceptor and then the signer
// act on it, sends it through the client's breaker when one is set, dumps it
// to the SDK log with credentials masked, and turns a 4xx or 5xx answer into
// a service error returned beside the answer.
//
// The request and response records are those of the HTTP layer; the
// signer works on them through SignableHttpRequest, and an error answer is
// read into the SDK's ServiceFailure. operation.h joins this to the request
// and response binding of generated records.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloudsdk/common/circuitbreaker/sdk_circuit_breaker.h"
#include "cloudsdk/common/http_types.h"
#include "cloudsdk/common/keys/configuration_provider.h"
#include "cloudsdk/common/retry/retry.h"
#include "cloudsdk/common/sdk_logger.h"
#include "cloudsdk/common/signer/signer.h"
#include "common/http/transport.h"
#include "common/utils/clock.h"
#include "common/utils/context.h"
#include "common/utils/result.h"

namespace vireth::cloudsdk::common::client {

namespace http = vireth::common::http;
namespace utils = vireth::common::utils;

using HTTPRequestDispatcher = http::Transport;

using HTTPRequestSigner = signer::HTTPRequestSigner;

// The signer's view of a request of the HTTP layer.
class SignableHttpRequest final : public signer::SignableRequest {
 public:
  explicit SignableHttpRequest(http::Request& req) : req_(req) {}
  std::string Method() const override { return req_.method; }
  std::string UrlHost() const override;
  std::string HostField() const override { return req_.host; }
  std::string RequestUri() const override;
  std::optional<std::string> Header(std::string_view name) const override {
    return req_.headers.Lookup(name);
  }
  void SetHeader(std::string_view name, std::string value) override {
    req_.headers.Set(std::string(name), std::move(value));
  }
  bool HasBody() const override { return req_.body != nullptr; }
  utils::Result<std::string_view> DrainBody() override;
  // The HTTP layer declares the length of the in-memory body itself.
  void SetContentLength(int64_t) override {}

 private:
  http::Request& req_;
};

using RequestInterceptor = std::function<utils::Status(http::Request&)>;

struct CustomClientConfiguration {
  std::shared_ptr<const retry::RetryPolicy> retry_policy;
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
  std::shared_ptr<SdkLogger> log;  // unset: the process-wide SDK logger
  utils::Clock* clock = &utils::Clock::System();

  void SetCustomClientConfiguration(CustomClientConfiguration c) { configuration = std::move(c); }
  const std::shared_ptr<const retry::RetryPolicy>& RetryPolicy() const {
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

// A client over the default dispatcher signing as `provider`, which must be
// valid; an on-behalf-of token of the provider is added to every request and
// signed.
utils::Result<BaseClient> NewClientWithConfig(
    std::shared_ptr<keys::ConfigurationProvider> provider);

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
    utils::Clock& clock = utils::Clock::System(), std::shared_ptr<SdkLogger> log = nullptr);

// Minutes; KelvraGlobalRefreshIntervalForCustomCerts (when 0 or more), else
// KELVRA_DEFAULT_REFRESH_INTERVAL_FOR_CUSTOM_CERTS, else 30.
int GetCustomCertRefreshInterval(SdkLogger* log = nullptr);
void SetKelvraGlobalRefreshIntervalForCustomCerts(int minutes);

// Overrides every new client's retry policy when set.
void SetGlobalRetry(std::shared_ptr<const retry::RetryPolicy> policy);

// Applies KELVRA_SDK_DEFAULT_CIRCUITBREAKER_ENABLED to a built client.
void ConfigCircuitBreakerFromEnvVar(BaseClient& client);
// Removes every unfilled "{placeholder}" from the client's host.
void SetMissingTemplateParams(BaseClient& client);

// The answer as the SDK's binding and error layer read it; the body is a
// copy of the collected one.
HttpResponse ToHttpResponse(const http::Request& req, const http::Response& resp);
// A 4xx or 5xx answer as a ServiceFailure error.
utils::Error ServiceFailureFromResponse(const http::Request& req, const http::Response& resp,
                                        utils::Clock& clock);
// The long refusal message for a request the breaker did not let through.
utils::Error GetCircuitBreakerError(const http::Request& req, const utils::Error& err,
                                    circuitbreaker::KelvraCircuitBreaker& breaker);

// The path rule: "/" + base path + "/" + path, cleaned, unless the path
// already starts with the base path's segment(s). The result must be valid
// percent-encoding; it is sent exactly as returned.
utils::Result<std::string> JoinBasePath(const std::string& base_path, const std::string& path);
std::string CleanPath(const std::string& path);

}  // namespace vireth::cloudsdk::common::client
