/*
 * Runs the binding runtime end to end through the sample generated records. It covers request
 * building (path segments, query forms, headers, JSON and binary bodies, enumeration checks),
 * response binding from headers and bodies, canonical JSON round trips for optional elements,
 * polymorphic families with discriminators, text forms with secrets masked, and the results form
 * that picks one record per status. Each test fills a record and calls its HTTPRequest, its String
 * or one of the free functions. It then compares against exact strings, so the expected values pin
 * down both content and order. The PolymorphicTest fixture installs a recording logger for each
 * test, so unsupported discriminators can be observed.
 */
#include "cloudsdk/common/binding.h"

#include <gtest/gtest.h>

#include <chrono>

#include "cloudsdk/common/sample.h"
#include "cloudsdk/common/sdk_logger.h"

namespace vireth::cloudsdk::common {
namespace {

using namespace std::chrono_literals;
namespace s = sample;

// A fixed instant, 1 March 2024 at 10:00 UTC (midnight of sys_days plus 10h), so that Date headers
// and time fields give stable text.
const auto kNow = std::chrono::sys_days(std::chrono::year(2024) / 3 / 1) + 10h;

// The body text the builder kept for replay, or empty when none was kept; reading it leaves the
// body stream itself untouched.
std::string Body(const HttpRequest& r) { return r.replayable_body.value_or(""); }

// A fake answer. Headers are added in the given order, and the body is always an in-memory stream,
// never null, unlike a default-constructed HttpResponse.
HttpResponse Answer(int status, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpResponse r;
  r.status = status;
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  r.body = std::make_shared<StringBodyStream>(std::move(body));
  return r;
}

TEST(RequestBinding, GetWithPathAndAbsentHeaders) {
  s::GetBucketRequest req;
  req.NamespaceName = "ns";
  req.BucketName = "b1";
  req.VskRequestId = "q-7";
  auto r = req.HTTPRequest("GET", "/n/{namespaceName}/b/{bucketName}");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->path, "/n/ns/b/b1");
  EXPECT_EQ(r->query, "");
  EXPECT_EQ(r->headers.GetOr("Content-Length"), "0");
  EXPECT_EQ(r->headers.GetOr("Content-Type"), "application/json");
  EXPECT_EQ(r->headers.GetOr("Accept"), "*/*");
  EXPECT_EQ(r->headers.GetOr("vsk-request-id"), "q-7");
  EXPECT_EQ(r->headers.GetOr("Vsk-Client-Info"), SdkClientVersion());
  EXPECT_FALSE(r->headers.Has("if-match"));
  EXPECT_TRUE(r->headers.Has("Date"));
  EXPECT_EQ(r->body, nullptr);
}

// Each value must become exactly one segment. Slashes are encoded so "../../x" cannot climb the
// path, whole "." and ".." segments become %2E forms, reserved characters are percent-encoded, and
// unreserved ones such as "-", "_", "." and "~" stay as they are.
TEST(RequestBinding, PathValuesAreOneEscapedSegment) {
  struct Case {
    std::string value, path;
  } cases[] = {
      {"../../x", "/n/ns/b/..%2F..%2Fx"},
      {"..", "/n/ns/b/%2E%2E"},
      {".", "/n/ns/b/%2E"},
      {"a b?c#d%e", "/n/ns/b/a%20b%3Fc%23d%25e"},
      {"ok-name_1.~", "/n/ns/b/ok-name_1.~"},
  };
  for (const auto& c : cases) {
    s::GetBucketRequest req;
    req.NamespaceName = "ns";
    req.BucketName = c.value;
    auto r = req.HTTPRequest("GET", "/n/{namespaceName}/b/{bucketName}");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->path, c.path) << c.value;
  }
}

// Two distinct failures stop the build: an absent mandatory path field gives the nil pointer
// message, and a present but empty one gives the "cannot be empty" message.
TEST(RequestBinding, PathErrors) {
  s::GetBucketRequest req;
  req.NamespaceName = "ns";
  auto r = req.HTTPRequest("GET", "/n/{namespaceName}/b/{bucketName}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "can not marshal to path in request for field BucketName. Due to can not marshal a "
            "nil pointer");
  req.BucketName = "";
  r = req.HTTPRequest("GET", "/n/{namespaceName}/b/{bucketName}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "value cannot be empty for field BucketName in path");
}

// A path without placeholders for the record's path fields gets them appended as segments in field
// order: "/items", then ItemId "i1", then Count 3, gives "/items/i1/3".
TEST(RequestBinding, PathWithoutPlaceholderAppends) {
  s::AppendRequest req;
  req.ItemId = "i1";
  req.Count = 3;
  auto r = req.HTTPRequest("POST", "/items");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->path, "/items/i1/3");
}

