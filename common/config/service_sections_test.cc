/*
 * Tests the service-section getters against FakeDocument trees. It covers quote stripping and
 * metadata defaults in the auth section, and that an auth error comes back alongside the record.
 * It also covers which ClientType values yield a record, the zero-to-default rule for scheduled
 * queries, and that monitoring-query fields stay text.
 */
#include "common/config/service_sections.h"

#include <gtest/gtest.h>

#include "common/config/fake_document.h"

namespace vireth::common::config {
namespace {

using namespace std::chrono_literals;

// The endpoint is wrapped in literal quotes so the test can check that GetAuthConfig strips them.
// The three token paths only need to be non-empty to pass validation.
FakeDocument AuthDoc() {
  FakeDocument d;
  d.Set("authConfig.rpVersion", std::string("1.1"))
      .Set("authConfig.rpTokenEndpoint", std::string("\"https://auth.{region}.{domain_name}\""))
      .Set("authConfig.rpTokenPath", std::string("/t"))
      .Set("authConfig.rpSessionTokenPath", std::string("/s"))
      .Set("authConfig.queryRpTokenPath", std::string("/q"));
  return d;
}

TEST(ServiceSectionsTest, AuthDefaultsAndQuotes) {
  FakeDocument d = AuthDoc();
  auto r = GetAuthConfig(d);
  // r.error is only dereferenced for the failure message, which is built only when the assertion
  // fails.
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(r.config.RpTokenEndpoint, "https://auth.{region}.{domain_name}");
  EXPECT_EQ(r.config.MetadataOverlayEndpoint, "http://127.0.0.1:8001/vsk/v2");
  EXPECT_EQ(r.config.MetadataSubstrateEndpoint, DefaultMetadataSubstrateEndpoint);
  EXPECT_TRUE(r.config.MetadataSubstrateEndpoint.starts_with("http://"));
  EXPECT_TRUE(r.config.MetadataSubstrateEndpoint.ends_with("/vsk/se20170311"));
  EXPECT_FALSE(r.config.IsQueryAuthEnabled);

  d.Set("authConfig.metadataOverlayEndpoint", std::string("\"\"http://10.0.0.1/vsk/v2\""))
      .Set("authConfig.isQueryAuthEnabled", true);
  r = GetAuthConfig(d);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.config.MetadataOverlayEndpoint, "http://10.0.0.1/vsk/v2");
  EXPECT_TRUE(r.config.IsQueryAuthEnabled);

  // The record comes back with its error.
  d.Set("authConfig.rpVersion", std::string("2.2"));
  // Version "2.2" fails validation, yet the returned record still carries the value that was read.
  r = GetAuthConfig(d);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.config.RpVersion, "2.2");
}

TEST(ServiceSectionsTest, ClientSectionsByType) {
  FakeDocument d;
  d.Set("vrkClient.endpoint", std::string("\"https://vrk-dp.{region}.{domain_name}\""))
      .Set("vrkClient.schemes", std::vector<std::string>{"https"})
      .Set("vrkClient.basepath", std::string("/20230505"))
      .Set("vrkClient.overrides.compartmentId", std::string("ocid.c"))
      .Set("zoltClient.endpoint", std::string("zolt.{region}"));
  auto dp = GetVrkDpClientConfig(d, ClientType::VrkDpClient);
  ASSERT_TRUE(dp.ok() && dp->has_value());
  EXPECT_EQ((*dp)->Endpoint, "https://vrk-dp.{region}.{domain_name}");
  EXPECT_EQ((*dp)->Schemes, std::vector<std::string>{"https"});
  EXPECT_EQ((*dp)->Basepath, "/20230505");
  EXPECT_EQ((*dp)->Overrides.CompartmentId, "ocid.c");
  auto zolt = GetVrkDpClientConfig(d, ClientType::ZoltClient);
  ASSERT_TRUE(zolt.ok() && zolt->has_value());
  EXPECT_EQ((*zolt)->Endpoint, "zolt.{region}");
  // JuntraAgentClient maps to a known section that this document never sets. That gives a present
  // record with empty fields, not an empty optional.
  auto absent = GetVrkDpClientConfig(d, ClientType::JuntraAgentClient);
  ASSERT_TRUE(absent.ok() && absent->has_value());
  EXPECT_TRUE((*absent)->Endpoint.empty() && (*absent)->Schemes.empty());
  // The value 5 is outside the enum, so SectionOf finds no section and the result is ok but holds
  // no record.
  auto unknown = GetVrkDpClientConfig(d, static_cast<ClientType>(5));
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown->has_value());
}

TEST(ServiceSectionsTest, ScheduledQueryDefaults) {
  FakeDocument d;
  // sq1 sets interval to 0 and omits sizeLimit, so both take defaults: 900 and 1000000. sq2's
  // explicit values are kept.
  d.Set("scheduledQueries.sq1.interval", int64_t{0})
      .Set("scheduledQueries.sq2.interval", int64_t{60})
      .Set("scheduledQueries.sq2.sizeLimit", int64_t{2048});
  auto r = GetScheduledQueryConfig(d);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->at("sq1").Interval, 900);
  EXPECT_EQ(r->at("sq1").SizeLimit, 1000000);
  EXPECT_EQ(r->at("sq2").Interval, 60);
  EXPECT_EQ(r->at("sq2").SizeLimit, 2048);
}

// Interval and snapshot stay as the strings "300" and "true", and an unset field such as removed
// reads as an empty string.
TEST(ServiceSectionsTest, MonitoringQueriesKeepTextForms) {
  FakeDocument d;
  d.Set("monitoringQueries.procs.query", std::string("select * from processes"))
      .Set("monitoringQueries.procs.interval", std::string("300"))
      .Set("monitoringQueries.procs.snapshot", std::string("true"))
      .Set("monitoringQueries.procs.platform", std::string("linux"));
  auto r = GetQueryConfig(d);
  ASSERT_TRUE(r.ok());
  const QueryConfig& q = r->at("procs");
  EXPECT_EQ(q.Interval, "300");
  EXPECT_EQ(q.Snapshot, "true");
  EXPECT_EQ(q.Platform, "linux");
  EXPECT_EQ(q.Removed, "");
}

}  // namespace
}  // namespace vireth::common::config
