// Drives the stub library through its exported functions, as any program
// linked to it would, and checks the printed lines and result codes.

#include "native/pvxmonitor/pvxmonitor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Passed to RunWithLog to show that the stub never calls the callback; any call marks the test as
// failed.
void FailingCallback(int32_t, const char*, int32_t) { ADD_FAILURE() << "callback called"; }

// Runs `fn` with standard output captured; returns what it printed.
template <typename Fn>
std::string Printed(Fn fn) {
  // Flushing before capture keeps earlier output out of the result. Flushing afterwards makes sure
  // lines without a newline, such as "Stop()", reach the capture before it is read.
  fflush(stdout);
  testing::internal::CaptureStdout();
  fn();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Places `text` into the library's pending data, as an injecting program does.
void Inject(const std::string& text) {
  // The block is malloc'd because Cleanup releases it with free. It holds exactly text.size()
  // bytes with no NUL, matching dataSize.
  g_data = static_cast<char*>(malloc(text.size()));
  memcpy(g_data, text.data(), text.size());
  dataSize = static_cast<int32_t>(text.size());
}

class StubTest : public testing::Test {
 protected:
  // Releases any injected data that is left, so every test starts with g_data null and dataSize 0.
  void TearDown() override { ::Cleanup(); }
};

TEST_F(StubTest, StartAndStopPrintTheirLinesAndSucceed) {
  int32_t rc = 99;
  EXPECT_EQ(Printed([&] { rc = ::Run("{\"pvxmonitor\":{}}"); }),
            "RunWithLog() - dummy pvx library.\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Printed([&] { rc = ::RunWithLog("{}", &FailingCallback); }),
            "RunWithLog() - dummy pvx library.\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Printed([&] { rc = ::RunWithLog(nullptr, nullptr); }),
            "RunWithLog() - dummy pvx library.\n");
  EXPECT_EQ(rc, 0);
  // Twice in a row, and without a start first, makes no difference.
  EXPECT_EQ(Printed([&] {
              EXPECT_EQ(::Stop(), 0);
              EXPECT_EQ(::Stop(), 0);
            }),
            "Stop()Stop()");
  EXPECT_EQ(Printed([&] { rc = ::Test(); }), "Test()");
  EXPECT_EQ(rc, 0);
}

// With nothing injected, InitData leaves g_data null, so GetData returns -1 before it touches the
// buffer or the size word, whatever the record type.
TEST_F(StubTest, GetDataAnswersMinusOneForEveryRecordTypeAndLeavesTheSizeWord) {
  for (int32_t type : {0, 1, 2, 3, -7, 1 << 30}) {
    SCOPED_TRACE(type);
    char buf[16] = "untouched";
    uint64_t size = 12345;
    std::string out = Printed([&] {
      EXPECT_EQ(::GetData(type, nullptr, 0, &size), -1);
      EXPECT_EQ(::GetData(type, buf, sizeof buf, &size), -1);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(size, 12345u);
    EXPECT_STREQ(buf, "untouched");
  }
}

TEST_F(StubTest, InjectedDataIsSizedThenDeliveredOnce) {
  Inject("0123456789");
  uint64_t size = 0;
  EXPECT_EQ(::GetData(0, nullptr, 0, &size), 0);
  EXPECT_EQ(size, 10u);
  // A null buffer with 10 pending bytes takes the size-only branch, so the data stays pending.
  EXPECT_NE(g_data, nullptr);  // a size query delivers nothing

  char buf[10];
  EXPECT_EQ(::GetData(0, buf, sizeof buf, &size), 0);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(g_data, nullptr);
  EXPECT_EQ(dataSize, 0);
  // The delivering call ran Cleanup, so g_data is null again and the next call answers -1.
  EXPECT_EQ(::GetData(0, buf, sizeof buf, &size), -1);  // nothing left
}

TEST_F(StubTest, LargerBufferGetsTheDataSizeNotTheBufferSize) {
  Inject("abc");
  char buf[64];
  memset(buf, 'x', sizeof buf);
  uint64_t size = 0;
  EXPECT_EQ(::GetData(2, buf, sizeof buf, &size), 0);
  EXPECT_EQ(size, 3u);
  // Only the three data bytes are copied; the fourth byte still holds 'x'.
  EXPECT_EQ(std::string(buf, 4), "abcx");
}

TEST_F(StubTest, SmallerBufferOnlyLearnsTheSize) {
  Inject("abcdef");
  char buf[4] = {'x', 'x', 'x', 'x'};
  uint64_t size = 0;
  // bufferSize 4 is below dataSize 6, so GetData only writes the size; both buf and the pending
  // data are left as they were.
  EXPECT_EQ(::GetData(1, buf, sizeof buf, &size), 0);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::string(buf, 4), "xxxx");
  EXPECT_EQ(dataSize, 6);
}

TEST_F(StubTest, InitDataComplainsOnlyAboutPendingData) {
  EXPECT_EQ(Printed([] { ::InitData(0); }), "");
  Inject("x");
  // InitData only prints here; the pending byte stays in place.
  EXPECT_EQ(Printed([] { ::InitData(0); }), "ERROR: Clean the data first.\n");
  EXPECT_EQ(dataSize, 1);
}

TEST_F(StubTest, StopAndCleanupReleasePendingData) {
  Inject("pending");
  EXPECT_EQ(Printed([] { EXPECT_EQ(::Stop(), 0); }), "Stop()");
  EXPECT_EQ(g_data, nullptr);
  EXPECT_EQ(dataSize, 0);
}

TEST_F(StubTest, RunForgetsPendingDataWithoutReleasingIt) {
  // Run sets g_data to null without freeing it, so the test keeps its own pointer to free the
  // block. It also resets dataSize, which Run leaves unchanged.
  Inject("kept by us");
  char* ours = g_data;
  Printed([] { EXPECT_EQ(::Run("{}"), 0); });
  EXPECT_EQ(g_data, nullptr);
  free(ours);
  dataSize = 0;
}

TEST_F(StubTest, DataObjectsHoldTheirLoadValues) {
  // No function in the library changes counter, so it keeps its initial value.
  EXPECT_EQ(counter, 1);
  EXPECT_NE(std::strstr(events[0], "\"processRecords\""), nullptr);
  EXPECT_NE(std::strstr(events[1], "\"socketRecords\""), nullptr);
  EXPECT_NE(std::strstr(events[2], "\"fileRecords\""), nullptr);
  EXPECT_NE(std::strstr(events[0], "\"pid\":%d"), nullptr);
  EXPECT_STREQ(events[3], "");
  EXPECT_STREQ(events[4], "");
}

}  // namespace
