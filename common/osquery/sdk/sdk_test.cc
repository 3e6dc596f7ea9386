/*
 * Tests for the SDK: query-context parsing in current and older forms, logger request routing and
 * failure reporting, config and distributed failure texts, and the Unix socket helpers. The socket
 * tests check the owner-only mode, replacement of a stale socket, refusal to remove a regular
 * file, the path length limit and the peer uid check. The peer test forks children that connect as
 * root and as uid 65534, so it is skipped unless run as root.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <fstream>

#include "common/osquery/sdk/plugin.h"
#include "common/osquery/sdk/query_context.h"
#include "common/osquery/sdk/unix_socket.h"

namespace vireth::common::osquery::sdk {
namespace {

using ::testing::ElementsAre;
using utils::Context;

TEST(QueryContextTest, CurrentAndOlderForms) {
  struct Case {
    const char* json;
    // The constraint list expected for the column called "name".
    ConstraintList name;
  } cases[] = {
      {R"({"constraints":[{"name":"name","list":[{"op":2,"expr":"x"}],"affinity":"TEXT"}],
           "colsUsed":["name"],"colsUsedBitset":1})",
       {"TEXT", {{2, "x"}}}},
      // Older daemons: the operator as a text, an empty list as "".
      {R"({"constraints":[{"name":"name","list":[{"op":"65","expr":"a%"}],"affinity":"TEXT"}]})",
       {"TEXT", {{65, "a%"}}}},
      {R"({"constraints":[{"name":"name","list":"","affinity":"TEXT"}]})", {"TEXT", {}}},
  };
  for (const auto& c : cases) {
    // Every case must parse and yield exactly its expected list for that column.
    auto qc = ParseQueryContext(c.json);
    ASSERT_TRUE(qc.ok()) << c.json;
    EXPECT_EQ(qc->Constraints.at("name"), c.name) << c.json;
  }
  // Reparses the first case because only it carries colsUsed and the bitset.
  auto full = ParseQueryContext(cases[0].json);
  EXPECT_THAT(full->ColsUsed, ElementsAre("name"));
  EXPECT_EQ(full->ColsUsedBitset, 1u);
  // Invalid JSON and a non-numeric operator fail, while an empty text succeeds with no
  // constraints.
  EXPECT_FALSE(ParseQueryContext("{nope").ok());
  EXPECT_FALSE(ParseQueryContext(R"({"constraints":[{"name":"a","list":[{"op":"x"}]}]})").ok());
  EXPECT_TRUE(ParseQueryContext("")->Constraints.empty());
}

TEST(LoggerAdapterTest, RequestsByKind) {
  std::vector<std::pair<LogType, std::string>> got;
  LoggerPluginAdapter logger(
      "l",
      [&](const Context&, LogType t, const std::string& text) {
        got.emplace_back(t, text);
        // The callback records every call and refuses the text "bad", so the adapter's failure
        // path and message can be checked.
        return text == "bad" ? utils::Status(utils::Error("refused")) : utils::Ok();
      },
      /*features=*/3);
  auto call = [&](PluginRequest r) { return logger.Call(Context::Background(), r); };
  EXPECT_EQ(call({{"action", "features"}}).status.code, 3);  // the bitmask is the code
  EXPECT_EQ(call({{"string", "r"}, {"category", "event"}}).status.code, 0);
  EXPECT_EQ(call({{"snapshot", "s"}}).status.code, 0);
  // An empty array makes no calls, so it adds nothing to got.
  EXPECT_EQ(call({{"status", "true"}, {"log", "[]"}}).status.code, 0);
  EXPECT_EQ(call({{"status", "true"}, {"log", R"([{"s":0,"m":"a"},{"s":1,"m":"b"}])"}}).status.code,
            0);
  // A status log that is not JSON is still accepted and is passed on whole as one record.
  EXPECT_EQ(call({{"status", "true"}, {"log", "not json"}}).status.code, 0);
  EXPECT_EQ(call({{"event", "e"}}).status.code, 0);
  auto refused = call({{"string", "bad"}});
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_EQ(refused.status.message, "refused");
  EXPECT_EQ(call({{"what", "x"}}).status.code, 1);
  // got is in call order; "bad" is recorded because the callback runs before its refusal is turned
  // into a failure.
  EXPECT_THAT(got, ElementsAre(std::pair{LogType::kString, std::string("r")},
                               std::pair{LogType::kSnapshot, std::string("s")},
                               std::pair{LogType::kStatus, std::string(R"({"m":"a","s":0})")},
                               std::pair{LogType::kStatus, std::string(R"({"m":"b","s":1})")},
                               std::pair{LogType::kStatus, std::string("not json")},
                               std::pair{LogType::kEvent, std::string("e")},
                               std::pair{LogType::kString, std::string("bad")}));
}

