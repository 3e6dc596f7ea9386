#pragma once

// The error of an answer whose status the round tripper does not take as a
// success. It keeps the request method, the HTTP status and the service's own
// "status", "code" and "message" from the JSON error body, and leaves the
// answer's body readable for the caller.

#include <cstdint>
#include <string>

#include "common/http/message.h"
#include "common/utils/result.h"

namespace vireth::common::io::ioerror {

struct RoundTripError {
  std::string Operation;  // the request's HTTP method
  int64_t StatusCode = 0;
  std::string Status;  // the body's "status" member, not the status line
  std::string Code;
  std::string Message;

  // "<Operation> <StatusCode> <Status> <Code> : <Message>".
  std::string Error() const;
};

// Reads the error members from the answer's body. The body stays in the
// response untouched, so the caller reads the same bytes. `has_body` is false
// when the body was not kept (the caller streamed it away).
RoundTripError NewRoundTripError(std::string operation, const http::Response& response,
                                 bool has_body = true);

// The error value carrying `e` as its payload, with e.Error() as its text.
utils::Error MakeError(RoundTripError e);

// The round-trip error in `e` or its causes; null when there is none.
const RoundTripError* AsRoundTripError(const utils::Error& e);

}  // namespace vireth::common::io::ioerror
