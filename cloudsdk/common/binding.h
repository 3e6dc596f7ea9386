#pragma once

// The one runtime over generated descriptor tables: request binding (path,
// query, headers, header collections, JSON and binary bodies), response
// binding, canonical JSON, enumeration checks and text forms with secrets
// masked. Every generated record reaches these through its Descriptor().

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloudsdk/common/descriptor.h"
#include "cloudsdk/common/http_types.h"
#include "cloudsdk/common/sdk_values.h"
#include "common/utils/result.h"

namespace vireth::cloudsdk::common {

namespace utils = ::vireth::common::utils;

using ExtraHeaders = std::map<std::string, std::string>;

// A value placed into a URL path as one segment: everything but unreserved
// characters and sub-delimiters percent-encoded ("/", "%", "?", "#"
// included), and whole "." / ".." segments escaped.
std::string PathSegmentEscape(std::string_view value);

// "{ Name=value ... }"; secret fields show kSecretMask.
std::string TextForm(const RecordDesc& desc, const void* record);
inline constexpr std::string_view kSecretMask = "<masked>";

// True for names that carry secrets: tokens, private keys, passphrases,
// passwords, secrets, credentials, Authorization (any case, "-" and "_" ignored).
bool IsSecretName(std::string_view name);
// A JSON text with the values of secret-named members replaced by the mask;
// a text that is not JSON is replaced whole.
std::string MaskJsonSecrets(std::string_view json);

// The record's own enumeration fields (list elements included), in order.
utils::Status ValidateEnums(const RecordDesc& desc, const void* record);

// The request-body JSON of a record: absent optional members left out,
// absent mandatory ones written as null, keys in ascending byte order.
utils::Result<std::string> EncodeJson(const RecordDesc& desc, const void* record);
utils::Result<std::string> EncodeJsonValue(const ValueType& type, const void* value);
// Fills a record from JSON: keys matched exactly, else ignoring case;
// unknown keys ignored.
utils::Status DecodeJson(std::string_view json, const RecordDesc& desc, void* record);
utils::Status DecodeJsonValue(std::string_view json, const ValueType& type, void* value);

// The request of a record: default headers, then every field to its
// destination in declaration order, then content length and type, then the
// extra headers. The record's own enumeration check runs first.
utils::Result<HttpRequest> BuildRequest(
    const RecordDesc& desc, const void* record, std::string_view method, std::string_view path,
    const ExtraHeaders& extra_headers,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A request with the default headers only (Content-Length 0, Date,
// vsk-client-info, Accept), for operations without a request record.
HttpRequest BuildDefaultRequest(
    std::string_view method, std::string_view path,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The record's mandatory text parameters with a wire name (path and query),
// in field order, as (wire name, value): what fills a host template.
std::vector<std::pair<std::string, std::string>> MandatoryTextParams(const RecordDesc& desc,
                                                                     const void* record);

// Puts a re-readable binary body into a built request unless its declared
// Content-Length is exactly 0.
void UpdateRequestBinaryBody(HttpRequest& request, std::shared_ptr<BodyStream> body);

// Fills a response record from an answer. `polymorphic` is the form whose
// body is a polymorphic family; it skips the event-stream check.
utils::Status BindResponse(const HttpResponse& response, const RecordDesc& desc, void* record,
                           bool polymorphic = false);

// The results form: the result record for the answer's status (the
// documented one, else Default), filled from the answer.
struct OperationResult {
  const ResultDesc* result = nullptr;
  int status = 0;
  std::shared_ptr<void> record;  // of result->record; null when it has none

  bool IsSuccess() const { return status >= 200 && status < 300; }
  template <typename T>
  const T* As() const {
    return result && result->record == &T::Descriptor() ? static_cast<const T*>(record.get())
                                                        : nullptr;
  }
};
utils::Result<OperationResult> BindResults(const HttpResponse& response,
                                           const OperationDesc& operation);

// Typed front ends for generated records.
template <typename R>
std::string TextForm(const R& r) {
  return TextForm(R::Descriptor(), &r);
}
template <typename R>
utils::Result<std::string> EncodeJson(const R& r) {
  return EncodeJson(R::Descriptor(), &r);
}
template <typename R>
utils::Status DecodeJson(std::string_view json, R& r) {
  return DecodeJson(json, R::Descriptor(), &r);
}
template <typename R>
utils::Status BindResponse(const HttpResponse& response, R& r, bool polymorphic = false) {
  return BindResponse(response, R::Descriptor(), &r, polymorphic);
}

}  // namespace vireth::cloudsdk::common
