#pragma once

// The one operation every HTTP client of the agent sends through, so that
// callers and tests can stand a fake in for the libcurl client.

#include "common/http/message.h"
#include "common/utils/context.h"
#include "common/utils/result.h"

namespace vireth::common::http {

// Payload of the errors of a failed exchange (no answer was received).
struct TransportError {
  enum class Kind {
    kInvalidRequest,  // refused before sending
    kResolve,
    kConnect,
    kTimeout,
    kSend,
    kReceive,  // reset, closed early, end of stream
    kTls,      // handshake or peer verification failed
    kProxy,
    kCanceled,
    kBody,  // reading the request body failed or the response was too large
    kOther,
  };
  Kind kind;
  int curl_code = 0;
  // Whether the exchange broke on the network once under way: a time-out, or
  // a connection reset or closed during the exchange. A refused connection or
  // an unknown host is not such a failure.
  bool IsNetwork() const {
    return kind == Kind::kTimeout || kind == Kind::kSend || kind == Kind::kReceive;
  }
};

// True when `e` or one of its causes is a network failure (IsNetwork) of the
// HTTP layer.
bool IsNetworkError(const utils::Error& e);

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends `req` and returns the answer, whatever its status. The request's
  // body is consumed; a rewindable one can be sent again after Rewind.
  virtual utils::Result<Response> Do(const utils::Context& ctx, Request& req) = 0;
};

}  // namespace vireth::common::http
