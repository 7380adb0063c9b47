// The default slot set every stage holds from construction until a
// processor type is installed: it refuses every format and cannot process.
#include <cstdlib>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/ProcessorSlots.h"

// Fills a stage's slot table with a harmless baseline: setup slots succeed without doing anything,
// both format checks refuse, and ProcessPartition answers KVPR_NOT_IMPLEMENTED.
int32_t ProcessorSlots_Ok(ImageProcessor*) { return KVPR_OK; }

int32_t ProcessorSlots_FreePrivateData(ImageProcessor* stage) {
  // Plain free runs no destructors, so a processor whose block owns further memory needs its own
  // DeInitialize. Clearing the pointer lets the slot run twice, since free accepts null.
  std::free(stage->private_data);
  stage->private_data = nullptr;
  return KVPR_OK;
}

namespace {

[[nodiscard]] int32_t DefaultIsCapableProcessingFormats(ImageProcessor*, uint32_t, uint32_t) {
  return KVPR_NOT_SUPPORTED;
}

[[nodiscard]] int32_t DefaultIsInputFormatSupported(ImageProcessor*, uint32_t, uint32_t*) {
  return KVPR_NOT_SUPPORTED;
}

[[nodiscard]] uint32_t DefaultCheckCapability(ImageProcessor*, uint32_t) { return 1; }

[[nodiscard]] int32_t DefaultProcessPartition(PartitionContext*) { return KVPR_NOT_IMPLEMENTED; }

}  // namespace

// Replaces DeInitialize but leaves private_data alone, so a previously installed processor must be
// deinitialized before this runs.
void ImageProcessor_Default_Fill(ImageProcessor* stage) {
  ImageProcessorSlots& slots = stage->slots;
  slots.PreInitialize = ProcessorSlots_Ok;
  slots.CheckProcessingRequirements = ProcessorSlots_Ok;
  slots.IsCapableProcessingFormats = DefaultIsCapableProcessingFormats;
  slots.IsInputFormatSupported = DefaultIsInputFormatSupported;
  slots.CheckCapability = DefaultCheckCapability;
  slots.Initialize = ProcessorSlots_Ok;
  slots.PrepareProcessing = ProcessorSlots_Ok;
  slots.ProcessPartition = DefaultProcessPartition;
  // The one slot set to null here; callers must test it before calling.
  slots.OnParameterChange = nullptr;
  slots.DeInitialize = ProcessorSlots_FreePrivateData;
}
