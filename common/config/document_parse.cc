#include "common/config/document.h"

namespace vireth::common::config {

// The configuration documents are read by the HOCON reader; until it is part
// of the build, every parse reports that it is missing.
utils::Result<std::unique_ptr<Document>> ParseDocumentFile(const std::string& path) {
  return utils::Error("cannot parse " + path + ": the HOCON reader is not built in");
}

utils::Result<std::unique_ptr<Document>> ParseDocumentText(std::string_view) {
  return utils::Error("cannot parse text: the HOCON reader is not built in");
}

}  // namespace vireth::common::config
