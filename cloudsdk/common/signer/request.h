#pragma once

// The view of an HTTP request that the signer works on, so that the SDK's HTTP
// layer and the agent's round tripper can both be signed without the signer
// depending on either. `Request` is a plain implementation of it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/utils/result.h"

namespace vireth::cloudsdk::common::signer {

class SignableRequest {
 public:
  virtual ~SignableRequest() = default;

  // As given by the caller, e.g. "GET"; not case-folded.
  virtual std::string Method() const = 0;
  // Host and port as written in the URL; empty when the URL has none.
  virtual std::string UrlHost() const = 0;
  // The request's own host field (an explicit Host); used when UrlHost is empty.
  virtual std::string HostField() const = 0;
  // The escaped path exactly as sent ("/" when empty), then "?" and the raw
  // query when the URL has a query.
  virtual std::string RequestUri() const = 0;
  // The first value of a header, names compared case-insensitively.
  virtual std::optional<std::string> Header(std::string_view name) const = 0;
  // Replaces every value of a header (case-insensitive name) with `value`.
  virtual void SetHeader(std::string_view name, std::string value) = 0;

  virtual bool HasBody() const = 0;
  // Reads the whole body into memory, closes the original stream and leaves the
  // request with an in-memory copy that reads from the start. The view stays
  // valid until the body is changed. On a read or close failure the request
  // keeps the stream it had.
  virtual vireth::common::utils::Result<std::string_view> DrainBody() = 0;
  virtual void SetContentLength(int64_t length) = 0;
};

// A streamed body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to `n` bytes; 0 at the end.
  virtual vireth::common::utils::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual vireth::common::utils::Status Close() = 0;
};

class Request final : public SignableRequest {
 public:
  // `url` is absolute ("https://host:port/path?query") or in origin form
  // ("/path?query", with the host given by SetHost). The path is kept exactly
  // as written: it must already be escaped. A fragment is dropped.
  static vireth::common::utils::Result<Request> New(std::string method, std::string_view url);

  void SetHost(std::string host) { host_field_ = std::move(host); }
  void AddHeader(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }

  void SetBody(std::string bytes);
  void SetBodyStream(std::unique_ptr<BodyReader> reader);
  // The in-memory body, if the body is held in memory.
  std::optional<std::string_view> BodyBytes() const;
  std::optional<int64_t> ContentLength() const { return content_length_; }

  std::string Method() const override { return method_; }
  std::string UrlHost() const override { return url_host_; }
  std::string HostField() const override { return host_field_; }
  std::string RequestUri() const override;
  std::optional<std::string> Header(std::string_view name) const override;
  void SetHeader(std::string_view name, std::string value) override;
  bool HasBody() const override { return body_.has_value() || stream_ != nullptr; }
  vireth::common::utils::Result<std::string_view> DrainBody() override;
  void SetContentLength(int64_t length) override { content_length_ = length; }

 private:
  std::string method_;
  std::string url_host_;
  std::string host_field_;
  std::string path_;
  bool has_query_ = false;
  std::string raw_query_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<std::string> body_;
  std::unique_ptr<BodyReader> stream_;
  std::optional<int64_t> content_length_;
};

}  // namespace vireth::cloudsdk::common::signer