// Query names come out in ascending order. The csv-formatted Fields joins "a,b", whose comma is
// then form-encoded as %2C, while the multi-formatted Ids repeats "id" once per element. Form
// encoding turns a space into "+" and "&" into %26, and the empty SortOrder and Page are left out.
TEST(RequestBinding, QueryForms) {
  s::GetBucketRequest req;
  req.NamespaceName = "ns";
  req.BucketName = "b";
  req.Fields = std::vector<std::string>{"a", "b"};
  req.Ids = std::vector<std::string>{"x y", "z&"};
  req.Limit = 10;
  req.SortOrder = "";  // omitted when empty
  req.Page = "";       // omitted when empty
  auto r = req.HTTPRequest("GET", "/n/{namespaceName}/b/{bucketName}");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Names in ascending order, "multi" repeated, "csv" joined, form-encoded.
  EXPECT_EQ(r->query, "fields=a%2Cb&id=x+y&id=z%26&limit=10");

  // A set but empty list disappears from the query just like a reset one. The now non-empty
  // SortOrder takes its sorted place after limit.
  req.Fields = std::vector<std::string>{};
  req.Ids.reset();
  req.SortOrder = "desc";
  r = req.HTTPRequest("GET", "/n/{namespaceName}/b/{bucketName}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->query, "limit=10&sortOrder=desc");
}

// Scalar forms: a negative integer goes into the path as "-4", and 1e21 is written in full decimal
// with no exponent. The time is written in RFC 3339 with the fraction trimmed to ".5" and a "Z"
// suffix, its colons escaped in the query. The date is written as YYYY-MM-DD, and a false bool
// still produces a header.
TEST(RequestBinding, ScalarFormatting) {
  s::AppendRequest req;
  req.ItemId = "i";
  req.Count = -4;
  req.When = SDKTime{
      std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 10h + 20min + 30s + 500ms, 0};
  req.Day = SDKDate{2024, 3, 1};
  req.Scale = 1e21;
  req.Flag = false;
  auto r = req.HTTPRequest("POST", "/items");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->path, "/items/i/-4");
  EXPECT_EQ(r->query,
            "day=2024-03-01&scale=1000000000000000000000&when=2024-05-01T10%3A20%3A30.5Z");
  EXPECT_EQ(r->headers.GetOr("X-Flag"), "false");
}

// With no id set, the builder generates one for the header: a single value of 32 lower-case hex
// characters.
TEST(RequestBinding, RequestIdIsFilledOnlyForExactName) {
  s::GetBucketRequest req;
  req.NamespaceName = "ns";
  req.BucketName = "b";
  auto r = req.HTTPRequest("GET", "/n/{namespaceName}/b/{bucketName}");
  ASSERT_TRUE(r.ok());
  auto ids = r->headers.Values("vsk-request-id");
  // The field named Vsk-Request-Id (other case) stays absent.
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].size(), 32u);
  EXPECT_EQ(ids[0].find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(req.VskRequestId.has_value());  // the record is not changed
}

// A CR, LF or NUL in a field header value, in a header-collection key or in an extra header each
// makes the build fail. None of them ever ends up splitting a header line.
TEST(RequestBinding, HeaderBreaksAreRefused) {
  for (const std::string& bad :
       std::vector<std::string>{"a\r\nX-Evil: 1", std::string("a\0b", 3), "a\nb"}) {
    s::GetBucketRequest req;
    req.NamespaceName = "ns";
    req.BucketName = "b";
    req.IfMatch = bad;
    EXPECT_FALSE(req.HTTPRequest("GET", "/n/{namespaceName}/b/{bucketName}").ok());
  }
  s::PutObjectRequest put;
  put.NamespaceName = "n";
  put.ObjectName = "o";
  put.PutObjectBody = std::make_shared<StringBodyStream>("x");
  put.Metadata = std::map<std::string, std::string>{{"k\r\nX", "v"}};
  EXPECT_FALSE(put.HTTPRequest("PUT", "/n/{namespaceName}/o/{objectName}").ok());
  s::GetBucketRequest req;
  req.NamespaceName = "ns";
  req.BucketName = "b";
  EXPECT_FALSE(
      req.HTTPRequest("GET", "/n/{namespaceName}/b/{bucketName}", {{"x-extra", "a\rb"}}).ok());
}

