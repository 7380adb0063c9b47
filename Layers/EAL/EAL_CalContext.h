// What every interface enumerator does alike with a camera's CAL context:
// create it value-initialised (with the feature bridge reachable from the
// cross-layer features) and free it with the storage it owns.
#pragma once

#include "Layers/CAL/CAL_Context.h"

// A new context, every member zero and api_magic still 0; null when out of
// memory.
CAL_Context* EAL_CreateCalContext();

// Frees the storage the context owns (the correction layer's corrector
// list, the cross-layer calibration data converter) and the context. The
// caller has stopped everything that uses it.
void EAL_FreeCalContext(CAL_Context* ctx);
