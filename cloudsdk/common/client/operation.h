#pragma once

// How a generated operation runs: the request record becomes an HttpRequest
// (binding), the base client signs and sends it over the HTTP layer, and the
// answer is bound into the response record or read into a ServiceFailure.
// The whole exchange runs under the operation's retry policy.

#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cloudsdk/common/binding.h"
#include "cloudsdk/common/client/base_client.h"
#include "cloudsdk/common/descriptor.h"
#include "cloudsdk/common/errors.h"
#include "cloudsdk/common/retry/retry.h"

namespace vireth::cloudsdk::common::client {

// A request of the SDK binding as the HTTP layer sends it: the path and
// query relative to the client's host, the body re-readable when the binding
// kept its bytes.
http::Request ToTransportRequest(HttpRequest request);

// Closes an answer's body unless it is an event stream left to its reader.
void CloseBodyIfValid(const HttpResponse* response);

// What the generated code of a service knows of itself: its name and the
// prefix of its operations' API reference links.
struct ServiceInfo {
  std::string_view name;
  std::string_view reference_base;
};
// The API reference address of an operation; empty when it has none.
std::string OperationReferenceAddress(const ServiceInfo& service, const OperationDesc& op);

// One send of a bound request: the raw answer (absent when nothing came
// back), its SDK form and the error, a service failure already completed
// with the operation's service, name and reference link.
struct SentRequest {
  std::optional<http::Response> raw;
  std::shared_ptr<HttpResponse> response;
  std::optional<utils::Error> error;
};
SentRequest SendBoundRequest(const BaseClient& client, const utils::Context& ctx,
                             const ServiceInfo& service, const OperationDesc& op,
                             HttpRequest request);

// The policy an operation runs under: the request's own, else the client's,
// else the operation's default.
std::shared_ptr<const retry::RetryPolicy> OperationRetryPolicy(
    const BaseClient& client, const OperationDesc& op,
    const std::shared_ptr<const retry::RetryPolicy>& from_request);

// A seekable binary body as the retry loop moves it back for each attempt.
class BodyStreamRetryable final : public retry::RetryableBody {
 public:
  explicit BodyStreamRetryable(std::shared_ptr<BodyStream> body) : body_(std::move(body)) {}
  bool Seekable() const override { return body_ != nullptr && body_->CanSeek(); }
  utils::Result<int64_t> Position() override { return body_->Seek(0, SEEK_CUR); }
  utils::Status SeekTo(int64_t pos) override;
  void Close() override { body_->Close(); }

 private:
  std::shared_ptr<BodyStream> body_;
};

// The response record and the raw answer, as the retry loop sees an attempt.
template <typename Resp>
struct OperationAttempt : retry::KelvraResponse {
  Resp record;
  std::optional<http::Response> raw;
  const http::Response* HTTPResponse() const override { return raw ? &*raw : nullptr; }
};

template <typename Resp>
struct OperationOutcome {
  Resp response;
  std::optional<utils::Error> error;
};

// Runs the operation `op` of `service` with the request record
// `request`: fills an empty retry token, picks the policy, and under Retry
// builds, sends and binds each attempt. A failure leaves the response record
// with the raw answer and the request id of its "vsk-request-id" header.
template <typename Req, typename Resp>
OperationOutcome<Resp> InvokeOperation(const BaseClient& client, const utils::Context& ctx,
                                       const ServiceInfo& service, const OperationDesc& op,
                                       Req request) {
  if constexpr (requires { request.VskRetryToken; }) {
    if (!op.retry_token_field.empty() && !request.VskRetryToken) {
      request.VskRetryToken = retry::RetryToken();
    }
  }
  auto policy = OperationRetryPolicy(client, op, request.RequestMetadata.RetryPolicy);

  struct RecordRequest : retry::KelvraRetryableRequest {
    std::optional<BodyStreamRetryable> body;
    bool binary = false;
    std::pair<retry::RetryableBody*, bool> BinaryRequestBody() override {
      return {body ? &*body : nullptr, binary};
    }
  } retryable;
  auto [binary_body, binary] = request.BinaryRequestBody();
  retryable.binary = binary;
  if (binary_body) retryable.body.emplace(binary_body);

  retry::KelvraOperation attempt = [&](const utils::Context& actx, retry::KelvraRetryableRequest&,
                                       retry::RetryableBody*,
                                       const http::Headers& extra) -> retry::OperationResult {
    std::map<std::string, std::string> extra_headers;
    for (const auto& [k, v] : extra.entries()) extra_headers[k] = v;
    auto built = request.HTTPRequest(op.method, op.path, extra_headers);
    if (!built.ok()) return retry::OperationResult{nullptr, built.error()};
    SentRequest sent = SendBoundRequest(client, actx, service, op, std::move(*built));
    auto out = std::make_shared<OperationAttempt<Resp>>();
    out->raw = std::move(sent.raw);
    if (!sent.error && sent.response) {
      if (auto st = BindResponse(*sent.response, out->record, op.polymorphic_body); !st.ok()) {
        sent.error = st.error();
      }
    }
    if (!op.keep_body) CloseBodyIfValid(sent.response.get());
    out->record.RawResponse = sent.response;
    return retry::OperationResult{out, sent.error};
  };

  retry::OperationResult r = retry::Retry(ctx, retryable, attempt, *policy);
  OperationOutcome<Resp> outcome;
  if (auto* a = dynamic_cast<OperationAttempt<Resp>*>(r.response.get())) {
    outcome.response = std::move(a->record);
  }
  outcome.error = std::move(r.error);
  if (outcome.error && outcome.response.RawResponse) {
    if constexpr (requires { outcome.response.VskRequestId; }) {
      if (auto id = outcome.response.RawResponse->headers.Get("vsk-request-id")) {
        outcome.response.VskRequestId = *id;
      }
    }
  }
  return outcome;
}

}  // namespace vireth::cloudsdk::common::client
