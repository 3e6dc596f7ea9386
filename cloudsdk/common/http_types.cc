#include "cloudsdk/common/http_types.h"
#include "common/utils/strings.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace vireth::cloudsdk::common {

using utils::Error;
using utils::Result;

namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

using utils::EqualFold;

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (char c : out) {
    if (!IsTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool HasHeaderBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::string Headers::GetOr(std::string_view name, std::string_view fallback) const {
  auto v = Get(name);
  return v ? *v : std::string(fallback);
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const { return Get(name).has_value(); }

void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  entries_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  entries_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const auto& e) { return EqualFold(e.first, name); }),
                 entries_.end());
}

Result<int64_t> BodyStream::Seek(int64_t, int) { return Error("stream cannot seek"); }

Result<size_t> StringBodyStream::Read(char* buffer, size_t n) {
  size_t left = data_.size() - pos_;
  size_t k = std::min(left, n);
  std::memcpy(buffer, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<int64_t> StringBodyStream::Seek(int64_t offset, int whence) {
  int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<int64_t>(pos_);
  if (whence == SEEK_END) base = static_cast<int64_t>(data_.size());
  int64_t target = base + offset;
  if (target < 0) return Error("seek before the start of the body");
  pos_ = std::min(static_cast<size_t>(target), data_.size());
  return static_cast<int64_t>(pos_);
}

Result<std::string> ReadAll(BodyStream& stream) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = stream.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace vireth::cloudsdk::common
