/*
 * Checks the encoders against exact expected lines at a fixed time in UTC. Each case builds a
 * Record through Encode and compares the whole output line. The cases cover golden lines for every
 * value kind in all three encoder setups, edge values in JSON, secret masking in both JSON and
 * console form, and the time format's offset suffix.
 */
#include "common/logging/encoder.h"

#include <cmath>
#include <limits>

#include "gtest/gtest.h"

namespace vireth::common::logging {
namespace {

using std::chrono::milliseconds;

// 2026-01-02T15:04:05.123Z
const auto kTime = std::chrono::system_clock::time_point(milliseconds(1767366245123));

// Record holds a reference to fields, so the vector must outlive the Encode call; here it is the
// caller's argument.
std::string Encode(const Encoder& e, Level level, std::string_view msg,
                   const std::vector<Field>& fields) {
  std::string out;
  e.Encode(Record{level, kTime, msg, fields}, &out);
  return out;
}

TEST(EncoderTest, GoldenLines) {
  auto json = NewJsonEncoder(JsonLayout::kLevelTimeMessage, utils::TimeZone::kUtc);
  auto event = NewJsonEncoder(JsonLayout::kMessageOnly, utils::TimeZone::kUtc);
  auto console = NewConsoleEncoder(utils::TimeZone::kUtc);
  // One field of each value kind, so the golden lines reach every branch of AppendFieldValue and
  // the string escapes.
  const std::vector<Field> all = {
      String("s", "a\"b\\c\n\t\x01é"),
      Int("i", -3),
      Uint("u", 18446744073709551615ull),
      Float("f", 0.5),
      Float("big", 1e21),
      Bool("b", true),
      Dur("d", milliseconds(1500)),
      Strings("list", {"x", "y"}),
      Json("obj", R"({"k":[1,2]})"),
      Null("n"),
      Err(utils::Error("boom")),
  };
  // The two expected field texts differ only in "d": 1.5 as seconds for JSON, "1.5s" as text for
  // the console.
  const std::string fields_seconds =
      R"("s":"a\"b\\c\n\t\u0001é","i":-3,"u":18446744073709551615,"f":0.5,)"
      R"("big":1000000000000000000000,"b":true,"d":1.5,"list":["x","y"],"obj":{"k":[1,2]},)"
      R"("n":null,"error":"boom")";
  const std::string fields_text =
      R"("s":"a\"b\\c\n\t\u0001é","i":-3,"u":18446744073709551615,"f":0.5,)"
      R"("big":1000000000000000000000,"b":true,"d":"1.5s","list":["x","y"],"obj":{"k":[1,2]},)"
      R"("n":null,"error":"boom")";