// Extra headers are applied last and replace a field header of the same name regardless of case:
// the only vsk-request-id left is "extra", not "mine".
TEST(RequestBinding, ExtraHeadersReplace) {
  s::GetBucketRequest req;
  req.NamespaceName = "ns";
  req.BucketName = "b";
  req.VskRequestId = "mine";
  auto r = req.HTTPRequest("GET", "/n/{namespaceName}/b/{bucketName}",
                           {{"vsk-client-retries", "true"}, {"vsk-request-id", "extra"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->headers.GetOr("Vsk-Client-Retries"), "true");
  EXPECT_EQ(r->headers.Values("vsk-request-id"), std::vector<std::string>{"extra"});
}

// The enumeration check runs before any binding. Its message names the field, the bad value and
// the allowed values joined by commas.
TEST(RequestBinding, EnumCheckStopsTheBuild) {
  s::GetBucketRequest req;
  req.NamespaceName = "ns";
  req.BucketName = "b";
  req.SortOrder = "UP";
  auto r = req.HTTPRequest("GET", "/n/{namespaceName}/b/{bucketName}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "unsupported enum value for SortOrder: UP. Supported values are: ASC,DESC.");

  // A body record's own check runs in the builder.
  s::CreateBucketRequest create;
  create.NamespaceName = "ns";
  create.CreateBucketDetails.Tier = "Cold";
  create.CreateBucketDetails.State = "50%done";
  r = create.HTTPRequest("POST", "/n/{namespaceName}/b");
  ASSERT_FALSE(r.ok());
  // Both bad fields are reported in field order, joined by a newline, so the check collects every
  // failure instead of stopping at the first.
  EXPECT_EQ(r.error().Text(),
            "unsupported enum value for Tier: Cold. Supported values are: "
            "Standard,InfrequentAccess,Archive.\nunsupported enum value for State: 50%done. "
            "Supported values are: CREATING,ACTIVE,DELETED.");
  // Enumeration comparison ignores case, so "standard" and "Active" pass.
  create.CreateBucketDetails.Tier = "standard";
  create.CreateBucketDetails.State = "Active";
  EXPECT_TRUE(create.CreateBucketDetails.ValidateEnumValue().ok());
}

TEST(RequestBinding, CanonicalJsonBody) {
  s::CreateBucketRequest req;
  req.NamespaceName = "ns";
  auto& b = req.CreateBucketDetails;
  b.Name = "a<b>&c";
  b.Zeta = 9007199254740993;  // beyond double precision
  b.Alpha = 0.1f;
  b.Ratio = 1e-7;
  b.State = "ACTIVE";
  b.Tags = std::vector<s::Tag>{s::Tag{"k", std::nullopt}};
  b.Labels = std::vector<std::string>{};  // set and empty: written as []
  b.FreeformTags = std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}};
  b.Extra.text = R"({"y":1.50,"x":[true,null]})";
  b.Created = SDKTime{kNow, 0};
  auto r = req.HTTPRequest("POST", "/n/{namespaceName}/b");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(Body(*r),
            R"({"alpha":0.1,"extra":{"x":[true,null],"y":1.5},"freeformTags":{"a":"2","z":"1"},)"
            R"("labels":[],"lifecycleState":"ACTIVE","name":"a\u003cb\u003e\u0026c",)"
            R"("ratio":1e-07,"required":null,"tags":[{"key":"k"}],)"
            R"("timeCreated":"2024-03-01T10:00:00Z","versioned":false,"zeta":9007199254740993})");
  EXPECT_EQ(r->headers.GetOr("Content-Type"), "application/json");
  // The length header, the request's content_length and the replayable copy all agree. Reading the
  // stream body gives the same text.
  EXPECT_EQ(r->headers.GetOr("Content-Length"), std::to_string(Body(*r).size()));
  EXPECT_EQ(r->content_length, static_cast<int64_t>(Body(*r).size()));
  ASSERT_NE(r->body, nullptr);
  EXPECT_EQ(*ReadAll(*r->body), Body(*r));
}

// A default Tag writes its mandatory Key as null and leaves out the absent optional Value
// entirely.
TEST(RequestBinding, OmitEmptyEnumAndMandatoryAbsentList) {
  s::Tag t;
  auto j = EncodeJson(t);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j, R"({"key":null})");
}

// A polymorphic value is written with its discriminator added (sourceType "image") and its keys
// sorted. An unset polymorphic body produces no body at all.
TEST(RequestBinding, PolymorphicBodyCarriesDiscriminator) {
  s::LaunchRequest req;
  s::SourceFromImage img;
  img.ImageId = "img-1";
  req.Details = PolyValue::Of(img);
  auto r = req.HTTPRequest("POST", "/launch");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(Body(*r), R"({"imageId":"img-1","sourceType":"image"})");

  s::LaunchRequest none;
  r = none.HTTPRequest("POST", "/launch");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, nullptr);
}

