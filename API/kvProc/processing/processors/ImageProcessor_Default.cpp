// The default slot set every stage holds from construction until a
// processor type is installed: it refuses every format and cannot process.
#include <cstdlib>

#include "API/kvProc/processing/ImageProcessor.h"

namespace {

int32_t DefaultOk(ImageProcessor*) { return KVPR_OK; }

int32_t DefaultIsCapableProcessingFormats(ImageProcessor*, uint32_t, uint32_t) {
  return KVPR_NOT_SUPPORTED;
}

int32_t DefaultIsInputFormatSupported(ImageProcessor*, uint32_t, uint32_t*) {
  return KVPR_NOT_SUPPORTED;
}

uint32_t DefaultCheckCapability(ImageProcessor*, uint32_t) { return 1; }

int32_t DefaultProcessPartition(PartitionContext*) { return KVPR_NOT_IMPLEMENTED; }

int32_t DefaultDeInitialize(ImageProcessor* stage) {
  std::free(stage->private_data);
  stage->private_data = nullptr;
  return KVPR_OK;
}

}  // namespace

void ImageProcessor_Default_Fill(ImageProcessor* stage) {
  ImageProcessorSlots& slots = stage->slots;
  slots.PreInitialize = DefaultOk;
  slots.CheckProcessingRequirements = DefaultOk;
  slots.IsCapableProcessingFormats = DefaultIsCapableProcessingFormats;
  slots.IsInputFormatSupported = DefaultIsInputFormatSupported;
  slots.CheckCapability = DefaultCheckCapability;
  slots.Initialize = DefaultOk;
  slots.PrepareProcessing = DefaultOk;
  slots.ProcessPartition = DefaultProcessPartition;
  slots.OnParameterChange = nullptr;
  slots.DeInitialize = DefaultDeInitialize;
}
