// Keeping the processing chain's stages in step with the parameter model:
// the push of every model value a stage may need, and the callbacks that run
// around the auto exposure and gain stage and the white-balance stage while
// images are processed, turning their results into camera settings.
#pragma once

#include <cstdint>

class ImageProcessor;
class kvFAPI_Device;

// Hands the processor every model value of the push table, in table order;
// a getter that fails leaves the default value. Always 0.
[[nodiscard]] int32_t PushModelParamsToProcessor(kvFAPI_Device* device, ImageProcessor* processor);

// Callbacks installed with the device as context on the auto exposure and
// gain stage (pre and post) and on the white-balance stage (pre). A pre
// callback's 1028 makes the chain pass over the stage for this image.
[[nodiscard]] int32_t AEAG_ProcessorPreCallback(void* device);
[[nodiscard]] int32_t AEAG_ProcessorPostCallback(void* device);
[[nodiscard]] int32_t AWB_ProcessorPreCallback(void* device);

// Frame-context id of the chain's current input buffer; 0 without one.
[[nodiscard]] uint32_t GetCurrentFrameContextId(kvFAPI_Device* device);
