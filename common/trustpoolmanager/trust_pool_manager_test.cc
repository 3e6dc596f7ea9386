/*
 * Tests the trust pool manager against real temporary directories and host file reads, with the
 * system roots replaced by a pool the test builds and time driven by a fake clock. Each test makes
 * its own manager through the fixture's Create, which passes the fixture's recording logger and
 * fake clock. Each test then checks the pool, the chosen directory, the returned error and the
 * messages logged. The reload test advances the fake clock across the fifteen-minute interval, so
 * the reload runs on the test's own thread.
 */
#include "common/trustpoolmanager/trust_pool_manager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "common/logging/recording_logger.h"
#include "tools/testhttp/certs.h"

namespace vireth::common::trustpoolmanager {
namespace {

namespace th = tools::testhttp;

class TrustPoolTest : public ::testing::Test {
 protected:
  // The host's directory reads, over a made-up system pool.
  Sources With(std::shared_ptr<const CertPool> system) {
    // Starts from the host sources, so listing and reading touch the real temporary directory;
    // only system_pool is replaced.
    Sources s = Sources::Host();
    s.system_pool = [system]() -> utils::Result<std::shared_ptr<const CertPool>> {
      // A null pool stands for a host with no system roots: the source fails, and with an empty
      // directory the manager is then left without a pool.
      if (system == nullptr) return utils::Error("no system roots here");
      return system;
    };
    return s;
  }
  TrustPoolManager::Made Create(std::vector<std::string> dirs,
                                std::shared_ptr<const CertPool> system) {
    return TrustPoolManager::Create(dirs, rec_.first, clock_, With(std::move(system)));
  }
  // Counts the recorded entries with this message, so a test can check that a case was logged once
  // and not once per file.
  size_t Count(const std::string& message) { return rec_.second->WithMessage(message).size(); }

