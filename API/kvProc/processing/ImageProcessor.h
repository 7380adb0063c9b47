// One processing stage: a flat block of named parameters, an input and an
// output image buffer, ten callback slots that a processor type fills, and
// up to 8 worker threads that run the processor's partition function side
// by side over one image.
//
// Operations answer KVPR_ codes and throw nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/kvProcCodes.h"
#include "platform/os_layer.h"

// Processor type ids, from processor_types.def.
enum KVP_PROC_TYPE : uint32_t {
#define KVP_PROC_TYPE(id, enumerator, fill) enumerator = id,
#include "API/kvProc/processing/processor_types.def"
#undef KVP_PROC_TYPE
};

constexpr uint32_t kMaxProcessorType = 36;
constexpr uint32_t kMaxProcessorThreads = 8;

// One supported conversion of a processor.
struct FormatPair {
  uint32_t input;
  uint32_t output;
};

class ImageProcessor;

// The argument of a processor's ProcessPartition.
struct PartitionContext {
  ImageProcessor* owner = nullptr;
  uint8_t index = 0;
  std::atomic<uint8_t> running{0};
  // Set by the stop before it wakes the worker. Kept apart from running, so
  // a worker that reports running only after the stop still sees it.
  std::atomic<uint8_t> stop{0};
  void* data = nullptr;
};

// Every named parameter of a stage, from ImageProcessorParams.def. Integers
// are unsigned 32-bit, reals doubles; pointer parameters hold buffers or
// texts.
struct ImageProcessorParams {
#define KVP_PARAM_U32(name, default_value) uint32_t name = default_value;
#define KVP_PARAM_F64(name, default_value) double name = default_value;
#define KVP_PARAM_PTR(name) void* name = nullptr;
#include "API/kvProc/processing/ImageProcessorParams.def"
#undef KVP_PARAM_U32
#undef KVP_PARAM_F64
#undef KVP_PARAM_PTR
};

// The names of the sixteen colour-correction matrix parameters, row by row
// ("ColorCorrectionMatrix00" to "ColorCorrectionMatrix33").
extern const char* const kColorCorrectionMatrixNames[16];

// The ten callback slots a processor type fills.
struct ImageProcessorSlots {
  int32_t (*PreInitialize)(ImageProcessor* stage);
  int32_t (*CheckProcessingRequirements)(ImageProcessor* stage);
  int32_t (*IsCapableProcessingFormats)(ImageProcessor* stage, uint32_t input, uint32_t output);
  int32_t (*IsInputFormatSupported)(ImageProcessor* stage, uint32_t input, uint32_t* output);
  uint32_t (*CheckCapability)(ImageProcessor* stage, uint32_t number);
  int32_t (*Initialize)(ImageProcessor* stage);
  int32_t (*PrepareProcessing)(ImageProcessor* stage);
  int32_t (*ProcessPartition)(PartitionContext* context);
  int32_t (*OnParameterChange)(ImageProcessor* stage, const char* name);  // may be null
  int32_t (*DeInitialize)(ImageProcessor* stage);
};

// Callback run before or after processing, with its user data.
typedef int32_t (*ImageProcessorCallback)(void* user_data) __attribute__((warn_unused_result));

// Installs a processor type's slots over those of the stage.
typedef void (*ImageProcessorFill)(ImageProcessor* stage);

// The processors the calling process may run on (at least 1). The system
// is asked at most once a second; a changed affinity is seen within that.
[[nodiscard]] uint32_t ImageProcessor_UsableProcessors();

// The default slot set every stage holds from construction.
void ImageProcessor_Default_Fill(ImageProcessor* stage);

class ImageProcessor {
 public:
  // Stage states.
  static constexpr uint32_t kStateCreated = 0;
  static constexpr uint32_t kStateInitialized = 1;
  static constexpr uint32_t kStatePrepared = 2;
  static constexpr uint32_t kStateProcessing = 3;

  ImageProcessor();
  ~ImageProcessor();
  ImageProcessor(const ImageProcessor&) = delete;
  ImageProcessor& operator=(const ImageProcessor&) = delete;

  [[nodiscard]] int32_t SetProcessorType(uint32_t type);
  [[nodiscard]] uint32_t GetProcessorType() const { return processor_type; }

