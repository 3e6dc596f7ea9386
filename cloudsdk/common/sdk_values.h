#pragma once

// Value types that generated records hold besides plain scalars: points in
// time and calendar dates with their JSON and header forms, raw JSON values,
// values of polymorphic families, and the per-call request metadata.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/utils/result.h"

namespace vireth::cloudsdk::common {

namespace utils = ::vireth::common::utils;

namespace retry {
struct RetryPolicy;
}

// The SDK's product token and version, as written into vsk-client-info and
// into service errors.
inline constexpr std::string_view kSdkProductToken = "Kelvra-cpp-sdk";
inline constexpr std::string_view kSdkVersion = "1.0.0";
// "<product>/<version>".
std::string SdkClientVersion();

// A point in time together with the zone offset it was written in.
struct SDKTime {
  std::chrono::sys_time<std::chrono::nanoseconds> time{};
  int32_t offset_seconds = 0;

  static SDKTime FromSys(std::chrono::sys_time<std::chrono::nanoseconds> t, int32_t offset = 0) {
    return SDKTime{t, offset};
  }
  bool operator==(const SDKTime& o) const { return time == o.time; }
};

// A calendar date; only year, month and day count.
struct SDKDate {
  int year = 1;
  unsigned month = 1;
  unsigned day = 1;
  bool operator==(const SDKDate&) const = default;
};

// RFC 3339 with the significant fraction digits and Z or +hh:mm.
std::string FormatSDKTime(const SDKTime& t);
// RFC 3339 with an optional fraction of up to nine digits.
utils::Result<SDKTime> ParseSDKTime(std::string_view text);
// "2024-05-01 10:20:30.5 +0000 UTC": the form records show in their text form.
std::string SDKTimeText(const SDKTime& t);
// The header time rule: for the names "date" and "lastmodified" (any case)
// the RFC 3339, RFC 1123, RFC 850 and asctime forms; otherwise RFC 3339 only.
utils::Result<SDKTime> ParseHeaderTime(std::string_view text, std::string_view name);

// "2024-05-01".
std::string FormatSDKDate(const SDKDate& d);
utils::Result<SDKDate> ParseSDKDate(std::string_view text);

// 16 bytes of the system's cryptographic random source as 32 lower-case
// hexadecimal digits; the request ids of the SDK.
utils::Result<std::string> GenerateRandUUID();

// A JSON value kept as its text (free-form and defined-tag values). Empty
// text means absent; "null" is the JSON null.
struct JsonValue {
  std::string text;
  bool operator==(const JsonValue&) const = default;
};

struct RecordDesc;

// One value of a polymorphic family: a variant record, or the family's base
// record kept for a discriminator this build does not know. A kept base also
// holds the JSON it was read from and is written back as that JSON.
class PolyValue {
 public:
  PolyValue() = default;
  PolyValue(const RecordDesc* desc, std::shared_ptr<void> value, std::string raw_json = "")
      : desc_(desc), value_(std::move(value)), raw_json_(std::move(raw_json)) {}
  PolyValue(const PolyValue& other);
  PolyValue& operator=(const PolyValue& other);
  PolyValue(PolyValue&&) noexcept = default;
  PolyValue& operator=(PolyValue&&) noexcept = default;

  // Wraps a copy of a generated record (a variant, or a base built by hand).
  template <typename T>
  static PolyValue Of(T value) {
    return PolyValue(&T::Descriptor(), std::make_shared<T>(std::move(value)));
  }

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const RecordDesc* desc() const { return desc_; }
  const void* get() const { return value_.get(); }
  void* get() { return value_.get(); }
  // Non-empty only for a kept base.
  const std::string& raw_json() const { return raw_json_; }

  // The value as T, or nullptr when it holds another record.
  template <typename T>
  const T* As() const {
    return desc_ == &T::Descriptor() ? static_cast<const T*>(value_.get()) : nullptr;
  }

 private:
  const RecordDesc* desc_ = nullptr;
  std::shared_ptr<void> value_;
  std::string raw_json_;
};

// Held by every request record: a retry policy for this call only.
struct RequestMetadata {
  std::shared_ptr<const retry::RetryPolicy> RetryPolicy;
};

}  // namespace vireth::cloudsdk::common
