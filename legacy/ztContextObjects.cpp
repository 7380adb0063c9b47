// The processing stages of a camera context and the table through which
// contexts reach them.
#include "legacy/ztContextObjects.h"

#include <atomic>
#include <new>

#include "API/kvProc/processing/ImageProcessor.h"
#include "Layers/SCM/A/SCM_correctorsA_context.h"
#include "Layers/SCM/A/correctors/SCMC_column_fpnA.h"
#include "Layers/SCM/A/correctors/SCMC_row_fpnA.h"
#include "legacy/w5api.h"

uint32_t ztProcessingThreadCount = 8;

namespace {

ImageProcessor* Stage(void* processor) { return static_cast<ImageProcessor*>(processor); }

void* CreateStage() { return new (std::nothrow) ImageProcessor(); }

// The table's type and thread steps answer nothing: the context sets up only
// the stages' own types, and the initialise step that follows is the one
// whose answer stops the context's creation.
void SetStageType(void* processor, uint32_t type) { (void)Stage(processor)->SetProcessorType(type); }

void SetStageThreads(void* processor, uint32_t count) {
  (void)Stage(processor)->SetThreadsCount(count);
}

[[nodiscard]] int32_t InitialiseStage(void* processor) { return Stage(processor)->Initialize(); }

[[nodiscard]] int32_t SetStageEnabled(void* processor, bool on) {
  return Stage(processor)->SetExecutionEnabled(on);
}

void DeleteStage(void* processor) { delete Stage(processor); }

void* CreateCorrector(ZTDEVICEHANDLE* handle, uint32_t place) {
  switch (place) {
    case kContextColumnFpnCorrector:
      return ScmCorrectorA_ToContext(new (std::nothrow) ScmCorrectorColumnFpnA(handle));
    case kContextRowFpnCorrector:
      return ScmCorrectorA_ToContext(new (std::nothrow) ScmCorrectorRowFpnA(handle));
    default:
      return nullptr;
  }
}

const ZtContextObjectOps kDefault = {CreateStage,     SetStageType, SetStageThreads,
                                     InitialiseStage, SetStageEnabled, DeleteStage,
                                     ScmCorrectorA_DeleteFromContext, CreateCorrector};

std::atomic<const ZtContextObjectOps*> g_ops{&kDefault};

}  // namespace

const ZtContextObjectOps* ztGetContextObjectOps() { return g_ops.load(); }

const ZtContextObjectOps* ztSetContextObjectOps(const ZtContextObjectOps* ops) {
  return g_ops.exchange(ops != nullptr ? ops : &kDefault);
}

const ZtContextObjectOps* ztDefaultContextObjectOps() { return &kDefault; }
