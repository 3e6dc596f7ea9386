/*
 * Checks that each record renders its exact text with its fields in place. It also checks that an
 * Error built by AsError keeps the record as a typed payload that survives wrapping.
 */
#include "common/customerrors/errors.h"

#include <gtest/gtest.h>

namespace vireth::common::customerrors {
namespace {

TEST(CustomErrorsTest, MessagesFillTheirFieldsInOrder) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Includes an empty request id and a negative size to show that no field is checked or dropped
  // before formatting.
  const Case cases[] = {
      {ReadCompartmentAuthorizationError{"ocid1.compartment.a", "req-1"}.Text(),
       "failed to read the compartment ocid1.compartment.a due to NotAuthorizedOrNotFound "
       "exception, vsk-request-id: req-1"},
      {ReadCompartmentInternalServerError{"ocid1.compartment.a", "req-2"}.Text(),
       "failed to read the compartment ocid1.compartment.a due to Identity Service "
       "InternalServerError, vsk-request-id: req-2"},
      {ReadInstanceAuthorizationError{"ocid1.instance.b", ""}.Text(),
       "failed to read the instance ocid1.instance.b due to NotAuthorizedOrNotFound exception, "
       "vsk-request-id: "},
      {ReadInstanceInternalServerError{"ocid1.instance.b", "req-3"}.Text(),
       "failed to read the instance ocid1.instance.b due to Compute Service InternalServerError, "
       "vsk-request-id: req-3"},
      {UploadSizeExceeded{1048576}.Text(), "upload size exceeded max limit of: 1048576 bytes"},
      {UploadSizeExceeded{-1}.Text(), "upload size exceeded max limit of: -1 bytes"},
      {ConcurrentUploadsExceeded{4}.Text(), "concurrent uploads exceeded max limit of: 4"},
      {UploadAuthzError{"bucket-x", "req-4"}.Text(),
       "NotAuthorizedOrNotFound error when uploading object to bucket: bucket-x with "
       "vsk-request-id: req-4"},
  };
  // Every case is checked even after one fails, because EXPECT does not stop the loop.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(CustomErrorsTest, AsErrorKeepsTheRecordForCallers) {
  // Error::Wrap puts the outer text and ": " in front, while the inner payload stays reachable.
  auto e = utils::Error::Wrap("upload failed", AsError(UploadAuthzError{"b", "r"}));
  EXPECT_EQ(e.Text(),
            "upload failed: NotAuthorizedOrNotFound error when uploading object to bucket: b with "
            "vsk-request-id: r");
  // Find looks the payload up by its type, so asking for a record of another type gives null.
  const auto* p = e.Find<UploadAuthzError>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->BucketName, "b");
  EXPECT_EQ(e.Find<UploadSizeExceeded>(), nullptr);
}

}  // namespace
}  // namespace vireth::common::customerrors
