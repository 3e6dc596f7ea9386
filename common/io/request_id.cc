/*
 * Builds the values of the request id header sent by the round tripper. FromRequest reads the
 * incoming header and keeps the caller's first part. It also keeps the second part when exactly
 * two were given, cuts each kept part to 32 bytes, and generates fresh random parts for the rest.
 * NewIdPart renders a version 4 UUID from two 64-bit random draws.
 */
#include "common/io/request_id.h"

#include <cstdint>

#include "common/utils/rng.h"

namespace vireth::common::io {

namespace {

constexpr size_t kMaxPart = 32;

std::string Cut(std::string_view s) { return std::string(s.substr(0, kMaxPart)); }

}  // namespace

std::string NewIdPart() {
  uint64_t hi = utils::DefaultRng().Next();
  uint64_t lo = utils::DefaultRng().Next();
  // Forces the version nibble, which lands at hex digit 12 of the output, to 4.
  hi = (hi & ~(uint64_t{0xf} << 12)) | (uint64_t{4} << 12);    // version 4
  // Sets the top two bits of lo to binary 10, so hex digit 16 is 8, 9, A or B.
  lo = (lo & ~(uint64_t{0x3} << 62)) | (uint64_t{0x2} << 62);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(32, '0');
  // Nibble i of each half goes i places from the right end of that half, so the digits read most
  // significant first, with no dashes.
  for (int i = 0; i < 16; ++i) {
    out[15 - i] = kHex[(hi >> (4 * i)) & 0xf];
    out[31 - i] = kHex[(lo >> (4 * i)) & 0xf];
  }
  return out;
}

std::string RequestID::String() const {
  if (!CustomerRequestID.empty() && !CallStackID.empty()) {
    return CustomerRequestID + "/" + CallStackID + "/" + IndividualRequestID;
  }
  return IndividualRequestID;
}

RequestID FromRequest(const http::Request& request) {
  std::string text;
  bool exact = false;
  for (const auto& [k, v] : request.headers.entries()) {
    // An exact-case match wins over Get's case-insensitive lookup when both spellings are stored.
    if (k == kRequestIdHeader) {
      text = v;
      exact = true;
      break;
    }
  }
  if (!exact) text = request.headers.Get(kRequestIdHeader);

  RequestID id;
  id.IndividualRequestID = NewIdPart();
  // Without a header only the individual part is set, so String() yields that one part.
  if (text.empty()) return id;
  std::vector<std::string_view> pieces;
  std::string_view rest = text;
  for (;;) {
    const size_t slash = rest.find('/');
    pieces.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  id.CustomerRequestID = Cut(pieces[0]);
  // Only exactly two pieces keep the second one. One piece, or three or more, get a new call-stack
  // part, which is how a retried three-part id keeps only its first part.
  if (pieces.size() == 2) {
    id.CallStackID = Cut(pieces[1]);
  } else {
    id.CallStackID = NewIdPart();
  }
  return id;
}

}  // namespace vireth::common::io
