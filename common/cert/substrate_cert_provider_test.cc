/*
 * Tests the directory provider against real files in a temporary directory. A fake clock drives
 * the reload timer, and a recording logger captures the messages that the tests assert on. The
 * watcher reacts to file writes on its own thread, so those results are polled with Eventually.
 * The timed reload is instead stepped by advancing the fake clock.
 */
#include "common/cert/substrate_cert_provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "certutil/certutil.h"
#include "common/crypto/test_support.h"
#include "common/logging/recording_logger.h"

namespace vireth::common::cert {
namespace {

namespace ct = crypto::testing;
using namespace std::chrono_literals;

std::string RsaPem() {
  // A fresh 2048-bit RSA key on each call, so every write gives a key that differs from the
  // previous one.
  return certutil::EncodePEM(crypto::PrivateKey::GenerateRsa(2048).value()).value();
}

// Waits for something the watcher thread does in reaction to a file event.
bool Eventually(const std::function<bool()>& cond) {
  // Polls every 5 ms for up to 10 s, then checks once more, so a condition that turns true right
  // at the deadline still passes.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

class SubstrateTest : public ::testing::Test {
 protected:
  SubstrateTest() {
    // The recording core is kept so the tests can look up logged messages and their fields.
    auto [logger, core] = logging::NewRecordingLogger();
    logger_ = logger;
    core_ = core;
  }
  void WriteAll() {
    ct::WriteFile(dir_.File("cert.pem"), "CERT TEXT");
    ct::WriteFile(dir_.File("key.pem"), RsaPem());
    ct::WriteFile(dir_.File("intermediates.pem"), "CHAIN TEXT");
  }
  std::pair<std::shared_ptr<SubstrateCertProvider>, utils::Status> NewProvider() {
    // The environmenter argument is null; New does not use it.
    return SubstrateCertProvider::New(dir_.path(), fileio::CurrentFs(), nullptr, logger_, ctx_,
                                      clock_);
  }
  // Parses the key file on disk so the provider's key can be compared with it.
  std::optional<crypto::PrivateKey> FileKey() {
    return certutil::LoadKey(ct::ReadFile(dir_.File("key.pem"))).value();
  }

  ct::TempDir dir_;
  utils::FakeClock clock_;
  utils::CancelableContext ctx_ = utils::WithCancel(utils::Context::Background());
  logging::Logger logger_;
  std::shared_ptr<logging::RecordingCore> core_;
};

// Without intermediates.pem the third read fails: the provider comes back with no key or cert and
// no watcher, and the warning names the chain path under its log field.
TEST_F(SubstrateTest, MissingChainFailsAndStartsNoWatcher) {
  ct::WriteFile(dir_.File("cert.pem"), "CERT TEXT");
  ct::WriteFile(dir_.File("key.pem"), RsaPem());
  auto [p, status] = NewProvider();
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(core_->Has("failed to load the cert & key"));
  EXPECT_FALSE(p->GetKey().has_value());
  EXPECT_EQ(p->GetCert(), "");
  EXPECT_FALSE(p->Watching());
  EXPECT_EQ(
      core_->WithMessage("failed to read the cert data file")[0].Text("substrate_cert_chain_path"),
      dir_.File("intermediates.pem"));
}

TEST_F(SubstrateTest, ReloadsOnWriteKeepsLastGoodAndRefusesWrites) {
  WriteAll();
  auto [p, status] = NewProvider();
  ASSERT_TRUE(status.ok()) << status.error().Text();
  // Watches are set on the watcher thread; a write made before Watching() is true could go unseen.
  ASSERT_TRUE(Eventually([&] { return p->Watching(); }));
  EXPECT_EQ(p->GetCert(), "CERT TEXT");
  EXPECT_EQ(p->GetCertChain(), "CHAIN TEXT");
  EXPECT_EQ(p->GetCertId(), "");
  EXPECT_TRUE(*p->GetKey() == *FileKey());

  // Rewriting key.pem in place raises a file event, and the reload picks up the new key.
  ct::WriteFile(dir_.File("key.pem"), RsaPem());
  auto want = *FileKey();
  ASSERT_TRUE(Eventually([&] { return *p->GetKey() == want; }));

  // Writing the valid key above may already have failed one reload (a read
  // between truncation and write), so wait for a failure after this write.
  size_t failures_before = core_->WithMessage("failed to reload cert data").size();
  // An unparsable key makes the reload fail, and the provider keeps the last good key.
  ct::WriteFile(dir_.File("key.pem"), "garbage");
  ASSERT_TRUE(Eventually(
      [&] { return core_->WithMessage("failed to reload cert data").size() > failures_before; }));
  EXPECT_TRUE(*p->GetKey() == want);

  // Every write-side method is refused with the fixed not-supported message.
  auto s = p->UpdateCertAndKey(CertData{"id", "c", "cc", ""});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(),
            "the UpdateCertAndKey method is not supported by SubstrateCertProvider");
  EXPECT_EQ(p->CreateCertificateSignedRequest().error().Text(),
            "the CreateCertificateSignedRequest method is not supported by SubstrateCertProvider");
  EXPECT_EQ(p->GetCert(), "CERT TEXT");

  // The latest reload failed, so the end of the task reports it.
  ctx_.Cancel();
  ASSERT_TRUE(Eventually([&] { return core_->Has("Certificate files monitoring error:"); }));
  EXPECT_TRUE(core_->Has("received context done signal, stop Monitoring cert directory"));
}

TEST_F(SubstrateTest, ModeChangeIsIgnoredAndTimedReloadSeesUnwatchedFiles) {
  WriteAll();
  auto [p, status] = NewProvider();
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(Eventually([&] { return p->Watching(); }));
  // A mode change raises only an attribute event, which must not cause a reload.
  ASSERT_EQ(chmod(dir_.File("cert.pem").c_str(), 0640), 0);

  // A file replaced under its name is not watched again: its removal reloads
  // once, later changes wait for the timed reload.
  std::string tmp = dir_.File("key.new");
  ct::WriteFile(tmp, RsaPem());
  ASSERT_EQ(std::rename(tmp.c_str(), dir_.File("key.pem").c_str()), 0);
  auto replaced = *FileKey();
  ASSERT_TRUE(Eventually([&] { return *p->GetKey() == replaced; }));
  EXPECT_FALSE(core_->Has("failed to reload cert data"));
  size_t event_reloads =
      core_->WithMessage("Files in directory is modified, Reloading cert data").size();
  // The chmod adds no event reload and the rename adds exactly one.
  EXPECT_EQ(event_reloads, 1u) << "the mode change must not reload";

  // This write goes to the file that the rename created, which has no watch, so no event reload
  // follows.
  ct::WriteFile(dir_.File("key.pem"), RsaPem());
  auto unwatched = *FileKey();
  // Makes sure the watcher's timer is registered before the fake clock is moved.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // One second short of the period the timer has not fired, so the key is still the replaced one.
  clock_.Advance(kSubstrateReloadPeriod - 1s);
  EXPECT_TRUE(*p->GetKey() == replaced);
  // The last second fires the timer, and the timed reload reads the unwatched file.
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return *p->GetKey() == unwatched; }));
  EXPECT_TRUE(core_->Has("Reached ticker interval, reloading cert data"));
}

}  // namespace
}  // namespace vireth::common::cert
