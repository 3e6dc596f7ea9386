/*
 * Turns a bound SDK request into a transport request, sends it through the base client, and
 * returns the raw answer, its SDK form and any error together. Service errors are completed with
 * the service name, operation name and the operation's reference address before they are returned.
 * OperationRetryPolicy decides which retry policy an operation runs under, and BodyStreamRetryable
 * rewinds a seekable body between attempts.
 */
#include "cloudsdk/common/client/operation.h"

#include <fmt/format.h>

#include <cctype>

namespace vireth::cloudsdk::common::client {

using utils::Error;

http::Request ToTransportRequest(HttpRequest request) {
  http::Request out;
  out.method = std::move(request.method);
  // An empty path is sent as "/", and a non-empty query is appended after "?". For example, path
  // "/a" with query "x=1" becomes "/a?x=1".
  out.url = request.path.empty() ? "/" : request.path;
  if (!request.query.empty()) out.url += "?" + request.query;
  for (const auto& [k, v] : request.headers.Entries()) out.headers.Add(k, v);
  // A negative content_length means the length is unknown, so the stream body gets no length.
  const std::optional<int64_t> length =
      request.content_length >= 0 ? std::optional<int64_t>(request.content_length) : std::nullopt;
  // Kept bytes take precedence over a stream. A StringBody can be sent again on each attempt,
  // while the stream can only be read once.
  if (request.replayable_body) {
    out.body = std::make_shared<http::StringBody>(std::move(*request.replayable_body));
  } else if (request.body) {
    std::shared_ptr<BodyStream> body = std::move(request.body);
    // The lambda holds its own shared_ptr, so the stream stays alive for as long as the transport
    // body can still read from it.
    out.body = std::make_shared<http::StreamBody>(
        [body](char* buf, size_t n) { return body->Read(buf, n); }, length);
  }
  return out;
}

std::string OperationReferenceAddress(const ServiceInfo& service, const OperationDesc& op) {
  // An operation without a reference gets an empty address, not a link with an empty last segment.
  if (op.reference.empty()) return "";
  return fmt::format("https://docs.kelvra.cloud/iaas/api/#/en/{}/{}", service.reference_base,
                     op.reference);
}

void CloseBodyIfValid(const HttpResponse* response) {
  if (response == nullptr || response->body == nullptr) return;
  // The header is lowercased and compared as a whole. An event-stream body stays open because its
  // reader consumes it after the call returns.
  std::string type = response->headers.GetOr("content-type");
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (type == "text/event-stream") return;
  response->body->Close();
}

SentRequest SendBoundRequest(const BaseClient& client, const utils::Context& ctx,
                             const ServiceInfo& service, const OperationDesc& op,
                             HttpRequest request) {
  http::Request req = ToTransportRequest(std::move(request));
  CallResult r = client.Call(ctx, req);
  SentRequest out;
  // A response and an error can both be set. The raw answer is moved only after ToHttpResponse has
  // read it.
  if (r.response) {
    out.response = std::make_shared<HttpResponse>(ToHttpResponse(req, *r.response));
    out.raw = std::move(r.response);
  }
  // Only errors are post-processed; a successful call returns its error field empty.
  if (r.error) {
    out.error = PostProcessServiceError(*r.error, service.name, op.name,
                                        OperationReferenceAddress(service, op));
  }
  return out;
}

std::shared_ptr<const retry::RetryPolicy> OperationRetryPolicy(
    const BaseClient& client, const OperationDesc& op,
    const std::shared_ptr<const retry::RetryPolicy>& from_request) {
  // The request's own policy wins, then the client's configured policy. A fresh policy is made
  // only when neither is set.
  if (from_request) return from_request;
  if (client.configuration.retry_policy) return client.configuration.retry_policy;
  return std::make_shared<const retry::RetryPolicy>(
      op.retry == RetryDefault::kNone ? retry::NoRetryPolicy() : retry::DefaultRetryPolicy());
}

utils::Status BodyStreamRetryable::SeekTo(int64_t pos) {
  // SEEK_SET makes pos an absolute offset. On success the resulting position is discarded and only
  // success is reported.
  auto r = body_->Seek(pos, SEEK_SET);
  if (!r.ok()) return r.error();
  return utils::Ok();
}

}  // namespace vireth::cloudsdk::common::client
