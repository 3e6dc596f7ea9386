#pragma once

// Certificates minted by a test: a CA and leaf certificates it signs, as PEM.

#include <string>
#include <vector>

namespace vireth::tools::testhttp {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed CA with a P-256 key.
KeyPair MintCa(const std::string& common_name);

// A certificate signed by `ca` for the given DNS names and IP addresses
// (names that parse as IPv4 addresses become IP entries). `client` marks it
// for client authentication instead of server authentication.
KeyPair MintLeaf(const KeyPair& ca, const std::string& common_name,
                 const std::vector<std::string>& names, bool client = false);

// Writes `content` to `path` (0600), replacing it; aborts on failure.
void WriteFile(const std::string& path, const std::string& content);

// A private temporary directory, removed with its files on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace vireth::tools::testhttp
