// The stub build of the native event monitor: it accepts start and stop, never
// has events to give, and prints a line for the calls it gets.

#include "native/pvxmonitor/pvxmonitor.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" {

char* g_data = nullptr;
int32_t dataSize = 0;
int32_t counter = 1;

// Sample envelopes, one per record type (process, socket, file); nothing reads
// or formats them.
const char* events[5] = {
    "{\"processRecords\":[{\"pid\":%d,\"ppid\":1,\"uid\":0,\"username\":\"root\","
    "\"exit_code\":0,\"type\":\"exit\",\"name\":\"sudo\",\"argv\":\"sudo ls\","
    "\"timestamp\":\"2021-06-01T10:20:30.123456789Z\","
    "\"md5_hash\":\"d41d8cd98f00b204e9800998ecf8427e\"}]}",
    "{\"socketRecords\":[{\"pid\":%d,\"type\":\"close\",\"family\":2,"
    "\"local_address\":\"10.0.0.2\",\"local_port\":51514,"
    "\"remote_address\":\"192.0.2.10\",\"remote_port\":443,"
    "\"timestamp\":\"2021-06-01T10:20:31.123456789Z\"}]}",
    "{\"fileRecords\":[{\"pid\":%d,\"type\":\"create\",\"filename\":\"hosts\","
    "\"oldname\":\"\",\"filepath\":\"/etc/hosts\","
    "\"timestamp\":\"2021-06-01T10:20:32.123456789Z\"}]}",
    "",
    "",
};

int32_t Run(const char* settings) { return RunWithLog(settings, nullptr); }

int32_t RunWithLog(const char* /*settings*/, PvxNativeLogCallback /*callback*/) {
  // Pending data is forgotten, not released.
  g_data = nullptr;
  printf("RunWithLog() - dummy pvx library.\n");
  return 0;
}

int32_t Stop(void) {
  printf("Stop()");
  Cleanup();
  return 0;
}

void InitData(int32_t /*recordType*/) {
  if (g_data != nullptr) {
    printf("ERROR: Clean the data first.\n");
  }
}

void Cleanup(void) {
  if (g_data != nullptr) {
    free(g_data);
  }
  dataSize = 0;
  g_data = nullptr;
}

int32_t Test(void) {
  printf("Test()");
  return 0;
}

int32_t GetData(int32_t recordType, char* buffer, uint64_t bufferSize, uint64_t* outSize) {
  if (g_data == nullptr) {
    InitData(recordType);
  }
  if (g_data == nullptr) {
    return -1;
  }
  // A buffer too small for the data (the size query passes 0), or a missing
  // one that data would have to be copied into, only learns the size.
  if (static_cast<int32_t>(bufferSize) < dataSize || (buffer == nullptr && dataSize > 0)) {
    *outSize = static_cast<uint64_t>(dataSize);
    return 0;
  }
  // The size word tells how many bytes were delivered, not how large the
  // buffer was: the caller decodes exactly that many.
  *outSize = static_cast<uint64_t>(dataSize);
  if (dataSize > 0) {
    memcpy(buffer, g_data, static_cast<size_t>(dataSize));
  }
  Cleanup();
  return 0;
}

}  // extern "C"
