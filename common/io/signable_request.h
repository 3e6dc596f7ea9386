#pragma once

// The signer's view of a request of the HTTP layer, so the round tripper can
// sign what it sends.

#include "cloudsdk/common/signer/request.h"
#include "common/http/message.h"

namespace vireth::common::io {

class SignableHttpRequest final : public cloudsdk::common::signer::SignableRequest {
 public:
  // `request` must outlive the view; its URL must parse.
  explicit SignableHttpRequest(http::Request& request);

  std::string Method() const override { return req_.method; }
  std::string UrlHost() const override { return url_host_; }
  std::string HostField() const override { return req_.host; }
  std::string RequestUri() const override { return uri_; }
  std::optional<std::string> Header(std::string_view name) const override {
    return req_.headers.Lookup(name);
  }
  void SetHeader(std::string_view name, std::string value) override {
    req_.headers.Set(std::string(name), std::move(value));
  }
  bool HasBody() const override { return req_.body != nullptr; }
  utils::Result<std::string_view> DrainBody() override;
  void SetContentLength(int64_t length) override {
    req_.headers.Set("Content-Length", std::to_string(length));
  }

 private:
  http::Request& req_;
  std::string url_host_;
  std::string uri_;
};

}  // namespace vireth::common::io
