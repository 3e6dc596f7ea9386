#pragma once

// How one data-plane operation is sent and its answer read: the success
// payload as JSON text, or the typed (documented) or Default result as an
// error carrying a ResultError.

#include <string>
#include <vector>

#include "common/restruntime/runtime.h"
#include "common/utils/result.h"

namespace vireth::common::vrk_dp_api {

struct Op {
  std::string id, method, path;
  int success;
  // The documented error answers; every other status is the Default result.
  std::vector<int> errors{400, 401, 404, 429, 500};
};

// The status name of a documented answer ("OK", "NotFound"); null when the
// status has none.
const char* StatusName(int code);

// Reads an answer: the success payload ("{}" for an empty one), the typed or
// Default result as an error, or the API error for an undocumented 2xx
// answer. A success that carries no body (204) is not read.
utils::Result<std::string> ReadAnswer(const Op& op, const restruntime::ClientResponse& r);

}  // namespace vireth::common::vrk_dp_api
