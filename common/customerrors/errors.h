#pragma once

// Failures that the user of a query must be able to read: resources the
// query's credentials may not read, failing cloud services, refused uploads.
// Each record renders its fixed message; AsError() makes an Error that
// carries the record as its payload.

#include <cstdint>
#include <string>

#include "common/utils/result.h"

namespace vireth::common::customerrors {

struct ReadCompartmentAuthorizationError {
  std::string compartmentId;
  std::string vskRequestId;
  std::string Text() const;
};

struct ReadCompartmentInternalServerError {
  std::string compartmentId;
  std::string vskRequestId;
  std::string Text() const;
};

struct ReadInstanceAuthorizationError {
  std::string instanceId;
  std::string vskRequestId;
  std::string Text() const;
};

struct ReadInstanceInternalServerError {
  std::string instanceId;
  std::string vskRequestId;
  std::string Text() const;
};

struct UploadSizeExceeded {
  int64_t MaxSize = 0;
  std::string Text() const;
};

struct ConcurrentUploadsExceeded {
  int MaxUploads = 0;
  std::string Text() const;
};

struct UploadAuthzError {
  std::string BucketName;
  std::string VskRequestId;
  std::string Text() const;
};

template <typename T>
utils::Error AsError(T e) {
  std::string text = e.Text();
  return utils::Error::WithPayload(std::move(text), std::move(e));
}

}  // namespace vireth::common::customerrors
