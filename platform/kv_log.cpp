/*
 * Writes log text to standard error behind two gates, an output switch shared by the whole process
 * and a count of quiet scopes kept per thread. Severity is not tested here but in the KV_LOG
 * macro, so a direct kvAPI_Log call ignores TraceLevel.
 */
#include "platform/kv_log.h"

#include <cstdarg>
#include <cstdio>

namespace {
// Open quiet scopes of this thread.
thread_local uint32_t t_quiet_depth = 0;
}  // namespace

extern "C" {

static_assert(sizeof(std::atomic<uint8_t>) == 1 && std::atomic<uint8_t>::is_always_lock_free,
              "the exported trace switches keep the layout of one byte");

__attribute__((visibility("default"))) std::atomic<uint8_t> TraceLevel{KV_DL_WARNING};
__attribute__((visibility("default"))) std::atomic<uint8_t> kvAPI_LogEnabled{1};

void kvAPI_Log(const char* format, ...) {
  if (kvAPI_LogEnabled == 0 || t_quiet_depth != 0) {
    return;
  }
  std::fputs("kvAPI: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

void kvAPI_LogEnable(void) { kvAPI_LogEnabled = 1; }

void kvAPI_LogDisable(void) { kvAPI_LogEnabled = 0; }

void kvAPI_LogQuietBegin(void) { ++t_quiet_depth; }

void kvAPI_LogQuietEnd(void) {
  // An end without a begin is ignored; the unsigned depth would otherwise wrap to 4294967295 and
  // silence the thread.
  if (t_quiet_depth != 0) --t_quiet_depth;
}

uint8_t kvAPI_LogIsQuiet(void) { return t_quiet_depth != 0 ? 1 : 0; }

void SetTraceLevel(int32_t level) {
  // Only the low byte is kept: 256 becomes 0, and -1 becomes 255, above every named severity.
  TraceLevel = static_cast<uint8_t>(static_cast<uint32_t>(level) & 0xFFu);
}

uint8_t GetTraceLevel(void) { return TraceLevel; }

void TraceCameraContext(const char* /*file*/, unsigned /*line*/,
                        const char* /*function*/, const char* /*tag*/,
                        const void* /*camera_handle*/,
                        const void* /*camera_context*/) {}

}  // extern "C"
