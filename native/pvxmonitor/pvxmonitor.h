#pragma once

// The native event-monitor library's exported interface, as the agent calls
// it. The shipped build of this library (libdummypvxmonitor) captures nothing;
// a production monitor linked in its place must export the same functions.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PVX_EXPORT __attribute__((visibility("default")))

// The log callback the library calls: level, text and the text's length
// counting its terminating NUL.
typedef void (*PvxNativeLogCallback)(int32_t level, const char* text, int32_t length);

// 0 = started.
PVX_EXPORT int32_t Run(const char* settings);
// 0 = started. The callback may be null.
PVX_EXPORT int32_t RunWithLog(const char* settings, PvxNativeLogCallback callback);
// 0 = stopped.
PVX_EXPORT int32_t Stop(void);
// 0 = success with *dataSize written; 1 = no data of this kind; else failure.
PVX_EXPORT int32_t GetData(int32_t recordType, char* buffer, uint64_t bufferSize,
                           uint64_t* dataSize);

// Helpers of the stub build that the agent never calls.
PVX_EXPORT void InitData(int32_t recordType);
PVX_EXPORT void Cleanup(void);
PVX_EXPORT int32_t Test(void);

// The stub's process-wide data, unguarded. A program that loaded the library
// may place malloc'd data here for GetData to hand out.
PVX_EXPORT extern char* g_data;
PVX_EXPORT extern int32_t dataSize;
PVX_EXPORT extern int32_t counter;
PVX_EXPORT extern const char* events[5];

#ifdef __cplusplus
}
#endif