  // The managers hold this clock by reference and arm their reload timers on it, so nothing
  // reloads until a test calls Advance.
  utils::FakeClock clock_;
  th::TempDir tmp_;
  std::pair<logging::Logger, std::shared_ptr<logging::RecordingCore>> rec_ =
      logging::NewRecordingLogger();
};

// Builds a pool from PEM text to stand in for the system roots; one minted CA gives a pool of size
// 1.
std::shared_ptr<const CertPool> PoolOf(const std::string& pem) {
  auto p = std::make_shared<CertPool>();
  p->AppendCertsFromPem(pem);
  return p;
}

TEST_F(TrustPoolTest, ChoosesTheFirstDirectoryThatCanBeListed) {
  const std::string empty = tmp_.File("empty"), full = tmp_.File("full");
  std::filesystem::create_directory(empty);
  std::filesystem::create_directory(full);
  th::WriteFile(full + "/ca.pem", th::MintCa("unused").cert_pem);
  auto system = PoolOf(th::MintCa("system").cert_pem);

  // The missing directory cannot be listed, so the empty one is chosen even though the full one,
  // listed later, holds a certificate: the choice goes by listing, not by content.
  auto made = Create({tmp_.File("missing"), empty, full}, system);
  ASSERT_NE(made.manager, nullptr);
  EXPECT_FALSE(made.error.has_value());
  EXPECT_EQ(made.manager->trust_root_dir(), empty);
  EXPECT_EQ(made.manager->GetTrustPool()->size(), 1u) << "the system roots alone";
  // An empty chosen directory is logged but is no error, because the system roots still give a
  // pool.
  EXPECT_EQ(Count("failed to find root certs in the provided directory"), 1u);

  // An empty directory and no system roots: no pool, so the TLS layer uses
  // its defaults, and the first load reports it.
  auto bare = Create({empty}, nullptr);
  ASSERT_NE(bare.manager, nullptr);
  ASSERT_TRUE(bare.error.has_value());
  EXPECT_NE(bare.error->Text().find("no root certs found"), std::string::npos)
      << bare.error->Text();
  // The error starts with this prefix, and the cause checked above follows it.
  EXPECT_EQ(bare.error->Text().rfind("error creating cert pool: ", 0), 0u);
  EXPECT_EQ(bare.manager->GetTrustPool(), nullptr);
  EXPECT_TRUE(rec_.second->Has("fail to get systemCertPool, start a new cert pool"));

  // With no directories at all, a manager still comes back, with an empty directory name, and it
  // logs that none was given.
  auto none = Create({}, system);
  EXPECT_EQ(none.manager->trust_root_dir(), "");
  EXPECT_TRUE(rec_.second->Has("no root cert directory is provided"));
}

TEST_F(TrustPoolTest, AddsEveryCertificateOfEveryFileAndSkipsTheRest) {
  const std::string bundle = th::MintCa("a").cert_pem + "comment between\n" +
                             th::MintCa("b").cert_pem + th::MintCa("c").cert_pem;
  th::WriteFile(tmp_.File("bundle"), bundle);
  th::WriteFile(tmp_.File("notes.txt"), "not a certificate\n");
  std::filesystem::create_directory(tmp_.File("sub"));
  // An empty system pool keeps the count to the directory's certificates: three from the bundle
  // with text between them, none from notes.txt, and the subdirectory fails when read as a file.
  auto made = Create({tmp_.path()}, std::make_shared<CertPool>());
  EXPECT_FALSE(made.error.has_value());
  EXPECT_EQ(made.manager->GetTrustPool()->size(), 3u);
  // One message per file that gave certificates and one per file that gave none, so the bundle's
  // three certificates log once.
  EXPECT_EQ(Count("appended certs from pem"), 1u);
  EXPECT_EQ(Count("appended no certs from pem"), 1u);
  EXPECT_EQ(Count("unable to read certfile"), 1u) << "the subdirectory";
}

TEST_F(TrustPoolTest, ReloadEveryFifteenMinutesFollowsTheDirectory) {
  const auto system = PoolOf(th::MintCa("system").cert_pem);
  th::WriteFile(tmp_.File("one.pem"), th::MintCa("one").cert_pem);
  auto made = Create({tmp_.path()}, system);
  auto first = made.manager->GetTrustPool();
  ASSERT_EQ(first->size(), 2u);

  th::WriteFile(tmp_.File("two.pem"), th::MintCa("two").cert_pem);
  // One second short of the interval the timer has not fired, so two.pem is not yet in the pool.
  clock_.Advance(kTrustPoolReloadInterval - std::chrono::seconds(1));
  EXPECT_EQ(made.manager->GetTrustPool()->size(), 2u);
  // The last second makes the reload due; it runs inside Advance on this thread, so the new pool
  // is in place when Advance returns.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(made.manager->GetTrustPool()->size(), 3u);
  EXPECT_TRUE(rec_.second->Has("trustPoolReloadInterval 15m0s is reached, reloading cert files"));
  EXPECT_EQ(first->size(), 2u) << "a pool handed out never changes";

  // The next reload, one interval after the last, builds from scratch, so one.pem's certificate
  // drops out and the system root plus two.pem remain.
  std::remove(tmp_.File("one.pem").c_str());
  clock_.Advance(kTrustPoolReloadInterval);
  EXPECT_EQ(made.manager->GetTrustPool()->size(), 2u) << "a removed file is no longer trusted";
}

// The first call in the process fixes the directory; this expects tmp_ because no other test in
// this file calls NewTrustPoolManager.
TEST_F(TrustPoolTest, ProcessManagerIsMadeOnce) {
  auto a = NewTrustPoolManager({tmp_.path()}, rec_.first);
  // A second call with a different, nonexistent directory gets the same manager and no error,
  // because its arguments are ignored.
  auto b = NewTrustPoolManager({"/nonexistent"}, rec_.first);
  ASSERT_NE(a.manager, nullptr);
  EXPECT_EQ(a.manager, b.manager);
  EXPECT_FALSE(b.error.has_value());
  EXPECT_EQ(b.manager->trust_root_dir(), tmp_.path());
}

}  // namespace
}  // namespace vireth::common::trustpoolmanager
