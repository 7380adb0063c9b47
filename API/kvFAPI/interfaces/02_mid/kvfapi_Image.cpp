// Image retrieval: the next full buffer of the device's ring into the
// caller's KV_IMG record, through the processing chain unless transport
// data are wanted, by the unsafe (a pointer into the ring) or the safe (a
// copy into caller or device memory) buffer policy; the image context
// cache; images pushed into a processing-only device.
//
// Threads: GetImage runs under the device's acquisition lock but lets go
// of it while it waits for a frame, so that a stop from another thread
// proceeds; the waiter then finds the acquisition stopped and answers 45.
// The tail buffer is marked in processing (state 3) under the ring's lock;
// the image worker never drops such a buffer and its slot goes back to the
// worker only when the record is filled (and, safe policy, the image
// copied).
//
// Cost: an image that is waiting costs its copy (and the chain's stages)
// plus a few lock round trips. The producer is not asked anything per image
// here: the image worker read the frame's words when the frame arrived. The
// copy's workers are fitted to each image (kvFAPI_WorkersForImage): an
// image that one share holds is copied on the caller's thread, without
// waking anybody. The stages keep the workers they were created with:
// stopping a stage's workers between two images would hold the image back
// long enough for the camera's ring to overflow.
// Instead each stage splits an image into as many partitions as it has
// shares (ImageProcessor::PartitionsForImage), runs the first on the
// caller's thread and wakes workers only for the others.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Acquisition.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "platform/kv_log.h"

namespace {

// No source line is known for the checks of this module; they print 0.
constexpr int kGetImageNullLine = 0;
constexpr int kGetImageCheckLine = 0;
constexpr int kInputBufferLine = 0;
constexpr int kCopyProcessorLine = 0;
constexpr int kPushImageWidthLine = 0;
constexpr int kPushImageHeightLine = 0;
constexpr int kPushImageCheckLine = 0;

constexpr const char* kExpectedOk =
    "kvAPI error: Expected KV_OK in:../API/kvFAPI/interfaces/02_mid/kvfapi_Image %s/Line:%d\n";

// Record sizes from which each group of fields is written.
constexpr uint32_t kSizeMinimum = 36;
constexpr uint32_t kSizeTimestamp = 48;
constexpr uint32_t kSizeBlackLevel = 52;
constexpr uint32_t kSizePadding = 56;
constexpr uint32_t kSizeAbsoluteOffsets = 64;
constexpr uint32_t kSizeTransportFormat = 68;
constexpr uint32_t kSizeDescription = 180;
constexpr uint32_t kSizeDownsampling = 192;
constexpr uint32_t kSizeExposureGain = 200;
constexpr uint32_t kSizeAcquisitionFrame = 204;
constexpr uint32_t kSizeUserData = 228;
constexpr uint32_t kSizeSaturation = 240;
constexpr uint32_t kSizeWhiteBalance = 252;
constexpr uint32_t kSizeDualGain = 272;
constexpr uint32_t kSizeDownsamplingRatio = 280;
constexpr uint32_t kSizeCfa = 284;
constexpr uint32_t kSizeConcatenation = 296;
constexpr uint32_t kSizeDataSign = 300;
constexpr uint32_t kSizeExtraWords = 312;
// The image description: 26 area words, the format and a reserved word.
constexpr size_t kDescriptionOffset = offsetof(KV_IMG, Area0Left);
constexpr size_t kDescriptionBytes = 28 * sizeof(uint32_t);
static_assert(kDescriptionOffset + kDescriptionBytes == kSizeDescription);

constexpr uint32_t kCopyProcessorType = 34;
constexpr uint32_t kBadPixelsProcessorType = 23;
constexpr uint32_t kDemosaicProcessorType = 32;
// How long one wait for a frame lasts before the waiter looks whether the
// acquisition still runs.
constexpr uint32_t kWaitSliceMs = 20;
// Caller memory the chain writes into directly starts on this boundary.
constexpr uintptr_t kDirectDestinationAlignment = 32;
// The blocks the device allocates for the safe policy start on a cache
// line, so that the chain may write into them directly.
constexpr size_t kSafePolicyBlockAlignment = 64;

[[nodiscard]] int32_t Fail(int32_t code, const char* function) {
  KV_LOG(KV_DL_ERROR, kExpectedOk, function, kGetImageCheckLine);
  return code;
}

[[nodiscard]] bool IsRunning(kvFAPI_Device* device) {
  return std::atomic_ref<uint8_t>(device->model.acquisition_running).load() != 0;
}

// The kvAPI colour-filter value of a pixel format.
[[nodiscard]] uint32_t CfaOf(uint32_t pixel_format) {
  uint32_t code = 0;
  if (ImageBuffer::GetCfaTypeFromPixelFormat(pixel_format, &code) != KVPR_OK) return 0;
  switch (code) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 14:
      return code;
    case 7: return 8;
    case 9: return 7;
    case 16: return 9;
    case 17: return 10;
    case 18: return 11;
    case 19: return 12;
    case 20: return 13;
    default:
      KV_LOG(KV_DL_ERROR, "GetImageLocked: Not supported CFA %d\n", static_cast<int>(code));
      return 0;
  }
}

