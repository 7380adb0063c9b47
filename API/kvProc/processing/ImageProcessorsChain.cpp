// The ordered processing stages of one camera.
#include "API/kvProc/processing/ImageProcessorsChain.h"

#include "platform/kv_log.h"

namespace {

// Keeps a camera's stages twice, as an ordered array and as a table indexed by type, both holding
// the same pointers. AddProcessor fills the two together and RemoveAllProcessors empties them
// together. Process walks the array with a running buffer: a stage gets it as input, receives
// metadata from the chain's input and perhaps white balance gains, and after a successful run its
// output becomes the running buffer. The methods that walk or change the array hold one mutex, so
// a parameter set from another thread waits until the current image is through.
constexpr const char* kValueIsZero =
    "kvProc Fatal error: value (%s) is zero in:../API/kvProc/processing/ImageProcessorsChain:%d\n";
constexpr const char* kExpectedOk =
    "Fatal error: Expected KVPR_OK in:../API/kvProc/processing/ImageProcessorsChain:%s line:%d\n";
constexpr const char* kTooManyProcessors =
    "ImageProcessorsChain::AddProcessor Error: Too many processors added: %d\n";
constexpr const char* kUnsupportedType =
    "ImageProcessorsChain::AddProcessor Error: Unsupported processor type: %d\n";
constexpr const char* kProcessStage = "ImageProcessor::Process proc:%d type:%02d\n";

// Source lines printed by the failure messages.
constexpr int kLineAddNullStage = 58;
// Plain constants: moving code in this file does not change the numbers that are logged.
constexpr int kLineProcessMissingStage = 151;
constexpr int kLineProcessStageFailed = 190;
constexpr int kLineResultsNoTarget = 238;
constexpr int kLineSetAllNullName = 262;
constexpr int kLineSetOneNullName = 281;
constexpr int kLineGetOneNullName = 298;

// Waiting for a stage that is still processing when the chain is reset.
constexpr DWORD kResetPollMs = 100;
constexpr int kResetPollCount = 10;

// The same names read the gains from the white balance stage and set them on the demosaic stage,
// so both must know them.
constexpr const char* kWhiteBalanceGains[] = {"WhiteBalanceGainRed", "WhiteBalanceGainGreen",
                                              "WhiteBalanceGainBlue"};

// Whether caller memory of `capacity` bytes holds whatever the stage may
// write for this input: as much as its own output buffer would need.
[[nodiscard]] bool FitsExternally(const ImageProcessor& stage, const ImageBuffer& input, uint64_t capacity) {
  // UINT64_MAX, the default argument of Process, means the caller stated no size; the destination
  // is then accepted unchecked.
  if (capacity == UINT64_MAX) return true;
  const uint32_t format = stage.params.ProcessOutputPixelFormat;
  uint32_t bytes_per_pixel = 8;
  if (ImageBuffer::GetBytesPerPixelFromPixelFormat(format, &bytes_per_pixel) != KVPR_OK) {
    // Set again because the failed lookup may have written to the variable.
    bytes_per_pixel = 8;
  }
  ImageBufferDimensions dimensions{};
  (void)input.GetDimensions(&dimensions);  // into a local: cannot fail
  const uint64_t need = ImageBuffer::CalculateBufferSize(dimensions, format, bytes_per_pixel);
  // A computed size of 0 counts as not fitting, so the stage falls back to its own buffer.
  return need != 0 && need <= capacity;
}

}  // namespace

ImageProcessorsChain::ImageProcessorsChain() { mutex_ = CreateMutex(nullptr, FALSE, nullptr); }

ImageProcessorsChain::~ImageProcessorsChain() {
  // A destructor has no one to answer to: the removal always answers OK and
  // closing is best effort.
  (void)RemoveAllProcessors();
  if (mutex_ != nullptr) (void)CloseHandle(mutex_);
}

// The chain owns the stage only once this answers OK; after a refusal nothing was stored and the
// caller still has to dispose of it. The space check comes first, so a full chain of 19 answers
// "no more space" even for a null stage.
int32_t ImageProcessorsChain::AddProcessor(ImageProcessor* stage) {
  MutexHold hold(mutex_);
  if (count_ >= kMaxProcessors) {
    KV_LOG(KV_DL_FATAL, kTooManyProcessors, static_cast<int>(kMaxProcessors));
    return KVPR_NO_MORE_SPACE_IN_PROCESSORS_CHAIN;
  }
  if (stage == nullptr) {
    KV_LOG(KV_DL_FATAL, kValueIsZero, "proc", kLineAddNullStage);
    return KVPR_INVALID_ARG;
  }
  const uint32_t type = stage->GetProcessorType();
  // The type becomes an index into by_type_, whose last valid entry is kMaxProcessorType.
  if (type > kMaxProcessorType) {
    KV_LOG(KV_DL_FATAL, kUnsupportedType, static_cast<int>(type));
    return KVPR_INVALID_ARG;
  }
  stages_[count_] = stage;
  stage->chain_position = static_cast<uint8_t>(count_);
  // A second stage of the same type takes over this entry, while SetProcessorParam and
  // GetProcessorParam search the array and reach the first one.
  by_type_[type] = stage;
  ++count_;
  return KVPR_OK;
}

