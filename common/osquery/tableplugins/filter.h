#pragma once

// The table-side pre-filter of rows against osqueryd's constraints. osqueryd's
// SQLite checks every returned row again, so the filter only saves work: it
// must never drop a row that SQLite would keep. It therefore follows SQLite's
// own semantics (LIKE folds ASCII case, GLOB classes negate with "^", numbers
// compare by value as the column converts them) and lets a row through where
// it cannot tell.

#include <string>
#include <string_view>
#include <utility>

#include "common/osquery/tableplugins/plugin.h"
#include "common/utils/result.h"

namespace vireth::common::osquery::tableplugins {

// Whether `record` may belong in the answer for `list`, the constraints on
// `column`. A column absent from the row reads as the empty text.
bool FilterRecord(const TableRecord& record, const ConstraintList& list, const std::string& column);
// The same for one value already taken from the row.
bool FilterValue(std::string_view value, const ConstraintList& list);

// SQL LIKE as SQLite evaluates it: "%" any run, "_" one character, ASCII
// letters match either case, everything else literally.
bool LikeOperator(std::string_view text, std::string_view pattern);
// GLOB as SQLite evaluates it: "*", "?", "[...]" classes with ranges and "^"
// negation; case-sensitive; an unterminated class matches nothing.
bool GlobOperator(std::string_view text, std::string_view pattern);

// Both texts as 64-bit floating-point numbers (decimal and exponent forms,
// infinity and not-a-number spellings); the first failure is the error.
utils::Result<std::pair<double, double>> ConvertStringToFloat(std::string_view a,
                                                              std::string_view b);

}  // namespace vireth::common::osquery::tableplugins