// The largest value the transported data can hold, from their format and
// the level the producer reported.
double SaturationOf(uint32_t pixel_format, uint32_t reported) {
  pixel_format_info_t info{};
  if (ImageBuffer::GetPixelInfoFromFormat(pixel_format, &info) != KVPR_OK) return reported;
  if (info.is_float != 0) return reported;
  const uint32_t bits = info.data_bits;
  const double full = bits >= 32 ? 4294967295.0 : static_cast<double>((uint64_t{1} << bits) - 1);
  return reported > 0 && reported < full ? static_cast<double>(reported) : full;
}

[[nodiscard]] uint32_t DataSignOf(uint32_t pixel_format) {
  pixel_format_info_t info{};
  if (ImageBuffer::GetPixelInfoFromFormat(pixel_format, &info) != KVPR_OK) return 0;
  if (info.is_float != 0) return 2;
  return info.is_signed != 0 ? 1 : 0;
}

[[nodiscard]] uint32_t ToU32(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

// Caller memory the chain's last stage may write its result into: safe
// policy, CPU data, a block aligned to 32 bytes with a capacity, and a last
// stage that can write there and after which no enabled stage works on its
// buffer. Null otherwise.
uint8_t* DirectDestination(const kvFAPI_Device& device, const KV_IMG& image) {
  if (device.model.buffer_policy.value != KV_BP_SAFE || device.transport_data_target_ != 0) {
    return nullptr;
  }
  auto* destination = static_cast<uint8_t*>(image.image_data);
  if (destination == nullptr || image.image_data_size == 0 ||
      reinterpret_cast<uintptr_t>(destination) % kDirectDestinationAlignment != 0) {
    return nullptr;
  }
  const ImageProcessorsChain& chain = device.processors_chain_;
  const ImageProcessor* direct = chain.output_processor;
  if (direct == nullptr || direct->can_output_to_external == 0 || direct->is_last_stage == 0) {
    return nullptr;
  }
  const uint32_t count = chain.GetProcessorsCount();
  for (uint32_t i = direct->chain_position + 1u; i < count; ++i) {
    const ImageProcessor* later = chain.GetProcessorByIndex(i);
    if (later != nullptr && later->execution_enabled != 0) return nullptr;
  }
  return destination;
}

// What the record needs of the frame besides the delivered buffer.
struct FrameMetadata {
  uint64_t timestamp_ns = 0;
  uint32_t frame_number = 0;
  uint32_t exposure_us = 0;
  double gain = 0.0;
  uint8_t gain_valid = 0;
  uint32_t input_levels = 0;
  uint32_t frame_context = 0;
};

}  // namespace

int32_t kvFAPI_Device::GetImage(KV_IMG* image, uint32_t timeout_ms) {
  KV_LOG(KV_DL_TRACE, "GetImage started\n");
  if (model.IsGenTLLowLevelStreamingEnabled() != 0) {
    KV_LOG(KV_DL_ERROR, "kvFAPI_Device::GetImage - error: GenTL low level streaming is enabled\n");
    return KV_NOT_SUPPORTED;
  }
  if (std::atomic_ref<uint8_t>(invalid_handle).load() != 0) {
    KV_LOG(KV_DL_ERROR, "GetImage Error: aborted because Invalid Handle event was reported\n");
    return KV_INVALID_HANDLE;
  }
  if (image == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: GetImage - NULL image pointer in:../API/kvFAPI/interfaces/02_mid/"
           "kvfapi_Image %s/Line:%d\n",
           "GetImage", kGetImageNullLine);
    return KV_INVALID_ARG;
  }
  LockAcquisition();
  const int32_t result = GetImageLocked(image, timeout_ms);
  UnlockAcquisition();
  KV_LOG(KV_DL_TRACE, "GetImage finished res:%d\n", result);
  return result;
}

