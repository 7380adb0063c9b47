// The processing API's entry points: the device form over a processing-only
// device object, and the processor form over single processors and image
// buffers of the image-processing library.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvProcApi.h"
#include "Include/kvFAPI/kvTypedParams.h"
#include "platform/kv_log.h"

namespace {

// Source lines quoted by the failure messages.
constexpr int kOpenNullLine = 25;
constexpr int kOpenLine = 29;
constexpr int kCloseNullLine = 45;
constexpr int kCloseLine = 48;
constexpr int kPushImageNullLine = 56;
constexpr int kPushImageLine = 58;
constexpr int kPushKvImgLine = 69;
constexpr int kSetParamNullLine = 77;
constexpr int kSetParamLine = 79;
constexpr int kGetParamLine = 90;
constexpr int kPullImageNullLine = 98;
constexpr int kPullImageLine = 100;
// A failed allocation in kvProcNewImageBuffer is logged with this line too, so the quoted number
// alone does not tell it from refused dimensions.
constexpr int kNewImageBufferDimensionsLine = 115;
constexpr int kNewImageBufferFormatLine = 116;
constexpr int kOpenProcessorTypeLine = 226;
constexpr int kOpenProcessorThreadsLine = 227;
constexpr int kCloseProcessorLine = 235;
constexpr int kSetParamDoubleLine = 242;
constexpr int kGetParamDoubleLine = 249;
constexpr int kProcessInputLine = 257;
constexpr int kProcessInitializeLine = 258;
constexpr int kProcessFormatLine = 259;
constexpr int kProcessImageLine = 260;
// Null arguments that have no line of their own.
constexpr int kNoLine = 0;

// Thread count of a processing device whose global count cannot be read.
constexpr int32_t kDefaultThreadCount = 8;

// Set through the double-valued parameter call; a double holds every 32-bit format code exactly,
// so the conversion loses nothing.
constexpr const char kProcessOutputPixelFormat[] = "ProcessOutputPixelFormat";

// Only logs: the caller still has to return KV_INVALID_ARG itself. Callers without a line of their
// own print Line:0.
void LogNull(const char* function, int line = kNoLine) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: %s Handle is NULL in:../API/kvFAPI/interfaces/01_top/"
         "kvfapi_Top_Processing %s/Line:%d\n",
         function, function, line);
}

// Hands the result back unchanged, so a call can be wrapped in place and its own code reaches the
// application. Results of the image-processing library pass through here as well, which relies on
// its success code being equal to KV_OK.
[[nodiscard]] int32_t ExpectOk(int32_t result, const char* function, int line) {
  if (result != KV_OK) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: Expected KV_OK in:../API/kvFAPI/interfaces/01_top/"
           "kvfapi_Top_Processing %s/Line:%d\n",
           function, line);
  }
  return result;
}

// The handle is the context pointer itself, cast without a null or type check. Callers test for
// null first, and the handle must come from kvProcOpen.
kvFAPI_Device& DeviceOf(KVHANDLE handle) {
  return static_cast<kvFAPI_TopContext*>(handle)->device;
}

// An unchecked cast, as in AsProcessor below: passing a processor where a buffer is expected
// compiles but is undefined behaviour.
ImageBuffer* AsBuffer(KVIMAGEBUFFER buffer) { return static_cast<ImageBuffer*>(buffer); }
ImageProcessor* AsProcessor(KVPROCESSOR processor) {
  return static_cast<ImageProcessor*>(processor);
}

}  // namespace

