#pragma once

// Every function of the crypto bridge is declared inside the inline namespace
// `vrkfips_bridge` (see bridge.h), so the marker below appears in each of their
// mangled symbol names while callers still write vireth::common::crypto::X. The
// start-up self-check counts the static symbols carrying this marker to prove
// that the executable was built with the bridge. Nothing outside the bridge may
// use this word in a name.
//
// This constant sits outside the inline namespace on purpose: its own symbol
// must not carry the marker, so a program that reads it without linking the
// bridge still counts zero.

#include <string_view>

namespace vireth::common::crypto {

inline constexpr std::string_view kBridgeSymbolMarker = "vrkfips_bridge";

}  // namespace vireth::common::crypto
