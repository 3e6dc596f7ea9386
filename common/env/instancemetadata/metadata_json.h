#pragma once

// The JSON forms of the overlay and substrate instance metadata. Decoding
// checks no field's presence: absent keys leave fields empty, unknown keys
// are ignored and keys match without regard to letter case (an exact match
// first); only malformed JSON or a value of the wrong kind fails.

#include <string>
#include <string_view>

#include "common/env/instancemetadata/overlay.h"
#include "common/env/instancemetadata/substrate.h"
#include "common/utils/result.h"

namespace vireth::common::env::instancemetadata {

utils::Result<overlay::InstanceMetadata> DecodeOverlayMetadata(std::string_view json);
// "timeCreated" must be RFC 3339 text.
utils::Result<substrate::InstanceMetadata> DecodeSubstrateMetadata(std::string_view json);

// The records as JSON objects under their service keys, for log fields.
std::string OverlayMetadataJson(const overlay::InstanceMetadata& m);
std::string SubstrateMetadataJson(const substrate::InstanceMetadata& m);

}  // namespace vireth::common::env::instancemetadata
