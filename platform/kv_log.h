// Shared logger and trace level.
//
// Every call site decides whether its message is shown: a message of
// severity S is passed to kvAPI_Log only when TraceLevel <= S. Use KV_LOG,
// which makes that test before any formatting happens.
#pragma once

#include <atomic>
#include <cstdint>

// Severities, also the values of the camera API's "debug_level".
enum KV_DEBUG_LEVEL : uint8_t {
  KV_DL_DETAIL = 0,
  KV_DL_TRACE = 1,
  KV_DL_WARNING = 2,
  KV_DL_ERROR = 3,
  KV_DL_FATAL = 4,
  KV_DL_DISABLED = 100,
};

extern "C" {

// Exported under this exact name; initial value 2 (warnings and above).
// One byte, as before; atomic because a caller may change it while the
// acquisition and status threads log.
extern std::atomic<uint8_t> TraceLevel;
// Output switch; 1 = on. Not a counter: one enable undoes any number of disables.
extern std::atomic<uint8_t> kvAPI_LogEnabled;

// Writes "kvAPI: " and the formatted text to standard error when output is on.
void kvAPI_Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void kvAPI_LogEnable(void);
void kvAPI_LogDisable(void);
void SetTraceLevel(int32_t level);
[[nodiscard]] uint8_t GetTraceLevel(void);

// Quiet scopes of the calling thread: while at least one is open on a
// thread, kvAPI_Log drops that thread's messages. Other threads, TraceLevel
// and the output switch are untouched. Begin and end nest; every begin needs
// its end on the same thread (KvLogQuietScope pairs them).
void kvAPI_LogQuietBegin(void);
void kvAPI_LogQuietEnd(void);
// 1 while the calling thread has a quiet scope open.
[[nodiscard]] uint8_t kvAPI_LogIsQuiet(void);

// Hook called by the legacy library at each camera-context acquisition and
// release. It records nothing.
void TraceCameraContext(const char* file, unsigned line, const char* function,
                        const char* tag, const void* camera_handle,
                        const void* camera_context);

}  // extern "C"

// Silences the calling thread's messages for the lifetime of the object,
// for probes whose failures are expected.
class KvLogQuietScope {
 public:
  KvLogQuietScope() { kvAPI_LogQuietBegin(); }
  ~KvLogQuietScope() { kvAPI_LogQuietEnd(); }
  KvLogQuietScope(const KvLogQuietScope&) = delete;
  KvLogQuietScope& operator=(const KvLogQuietScope&) = delete;
};

// Logs a message of the given severity when the trace level lets it through.
#define KV_LOG(severity, ...)                                   \
  do {                                                          \
    if (TraceLevel <= static_cast<uint8_t>(severity)) {         \
      kvAPI_Log(__VA_ARGS__);                                   \
    }                                                           \
  } while (0)
