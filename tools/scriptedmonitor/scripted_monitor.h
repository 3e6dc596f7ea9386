#pragma once

// A monitor library for tests: it has the native monitor's four functions
// under names of its own (so it can sit beside the stub in one program) and
// calls the log callback from threads it starts itself, as a production
// monitor does.

#include <stdint.h>

#include "native/pvxmonitor/pvxmonitor.h"

#ifdef __cplusplus
extern "C" {
#endif

// Same contract as Run, RunWithLog, Stop and GetData. Run keeps the callback
// of an earlier RunWithLog; Stop joins the emitting threads.
PVX_EXPORT int32_t ScriptedRun(const char* settings);
PVX_EXPORT int32_t ScriptedRunWithLog(const char* settings, PvxNativeLogCallback callback);
PVX_EXPORT int32_t ScriptedStop(void);
PVX_EXPORT int32_t ScriptedGetData(int32_t recordType, char* buffer, uint64_t bufferSize,
                                   uint64_t* dataSize);

// Starts `threads` threads of the library's own, each passing `lines` copies
// of `text` (with its NUL, as the monitor does) at `level` to the callback of
// the last RunWithLog. Returns at once.
PVX_EXPORT void ScriptedEmit(int32_t threads, int32_t lines, int32_t level, const char* text);
// Waits until every emitting thread has ended.
PVX_EXPORT void ScriptedJoin(void);
// The result codes that the next calls of Run, RunWithLog and Stop answer.
PVX_EXPORT void ScriptedSetResults(int32_t run, int32_t runWithLog, int32_t stop);
// The calls made so far: 0 Run, 1 RunWithLog, 2 Stop.
PVX_EXPORT int32_t ScriptedCalls(int32_t which);
// The settings text of the last Run or RunWithLog, valid until the next one.
PVX_EXPORT const char* ScriptedLastSettings(void);

#ifdef __cplusplus
}
#endif
