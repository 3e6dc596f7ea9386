/*
 * Tests the binding to the native library by driving it through a scripted fake library, then
 * through the stub library the program is linked against. The fake answers with the codes and
 * bytes in `script` and records the settings, callback and GetData arguments it receives. The
 * callback slot is process-wide and outlives each test, so every test that stores a callback
 * empties the slot again before its locals go away.
 */
#include "common/osquery/tableplugins/plugins/pvxmonitor/pvx_monitor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vireth::common::osquery::tableplugins::plugins::pvxmonitor {
namespace {

// What the fake library answers and what it was given. The tests of this file
// run on one thread.
struct Script {
  int32_t run_rc = 0;
  int32_t run_with_log_rc = 0;
  int32_t stop_rc = 0;
  // GetData: the size query's result and size, then the fill's result, the
  // size it writes and the bytes it delivers.
  int32_t query_rc = 0;
  uint64_t query_size = 0;
  int32_t fill_rc = 0;
  uint64_t fill_size = 0;
  std::string fill_bytes;

  std::vector<std::string> settings;
  PvxNativeLogCallback callback = nullptr;
  struct GetDataCall {
    int32_t type;
    bool null_buffer;
    uint64_t buffer_size;
    uint64_t size_word_in;
  };
  std::vector<GetDataCall> get_data_calls;
};
// A global, because the fake functions are plain function pointers with no context argument; SetUp
// and each table case reset it.
Script script;

int32_t FakeRun(const char* s) {
  script.settings.emplace_back(s);
  return script.run_rc;
}
int32_t FakeRunWithLog(const char* s, PvxNativeLogCallback cb) {
  script.settings.emplace_back(s);
  script.callback = cb;
  return script.run_with_log_rc;
}
int32_t FakeStop() { return script.stop_rc; }
int32_t FakeGetData(int32_t type, char* buffer, uint64_t buffer_size, uint64_t* size) {
  // size_word_in records the size word before the fake overwrites it. The query sees the binding's
  // initial 0, and the fill sees whatever the query wrote.
  script.get_data_calls.push_back({type, buffer == nullptr, buffer_size, *size});
  if (buffer == nullptr) {
    *size = script.query_size;
    return script.query_rc;
  }
  // The copy is capped at buffer_size, so the fake never writes past the buffer the binding
  // allocated, even when fill_bytes is longer.
  std::memcpy(buffer, script.fill_bytes.data(),
              std::min<size_t>(buffer_size, script.fill_bytes.size()));
  *size = script.fill_size;
  return script.fill_rc;
}

const PvxNativeApi kFakeApi{&FakeRun, &FakeRunWithLog, &FakeStop, &FakeGetData};

class PvxMonitorTest : public testing::Test {
 protected:
  void SetUp() override { script = Script(); }
  // Built on kFakeApi, so these tests never reach the linked library.
  PvxMonitorLinux monitor_{std::make_shared<const PvxMonitor>(kFakeApi)};
};

// Runs first in the process: no RunWithLog has filled the slot yet.
TEST_F(PvxMonitorTest, LinesBeforeAnyRunWithLogAreDropped) {
  // The length 6 counts the NUL after "early"; with the slot still null, the sink returns before
  // touching the text.
  PvxLogCallbackExport(1, "early\0", 6);  // nothing to deliver to, and no crash
}

TEST_F(PvxMonitorTest, GetDataTwoSteps) {
  struct Case {
    const char* name;
    int32_t query_rc;
    uint64_t query_size;
    int32_t fill_rc;
    uint64_t fill_size;
    std::string fill_bytes;
    // Expected: an error text, or the data (nullopt = "no data").
    std::string error;
    std::optional<std::string> data;
    size_t calls;
  };
  // Traces: "fewer bytes delivered" asks for 5 and gets 3, so min(3, 5) keeps "abc". In "data
  // grew", min(10, 4) keeps the 4 delivered bytes. "empty data" gets a 1-byte buffer and an empty
  // string rather than nullopt. "fill fails" reports the size the fill wrote (9), not the 5-byte
  // buffer.
  const std::vector<Case> cases = {
      {"no data", 1, 0, 0, 0, "", "", std::nullopt, 1},
      {"stub answer", -1, 0, 0, 0, "", "the call to GetData() failed with error code -1",
       std::nullopt, 1},
      {"other failure", 7, 3, 0, 0, "", "the call to GetData() failed with error code 7",
       std::nullopt, 1},
      {"empty data", 0, 0, 0, 0, "", "", std::string(), 2},
      {"full data", 0, 5, 0, 5, "hello", "", std::string("hello"), 2},
      {"fewer bytes delivered", 0, 5, 0, 3, "abcde", "", std::string("abc"), 2},
      {"data grew between the calls", 0, 4, 0, 10, "abcd", "", std::string("abcd"), 2},
      {"fill fails", 0, 5, 2, 9, "",
       "the call to GetData() for buffer size 9 failed with error code 2", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script = Script();
    script.query_rc = c.query_rc;
    script.query_size = c.query_size;
    script.fill_rc = c.fill_rc;
    script.fill_size = c.fill_size;
    script.fill_bytes = c.fill_bytes;
    auto got = monitor_.GetData(PvxMonitorRecordType::kSocketEvents);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.data);
    }
    ASSERT_EQ(script.get_data_calls.size(), c.calls);
    // kSocketEvents reaches the library as its enum value 1. The query always goes first, with a
    // null buffer and size 0.
    EXPECT_EQ(script.get_data_calls[0].type, 1);
    EXPECT_TRUE(script.get_data_calls[0].null_buffer);
    EXPECT_EQ(script.get_data_calls[0].buffer_size, 0u);
    EXPECT_EQ(script.get_data_calls[0].size_word_in, 0u);
    if (c.calls == 2) {
      // The fill gets a real buffer of the queried size and the size word as
      // the query left it.
      EXPECT_FALSE(script.get_data_calls[1].null_buffer);
      EXPECT_EQ(script.get_data_calls[1].buffer_size, c.query_size);
      EXPECT_EQ(script.get_data_calls[1].size_word_in, c.query_size);
    }
  }
}

