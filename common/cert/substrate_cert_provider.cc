/*
 * Serves a certificate, chain and key read from three files in one directory, and keeps them
 * current from a background thread. New makes a first load; only when it succeeds does it create
 * an eventfd and start Monitor. Monitor waits in poll on that eventfd and on inotify watches of
 * the directory's files. The reload timer, context cancellation and the destructor all write the
 * eventfd, so one wait covers every reason to wake. LoadData replaces key_ and cert_data_ under
 * mu_ only after all three files are read and the key parses, so the getters keep returning the
 * last good data.
 */
#include "common/cert/substrate_cert_provider.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/fileio/file_io.h"

namespace vireth::common::cert {

namespace lg = logging;
using utils::Error;
using utils::Result;
using utils::Status;

namespace {

Error NotSupported(std::string_view op) {
  // Example: "the SerializeKey method is not supported by SubstrateCertProvider".
  return Error("the " + std::string(op) + " method is not supported by SubstrateCertProvider");
}

}  // namespace

SubstrateCertProvider::SubstrateCertProvider(std::string dir, const fileio::FileSystem& fs,
                                             lg::Logger logger, utils::Clock& clock)
    : dir_(std::move(dir)), fs_(fs), logger_(std::move(logger)), clock_(clock) {}

std::pair<std::shared_ptr<SubstrateCertProvider>, Status> SubstrateCertProvider::New(
    std::string dir, const fileio::FileSystem& fs, std::shared_ptr<env::Environmenter>,
    lg::Logger logger, const utils::Context& ctx, utils::Clock& clock) {
  // Built with new because the constructor is private, which std::make_shared cannot reach.
  std::shared_ptr<SubstrateCertProvider> p(
      new SubstrateCertProvider(std::move(dir), fs, std::move(logger), clock));
  Status loaded = p->LoadData();
  if (!loaded.ok()) {
    p->logger_.Error("failed to load the cert & key", {lg::Err(loaded.error())});
    // The provider is still handed back with the error; wake_fd_ stays -1 and no thread starts, so
    // the destructor has nothing to stop or close.
    return {p, loaded};
  }
  // Non-blocking, so the drain read in Monitor never stalls. If eventfd fails, the loaded data
  // stays usable and New reports success without monitoring.
  p->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p->wake_fd_ < 0) {
    p->logger_.Error("Certificate files monitoring error:",
                     {lg::Err(fileio::MakeSysError("eventfd", "", errno))});
    return {p, utils::Ok()};
  }
  // The thread gets a raw pointer, not the shared_ptr, so it does not keep the provider alive; the
  // destructor joins it before any member is destroyed.
  SubstrateCertProvider* raw = p.get();
  p->watcher_ = std::thread([raw, ctx] {
    Status s = raw->Monitor(ctx);
    if (!s.ok()) raw->logger_.Error("Certificate files monitoring error:", {lg::Err(s.error())});
  });
  return {p, utils::Ok()};
}

SubstrateCertProvider::~SubstrateCertProvider() {
  if (watcher_.joinable()) {
    // stop_ must be set before the wake so the woken loop sees it and returns; without the wake,
    // join would hang because poll waits with no timeout.
    stop_.store(true);
    Wake();
    watcher_.join();
  }
  // Closed only after the join, since the watcher polls and reads this descriptor.
  if (wake_fd_ >= 0) close(wake_fd_);
}

