#pragma once

// The "vsk-request-id" of the round tripper's requests: up to three parts
// joined by "/", the caller's own id, a call-stack part and a part made for
// each attempt, so that a retried request keeps what the caller gave and the
// service can tell the attempts apart.

#include <string>

#include "common/http/message.h"

namespace vireth::common::io {

inline constexpr const char* kRequestIdHeader = "vsk-request-id";

struct RequestID {
  std::string CustomerRequestID;
  std::string CallStackID;
  std::string IndividualRequestID;

  // The three parts joined by "/" when the first two are set; otherwise the
  // individual part alone.
  std::string String() const;
};

// Parses the request's "vsk-request-id" (the value stored under exactly that
// name first, else under any capitalisation) and generates the parts it
// lacks.
RequestID FromRequest(const http::Request& request);

// A random (version 4) UUID as 32 upper-case hexadecimal digits.
std::string NewIdPart();

}  // namespace vireth::common::io
