/*
 * Drives an AdhocQueryIntake end to end through a fake receiver, poster, auth service, provider
 * store and clock. The tests check what getQueries hands out, what is refused and posted, and what
 * is logged. Each test starts the intake from the fixture, feeds batches through the fake
 * receiver, then polls with WaitUntil, because checking and holding happen on the intake's own
 * tasks. A recording logger lets the tests assert on log messages, and check that the per-query
 * strings built by Query never appear in any entry.
 */
#include "common/osquery/adhoc/query_intake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/osquery/adhoc/fakes_for_test.h"
#include "common/osquery/query/query_key.h"

namespace vireth::common::osquery::adhoc {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace testing;  // NOLINT: the fakes

// Every query shares the region us-region-1 and carries two strings derived from its id, so each
// test can check per id that neither is ever logged; a size_limit of 0 is the no-limit case.
AdhocQuerySummary Query(std::string id, std::string sql, int64_t size_limit = 0) {
  return AdhocQuerySummary{
      id, "us-region-1", std::move(sql), "rpt-secret-" + id, "spst-secret-" + id, size_limit};
}

// The expected getQueries name. The limit here is the one the intake puts in the key, so a query's
// size_limit of 10 is expected as 10000000, as the tests show.
std::string Key(const std::string& id, int64_t limit) {
  return query::EncodeAdhocQueryKey({id, "us-region-1", limit});
}

class IntakeTest : public ::testing::Test {
 protected:
  std::unique_ptr<AdhocQueryIntake> Start(bool auth) {
    IntakeDeps deps;
    deps.receiver = &receiver_;
    deps.poster = &poster_;
    deps.logger = logger_;
    deps.query_auth_enabled = auth;
    deps.auth_service = &auth_;
    // The factory fails only for the id unbuildable. In the authorisation test that query is
    // refused before the auth service is asked, although the service would allow it.
    deps.make_provider = FakeFactory({"unbuildable"});
    deps.provider_store = &store_;
    deps.clock = &clock_;
    return AdhocQueryIntake::Start(agent_.ctx(), std::move(deps));
  }
  // The queries map of a getQueries answer.
  static nlohmann::json Queries(AdhocQueryIntake& intake) {
    utils::Result<std::string> doc = intake.GetQueries(utils::Context::Background());
    EXPECT_TRUE(doc.ok());
    nlohmann::json j = nlohmann::json::parse(*doc);
    // A null answer stays null so callers can test is_null; each call also drains what it returns,
    // so a second call sees only later arrivals.
    return j.is_null() ? j : j.at("queries");
  }

