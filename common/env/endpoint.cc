/*
 * Fills endpoint templates from the region, availability domain, domain and build suffix, and maps
 * availability domain names and regions to short codes. It also holds the two metadata service
 * base URLs in one process-wide record behind a mutex. ResolveEndpoint replaces the placeholders
 * in a fixed order: region, domain, suffix, port, then ad. A value inserted by an earlier step can
 * therefore be changed by a later step.
 */
#include "common/env/endpoint.h"

#include <cctype>
#include <map>
#include <mutex>

#include "common/config/service_sections.h"

namespace vireth::common::env {

namespace {

// Searching resumes after the inserted value, so a value that contains the placeholder itself is
// not replaced again and cannot loop.
void ReplaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
  size_t pos = 0;
  while ((pos = text.find(placeholder, pos)) != std::string::npos) {
    text.replace(pos, placeholder.size(), value);
    pos += value.size();
  }
}

// Built on first use and never freed, so it stays valid even during static destruction.
// std::less<> lets lookups take a string_view without copying it.
const std::map<std::string, std::string, std::less<>>& RegionSubdomain() {
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {std::string(kDevRegionName), std::string(kDevRegionShortId)},
      {std::string(kSecondRegionName), std::string(kSecondRegionShortId)},
  };
  return *table;
}

struct MetadataEndpoints {
  std::mutex mu;  // guards both texts
  std::string overlay{config::DefaultMetadataOverlayEndpoint};
  std::string substrate{config::DefaultMetadataSubstrateEndpoint};
};

MetadataEndpoints& Endpoints() {
  static auto* e = new MetadataEndpoints();
  return *e;
}

}  // namespace

bool IsDevRegion(std::string_view region) {
  return region == kDevRegionShortId || region == kDevRegionName;
}

utils::Result<std::string> ResolveEndpoint(std::string_view region_identifier, std::string_view ad,
                                           std::string_view domain,
                                           std::string_view endpoint_template,
                                           std::string_view suffix) {
  std::string out(endpoint_template);
  const bool dev = IsDevRegion(region_identifier);
  const std::string upper = build::UpperSuffix(suffix);
  if (out.find("{region}") != std::string::npos) {
    ReplaceAll(out, "{region}", dev ? kDevPublicRegionName : region_identifier);
  }
  if (out.find("{domain_name}") != std::string::npos) {
    // The development region always uses the commercial public domain. Otherwise only a PROD build
    // keeps the given domain, and every other flavour uses the test realm's domain.
    std::string_view d = dev               ? kCommercialPublicDomain
                         : upper == "PROD" ? domain
                                           : kTestRealmDomain;
    ReplaceAll(out, "{domain_name}", d);
  }
  if (out.find("{suffix}") != std::string::npos) {
    std::string s;
    if (dev) {
      s = "-" + std::string(kDevRegionShortId);
    } else if (upper == "PROD") {
      s = "";
    } else if (upper == "STABLE" || upper == "UNSTABLE") {
      s = "-";
      for (char c : upper) s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      s = "-unstable";
    }
    ReplaceAll(out, "{suffix}", s);
  }
  if (out.find("{port}") != std::string::npos) ReplaceAll(out, "{port}", "443");
  if (out.find("{ad}") != std::string::npos) ReplaceAll(out, "{ad}", ad);
  return out;
}

std::string ADShortCode(std::string_view canonical_ad) {
  // The bound i + 5 leaves room for the digit after "-ad-". Only one digit is read, so "x-ad-23"
  // gives "ad2".
  for (size_t i = 0; i + 5 <= canonical_ad.size(); ++i) {
    if (canonical_ad.substr(i, 4) == "-ad-" &&
        std::isdigit(static_cast<unsigned char>(canonical_ad[i + 4]))) {
      return std::string("ad") + canonical_ad[i + 4];
    }
  }
  return "ad1";
}

std::string ConvertRegionToSubdomain(std::string_view region) {
  const auto& table = RegionSubdomain();
  auto it = table.find(region);
  return it == table.end() ? std::string(region) : it->second;
}

void SetMetadataEndpoints(std::string overlay, std::string substrate) {
  auto& e = Endpoints();
  std::lock_guard<std::mutex> lock(e.mu);
  e.overlay = std::move(overlay);
  e.substrate = std::move(substrate);
}

std::string MetadataOverlayEndpoint() {
  auto& e = Endpoints();
  std::lock_guard<std::mutex> lock(e.mu);
  return e.overlay;
}

std::string MetadataSubstrateEndpoint() {
  auto& e = Endpoints();
  std::lock_guard<std::mutex> lock(e.mu);
  return e.substrate;
}

}  // namespace vireth::common::env