int32_t kvFAPI_Device::GetImageLocked(KV_IMG* image, uint32_t timeout_ms) {
  constexpr const char* kFunction = "GetImageLocked";
  if (copy_processor_ == nullptr) {
    copy_processor_ = new (std::nothrow) ImageProcessor();
    if (copy_processor_ == nullptr) return Fail(KV_MEMORY_ALLOCATION, kFunction);
    int32_t result = copy_processor_->SetProcessorType(kCopyProcessorType);
    if (result != KVPR_OK) return Fail(result, kFunction);
    // No workers yet: they are fitted to each image before its copy.
    result = copy_processor_->SetThreadsCount(0);
    if (result != KVPR_OK) return Fail(result, kFunction);
    result = copy_processor_->Initialize();
    if (result != KVPR_OK) return Fail(result, kFunction);
    // Neither can fail here: leaving in-place processing only forgets an
    // output, and with no workers requested the start creates none.
    (void)copy_processor_->SetInPlaceProcessing(false);
    (void)copy_processor_->SetExecutionEnabled(true);
  }
  if (image->size < kSizeMinimum) {
    KV_LOG(KV_DL_ERROR, "GetImage ERROR: KV_IMG buffer is too small\n");
    return KV_INVALID_ARG;
  }

  const auto input_missing = [] {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: GetImage: Input buffer not available in:../API/kvFAPI/interfaces/"
           "02_mid/kvfapi_Image %s/Line:%d\n",
           "GetImageLocked", kInputBufferLine);
    return KV_INVALID_ARG;
  };
  const bool camera = model.processing_only == 0;
  ImageBuffersChain& ring = buffers_chain_;
  ImageBuffer* input = nullptr;
  uint32_t tail_index = 0;
  FrameMetadata frame;
  if (!camera) {
    ring.Lock();
    int32_t result = ring.GetTail(&input);
    // A store under the buffer's lock: it cannot fail.
    if (result == KVPR_OK && input != nullptr) (void)input->SetStatus(ImageBuffer::kStateProcessing);
    ring.Unlock();
    if (result != KVPR_OK) return Fail(result, kFunction);
    if (input == nullptr) return input_missing();
  } else {
    if (!IsRunning(this)) {
      KV_LOG(KV_DL_ERROR, "GetImage ERROR: acquisition must be started first\n");
      return KV_ACQUISITION_STOPED;
    }
    const bool endless = timeout_ms == INFINITE;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(endless ? 0 : timeout_ms);
    const auto remaining_ms = [&]() -> uint32_t {
      if (endless) return INFINITE;
      // Rounded up: a wait never ends before the caller's time-out.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      return left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
    };
    for (;;) {
      ring.Lock();
      if (ring.GetFullCount() != 0) {
        ImageBuffer* tail = nullptr;
        int32_t result = ring.GetTail(&tail);
        if (result != KVPR_OK || tail == nullptr) {
          ring.Unlock();
          return result != KVPR_OK ? Fail(result, kFunction) : input_missing();
        }
        if (tail->state == ImageBuffer::kStateFilled) {
          // From here on the worker leaves this buffer alone.
          (void)tail->SetStatus(ImageBuffer::kStateProcessing);  // a store: cannot fail
          tail_index = ring.GetTailIndex();
          ring.Unlock();
          input = tail;
          break;
        }
        KV_LOG(KV_DL_WARNING, "GetImage Warning: lost frame skipped\n");
        result = ring.GoNextTail();
        // A slot the transport does not take now stays free in the ring and
        // is offered again by the worker's or the next retrieval's call.
        if (result == KVPR_OK && worker_ != nullptr) (void)worker_->QueueFreeBuffers();
        ring.Unlock();
        if (result != KVPR_OK) return Fail(result, kFunction);
      } else {
        ring.Unlock();
        int32_t result = KVPR_OK;
        if (timeout_ms == 0) {
          result = ring.WaitHeadMoved(0);
        } else {
          // The stop needs the acquisition lock: wait without it, in slices,
          // and look after each whether the acquisition still runs.
          UnlockAcquisition();
          result = ring.WaitHeadMoved(std::min(remaining_ms(), kWaitSliceMs));
          LockAcquisition();
          if (!IsRunning(this)) {
            KV_LOG(KV_DL_TRACE, "GetImage - acquisition stopped while waiting for an image\n");
            return KV_ACQUISITION_STOPED;
          }
          if (result == KVPR_TIMEOUT_WAITING_FOR_EVENT && remaining_ms() != 0) continue;
        }
        if (result == KVPR_TIMEOUT_WAITING_FOR_EVENT) {
          if (timeout_ms != 0) {
            KV_LOG(KV_DL_WARNING, "GetImage Warning: timeout - waiting for image %dms\n",
                   static_cast<int>(timeout_ms));
          }
          return KV_TIMEOUT;
        }
      }
      if (timeout_ms != 0 && remaining_ms() == 0) {
        KV_LOG(KV_DL_WARNING, "GetImage Warning: timeout - no valid image in %dms\n",
               static_cast<int>(timeout_ms));
        return KV_TIMEOUT;
      }
    }
    SecondaryDataInfo secondary{};
    (void)input->GetSecondaryDataInfo(&secondary);  // a copy into a local: cannot fail
    frame.timestamp_ns = secondary.timestamp_ns;
    frame.frame_number = static_cast<uint32_t>(static_cast<uint64_t>(secondary.reserved_value));
    frame.exposure_us = secondary.frame_word;
    frame.gain = secondary.value;
    frame.gain_valid = secondary.value_valid;
    frame.input_levels = secondary.further_word;
    frame.frame_context = input->frame_code;
  }
  current_input_buffer_ = input;

  // The slot goes back to the worker only when the record is filled and
  // the image copied, on success and on failure alike: until then the
  // worker neither drops nor refills it, nor hands it to the transport.
  struct SlotRelease {
    ImageBuffersChain& ring;
    ImageBuffer* buffer;
    kvFAPI_ImageWorker* worker;
    ~SlotRelease() {
      ring.Lock();
      (void)buffer->SetStatus(ImageBuffer::kStateFree);  // a store: cannot fail
      ImageBuffer* tail = nullptr;
      if (ring.GetFullCount() != 0 && ring.GetTail(&tail) == KVPR_OK && tail == buffer &&
          ring.GoNextTail() == KVPR_OK && worker != nullptr) {
        // As above: a slot not taken now is offered again by the next call.
        (void)worker->QueueFreeBuffers();
      }
      ring.Unlock();
    }
  } release{ring, input, camera ? worker_ : nullptr};

  input->data_offset = image_data_offset_;
  KV_LOG(KV_DL_TRACE, "GetImage new tail buffer processing id:%02d full:%02d\n",
         static_cast<int>(tail_index), static_cast<int>(ring.GetFullCount()));

  int32_t data_format = 0;
  int32_t result = model.GetImageDataFormat(&data_format);
  if (result != KV_OK) return Fail(result, kFunction);
  int32_t bit_depth = 8;
  result = model.GetImageDataBitDepth(&bit_depth);
  if (result != KV_OK) return Fail(result, kFunction);

  SecondaryDataInfo input_secondary{};
  (void)input->GetSecondaryDataInfo(&input_secondary);  // a copy into a local: cannot fail
  const double saturation =
      SaturationOf(input->pixel_format, input_secondary.transport_saturation);
  input->saturation = saturation;

  if (model.trans_data_black_level_ovr_en.value != 0) {
    KvParamRecord<float>& override_value = model.trans_data_black_level_ovr;
    double level = override_value.value;
    if (level > saturation) {
      level = saturation;
      if (level >= override_value.minimum && level <= override_value.maximum) {
        override_value.value = static_cast<float>(level);
      } else {
        KV_LOG(KV_DL_ERROR,
               "kvSetParam Error: parameter trans_data_black_level_ovr value %.2f is out of "
               "range (%.2f:%.2f)\n",
               level, static_cast<double>(override_value.minimum),
               static_cast<double>(override_value.maximum));
      }
    }
    // The override's range reaches below 0, where no image has a black
    // level: a level below 0 is delivered as 0, not wrapped into the top of
    // the unsigned field.
    if (!(level >= 0.0)) level = 0.0;
    input->black_level = static_cast<uint32_t>(level);
  } else if (input->black_level > saturation) {
    // A black level the camera reports above what its format holds (a
    // level of the sensor's deeper data, a word that is no level) is no
    // level of this image: it is delivered lowered to the saturation.
    input->black_level = static_cast<uint32_t>(saturation);
  }
  model.SetImageBlackLevelCache(static_cast<int32_t>(input->black_level));

  if (TraceLevel <= KV_DL_TRACE && buffer_placement_ != KV_BUFFERS_CUDA &&
      input->data != nullptr && input->GetImageSize() >= 2 * sizeof(uint16_t)) {
    uint16_t words[2] = {};
    std::memcpy(words, input->data + input->data_offset, sizeof(words));
    KV_LOG(KV_DL_TRACE, "First words1 %04X %04X\n", words[0], words[1]);
  }

  ImageBufferDimensions input_dimensions{};
  (void)input->GetDimensions(&input_dimensions);  // a copy into a local: cannot fail
  const kvFAPI_ChainKey key = {
      input->pixel_format,
      static_cast<uint32_t>(data_format),
      static_cast<uint32_t>(bit_depth),
      static_cast<uint32_t>(input_dimensions.Area0Left + input_dimensions.Area1Left +
                            input_dimensions.Area2Left + input_dimensions.Area3Left +
                            input_dimensions.Area4Left + input_dimensions.Area5Left),
      static_cast<uint32_t>(input_dimensions.Area0Right + input_dimensions.Area1Right +
                            input_dimensions.Area2Right + input_dimensions.Area3Right +
                            input_dimensions.Area4Right + input_dimensions.Area5Right),
      static_cast<uint32_t>(input_dimensions.Area0Top + input_dimensions.Area1Top +
                            input_dimensions.Area2Top + input_dimensions.Area3Top +
                            input_dimensions.Area4Top + input_dimensions.Area5Top),
      static_cast<uint32_t>(input_dimensions.Area0Bottom + input_dimensions.Area1Bottom +
                            input_dimensions.Area2Bottom + input_dimensions.Area3Bottom +
                            input_dimensions.Area4Bottom + input_dimensions.Area5Bottom),
  };
  // From the rebuild for this image to the end of its processing the
  // stages are this thread's: a parameter call that uses a stage waits.
  std::optional<KvChainHold> chain_hold;
  chain_hold.emplace(&model);
  result = CreateProcessorsChain(this, key, false);
  if (result != KV_OK) return Fail(result, kFunction);

  ImageProcessor* bad_pixels = processors_chain_.GetProcessorByType(kBadPixelsProcessorType);
  if (bad_pixels != nullptr) {
    // The stage's parameters are read from its block, not looked up by
    // name for every image.
    input_secondary.DownsamplingX = static_cast<float>(bad_pixels->params.DownsamplingX_HW);
    input_secondary.DownsamplingY = static_cast<float>(bad_pixels->params.DownsamplingY_HW);
    result = input->SetSecondaryDataInfo(&input_secondary);
    if (result != KVPR_OK) return Fail(result, kFunction);
  }

  ImageBuffer* delivered = input;
  bool written_directly = false;
  if (data_format == KV_FRM_TRANSPORT_DATA) {
    KV_LOG(KV_DL_TRACE, "GetImage - no processing required\n");
  } else {
    if (bad_pixels != nullptr) {
      const uint32_t x = bad_pixels->params.BadPixelsCorrectionAbsoluteOffsetX;
      const uint32_t y = bad_pixels->params.BadPixelsCorrectionAbsoluteOffsetY;
      if (x != input_secondary.AbsoluteOffsetX || y != input_secondary.AbsoluteOffsetY) {
        if (bad_pixels->SetParamDouble("BadPixelsCorrectionAbsoluteOffsetX",
                                       input_secondary.AbsoluteOffsetX) != KVPR_OK) {
          KV_LOG(KV_DL_ERROR, "GetImage ERROR: couldn't set processor parameter ABSOLUTE_X_DBL\n");
          return KV_PROC_PROCESSING_ERROR;
        }
        if (bad_pixels->SetParamDouble("BadPixelsCorrectionAbsoluteOffsetY",
                                       input_secondary.AbsoluteOffsetY) != KVPR_OK) {
          KV_LOG(KV_DL_ERROR, "GetImage ERROR: couldn't set processor parameter ABSOLUTE_Y_DBL\n");
          return KV_PROC_PROCESSING_ERROR;
        }
        if (bad_pixels->SetParamPointer("BadPixelsCorrection", "update_current_bpls\n") !=
            KVPR_OK) {
          KV_LOG(KV_DL_ERROR,
                 "GetImage ERROR: couldn't set processor parameter B_P_CORRECTION_PARAMETER\n");
          return KV_PROC_PROCESSING_ERROR;
        }
      }
    }
    // The chain's last stage may write straight into the caller's memory,
    // but only into memory that holds whatever it may write; otherwise it
    // works in its own buffer and the checks of the safe policy below
    // decide on the copy.
    uint8_t* destination = DirectDestination(*this, *image);
    result = processors_chain_.Process(input, destination, destination != nullptr
                                                               ? image->image_data_size
                                                               : 0);
    ImageProcessor* direct = processors_chain_.output_processor;
    if (processors_chain_.current_buffer != nullptr) delivered = processors_chain_.current_buffer;
    written_directly = destination != nullptr && delivered->external_output == destination;
    delivered->external_output = nullptr;
    if (direct != nullptr && direct->GetOutputBuffer() != nullptr) {
      direct->GetOutputBuffer()->external_output = nullptr;
    }
    if (result != KVPR_OK) return Fail(result, kFunction);
  }
  chain_hold.reset();

  const uint64_t image_size = delivered->GetImageSize();
  const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(image_size, UINT32_MAX));
  if (model.buffer_policy.value == KV_BP_UNSAFE) {
    image->image_data = delivered->data + delivered->data_offset;
    image->image_data_size = size;
  } else if (model.buffer_policy.value == KV_BP_SAFE) {
    if (transport_data_target_ != 0) {
      KV_LOG(KV_DL_FATAL,
             "GetImage Error: KV_BP_SAFE is not supported when TransportDataTarget is "
             "GPU_RAM.\n");
      return KV_SAFE_POLICY_NOT_SUPPORTED;
    }
    kvFAPI_AppBuffer* block = nullptr;
    for (kvFAPI_AppBuffer* item = app_buffers_; item != nullptr && image->image_data != nullptr;
         item = item->next) {
      if (item->data == image->image_data) block = item;
    }
    if (image->image_data == nullptr) {
      image->image_data = AllocateSafePolicyBuffer(size);
      if (image->image_data == nullptr) {
        KV_LOG(KV_DL_FATAL, "GetImage Error: allocation image buffer for application in Safe "
                            "Policy.\n");
        return KV_MEMORY_ALLOCATION;
      }
      image->image_data_size = size;
    } else if (image->image_data_size == 0 || (block == nullptr && size > image->image_data_size)) {
      KV_LOG(KV_DL_ERROR, "GetImage Error: Buffer too small.\n");
      return KV_BUFFER_TOO_SMALL;
    } else if (block != nullptr && size > image->image_data_size) {
      void* grown = AlignedAlloc(size, kSafePolicyBlockAlignment);
      if (grown == nullptr) {
        image->image_data = nullptr;
        KV_LOG(KV_DL_FATAL, "GetImage Error: allocation image buffer for application in Safe "
                            "Policy.\n");
        return KV_MEMORY_ALLOCATION;
      }
      std::free(block->data);
      block->data = grown;
      image->image_data = grown;
    }
    const uint8_t* source = delivered->data + delivered->data_offset;
    bool copied = written_directly;
    if (!copied && copy_processor_ != nullptr && delivered->data != nullptr) {
      const uint32_t workers = kvFAPI_WorkersForImage(size, model.proc_num_threads.value,
                                                      ImageProcessor_UsableProcessors());
      if (copy_processor_->requested_workers != workers) {
        result = copy_processor_->SetThreadsCount(workers);
        if (result != KVPR_OK) return Fail(result, kFunction);
      }
      if (copy_processor_->SetInputBuffer(delivered) != KVPR_OK ||
          copy_processor_->SetOutputBuffer(delivered) != KVPR_OK) {
        KV_LOG(KV_DL_FATAL,
               "Fatal error: Expected KVPR_OK in:../API/kvFAPI/interfaces/02_mid/kvfapi_Image:%s "
               "line:%d\n",
               kFunction, kCopyProcessorLine);
        return KV_INVALID_ARG;
      }
      delivered->external_output = static_cast<uint8_t*>(image->image_data);
      copied = copy_processor_->ProcessImage() == KVPR_OK;
      delivered->external_output = nullptr;
      // Letting go of the buffers answers KVPR_OK always.
      (void)copy_processor_->SetInputBuffer(nullptr);
      (void)copy_processor_->SetOutputBuffer(nullptr);
    }
    if (!copied && source != nullptr) std::memcpy(image->image_data, source, size);
    image->image_data_size = size;
  }

  ImageBufferDimensions dimensions{};
  result = delivered->GetDimensions(&dimensions);
  if (result != KVPR_OK) return Fail(result, kFunction);
  SecondaryDataInfo secondary{};
  result = delivered->GetSecondaryDataInfo(&secondary);
  if (result != KVPR_OK) return Fail(result, kFunction);

  const uint32_t record_size = image->size;
  image->frame_number = frame.frame_number;
  image->width = static_cast<uint32_t>(dimensions.TotalWidth);
  image->height = static_cast<uint32_t>(dimensions.TotalHeight);
  image->frm = static_cast<uint32_t>(data_format);
  if (record_size >= kSizeTimestamp) {
    image->timestamp_sec = static_cast<uint32_t>(frame.timestamp_ns / 1000000000u);
    image->timestamp_usec = static_cast<uint32_t>((frame.timestamp_ns / 1000u) % 1000000u);
    image->input_levels = frame.input_levels;
  }
  if (record_size >= kSizeBlackLevel) {
    image->black_level = delivered->black_level;
    model.SetImageBlackLevelCache(static_cast<int32_t>(delivered->black_level));
  }
  if (record_size >= kSizePadding) image->padding_x = static_cast<uint32_t>(dimensions.LinePadding);
  if (record_size >= kSizeAbsoluteOffsets) {
    image->AbsoluteOffsetX = secondary.AbsoluteOffsetX;
    image->AbsoluteOffsetY = secondary.AbsoluteOffsetY;
  }
  if (record_size >= kSizeTransportFormat) image->transport_frm = input->pixel_format;
  if (record_size >= kSizeDescription) {
    std::memset(reinterpret_cast<uint8_t*>(image) + kDescriptionOffset, 0, kDescriptionBytes);
    image->ActiveAreaWidth = image->width;
    image->ActiveAreaHeight = image->height;
    image->format = delivered->pixel_format;
  }
  if (record_size >= kSizeDownsampling) {
    image->downsampling_x = ToU32(secondary.DownsamplingX);
    image->downsampling_y = ToU32(secondary.DownsamplingY);
    image->reserved2 = 0;
  }
  if (record_size >= kSizeExposureGain) {
    FrameContext context{};
    const bool labelled = model.GetFrameContext(frame.frame_context, &context) == KV_OK;
    if (frame.exposure_us != 0) {
      image->exposure_us = frame.exposure_us;
    } else {
      image->exposure_us = ToU32(labelled ? context.exposure : model.exposure.value);
    }
    if (frame.gain_valid != 0) {
      image->gain_value = static_cast<float>(frame.gain);
    } else {
      image->gain_value = labelled ? context.gain : model.gain.value;
    }
  }
  if (record_size >= kSizeAcquisitionFrame) {
    if (first_frame_ == 0) {
      frame_number_base_ = frame.frame_number - 1;
      first_frame_ = 1;
    }
    image->acquisition_frame_number = frame.frame_number - frame_number_base_;
  }
  if (camera && record_size >= kSizeUserData) {
    // Asked of the producer when the frame arrived (the image worker).
    if (input->user_data_result != KV_OK) return Fail(input->user_data_result, kFunction);
    image->user_data = input->user_data;
    for (uint32_t i = 0; i < 5; ++i) {
      if ((input->partial_exposures_read >> i & 1u) != 0) {
        image->partial_exposures_us[i] = input->partial_exposures_us[i];
      }
    }
  }
  if (record_size >= kSizeSaturation) image->saturation = delivered->saturation;
  if (record_size >= kSizeWhiteBalance) {
    // The chain changes only under the acquisition lock, which this call
    // holds: the stage is looked up once. Its gains are set under the
    // chain lock by parameter calls on other threads.
    KvChainHold chain_gains(&model);
    const ImageProcessor* demosaic = processors_chain_.GetProcessorByType(kDemosaicProcessorType);
    if (demosaic != nullptr) {
      image->wb_red = static_cast<float>(demosaic->params.WhiteBalanceGainRed);
      image->wb_green = static_cast<float>(demosaic->params.WhiteBalanceGainGreen);
      image->wb_blue = static_cast<float>(demosaic->params.WhiteBalanceGainBlue);
    } else {
      image->wb_red = model.wb_kr.value;
      image->wb_green = model.wb_kg.value;
      image->wb_blue = model.wb_kb.value;
    }
  }
  if (record_size >= kSizeDualGain) {
    image->lg_black_level = delivered->lg_black_level;
    image->hg_black_level = delivered->hg_black_level;
    image->lg_range = delivered->lg_range;
    image->hg_range = delivered->hg_range;
    image->gain_ratio = delivered->gain_ratio;
  }
  if (record_size >= kSizeDownsamplingRatio) {
    image->downsampling_x_ratio = secondary.DownsamplingX;
    image->downsampling_y_ratio = secondary.DownsamplingY;
  }
  if (record_size >= kSizeCfa) image->cfa = CfaOf(input->pixel_format);
  if (record_size >= kSizeConcatenation) {
    image->concat_count = delivered->frame_count;
    image->concat_word = delivered->sequence_info[0];
    image->concat_mode = delivered->multi_frame;
  }
  if (record_size >= kSizeDataSign) image->data_sign = DataSignOf(delivered->pixel_format);
  if (record_size >= kSizeExtraWords) {
    image->extra_word_0 = delivered->sequence_info[1];
    image->extra_word_1 = delivered->sequence_info[2];
    image->extra_word_2 = delivered->sequence_info[3];
  }
  if (camera) SetImageContextCache(image);
  return KV_OK;
}

