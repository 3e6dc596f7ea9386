#pragma once

// The two records where the SDK's binding meets an HTTP transport: an abstract
// request (method, path, query, headers, body) and an abstract answer (status,
// headers, body). Nothing here knows a wire library, so the binding and the
// transport can be built and tested apart.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/utils/result.h"

namespace vireth::cloudsdk::common {

namespace utils = ::vireth::common::utils;

// "content-type" -> "Content-Type": first letter and each letter after a
// hyphen upper case, the rest lower case. Names holding characters outside
// the token set are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// True when the text holds CR, LF or NUL; such header names and values are
// refused because they would split or end the header block.
bool HasHeaderBreak(std::string_view text);

// Header fields in arrival order; keys are kept canonical, look-ups ignore case.
class Headers {
 public:
  // The first value, or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
  std::string GetOr(std::string_view name, std::string_view fallback = "") const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the name.
  void Set(std::string_view name, std::string value);
  // Adds a further value.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A readable byte stream: a binary request body or a streamed answer body.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Up to n bytes; 0 at the end of the stream.
  virtual utils::Result<size_t> Read(char* buffer, size_t n) = 0;
  virtual bool CanSeek() const { return false; }
  // whence as lseek(2): SEEK_SET, SEEK_CUR, SEEK_END. Returns the new offset.
  virtual utils::Result<int64_t> Seek(int64_t offset, int whence);
  // Bytes left to read when known without reading (memory, files).
  virtual std::optional<int64_t> Remaining() const { return std::nullopt; }
  virtual void Close() {}
};

// A seekable stream over bytes held in memory.
class StringBodyStream : public BodyStream {
 public:
  explicit StringBodyStream(std::string data) : data_(std::move(data)) {}
  utils::Result<size_t> Read(char* buffer, size_t n) override;
  bool CanSeek() const override { return true; }
  utils::Result<int64_t> Seek(int64_t offset, int whence) override;
  std::optional<int64_t> Remaining() const override {
    return static_cast<int64_t>(data_.size() - pos_);
  }
  bool closed() const { return closed_; }
  void Close() override { closed_ = true; }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// Reads what is left of a stream.
utils::Result<std::string> ReadAll(BodyStream& stream);

struct HttpRequest {
  std::string method;
  // The path as sent: values already percent-encoded.
  std::string path;
  // The encoded query string, without "?".
  std::string query;
  Headers headers;
  // Absent: no body (also the empty body of a declared length 0).
  std::shared_ptr<BodyStream> body;
  // -1 while undeclared.
  int64_t content_length = -1;
  // The body bytes when they can be produced again for a resend (JSON bodies).
  std::optional<std::string> replayable_body;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  // Absent when the answer has no body.
  std::shared_ptr<BodyStream> body;
  // Method and full URL of the request that produced the answer.
  std::string request_method;
  std::string request_url;
};

}  // namespace vireth::cloudsdk::common