TEST_F(PvxMonitorTest, NonZeroResultsBecomeErrors) {
  script.run_rc = 3;
  script.run_with_log_rc = -2;
  script.stop_rc = 1;
  EXPECT_EQ(monitor_.Run("{}").error().Text(), "the call to Run() failed with error code: 3");
  EXPECT_EQ(monitor_.RunWithLog("{}", nullptr).error().Text(),
            "the call to RunWithLog() failed with error code: -2");
  EXPECT_EQ(monitor_.Stop().error().Text(), "the call to Stop() failed with error code: 1");
  script = Script();
  EXPECT_TRUE(monitor_.Run("{}").ok());
  EXPECT_TRUE(monitor_.RunWithLog("{}", nullptr).ok());
  EXPECT_TRUE(monitor_.Stop().ok());
}

TEST_F(PvxMonitorTest, SettingsReachTheLibraryAsNulTerminatedText) {
  ASSERT_TRUE(monitor_.Run("{\"pvxmonitor\":{}}").ok());
  // All 5 bytes plus a NUL are copied, but the library reads only up to the first NUL, so it sees
  // "ab". The empty text below becomes a lone NUL.
  ASSERT_TRUE(monitor_.RunWithLog(std::string("ab\0cd", 5), nullptr).ok());
  ASSERT_TRUE(monitor_.Run("").ok());
  EXPECT_EQ(script.settings, (std::vector<std::string>{"{\"pvxmonitor\":{}}", "ab", ""}));
}

TEST_F(PvxMonitorTest, CallbackPath) {
  std::vector<std::pair<int64_t, std::string>> got;
  ASSERT_TRUE(monitor_
                  .RunWithLog("{}", [&](int64_t level,
                                        const std::string& text) { got.emplace_back(level, text); })
                  .ok());
  // The library receives the exported function, never the lambda; the lambda sits behind the slot.
  ASSERT_EQ(script.callback, &PvxLogCallbackExport);

  script.callback(2, "hello\0", 6);
  script.callback(1, "\0", 1);           // only the NUL
  script.callback(1, "x", 0);            // no length
  script.callback(1, "x", -5);           // negative length
  script.callback(-7, "a\0b\0", 4);      // the bytes are copied as given
  PvxLogCallbackSink(4, "direct\0", 7);  // the sink behind the export
  // Only three of the six lines arrive. Lengths 1, 0 and -5 fail the length <= 1 check, and the
  // 4-byte line copies 4 - 1 = 3 bytes, inner NUL included.
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, std::string>>{
                     {2, "hello"}, {-7, std::string("a\0b", 3)}, {4, "direct"}}));

  // An empty callback empties the slot.
  got.clear();
  ASSERT_TRUE(monitor_.RunWithLog("{}", nullptr).ok());
  script.callback(2, "dropped\0", 8);
  EXPECT_TRUE(got.empty());
}

