#pragma once

// Turns OpenSSL's thread-local error queue into an Error value.

#include <string_view>

#include "common/utils/result.h"

namespace vireth::common::crypto {
inline namespace vrkfips_bridge {

// "what: <first queued OpenSSL reason>" (just "what" when the queue is empty).
// Empties the queue so that a later failure does not report this one.
utils::Error OpenSslError(std::string_view what);

// Drops whatever OpenSSL queued during a probe that was allowed to fail.
void ClearOpenSslErrors();

}  // namespace vrkfips_bridge
}  // namespace vireth::common::crypto
