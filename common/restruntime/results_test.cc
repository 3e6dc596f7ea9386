/*
 * Tests how a non-success answer becomes a typed error. ReadResult is checked under both
 * ResultStyle wordings, with a raw decoder so the payload shows exactly what was passed to it.
 * ReadAnswer is checked turning answers into JSON text or errors. Outcome labels each error by the
 * payload found on it (result, api or plain), so each expected string shows both the text and the
 * kind of error.
 */
#include "common/restruntime/results.h"

#include <gtest/gtest.h>

namespace vireth::common::restruntime {
namespace {

// Success is 200 and only 404 and 500 are documented, so 503 and any other 2xx (201, 202) fall to
// the Default result.
const OpSpec kGetThing{"GetThing", "GET", "/things/{id}", 200, {404, 500}};

// Every answer carries the request id "rid-1", which the tests later expect to find copied into
// the ResultError; an empty `type` leaves Content-Type unset.
ClientResponse Answer(int code, std::string body, std::string type = "application/json") {
  ClientResponse r;
  r.code = code;
  r.body = std::move(body);
  if (!type.empty()) r.headers.Set("Content-Type", type);
  r.headers.Set("vsk-request-id", "rid-1");
  return r;
}

// An error decoder that shows the body as it came, "<none>" for none.
utils::Status RawPayload(std::string_view body, ResultError& re) {
  re.payload_text = body.empty() ? "<none>" : std::string(body);
  return utils::Ok();
}

// What a reading gave: the success text, or the error text with the kind of
// its payload.
std::string Outcome(const utils::Result<std::string>& r) {
  // A ResultError is looked for before an ApiError, so an error that carries a result anywhere is
  // labelled "result".
  if (r.ok()) return "ok " + *r;
  std::string kind = FindResultError(r.error()) != nullptr ? "result"
                     : FindApiError(r.error()) != nullptr  ? "api"
                                                           : "plain";
  return kind + " " + r.error().Text();
}

TEST(ReadResultTest, EachStyleWordsItsResults) {
  // Default style: two blanks before the payload, and an undocumented 2xx wraps its Default
  // result.
  ResultStyle two_blanks;
  // One blank, and an undocumented 2xx gives only the bare API error.
  ResultStyle one_blank_bare{" ", false};
  struct Case {
    const char* name;
    ResultStyle style;
    int code;
    std::string want;
  } cases[] = {
      {"documented", two_blanks, 404, "result [GET /things/{id}][404] getThingNotFound  {}"},
      {"documented, one blank", one_blank_bare, 404,
       "result [GET /things/{id}][404] getThingNotFound {}"},
      {"default", two_blanks, 503, "result [GET /things/{id}][503] GetThing default  {}"},
      {"undocumented 2xx with its result", two_blanks, 201,
       "result unexpected success response: content available as default response in error "
       "(status 201): '[GET /things/{id}][201] GetThing default  {}'"},
      {"undocumented 2xx bare", one_blank_bare, 201,
       "api unexpected success response: content available as default response in error "
       "(status 201)"},
  };
  for (const auto& c : cases) {
    auto r = ReadResult(kGetThing, Answer(c.code, "{}"), RawPayload, c.style);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(Outcome(utils::Result<std::string>(r.error())), c.want) << c.name;
    // The bare undocumented-2xx case carries no ResultError, so these checks are skipped for it;
    // 503 and 201 count as default results.
    if (const ResultError* re = FindResultError(r.error())) {
      EXPECT_EQ(re->vsk_request_id, "rid-1") << c.name;
      EXPECT_EQ(re->is_default, c.code != 404) << c.name;
    }
  }
  // The success answer comes back with its body undecoded, which is why a body that is not JSON
  // still passes.
  auto ok = ReadResult(kGetThing, Answer(200, "not read"), RawPayload);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->body, "not read");
}

TEST(ReadResultTest, AnEmptyErrorBodyStillCarriesItsPayload) {
  auto r = ReadResult(kGetThing, Answer(500, ""), RawPayload);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "[GET /things/{id}][500] getThingInternalServerError  <none>");
}

TEST(ReadAnswerTest, AnswersAsJsonText) {
  const OpSpec del{"DeleteThing", "DELETE", "/things/{id}", 204, {404}};
  // The "model:" prefix shows which error payloads went through `error_text`.
  auto rewrite = [](std::string text) { return "model:" + text; };
  struct Case {
    const char* name;
    const OpSpec& op;
    ClientResponse answer;
    std::string want;
  } cases[] = {
      {"success payload", kGetThing, Answer(200, R"({"b":1, "a":"x"})"), R"(ok {"a":"x","b":1})"},
      {"empty success", kGetThing, Answer(200, ""), "ok {}"},
      {"204 success is not read", del, Answer(204, "<html>", "text/html"), "ok {}"},
      {"success of another media type", kGetThing, Answer(200, "x", "text/plain"),
       "plain no consumer: \"text/plain\""},
      {"error payload rewritten", kGetThing, Answer(404, R"({"code":"c","message":"m"})"),
       R"(result [GET /things/{id}][404] getThingNotFound model:{"code":"c","message":"m"})"},
      {"null error payload kept", kGetThing, Answer(500, ""),
       "result [GET /things/{id}][500] getThingInternalServerError null"},
      {"undocumented 2xx", kGetThing, Answer(202, "{}"),
       "api unexpected success response: content available as default response in error "
       "(status 202)"},
  };
  // The success payload is re-encoded, so keys come out sorted and without blanks. An empty 500
  // body shows as "null" and skips the rewrite. A 202 gives the bare API error whatever the style
  // default is.
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(ReadAnswer(c.op, c.answer, rewrite)), c.want) << c.name;
  }
  // A documented status whose body does not parse gives the decoding error, not a typed result.
  auto broken = ReadAnswer(kGetThing, Answer(404, "{"), rewrite);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(FindResultError(broken.error()), nullptr);
  // Decoding fills error_code and error_message from the "code" and "message" keys.
  auto coded = ReadAnswer(kGetThing, Answer(404, R"({"code":"c","message":"m"})"), rewrite);
  ASSERT_FALSE(coded.ok());
  ASSERT_NE(FindResultError(coded.error()), nullptr);
  EXPECT_EQ(FindResultError(coded.error())->error_code, "c");
  EXPECT_EQ(FindResultError(coded.error())->error_message, "m");
}

}  // namespace
}  // namespace vireth::common::restruntime