void kvFAPI_Device::SetImageContextCache(const KV_IMG* image) {
  if (image == nullptr) {
    KV_LOG(KV_DL_FATAL, "kvFAPI_Device::SetImageContextCache image is NULL\n");
    return;
  }
  // As much of the record as it declares, up to the whole cache. The
  // cache's size word tells how much the last record described; it is never
  // the bound of the next copy, so one short record does not cut the full
  // records that follow it.
  const size_t count = std::min<size_t>(image->size, sizeof(KV_IMG));
  std::memcpy(&image_context_cache_, image, count);
  image_context_cache_.size = static_cast<uint32_t>(count);
}

bool kvFAPI_Device::SetImageContextOutputFormat(uint32_t output_format,
                                                uint32_t* transport_format) {
  image_context_cache_.frm = output_format;
  if (transport_format != nullptr) *transport_format = image_context_cache_.format;
  return true;
}

void* kvFAPI_Device::AllocateSafePolicyBuffer(uint32_t size) {
  auto* item = static_cast<kvFAPI_AppBuffer*>(std::calloc(1, sizeof(kvFAPI_AppBuffer)));
  if (item == nullptr) return nullptr;
  item->data = AlignedAlloc(size != 0 ? size : 1, kSafePolicyBlockAlignment);
  if (item->data == nullptr) {
    std::free(item);
    return nullptr;
  }
  kvFAPI_AppBuffer** link = &app_buffers_;
  kvFAPI_AppBuffer* previous = nullptr;
  while (*link != nullptr) {
    previous = *link;
    link = &previous->next;
  }
  item->previous = previous;
  *link = item;
  return item->data;
}

