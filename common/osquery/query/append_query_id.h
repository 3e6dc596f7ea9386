#pragma once

// Binding a query of the file-collection table to its own query id.
//
// kelvra_file_collection uploads under the credentials of the query whose id
// appears in its "id" constraint, so the id condition the agent inserts must
// be the only thing that decides it: the query text must not be able to add,
// widen or bypass it.

#include <string>
#include <string_view>

#include "common/logging/logger.h"
#include "common/utils/result.h"

namespace vireth::common::osquery::query {

// The table whose queries act under the query's own principal.
inline constexpr std::string_view kFileCollectionTable = "kelvra_file_collection";

// Returns `query` unchanged when it does not name kelvra_file_collection
// (outside string literals and comments, in any letter case). Otherwise the
// query must be one plain SELECT (no CTE, subquery or compound select) with
// exactly one top-level WHERE and no other reference to the "id" column; its
// WHERE expression, which ends before a top-level GROUP BY, HAVING, ORDER BY,
// LIMIT or WINDOW, becomes
//     where id = '<query_id>' and (<expression>)
// with the id as an SQL string literal. A query that does not qualify is
// refused with an error. Logs the rewrite at debug level.
utils::Result<std::string> AppendQueryId(std::string_view query_id, std::string_view query,
                                         const logging::Logger& logger);

}  // namespace vireth::common::osquery::query
