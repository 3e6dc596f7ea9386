// Parses that run at the same time each place their includes by their own
// file, and a finished Config may be read by many tasks at once.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/hocon/hocon.h"
#include "common/utils/env.h"

namespace vireth::common::hocon {
namespace {

// Each thread parses its own main.conf, whose relative include must find that thread's part.conf.
// The test expects ${VRK_CONFIG_PATH} to resolve to the file being parsed, so a parse that saw
// another thread's file or path shows up as a wrong site or self.
TEST(HoconConcurrency, ParallelParsesKeepTheirOwnIncludes) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "hocon_conc_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::filesystem::path root(tmpl);
  constexpr int kThreads = 4;
  for (int t = 0; t < kThreads; ++t) {
    auto dir = root / ("site" + std::to_string(t));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "main.conf")
        << "include required(\"part.conf\")\nself = ${VRK_CONFIG_PATH}";
    std::ofstream(dir / "part.conf") << "site = " << t;
  }
  // One slot per thread, written only by that thread. An empty string means the thread passed.
  std::vector<std::string> failures(kThreads);
  {
    // jthread joins in its destructor, so leaving this block waits for every thread before
    // failures is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::string main = (root / ("site" + std::to_string(t)) / "main.conf").string();
        for (int i = 0; i < 25; ++i) {
          auto c = ParseResource(main);
          if (!c.ok()) {
            failures[t] = c.error().Text();
            return;
          }
          if (*c->GetInt("site") != t || *c->GetString("self") != main) {
            failures[t] = "read another parse's files: " + c->String();
            return;
          }
          // Parses of texts in memory run beside them.
          if (!ParseString("a = ${?NOT_SET_ANYWHERE}\nb = [1, 2]").ok()) failures[t] = "text";
        }
      });
    }
  }
  for (const auto& f : failures) EXPECT_EQ(f, "");
  std::filesystem::remove_all(root);
}

TEST(HoconConcurrency, ManyReadersOfOneConfig) {
  auto parsed = ParseString("a { b = 1, c = [x, y], d = 5s }\ne = text");
  ASSERT_TRUE(parsed.ok());
  // The readers share this one const Config. Copies made by GetConfig and WithFallback only read
  // from its tree.
  const Config config = *parsed;
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&config] {
      for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(*config.GetInt("a.b"), 1);
        EXPECT_EQ(config.GetStringSlice("a.c")->size(), 2u);
        EXPECT_EQ(*config.GetString("e"), "text");
        auto sub = config.GetConfig("a");
        EXPECT_EQ(*(*sub)->GetDuration("d"), std::chrono::seconds(5));
        // Merging a document with itself must give the same text as the original.
        Config merged = config.WithFallback(config);
        EXPECT_EQ(merged.String(), config.String());
      }
    });
  }
}

}  // namespace
}  // namespace vireth::common::hocon
