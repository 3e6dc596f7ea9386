#pragma once

// Service endpoints written out from templates, the short codes of
// availability domains and regions, and the two metadata service addresses
// that the detection publishes to every metadata client of the process.

#include <string>
#include <string_view>

#include "common/build/build.h"
#include "common/utils/result.h"

namespace vireth::common::env {

// Constants of the cloud that endpoint resolution needs.
inline constexpr std::string_view kDevRegionShortId = "kdv";
inline constexpr std::string_view kDevRegionName = "kz-devel-1";
inline constexpr std::string_view kDevPublicRegionName = "kz-sandpoint-1";
inline constexpr std::string_view kCommercialPublicDomain = "kelvra-cloud.example";
inline constexpr std::string_view kTestRealmDomain = "kelvra-test.example";
inline constexpr std::string_view kSecondRegionName = "ka-alder-1";
inline constexpr std::string_view kSecondRegionShortId = "alr";

// True for the development region under either of its names.
bool IsDevRegion(std::string_view region);

// Fills `{region}`, `{domain_name}`, `{suffix}`, `{port}` and `{ad}` of
// `endpoint_template` (every occurrence; other braces stay). `suffix` is the
// build flavour, compared upper-cased. Never fails; the result shape lets the
// environments pass their own failures through.
utils::Result<std::string> ResolveEndpoint(std::string_view region_identifier, std::string_view ad,
                                           std::string_view domain,
                                           std::string_view endpoint_template,
                                           std::string_view suffix = build::agentSuffix);

// "ad<digit>" of the first "-ad-<digit>" in the name (case-sensitive), else
// "ad1".
std::string ADShortCode(std::string_view canonical_ad);

// The short identifier of a region that has one, else the region itself.
std::string ConvertRegionToSubdomain(std::string_view region);

// Base URLs of the overlay metadata service's second endpoint and of the
// substrate metadata service. Written by the detection before any metadata
// client is made; every client reads them at each request. They start as the
// configuration's defaults.
void SetMetadataEndpoints(std::string overlay, std::string substrate);
std::string MetadataOverlayEndpoint();
std::string MetadataSubstrateEndpoint();

}  // namespace vireth::common::env
