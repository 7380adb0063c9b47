// Common CAL code: linking the layer contexts of one camera, the check that
// runs before the camera is handed out, the CAL context's two handlers, the
// transaction and buffering locks, and the maintenance thread that polls the
// temperature layer.
//
// Every function answers a GenTL code (0 success).
#pragma once

#include <cstdint>

#include "Layers/CAL/CAL_Context.h"

// Wait of both CAL locks, and the maintenance timings.
inline constexpr uint32_t CAL_LOCK_WAIT_MS = 10000;
inline constexpr uint32_t CAL_MAINTENANCE_STEP_MS = 10;
inline constexpr uint32_t CAL_TEMPERATURE_POLL_MS = 500;
inline constexpr uint32_t CAL_STOP_WAIT_MS = 5000;

// Links the layer contexts to one another, installs the context's two
// handlers and sets api_magic. Changes no handler table.
[[nodiscard]] int32_t CAL_InitContext(CAL_Context* ctx);

// 0 when every sensor slot, device-access slots 0 to 63, every temperature
// slot and the links are in place; else -1009 with a line naming the first
// gap.
[[nodiscard]] int32_t CAL_CheckContext(CAL_Context* ctx);

// Starts the maintenance thread. The two CAL mutexes must exist. When no
// thread can be started the context is left without one (running flag
// cleared) and -1002 is returned.
[[nodiscard]] int32_t CAL_Start(CAL_Context* ctx);

// Asks the maintenance thread to end and waits up to 5000 ms for it: 0 once
// it has ended (its handle closed), -1011 when it is still running (its
// handle kept), -1009 for a null context.
[[nodiscard]] int32_t CAL_Stop(CAL_Context* ctx);

// The close's part: CAL_Stop, and when that timed out, a wait without limit
// for the thread to end; then both CAL mutexes are closed. Once it returns
// no thread of this module uses the context and it may be freed. Answers
// CAL_Stop's code (-1011 after a late end), or -1009 for a null context.
[[nodiscard]] int32_t CAL_Shutdown(CAL_Context* ctx);

// The recursive CAL locks, waited for up to 10000 ms (-1012 when not
// obtained). oper labels the caller in messages.
[[nodiscard]] int32_t CAL_LockTransaction(CAL_Context* ctx, const char* oper);
[[nodiscard]] int32_t CAL_UnLockTransaction(CAL_Context* ctx, const char* oper);
[[nodiscard]] int32_t CAL_LockBuffering(CAL_Context* ctx, const char* oper);
[[nodiscard]] int32_t CAL_UnLockBuffering(CAL_Context* ctx, const char* oper);

// handlers.DeviceInitToDefaults: the init-to-defaults of the sensor,
// temperature, correction, cross-layer and user-set layers in that order
// (empty slots skipped); the first failure stops it and is returned.
[[nodiscard]] int32_t CAL_Common_DeviceInitToDefaults(CAL_Context* ctx);

// handlers.U3VTransparentResults: the device-access slot
// SetU3VTransparentResults with the value; 0 when that slot is empty.
[[nodiscard]] int32_t CAL_Common_U3VTransparentResults(CAL_Context* ctx, uint32_t value);

// Body of the maintenance thread (argument: the CAL context).
void* CAL_Maintenance_Thread(void* argument);
