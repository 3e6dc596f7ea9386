#pragma once

// Tables for the sub-command tests, built under keys of the agent's own
// tables until those are wired in: each serves "rows" rows of the column
// "value" ("<table>-<n>"), and its validation runs "validation_query" through
// osqueryd, which must answer with at least one row (no query: the
// validation passes at once). A table without "table_name" is named by its
// key.

#include "common/osquery/tableplugins/loader/loader.h"

namespace vireth::internal::cmd {

// The table keys the test tables are built for.
inline constexpr const char* kTestTableKeys[] = {"kelvra_instance_metadata",
                                                 "kelvra_agent_metadata", "kelvra_chkconfig"};

void RegisterTestTables(common::osquery::tableplugins::loader::TableFactory& factory);

}  // namespace vireth::internal::cmd
