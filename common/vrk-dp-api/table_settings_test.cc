/*
 * Decodes configuration JSON and checks TableSettings on an absent key, a null configuration, and
 * entries where null and empty objects both give empty settings while a filled one keeps its
 * pairs.
 */
#include "common/vrk-dp-api/table_settings.h"

#include <gtest/gtest.h>

#include "cloudsdk/common/binding.h"

namespace vireth::common::vrk_dp_api {
namespace {

TEST(TableSettings, NullEntriesHoldNoSettings) {
  struct Case {
    const char* name;
    const char* json;
    TableSettingsMap want;
  };
  const std::vector<Case> cases = {
      {"absent", "{}", {}},
      {"null configuration", R"({"tableConfiguration":null})", {}},
      {"entries kept, null one empty",
       R"({"tableConfiguration":{"chkconfig":null,"empty":{},"ntp":{"table_name":"kelvra_ntp"}}})",
       {{"chkconfig", {}}, {"empty", {}}, {"ntp", {{"table_name", "kelvra_ntp"}}}}},
  };
  for (const auto& c : cases) {
    models::ConfigResponse cr;
    auto s = cloudsdk::common::DecodeJson(c.json, cr);
    // The case name prefixes the failure, so a fixture that fails to decode is told apart from a
    // wrong result.
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().Text();
    EXPECT_EQ(TableSettings(cr), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vireth::common::vrk_dp_api