TEST(ConfigAndDistributedAdapterTest, FailuresCarryTheTextsOsquerydLogs) {
  // fail switches one adapter's config callback between a single source and an error.
  bool fail = false;
  ConfigPluginAdapter config(
      "c", [&](const Context&) -> utils::Result<std::map<std::string, std::string>> {
        if (fail) return utils::Error("no network");
        return std::map<std::string, std::string>{{"config1", "{}"}};
      });
  auto ok = config.Call(Context::Background(), {{"action", "genConfig"}});
  EXPECT_EQ(ok.status.code, 0);
  ASSERT_EQ(ok.response.size(), 1u);
  EXPECT_EQ(ok.response[0].at("config1"), "{}");
  fail = true;
  auto failed = config.Call(Context::Background(), {{"action", "genConfig"}});
  EXPECT_EQ(failed.status.code, 1);
  EXPECT_EQ(failed.status.message, "error getting config: no network");
  // No pack callback was given, so genPack is reported as an unknown action.
  auto unknown = config.Call(Context::Background(), {{"action", "genPack"}});
  EXPECT_EQ(unknown.status.message, "unknown action: genPack");

  DistributedPluginAdapter distributed(
      "d", [](const Context&) -> utils::Result<std::string> { return utils::Error("down"); },
      [](const Context&, const std::string&) { return utils::Ok(); });
  EXPECT_EQ(distributed.Call(Context::Background(), {{"action", "getQueries"}}).status.message,
            "error getting queries: down");
}

TEST(UnixSocketTest, ListenIsOwnerOnlyAndKeepsOtherFiles) {
  char tmpl[] = "/tmp/vrk-sdk-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string sock = dir + "/s.1";
  auto fd = ListenUnix(sock);
  ASSERT_TRUE(fd.ok()) << fd.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  // The socket file must come out owner-only, mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(*fd);
  // A stale socket is replaced; a regular file in its place is not.
  auto again = ListenUnix(sock);
  ASSERT_TRUE(again.ok());
  ::close(*again);
  ::unlink(sock.c_str());
  std::ofstream(sock) << "data";
  // A regular file at the path makes ListenUnix fail instead of being removed.
  EXPECT_FALSE(ListenUnix(sock).ok());
  ::unlink(sock.c_str());
  ::rmdir(dir.c_str());

  // 97 characters is accepted and 98 rejected, pinning the length limit exactly.
  EXPECT_TRUE(ValidateManagerSocketPath(std::string(97, 'a')).ok());
  EXPECT_FALSE(ValidateManagerSocketPath(std::string(98, 'a')).ok());
}

// Connections from other users are refused even where the socket's mode
// would let them in.
TEST(UnixSocketTest, PeerCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  char tmpl[] = "/tmp/vrk-sdk-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // Directory 0755 and socket 0666 leave the file modes open, so only the peer check can turn away
  // uid 65534.
  ASSERT_EQ(::chmod(tmpl, 0755), 0);
  std::string sock = std::string(tmpl) + "/s.2";
  auto fd = ListenUnix(sock);
  ASSERT_TRUE(fd.ok());
  ASSERT_EQ(::chmod(sock.c_str(), 0666), 0);

  // Each child drops to uid if it is non-zero, connects and then blocks reading until the parent
  // closes; exit 2 marks a failed uid change and exit 3 a failed connect.
  auto connect_as = [&](uid_t uid) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // setgid comes before setuid because once the uid is dropped the process may no longer
      // change its group.
      if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) _exit(2);
      int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // addr is zero-filled, so copying the shorter path leaves it terminated.
      std::memcpy(addr.sun_path, sock.data(), sock.size());
      if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(3);
      char b;
      (void)!::read(c, &b, 1);  // until the server closes
      _exit(0);
    }
    return pid;
  };
  struct Case {
    uid_t uid;
    bool allowed;
  } cases[] = {{0, true}, {65534, false}};
  for (const auto& c : cases) {
    pid_t child = connect_as(c.uid);
    // Each accept pairs with the one child just forked, which is blocked in connect or read.
    int conn = ::accept(*fd, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    // The sentinel 12345 shows PeerAllowed writes the peer uid even when it refuses.
    uid_t peer = 12345;
    EXPECT_EQ(PeerAllowed(conn, &peer), c.allowed);
    EXPECT_EQ(peer, c.uid);
    ::close(conn);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit 0 means the child connected and its read returned after the parent closed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ::close(*fd);
  ::unlink(sock.c_str());
  ::rmdir(tmpl);
}

}  // namespace
}  // namespace vireth::common::osquery::sdk
