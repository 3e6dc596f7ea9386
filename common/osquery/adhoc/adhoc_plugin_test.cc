#include "common/osquery/adhoc/adhoc_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/osquery/adhoc/fakes_for_test.h"
#include "common/osquery/extensionmanager/extension_manager.h"
#include "common/osquery/query/query_key.h"
#include "common/osquery/testing/standin_process.h"

namespace vireth::common::osquery::adhoc {
namespace {

using osquery::testing::StandInProcess;
using osquery::testing::TempDir;
using ::testing::HasSubstr;
using namespace adhoc::testing;  // NOLINT: the fakes

config::ExtensionServerConfig ServerConfig(const std::string& socket) {
  config::ExtensionServerConfig c;
  c.Name = "vireth";
  c.Socket = socket;
  c.ServerOpts = {{config::ExtensionServerOption::Kind::kServerTimeout, std::chrono::seconds(3)},
                  {config::ExtensionServerOption::Kind::kPingInterval, std::chrono::seconds(5)}};
  c.Timeout = std::chrono::seconds(3);
  return c;
}

// A kelvra_file_collection stand-in: rows of every query id it is asked for,
// and of another query's files when no id is given.
class FileTable {
 public:
  std::shared_ptr<sdk::OsqueryPlugin> Plugin() {
    return std::make_shared<sdk::TablePluginAdapter>(
        "kelvra_file_collection",
        std::vector<sdk::ColumnDefinition>{{"id", "TEXT", 0}, {"path", "TEXT", 0}},
        [this](const utils::Context&, const sdk::QueryContext& qc) -> utils::Result<sdk::Rows> {
          // Gathers the values of equality constraints on id; a query bound to its own id arrives
          // here with one.
          std::vector<std::string> ids;
          auto it = qc.Constraints.find("id");
          if (it != qc.Constraints.end()) {
            for (const auto& c : it->second.Constraints) {
              if (c.Operator == sdk::kOpEquals) ids.push_back(c.Expression);
            }
          }
          std::lock_guard<std::mutex> lock(mu_);
          // Only ids actually given are recorded, so Asked() shows exactly which query ids the
          // daemon passed in.
          asked_.insert(asked_.end(), ids.begin(), ids.end());
          // Without an id the rows belong to another query, so an unbound query would get foreign
          // rows back.
          if (ids.empty()) ids.push_back("someone-else");
          sdk::Rows rows;
          for (const auto& id : ids) {
            // Three rows per id; the file query's where clause keeps only /a and /b.
            for (const char* p : {"/a", "/b", "/c"}) rows.push_back({{"id", id}, {"path", p}});
          }
          return rows;
        });
  }
  std::vector<std::string> Asked() const {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;  // guards asked_
  std::vector<std::string> asked_;
};

std::shared_ptr<sdk::OsqueryPlugin> BigTable() {
  return std::make_shared<sdk::TablePluginAdapter>(
      "vrk_big", std::vector<sdk::ColumnDefinition>{{"blob", "TEXT", 0}},
      [](const utils::Context&, const sdk::QueryContext&) -> utils::Result<sdk::Rows> {
        // One 300000-byte value, whose result the test expects in a post of its own, compressed.
        return sdk::Rows{{{"blob", std::string(300000, 'b')}}};
      });
}

// The tokens are made from the id so that NeverLogged can search for each query's tokens;
// size_limit is in megabytes and 0 leaves it unset.
AdhocQuerySummary Query(std::string id, std::string sql, int64_t size_limit = 0) {
  return AdhocQuerySummary{id,          "us-region-1", std::move(sql),
                           "rpt-" + id, "spst-" + id,  size_limit};
}

TEST(AdhocPluginStandInTest, PushedQueriesRunInOsquerydAndTheirResultsComeBackByKey) {
  TempDir dir;
  const std::string socket = dir.path() + "/osquery.em";
  StandInProcess standin(
      socket, {"--require", "vireth", "--distributed-plugin", kAdhocPluginName, "--schedule-ticks",
               "1", "--distributed-interval", "1", "--first-uuid", "9"});
  ASSERT_TRUE(standin.WaitFor("listening"));

  auto [logger, core] = logging::NewRecordingLogger();
  FakeReceiver receiver;
  FakePoster poster;
  FakeAuthService auth;
  FakeStore store;
  // denied is left out of allowed, so FakeAuthService refuses it and it never reaches the daemon.
  auth.allowed = {"files", "big", "missing"};
  IntakeDeps deps;
  deps.receiver = &receiver;
  deps.poster = &poster;
  deps.logger = logger;
  // With authorisation on, every query passes through the fake factory and the fake auth service
  // before it is held.
  deps.query_auth_enabled = true;
  deps.auth_service = &auth;
  deps.make_provider = FakeFactory();
  deps.provider_store = &store;
  utils::CancelableContext agent = utils::WithCancel(utils::Context::Background());
  auto intake = AdhocQueryIntake::Start(agent, std::move(deps));
  AdhocResultWriter writer(logger, poster);

  receiver.Push(std::vector<AdhocQuerySummary>{
      Query("files", "select path from kelvra_file_collection where path = '/a' or path = '/b'",
            10),
      Query("denied", "select * from kelvra_file_collection where path = '/a'"),
      Query("big", "select blob from vrk_big where 1", 1),
      Query("missing", "select * from no_such_table"),
  });
  // The refused query is answered before osqueryd ever sees it.
  ASSERT_TRUE(WaitUntil([&] { return intake->Held() == 3 && poster.Posts().size() == 1; }));
  // The refused item carries the fixed not-authorised message, the query's region, no rows and
  // FAILED.
  FakePoster::Post refused = poster.Posts()[0];
  ASSERT_EQ(refused.items.size(), 1u);
  EXPECT_EQ(refused.items[0],
            (AdhocResultItem{"denied", kNotAuthorizedMessage, "us-region-1", {}, "FAILED"}));

  FileTable files;
  auto server = extensionmanager::NewServer(ServerConfig(socket), logger);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  (*server)->RegisterPlugin({files.Plugin(), BigTable(), NewAdhocPlugin(*intake, writer)});
  ASSERT_TRUE((*server)->Run(utils::Context::Background()).ok());

  EXPECT_EQ(standin.Wait(), 0);
  EXPECT_TRUE(standin.WaitFor("distributed", {{"status", 0}, {"message", "OK"}}));

  // The file query ran bound to its own id; only its own rows came back.
  EXPECT_THAT(files.Asked(),
              ::testing::AllOf(::testing::Not(::testing::IsEmpty()), ::testing::Each("files")));
  // Only admitted queries have a provider stored under their own id; FakeStore counts a provider
  // only when its key id matches that id.
  EXPECT_THAT(store.Ids(), ::testing::UnorderedElementsAre("files", "big", "missing"));

  // Three posts in all: the refused item first, then the two written by the result writer.
  std::vector<FakePoster::Post> posts = poster.Posts();
  ASSERT_EQ(posts.size(), 3u);
  // Results are named by key text, so "big" comes first, alone and
  // compressed, over its 1 MB limit in bytes.
  ASSERT_EQ(posts[1].items.size(), 1u);
  EXPECT_TRUE(posts[1].compressed);
  EXPECT_EQ(posts[1].items[0].adhoc_query_id, "big");
  EXPECT_EQ(posts[1].items[0].state, "COMPLETED");
  ASSERT_EQ(posts[1].items[0].result.size(), 1u);
  EXPECT_EQ(posts[1].items[0].result[0].at("blob").size(), 300000u);

  // files and missing share one uncompressed post; files returns just the selected path column of
  // its two matching rows with no error, while the missing table's error comes back as a FAILED
  // item.
  EXPECT_FALSE(posts[2].compressed);
  ASSERT_EQ(posts[2].items.size(), 2u);
  const AdhocResultItem& f = posts[2].items[0];
  EXPECT_EQ(f, (AdhocResultItem{
                   "files", "", "us-region-1", {{{"path", "/a"}}, {{"path", "/b"}}}, "COMPLETED"}));
  const AdhocResultItem& m = posts[2].items[1];
  EXPECT_EQ(m.adhoc_query_id, "missing");
  EXPECT_EQ(m.monitoring_region, "us-region-1");
  EXPECT_EQ(m.state, "FAILED");
  EXPECT_THAT(m.error_message, HasSubstr("no such table"));
  EXPECT_TRUE(m.result.empty());

  // No log message or field may contain either token of any query, refused ones included.
  for (const char* id : {"files", "denied", "big", "missing"}) {
    EXPECT_TRUE(NeverLogged(*core, std::string("rpt-") + id)) << id;
    EXPECT_TRUE(NeverLogged(*core, std::string("spst-") + id)) << id;
  }
  // The server is shut down before the agent context is cancelled; the intake's destructor then
  // cancels and joins its own tasks when it leaves scope.
  ASSERT_TRUE((*server)->Shutdown(utils::Context::Background()).ok());
  agent.Cancel();
}

}  // namespace
}  // namespace vireth::common::osquery::adhoc