TEST_F(PvxMonitorTest, FailedRunWithLogKeepsTheCallback) {
  script.run_with_log_rc = 5;
  int lines = 0;
  // StoreCallback runs before the library is called, so the callback is stored even though the
  // start fails.
  EXPECT_FALSE(monitor_.RunWithLog("{}", [&](int64_t, const std::string&) { ++lines; }).ok());
  PvxLogCallbackExport(3, "still here\0", 11);
  EXPECT_EQ(lines, 1);
  // Run hands no callback on, and leaves the slot as it is.
  script.run_with_log_rc = 0;
  ASSERT_TRUE(monitor_.Run("{}").ok());
  PvxLogCallbackExport(3, "after run\0", 10);
  EXPECT_EQ(lines, 2);
  // Empties the slot, because the stored lambda captures `lines`, which ends with this test.
  ASSERT_TRUE(monitor_.RunWithLog("{}", nullptr).ok());
}

TEST_F(PvxMonitorTest, CallbackThatThrowsDoesNotUnwindIntoTheLibrary) {
  ASSERT_TRUE(
      monitor_
          .RunWithLog("{}",
                      [](int64_t, const std::string&) -> void { throw std::runtime_error("boom"); })
          .ok());
  // The sink catches the exception, so the call returns normally and the line is lost.
  PvxLogCallbackExport(1, "line\0", 5);
  ASSERT_TRUE(monitor_.RunWithLog("{}", nullptr).ok());
}

// The binding over the stub library the program is linked against.
TEST(PvxMonitorStubTest, StubStartsStopsAndHasNoData) {
  auto monitor = NewPvxMonitorLinux();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(
      monitor
          ->RunWithLog("{\"pvxmonitor\":{}}",
                       [](int64_t, const std::string&) { ADD_FAILURE() << "the stub never logs"; })
          .ok());
  EXPECT_TRUE(monitor->Run("{}").ok());
  for (auto type : {PvxMonitorRecordType::kProcessEvents, PvxMonitorRecordType::kSocketEvents,
                    PvxMonitorRecordType::kFileEvents}) {
    auto got = monitor->GetData(type);
    ASSERT_FALSE(got.ok());
    // The stub answers -1 to every size query, which the binding turns into an error rather than
    // "no data".
    EXPECT_EQ(got.error().Text(), "the call to GetData() failed with error code -1");
  }
  EXPECT_TRUE(monitor->Stop().ok());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "RunWithLog() - dummy pvx library.\nRunWithLog() - dummy pvx library.\nStop()");
  ASSERT_TRUE(monitor->RunWithLog("{}", nullptr).ok());
}

TEST(PvxMonitorStubTest, InjectedDataIsReadInTwoSteps) {
  auto monitor = NewPvxMonitorLinux();
  const std::string envelope = R"({"processRecords":[{"pid":42}]})";
  // The bytes carry no terminating NUL; the data size alone bounds them.
  g_data = static_cast<char*>(std::malloc(envelope.size()));
  std::memcpy(g_data, envelope.data(), envelope.size());
  dataSize = static_cast<int32_t>(envelope.size());

  auto got = monitor->GetData(PvxMonitorRecordType::kProcessEvents);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, envelope);
  // The test expects the stub to hand the data over once: afterwards g_data is null and the next
  // read is an error.
  EXPECT_EQ(g_data, nullptr);
  EXPECT_FALSE(monitor->GetData(PvxMonitorRecordType::kProcessEvents).ok());
}

}  // namespace
}  // namespace vireth::common::osquery::tableplugins::plugins::pvxmonitor
