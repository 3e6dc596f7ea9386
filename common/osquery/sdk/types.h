#pragma once

// The values that cross the osquery extension API, kept free of Thrift so that
// plugins and their callers do not include generated code.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vireth::common::osquery::sdk {

// One row: column name to text.
using Row = std::map<std::string, std::string>;
using Rows = std::vector<Row>;

// A plugin request: osqueryd's key-value map ("action", "context", ...).
using PluginRequest = std::map<std::string, std::string>;

// Status codes osqueryd understands.
inline constexpr int32_t kExtSuccess = 0;
inline constexpr int32_t kExtFailed = 1;
inline constexpr int32_t kExtFatal = 2;

struct ExtensionStatus {
  int32_t code = 0;
  std::string message;
  int64_t uuid = 0;
};

struct ExtensionResponse {
  ExtensionStatus status;
  Rows response;
};

// The four registries the agent serves.
inline constexpr const char* kRegistryTable = "table";
inline constexpr const char* kRegistryConfig = "config";
inline constexpr const char* kRegistryLogger = "logger";
inline constexpr const char* kRegistryDistributed = "distributed";

// A column of a table: name, type text ("TEXT", "INTEGER", "BIGINT",
// "UNSIGNED BIGINT", "DOUBLE", "BLOB") and option bits.
struct ColumnDefinition {
  std::string name;
  std::string type;
  uint32_t options = 0;

  bool operator==(const ColumnDefinition&) const = default;
};

inline constexpr const char* kColumnText = "TEXT";
inline constexpr const char* kColumnInteger = "INTEGER";
inline constexpr const char* kColumnBigInt = "BIGINT";
inline constexpr const char* kColumnUnsignedBigInt = "UNSIGNED BIGINT";
inline constexpr const char* kColumnDouble = "DOUBLE";
inline constexpr const char* kColumnBlob = "BLOB";

// Column option bits.
inline constexpr uint32_t kColumnIndex = 1;
inline constexpr uint32_t kColumnRequired = 2;
inline constexpr uint32_t kColumnAdditional = 4;
inline constexpr uint32_t kColumnOptimized = 8;
inline constexpr uint32_t kColumnHidden = 16;

}  // namespace vireth::common::osquery::sdk
