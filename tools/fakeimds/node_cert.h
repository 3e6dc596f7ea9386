#pragma once

// Self-signed certificates with a chosen subject, as the node certificate of
// a substrate host carries its tenant in a subject attribute.

#include <string>
#include <utility>
#include <vector>

namespace vireth::tools::fakeimds {

struct SubjectEntry {
  std::string name;   // short name such as "CN", "OU", "O"
  std::string value;  // UTF-8
  // Joins the previous entry's relative distinguished name instead of
  // starting a new one.
  bool same_rdn = false;
};

// PEM certificate (P-256, one day valid) whose subject holds `subject` in
// order.
std::string MintCertificatePem(const std::vector<SubjectEntry>& subject);

}  // namespace vireth::tools::fakeimds