  utils::FakeClock clock_;
  // The agent context runs on the fake clock, so the 15-second wait after a failed read passes
  // only when a test advances it; cancelling it stops every intake task.
  utils::CancelableContext agent_ = utils::WithCancel(utils::Context::Background(clock_));
  FakeReceiver receiver_;
  FakePoster poster_;
  FakeAuthService auth_;
  FakeStore store_;
  // Each fixture records its own log entries, so message counts are per test.
  std::pair<logging::Logger, std::shared_ptr<logging::RecordingCore>> rec_ =
      logging::NewRecordingLogger();
  logging::Logger logger_ = rec_.first;
  std::shared_ptr<logging::RecordingCore> core_ = rec_.second;
};

TEST_F(IntakeTest, WithoutAuthorisationEveryQueryIsHeldOnceUnderItsKey) {
  auto intake = Start(false);
  // Before any batch arrives the answer is the null text, and the empty poll is itself logged.
  EXPECT_TRUE(Queries(*intake).is_null());
  EXPECT_TRUE(core_->Has("no adhoc queries were collected from server"));

  receiver_.Push(std::vector<AdhocQuerySummary>{
      Query("a", "select 1", 10), Query("b", "select 2"),
      Query("c", "select path from kelvra_file_collection where path = '/x' or size > 1")});
  // Held is polled because the checking worker handles the batch on its own task.
  ASSERT_TRUE(WaitUntil([&] { return intake->Held() == 3; }));
  nlohmann::json q = Queries(*intake);
  // Query c reads kelvra_file_collection, so its text is bound to its own id. The original
  // condition is wrapped in parentheses and joined by and, so its or cannot widen the match beyond
  // id c.
  EXPECT_EQ(q, (nlohmann::json{
                   {Key("a", 10000000), "select 1"},
                   {Key("b", 0), "select 2"},
                   {Key("c", 0),
                    "select path from kelvra_file_collection where id = 'c' and (path = '/x' or "
                    "size > 1)"},
               }));
  // The first answer took everything, so nothing is left.
  EXPECT_TRUE(Queries(*intake).is_null());  // drained
  EXPECT_TRUE(poster_.Posts().empty());
  // With authorisation off, the auth service is never consulted.
  EXPECT_TRUE(auth_.Asked().empty());
  EXPECT_TRUE(WaitUntil([&] { return receiver_.KeptAlive(); }));
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_TRUE(NeverLogged(*core_, std::string("rpt-secret-") + id));
    EXPECT_TRUE(NeverLogged(*core_, std::string("spst-secret-") + id));
  }
  // One appended entry per held query, in arrival order.
  auto appended = core_->WithMessage("appended adhoc queries to the collection set");
  ASSERT_EQ(appended.size(), 3u);
  EXPECT_EQ(appended[0].Text("adhoc_query"), "select 1");
}

TEST_F(IntakeTest, WithAuthorisationRefusedQueriesAreAnsweredWithFailedResults) {
  // files-bad and unbuildable are allowed by the service yet still refused: one for its text, the
  // other because its provider cannot be built.
  auth_.allowed = {"ok", "files", "files-bad", "unbuildable"};
  auth_.failing = {"broken"};
  auto intake = Start(true);
  receiver_.Push(std::vector<AdhocQuerySummary>{
      Query("ok", "select 1"),
      Query("denied", "select 2"),
      Query("broken", "select 3"),
      Query("unbuildable", "select 4"),
      Query("files", "SELECT * FROM kelvra_file_collection WHERE path = '/a' OR path = '/b'"),
      Query("files-bad", "select * from kelvra_file_collection where id = 'ok'"),
  });
  // All four refusals from one batch go out as a single post.
  ASSERT_TRUE(WaitUntil([&] { return poster_.Posts().size() == 1; }));
  ASSERT_TRUE(
      WaitUntil([&] { return core_->Has("posted NotAuthorized query results successfully"); }));
  EXPECT_EQ(Queries(*intake),
            (nlohmann::json{{Key("ok", 0), "select 1"},
                            {Key("files", 0),
                             "SELECT * FROM kelvra_file_collection WHERE id = 'files' and (path = "
                             "'/a' OR path = '/b')"}}));

  FakePoster::Post post = poster_.Posts()[0];
  EXPECT_FALSE(post.compressed);
  ASSERT_EQ(post.items.size(), 4u);
  // The first three are the authorisation refusals and carry the fixed message; files-bad carries
  // its own reason, checked below.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(post.items[i].error_message, kNotAuthorizedMessage) << i;
    EXPECT_EQ(post.items[i].state, "FAILED");
    EXPECT_EQ(post.items[i].monitoring_region, "us-region-1");
    EXPECT_TRUE(post.items[i].result.empty());
  }
  // Refused items keep the order of the batch.
  EXPECT_EQ(post.items[0].adhoc_query_id, "denied");
  EXPECT_EQ(post.items[1].adhoc_query_id, "broken");
  EXPECT_EQ(post.items[2].adhoc_query_id, "unbuildable");
  EXPECT_EQ(post.items[3].adhoc_query_id, "files-bad");
  EXPECT_THAT(post.items[3].error_message, ::testing::HasSubstr("refers to the id column"));

  // Only what was granted keeps its credentials; a query refused for its
  // text is never checked.
  EXPECT_THAT(store_.Ids(), ElementsAre("ok", "files"));
  // files-bad and unbuildable are absent because neither reached the service.
  EXPECT_THAT(auth_.Asked(), UnorderedElementsAre("ok", "denied", "broken", "files"));
  auto dropped = core_->WithMessage("dropped the adhoc query which is not authorized");
  // One dropped entry per authorisation refusal; only broken, whose check failed, carries an error
  // field.
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_FALSE(dropped[0].Find("error"));
  EXPECT_TRUE(dropped[1].Find("error"));
  for (const char* id : {"ok", "denied", "broken", "unbuildable", "files", "files-bad"}) {
    EXPECT_TRUE(NeverLogged(*core_, std::string("rpt-secret-") + id)) << id;
    EXPECT_TRUE(NeverLogged(*core_, std::string("spst-secret-") + id)) << id;
  }
}

