#pragma once

// The registry's and zolt's use of the runtime's typed results (see
// common/restruntime/results.h), and the JSON text their request bodies are
// sent as.

#include <string>
#include <string_view>

#include "cloudsdk/common/binding.h"
#include "common/restruntime/results.h"
#include "common/utils/result.h"

namespace vireth::common::juntra_cp_api {

using restruntime::DecodePayload;
using restruntime::ErrorDecoder;
using restruntime::FindResultError;
using restruntime::kUnexpectedSuccess;
using restruntime::OpSpec;
using restruntime::ReadResult;
using restruntime::ReadResultWith;
using restruntime::ResultError;
using restruntime::StatusName;
using restruntime::SuccessText;

// The JSON text of a request body as these APIs send it: "<", ">" and "&"
// written as they are, not as \u escapes.
utils::Result<std::string> EncodeBody(const cloudsdk::common::RecordDesc& desc, const void* record);
template <typename M>
utils::Result<std::string> EncodeBody(const M& m) {
  return EncodeBody(M::Descriptor(), &m);
}

// True for "localhost", "127.0.0.0/8" and "::1" hosts, with or without a port.
bool IsLoopbackHost(std::string_view host);

}  // namespace vireth::common::juntra_cp_api
