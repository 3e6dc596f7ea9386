/*
 * Copies the extension status and response records field by field between the generated Thrift
 * types and the SDK's plain structs, so callers outside the SDK only handle SDK values.
 */
#pragma once

// Conversions between the generated Thrift records and the SDK's own. Only
// the SDK's sources include this header.

#include "common/osquery/sdk/types.h"
#include "common/osquery/thrift/osquery_types.h"

namespace vireth::common::osquery::sdk {

inline ExtensionStatus FromThrift(const ::vireth::common::osquery::thrift::ExtensionStatus& s) {
  return ExtensionStatus{s.code, s.message, s.uuid};
}

inline ExtensionResponse FromThrift(const ::vireth::common::osquery::thrift::ExtensionResponse& r) {
  return ExtensionResponse{FromThrift(r.status), r.response};
}

// Each field goes through the generated __set_ setter, and the response nests its converted status
// the same way.
inline ::vireth::common::osquery::thrift::ExtensionStatus ToThrift(const ExtensionStatus& s) {
  ::vireth::common::osquery::thrift::ExtensionStatus out;
  out.__set_code(s.code);
  out.__set_message(s.message);
  out.__set_uuid(s.uuid);
  return out;
}

inline ::vireth::common::osquery::thrift::ExtensionResponse ToThrift(const ExtensionResponse& r) {
  ::vireth::common::osquery::thrift::ExtensionResponse out;
  out.__set_status(ToThrift(r.status));
  out.__set_response(r.response);
  return out;
}

}  // namespace vireth::common::osquery::sdk