TEST(RequestBinding, BinaryBodies) {
  // A partly read in-memory body: the rest is measured without reading.
  auto mem = std::make_shared<StringBodyStream>("0123456789");
  // Three of the ten bytes are consumed first, so the length sent is the remaining 7. The very
  // same stream object is passed through unread.
  char buf[3];
  ASSERT_EQ(*mem->Read(buf, 3), 3u);
  s::PutObjectRequest req;
  req.NamespaceName = "n";
  req.ObjectName = "o";
  req.PutObjectBody = mem;
  req.Metadata = std::map<std::string, std::string>{{"color", "blue"}};
  auto r = req.HTTPRequest("PUT", "/n/{namespaceName}/o/{objectName}");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->headers.GetOr("Content-Length"), "7");
  EXPECT_EQ(r->content_length, 7);
  EXPECT_EQ(r->headers.GetOr("Content-Type"), "application/octet-stream");
  // Each entry of the Metadata collection becomes its own prefixed header.
  EXPECT_EQ(r->headers.GetOr("Opc-Meta-Color"), "blue");
  EXPECT_EQ(r->body, mem);

  // A stream that can neither seek nor tell its size is read whole.
  struct OneShot : BodyStream {
    std::string data = "abcde";
    // Returns up to n bytes and drops them from the front, returning 0 once empty. It has no seek
    // or size, so the builder must read it whole, which gives length 5 and a body that still reads
    // "abcde".
    utils::Result<size_t> Read(char* b, size_t n) override {
      size_t k = std::min(n, data.size());
      std::memcpy(b, data.data(), k);
      data.erase(0, k);
      return k;
    }
  };
  req.PutObjectBody = std::make_shared<OneShot>();
  r = req.HTTPRequest("PUT", "/n/{namespaceName}/o/{objectName}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->content_length, 5);
  EXPECT_EQ(*ReadAll(*r->body), "abcde");

  // A declared length is used as is; a declared 0 sends the empty body.
  req.PutObjectBody = std::make_shared<StringBodyStream>("xyz");
  req.ContentLength = 3;
  r = req.HTTPRequest("PUT", "/n/{namespaceName}/o/{objectName}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->headers.GetOr("Content-Length"), "3");
  EXPECT_NE(r->body, nullptr);
  // A declared length of 0 overrides the attached stream, so no body is sent.
  req.ContentLength = 0;
  r = req.HTTPRequest("PUT", "/n/{namespaceName}/o/{objectName}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, nullptr);
  // UpdateRequestBinaryBody also honours the declared length of 0 already in the request, so the
  // body stays null.
  UpdateRequestBinaryBody(*r, std::make_shared<StringBodyStream>("xyz"));
  EXPECT_EQ(r->body, nullptr);

  // The binary body is mandatory.
  req.PutObjectBody = nullptr;
  EXPECT_FALSE(req.HTTPRequest("PUT", "/n/{namespaceName}/o/{objectName}").ok());
  // BinaryRequestBody returns the stream together with whether the record has a binary body field
  // at all. PutObjectRequest reports true even while its stream is null, and GetBucketRequest
  // reports false.
  auto [body, has] = req.BinaryRequestBody();
  EXPECT_TRUE(has);
  EXPECT_EQ(body, nullptr);
  EXPECT_FALSE(s::GetBucketRequest{}.BinaryRequestBody().second);
}

// Header names match regardless of case. Last-Modified is parsed from an HTTP date, "T" reads as
// true, and the vsk-meta- collection strips the prefix and yields lower-case keys "a" and "b". In
// the body, unknown keys are ignored and a null leaves Tags[0].Value absent. The time keeps its
// +02:00 offset, and the nested definedTags value is kept as its JSON text "[1,2]". TimeCreated
// stays absent because no header fills it.
TEST(ResponseBinding, HeadersAndBody) {
  auto resp = Answer(200,
                     R"({"name":"b","NAME":"ignored-later","zeta":5,"unknown":{"a":1},)"
                     R"("labels":["x"],"tags":[{"key":"k","value":null}],)"
                     R"("timeCreated":"2024-03-01T10:00:00.5+02:00","expiryDate":"2024-03-01",)"
                     R"("definedTags":{"ns":{"k":[1,2]}},"storageTier":"Archive"})",
                     {{"etag", "e1"},
                      {"Last-Modified", "Fri, 01 Mar 2024 10:00:00 GMT"},
                      {"x-count", "12"},
                      {"x-ratio", "0.5"},
                      {"x-ok", "T"},
                      {"vsk-meta-a", "1"},
                      {"Vsk-Meta-B", "2"},
                      {"vsk-request-id", "rid"}});
  s::GetBucketResponse out;
  ASSERT_TRUE(BindResponse(resp, out).ok());
  EXPECT_EQ(out.Etag, "e1");
  ASSERT_TRUE(out.LastModified);
  EXPECT_EQ(FormatSDKTime(*out.LastModified), "2024-03-01T10:00:00Z");
  EXPECT_EQ(out.Count, 12);
  EXPECT_EQ(out.Ratio, 0.5f);
  EXPECT_EQ(out.Ok, true);
  EXPECT_EQ(out.Meta, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_FALSE(out.TimeCreated.has_value());
  EXPECT_EQ(out.Bucket.Zeta, 5);
  EXPECT_EQ(out.Bucket.Tier, "Archive");
  ASSERT_TRUE(out.Bucket.Created);
  EXPECT_EQ(FormatSDKTime(*out.Bucket.Created), "2024-03-01T10:00:00.5+02:00");
  EXPECT_EQ(out.Bucket.Expires, (SDKDate{2024, 3, 1}));
  ASSERT_TRUE(out.Bucket.Tags);
  EXPECT_EQ((*out.Bucket.Tags)[0].Key, "k");
  EXPECT_FALSE((*out.Bucket.Tags)[0].Value.has_value());
  EXPECT_EQ((*out.Bucket.DefinedTags)["ns"]["k"].text, "[1,2]");
}

// Each header conversion failure names the field and the parse error. TimeCreated accepts only RFC
// 3339, so the HTTP date that Last-Modified takes is refused there. Bools take "T" but not "yes".
TEST(ResponseBinding, HeaderConversionErrors) {
  struct Case {
    const char* header;
    const char* value;
    const char* error;
  } cases[] = {
      {"x-count", "12x",
       "unmarshaling response to a header failed for field Count, due to strconv.ParseInt: "
       "parsing \"12x\": invalid syntax"},
      {"x-time-created", "Fri, 01 Mar 2024 10:00:00 GMT",
       "unmarshaling response to a header failed for field TimeCreated, due to parsing time "
       "\"Fri, 01 Mar 2024 10:00:00 GMT\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"Fri, "
       "01 Mar 2024 10:00:00 GMT\" as RFC 3339"},
      {"x-ok", "yes",
       "unmarshaling response to a header failed for field Ok, due to strconv.ParseBool: "
       "parsing \"yes\": invalid syntax"},
  };
  for (const auto& c : cases) {
    s::GetBucketResponse out;
    auto st = BindResponse(Answer(200, "{}", {{c.header, c.value}}), out);
    ASSERT_FALSE(st.ok()) << c.header;
    EXPECT_EQ(st.error().Text(), c.error);
  }
}

// An event-stream Content-Type, compared regardless of case, makes binding succeed while filling
// neither the headers nor the body.
TEST(ResponseBinding, EventStreamIsLeftAlone) {
  s::GetBucketResponse out;
  auto resp =
      Answer(200, R"({"name":"b"})", {{"Content-Type", "Text/Event-Stream"}, {"etag", "e"}});
  ASSERT_TRUE(BindResponse(resp, out).ok());
  EXPECT_FALSE(out.Etag.has_value());
  EXPECT_FALSE(out.Bucket.Name.has_value());
}

// A top-level JSON array fills a list body. A binary body field takes the answer's stream itself,
// still unread. A plain-text field takes the body verbatim, trailing newline included, and an
// answer with a null body still binds without error.
TEST(ResponseBinding, ListBinaryAndPlainTextBodies) {
  s::ListBucketsResponse list;
  ASSERT_TRUE(BindResponse(Answer(200, R"([{"name":"a"},{"name":"b"}])"), list).ok());
  ASSERT_TRUE(list.Items);
  EXPECT_EQ(list.Items->size(), 2u);
  EXPECT_EQ((*list.Items)[1].Name, "b");

  auto resp = Answer(200, "raw bytes");
  auto stream = resp.body;
  s::GetObjectResponse obj;
  ASSERT_TRUE(BindResponse(resp, obj).ok());
  EXPECT_EQ(obj.Content, stream);
  EXPECT_EQ(*ReadAll(*obj.Content), "raw bytes");  // nothing was read before

  s::GetConsoleResponse console;
  ASSERT_TRUE(BindResponse(Answer(200, "line 1\n"), console).ok());
  EXPECT_EQ(console.Value, "line 1\n");

  s::GetBucketResponse none;
  HttpResponse empty;
  empty.status = 200;
  ASSERT_TRUE(BindResponse(empty, none).ok());
}

// Malformed JSON, a string where an integer is expected, and a fraction for an integer field each
// fail the binding.
TEST(ResponseBinding, BadJsonFails) {
  s::GetBucketResponse out;
  EXPECT_FALSE(BindResponse(Answer(200, "{"), out).ok());
  EXPECT_FALSE(BindResponse(Answer(200, R"({"zeta":"5"})"), out).ok());
  EXPECT_FALSE(BindResponse(Answer(200, R"({"zeta":1.5})"), out).ok());
}

// Elements marked optional in the schema keep a JSON null apart from an empty
// or zero value, through decoding, encoding and text forms.
TEST(OptionalElements, NullElementsRoundTrip) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;   // canonical JSON after decoding `in`
    const char* text;  // text form
  };
  // A null map entry stays distinct from an empty map, and the text form shows it as <nil>. An
  // empty record entry decodes to a Tag whose mandatory Key is absent, so it re-encodes as
  // {"key":null}. Members missing from the input are printed as empty [] or map[].
  const std::vector<Case> cases = {
      {"null map entry beside an empty one", R"({"tables":{"b":{},"a":null,"c":{"k":"v"}}})",
       R"({"tables":{"a":null,"b":{},"c":{"k":"v"}}})",
       "{ Tables=map[a:<nil> b:map[] c:map[k:v]] Limits=[] Owners=map[] Groups=[] }"},
      {"null list elements beside zero and empty ones",
       R"({"limits":[null,0,3],"groups":[[],null,["x"]]})",
       R"({"groups":[[],null,["x"]],"limits":[null,0,3]})",
       "{ Tables=map[] Limits=[<nil> 0 3] Owners=map[] Groups=[[] <nil> [x]] }"},
      {"null record entry beside an empty record", R"({"owners":{"n":null,"e":{}}})",
       R"({"owners":{"e":{"key":null},"n":null}})",
       "{ Tables=map[] Limits=[] Owners=map[e:{ Key=<nil> Value=<nil> } n:<nil>] Groups=[] }"},
      {"only null entries", R"({"tables":{"a":null},"limits":[null]})",
       R"({"limits":[null],"tables":{"a":null}})",
       "{ Tables=map[a:<nil>] Limits=[<nil>] Owners=map[] Groups=[] }"},
  };
  // Each case decodes, re-encodes, and compares both the canonical JSON and the text form, so
  // null-versus-empty is checked in all three directions.
  for (const auto& c : cases) {
    s::Settings st;
    auto d = DecodeJson(c.in, st);
    ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().Text();
    auto j = EncodeJson(st);
    ASSERT_TRUE(j.ok()) << c.name << ": " << j.error().Text();
    EXPECT_EQ(*j, c.out) << c.name;
    EXPECT_EQ(st.String(), c.text) << c.name;
  }
}

TEST(OptionalElements, NullIsAbsentAndEmptyIsPresent) {
  s::Settings st;
  // A record that held values takes the JSON text alone.
  st.Tables = {{{"a", std::map<std::string, std::string>{{"k", "old"}}}}};
  // The old "a" map is replaced by null rather than merged, and "b" becomes present but empty.
  ASSERT_TRUE(DecodeJson(R"({"tables":{"a":null,"b":{}},"limits":[null,0]})", st).ok());
  ASSERT_TRUE(st.Tables.has_value());
  EXPECT_FALSE(st.Tables->at("a").has_value());
  ASSERT_TRUE(st.Tables->at("b").has_value());
  EXPECT_TRUE(st.Tables->at("b")->empty());
  // The list keeps a null element distinct from 0.
  EXPECT_EQ(*st.Limits, (std::vector<std::optional<int64_t>>{std::nullopt, 0}));

  // Set in code: an absent element is written as null.
  s::Settings built;
  built.Owners = {{{"x", std::nullopt}, {"y", s::Tag{"k", "v"}}}};
  auto j = EncodeJson(built);
  ASSERT_TRUE(j.ok());
  // The absent entry "x" is written as null, entries come in sorted key order, and the present Tag
  // writes both its members.
  EXPECT_EQ(*j, R"({"owners":{"x":null,"y":{"key":"k","value":"v"}}})");
}

// Type checks reach inside elements: a string where a map is expected, a number inside a string
// map, a string in an integer list, a number inside a nested string list, and an array where a
// record is expected.
TEST(OptionalElements, WrongTypesInsideElementsFail) {
  for (const char* in :
       {R"({"tables":{"a":"x"}})", R"({"tables":{"a":{"k":1}}})", R"({"limits":[1,"2"]})",
        R"({"groups":[null,[1]]})", R"({"owners":{"a":[]}})"}) {
    s::Settings st;
    EXPECT_FALSE(DecodeJson(in, st).ok()) << in;
  }
}

// Records each message as "<level> <message>" and reports the debug level, so that no message is
// filtered out before it reaches the logger.
class RecordingSdkLogger : public SdkLogger {
 public:
  utils::Status Log(int level, std::string_view message) override {
    lines.push_back(std::to_string(level) + " " + std::string(message));
    return utils::Ok();
  }
  int LogLevel() const override { return kSdkLevelDebug; }
  std::vector<std::string> lines;
};

class PolymorphicTest : public ::testing::Test {
 protected:
  // Installed before each test and cleared after it, so that other tests never write into this
  // logger.
  void SetUp() override { SetSdkLogger(logger_); }
  void TearDown() override { SetSdkLogger(nullptr); }
  // Only the lines logged at level 1, with the "1 " prefix removed.
  std::vector<std::string> InfoLines() {
    std::vector<std::string> out;
    for (auto& l : logger_->lines) {
      if (l.rfind("1 ", 0) == 0) out.push_back(l.substr(2));
    }
    return out;
  }
  std::shared_ptr<RecordingSdkLogger> logger_ = std::make_shared<RecordingSdkLogger>();
};

// The discriminator picks the variant, and the base member "common" is filled too. A null list
// element stays absent. Matching is case-sensitive, unlike enumeration checks, so "IMAGE" keeps
// the base record with its JSON and logs a message. A member with no discriminator also keeps the
// base and logs an empty value.
TEST_F(PolymorphicTest, KnownAndUnknownDiscriminators) {
  s::GetInstanceResponse out;
  auto st = BindResponse(
      Answer(200, R"({"id":"i","sourceDetails":{"sourceType":"image","imageId":"m","common":"c"},)"
                  R"("moreSources":[{"sourceType":"bootVolume","bootVolumeId":"bv"},null,)"
                  R"({"sourceType":"IMAGE","imageId":"x","z":{"b":2,"a":1.50}}],)"
                  R"("sourceMap":{"k":{"common":"only"}}})"),
      out);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  const auto* img = out.Instance.Source.As<s::SourceFromImage>();
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->ImageId, "m");
  EXPECT_EQ(img->Common, "c");
  ASSERT_EQ(out.Instance.Sources->size(), 3u);
  EXPECT_NE((*out.Instance.Sources)[0].As<s::SourceFromBootVolume>(), nullptr);
  EXPECT_FALSE((*out.Instance.Sources)[1].has_value());
  // Case differs from the table: no match; the base is kept with its JSON.
  const auto& kept = (*out.Instance.Sources)[2];
  const auto* base = kept.As<s::SourceDetails>();
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->SourceType, "IMAGE");
  const auto* keyless = (*out.Instance.SourceMap)["k"].As<s::SourceDetails>();
  ASSERT_NE(keyless, nullptr);
  EXPECT_EQ(keyless->Common, "only");
  EXPECT_EQ(InfoLines(),
            (std::vector<std::string>{"Recieved unsupported enum value for SourceDetails: IMAGE.",
                                      "Recieved unsupported enum value for SourceDetails: ."}));

  // Re-encoded, the unknown member goes back as it came.
  auto j = EncodeJson(out.Instance);
  ASSERT_TRUE(j.ok()) << j.error().Text();
  // Known variants re-encode canonically with sorted keys, while the unmatched element is written
  // back from its raw JSON.
  EXPECT_EQ(*j,
            R"({"id":"i","moreSources":[{"bootVolumeId":"bv","sourceType":"bootVolume"},null,)" +
                kept.raw_json() +
                R"(],"sourceDetails":{"common":"c","imageId":"m","sourceType":"image"},)"
                R"("sourceMap":{"k":{"common":"only"}}})");
  // Exactly as received: member order and number spelling kept.
  EXPECT_EQ(kept.raw_json(), R"({"sourceType":"IMAGE","imageId":"x","z":{"b":2,"a":1.50}})");
}

