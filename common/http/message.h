#pragma once

// Requests and responses of the one HTTP layer every client sends through.
// Headers keep their order and compare names without regard to case; bodies
// are either rewindable (held in memory, re-sent on a retry or a reused
// connection that died) or streaming (read once).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/utils/result.h"

namespace vireth::common::http {

// A header name or value holding CR, LF or NUL (or a name that is empty or
// holds a colon, blank or control character) is refused.
utils::Status ValidateHeader(std::string_view name, std::string_view value);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Appends a value, keeping earlier ones of the same name.
  void Add(std::string name, std::string value);
  // Replaces every value of `name` with this one.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  // The first value, or empty when absent.
  std::string Get(std::string_view name) const;
  std::optional<std::string> Lookup(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Lookup(name).has_value(); }

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

// The body of a request. Read returns 0 at the end.
class Body {
 public:
  virtual ~Body() = default;
  virtual utils::Result<size_t> Read(char* buf, size_t n) = 0;
  // The declared length; empty when unknown (sent chunked).
  virtual std::optional<int64_t> Length() const = 0;
  // Whether Rewind can start the body again.
  virtual bool Rewindable() const { return false; }
  virtual utils::Status Rewind() { return utils::Error("http: body cannot be rewound"); }
};

// A body held in memory; rewindable.
class StringBody : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  utils::Result<size_t> Read(char* buf, size_t n) override;
  std::optional<int64_t> Length() const override { return static_cast<int64_t>(data_.size()); }
  bool Rewindable() const override { return true; }
  utils::Status Rewind() override {
    pos_ = 0;
    return utils::Ok();
  }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A body produced by a reader function, read once; its length may be unknown.
class StreamBody : public Body {
 public:
  using Reader = std::function<utils::Result<size_t>(char* buf, size_t n)>;
  StreamBody(Reader reader, std::optional<int64_t> length)
      : reader_(std::move(reader)), length_(length) {}
  utils::Result<size_t> Read(char* buf, size_t n) override { return reader_(buf, n); }
  std::optional<int64_t> Length() const override { return length_; }

 private:
  Reader reader_;
  std::optional<int64_t> length_;
};

// Reads a body to its end.
utils::Result<std::string> ReadAll(Body& body);

struct Request {
  std::string method = "GET";
  // scheme://authority/path?query. The path is sent exactly as written (no
  // dot-segment removal, no re-encoding), so a signed path is the sent path.
  std::string url;
  // The Host header; empty: the URL's authority.
  std::string host;
  Headers headers;
  std::shared_ptr<Body> body;  // absent: no body
  // Per-attempt limit for the whole exchange; zero: the client's default.
  // The context's deadline, when sooner, wins.
  std::chrono::nanoseconds timeout{0};
  // When set, the response body is handed over in pieces as it arrives
  // instead of being collected; returning false aborts the transfer.
  std::function<bool(std::string_view chunk)> on_body;
};

struct Response {
  int status = 0;
  std::string reason;    // "OK" of "HTTP/1.1 200 OK"
  std::string protocol;  // "HTTP/1.1"
  Headers headers;
  std::string body;  // empty when the request streamed it through on_body
};

// Parts of a URL, as the dispatcher and the dumps need them. Only
// scheme://authority[path][?query][#fragment] forms are accepted.
struct UrlParts {
  std::string scheme;     // lower case
  std::string authority;  // host[:port], userinfo refused
  std::string host;       // without brackets for IPv6
  std::string port;       // may be empty
  std::string path;       // "" or starting with "/"
  std::string query;      // without "?"
};
utils::Result<UrlParts> ParseUrl(std::string_view url);

// The request and response as they appear on the wire, for debug dumps.
// Header values whose name is in `masked` are replaced with "***".
std::string DumpRequestHead(const Request& req, const std::vector<std::string>& masked);
std::string DumpResponseHead(const Response& resp, const std::vector<std::string>& masked);

}  // namespace vireth::common::http
