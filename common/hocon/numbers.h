#pragma once

// Text to number conversions shared by the parser and the getters. Failures
// read `parsing "<text>": invalid syntax` or `... value out of range`.

#include <cstdint>
#include <string_view>

#include "common/utils/result.h"

namespace vireth::common::hocon::internal {

// Decimal digits only: no sign, no base prefix, no separators.
utils::Result<int64_t> ParseDecimalDigits(std::string_view text);
// An optional "+" or "-" followed by decimal digits, nothing else.
utils::Result<int64_t> ParseSignedInt(std::string_view text);
// Decimal or exponent notation (also hexadecimal with a "p" exponent, "inf"
// and "nan"), with an optional sign; correctly rounded to the type.
utils::Result<double> ParseFloat64(std::string_view text);
utils::Result<float> ParseFloat32(std::string_view text);

}  // namespace vireth::common::hocon::internal
