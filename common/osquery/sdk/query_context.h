#pragma once

// The query context osqueryd sends with every generate call: per constrained
// column its affinity and the constraints the WHERE clause puts on it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/utils/result.h"

namespace vireth::common::osquery::sdk {

// SQLite's virtual-table constraint codes, as osqueryd passes them.
enum ConstraintOp : int32_t {
  kOpEquals = 2,
  kOpGreaterThan = 4,
  kOpLessThanOrEquals = 8,
  kOpLessThan = 16,
  kOpGreaterThanOrEquals = 32,
  kOpMatch = 64,
  kOpLike = 65,
  kOpGlob = 66,
  kOpRegexp = 67,
  kOpNotEquals = 68,
};

struct Constraint {
  int32_t Operator = 0;
  std::string Expression;

  bool operator==(const Constraint&) const = default;
};

struct ConstraintList {
  // The column's type text ("TEXT", "INTEGER", ...).
  std::string Affinity;
  std::vector<Constraint> Constraints;

  bool operator==(const ConstraintList&) const = default;
};

struct QueryContext {
  // Column name to its constraints; osqueryd lists every column.
  std::map<std::string, ConstraintList> Constraints;
  // Names of the columns the query reads.
  std::vector<std::string> ColsUsed;
  uint64_t ColsUsedBitset = 0;
  bool HasColsUsedBitset = false;
};

// Reads osqueryd's context JSON. Accepts the older forms (an empty text for
// "list", an operator as a text).
utils::Result<QueryContext> ParseQueryContext(std::string_view json);

}  // namespace vireth::common::osquery::sdk
