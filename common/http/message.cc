/*
 * Implements the message helpers: an ordered header list whose name lookups ignore case, a header
 * validator, the in-memory body reader and ReadAll, a strict URL splitter, and wire-style dumps of
 * request and response heads. DumpRequestHead relies on ParseUrl to derive the target and the
 * default Host, and masks the values of listed headers.
 */
#include "common/http/message.h"
#include "common/utils/strings.h"

#include <algorithm>
#include <cstring>

namespace vireth::common::http {

namespace {
// Lowers ASCII letters only, independent of locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Allows printable ASCII except space and the listed separators, so colons, blanks, control bytes,
// DEL and any byte of 0x80 or above are refused in names.
bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  // The earlier test rules out 0, which matters because strchr would match the string's terminator
  // for 0.
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool IsMasked(std::string_view name, const std::vector<std::string>& masked) {
  return std::any_of(masked.begin(), masked.end(),
                     [&](const std::string& m) { return EqualsIgnoreCase(m, name); });
}
}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) { return utils::EqualFold(a, b); }

utils::Status ValidateHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return utils::Error("http: empty header name");
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return utils::Error("http: invalid header name " + std::string(name));
  }
  // Only CR, LF and NUL are refused in values; tabs and other bytes pass.
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return utils::Error("http: invalid value of header " + std::string(name) + ": CR, LF or NUL");
    }
  }
  return utils::Ok();
}

void Headers::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Removes every entry whose name matches regardless of case, then appends, so the new value
  // moves to the end of the list.
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return EqualsIgnoreCase(e.first, name); }),
                 entries_.end());
}

std::optional<std::string> Headers::Lookup(std::string_view name) const {
  for (const auto& e : entries_) {
    // Returns the first match in insertion order; later duplicates are visible only through
    // Values.
    if (EqualsIgnoreCase(e.first, name)) return e.second;
  }
  return std::nullopt;
}

std::string Headers::Get(std::string_view name) const { return Lookup(name).value_or(""); }

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (EqualsIgnoreCase(e.first, name)) out.push_back(e.second);
  }
  return out;
}

utils::Result<size_t> StringBody::Read(char* buf, size_t n) {
  // pos_ never passes the size, so k is 0 once the data is used up, which Body readers take as the
  // end.
  const size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

utils::Result<std::string> ReadAll(Body& body) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    // A read error drops everything read so far and returns only the error.
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

utils::Result<UrlParts> ParseUrl(std::string_view url) {
  for (unsigned char c : url) {
    // Bytes up to space, and DEL, are refused anywhere in the URL, so spaces must arrive
    // percent-encoded; bytes of 0x80 or above pass.
    if (c <= 0x20 || c == 0x7f) return utils::Error("http: invalid character in URL");
  }
  UrlParts p;
  const size_t colon = url.find("://");
  // A colon at 0 means an empty scheme, as in "://host".
  if (colon == std::string_view::npos || colon == 0) {
    return utils::Error("http: URL without scheme: " + std::string(url));
  }
  for (char c : url.substr(0, colon)) p.scheme += Lower(c);
  std::string_view rest = url.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  p.authority = std::string(rest.substr(0, end));
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (p.authority.empty()) return utils::Error("http: URL without host: " + std::string(url));
  if (p.authority.find('@') != std::string::npos) {
    return utils::Error("http: user information in URL is not allowed");
  }
  std::string_view auth = p.authority;
  // "[::1]:443" gives host "::1" and port "443"; only ':' may follow the closing bracket.
  if (auth.front() == '[') {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return utils::Error("http: bad IPv6 host in URL");
    p.host = std::string(auth.substr(1, close - 1));
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return utils::Error("http: bad port in URL");
      p.port = std::string(after.substr(1));
    }
  } else {
    // Splits on the last colon: "h:8080" gives host "h" and port "8080"; "h" has no colon, so
    // substr keeps the whole of it and the port stays empty.
    const size_t c = auth.rfind(':');
    p.host = std::string(auth.substr(0, c));
    if (c != std::string_view::npos) p.port = std::string(auth.substr(c + 1));
  }
  // Checks digits only: an empty port, as in "h:", passes, and no range is enforced.
  for (char c : p.port) {
    if (c < '0' || c > '9') return utils::Error("http: bad port in URL");
  }
  // The fragment is cut off before the query split, so "/p?a#b" gives path "/p" and query "a".
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  const size_t q = rest.find('?');
  p.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) p.query = std::string(rest.substr(q + 1));
  return p;
}

std::string DumpRequestHead(const Request& req, const std::vector<std::string>& masked) {
  std::string target = "/";
  std::string host = req.host;
  // If the URL does not parse, the dump still shows target "/" and req.host, which may be empty.
  if (auto u = ParseUrl(req.url); u.ok()) {
    target = u->path.empty() ? "/" : u->path;
    if (!u->query.empty()) target += "?" + u->query;
    if (host.empty()) host = u->authority;
  }
  std::string out = req.method + " " + target + " HTTP/1.1\r\n";
  out += "Host: " + host + "\r\n";
  for (const auto& [k, v] : req.headers.entries()) {
    // Skipped because the Host line is always written first, from req.host or the URL's authority.
    if (EqualsIgnoreCase(k, "Host")) continue;
    out += k + ": " + (IsMasked(k, masked) ? std::string("***") : v) + "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string DumpResponseHead(const Response& resp, const std::vector<std::string>& masked) {
  // An empty protocol prints as HTTP/1.1, and an empty reason is left off the status line.
  std::string out = (resp.protocol.empty() ? std::string("HTTP/1.1") : resp.protocol) + " " +
                    std::to_string(resp.status);
  if (!resp.reason.empty()) out += " " + resp.reason;
  out += "\r\n";
  for (const auto& [k, v] : resp.headers.entries()) {
    out += k + ": " + (IsMasked(k, masked) ? std::string("***") : v) + "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace vireth::common::http
