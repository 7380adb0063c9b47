// What every interface enumerator does alike with a camera's CAL context:
// create it value-initialised (with the feature bridge reachable from the
// cross-layer features), free it with the storage it owns, and release it
// once after a failed open.
#pragma once

#include "Layers/CAL/CAL_Context.h"
#include "Layers/EAL/EAL_DeviceEnumerator.h"

// A new context, every member zero and api_magic still 0; null when out of
// memory.
CAL_Context* EAL_CreateCalContext();

// The camera context a close is handed; null, logged as a wrong magic, when
// the handle is no open camera's CAL context.
CAL_Context* EAL_CalContextOfHandle(void* handle);

// Frees the storage the context owns (the correction layer's corrector
// list, the cross-layer calibration data converter) and the context. The
// caller has stopped everything that uses it.
void EAL_FreeCalContext(CAL_Context* ctx);

// After an open's layer bring-up failed: the context is released once. When
// the bring-up had handed it out in *out, the enumerator's close releases
// everything and *out is cleared; else `release_failed_open(ctx)` releases
// what the open had taken so far.
template <class ReleaseFailedOpen>
void EAL_ReleaseAfterFailedBringUp(EAL_DeviceEnumerator& enumerator, CAL_Context* ctx,
                                   CAL_Context** out, ReleaseFailedOpen&& release_failed_open) {
  if (*out != nullptr) {
    // clean-up after a failed bring-up whose code the caller answers
    (void)enumerator.CloseDeviceHandler(*out);
    *out = nullptr;
  } else {
    release_failed_open(ctx);
  }
}
