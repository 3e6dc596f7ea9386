#pragma once

// Proxy choice from the process environment, read through the Env facade.

#include <optional>
#include <string>

namespace vireth::common::io {

// The proxy for `url` from the environment as it stands now: HTTPS_PROXY for
// https URLs, HTTP_PROXY for http URLs (each also in lower case), none for
// loopback addresses, "localhost" and hosts that NO_PROXY lists ("*", exact
// names, domain suffixes with or without a leading dot, optional ":port").
std::optional<std::string> AlwaysProxyFromEnvironment(const std::string& url);

// Whether NO_PROXY-style `no_proxy` excludes `host` (and `port`).
bool NoProxyExcludes(const std::string& no_proxy, const std::string& host, const std::string& port);

// `url` with any user information replaced by "***", for logs.
std::string RedactUserInfo(const std::string& url);

// A proxy given as "host:port" without a scheme (the form the substrate
// egress proxy is set in) is an http proxy, as proxy variables are commonly
// read; other values are returned unchanged.
std::string NormalizeProxyUrl(const std::string& text);

}  // namespace vireth::common::io