// Decoding "{}" resets every member. Id and the single polymorphic Source become absent, while the
// polymorphic list and map members come out present and empty. Decoding nothing must not log an
// unsupported discriminator.
TEST_F(PolymorphicTest, RecordWithPolymorphicMembersReflectsTheTextAlone) {
  s::Instance inst;
  inst.Id = "old";
  inst.Source = PolyValue::Of(s::SourceFromBootVolume{});
  ASSERT_TRUE(DecodeJson("{}", inst).ok());
  EXPECT_FALSE(inst.Id.has_value());
  EXPECT_FALSE(inst.Source.has_value());
  ASSERT_TRUE(inst.Sources.has_value());
  EXPECT_TRUE(inst.Sources->empty());
  ASSERT_TRUE(inst.SourceMap.has_value());
  EXPECT_TRUE(logger_->lines.empty() || InfoLines().empty());
}

// A variant member of the wrong type fails the whole decode rather than falling back to the base.
TEST_F(PolymorphicTest, VariantOfWrongTypeFails) {
  s::Instance inst;
  auto st = DecodeJson(R"({"sourceDetails":{"sourceType":"image","sizeInGBs":"big"}})", inst);
  EXPECT_FALSE(st.ok());
}

// With polymorphic set, the event-stream check is skipped, so the body binds to the bootVolume
// variant despite that Content-Type. The operation table marks this body as polymorphic.
TEST_F(PolymorphicTest, PolymorphicResponseBody) {
  s::GetSourceResponse out;
  auto resp = Answer(200, R"({"sourceType":"bootVolume","bootVolumeId":"b"})",
                     {{"Content-Type", "text/event-stream"}});
  ASSERT_TRUE(BindResponse(resp, out, /*polymorphic=*/true).ok());
  EXPECT_NE(out.SourceDetails.As<s::SourceFromBootVolume>(), nullptr);
  EXPECT_TRUE(s::kGetSourceOp.polymorphic_body);
}

