#pragma once

// The roots against which the agent's round trippers verify servers: the
// system's roots plus the PEM certificates of one custom directory (for hosts
// behind a TLS-inspecting proxy or with services under a private authority).
// The pool is rebuilt from scratch every 15 minutes, so certificates added to
// or removed from the directory take effect without a restart. A pool, once
// handed out, never changes; a reload swaps in a new one.

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/logging/logger.h"
#include "common/utils/clock.h"
#include "common/utils/result.h"

namespace vireth::common::trustpoolmanager {

inline constexpr std::chrono::minutes kTrustPoolReloadInterval{15};

// An immutable set of root certificates.
class CertPool {
 public:
  // Adds every PEM certificate of `pem` that is not in the pool yet; returns
  // how many certificates the text held (duplicates included).
  size_t AppendCertsFromPem(std::string_view pem);
  size_t size() const { return ders_.size(); }
  // The certificates as one PEM bundle, in the order added.
  const std::string& pem() const { return pem_; }

 private:
  std::vector<std::string> ders_;
  std::string pem_;
};

// Where the manager reads from; the default reads the host.
struct Sources {
  // The names in a directory, in the order the directory lists them ("." and
  // ".." left out). Fails when the directory cannot be opened or listed.
  std::function<utils::Result<std::vector<std::string>>(const std::string& dir)> list_dir;
  std::function<utils::Result<std::string>(const std::string& path)> read_file;
  // The system's roots; the manager copies them for every load.
  std::function<utils::Result<std::shared_ptr<const CertPool>>()> system_pool;

  static Sources Host();
};

class TrustPoolManager {
 public:
  ~TrustPoolManager();
  TrustPoolManager(const TrustPoolManager&) = delete;
  TrustPoolManager& operator=(const TrustPoolManager&) = delete;

  // The current pool; null means the TLS layer's default roots.
  std::shared_ptr<const CertPool> GetTrustPool() const;
  const std::string& trust_root_dir() const { return trust_root_dir_; }

  // Loads the pool again, as the reload task does.
  void Reload();

  struct Made;
  // A manager of its own (tests, benchmarks): chooses the directory, loads the
  // pool and starts the reload timer on `clock`. `manager` is set even when
  // the first load reported an error; the pool it stored is in use and the
  // reload keeps running, so a directory fixed later is picked up.
  static Made Create(const std::vector<std::string>& dirs, logging::Logger logger,
                     utils::Clock& clock, Sources sources);

 private:
  TrustPoolManager(std::string dir, logging::Logger logger, utils::Clock& clock, Sources sources);
  utils::Status LoadLocked();
  void Arm();

  const std::string trust_root_dir_;
  const logging::Logger logger_;
  utils::Clock& clock_;
  const Sources sources_;
  mutable std::shared_mutex trust_pool_update_mutex_;  // guards trust_pool_
  std::shared_ptr<const CertPool> trust_pool_;
  std::mutex timer_mu_;  // guards timer_ and stopped_
  std::unique_ptr<utils::Timer> timer_;
  bool stopped_ = false;
};

struct TrustPoolManager::Made {
  std::shared_ptr<TrustPoolManager> manager;
  std::optional<utils::Error> error;
};

// The process-wide manager. The first call chooses the directories and makes
// it (on the system clock, over the host); later calls return it and ignore
// their arguments. `error` is set only for the call whose first load failed.
TrustPoolManager::Made NewTrustPoolManager(const std::vector<std::string>& dirs,
                                           logging::Logger logger);

}  // namespace vireth::common::trustpoolmanager