int32_t ImageProcessorsChain::RemoveAllProcessors() {
  MutexHold hold(mutex_);
  for (uint32_t i = 0; i < count_; ++i) {
    delete stages_[i];
    stages_[i] = nullptr;
  }
  // These entries point to the stages just deleted, so they are cleared without another delete.
  for (ImageProcessor*& entry : by_type_) entry = nullptr;
  count_ = 0;
  current_buffer = nullptr;
  output_processor = nullptr;
  // Only the pointer is dropped; it referred to a member of the chain, which SetOutput fills
  // again.
  output_buffer = nullptr;
  return KVPR_OK;
}

void ImageProcessorsChain::SetOutput(ImageProcessor* stage, uint32_t pixel_format) {
  MutexHold hold(mutex_);
  output_processor = stage;
  (void)output_description_.SetFormat(pixel_format);  // a format store always answers OK
  output_buffer = &output_description_;
}

int32_t ImageProcessorsChain::ResetProcessors() {
  MutexHold hold(mutex_);
  for (uint32_t i = 0; i < count_; ++i) {
    ImageProcessor* stage = stages_[i];
    if (stage == nullptr) continue;
    // Waits at most 10 polls of 100 ms, about one second per stage, then resets the stage even if
    // it still reports processing. The mutex stays held meanwhile, so 19 busy stages could block
    // other callers for about 19 seconds.
    for (int polls = 0; polls < kResetPollCount && stage->state == ImageProcessor::kStateProcessing;
         ++polls) {
      Sleep(kResetPollMs);
    }
    stage->state = ImageProcessor::kStateInitialized;
    (void)stage->SetInputBuffer(nullptr);  // a pointer store always answers OK
  }
  return KVPR_OK;
}

void ImageProcessorsChain::CopyBufferMetadata(const ImageBuffer& from, ImageBuffer* to,
                                              const ImageProcessor& stage) {
  // Until some stage has produced an output, the running buffer is the chain's input itself and
  // there is nothing to copy.
  if (to == &from) return;
  // A reconstruct stage needs the levels, ranges and gain ratio of the chain's input; the frame
  // information below is not copied for it.
  if (stage.GetProcessorType() == KVP_PROC_TYPE_Reconstruct) {
    to->lg_black_level = from.lg_black_level;
    to->hg_black_level = from.hg_black_level;
    to->lg_range = from.lg_range;
    to->hg_range = from.hg_range;
    to->gain_ratio = from.gain_ratio;
    return;
  }
  to->frame_count = from.frame_count;
  to->multi_frame = from.multi_frame;
  for (size_t i = 0; i < sizeof(to->sequence_info) / sizeof(to->sequence_info[0]); ++i) {
    to->sequence_info[i] = from.sequence_info[i];
  }
}

// Called by Process just before a stage runs, under its mutex. The gains are those the white
// balance stage holds at that moment, so one placed earlier in the chain has already handled this
// image. Without such a stage the demosaic stage keeps its own gains, and a gain that cannot be
// read is skipped.
int32_t ImageProcessorsChain::CopyProcessorResults(ImageProcessor* stage) {
  if (stage == nullptr) {
    KV_LOG(KV_DL_FATAL, kValueIsZero, "target", kLineResultsNoTarget);
    return KVPR_INVALID_ARG;
  }
  if (stage->GetProcessorType() != KVP_PROC_TYPE_Demosaic) return KVPR_OK;
  ImageProcessor* white_balance = by_type_[KVP_PROC_TYPE_AWB];
  if (white_balance == nullptr) return KVPR_OK;
  for (const char* name : kWhiteBalanceGains) {
    double gain = 0.0;
    // The gain is stored before the stage is told, and the demosaic stage's
    // notification answers OK: nothing to answer here.
    if (white_balance->GetParamDouble(name, &gain) == KVPR_OK) {
      (void)stage->SetParamDouble(name, gain);
    }
  }
  return KVPR_OK;
}

