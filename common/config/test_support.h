/*
 * Test helpers for the configuration tests. A probe decides whether to skip by trying to parse "a
 * = 1". TempDir owns a fresh directory for its lifetime and writes files into it. SamplePath and
 * ReadFile reach a sample config in the source tree. Paths returned by Write stay valid only while
 * their TempDir lives.
 */
#pragma once

// Helpers shared by the configuration tests.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/config/document.h"

namespace vireth::common::config::testing {

// True when the HOCON reader is part of the build.
inline bool ParserAvailable() { return ParseDocumentText("a = 1").ok(); }

// The do/while(0) wrapper makes the macro a single statement, so it works after an unbraced if.
// GTEST_SKIP returns from the function it expands in, so use it in the test body itself.
#define VRK_REQUIRE_PARSER()                                     \
  do {                                                           \
    if (!::vireth::common::config::testing::ParserAvailable()) { \
      GTEST_SKIP() << "needs the HOCON reader";                  \
    }                                                            \
  } while (0)

// A private temporary directory, removed with its content.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing six X characters in place, so the template has to be a
    // writable buffer; tmpl.data() is that buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vrkcfg.XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    if (made == nullptr) std::abort();
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing, and a failed removal is ignored.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Creates any missing parent directories of rel, then writes content in binary mode, truncating
  // an existing file, and returns the full path.
  std::string Write(const std::string& rel, const std::string& content) const {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  std::string path_;
};

// VRK_SOURCE_DIR has to come from the build's compile definitions, or this header does not
// compile.
inline std::string SamplePath() { return std::string(VRK_SOURCE_DIR) + "/configs/prod-linux.conf"; }

// A file that cannot be opened reads as an empty string, not as an error.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vireth::common::config::testing