  struct Case {
    const Encoder* encoder;
    Level level;
    std::vector<Field> fields;
    std::string want;
  };
  // The JSON layouts show "ts" without milliseconds while the console shows ".123"; an empty field
  // list gives no trailing comma or braces.
  const Case cases[] = {
      {json.get(),
       Level::kInfo,
       {Err(utils::Error("x failed"))},
       R"({"level":"info","ts":"2026-01-02T15:04:05Z","msg":"x","error":"x failed"})"
       "\n"},
      {json.get(), Level::kWarn, all,
       R"({"level":"warn","ts":"2026-01-02T15:04:05Z","msg":"x",)" + fields_seconds + "}\n"},
      {json.get(),
       Level::kError,
       {},
       R"({"level":"error","ts":"2026-01-02T15:04:05Z","msg":"x"})"
       "\n"},
      {event.get(), Level::kInfo, all, R"({"msg":"x",)" + fields_seconds + "}\n"},
      {event.get(), Level::kInfo, {}, "{\"msg\":\"x\"}\n"},
      {console.get(),
       Level::kInfo,
       {Int("n", 1)},
       "2026-01-02T15:04:05.123Z\tINFO\tx\t{\"n\":1}\n"},
      {console.get(), Level::kDebug, {}, "2026-01-02T15:04:05.123Z\tDEBUG\tx\n"},
      {console.get(), Level::kError, all,
       "2026-01-02T15:04:05.123Z\tERROR\tx\t{" + fields_text + "}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(*c.encoder, c.level, "x", c.fields), c.want);
  }
}

TEST(EncoderTest, OddValues) {
  auto json = NewJsonEncoder(JsonLayout::kMessageOnly, utils::TimeZone::kUtc);
  struct Case {
    Field field;
    std::string want;
  };
  // NaN and infinities become strings; 0.1 stays short; 1 ns is 0.000000001 seconds; each invalid
  // byte becomes one U+FFFD; empty raw JSON is null.
  const Case cases[] = {
      {Float("f", std::nan("")), R"("f":"NaN")"},
      {Float("f", std::numeric_limits<double>::infinity()), R"("f":"+Inf")"},
      {Float("f", -std::numeric_limits<double>::infinity()), R"("f":"-Inf")"},
      {Float("f", 0.1), R"("f":0.1)"},
      {Dur("d", std::chrono::nanoseconds(1)), R"("d":0.000000001)"},
      {String("s", "bad \xff utf8 \xc3"), R"("s":"bad \ufffd utf8 \ufffd")"},
      {Json("j", ""), R"("j":null)"},
      {Strings("l", {}), R"("l":[])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(*json, Level::kInfo, "m", {c.field}), "{\"msg\":\"m\"," + c.want + "}\n");
  }
}

TEST(EncoderTest, SecretsAreMasked) {
  auto json = NewJsonEncoder(JsonLayout::kMessageOnly, utils::TimeZone::kUtc);
  auto console = NewConsoleEncoder(utils::TimeZone::kUtc);
  struct Case {
    Field field;
    std::string want;  // the member as written
  };
  // Each expected member is the same in both encoders because masking happens in the shared field
  // writer, before either layout is applied.
  const Case cases[] = {
      {String("token", "abc"), R"("token":"[REDACTED]")"},
      {String("securityToken", "abc"), R"("securityToken":"[REDACTED]")"},
      {String("Password", "abc"), R"("Password":"[REDACTED]")"},
      {String("key_passphrase", "abc"), R"("key_passphrase":"[REDACTED]")"},
      {String("private_key", "abc"), R"("private_key":"[REDACTED]")"},
      {String("privateKey", "abc"), R"("privateKey":"[REDACTED]")"},
      {String("Authorization", "Signature x"), R"("Authorization":"[REDACTED]")"},
      {String("PROXY_AUTH", "u:p"), R"("PROXY_AUTH":"[REDACTED]")"},
      {String("proxy-credentials", "u:p"), R"("proxy-credentials":"[REDACTED]")"},
      {Strings("tokens", {"a"}), R"("tokens":"[REDACTED]")"},
      {NamedErr("token_error", utils::Error("bad")), R"("token_error":"[REDACTED]")"},
      {Json("auth_token", R"({"a":1})"), R"("auth_token":"[REDACTED]")"},
      {Json("request",
            R"({"user":"u","Password":"p","inner":[{"session_token":"t","n":2}],"token_ttl":5})"),
       R"("request":{"user":"u","Password":"[REDACTED]","inner":[{"session_token":"[REDACTED]",)"
       R"("n":2}],"token_ttl":5})"},
      {Json("request", R"(not json but password=x)"), R"("request":"[REDACTED]")"},
      // Numbers, booleans and durations name no secret.
      {Int("token_count", 3), R"("token_count":3)"},
      {String("table", "kelvra_x"), R"("table":"kelvra_x")"},
      {String("agent_id", "a1"), R"("agent_id":"a1")"},
      {Json("row", R"({"path":"/etc"})"), R"("row":{"path":"/etc"})"},
  };
  // The request JSON is parsed and masked member by member: Password and the nested session_token
  // are replaced and the number token_ttl stays, while text that fails to parse is masked whole.
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(*json, Level::kInfo, "m", {c.field}), "{\"msg\":\"m\"," + c.want + "}\n");
    EXPECT_EQ(Encode(*console, Level::kInfo, "m", {c.field}),
              "2026-01-02T15:04:05.123Z\tINFO\tm\t{" + c.want + "}\n");
  }
}

TEST(EncoderTest, ISO8601Offsets) {
  EXPECT_EQ(FormatISO8601Millis(kTime, utils::TimeZone::kUtc), "2026-01-02T15:04:05.123Z");
  // The local form ends in Z or a four-digit offset.
  std::string local = FormatISO8601Millis(kTime, utils::TimeZone::kLocal);
  // The shortest form is 24 characters (date, time, ".mmm" and "Z"); a "+HHMM" offset makes it 28,
  // so a local result must end in Z or be 28 long.
  ASSERT_GE(local.size(), 24u);
  EXPECT_TRUE(local.back() == 'Z' || local.size() == 28u) << local;
}

}  // namespace
}  // namespace vireth::common::logging