// Fields are printed in declaration order. Absent optionals show <nil>, unset lists [] and maps
// map[], map keys are sorted, and the empty Tier prints as nothing after "=". The float 1e7 prints
// as 1e+07, times as "2024-05-01 10:20:30.5 +0000 UTC", nested records in their own braces, and
// Password as the mask.
TEST(TextForm, RecordsShowFieldsAndMaskSecrets) {
  s::Tag t;
  EXPECT_EQ(t.String(), "{ Key=<nil> Value=<nil> }");
  s::Bucket b;
  b.Name = "ops";
  b.State = "ACTIVE";
  b.FreeformTags = std::map<std::string, std::string>{{"team", "a"}, {"env", "b"}};
  b.Password = "hunter2";
  b.Created = SDKTime{
      std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 10h + 20min + 30s + 500ms, 0};
  b.Alpha = 1e7f;
  b.Owner = s::Tag{"k", "v"};
  std::string text = b.String();
  EXPECT_EQ(text,
            "{ Name=ops Zeta=<nil> Alpha=1e+07 Ratio=<nil> IsPublic=<nil> Versioned=false Tier= "
            "State=ACTIVE Created=2024-05-01 10:20:30.5 +0000 UTC Expires=<nil> Labels=[] "
            "Tags=[] Owner={ Key=k Value=v } Required=<nil> FreeformTags=map[env:b team:a] "
            "DefinedTags=map[] Extra=<nil> Data=[] Password=<masked> }");

  s::GetBucketRequest req;
  // The request metadata member prints as {<nil>} after the request's own fields.
  EXPECT_EQ(req.String(),
            "{ NamespaceName=<nil> BucketName=<nil> Fields=[] Ids=[] Limit=<nil> SortOrder= "
            "Page=<nil> IfMatch=<nil> VskRequestId=<nil> RequestMetadata2=<nil> "
            "RequestMetadata={<nil>} }");

  // Masked by key name too, without a schema mark.
  s::Credential c;
  c.UserName = "u";
  c.Passphrase = "p";
  c.Token = "t";
  EXPECT_EQ(c.String(), "{ UserName=u Passphrase=<masked> Token=<masked> }");
  // The Authorization value is masked by its name, so no part of "Signature x" reaches the text.
  s::RotateCredentialRequest rot;
  rot.Authorization = "Signature x";
  EXPECT_EQ(rot.String().find("Signature"), std::string::npos);

  s::GetBucketResponse resp;
  // A response's text begins with RawResponse, followed by the nested body record.
  EXPECT_EQ(resp.String().rfind("{ RawResponse=<nil> Bucket={ Name=<nil>", 0), 0u);
}

