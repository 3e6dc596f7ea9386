/*
 * Tests the registry's record rules and binary forms. Table cases edit a valid agent and compare
 * the joined failures. Collections are decoded from JSON and then validated. Sort orders are
 * checked for case. Decoding is shown to keep or replace its target as a whole.
 */
#include "common/juntra-cp-api/model_validation.h"

#include <gtest/gtest.h>

#include "common/juntra-cp-api/juntra.h"

namespace vireth::common::juntra_cp_api {
namespace {

// The failing names in order, or "" when the record is valid.
template <typename R>
std::string Failures(const R& r) {
  utils::Status s = JuntraRules().Validate(r);
  if (s.ok()) return "";
  // A failing record must carry a composite failure with code 422 whose text starts with
  // "validation failure list"; any other failure reads as "<not a composite>", so the comparison
  // fails.
  const restruntime::CompositeValidation* c = restruntime::FindValidationError(s.error());
  if (c == nullptr) return "<not a composite>";
  EXPECT_EQ(c->code, 422);
  EXPECT_EQ(s.error().Text().rfind("validation failure list", 0), 0u);
  std::string out;
  // Each failure renders as name:message and they are joined by commas, e.g. "hostId:should be at
  // most 255 chars long".
  for (const auto& f : c->failures) out += (out.empty() ? "" : ",") + f.name + ":" + f.message;
  return out;
}

// A record that passes the rules; HostID is left unset, and the cases show it is optional with no
// minimum length.
models::VrkAgent ValidAgent() {
  models::VrkAgent a;
  a.AgentVersion = "1.0";
  a.CertificateID = "cert";
  a.CompartmentID = "comp";
  a.ID = "agent";
  return a;
}

TEST(ModelValidationTest, AgentRecords) {
  struct Case {
    std::string name;
    std::function<void(models::VrkAgent&)> edit;
    std::string failures;
  };
  // The 255/256 pair pins the maximum at 255 inclusive; an empty CertificateID fails its
  // one-character minimum, while an empty HostID passes.
  const std::vector<Case> cases = {
      {"valid", [](models::VrkAgent&) {}, ""},
      {"empty certificate id", [](models::VrkAgent& a) { a.CertificateID = ""; },
       "certificateId:should be at least 1 chars long"},
      {"255 characters", [](models::VrkAgent& a) { a.CertificateID = std::string(255, 'c'); }, ""},
      {"256 characters", [](models::VrkAgent& a) { a.CertificateID = std::string(256, 'c'); },
       "certificateId:should be at most 255 chars long"},
      {"255 characters of two bytes",
       [](models::VrkAgent& a) {
         // 255 two-byte characters are 510 bytes yet pass, so the 255 bound counts characters, not
         // bytes.
         a.CertificateID.emplace();
         for (int i = 0; i < 255; ++i) *a.CertificateID += "\xc3\xa9";
       },
       ""},
      {"empty host id", [](models::VrkAgent& a) { a.HostID = ""; }, ""},
      {"long host id", [](models::VrkAgent& a) { a.HostID = std::string(256, 'h'); },
       "hostId:should be at most 255 chars long"},
      {"three missing",
       [](models::VrkAgent& a) {
         // The removal order here is agentVersion, id, compartmentId, but the expected list reads
         // agentVersion, compartmentId, id.
         a.AgentVersion.reset();
         a.ID.reset();
         a.CompartmentID.reset();
       },
       "agentVersion:is required,compartmentId:is required,id:is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models::VrkAgent a = ValidAgent();
    c.edit(a);
    EXPECT_EQ(Failures(a), c.failures);
  }
}

TEST(ModelValidationTest, DetailsAndCollections) {
  models::CreateVrkAgentDetails d;
  // Empty strings count as present, so only the unset OsInfo is reported; setting it to "" clears
  // the last failure.
  d.AgentVersion = d.CertificateSignedRequest = d.CompartmentID = "";
  EXPECT_EQ(Failures(d), "osInfo:is required");
  d.OsInfo = "";
  EXPECT_EQ(Failures(d), "");

  struct Case {
    std::string json;
    std::string failures;
  };
  // An empty items array passes, but a missing one is required; nested failures are named
  // items.<index>.<field>, and only items.1 is expected even though the third item also lacks
  // compartmentId and id.
  const std::vector<Case> cases = {
      {R"({"items":[]})", ""},
      {R"({})", "items:is required"},
      {R"({"items":[{"agentVersion":"v","certificateId":"c","compartmentId":"p","id":"a"},)"
       R"({"agentVersion":"v","certificateId":"c","compartmentId":"p"},)"
       R"({"agentVersion":"v","certificateId":"c"}]})",
       "items.1.id:is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    models::VrkAgentCollection col;
    // Decoding must succeed even for records that then fail the rules, since required keys are
    // checked by the rules, not by the decoder.
    ASSERT_TRUE(UnmarshalBinary(c.json, col).ok());
    EXPECT_EQ(Failures(col), c.failures);
  }
}

TEST(ModelValidationTest, SortOrdersAreCaseSensitive) {
  EXPECT_TRUE(ValidateSortOrders("ASC").ok());
  EXPECT_TRUE(ValidateSortOrders("DESC").ok());
  utils::Status s = ValidateSortOrders("asc");
  ASSERT_FALSE(s.ok());
  // A bad sort order is one ValidationFailure in the payload, not a composite, so
  // FindValidationError finds nothing.
  EXPECT_EQ(restruntime::FindValidationError(s.error()), nullptr);  // a single failure
  EXPECT_NE(s.error().Find<restruntime::ValidationFailure>(), nullptr);
}

TEST(ModelValidationTest, BinaryFormsKeepTheTargetOnBadInput) {
  models::VrkAgent a = ValidAgent();
  // A parse failure leaves the earlier ID in place.
  EXPECT_FALSE(UnmarshalBinary("{broken", a).ok());
  EXPECT_EQ(a.ID, "agent");
  // A successful decode replaces the whole record, so CertificateID, absent from this JSON,
  // becomes unset rather than keeping its old value.
  ASSERT_TRUE(UnmarshalBinary(R"({"id":"other"})", a).ok());
  EXPECT_EQ(a.ID, "other");
  EXPECT_FALSE(a.CertificateID.has_value());

  // A null record gives empty text; an empty record writes every field as null, in the key order
  // shown.
  const models::CreateVrkAgentDetails* none = nullptr;
  EXPECT_EQ(MarshalBinary(none).value(), "");
  models::CreateVrkAgentDetails d;
  EXPECT_EQ(MarshalBinary(&d).value(),
            R"({"agentVersion":null,"certificateSignedRequest":null,"compartmentId":null,)"
            R"("osInfo":null})");
}

}  // namespace
}  // namespace vireth::common::juntra_cp_api
