/*
 * Table tests for template filling, availability domain short codes, region subdomains and the
 * shared metadata endpoints.
 */
#include "common/env/endpoint.h"

#include <gtest/gtest.h>

namespace vireth::common::env {
namespace {

// Each case gives the region, ad, domain, template and suffix, and the exact string expected. The
// cases cover PROD against other flavours, the development region overriding region, domain and
// suffix, and templates left untouched.
TEST(ResolveEndpointTest, Table) {
  struct Case {
    std::string region, ad, domain, tmpl, suffix, want;
  } cases[] = {
      {"ka-alder-1", "", "kelvra-cloud.example", "https://vrkdp.{region}.{domain_name}:{port}",
       "PROD", "https://vrkdp.ka-alder-1.kelvra-cloud.example:443"},
      // Not a production build: the test realm's domain replaces the given one.
      {"ka-alder-1", "", "kelvra-cloud.example", "https://vrkdp.{region}.{domain_name}:{port}",
       "STABLE", "https://vrkdp.ka-alder-1.kelvra-test.example:443"},
      // The suffix is compared upper-cased and replaced at every place.
      {"ka-alder-1", "", "d.example", "a{suffix}.{suffix}", "prod", "a."},
      {"ka-alder-1", "", "d.example", "a{suffix}.{suffix}", "STABLE", "a-stable.-stable"},
      {"ka-alder-1", "", "d.example", "a{suffix}", "unstable", "a-unstable"},
      {"ka-alder-1", "", "d.example", "a{suffix}", "DEV", "a-unstable"},
      {"ka-alder-1", "", "d.example", "a{suffix}", "", "a-unstable"},
      // The development region, under either name, in any build.
      {"kdv", "", "d.example", "{region}.{domain_name}{suffix}", "PROD",
       "kz-sandpoint-1.kelvra-cloud.example-kdv"},
      {"kz-devel-1", "", "d.example", "{region}.{domain_name}{suffix}", "STABLE",
       "kz-sandpoint-1.kelvra-cloud.example-kdv"},
      // Region comparison is exact.
      {"KDV", "", "d.example", "{region}", "PROD", "KDV"},
      {"r", "kIXf:KA-ALDER-1-AD-2", "d", "x.{ad}.{ad}", "PROD",
       "x.kIXf:KA-ALDER-1-AD-2.kIXf:KA-ALDER-1-AD-2"},
      // Unknown braces and templates without placeholders stay as they are.
      {"r", "ad1", "d", "https://{service}.{region}", "PROD", "https://{service}.r"},
      {"r", "ad1", "d", "https://plain.example", "PROD", "https://plain.example"},
      {"r", "ad1", "d", "", "PROD", ""},
  };
  // ResolveEndpoint never fails for these inputs, so ok() is asserted before the value is
  // compared.
  for (const auto& c : cases) {
    auto got = ResolveEndpoint(c.region, c.ad, c.domain, c.tmpl, c.suffix);
    ASSERT_TRUE(got.ok());
    // A failing case reports its template, suffix and region, so the table row can be found.
    EXPECT_EQ(*got, c.want) << c.tmpl << " / " << c.suffix << " / " << c.region;
  }
}

// The cases show that the match is case-sensitive, that only one digit is read and that the first
// match wins. A bare "-ad-" with no digit falls back to "ad1".
TEST(ADShortCodeTest, Table) {
  struct Case {
    std::string ad, want;
  } cases[] = {
      {"kIXf:KA-ALDER-1-ad-3", "ad3"},
      {"kIXf:KA-ALDER-1-AD-3", "ad1"},
      {"x-ad-23", "ad2"},
      {"", "ad1"},
      {"-ad-", "ad1"},
      {"a-ad-x-ad-4", "ad4"},
      {"-ad-7-ad-2", "ad7"},
      {"phx-ad-9", "ad9"},
  };
  for (const auto& c : cases) EXPECT_EQ(ADShortCode(c.ad), c.want) << c.ad;
}

// Lookup is exact, so an upper-cased known region passes through unchanged.
TEST(ConvertRegionToSubdomainTest, OnlyRegionsWithAShortIdentifierChange) {
  EXPECT_EQ(ConvertRegionToSubdomain("kz-devel-1"), "kdv");
  EXPECT_EQ(ConvertRegionToSubdomain("ka-alder-1"), "alr");
  EXPECT_EQ(ConvertRegionToSubdomain("kb-birch-1"), "kb-birch-1");
  EXPECT_EQ(ConvertRegionToSubdomain("KA-ALDER-1"), "KA-ALDER-1");
}

// The first check works only if nothing earlier in the test process called SetMetadataEndpoints.
// The values set here persist for every later test.
TEST(MetadataEndpointsTest, StartAsTheConfigurationDefaultsAndAreReplaced) {
  // The expected value is the configuration default that the record starts with.
  EXPECT_EQ(MetadataOverlayEndpoint(), "http://127.0.0.1:8001/vsk/v2");
  SetMetadataEndpoints("http://127.0.0.1:1/a", "http://127.0.0.1:2/b");
  EXPECT_EQ(MetadataOverlayEndpoint(), "http://127.0.0.1:1/a");
  EXPECT_EQ(MetadataSubstrateEndpoint(), "http://127.0.0.1:2/b");
}

}  // namespace
}  // namespace vireth::common::env
