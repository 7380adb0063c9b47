// The process-local objects a camera context owns beside its locks: eight
// image processors and two sensor-correction objects.
//
// The context code reaches the processing stages and the sensor-correction
// layer through this small table of functions; tests may install their own.
// The default table creates real processing stages (ImageProcessor), creates
// the legacy FPN correctors for a handle and destroys them as their own
// classes (a context keeps them as ScmCorrectorA pointers,
// Layers/SCM/A/SCM_correctorsA_context.h).
#pragma once

#include <cstdint>

struct ZTDEVICEHANDLE;

struct ZtContextObjectOps {
  // A new image processor, or null.
  void* (*create_processor)(void);
  void (*set_processor_type)(void* processor, uint32_t type);
  void (*set_thread_count)(void* processor, uint32_t count);
  // 0 on success.
  int32_t (*initialise)(void* processor);
  // 0 on success.
  int32_t (*set_execution_enabled)(void* processor, bool on);
  void (*delete_processor)(void* processor);
  // Deletes one sensor-correction object of the context.
  void (*delete_corrector)(void* corrector);
  // A new sensor-correction object for the handle's camera, as the context
  // keeps it at `place` (kContextColumnFpnCorrector: the column FPN
  // corrector, kContextRowFpnCorrector: the row FPN corrector), or null
  // (another place, or no memory). delete_corrector destroys it.
  void* (*create_corrector)(ZTDEVICEHANDLE* handle, uint32_t place);
};

// The table in use; never null.
const ZtContextObjectOps* ztGetContextObjectOps();
// Installs a table (null restores the default) and answers the previous one.
const ZtContextObjectOps* ztSetContextObjectOps(const ZtContextObjectOps* ops);

// The default table: processors are ImageProcessor stages, correctors the
// legacy FPN correctors.
const ZtContextObjectOps* ztDefaultContextObjectOps();

// The legacy library's processing-thread count (8 at start), handed to the
// processors of types 32, 28, 24 and 30.
extern uint32_t ztProcessingThreadCount;
