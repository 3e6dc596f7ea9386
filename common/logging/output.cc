/*
 * Provides the console output and the core that encodes each record once and passes the text to
 * every output in order, reporting a failing output through PlainLog.
 */
#include "common/logging/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/logging/plain_log.h"

namespace vireth::common::logging {

utils::Status FdOutput::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t off = 0;
  // write may take fewer bytes than asked, so it loops until the line is out and retries on EINTR;
  // the mutex keeps concurrent lines from interleaving.
  while (off < line.size()) {
    ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return utils::Error(std::string("write: ") + std::strerror(errno));
    off += static_cast<size_t>(n);
  }
  return utils::Ok();
}

std::shared_ptr<LogOutput> StdoutOutput() {
  // Never deleted, so the output outlives static destruction at exit.
  static auto* out = new std::shared_ptr<LogOutput>(std::make_shared<FdOutput>(STDOUT_FILENO));
  return *out;
}

EncodingCore::EncodingCore(std::unique_ptr<Encoder> encoder, Level min,
                           std::vector<std::shared_ptr<LogOutput>> outputs)
    : encoder_(std::move(encoder)), min_(min), outputs_(std::move(outputs)) {}

void EncodingCore::Write(const Record& record) {
  if (!Enabled(record.level)) return;
  // One buffer per thread is reused across records; one grown past 1 MiB is released afterwards.
  thread_local std::string buf;
  buf.clear();
  encoder_->Encode(record, &buf);
  for (const auto& out : outputs_) {
    if (auto st = out->Write(buf); !st.ok()) PlainLog("write error: " + st.error().Text());
  }
  if (buf.capacity() > (1u << 20)) std::string().swap(buf);  // do not keep a huge buffer
}

}  // namespace vireth::common::logging
