// The ordered processing stages of one camera: an image runs through every
// enabled stage in order, each taking the previous stage's output; metadata
// and processor results pass from stage to stage. The chain owns its stages.
#pragma once

#include <cstdint>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "platform/os_layer.h"

class ImageProcessorsChain {
 public:
  static constexpr uint32_t kMaxProcessors = 19;

  ImageProcessorsChain();
  ~ImageProcessorsChain();
  ImageProcessorsChain(const ImageProcessorsChain&) = delete;
  ImageProcessorsChain& operator=(const ImageProcessorsChain&) = delete;

  int32_t AddProcessor(ImageProcessor* stage);
  int32_t RemoveAllProcessors();
  int32_t ResetProcessors();
  int32_t Process(ImageBuffer* input, uint8_t* external_destination);
  int32_t SetProcessorsParam(const char* name, double value);
  int32_t SetProcessorParam(const char* name, uint32_t type, double value);
  int32_t GetProcessorParam(const char* name, uint32_t type, double* value);
  int32_t NotifyProcessors();
  ImageProcessor* GetProcessorByType(uint32_t type) const;
  ImageProcessor* GetProcessorByIndex(uint32_t index) const;
  uint32_t GetProcessorsCount() const { return count_; }
  void Lock();
  void Unlock();

  // The buffer being processed; afterwards the last stage's output.
  ImageBuffer* current_buffer = nullptr;
  // The chain's final output buffer, stored by the device object.
  ImageBuffer* output_buffer = nullptr;

 private:
  void CopyBufferMetadata(const ImageBuffer& from, ImageBuffer* to, const ImageProcessor& stage);
  int32_t CopyProcessorResults(ImageProcessor* stage);

  ImageProcessor* stages_[kMaxProcessors + 1] = {};
  uint32_t count_ = 0;
  HANDLE mutex_ = nullptr;
  ImageProcessor* by_type_[kMaxProcessorType + 1] = {};
};
