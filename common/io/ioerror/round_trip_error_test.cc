/*
 * Tests round-trip errors: reading the "status", "code" and "message" members of a JSON error
 * body, the text the record renders, the messages for bodies that are not JSON or were not kept,
 * and finding the record inside a wrapped error value.
 */
#include "common/io/ioerror/round_trip_error.h"

#include <gtest/gtest.h>

namespace vireth::common::io::ioerror {
namespace {

// A bare answer with only the status and body set.
http::Response Answer(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(RoundTripErrorTest, ReadsMembersAndRendersText) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string status_member, code, message, text;
  };
  // Member names match in any case and unknown members are ignored. A missing member leaves its
  // field empty, which shows as runs of spaces in the text, as in "GET 409   : only".
  const Case cases[] = {
      {"code and message", 404, R"({"code":"NotFound","message":"Agent not found"})", "",
       "NotFound", "Agent not found", "GET 404  NotFound : Agent not found"},
      {"status member wins over the status line", 500,
       R"({"STATUS":"Busy","Code":"X","mEssage":"m","extra":1})", "Busy", "X", "m",
       "GET 500 Busy X : m"},
      {"missing members stay empty", 409, R"({"message":"only"})", "", "", "only",
       "GET 409   : only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response resp = Answer(c.status, c.body);
    const RoundTripError e = NewRoundTripError("GET", resp);
    EXPECT_EQ(e.Operation, "GET");
    EXPECT_EQ(e.StatusCode, c.status);
    EXPECT_EQ(e.Status, c.status_member);
    EXPECT_EQ(e.Code, c.code);
    EXPECT_EQ(e.Message, c.message);
    EXPECT_EQ(e.Error(), c.text);
    // The caller still reads the same body.
    EXPECT_EQ(resp.body, c.body);
  }
}

TEST(RoundTripErrorTest, BodiesThatAreNotJsonExplainWhy) {
  for (const std::string& body : {std::string(), std::string("<html>down</html>")}) {
    // An empty body and an HTML page both fail to parse as JSON. The message then starts with the
    // fixed prefix and ends with the parser's own text and a period.
    const RoundTripError e = NewRoundTripError("POST", Answer(500, body));
    EXPECT_EQ(e.Status, "");
    EXPECT_EQ(e.Code, "");
    EXPECT_EQ(e.Message.rfind("failed to parse json from response body due to: ", 0), 0u)
        << e.Message;
    EXPECT_EQ(e.Message.back(), '.');
  }
  // With has_body false the body is not parsed at all; the message names the missing body instead
  // of a parse failure.
  EXPECT_EQ(NewRoundTripError("GET", Answer(502, ""), false).Message, "response body is nil");
}

TEST(RoundTripErrorTest, ErrorValueCarriesTheRecord) {
  // Wrapping puts the outer text before ": ", and AsRoundTripError still finds the record among
  // the causes. The empty JSON object leaves Status, Code and Message empty.
  const utils::Error err = utils::Error::Wrap(
      "giving up after 1 attempt(s)", MakeError(NewRoundTripError("GET", Answer(429, "{}"))));
  const RoundTripError* e = AsRoundTripError(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->StatusCode, 429);
  EXPECT_EQ(err.Text(), "giving up after 1 attempt(s): GET 429   : ");
  // An error with no payload yields null.
  EXPECT_EQ(AsRoundTripError(utils::Error("other")), nullptr);
}

}  // namespace
}  // namespace vireth::common::io::ioerror
