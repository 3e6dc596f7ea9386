/*
 * Keeps a shared pool of root certificates built from the system roots plus the PEM files of one
 * custom directory, and rebuilds it on a timer. Create picks the first given directory that can be
 * listed, loads the pool once under the exclusive lock and arms a one-shot timer whose callback
 * reloads and re-arms; readers take the shared lock in GetTrustPool and get the current pool
 * pointer. Sources holds the listing, file-reading and system-pool functions, so loading can run
 * over host files or substitutes. NewTrustPoolManager keeps one manager per process.
 */
#include "common/trustpoolmanager/trust_pool_manager.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "common/crypto/pem.h"
#include "common/crypto/x509.h"
#include "common/fileio/file_io.h"
#include "common/utils/env.h"
#include "common/utils/format.h"

namespace vireth::common::trustpoolmanager {

namespace {

using logging::String;
using utils::Error;
using utils::Result;

// Where distributions keep their bundle of system roots.
const char* const kSystemBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
    "/etc/ssl/ca-bundle.pem",                             // OpenSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
    "/etc/ssl/cert.pem",                                  // Alpine
};

// Returns every entry name except "." and "..", unsorted and including subdirectories; reading
// such entries fails later and is only logged.
Result<std::vector<std::string>> HostListDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    return Error::Wrap("unable to open root directory", fileio::MakeSysError("open", dir, errno));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, so errno is cleared before each call and
  // checked afterwards to tell the two apart.
  errno = 0;
  while (dirent* ent = readdir(d)) {
    std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  const int err = errno;
  closedir(d);
  if (err != 0) {
    return Error::Wrap("unable to open files in root directory",
                       fileio::MakeSysError("readdirent", dir, err));
  }
  return names;
}

Result<std::shared_ptr<const CertPool>> HostSystemPool() {
  // Read once per process, like the platform's own cache of system roots.
  static const Result<std::shared_ptr<const CertPool>> pool =
      []() -> Result<std::shared_ptr<const CertPool>> {
    std::vector<std::string> files;
    // SSL_CERT_FILE, when set and non-empty, is tried before the fixed list; the first file that
    // yields at least one certificate wins.
    if (auto f = utils::Env::Lookup("SSL_CERT_FILE"); f && !f->empty()) files.push_back(*f);
    for (const char* p : kSystemBundles) files.emplace_back(p);
    for (const auto& f : files) {
      auto text = fileio::CurrentFs().ReadFile(f);
      if (!text.ok()) continue;
      auto p = std::make_shared<CertPool>();
      p->AppendCertsFromPem(*text);
      if (p->size() > 0) return std::shared_ptr<const CertPool>(std::move(p));
    }
    // A failure is cached too, so later calls return it without trying the files again.
    return Error("no system root certificates found");
  }();
  return pool;
}

}  // namespace

// Returns how many valid certificates the text held, duplicates included, so a file with only
// known certificates still counts as appended. Blocks of another type, blocks with headers and DER
// that fails to parse are skipped.
size_t CertPool::AppendCertsFromPem(std::string_view pem) {
  size_t found = 0;
  while (auto r = crypto::PemDecode(pem)) {
    pem = r->rest;
    if (r->block.type != "CERTIFICATE" || !r->block.headers.empty()) continue;
    std::string der(r->block.bytes.view());
    if (!crypto::Certificate::FromDer(der).ok()) continue;
    ++found;
    // Duplicates are found by a linear scan of the stored DER, so each is stored and re-encoded
    // into pem_ once.
    if (std::find(ders_.begin(), ders_.end(), der) != ders_.end()) continue;
    crypto::PemBlock block;
    block.type = "CERTIFICATE";
    block.bytes = crypto::SecretBytes(der);
    pem_ += crypto::PemEncode(block);
    ders_.push_back(std::move(der));
  }
  return found;
}

Sources Sources::Host() {
  Sources s;
  s.list_dir = HostListDir;
  s.read_file = [](const std::string& path) { return fileio::CurrentFs().ReadFile(path); };
  s.system_pool = HostSystemPool;
  return s;
}

TrustPoolManager::TrustPoolManager(std::string dir, logging::Logger logger, utils::Clock& clock,
                                   Sources sources)
    : trust_root_dir_(std::move(dir)),
      logger_(std::move(logger)),
      clock_(clock),
      sources_(std::move(sources)) {}

// stopped_ keeps a running callback from arming a new timer; Stop is called after releasing
// timer_mu_, since Arm in the callback takes that mutex.
TrustPoolManager::~TrustPoolManager() {
  std::unique_ptr<utils::Timer> t;
  {
    std::lock_guard<std::mutex> lock(timer_mu_);
    stopped_ = true;
    t = std::move(timer_);
  }
  if (t) t->Stop();
}

// The pointer is copied under the shared lock, so a caller keeps its pool alive across a reload;
// it is null when the last load found no certificates.
std::shared_ptr<const CertPool> TrustPoolManager::GetTrustPool() const {
  std::shared_lock<std::shared_mutex> lock(trust_pool_update_mutex_);
  return trust_pool_;
}

