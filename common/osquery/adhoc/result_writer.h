#pragma once

// The result half of the distributed plugin: osqueryd's writeResults
// document is turned into one AdhocResultItem per query (identified by the
// AdhocQueryKey text of its name), results over the query's size limit are
// replaced by an empty failed one, and the items are posted in batches of 5
// items or 250,000 bytes, compressed from 250,000 bytes on.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/logging/logger.h"
#include "common/osquery/adhoc/channel.h"
#include "common/utils/context.h"
#include "common/utils/result.h"

namespace vireth::common::osquery::adhoc {

inline constexpr size_t kMaxBatchItems = 5;
inline constexpr int64_t kCompressThresholdBytes = 250000;
// The limit of a query that gave none.
inline constexpr int64_t kDefaultSizeLimitBytes = 1000000000000;

// One query's outcome in a writeResults document.
struct QueryOutcome {
  std::string query_name;
  int64_t status = 0;  // 0 = success
  std::vector<std::map<std::string, std::string>> rows;
  std::string message;
};

// The outcomes of a writeResults document
// {"queries":{name:[rows]},"statuses":{name:int},"messages":{name:text},…},
// one per name found in "queries" or "statuses", in name order. Cells that
// are not texts are kept as their JSON text.
utils::Result<std::vector<QueryOutcome>> DecodeWriteResults(const std::string& document);

// The length of one compact, self-describing binary serialization of the
// item: a description of the record type (record and field names and kinds)
// followed by the values, each text as its length (a variable-length
// unsigned integer) and its bytes, each list and map as its element count
// and the elements. Grows with every byte of text in the item.
int64_t GetAdhocResultSize(const AdhocResultItem& item);

// True from 250,000 bytes on.
bool IsCompressionRequired(int64_t total_size);

class AdhocResultWriter {
 public:
  AdhocResultWriter(logging::Logger logger, ResultPoster& poster)
      : logger_(std::move(logger)), poster_(poster) {}

  // The writeResults callback: posts what the document holds, one batch
  // after the other on the caller's task. A batch that fails to post is
  // dropped; the call always succeeds so that osqueryd does not resend.
  utils::Status WriteResults(const utils::Context& ctx, const std::string& document);

 private:
  void Post(const utils::Context& ctx, std::vector<AdhocResultItem>& batch, int64_t total,
            int64_t batch_count);

  logging::Logger logger_;
  ResultPoster& poster_;
};

}  // namespace vireth::common::osquery::adhoc