int32_t ImageProcessorsChain::Process(ImageBuffer* input, uint8_t* external_destination,
                                      uint64_t external_capacity) {
  if (count_ == 0) return KVPR_NO_PROCESSORS_AVAILABLE;
  if (input == nullptr) return KVPR_INVALID_ARG;
  MutexHold hold(mutex_);
  current_buffer = input;
  ImageBuffer* running = input;
  int32_t result = KVPR_OK;
  for (uint32_t i = 0; i < count_; ++i) {
    ImageProcessor* stage = stages_[i];
    if (stage == nullptr) {
      KV_LOG(KV_DL_FATAL, kValueIsZero, "proc", kLineProcessMissingStage);
      result = KVPR_INVALID_ARG;
      break;
    }
    KV_LOG(KV_DL_TRACE, kProcessStage, static_cast<int>(i),
           static_cast<int>(stage->GetProcessorType()));
    (void)stage->SetInputBuffer(running);  // a pointer store always answers OK
    CopyBufferMetadata(*input, running, *stage);
    result = CopyProcessorResults(stage);
    if (result != KVPR_OK) break;
    // The black level is stored before the stage is told; a stage that
    // refuses the notification refuses its other settings, which were
    // answered when they were set, and the image is processed as before.
    (void)stage->SetParamDouble("ImageBlackLevel", static_cast<double>(running->black_level));
    ImageBuffer* output = stage->GetOutputBuffer();
    if (stage->can_output_to_external != 0 && stage->is_last_stage != 0 && output != nullptr) {
      // Decided anew for each image: null also clears a destination left from an earlier call,
      // which may no longer be valid.
      output->external_output = FitsExternally(*stage, *running, external_capacity)
                                    ? external_destination
                                    : nullptr;
    }
    result = stage->ProcessImage();
    // A disabled stage is no failure. The running buffer stays as it is, so with stages A, B, C
    // and B disabled, C takes A's output; the result returns to OK in case no stage follows.
    if (result == KVPR_PROCESSOR_EXECUTION_DISABLED) {
      result = KVPR_OK;
      continue;
    }
    if (result != KVPR_OK) {
      KV_LOG(KV_DL_FATAL, kExpectedOk, "Process", kLineProcessStageFailed);
      // Later stages do not run, and current_buffer stays at the last buffer that was completed.
      break;
    }
    // Asked for again after the run, because a stage may replace its buffer while processing.
    running = stage->GetOutputBuffer();
    current_buffer = running;
  }
  return result;
}

int32_t ImageProcessorsChain::SetProcessorsParam(const char* name, double value) {
  if (name == nullptr) {
    KV_LOG(KV_DL_FATAL, kValueIsZero, "param_name", kLineSetAllNullName);
    return KVPR_INVALID_ARG;
  }
  MutexHold hold(mutex_);
  for (uint32_t i = 0; i < count_; ++i) {
    const int32_t result = stages_[i]->SetParamDouble(name, value);
    // Stops at the first refusal; the stages before it have already been given the value and are
    // not set back.
    if (result != KVPR_OK) return result;
  }
  return KVPR_OK;
}

int32_t ImageProcessorsChain::SetProcessorParam(const char* name, uint32_t type, double value) {
  if (name == nullptr) {
    KV_LOG(KV_DL_FATAL, kValueIsZero, "param_name", kLineSetOneNullName);
    return KVPR_INVALID_ARG;
  }
  MutexHold hold(mutex_);
  for (uint32_t i = 0; i < count_; ++i) {
    if (stages_[i]->GetProcessorType() == type) return stages_[i]->SetParamDouble(name, value);
  }
  return KVPR_PROCESSOR_NOT_INITIALIZED;
}

int32_t ImageProcessorsChain::GetProcessorParam(const char* name, uint32_t type, double* value) {
  if (name == nullptr) {
    KV_LOG(KV_DL_FATAL, kValueIsZero, "param_name", kLineGetOneNullName);
    return KVPR_INVALID_ARG;
  }
  if (value == nullptr) return KVPR_INVALID_ARG;
  MutexHold hold(mutex_);
  for (uint32_t i = 0; i < count_; ++i) {
    if (stages_[i]->GetProcessorType() == type) return stages_[i]->GetParamDouble(name, value);
  }
  return KVPR_PROCESSOR_NOT_INITIALIZED;
}

int32_t ImageProcessorsChain::NotifyProcessors() {
  MutexHold hold(mutex_);
  for (uint32_t i = 0; i < count_; ++i) {
    ImageProcessor* stage = stages_[i];
    // Stages without a handler, such as tap reordering and auto exposure, are passed over.
    if (stage->slots.OnParameterChange != nullptr) stage->slots.OnParameterChange(stage, "");
  }
  return KVPR_OK;
}

// Takes no lock, and the stage still belongs to the chain. A caller that must keep the pointer
// valid against RemoveAllProcessors on another thread holds Lock() while using it.
ImageProcessor* ImageProcessorsChain::GetProcessorByType(uint32_t type) const {
  return type <= kMaxProcessorType ? by_type_[type] : nullptr;
}

ImageProcessor* ImageProcessorsChain::GetProcessorByIndex(uint32_t index) const {
  return index < count_ && index <= kMaxProcessors ? stages_[index] : nullptr;
}

// As MutexHold: the endless wait on the chain's own mutex, and the release
// of the mutex this thread holds, fail only when the mutex could not be made.
void ImageProcessorsChain::Lock() { (void)WaitForSingleObject(mutex_, INFINITE); }

// Must run on the thread that called Lock(), once for each call, since a mutex belongs to the
// thread that took it.
void ImageProcessorsChain::Unlock() { (void)ReleaseMutex(mutex_); }
