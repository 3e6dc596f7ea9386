#pragma once

// The length of a generated record in a compact, self-describing binary form:
// a description of the record's type (record and field names and kinds, each
// nested record type once) followed by the values of the present fields,
// each text as a variable-length unsigned length and its bytes, each list
// and map as its element count and its elements, integers as zig-zag
// variable-length numbers, floats as 8 bytes. Only the length is computed;
// it grows with every byte of text in the record, which is what a result's
// size limit is measured against.

#include <cstdint>

#include "cloudsdk/common/descriptor.h"

namespace vireth::common::osquery::logger {

int64_t BinarySize(const cloudsdk::common::RecordDesc& desc, const void* record);

template <typename R>
int64_t BinarySize(const R& record) {
  return BinarySize(R::Descriptor(), &record);
}

}  // namespace vireth::common::osquery::logger