void SubstrateCertProvider::Wake() {
  // Adding 1 to the eventfd counter makes it readable and ends the watcher's poll. The write's
  // result is ignored.
  uint64_t one = 1;
  [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
}

Status SubstrateCertProvider::LoadData() {
  struct File {
    const char* name;
    const char* field;
    std::string text;
  };
  // Read in this fixed order, so below index 0 is the cert, 1 the key and 2 the chain; `field` is
  // the log key that names the path.
  File files[] = {{"cert.pem", "substrate_cert_data_path", {}},
                  {"key.pem", "substrate_cert_private_key_path", {}},
                  {"intermediates.pem", "substrate_cert_chain_path", {}}};
  for (auto& f : files) {
    std::string path = dir_ + "/" + f.name;
    auto text = fs_.ReadFile(path);
    if (!text.ok()) {
      logger_.Warn("failed to read the cert data file",
                   {lg::String(f.field, path), lg::Err(text.error())});
      // A read failure returns before the lock is taken, leaving the stored data as it was.
      return text.error();
    }
    f.text = std::move(text).value();
  }
  // Locked only after the disk reads, so getters are not held up by file I/O.
  std::lock_guard<std::mutex> lock(mu_);
  logger_.Info("try load the private key from input...");
  auto key = DeserializeKey(files[1].text, logger_);
  if (!key.ok()) {
    logger_.Info("Failed to deserialize the RSA private key", {lg::Err(key.error())});
    logger_.Warn("failed to load the private key", {lg::Err(key.error())});
    return key.error();
  }
  logger_.Info("successfully loaded the RSA private key");
  key_ = std::move(key).value();
  // The cert id stays empty, and the raw key PEM is kept as PrivateKey alongside the parsed key.
  cert_data_ = CertData{"", files[0].text, files[2].text, files[1].text};
  logger_.Info("successfully loaded the cert & key data", {lg::String("cert_key_data_path", dir_)});
  logger_.Debug("certificate & key information", {lg::String("cert_pem", files[0].text),
                                                  lg::String("cert_chain_pem", files[2].text)});
  return utils::Ok();
}

Status SubstrateCertProvider::Monitor(const utils::Context& ctx) {
  auto arm = [this] {
    // A one-shot timer: when it fires it sets tick_ and wakes the loop, and the loop arms a new
    // one after handling the tick.
    return clock_.AfterFunc(kSubstrateReloadPeriod, [this] {
      tick_.store(true);
      Wake();
    });
  };
  auto ticker = arm();
  int ifd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (ifd < 0) {
    // The timer is stopped on every early return so its callback cannot fire after Monitor has
    // ended.
    ticker->Stop();
    return fileio::MakeSysError("inotify_init", dir_, errno);
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  // Only files that exist now get watches. A file created or renamed in later has none, so its
  // changes are picked up only by the timed reload. The walk stops at the first error left in ec.
  for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec)) {
      // A failed type check is cleared so it does not end the walk; the entry is skipped.
      ec.clear();
      continue;
    }
    constexpr uint32_t kMask =
        IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    // A failed watch is only logged; the walk goes on.
    if (inotify_add_watch(ifd, it->path().c_str(), kMask) < 0) {
      logger_.Error("Failed to watch file:",
                    {lg::Err(fileio::MakeSysError("watch", it->path().string(), errno))});
    }
  }
  if (ec) {
    Error e = fileio::MakeSysError("walk", dir_, ec.value());
    logger_.Error("Error while walking directory:", {lg::Err(e)});
    close(ifd);
    ticker->Stop();
    return e;
  }
  // Cancelling ctx writes the eventfd, so the blocking poll returns and the loop can see
  // ctx.Done().
  auto sub = ctx.OnDone([this] { Wake(); });
  watching_.store(true);

  // Status of the most recent reload; Monitor returns it on stop, so a failed last reload is
  // logged by New's thread as a monitoring error.
  Status latest = utils::Ok();
  auto reload = [&] {
    latest = LoadData();
    if (!latest.ok()) logger_.Error("failed to reload cert data", {lg::Err(latest.error())});
  };
  bool inotify_open = true;
  // Aligned so the reinterpret_cast to inotify_event below is valid; one read can return several
  // events.
  alignas(inotify_event) char buf[8192];
  while (true) {
    // poll ignores an entry with a negative fd, so once the inotify side has failed, only the wake
    // descriptor is waited on.
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {inotify_open ? ifd : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logger_.Error("Watcher error:", {lg::Err(fileio::MakeSysError("poll", dir_, errno))});
      // Waiting again at once would spin; only the wake descriptor is left.
      inotify_open = false;
      continue;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      uint64_t n;
      // Draining the counter stops the descriptor from staying readable; several wakes collapse
      // into one.
      [[maybe_unused]] auto r = read(wake_fd_, &n, sizeof n);
    }
    // Checked after every wake and before any reload, so a stop wins over a pending tick or file
    // event.
    if (stop_.load() || ctx.Done()) {
      logger_.Info("received context done signal, stop Monitoring cert directory");
      close(ifd);
      ticker->Stop();
      return latest;
    }
    // exchange clears the flag as it reads it, so one timer firing causes exactly one reload.
    if (tick_.exchange(false)) {
      ticker = arm();
      logger_.Debug("Reached ticker interval, reloading cert data");
      reload();
    }
    if (!inotify_open) continue;
    if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      logger_.Error("Watcher error:", {lg::Err(Error("the file change watcher stopped"))});
      inotify_open = false;
      continue;
    }
    if ((fds[1].revents & POLLIN) == 0) continue;
    ssize_t len = read(ifd, buf, sizeof buf);
    if (len <= 0) {
      if (len < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      logger_.Error("Watcher error:", {lg::Err(fileio::MakeSysError("read", dir_, errno))});
      inotify_open = false;
      continue;
    }
    bool changed = false;
    for (ssize_t off = 0; off < len;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + off);
      // A queue overflow means events were dropped, so a reload is done anyway.
      if ((ev->mask & IN_Q_OVERFLOW) != 0) {
        logger_.Error("Watcher error:", {lg::Err(Error("file change events were lost"))});
        changed = true;
      }
      // An attribute change alone does not touch the content.
      if ((ev->mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        changed = true;
      }
      // Each record is a fixed header followed by ev->len bytes of name, so the offset skips both.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
    if (!changed) continue;
    // One reload per batch of events: a rewrite arrives as several.
    ticker->Stop();
    // Clearing tick_ drops a timer firing that raced with the events. Re-arming puts the next
    // timed reload a full period after this reload.
    tick_.store(false);
    ticker = arm();
    logger_.Debug("Files in directory is modified, Reloading cert data");
    reload();
  }
}