// The same record drives the path, the text form and the enumeration check. Allowed values pass in
// any case, and the empty string passes too. Near misses with a leading space or a suffix fail
// with the full list of allowed values.
TEST(TextForm, CompartmentRead) {
  s::GetCompartmentRequest req;
  EXPECT_EQ(req.String(), "{ CompartmentId=<nil> VskRequestId=<nil> RequestMetadata={<nil>} }");
  req.CompartmentId = "c-42";
  req.VskRequestId = "q-7";
  EXPECT_EQ(req.String(), "{ CompartmentId=c-42 VskRequestId=q-7 RequestMetadata={<nil>} }");
  auto r = req.HTTPRequest("GET", "/compartments/{compartmentId}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, "/compartments/c-42");

  s::Compartment c;
  c.Name = "ops";
  c.LifecycleState = "ACTIVE";
  EXPECT_EQ(c.String(),
            "{ Id=<nil> CompartmentId=<nil> Name=ops Description=<nil> TimeCreated=<nil> "
            "LifecycleState=ACTIVE InactiveStatus=<nil> IsAccessible=<nil> FreeformTags=map[] "
            "DefinedTags=map[] }");
  c.FreeformTags = std::map<std::string, std::string>{{"team", "a"}, {"env", "b"}};
  EXPECT_NE(c.String().find(" FreeformTags=map[env:b team:a] "), std::string::npos);
  for (std::string ok : {"ACTIVE", "active", "Active", ""}) {
    c.LifecycleState = ok;
    EXPECT_TRUE(c.ValidateEnumValue().ok()) << ok;
  }
  for (std::string bad : {"UPDATING", " ACTIVE", "ACTIVE_"}) {
    c.LifecycleState = bad;
    auto st = c.ValidateEnumValue();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "unsupported enum value for LifecycleState: " + bad +
                                     ". Supported values are: CREATING,ACTIVE,DELETED.");
  }

  s::GetCompartmentResponse resp;
  // The integer inactiveStatus and the fractional UTC time bind from the body, and etag binds from
  // the headers.
  ASSERT_TRUE(BindResponse(Answer(200,
                                  R"({"id":"c-42","lifecycleState":"ACTIVE","inactiveStatus":7,)"
                                  R"("timeCreated":"2024-05-01T10:20:30.5Z"})",
                                  {{"etag", "e"}, {"vsk-request-id", "r"}}),
                           resp)
                  .ok());
  EXPECT_EQ(resp.Compartment.Id, "c-42");
  EXPECT_EQ(resp.Compartment.InactiveStatus, 7);
  EXPECT_EQ(resp.Etag, "e");
  EXPECT_NE(resp.String().find("TimeCreated=2024-05-01 10:20:30.5 +0000 UTC"), std::string::npos);
}