TEST_F(IntakeTest, KeysCarryTheSizeLimitInBytesAndTheLaterOfEqualKeysWins) {
  auto intake = Start(false);
  // The two a queries encode to the same key. Held still counts four, but the answer keeps only
  // the later text. INT64_MAX / 1000 saturates at INT64_MAX instead of overflowing when scaled.
  receiver_.Push(std::vector<AdhocQuerySummary>{Query("a", "select 1", 10),
                                                Query("huge", "select 2", INT64_MAX / 1000),
                                                Query("a", "select 3", 10)});
  receiver_.Push(std::vector<AdhocQuerySummary>{Query("b", "select 4")});
  ASSERT_TRUE(WaitUntil([&] { return intake->Held() == 4; }));
  EXPECT_EQ(Queries(*intake), (nlohmann::json{{Key("a", 10000000), "select 3"},
                                              {Key("huge", INT64_MAX), "select 2"},
                                              {Key("b", 0), "select 4"}}));
}

TEST_F(IntakeTest, AFailedReadWaitsFifteenSecondsBeforeTheNextRead) {
  // Start still returns; the failed connect is logged once, with the response text the fake
  // reports.
  receiver_.connect_error = utils::Error("handshake failed");
  auto intake = Start(false);
  auto failed = core_->WithMessage(
      "failed to establish a websocket connection to vrk adhoc server when getting adhoc queries");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Text("resp"), "HTTP/1.1 401 Unauthorized");

  receiver_.Push(utils::Error("connection closed"));
  // Waits for the intake to arm its 15-second retry timer before the clock moves.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(receiver_.Reads(), 1);
  // At 14 seconds no second read has happened; the batch pushed next is read only once the last
  // second passes.
  clock_.Advance(std::chrono::seconds(14));
  EXPECT_EQ(receiver_.Reads(), 1);
  receiver_.Push(std::vector<AdhocQuerySummary>{Query("a", "select 1")});
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return intake->Held() == 1; }));
  // EXPECT_GE because the collector may already be waiting in a further read.
  EXPECT_GE(receiver_.Reads(), 2);
  EXPECT_TRUE(core_->Has("failed to collect adhoc queries from the adhoc server"));
  EXPECT_TRUE(core_->Has(
      "no adhoc query is collected, skip appending adhoc queries to the collection set"));
}

TEST_F(IntakeTest, StopsWithTheAgentContext) {
  auto intake = Start(false);
  // Waits until the collector is blocked in a read, so the cancellation has to wake it.
  ASSERT_TRUE(WaitUntil([&] { return receiver_.Reads() == 1; }));
  agent_.Cancel();
  // The reset would hang if any task ignored the cancelled context.
  intake.reset();  // joins every task
  EXPECT_TRUE(core_->Has("received context done signal, stop collecting adhoc queries"));
}

}  // namespace
}  // namespace vireth::common::osquery::adhoc
