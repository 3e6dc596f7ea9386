#include "internal/agent/agent.h"

#include <gtest/gtest.h>

namespace vireth::internal::agent {
namespace {

using TableMap = std::map<std::string, std::map<std::string, std::string>>;

TEST(MergeTableConfigurations, RemoteSettingsReplaceOnlyTheirKeys) {
  struct Case {
    std::string name;
    TableMap local;
    TableMap remote;
    TableMap want;
  };
  std::vector<Case> cases = {
      {"NewTableAddedWhole",
       {{"a", {{"table_name", "a"}, {"frequency", "1h"}}}},
       {{"b", {{"table_name", "b"}, {"frequency", "5m"}}}},
       {{"a", {{"table_name", "a"}, {"frequency", "1h"}}},
        {"b", {{"table_name", "b"}, {"frequency", "5m"}}}}},
      {"KeyReplacedOthersKept",
       {{"a", {{"table_name", "a"}, {"frequency", "1h"}, {"platform", "linux"}}}},
       {{"a", {{"frequency", "5m"}, {"extra", "x"}}}},
       {{"a", {{"table_name", "a"}, {"frequency", "5m"}, {"platform", "linux"}, {"extra", "x"}}}}},
      {"EmptyRemote", {{"a", {{"k", "v"}}}}, {}, {{"a", {{"k", "v"}}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MergeTableConfigurations(c.local, c.remote);
    EXPECT_EQ(c.local, c.want);
  }
}

}  // namespace
}  // namespace vireth::internal::agent