// Caller must hold trust_pool_update_mutex_ exclusively. Without a directory, the system pool (or
// an empty one) is stored and a system-pool failure is returned; with one, that failure is only
// logged and the status reflects the directory and the final count.
utils::Status TrustPoolManager::LoadLocked() {
  logger_.Debug("attempting to reload root ca...");
  std::optional<Error> err;
  auto pool = std::make_shared<CertPool>();
  auto system = sources_.system_pool();
  if (system.ok() && *system != nullptr) {
    *pool = **system;
  } else {
    logger_.Error("fail to get systemCertPool, start a new cert pool");
    err = system.ok() ? Error("no system cert pool") : system.error();
  }
  // An empty directory name means Create found none, so only the system roots are used.
  if (trust_root_dir_.empty()) {
    trust_pool_ = std::move(pool);
    if (err) return *err;
    return utils::Ok();
  }

  std::optional<Error> dir_err;
  auto names = sources_.list_dir(trust_root_dir_);
  if (!names.ok()) {
    dir_err = names.error();
  } else {
    for (const auto& name : *names) {
      const std::string path = trust_root_dir_ + "/" + name;
      auto data = sources_.read_file(path);
      // An unreadable file is logged and skipped; the other files still load.
      if (!data.ok()) {
        logger_.Warn("unable to read certfile",
                     {String("cert_path", path), logging::Err(data.error())});
        continue;
      }
      if (pool->AppendCertsFromPem(*data) > 0) {
        logger_.Info("appended certs from pem", {String("cert_path", path)});
      } else {
        logger_.Warn("appended no certs from pem", {String("cert_path", path)});
      }
    }
  }
  // An empty pool is stored as null rather than as an empty pool.
  if (pool->size() == 0) {
    trust_pool_ = nullptr;
    dir_err = Error("no root certs found");
  } else {
    trust_pool_ = std::move(pool);
  }
  if (dir_err) {
    return Error::Wrap(
        "error creating cert pool in case of custom root cert directories, continue using the "
        "cert pool with system default root certs",
        *dir_err);
  }
  return utils::Ok();
}

void TrustPoolManager::Reload() {
  std::unique_lock<std::shared_mutex> lock(trust_pool_update_mutex_);
  (void)LoadLocked();  // the pool it stored is used whatever it reported
}

// One-shot timer: the callback reloads, then calls Arm again to schedule the next reload, until
// the destructor sets stopped_.
void TrustPoolManager::Arm() {
  std::lock_guard<std::mutex> lock(timer_mu_);
  if (stopped_) return;
  timer_ = clock_.AfterFunc(kTrustPoolReloadInterval, [this] {
    logger_.Info("trustPoolReloadInterval " + utils::FormatDuration(kTrustPoolReloadInterval) +
                 " is reached, reloading cert files");
    Reload();
    Arm();
  });
}

// A directory is chosen if it can be listed, even when empty; the manager is returned even when
// the first load fails, with the failure in made.error.
TrustPoolManager::Made TrustPoolManager::Create(const std::vector<std::string>& dirs,
                                                logging::Logger logger, utils::Clock& clock,
                                                Sources sources) {
  std::string chosen;
  if (dirs.empty()) {
    logger.Info("no root cert directory is provided");
  } else {
    for (const auto& d : dirs) {
      auto names = sources.list_dir(d);
      if (names.ok()) {
        chosen = d;
        logger.Info("found root certs in the provided directory", {String("cert_dir", d)});
        break;
      }
      logger.Warn("failed to find root certs in the provided directory",
                  {String("cert_dir", d), logging::Err(names.error())});
    }
  }
  if (!chosen.empty())
    logger.Info("Custom root directory is provided", {String("cert_dir", chosen)});
  Made made;
  made.manager = std::shared_ptr<TrustPoolManager>(
      new TrustPoolManager(chosen, logger, clock, std::move(sources)));
  logger.Debug("loading Root CAs");
  utils::Status st;
  {
    std::unique_lock<std::shared_mutex> lock(made.manager->trust_pool_update_mutex_);
    st = made.manager->LoadLocked();
  }
  if (!st.ok()) made.error = Error::Wrap("error creating cert pool", st.error());
  // Armed only after the first load, so the first timed reload comes one full interval later.
  made.manager->Arm();
  return made;
}

TrustPoolManager::Made NewTrustPoolManager(const std::vector<std::string>& dirs,
                                           logging::Logger logger) {
  static std::mutex mu;  // serialises the first creation
  // Never destroyed: the reload runs for the life of the process.
  static auto* current = new std::shared_ptr<TrustPoolManager>();
  std::lock_guard<std::mutex> lock(mu);
  // Later calls return the existing manager and no error, whatever dirs and logger they pass.
  if (*current) return {*current, std::nullopt};
  auto made =
      TrustPoolManager::Create(dirs, std::move(logger), utils::Clock::System(), Sources::Host());
  *current = made.manager;
  return made;
}

}  // namespace vireth::common::trustpoolmanager
