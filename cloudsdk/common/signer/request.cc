/*
 * Splits a URL into host, path and query as sent, and holds headers and body for the signer.
 * Headers are an ordered list of name/value pairs matched without regard to case. The body is
 * either an in-memory string or a stream, never both, and DrainBody turns a stream into a string
 * the signer can hash.
 */
#include "cloudsdk/common/signer/request.h"
#include "common/utils/strings.h"

#include <strings.h>

namespace vireth::cloudsdk::common::signer {

using vireth::common::utils::Error;
using vireth::common::utils::Result;

namespace {

using vireth::common::utils::EqualFold;

}  // namespace

Result<Request> Request::New(std::string method, std::string_view url) {
  Request r;
  r.method_ = std::move(method);
  std::string_view rest = url;
  // The fragment is cut before any other search, so a '?' or "://" inside it is not seen.
  if (size_t frag = rest.find('#'); frag != std::string_view::npos) rest = rest.substr(0, frag);
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    if (scheme == 0) return Error("invalid URL " + std::string(url) + ": missing scheme");
    rest.remove_prefix(scheme + 3);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    r.url_host_ = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  } else if (!rest.empty() && rest.front() != '/') {
    return Error("invalid URL " + std::string(url) + ": neither absolute nor a path");
  }
  size_t q = rest.find('?');
  r.path_ = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) {
    // has_query_ tells an empty query apart from no query, so "/a?" keeps its trailing "?".
    r.has_query_ = true;
    r.raw_query_ = std::string(rest.substr(q + 1));
  }
  return r;
}

std::string Request::RequestUri() const {
  std::string uri = path_.empty() ? "/" : path_;
  if (has_query_) uri += "?" + raw_query_;
  return uri;
}

void Request::AddHeader(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
}

// Returns the first match in insertion order.
std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

void Request::SetHeader(std::string_view name, std::string value) {
  // Drops every case-insensitive match and appends one pair, so the header moves to the end of the
  // list.
  std::erase_if(headers_, [&](const auto& h) { return EqualFold(h.first, name); });
  headers_.emplace_back(std::string(name), std::move(value));
}

void Request::SetBody(std::string bytes) {
  stream_.reset();
  body_ = std::move(bytes);
}

void Request::SetBodyStream(std::unique_ptr<BodyReader> reader) {
  body_.reset();
  stream_ = std::move(reader);
}

std::optional<std::string_view> Request::BodyBytes() const {
  if (body_) return std::string_view(*body_);
  return std::nullopt;
}

// Reads the stream in 16384-byte chunks, closes it and keeps the bytes as the body; a request with
// no body at all gets an empty in-memory body, so HasBody is true afterwards.
Result<std::string_view> Request::DrainBody() {
  if (stream_) {
    std::string data;
    char buf[16384];
    while (true) {
      auto n = stream_->Read(buf, sizeof(buf));
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      data.append(buf, *n);
    }
    if (auto s = stream_->Close(); !s.ok()) return s.error();
    stream_.reset();
    body_ = std::move(data);
  }
  if (!body_) body_.emplace();
  return std::string_view(*body_);
}

}  // namespace vireth::cloudsdk::common::signer
