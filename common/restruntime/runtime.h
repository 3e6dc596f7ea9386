#pragma once

// The small REST runtime under the agent's generated REST clients: host, base
// path and schemes; scheme choice; URL building with one-segment escaping of
// path values and name-ordered queries; header, query and body writers;
// media-type consumers; the API error of an unexpected answer; and the
// validation failure list.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/message.h"
#include "common/http/transport.h"
#include "common/utils/context.h"
#include "common/utils/result.h"

namespace vireth::common::restruntime {

inline constexpr std::chrono::seconds kDefaultTimeout{30};
inline constexpr std::string_view kJsonMime = "application/json";

// Percent-encodes `value` as one path segment: everything outside the
// unreserved set and the sub-delimiters is escaped, "/" "%" "?" "#" among it,
// and the whole segments "." and ".." are escaped too.
std::string EscapePathSegment(std::string_view value);
// Percent-encodes a query name or value ("+" for nothing; spaces as %20).
std::string EscapeQuery(std::string_view value);

// "https" when the list used holds it, else its first entry; the configured
// list when not empty, else the operation's; "http" when both are empty.
std::string ChooseScheme(const std::vector<std::string>& configured,
                         const std::vector<std::string>& operation);

// What a request writer fills.
class ClientRequest {
 public:
  // Refuses names and values holding CR, LF or NUL.
  utils::Status SetHeaderParam(const std::string& name, const std::string& value);
  // Queries are written in name order.
  void SetQueryParam(const std::string& name, const std::string& value);
  void SetPathParam(const std::string& name, const std::string& value);
  // A JSON text; sent with "Content-Type: application/json" and a final
  // newline.
  void SetBodyParam(std::string json);
  void SetTimeout(std::chrono::nanoseconds t) { timeout_ = t; }

  const http::Headers& headers() const { return headers_; }
  const std::map<std::string, std::string>& query() const { return query_; }
  const std::optional<std::string>& body() const { return body_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }
  // The path pattern with its "{name}" parameters substituted and escaped.
  utils::Result<std::string> ExpandPath(std::string_view pattern) const;

 private:
  http::Headers headers_;
  std::map<std::string, std::string> query_;
  std::map<std::string, std::string> path_;
  std::optional<std::string> body_;
  std::chrono::nanoseconds timeout_{kDefaultTimeout};
};

// An answer as the readers see it; the body is already read.
struct ClientResponse {
  int code = 0;
  http::Headers headers;
  std::string body;
  // The media type of "Content-Type" without parameters, lower case;
  // "application/json" when the header is absent.
  std::string MediaType() const;
};

using RequestWriter = std::function<utils::Status(ClientRequest&)>;

// One submission.
struct Operation {
  std::string id;
  std::string method;
  std::string path_pattern;
  std::vector<std::string> produces{std::string(kJsonMime)};
  std::vector<std::string> consumes{std::string(kJsonMime)};
  std::vector<std::string> schemes{"http", "https"};
  RequestWriter writer;
  // When set, the call lives until it ends and the writer's timeout is not
  // applied.
  const utils::Context* context = nullptr;
  // Replaces the runtime's transport for this call.
  http::Transport* http_client = nullptr;
};

// Payload of the error for an answer that fits no result of the operation.
struct ApiError {
  std::string operation;
  int code = 0;
};
utils::Error MakeApiError(std::string operation, int code);
// The API error payload of `e` or one of its causes.
const ApiError* FindApiError(const utils::Error& e);

struct RuntimeConfig {
  std::string host = "127.0.0.1";
  std::string base_path = "/";
  std::vector<std::string> schemes;
};

// Host, base path and schemes as a generated client is configured.
struct TransportConfig {
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;

  TransportConfig& WithHost(std::string h) {
    Host = std::move(h);
    return *this;
  }
  TransportConfig& WithBasePath(std::string p) {
    BasePath = std::move(p);
    return *this;
  }
  TransportConfig& WithSchemes(std::vector<std::string> s) {
    Schemes = std::move(s);
    return *this;
  }
  RuntimeConfig ToRuntimeConfig() const { return RuntimeConfig{Host, BasePath, Schemes}; }
};

class Runtime {
 public:
  Runtime(RuntimeConfig config, http::Transport* transport);
  // Builds the request, sends it and reads the whole answer.
  utils::Result<ClientResponse> Submit(const Operation& op) const;
  // Builds the request only (what Submit sends).
  utils::Result<http::Request> BuildRequest(const Operation& op) const;
  void SetTransport(http::Transport* t) { transport_ = t; }
  const RuntimeConfig& config() const { return config_; }

 private:
  RuntimeConfig config_;
  http::Transport* transport_;
};

// Decodes a JSON answer with `decode`, after checking that the answer's media
// type is JSON. An empty body is no error and leaves the target untouched.
utils::Status ConsumeJson(const ClientResponse& resp,
                          const std::function<utils::Status(std::string_view)>& decode);

// One failed validation rule of a request or model.
struct ValidationFailure {
  std::string name;  // the dotted field path, as "items.0.name"
  std::string in;    // "body", "query", "header", "path"
  std::string message;
  int code = 422;
};
// The composite failure of several rules: code 422, text "validation failure
// list:" followed by one line per failure.
struct CompositeValidation {
  std::vector<ValidationFailure> failures;
  int code = 422;
};
utils::Error MakeValidationError(std::vector<ValidationFailure> failures);
const CompositeValidation* FindValidationError(const utils::Error& e);

}  // namespace vireth::common::restruntime
