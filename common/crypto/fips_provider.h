#pragma once

// Whether OpenSSL's FIPS provider is loaded and active in this process.

namespace vireth::common::crypto {
inline namespace vrkfips_bridge {

bool FipsProviderActive();

}  // namespace vrkfips_bridge
}  // namespace vireth::common::crypto
