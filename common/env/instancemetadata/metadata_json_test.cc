#include "common/env/instancemetadata/metadata_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vireth::common::env::instancemetadata {
namespace {

TEST(MetadataJsonTest, OverlayKeysMatchWithoutCaseAndUnknownOnesAreIgnored) {
  auto m = DecodeOverlayMetadata(R"({
    "ID": "upper", "id": "exact", "HOSTNAME": "h", "unknown": [1, 2],
    "metadata": {"HostClass": "HC"}, "tenantId": null,
    "agentConfig": {"monitoringDisabled": true, "pluginsConfig": [{"name": "p", "desiredState": "ENABLED"}]},
    "freeformTags": {"team": "sec"}
  })");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->Id, "exact");  // the exact key wins
  EXPECT_EQ(m->HostName, "h");
  ASSERT_TRUE(m->Metadata);
  EXPECT_EQ(m->Metadata->Hostclass, "HC");
  EXPECT_EQ(m->TenantId, "");
  EXPECT_FALSE(m->RegionInfo);
  ASSERT_TRUE(m->AgentConfig);
  EXPECT_TRUE(m->AgentConfig->MonitoringDisabled);
  ASSERT_EQ(m->AgentConfig->PluginsConfig.size(), 1u);
  EXPECT_EQ(m->AgentConfig->PluginsConfig[0].DesiredState, "ENABLED");
  EXPECT_EQ(m->FreeformTags.at("team"), "sec");
}

TEST(MetadataJsonTest, MalformedOrWrongKindsFail) {
  for (const char* text : {"", "{", "[]", "\"x\"", R"({"id": 5})", R"({"metadata": "x"})",
                           R"({"agentConfig": {"monitoringDisabled": "yes"}})",
                           R"({"freeformTags": {"a": 1}})", R"({"regionInfo": {"realmKey": 1}})"}) {
    EXPECT_FALSE(DecodeOverlayMetadata(text).ok()) << text;
  }
  EXPECT_TRUE(DecodeOverlayMetadata("null").ok());
  EXPECT_TRUE(DecodeOverlayMetadata("{}").ok());
}

TEST(MetadataJsonTest, SubstrateTimeCreatedIsRfc3339) {
  auto m = DecodeSubstrateMetadata(
      R"({"id": "h", "timeCreated": "2026-01-02T03:04:05Z", "metadata": {"pkiHostKey": "k"}})");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->TimeCreated.time_since_epoch(), std::chrono::seconds(1767323045));
  EXPECT_EQ(m->Metadata->PkiHostKey, "k");
  EXPECT_FALSE(DecodeSubstrateMetadata(R"({"id": "h", "timeCreated": "yesterday"})").ok());
  EXPECT_FALSE(DecodeSubstrateMetadata(R"({"id": "h", "timeCreated": 5})").ok());
}

TEST(MetadataJsonTest, RecordsRoundTripThroughTheirJson) {
  auto o = DecodeOverlayMetadata(
      R"({"id": "i", "regionInfo": {"regionIdentifier": "ka-alder-1"}, "imdsVersion": "1"})");
  ASSERT_TRUE(o.ok());
  auto again = DecodeOverlayMetadata(OverlayMetadataJson(*o));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->RegionInfo->RegionIdentifier, "ka-alder-1");
  EXPECT_EQ(nlohmann::json::parse(OverlayMetadataJson(*o))["imdsVersion"], "1");
  auto s = DecodeSubstrateMetadata(R"({"id": "h", "timeCreated": "2026-01-02T03:04:05.5Z"})");
  ASSERT_TRUE(s.ok());
  auto s2 = DecodeSubstrateMetadata(SubstrateMetadataJson(*s));
  ASSERT_TRUE(s2.ok()) << SubstrateMetadataJson(*s);
  EXPECT_EQ(s2->TimeCreated, s->TimeCreated);
}

}  // namespace
}  // namespace vireth::common::env::instancemetadata