// Secret-named keys are masked at every depth, through nested objects and arrays, while other
// values such as "keep" stay. "resourcePrincipalToken" counts as secret, and output keys come out
// sorted. Text that is not JSON is replaced whole.
TEST(Masking, JsonBodiesForLogs) {
  EXPECT_EQ(MaskJsonSecrets(R"({"token":"abc","inner":{"resourcePrincipalToken":"x",)"
                            R"("privateKey":"k","keep":"v"},"list":[{"password":"p"}]})"),
            R"({"inner":{"keep":"v","privateKey":"<masked>","resourcePrincipalToken":"<masked>"},)"
            R"("list":[{"password":"<masked>"}],"token":"<masked>"})");
  EXPECT_EQ(MaskJsonSecrets("token=abc"), "<masked>");
}

// Status 200 picks the OK record and 404 the documented NotFound record, which carries the error
// payload and the request id header. The undocumented 503 falls back to Default. As returns null
// whenever the bound record is of another type.
TEST(ResultsForm, OneTypedResultPerStatus) {
  const auto& op = s::kCreateItemOp;
  EXPECT_EQ(op.form, OperationForm::kResults);
  auto ok = BindResults(Answer(200, R"({"name":"b"})", {{"etag", "e"}}), op);
  ASSERT_TRUE(ok.ok());
  ASSERT_NE(ok->As<s::CreateItemOK>(), nullptr);
  EXPECT_EQ(ok->result->name, "OK");
  EXPECT_EQ(ok->As<s::CreateItemOK>()->Etag, "e");
  EXPECT_EQ(ok->As<s::CreateItemOK>()->Payload.Name, "b");

  auto nf = BindResults(
      Answer(404, R"({"code":"NotFound","message":"Agent not found"})", {{"vsk-request-id", "r"}}),
      op);
  ASSERT_TRUE(nf.ok());
  EXPECT_EQ(nf->result->name, "NotFound");
  EXPECT_EQ(nf->As<s::ItemError>()->Payload.Message, "Agent not found");
  EXPECT_EQ(nf->As<s::ItemError>()->VskRequestID, "r");

  auto other = BindResults(Answer(503, R"({"code":"X","message":"m"})"), op);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->result->name, "Default");
  EXPECT_EQ(other->status, 503);
  EXPECT_EQ(other->As<s::CreateItemOK>(), nullptr);
}

TEST(RequestBinding, DefaultRequestAndHostTemplateParams) {
  // The Date header is built from the given time in HTTP date form, and exactly four default
  // headers are present.
  auto r = BuildDefaultRequest("GET", "/regions", kNow);
  EXPECT_EQ(r.headers.GetOr("Date"), "Fri, 01 Mar 2024 10:00:00 GMT");
  EXPECT_EQ(r.headers.GetOr("Content-Length"), "0");
  EXPECT_EQ(r.headers.Entries().size(), 4u);

  s::PutObjectRequest put;
  put.NamespaceName = "acme";
  put.ObjectName = "o";
  put.ContentLength = 3;
  // Only the mandatory text parameters with a wire name are listed, in field order. The integer
  // ContentLength is not among them.
  EXPECT_EQ(MandatoryTextParams(s::PutObjectRequest::Descriptor(), &put),
            (std::vector<std::pair<std::string, std::string>>{{"namespaceName", "acme"},
                                                              {"objectName", "o"}}));
}

// The operation and enumeration tables are constants, and the static_asserts show they can be read
// at compile time.
TEST(OperationTable, HoldsTheSchemaValues) {
  EXPECT_EQ(s::kGetBucketOp.path, "/n/{namespaceName}/b/{bucketName}");
  EXPECT_EQ(s::kGetBucketOp.request, &s::GetBucketRequest::Descriptor());
  EXPECT_EQ(s::kGetBucketOp.retry, RetryDefault::kDefault);
  EXPECT_EQ(s::kPutObjectOp.retry, RetryDefault::kNone);
  EXPECT_EQ(s::kCreateBucketOp.retry_token_field, "VskRetryToken");
  EXPECT_EQ(s::kCreateBucketOp.reference, "Bucket/CreateBucket");
  EXPECT_TRUE(s::kGetObjectOp.keep_body);
  static_assert(s::kOperations[0].name == "GetBucket");
  static_assert(s::kStorageTierEnumDesc.values.size() == 3);
  static_assert(s::StorageTierEnum::kInfrequentAccess == "InfrequentAccess");
}

}  // namespace
}  // namespace vireth::cloudsdk::common