Result<std::string> SubstrateCertProvider::CreateCertificateSignedRequest() {
  return NotSupported("CreateCertificateSignedRequest");
}
Result<std::string> SubstrateCertProvider::CreateCertificateSignedRequestWithKey(
    const std::optional<crypto::PrivateKey>&) {
  return NotSupported("CreateCertificateSignedRequestWithKey");
}
Result<std::string> SubstrateCertProvider::SerializeKey(const std::optional<crypto::PrivateKey>&) {
  return NotSupported("SerializeKey");
}
Status SubstrateCertProvider::GetInitialCertBundle(const utils::Context&, const std::string&) {
  return NotSupported("GetInitialCertBundle");
}
Status SubstrateCertProvider::UpdateCertAndKey(const std::optional<CertData>&) {
  return NotSupported("UpdateCertAndKey");
}

std::string SubstrateCertProvider::GetCert() {
  std::lock_guard<std::mutex> lock(mu_);
  // Before the first successful load, cert_data_ is empty and the getter returns "".
  return cert_data_ ? cert_data_->Cert : "";
}
std::string SubstrateCertProvider::GetCertChain() {
  std::lock_guard<std::mutex> lock(mu_);
  return cert_data_ ? cert_data_->CertChain : "";
}
// Always empty, because the directory holds no cert id.
std::string SubstrateCertProvider::GetCertId() { return ""; }
std::optional<crypto::PrivateKey> SubstrateCertProvider::GetKey() {
  std::lock_guard<std::mutex> lock(mu_);
  return key_;
}

}  // namespace vireth::common::cert