void kvFAPI_Device::FreeSafePolicyBuffers() {
  while (app_buffers_ != nullptr) {
    kvFAPI_AppBuffer* next = app_buffers_->next;
    std::free(app_buffers_->data);
    std::free(app_buffers_);
    app_buffers_ = next;
  }
}

int32_t kvFAPI_Device::PushImage(void* data) {
  constexpr const char* kFunction = "PushImage";
  const KV_IMG& cache = image_context_cache_;
  // The caller's words are added without wrapping: an image whose areas
  // add up past what a dimension holds is refused below.
  const uint64_t wide_width =
      uint64_t{cache.Area0Left} + cache.Area1Left + cache.Area2Left + cache.Area3Left +
      cache.Area4Left + cache.Area5Left + cache.ActiveAreaWidth + cache.Area5Right +
      cache.Area4Right + cache.Area3Right + cache.Area2Right + cache.Area1Right +
      cache.Area0Right;
  const uint64_t wide_height =
      uint64_t{cache.Area0Top} + cache.Area1Top + cache.Area2Top + cache.Area3Top +
      cache.Area4Top + cache.Area5Top + cache.ActiveAreaHeight + cache.Area5Bottom +
      cache.Area4Bottom + cache.Area3Bottom + cache.Area2Bottom + cache.Area1Bottom +
      cache.Area0Bottom;
  if (wide_width > static_cast<uint64_t>(INT32_MAX) ||
      wide_height > static_cast<uint64_t>(INT32_MAX)) {
    KV_LOG(KV_DL_ERROR, "PushImage Error: image size %llux%llu is out of range\n",
           static_cast<unsigned long long>(wide_width),
           static_cast<unsigned long long>(wide_height));
    return KV_INVALID_ARG;
  }
  const auto width = static_cast<uint32_t>(wide_width);
  const auto height = static_cast<uint32_t>(wide_height);
  KV_LOG(KV_DL_TRACE, "PushImage %dx%d\n", static_cast<int>(width), static_cast<int>(height));
  if (width == 0) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: Image width is not initialized by KV_PRM_API_CONTEXT_LIST "
           "in:../API/kvFAPI/interfaces/02_mid/kvfapi_Image %s/Line:%d\n",
           kFunction, kPushImageWidthLine);
    return KV_INVALID_ARG;
  }
  if (height == 0) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: Image heigth is not initialized by KV_PRM_API_CONTEXT_LIST "
           "in:../API/kvFAPI/interfaces/02_mid/kvfapi_Image %s/Line:%d\n",
           kFunction, kPushImageHeightLine);
    return KV_INVALID_ARG;
  }
  const auto fail = [&](int32_t code) {
    KV_LOG(KV_DL_ERROR, kExpectedOk, kFunction, kPushImageCheckLine);
    return code;
  };
  ImageBuffersChain& ring = buffers_chain_;
  if (ring.GetTotalBuffersCount() == 0) {
    KV_LOG(KV_DL_TRACE, "PushImage - Creating buffers\n");
    for (int i = 0; i < 3; ++i) {
      ImageBuffer* buffer = new (std::nothrow) ImageBuffer();
      if (buffer == nullptr) return fail(KV_MEMORY_ALLOCATION);
      (void)buffer->SetStatus(ImageBuffer::kStateFree);  // a store: cannot fail
      const int32_t added = ring.AddBuffer(buffer);
      if (added != KVPR_OK) {
        delete buffer;
        return fail(added);
      }
    }
  }
  ImageBuffer* head = nullptr;
  int32_t result = ring.GetHead(&head);
  if (result != KVPR_OK) return fail(result);

  ImageBufferDimensions dimensions{};
  std::memcpy(&dimensions, &cache.Area0Left, 26 * sizeof(uint32_t));
  dimensions.TotalWidth = static_cast<int32_t>(width);
  dimensions.TotalHeight = static_cast<int32_t>(height);
  result = head->SetDimensions(&dimensions);
  if (result != KVPR_OK) return fail(result);

  SecondaryDataInfo secondary{};
  (void)head->GetSecondaryDataInfo(&secondary);  // a copy into a local: cannot fail
  secondary.DownsamplingX = 0.0f;
  secondary.DownsamplingY = 0.0f;
  if (cache.size >= kSizeDownsampling) {
    secondary.DownsamplingX = static_cast<float>(cache.downsampling_x);
    secondary.DownsamplingY = static_cast<float>(cache.downsampling_y);
  }
  if (cache.size >= kSizeDownsamplingRatio) {
    secondary.DownsamplingX = cache.downsampling_x_ratio;
    secondary.DownsamplingY = cache.downsampling_y_ratio;
  }
  secondary.AbsoluteOffsetX = cache.AbsoluteOffsetX;
  secondary.AbsoluteOffsetY = cache.AbsoluteOffsetY;
  result = head->SetSecondaryDataInfo(&secondary);
  if (result != KVPR_OK) return fail(result);

  model.SetWidthCache(static_cast<int32_t>(width));
  model.SetHeightCache(static_cast<int32_t>(height));
  head->black_level = cache.black_level;

  const uint32_t format = cache.format;
  if (model.SetTransportPixelFormat_Handler(format) == KV_OK) {
    // The chain is rebuilt for the image's format by SetImageDataFormat
    // below, which sets every stage's input again and answers its failure.
    (void)processors_chain_.SetProcessorsParam("ProcessInputImageFormat",
                                               static_cast<double>(format));
    model.transport_pixel_format.value = format;
  } else {
    KV_LOG(KV_DL_ERROR, kExpectedOk, "SetTransportPixelFormat", kPushImageCheckLine);
  }
  result = head->SetFormat(format);
  if (result != KVPR_OK) return fail(result);

  pixel_format_info_t info{};
  if (ImageBuffer::GetPixelInfoFromFormat(format, &info) == KVPR_OK) {
    // Like the packing below, the depths follow the image's description as
    // far as the model takes them; a refused one is logged by its setter
    // and the chain is rebuilt from the image by SetImageDataFormat below.
    if (model.image_data_bit_depth.value == 0) (void)model.SetImageDataBitDepth(info.data_bits);
    (void)model.SetDeviceOutputDataBitDepth(info.data_bits);
    const KvParamRecord<int32_t>& packing = model.output_bit_packing;
    if (info.packed >= packing.minimum && info.packed <= packing.maximum) {
      if (model.SetDeviceOutputDataPacking_Handler(info.packed) != KV_OK) {
        KV_LOG(KV_DL_ERROR, kExpectedOk, "SetDeviceOutputDataPacking", kPushImageCheckLine);
      }
    } else {
      KV_LOG(KV_DL_ERROR,
             "kvSetParam Error: parameter output_bit_packing value %d is out of range (%d:%d)\n",
             static_cast<int>(info.packed), static_cast<int>(packing.minimum),
             static_cast<int>(packing.maximum));
    }
  }
  result = model.SetImageDataFormat(static_cast<int32_t>(cache.frm));
  if (result != KV_OK) return fail(result);

  head->lg_black_level = cache.lg_black_level;
  head->hg_black_level = cache.hg_black_level;
  head->lg_range = cache.lg_range;
  head->hg_range = cache.hg_range;
  head->gain_ratio = cache.gain_ratio;

  if (data == nullptr) return KV_OK;
  head->data = static_cast<uint8_t*>(data);
  head->data_offset = 0;
  (void)head->SetStatus(ImageBuffer::kStateFilled);  // a store: cannot fail
  result = ring.GoNextHead();
  if (result != KVPR_OK) return fail(result);
  return KV_OK;
}
