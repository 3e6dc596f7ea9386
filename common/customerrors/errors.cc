/*
 * Renders each customer-facing error record as a fixed message, with its fields inserted in
 * declaration order by fmt::format. These texts are what AsError puts into the Error.
 */
#include "common/customerrors/errors.h"

#include <fmt/format.h>

namespace vireth::common::customerrors {

// An empty request id still prints the label, so the message then ends in "vsk-request-id: ".
std::string ReadCompartmentAuthorizationError::Text() const {
  return fmt::format(
      "failed to read the compartment {} due to NotAuthorizedOrNotFound exception, "
      "vsk-request-id: {}",
      compartmentId, vskRequestId);
}

std::string ReadCompartmentInternalServerError::Text() const {
  return fmt::format(
      "failed to read the compartment {} due to Identity Service InternalServerError, "
      "vsk-request-id: {}",
      compartmentId, vskRequestId);
}

std::string ReadInstanceAuthorizationError::Text() const {
  return fmt::format(
      "failed to read the instance {} due to NotAuthorizedOrNotFound exception, "
      "vsk-request-id: {}",
      instanceId, vskRequestId);
}

std::string ReadInstanceInternalServerError::Text() const {
  return fmt::format(
      "failed to read the instance {} due to Compute Service InternalServerError, "
      "vsk-request-id: {}",
      instanceId, vskRequestId);
}

// MaxSize is printed as given, negative values included; for example, -1 gives "max limit of: -1
// bytes".
std::string UploadSizeExceeded::Text() const {
  return fmt::format("upload size exceeded max limit of: {} bytes", MaxSize);
}

std::string ConcurrentUploadsExceeded::Text() const {
  return fmt::format("concurrent uploads exceeded max limit of: {}", MaxUploads);
}

// The bucket name comes first and the request id second, matching the field order.
std::string UploadAuthzError::Text() const {
  return fmt::format(
      "NotAuthorizedOrNotFound error when uploading object to bucket: {} with vsk-request-id: {}",
      BucketName, VskRequestId);
}

}  // namespace vireth::common::customerrors
