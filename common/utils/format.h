#pragma once

// The system's visible texts: durations, quoting, float forms and time forms.
// Every component formats these through here so the texts stay identical.

#include <chrono>
#include <string>
#include <string_view>

#include "common/utils/result.h"

namespace vireth::common::utils {

// "0s", "7ns", "1.5µs", "100ms", "1.5s", "5m0s", "1h30m0s", "-2m30.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Decimal numbers with units ns, us, µs, μs, ms, s, m, h, an optional sign,
// "0" alone; "1h30m", "1.5s", "-200ms". Errors read like
// `time: invalid duration "x"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// A double-quoted text with Go-style escapes (%q).
std::string Quote(std::string_view text);

// Shortest round-trip exponent form: 1.5e+00, 5e-01, 1e+02, 0e+00.
std::string FormatFloatE(double v);
// Shortest %g / %v form: 100, 0.5, 1e+06, 1.234567e+06, 1e-05.
std::string FormatFloatG(double v);

enum class TimeZone { kLocal, kUtc };

// 2026-01-02T15:04:05+01:00, or ...Z in UTC.
std::string FormatRFC3339(std::chrono::system_clock::time_point t,
                          TimeZone zone = TimeZone::kLocal);
// As FormatRFC3339 with the fraction of the second, trailing zeros dropped.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t,
                              TimeZone zone = TimeZone::kLocal);
// Accepts both of the above forms (any offset, "Z" or "z").
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

// Mon, 02 Jan 2006 15:04:05 GMT
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);

}  // namespace vireth::common::utils
