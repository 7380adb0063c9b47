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

  [[nodiscard]] int32_t AddProcessor(ImageProcessor* stage);
  [[nodiscard]] int32_t RemoveAllProcessors();
  [[nodiscard]] int32_t ResetProcessors();
  // Runs every enabled stage in order. The stage marked is_last_stage that
  // can write to external memory writes its result into
  // external_destination instead of its own buffer, provided the
  // destination holds external_capacity bytes, at least as many as that
  // stage may write (what its own output buffer needs for its input).
  [[nodiscard]] int32_t Process(ImageBuffer* input, uint8_t* external_destination,
                  uint64_t external_capacity = UINT64_MAX);
  [[nodiscard]] int32_t SetProcessorsParam(const char* name, double value);
  [[nodiscard]] int32_t SetProcessorParam(const char* name, uint32_t type, double value);
  [[nodiscard]] int32_t GetProcessorParam(const char* name, uint32_t type, double* value);
  [[nodiscard]] int32_t NotifyProcessors();
  ImageProcessor* GetProcessorByType(uint32_t type) const;
  ImageProcessor* GetProcessorByIndex(uint32_t index) const;
  [[nodiscard]] uint32_t GetProcessorsCount() const { return count_; }
  void Lock();
  void Unlock();

  // The buffer being processed; afterwards the last stage's output.
  ImageBuffer* current_buffer = nullptr;
  // Records the chain's output as its builder decided it: the stage whose
  // output buffer holds the result (null when every enabled stage works in
  // place on the chain's input) and the pixel format of the result.
  void SetOutput(ImageProcessor* stage, uint32_t pixel_format);
  ImageProcessor* output_processor = nullptr;
  // Describes the chain's output (its pixel format) once recorded; null
  // before. The record belongs to the chain: the stages replace their own
  // buffers when an image needs more memory, the record stays.
  ImageBuffer* output_buffer = nullptr;

 private:
  void CopyBufferMetadata(const ImageBuffer& from, ImageBuffer* to, const ImageProcessor& stage);
  [[nodiscard]] int32_t CopyProcessorResults(ImageProcessor* stage);

  ImageProcessor* stages_[kMaxProcessors + 1] = {};
  uint32_t count_ = 0;
  HANDLE mutex_ = nullptr;
  ImageProcessor* by_type_[kMaxProcessorType + 1] = {};
  ImageBuffer output_description_;
};
