// Putting the legacy sensor handler table together for one opened legacy
// USB 3.0 camera. The legacy core's SAL_w5API_InitFtbl calls SalInitFtbl through
// its hook (ztSetSalInitFtbl, legacy/ztTransportHooks.h), which this library
// installs at start-up; each SAL sensor type registers its initialiser here.
#pragma once

#include <cstdint>

#include "legacy/w5api.h"

// A SAL type's own initialiser: writes its slots over the common ones.
typedef void (*SAL_TypeInitFn)(SAL_w5API_Handlers* handlers);

// Registers the initialiser of SAL type `type` (0-7; null removes it) and
// answers the previous one (null also for a type out of range).
SAL_TypeInitFn SAL_w5API_RegisterTypeInit(uint32_t type, SAL_TypeInitFn init);
SAL_TypeInitFn SAL_w5API_TypeInit(uint32_t type);

// The table set-up that the legacy core's SAL_w5API_InitFtbl calls through
// its hook: fills the camera's handler table with the common handlers and
// then the type's own (a type without an initialiser logs and keeps the
// common part), sets the context's SAL flag and the handle's sensor object:
// KV_OK, or KV_INVALID_HANDLE for an unusable handle.
[[nodiscard]] int32_t SalInitFtbl(ZTDEVICEHANDLE* handle, uint32_t sal_type);

// Installs SalInitFtbl and the context call into the legacy core's hooks
// (done at start-up).
void LegacySalInstall();
