/*
 * Adapts an HTTP request for the signer: the constructor splits the URL once into its authority
 * and request URI, and DrainBody hands the signer the body's bytes while leaving the request with
 * a body that can still be sent.
 */
#include "common/io/signable_request.h"

namespace vireth::common::io {

SignableHttpRequest::SignableHttpRequest(http::Request& request) : req_(request) {
  auto url = http::ParseUrl(request.url);
  if (url.ok()) {
    url_host_ = url->authority;
    uri_ = url->path.empty() ? "/" : url->path;
    // The "?" is copied whenever the raw URL contains one, so a URL ending in "?" keeps it in the
    // signed URI.
    if (request.url.find('?') != std::string::npos) uri_ += "?" + url->query;
  }
}

utils::Result<std::string_view> SignableHttpRequest::DrainBody() {
  if (req_.body == nullptr) return std::string_view();
  if (auto* s = dynamic_cast<http::StringBody*>(req_.body.get())) {
    if (auto st = s->Rewind(); !st.ok()) return st.error();
    return std::string_view(s->data());
  }
  auto all = http::ReadAll(*req_.body);
  if (!all.ok()) return all.error();
  auto copy = std::make_shared<http::StringBody>(std::move(*all));
  // The original body has now been read through, so the request sends this in-memory copy instead.
  req_.body = copy;
  return std::string_view(copy->data());
}

}  // namespace vireth::common::io