  // Workers.
  [[nodiscard]] int32_t SetThreadsCount(uint32_t count);
  [[nodiscard]] int32_t Start();
  [[nodiscard]] int32_t StopThreads();
  [[nodiscard]] int32_t Stop();
  [[nodiscard]] int32_t SetExecutionEnabled(bool enabled);
  // Partitions for one image of image_bytes, when the processor would
  // split it into `partitions` otherwise. With partition_share_bytes set:
  // one per share of image, at most `partitions` and at most the processors
  // the process may run on, at least 1. Without a share, `partitions` as it
  // is. The workers stay as they are either way: those left out of an image
  // wait for the next one.
  [[nodiscard]] uint32_t PartitionsForImage(uint32_t partitions, uint64_t image_bytes) const;

  // Buffers.
  [[nodiscard]] int32_t SetInputBuffer(ImageBuffer* buffer);
  [[nodiscard]] int32_t SetOutputBuffer(ImageBuffer* buffer);
  ImageBuffer* GetInputBuffer() const;
  ImageBuffer* GetOutputBuffer() const;
  [[nodiscard]] int32_t SetInPlaceProcessing(bool in_place);
  [[nodiscard]] int32_t AllocationAuto();
  [[nodiscard]] int32_t DeallocationAuto();
  [[nodiscard]] int32_t CheckOutputBufferAllocation();

  // Parameters by name.
  [[nodiscard]] int32_t SetParamDouble(const char* name, double value);
  [[nodiscard]] int32_t GetParamDouble(const char* name, double* value) const;
  [[nodiscard]] int32_t SetParamPointer(const char* name, const void* pointer);
  [[nodiscard]] int32_t GetParamPointer(const char* name, void** pointer) const;
  [[nodiscard]] int32_t NotifyParameterChange(const char* name);

  // Format checks over a processor's pair list: the pair, or the first
  // output listed for the input (written when output is not null).
  [[nodiscard]] int32_t IsFormatSupported(const char* id_text, uint32_t input, uint32_t output,
                            const FormatPair* pairs, size_t count) const;
  [[nodiscard]] int32_t IsFormatSupported(const char* id_text, uint32_t input, uint32_t* output,
                            const FormatPair* pairs, size_t count) const;

  // Running.
  [[nodiscard]] int32_t Initialize();
  [[nodiscard]] int32_t PrepareProcessing();
  [[nodiscard]] int32_t ProcessImage();

  void Lock();
  void Unlock();

  // Members, in order; processor types and the chain use them directly.
  ImageProcessorParams params;
  ImageProcessorSlots slots{};
  void* private_data = nullptr;
  HANDLE mutex = nullptr;
  // Written by the processing thread and read by parameter changes from
  // others, so it is atomic.
  std::atomic<uint32_t> state{kStateCreated};
  uint32_t processor_type = 0;
  uint8_t chain_position = 0;
  uint8_t in_place = 0;
  uint8_t execution_enabled = 1;
  ImageProcessorCallback pre_process_callback = nullptr;
  void* pre_process_user_data = nullptr;
  ImageProcessorCallback post_process_callback = nullptr;
  void* post_process_user_data = nullptr;
  uint8_t report_format_errors = 1;
  uint32_t minimum_width = 0;
  uint32_t minimum_height = 0;
  uint32_t requested_workers = 0;
  uint32_t active_partitions = 0;
  // Image bytes per partition when the count is fitted to each image
  // (PartitionsForImage); 0 splits every image over all the workers.
  uint64_t partition_share_bytes = 0;
  PartitionContext partition_contexts[kMaxProcessorThreads];
  HANDLE start_events[kMaxProcessorThreads] = {};
  HANDLE complete_events[kMaxProcessorThreads] = {};
  HANDLE worker_threads[kMaxProcessorThreads] = {};
  int32_t partition_results[kMaxProcessorThreads] = {};
  uint8_t can_output_to_external = 0;
  uint8_t is_last_stage = 0;
  uint8_t workers_started = 0;

 private:
  // Copies of the texts handed to the text parameters; the parameter block
  // points at them.
  std::string texts_[6];
};
