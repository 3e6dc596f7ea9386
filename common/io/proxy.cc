/*
 * Chooses an HTTP proxy for a URL from the environment variables as they are at call time, and
 * interprets NO_PROXY lists. AlwaysProxyFromEnvironment parses the URL, reads the proxy variable
 * for its scheme, skips loopback hosts, and fills in the scheme's default port. It then consults
 * NoProxyExcludes before normalising the proxy text. Separate helpers give a bare host:port proxy
 * an http scheme and hide user information in URLs written to logs.
 */
#include "common/io/proxy.h"

#include <arpa/inet.h>

#include <algorithm>

#include "common/http/message.h"
#include "common/utils/env.h"

namespace vireth::common::io {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The upper-case name wins; the lower-case one is read only when the upper-case one is unset or
// empty.
std::string EnvEither(const char* upper, const char* lower) {
  std::string v = utils::Env::Get(upper);
  if (v.empty()) v = utils::Env::Get(lower);
  return v;
}

bool IsLoopback(const std::string& host) {
  if (Lower(host) == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

bool NoProxyExcludes(const std::string& no_proxy, const std::string& host,
                     const std::string& port) {
  const std::string h = Lower(host);
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    // Each comma-separated entry is trimmed of spaces and tabs and lowered. Empty entries, such as
    // those from ",,", are skipped.
    std::string entry = Lower(Trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string entry_port;
    // "host:port" (an IPv6 entry is written in brackets to carry a port).
    const size_t colon = entry.rfind(':');
    // Only an entry with exactly one colon is split as host:port, so a bare IPv6 address such as
    // ::1 stays whole.
    if (colon != std::string::npos && entry.find(':') == colon) {
      entry_port = entry.substr(colon + 1);
      entry.resize(colon);
    } else if (entry.front() == '[') {
      const size_t close = entry.find(']');
      if (close != std::string::npos) {
        if (close + 1 < entry.size() && entry[close + 1] == ':')
          entry_port = entry.substr(close + 2);
        entry = entry.substr(1, close - 1);
      }
    }
    // An entry with a port matches only that port. The caller always passes a port, explicit or
    // the scheme's default.
    if (!entry_port.empty() && entry_port != port) continue;
    // A leading "*" is dropped, so "*.svc.example" behaves like ".svc.example".
    if (!entry.empty() && entry.front() == '*') entry.erase(0, 1);
    // A dotted entry matches the bare domain and any subdomain: ".svc.example" matches both
    // "svc.example" and "x.svc.example".
    if (!entry.empty() && entry.front() == '.') {
      const std::string bare = entry.substr(1);
      if (h == bare || (h.size() > entry.size() &&
                        h.compare(h.size() - entry.size(), entry.size(), entry) == 0)) {
        return true;
      }
      continue;
    }
    if (h == entry) return true;
    // A plain entry matches itself and its subdomains only at a label boundary: "internal.example"
    // matches "a.internal.example" but not "notinternal.example".
    if (h.size() > entry.size() + 1 &&
        h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
        h[h.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::optional<std::string> AlwaysProxyFromEnvironment(const std::string& url) {
  auto u = http::ParseUrl(url);
  if (!u.ok()) return std::nullopt;
  const std::string proxy = u->scheme == "https" ? EnvEither("HTTPS_PROXY", "https_proxy")
                                                 : EnvEither("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return std::nullopt;
  // Loopback hosts bypass the proxy whatever NO_PROXY says.
  if (IsLoopback(u->host)) return std::nullopt;
  std::string port = u->port;
  if (port.empty()) port = u->scheme == "https" ? "443" : "80";
  if (NoProxyExcludes(EnvEither("NO_PROXY", "no_proxy"), u->host, port)) return std::nullopt;
  return NormalizeProxyUrl(proxy);
}

std::string NormalizeProxyUrl(const std::string& text) {
  // Text that already has a scheme, and empty text, pass through unchanged.
  if (text.empty() || text.find("://") != std::string::npos) return text;
  return "http://" + text;
}

std::string RedactUserInfo(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  const size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + "***" + url.substr(at);
}

}  // namespace vireth::common::io