extern "C" {

// ---- device form ----

int32_t kvProcOpen(KVHANDLE* handle) {
  if (handle == nullptr) {
    LogNull("kvProcOpen", kOpenNullLine);
    return KV_INVALID_ARG;
  }
  // Opened into a local first, so the caller's handle stays untouched when opening fails.
  void* opened = nullptr;
  const int32_t result = ExpectOk(OpenProcessing(&opened), "kvProcOpen", kOpenLine);
  if (result != KV_OK) return result;
  *handle = opened;
  auto* top = static_cast<kvFAPI_TopContext*>(opened);
  KvApiToGentlParamModel& model = top->device.model;
  // Links the model back to the context that contains it; this is done before the format call
  // below, the first call made on the model here.
  model.top_context = top;
  int32_t threads = kDefaultThreadCount;
  // The null handle asks for the global thread count, since this device has no setting of its own
  // yet.
  if (kvGetParamInt(nullptr, "proc_num_threads", &threads) != KV_OK) {
    // Set again because a failed read may already have written to the variable.
    threads = kDefaultThreadCount;
  }
  model.proc_num_threads.value = threads;
  // The device starts with its chain built for 8-bit output; a failure
  // leaves the format to the first image's description.
  (void)model.SetImageDataFormat(0);
  return KV_OK;
}

int32_t kvProcClose(KVHANDLE handle) {
  // Null is an error here, unlike in kvProcFreeImageBuffer, which accepts it.
  if (handle == nullptr) {
    LogNull("kvProcClose", kCloseNullLine);
    return KV_INVALID_ARG;
  }
  return ExpectOk(CloseProcessing(handle), "kvProcClose", kCloseLine);
}

int32_t kvProcSetParam(KVHANDLE handle, const char* name, const void* value,
                       uint32_t size, uint32_t type) {
  if (handle == nullptr) {
    LogNull("kvProcSetParam", kSetParamNullLine);
    return KV_INVALID_ARG;
  }
  // The device takes the size by pointer. A local copy keeps anything it writes there away from
  // the caller, who passed the size by value.
  uint32_t size_copy = size;
  return ExpectOk(DeviceOf(handle).SetParam(name, value, &size_copy, type), "kvProcSetParam",
                  kSetParamLine);
}

int32_t kvProcGetParam(KVHANDLE handle, const char* name, void* value,
                       uint32_t size, uint32_t type) {
  if (handle == nullptr) {
    // This check has no line constant, so the message prints Line:0.
    LogNull("kvProcGetParam");
    return KV_INVALID_ARG;
  }
  // The device writes the size it answers into the copy only.
  uint32_t size_copy = size;
  return ExpectOk(DeviceOf(handle).GetParam(name, value, &size_copy, type), "kvProcGetParam",
                  kGetParamLine);
}

int32_t kvProcPushImage(KVHANDLE handle, void* data) {
  if (handle == nullptr) {
    LogNull("kvProcPushImage", kPushImageNullLine);
    return KV_INVALID_ARG;
  }
  // Only the pointer is handed over, without size or format. A caller that has a KV_IMG record
  // uses kvProcPushKvImg, which passes the description along.
  return ExpectOk(DeviceOf(handle).PushImage(data), "kvProcPushImage", kPushImageLine);
}

int32_t kvProcPushKvImg(KVHANDLE handle, const KV_IMG* image) {
  if (handle == nullptr) {
    LogNull("kvProcPushKvImg");
    return KV_INVALID_ARG;
  }
  kvFAPI_Device& device = DeviceOf(handle);
  // Must come before PushImage, which receives only the data pointer, so that the push finds this
  // image's description. It also comes before the null check, so a null record reaches the cache
  // too.
  device.SetImageContextCache(image);
  // The record is the image's only description: without one nothing is
  // pushed.
  if (image == nullptr) return ExpectOk(KV_INVALID_ARG, "kvProcPushKvImg", kPushKvImgLine);
  return ExpectOk(device.PushImage(image->image_data), "kvProcPushKvImg", kPushKvImgLine);
}

int32_t kvProcPullImage(KVHANDLE handle, uint32_t timeout_ms, KV_IMG* image) {
  if (handle == nullptr) {
    LogNull("kvProcPullImage", kPullImageNullLine);
    return KV_INVALID_ARG;
  }
  // The device takes the image first and the timeout second, the reverse of this function. A null
  // image is not tested here but passed on.
  return ExpectOk(DeviceOf(handle).GetImage(image, timeout_ms), "kvProcPullImage",
                  kPullImageLine);
}

// ---- processor form ----

int32_t kvProcNewImageBuffer(KVIMAGEBUFFER* buffer, uint32_t width, uint32_t height,
                             uint32_t pixel_format) {
  if (buffer == nullptr) {
    LogNull("kvProcNewImageBuffer");
    return KV_INVALID_ARG;
  }
  // Released again when a later step fails.
  std::unique_ptr<ImageBuffer> created(new (std::nothrow) ImageBuffer());
  // The nothrow form gives null instead of throwing, so a failed allocation becomes an error code
  // and no bad_alloc crosses the C interface.
  if (created == nullptr) {
    return ExpectOk(KV_MEMORY_ALLOCATION, "kvProcNewImageBuffer", kNewImageBufferDimensionsLine);
  }
  // The library takes the active area from the totals.
  ImageBufferDimensions dimensions{};
  // The totals are signed 32-bit values, so width and height must not exceed 2147483647. The other
  // fields, line padding included, go in as zero.
  dimensions.TotalWidth = static_cast<int32_t>(width);
  dimensions.TotalHeight = static_cast<int32_t>(height);
  int32_t result = ExpectOk(created->SetDimensions(&dimensions), "kvProcNewImageBuffer",
                            kNewImageBufferDimensionsLine);
  if (result != KV_OK) return result;
  result = ExpectOk(created->SetFormat(pixel_format), "kvProcNewImageBuffer",
                    kNewImageBufferFormatLine);
  if (result != KV_OK) return result;
  *buffer = created.release();
  // From here the caller owns the buffer and gives it back with kvProcFreeImageBuffer. On every
  // failure path above, *buffer is left as it was.
  return KV_OK;
}

int32_t kvProcFreeImageBuffer(KVIMAGEBUFFER buffer) {
  // Deleting a null pointer does nothing, so a null buffer is answered with KV_OK.
  delete AsBuffer(buffer);
  return KV_OK;
}

int32_t kvProcOpenProcessor(KVPROCESSOR* processor, uint32_t processor_type) {
  if (processor == nullptr) {
    LogNull("kvProcOpenProcessor");
    return KV_INVALID_ARG;
  }
  // Released again when a later step fails.
  std::unique_ptr<ImageProcessor> created(new (std::nothrow) ImageProcessor());
  if (created == nullptr) {
    return ExpectOk(KV_MEMORY_ALLOCATION, "kvProcOpenProcessor", kOpenProcessorTypeLine);
  }
  // A refused type ends the call here, and the unique_ptr destroys the half-configured processor.
  int32_t result = ExpectOk(created->SetProcessorType(processor_type), "kvProcOpenProcessor",
                            kOpenProcessorTypeLine);
  if (result != KV_OK) return result;
  // No workers: the processor works on the calling thread.
  result = ExpectOk(created->SetThreadsCount(0), "kvProcOpenProcessor", kOpenProcessorThreadsLine);
  if (result != KV_OK) return result;
  *processor = created.release();
  return KV_OK;
}

int32_t kvProcCloseProcessor(KVPROCESSOR processor) {
  if (processor == nullptr) {
    LogNull("kvProcCloseProcessor");
    return KV_INVALID_ARG;
  }
  ImageProcessor* stage = AsProcessor(processor);
  // The result is kept because the processor is deleted even when stopping fails. The handle is
  // gone after this call whatever the code says, so a caller must not close it again.
  const int32_t result = ExpectOk(stage->Stop(), "kvProcCloseProcessor", kCloseProcessorLine);
  delete stage;
  return result;
}

int32_t kvProcessorSetParamDouble(KVPROCESSOR processor, const char* name, double value) {
  if (processor == nullptr) {
    LogNull("kvProcessorSetParamDouble");
    return KV_INVALID_ARG;
  }
  // Integer settings travel through this call as doubles too, as the output pixel format does in
  // kvProcessorProcessImageBuffer.
  return ExpectOk(AsProcessor(processor)->SetParamDouble(name, value),
                  "kvProcessorSetParamDouble", kSetParamDoubleLine);
}

int32_t kvProcessorGetParamDouble(KVPROCESSOR processor, const char* name, double* value) {
  if (processor == nullptr) {
    LogNull("kvProcessorGetParamDouble");
    return KV_INVALID_ARG;
  }
  return ExpectOk(AsProcessor(processor)->GetParamDouble(name, value),
                  "kvProcessorGetParamDouble", kGetParamDoubleLine);
}

int32_t kvProcessorProcessImageBuffer(KVPROCESSOR processor, KVIMAGEBUFFER input,
                                      uint32_t output_pixel_format, KVIMAGEBUFFER* output) {
  constexpr const char* kFunction = "kvProcessorProcessImageBuffer";
  // One check covers all three pointers, so the message does not tell which of them was null.
  if (processor == nullptr || input == nullptr || output == nullptr) {
    LogNull(kFunction);
    return KV_INVALID_ARG;
  }
  ImageProcessor* stage = AsProcessor(processor);
  // The steps run in a fixed order: input, initialize, output format, process. The first failure
  // ends the call with *output unchanged, but steps already done are not undone, so the processor
  // keeps the new input.
  int32_t result =
      ExpectOk(stage->SetInputBuffer(AsBuffer(input)), kFunction, kProcessInputLine);
  if (result != KV_OK) return result;
  // Runs on every call, after the input is set, so a processor can be reused for a different input
  // buffer.
  result = ExpectOk(stage->Initialize(), kFunction, kProcessInitializeLine);
  if (result != KV_OK) return result;
  // Set again for each image, so the format asked for in an earlier call does not carry over.
  result = ExpectOk(
      stage->SetParamDouble(kProcessOutputPixelFormat, static_cast<double>(output_pixel_format)),
      kFunction, kProcessFormatLine);
  if (result != KV_OK) return result;
  result = ExpectOk(stage->ProcessImage(), kFunction, kProcessImageLine);
  if (result != KV_OK) return result;
  *output = stage->GetOutputBuffer();
  return KV_OK;
}

// ---- image buffer accessors ----

int32_t kvProcImageBufferSetDataPointer(KVIMAGEBUFFER buffer, void* data) {
  // The accessors from here on answer a null buffer without logging anything.
  if (buffer == nullptr) return KV_INVALID_ARG;
  // Stores the pointer and copies no pixels, so the memory must stay valid for as long as the
  // buffer is used with it. The pointer is the start of the block; the buffer's data_offset is
  // counted from there.
  AsBuffer(buffer)->data = static_cast<uint8_t*>(data);
  return KV_OK;
}

uint32_t kvProcImageBufferGetFormat(KVIMAGEBUFFER buffer) {
  // The getters answer 0 for a null buffer, so 0 alone does not show which case it was.
  return buffer != nullptr ? AsBuffer(buffer)->pixel_format : 0;
}

uint32_t kvProcImageBufferGetBytesPerPixel(KVIMAGEBUFFER buffer) {
  return buffer != nullptr ? AsBuffer(buffer)->bytes_per_pixel : 0;
}

uint32_t kvProcImageBufferGetWidth(KVIMAGEBUFFER buffer) {
  // The total includes the margins around the active area. For a camera frame with margins of 8 on
  // the left and 8 on the right of 640 active pixels it is 656.
  return buffer != nullptr ? static_cast<uint32_t>(AsBuffer(buffer)->dimensions.TotalWidth) : 0;
}

uint32_t kvProcImageBufferGetHeight(KVIMAGEBUFFER buffer) {
  return buffer != nullptr ? static_cast<uint32_t>(AsBuffer(buffer)->dimensions.TotalHeight) : 0;
}

uint32_t kvProcImageBufferGetLineSize(KVIMAGEBUFFER buffer) {
  if (buffer == nullptr) return 0;
  const ImageBuffer& image = *AsBuffer(buffer);
  // The padding is added unscaled, so it counts bytes, not pixels: 640 pixels of 2 bytes with a
  // padding of 16 give 1296.
  return static_cast<uint32_t>(image.dimensions.LinePadding) +
         static_cast<uint32_t>(image.dimensions.TotalWidth) * image.bytes_per_pixel;
}

uint64_t kvProcImageBufferGetImageSize(KVIMAGEBUFFER buffer) {
  return buffer != nullptr ? AsBuffer(buffer)->GetImageSize() : 0;
}

uint32_t kvProcImageBufferGetPixelBits(KVIMAGEBUFFER buffer) {
  return buffer != nullptr ? AsBuffer(buffer)->GetPixelBits() : 0;
}

void kvProcImageBufferSetBlackLevel(KVIMAGEBUFFER buffer, uint32_t black_level) {
  // There is no result to return, so a null buffer is ignored and the value is dropped.
  if (buffer != nullptr) AsBuffer(buffer)->black_level = black_level;
}

uint32_t kvProcImageBufferGetBlackLevel(KVIMAGEBUFFER buffer) {
  return buffer != nullptr ? AsBuffer(buffer)->black_level : 0;
}

void kvProcImageBufferSetSaturation(KVIMAGEBUFFER buffer, double saturation) {
  if (buffer != nullptr) AsBuffer(buffer)->saturation = saturation;
}

double kvProcImageBufferGetSaturation(KVIMAGEBUFFER buffer) {
  return buffer != nullptr ? AsBuffer(buffer)->saturation : 0.0;
}

int64_t kvProcImageBufferGetPixelValue(KVIMAGEBUFFER buffer, uint32_t x, uint32_t y,
                                       uint32_t index) {
  // Elements are unsigned and at most 32 bits wide, so -1 can never be a pixel's value.
  constexpr int64_t kNoValue = -1;
  if (buffer == nullptr) return kNoValue;
  const ImageBuffer& image = *AsBuffer(buffer);
  if (image.data == nullptr) return kNoValue;
  const ImageBufferDimensions& dimensions = image.dimensions;
  // The sizes are signed. Testing them for zero or less first keeps a negative one from turning
  // into a huge unsigned limit in the casts that follow.
  if (dimensions.TotalWidth <= 0 || dimensions.TotalHeight <= 0 ||
      x >= static_cast<uint32_t>(dimensions.TotalWidth) ||
      y >= static_cast<uint32_t>(dimensions.TotalHeight)) {
    return kNoValue;
  }
  // The depth is rounded up to a whole storage element: 12 bits are read as 2 bytes, 24 bits as 4.
  // Anything deeper than 32 bits gives no value.
  const uint32_t bits = image.GetPixelBits();
  uint64_t element_size = 0;
  if (bits <= 8) {
    element_size = 1;
  } else if (bits <= 16) {
    element_size = 2;
  } else if (bits <= 32) {
    element_size = 4;
  } else {
    return kNoValue;
  }
  uint8_t* pixel = nullptr;
  if (image.GetPixelAddress(static_cast<int32_t>(x), static_cast<int32_t>(y), &pixel) !=
      KVPR_OK) {
    return kNoValue;
  }
  // The element must lie within the image data.
  const uint64_t first = static_cast<uint64_t>(pixel - image.data) - image.data_offset;
  // In a 4x2 image of 16-bit pixels without padding (16 bytes), pixel (3,1) starts at byte 14:
  // index 0 ends at 16 and is read, index 1 ends at 18 and is refused. The limit is the image, not
  // the pixel, so a large index can reach into later pixels. Widening index before adding 1 keeps
  // its highest value from wrapping to 0.
  const uint64_t end = first + (static_cast<uint64_t>(index) + 1) * element_size;
  if (end > image.GetImageSize()) return kNoValue;
  const uint8_t* element = pixel + static_cast<uint64_t>(index) * element_size;
  switch (element_size) {
    case 1:
      return *element;
    case 2: {
      uint16_t word = 0;
      // Copied bytewise because the element's address need not be aligned for a 16-bit read; the
      // value is taken in the machine's byte order.
      std::memcpy(&word, element, sizeof(word));
      return word;
    }
    // Only size 4 gets here, as the size was limited to 1, 2 or 4 above.
    default: {
      uint32_t word = 0;
      std::memcpy(&word, element, sizeof(word));
      return word;
    }
  }
}

}  // extern "C"
