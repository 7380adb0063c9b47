// Acquisition and images of the third-generation API; see kv3Acquisition.h.
#include "kvApi/kv3Acquisition.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "kvApi/kv3AutoExposure.h"
#include "kvApi/kv3WhiteBalance.h"
#include "kvApi/kv3ImageDelivery.h"
#include "kvApi/kv3Modes.h"
#include "kvApi/kv3Pfnc.h"
#include "kvApi/kv3Transport.h"
#include "legacy/ztApi.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"

namespace {

constexpr uint32_t kAcquisitionMutexTimeoutMs = 5000;
// Mode-descriptor flags: 8-bit samples, and the mode keeps the mosaic.
constexpr uint32_t kModeFlag8Bit = 1u << 3;
constexpr uint32_t kModeFlagMosaic = 1u << 4;
// Extension that switches the family's bad-pixel correction.
constexpr uint32_t kExtensionBadPixelCorrection = 1400;
constexpr uint32_t kHighestCfa = 6;
constexpr uint32_t kHighestImageFormat = KV_RGB16_PLANAR;

// The record sizes from which a field group is written: each group ends
// where the size reaches past its last field.
constexpr uint32_t kMinimumRecord = 36;
constexpr uint32_t kWithTimestamps = offsetof(KV_IMG, black_level);
constexpr uint32_t kWithBlackLevel = offsetof(KV_IMG, padding_x);
constexpr uint32_t kWithPadding = offsetof(KV_IMG, AbsoluteOffsetX);
constexpr uint32_t kWithOffsets = offsetof(KV_IMG, transport_frm);
constexpr uint32_t kWithTransportFormat = offsetof(KV_IMG, Area0Left);
constexpr uint32_t kWithAreas = offsetof(KV_IMG, downsampling_x);
constexpr uint32_t kWithDownsampling = offsetof(KV_IMG, exposure_us);
constexpr uint32_t kWithExposure = offsetof(KV_IMG, acquisition_frame_number);
constexpr uint32_t kWithFrameCount = offsetof(KV_IMG, user_data);
constexpr uint32_t kWithPixelMax = offsetof(KV_IMG, wb_red);
constexpr uint32_t kWithWhiteBalance = offsetof(KV_IMG, lg_black_level);
constexpr uint32_t kWithRatios = offsetof(KV_IMG, cfa);
constexpr uint32_t kWithCfa = offsetof(KV_IMG, concat_count);

[[nodiscard]] uint16_t HandleTag(const ZTDEVICEHANDLE* handle) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(handle) & 0xFFFF);
}

[[nodiscard]] bool IsUsable(ZTDEVICEHANDLE* handle) {
  return handle != nullptr && handle != kZtInvalidHandle;
}

[[nodiscard]] bool TakeAcquisitionMutex(kv3API_State* state) {
  HANDLE mutex = kv3API_GetAcquisitionMutex(state);
  return mutex != nullptr &&
         WaitForSingleObject(mutex, kAcquisitionMutexTimeoutMs) == WAIT_OBJECT_0;
}

void ReleaseAcquisitionMutex(kv3API_State* state) {
  // Called only after TakeAcquisitionMutex answered true: releasing the
  // mutex this thread holds cannot fail.
  (void)ReleaseMutex(kv3API_GetAcquisitionMutex(state));
}

Kv3BitmapRecord* BitmapOf(kv3API_State* state) {
  return reinterpret_cast<Kv3BitmapRecord*>(state->Bitmap);
}

[[nodiscard]] bool Is8BitRgb(uint32_t format) {
  return format == KV_RGB24 || format == KV_RGB32 || format == KV_RGB_PLANAR;
}

[[nodiscard]] bool IsMonoOrRaw16(uint32_t format) { return format == KV_MONO16 || format == KV_RAW16; }

[[nodiscard]] bool IsMonoOrRaw8(uint32_t format) { return format == KV_MONO8 || format == KV_RAW8; }

// Whether the field was taken with the state's settings; notes in
// AeSkipFrame whether the automatic exposure must pass it by. False: drop it.
[[nodiscard]] bool FieldMatches(kv3API_State* state, const ZtFieldInfo& info) {
  if (info.change_flag != 0) {
    state->AeSkipFrame = 1;
    return true;
  }
  if (info.mode == state->SensorMode && info.exposure == state->Exposure &&
      info.gain == state->Gain && info.offset_x == state->OffsetX &&
      info.offset_y == state->OffsetY && info.width == state->Width &&
      info.height == state->Height) {
    state->AeSkipFrame = 0;
    return true;
  }
  if (state->AeAgEnable != 0) {
    state->AeSkipFrame = 1;
    return true;
  }
  return false;
}

// Counts the camera's frame numbers on across counter restarts.
void NoteFrameNumber(kv3API_State* state, const ZtFieldInfo& info, KV_IMG* img) {
  const uint32_t number = info.field_counter + 1;
  if (number <= state->LastFrameNumber) state->FrameNumberBase += state->LastFrameNumber;
  state->LastFrameNumber = number;
  img->acquisition_frame_number = number + state->FrameNumberBase;
}

void WriteTimestampAndInputs(ZTDEVICEHANDLE* handle, KV_IMG* img) {
  uint32_t seconds = 0;
  uint32_t microseconds = 0;
  if (ztGetTimestamp(handle, &seconds, &microseconds) != KV_OK) {
    seconds = 0;
    microseconds = 0;
  }
  img->timestamp_sec = seconds;
  img->timestamp_usec = microseconds;
  // Line -1 answers the current input levels through the level output; it
  // has no mode to give.
  uint32_t levels = 0;
  if (ztGetGPIO(handle, 0xFFFFFFFFu, nullptr, &levels) != KV_OK) levels = 0;
  img->input_levels = levels;
}

void KeepLastImage(kv3API_State* state, const KV_IMG* img) {
  const uint32_t bytes = img->size < kKv3LastImageBytes ? img->size : kKv3LastImageBytes;
  std::memcpy(state->LastImage, img, bytes);
}

// The image data of a delivery: into the library's memory under buffer
// policy 0, else copied into the caller's buffer.
[[nodiscard]] int32_t PlaceData(bool ours, KV_IMG* img, void* source, uint32_t width, uint32_t height,
                  int32_t padding, kv3API_State* state) {
  if (state->BufferPolicy == 0) {
    img->image_data = source;
    return KV_OK;
  }
  return kv3API_DeliverToCallerBuffer(ours, img, source, width, height, padding, state);
}

// The mosaic deliveries of the legacy path (8 or 16 bits per sample).
[[nodiscard]] int32_t DeliverMosaic(ZTDEVICEHANDLE* handle, kv3API_State* state, bool ours, KV_IMG* img,
                      uint32_t sample_bits) {
  Kv3FrameRecord frame{};
  int32_t result = ztRetrieveFrameBayerEx(handle, reinterpret_cast<ZTGETFRAMEEX*>(&frame));
  if (result != KV_OK) return result;
  img->frm = state->ImageFormat;
  img->width = frame.line_length;
  img->height = frame.mosaic_height;
  img->frame_number = frame.frame_counter;
  result = PlaceData(ours, img, frame.data, img->width, img->height, 0, state);
  if (result != KV_OK) return result;
  if (img->size >= kWithAreas) {
    img->ActiveAreaWidth = img->width;
    img->ActiveAreaHeight = img->height;
    img->format = kv3API_LegacyImagePfnc(img->format, frame.color_filter,
                                         sample_bits == 8 ? 8 : frame.data_bits,
                                         state->Family);
  }
  if (state->AeAgEnable != 0 && state->AeSkipFrame == 0) {
    AutomaticAEAG(handle, &frame, state, sample_bits, 0);
  }
  if (img->size >= kWithDownsampling) {
    img->downsampling_x = frame.downsampling_x;
    img->downsampling_y = frame.downsampling_y;
    img->reserved2 = 0;
  }
  return KV_OK;
}

// The bitmap delivery of the legacy path: filter, contrast, bitmap.
[[nodiscard]] int32_t DeliverBitmap(ZTDEVICEHANDLE* handle, kv3API_State* state, bool ours, KV_IMG* img) {
  const uint32_t f = state->ImageFormat;
  Kv3FrameRecord frame{};
  int32_t result = ztRetrieveFrameEx(handle, reinterpret_cast<ZTGETFRAMEEX*>(&frame));
  if (result != KV_OK) return result;
  if (Is8BitRgb(f)) kv3API_LegacyWhiteBalance(handle, &frame, state);
  if (state->AeAgEnable != 0 && state->AeSkipFrame == 0) {
    AutomaticAEAG(handle, &frame, state, 16, 1);
  }
  const bool mono_output = IsMonoOrRaw8(f) || IsMonoOrRaw16(f);
  const bool raw = f == KV_RAW8 || f == KV_RAW16;
  const bool color = state->IsColor != 0;
  state->Filter.mode = raw || (!color && (f == KV_MONO8 || f == KV_MONO16)) ? 3 : 2;
  state->Filter.bit_depth = IsMonoOrRaw8(f) || Is8BitRgb(f) ? 8 : 16;
  // The filter, contrast and bitmap format are stored in the context the
  // frame was just retrieved from; they fail only when that context is gone,
  // and then the bitmap retrieval below answers.
  (void)ztSetupFilter(handle, reinterpret_cast<const ZtFilterRecord*>(&state->Filter));
  const uint32_t bits = frame.data_bits < 32 ? frame.data_bits : 31;
  (void)ztSetupCE(handle, 0, (1u << bits) - 1);
  // A family without a frame processor (answer 12) hands the frame on as it
  // came; the bitmap retrieval below answers a frame that is not there.
  (void)ztProcessFrame(handle);
  Kv3BitmapOptions options{
      {0, 0, color && (f == KV_MONO8 || f == KV_MONO16) ? 1u : 0u, 1}};
  (void)ztSetBitmapFormat(handle, f == KV_RGB24 ? 1 : f == KV_RGB_PLANAR ? 2 : 0);
  Kv3BitmapRecord* bitmap = BitmapOf(state);
  result = ztRetrieveBitmapAdv(handle, reinterpret_cast<ZTGETBITMAP*>(bitmap),
                               reinterpret_cast<ZTGETBITMAPOPT*>(&options));
  if (result != KV_OK) return result;
  // The library's colour stage checks only the privileges the retrieval
  // above has passed.
  if (state->ApplyCms != 0) (void)ztApplyPCS(handle);
  const uint32_t bytes_per_pixel = kv3API_DeliveryBytesPerPixel(f);
  if (f > KV_RAW16 || bytes_per_pixel == 0) return KV_NOT_SUPPORTED_DATA_FORMAT;
  img->frm = f;
  if (img->size < kWithPadding) {
    img->width = bitmap->line_width;
    img->height = bitmap->height;
    img->frame_number = bitmap->frame_number;
  } else {
    img->width = frame.width;
    img->height = bitmap->height;
    img->padding_x = bytes_per_pixel * (bitmap->line_width - frame.width);
    img->frame_number = bitmap->frame_number;
    if (img->size >= kWithAreas) {
      img->ActiveAreaWidth = img->width;
      img->ActiveAreaHeight = img->height;
      img->format = mono_output ? kv3API_LegacyImagePfnc(img->format, frame.color_filter,
                                                         frame.data_bits, state->Family)
                                : kv3API_PfncOfRgbFormat(f);
    }
  }
  result = PlaceData(ours, img, bitmap->data, bitmap->line_width, bitmap->height, 0, state);
  if (result != KV_OK) return result;
  if (img->size >= kWithDownsampling) {
    img->downsampling_x = frame.downsampling_x;
    img->downsampling_y = frame.downsampling_y;
    img->reserved2 = 0;
  }
  return KV_OK;
}

// A black level of `from_bits` samples in units of `to_bits` samples
// (shifted left by the one, right by the other), in 64 bits so that a large
// level does not wrap, held at the largest 32-bit value.
[[nodiscard]] uint32_t ScaledBlackLevel(uint32_t black, uint32_t to_bits, uint32_t from_bits) {
  const uint64_t scaled = (uint64_t{black} << to_bits) >> from_bits;
  return static_cast<uint32_t>(std::min<uint64_t>(scaled, UINT32_MAX));
}

// The legacy delivery of an assembled frame (acquisition mutex held).
[[nodiscard]] int32_t DeliverLegacy(ZTDEVICEHANDLE* handle, kv3API_State* state, bool ours, KV_IMG* img,
                      const ZtModeDescriptor& descriptor) {
  const uint32_t f = state->ImageFormat;
  // With the library's automatic correction on, the frame update has
  // corrected already and this answers "not supported": nothing to answer.
  if (state->BadPixelCorrection != 0) (void)ztCorrectBadPixels(handle, nullptr);
  if (img->size >= kWithTimestamps) WriteTimestampAndInputs(handle, img);
  uint32_t transport_format = kKv3PfncMono8;
  if (img->size >= kWithBlackLevel) {
    uint32_t black = 0;
    const int32_t result = ztGetBlackLevel(handle, &black);
    if (result != KV_OK) return result;
    uint32_t current = 0;
    if (GetCurrentTransportPixelFormat(handle, &current) == KV_OK) transport_format = current;
    const bool eight_bit = IsMonoOrRaw8(f) || Is8BitRgb(f);
    img->black_level =
        eight_bit ? ScaledBlackLevel(black, 8, kv3API_BitsOfPixelFormat(transport_format))
                  : black;
  }
  if (img->size >= kWithPadding) img->padding_x = 0;
  if (img->size >= kWithOffsets) {
    img->AbsoluteOffsetX = 0;
    img->AbsoluteOffsetY = 0;
  }
  if (img->size >= kWithTransportFormat) img->transport_frm = transport_format;

  const uint32_t flags = descriptor.flags;
  int32_t result;
  if (IsMonoOrRaw8(f) && (flags & kModeFlag8Bit) != 0 && (flags & kModeFlagMosaic) != 0) {
    result = DeliverMosaic(handle, state, ours, img, 8);
  } else if (IsMonoOrRaw16(f) && (flags & kModeFlagMosaic) != 0) {
    result = DeliverMosaic(handle, state, ours, img, 16);
  } else {
    result = DeliverBitmap(handle, state, ours, img);
  }
  if (result != KV_OK) return result;
  if (img->size >= kWithExposure) {
    img->exposure_us = state->Exposure;
    img->gain_value = state->Gain;
  }
  return KV_OK;
}

// The pixel format the processing path asks the family for; false for an
// image format it does not deliver (204).
[[nodiscard]] bool RequestedFormat(const kv3API_State* state, uint32_t cfa, uint32_t* requested) {
  const uint32_t f = state->ImageFormat;
  const bool kept = state->Taps < 5 && state->Downsampling < 9 &&
                    state->BayerKeptTable[state->Taps][state->Downsampling] == 1;
  // The mosaic code of a filter arrangement: RGR is delivered as RGGB,
  // CMYG has none.
  const uint32_t mosaic_cfa = cfa == KV_CFA_RGR ? uint32_t{KV_CFA_BAYER_RGGB} : cfa;
  *requested = 0;
  switch (f) {
    case KV_MONO8:
    case KV_RAW8:
      *requested = kKv3PfncMono8;
      if (f == KV_RAW8 && state->IsColor != 0 && kept && cfa != 0) {
        *requested = kv3API_PfncOfCfa(mosaic_cfa, 8, 0);
      }
      return true;
    case KV_MONO16:
    case KV_RAW16: {
      const uint32_t bits = state->OutputBitDepth;
      if (bits != 10 && bits != 12 && bits != 14) return true;
      const bool mono = f == KV_MONO16 || state->IsColor == 0 || !kept;
      *requested = kv3API_PfncOfCfa(mono ? 0 : mosaic_cfa, bits, 0);
      return true;
    }
    case KV_FRM_TRANSPORT_DATA:
      return true;
    default:
      if (f > kHighestImageFormat) return false;
      *requested = kv3API_PfncOfRgbFormat(f);
      return true;
  }
}

// Copies the transport data of the request under buffer policy 1.
[[nodiscard]] int32_t CopyTransportData(ZTDEVICEHANDLE* handle, kv3API_State* state, bool ours,
                          const Kv3ProcessRequest& request, const void* source, KV_IMG* img) {
  Kv3InputImageFeatures features{};
  std::memcpy(features.words, request.layout, offsetof(Kv3ProcessRequest, output_width) -
                                                   offsetof(Kv3ProcessRequest, layout));
  const uint32_t payload = GetTransportPayloadSize(handle, &features);
  const int32_t result = kv3API_EnsureCallerBuffer(ours, img, payload, state);
  if (result != KV_OK) return result;
  std::memcpy(img->image_data, source, payload);
  img->image_data_size = payload;
  return KV_OK;
}

[[nodiscard]] uint32_t PixelMaxBits(uint32_t format) {
  pixel_format_info_t info{};
  if (format == 0 || ImageBuffer::GetPixelInfoFromFormat(format, &info) != 0) return 0;
  return info.data_bits;
}

}  // namespace

extern "C" {

int32_t kv3API_StartAcquisition(ZTDEVICEHANDLE* handle) {
  if (!IsUsable(handle)) return KV_INVALID_HANDLE;
  kv3API_State* state = kv3API_GetState(handle);
  if (state == nullptr) return KV_ERRORCAMCONTEXT;
  if (!TakeAcquisitionMutex(state)) {
    KV_LOG(KV_DL_FATAL, "kvStartAcquisition Error: timeout\n");
    return KV_TIMEOUT;
  }
  kv3API_ConfigureLUT(handle, state);
  if (kv3API_BlockIt(1, state) == 0) {
    ReleaseAcquisitionMutex(state);
    return KV_RESOURCE_OR_FUNCTION_LOCKED;
  }
  const int32_t set = ztSetMode(handle, state->Exposure, state->SensorMode, state->OffsetX,
                                state->OffsetY, state->Width, state->Height);
  // A mode the camera never completes would deliver fields of the old
  // settings: the start fails instead of starting the worker.
  if (set != KV_OK || !kv3API_WaitForMode(handle)) {
    kv3API_UnblockIt(1, state);
    ReleaseAcquisitionMutex(state);
    return set != KV_OK ? set : KV_TIMEOUT;
  }
  state->Exposure = ztGetExposure(handle);
  kv3API_UnblockIt(1, state);
  state->SkippedFrames = 0;
  state->FrameNumberBase = 0;
  state->LastFrameNumber = 0;
  const int32_t result = ztStartAcquisition(handle);
  ReleaseAcquisitionMutex(state);
  if (result != KV_OK) return result;
  state->AcquisitionRunning = 1;
  return KV_OK;
}

int32_t kv3API_StopAcquisition(ZTDEVICEHANDLE* handle) {
  if (!IsUsable(handle)) return KV_INVALID_HANDLE;
  kv3API_State* state = kv3API_GetState(handle);
  if (state == nullptr) return KV_ERRORCAMCONTEXT;
  if (!TakeAcquisitionMutex(state)) {
    KV_LOG(KV_DL_FATAL, "kvStopAcquisition Error: timeout\n");
    return KV_TIMEOUT;
  }
  // The stop answers the acquisition's last status rather than its own; a
  // worker that runs on is waited for by the next start, stop or close.
  (void)ztStopAcquisition(handle);
  ReleaseAcquisitionMutex(state);
  state->AcquisitionRunning = 0;
  return KV_OK;
}

int32_t kv3API_GetImage(ZTDEVICEHANDLE* handle, uint32_t timeout_ms, KV_IMG* img) {
  const uint16_t tag = HandleTag(handle);
  KV_LOG(KV_DL_TRACE, "KVA(%04x):kvGetImage Started\n", tag);
  const int32_t result = kvGetImage_internal(handle, timeout_ms, img);
  if (result != KV_OK) {
    KV_LOG(KV_DL_WARNING, "KVA(%04x):kvGetImage Finished with ERROR: %d\n", tag, result);
  } else {
    KV_LOG(KV_DL_TRACE, "KVA(%04x):kvGetImage Finished OK\n", tag);
  }
  return result;
}

int32_t kvGetImage_internal(ZTDEVICEHANDLE* handle, uint32_t timeout_ms, KV_IMG* img) {
  if (!IsUsable(handle)) return KV_INVALID_HANDLE;
  if (ztIsDeviceExist(handle) != 0) return KV_DEVICE_NOT_READY;
  kv3API_State* state = kv3API_GetState(handle);
  if (state == nullptr) return KV_INVALID_HANDLE;
  if (img == nullptr || img->size < kMinimumRecord) return KV_INVALID_ARG;
  const bool ours = img->image_data != nullptr && img->image_data_size != 0 &&
                    state->BufferPolicy == 1 &&
                    kv3API_IsCallerBuffer(state, img->image_data);
  if (ztIsAcquisition(handle) == 0) return KV_ACQUISITION_STOPED;

  const DWORD start = GetTickCount();
  for (;;) {
    ZtFieldInfo info{};
    info.version = kKv3FieldInfoVersion;
    info.size = sizeof(ZtFieldInfo);
    int32_t result = ztWaitForField(handle, timeout_ms);
    if (result != KV_OK) return result;
    ZtFieldRecord* field = nullptr;
    if (ztAcquireField(handle, &field) != KV_OK || field == nullptr) continue;
    if (ztGetFieldInfo(handle, &info) != KV_OK) continue;
    // A mode whose table entry is empty (answer 12) leaves a zeroed
    // descriptor: the field is still delivered from its own info, as the
    // camera sent it.
    ZtModeDescriptor descriptor{};
    (void)ztGetModeDescriptor(handle, state->SensorMode, &descriptor);
    KV_LOG(KV_DL_TRACE, "KVA(%04x):Exp %d Gain %f mode %d\n", HandleTag(handle),
           info.exposure, static_cast<double>(info.gain), info.mode);
    if (!FieldMatches(state, info)) {
      state->SkippedFrames += 1;
      if (GetTickCount() - start > timeout_ms) return KV_TIMEOUT;
      continue;
    }
    if (!TakeAcquisitionMutex(state)) {
      KV_LOG(KV_DL_FATAL, "kvGetImage_internal Error: timeout\n");
      return KV_TIMEOUT;
    }
    if (img->size >= kWithFrameCount) NoteFrameNumber(state, info, img);
    const uint32_t family = state->Family;
    const bool processing_family = family == 1 || family == 2 || family == 5;
    if (family == 6 ||
        (processing_family && (state->ImageFormat == KV_FRM_TRANSPORT_DATA ||
                               kv3API_NewProcessChainEnable != 0))) {
      result = kvGetImage_next(handle, state, ours, field, img);
      ReleaseAcquisitionMutex(state);
      return result;
    }
    const uint32_t f = state->ImageFormat;
    result = !Is8BitRgb(f) && (descriptor.flags & kModeFlagMosaic) != 0
                 ? ztUpdateBayerFrame(handle, field)
                 : ztUpdateFrame(handle, field);
    if (result != KV_OK) {
      ReleaseAcquisitionMutex(state);
      return result;
    }
    if (ztIsFrameComplete(handle) == 0) {
      ReleaseAcquisitionMutex(state);
      continue;
    }
    result = DeliverLegacy(handle, state, ours, img, descriptor);
    ReleaseAcquisitionMutex(state);
    if (result == KV_OK) KeepLastImage(state, img);
    return result;
  }
}

int32_t kvGetImage_next(ZTDEVICEHANDLE* handle, kv3API_State* state, bool ours,
                        ZtFieldRecord* field, KV_IMG* img) {
  const uint32_t f = state->ImageFormat;
  // A mode whose table entry is empty (answer 12) leaves a zeroed
  // descriptor, which is a monochrome mode: the data is delivered as the
  // camera sent it.
  ZtModeDescriptorEx mode{};
  (void)ztGetCurrentModeDescriptorEx(handle, &mode);
  const uint32_t cfa = mode.base.color_filter;
  Kv3ProcessRequest request{};
  // An extension a family lacks is refused; the switch is in the state block.
  (void)ztSetExtention(handle, kExtensionBadPixelCorrection, state->BadPixelCorrection);
  uint32_t requested = 0;
  if (!RequestedFormat(state, cfa, &requested)) return KV_PROC_OUTPUT_FORMAT_UNSUPPORTED;
  request.output_format = requested;
  const bool transport = f == KV_FRM_TRANSPORT_DATA;
  auto* output = reinterpret_cast<void*>(&request);
  uint32_t black = 0;
  int32_t result;

  if (transport) {
    request.flags = kKv3ProcessTransportData;
    result = ztProcess(handle, field, output);
    if (result != KV_OK) return result;
    if (img->size >= kWithPadding) img->padding_x = 0;
    img->frm = KV_FRM_TRANSPORT_DATA;
    img->width = request.transport_width;
    img->height = request.transport_height;
    img->frame_number = request.frame_counter;
    if (img->size >= kWithOffsets) {
      img->AbsoluteOffsetX = request.absolute_offset_x;
      img->AbsoluteOffsetY = request.absolute_offset_y;
    }
    void* data =
        (request.flags & kKv3ProcessSecondData) != 0 ? request.second_data : request.data;
    if (state->BufferPolicy == 0) {
      img->image_data = data;
    } else {
      result = CopyTransportData(handle, state, ours, request, data, img);
      if (result != KV_OK) return result;
    }
  } else {
    const bool rgb = Is8BitRgb(f) || f == KV_RGB48 || f == KV_RGB64 || f == KV_RGB16_PLANAR;
    if (rgb) {
      // stored in the context the field came from; the processing below answers
      (void)ztSetupFilter(handle, reinterpret_cast<const ZtFilterRecord*>(&state->Filter));
      request.flags |= kKv3ProcessAnalysis;
      result = ztProcess(handle, field, output);
      if (result != KV_OK) return result;
      if (img->size >= kWithBlackLevel) {
        result = ztGetBlackLevel(handle, &black);
        if (result != KV_OK) return result;
      }
      kv3API_AnalyseProcessedImage(handle, state, &request, black);
      request.flags &= ~kKv3ProcessAnalysis;
    }
    result = ztProcess(handle, field, output);
    if (result != KV_OK) return result;
    img->frm = f;
    img->width = request.output_width;
    img->height = request.output_height;
    img->frame_number = request.frame_counter;
    if (img->size >= kWithOffsets) {
      img->AbsoluteOffsetX = request.absolute_offset_x;
      img->AbsoluteOffsetY = request.absolute_offset_y;
    }
    if (state->BufferPolicy == 0) {
      if (img->size >= kWithPadding) img->padding_x = request.output_padding;
      img->image_data = request.output_data;
    } else {
      if (img->size >= kWithPadding) img->padding_x = 0;
      result = kv3API_DeliverToCallerBuffer(ours, img, request.output_data, img->width,
                                            img->height,
                                            static_cast<int32_t>(request.output_padding), state);
      if (result != KV_OK) return result;
    }
    if (!rgb) {
      result = ztGetBlackLevel(handle, &black);
      if (result != KV_OK) return result;
      kv3API_AnalyseProcessedImage(handle, state, &request, black);
    }
  }

  if (img->size >= kWithTimestamps) WriteTimestampAndInputs(handle, img);
  if (img->size >= kWithBlackLevel) {
    img->black_level =
        transport ? 0
                  : ScaledBlackLevel(black, kv3API_BitsOfPixelFormat(requested),
                                     kv3API_BitsOfPixelFormat(request.source_format));
  }
  if (img->size >= kWithTransportFormat) {
    uint32_t transport_format = 0;
    result = GetCurrentTransportPixelFormat(handle, &transport_format);
    if (result != KV_OK) return result;
    img->transport_frm = transport_format;
  }
  if (img->size >= kWithAreas) {
    uint32_t* areas = &img->Area0Left;
    std::memset(areas, 0, offsetof(KV_IMG, reserved1) - offsetof(KV_IMG, Area0Left));
    if (transport) {
      // The layout skips the outermost area on each side.
      uint32_t* targets[18] = {
          &img->Area1Left,   &img->Area2Left,   &img->Area3Left,   &img->Area4Left,
          &img->ActiveAreaWidth, &img->Area4Right, &img->Area3Right, &img->Area2Right,
          &img->Area1Right,  &img->Area1Top,    &img->Area2Top,    &img->Area3Top,
          &img->Area4Top,    &img->ActiveAreaHeight, &img->Area4Bottom, &img->Area3Bottom,
          &img->Area2Bottom, &img->Area1Bottom};
      for (size_t i = 0; i < 18; ++i) *targets[i] = request.layout[i];
      img->format = img->transport_frm;
    } else {
      img->ActiveAreaWidth = img->width;
      img->ActiveAreaHeight = img->height;
      img->format = requested;
    }
  }
  if (img->size >= kWithDownsampling) {
    img->downsampling_x = request.downsampling_x;
    img->downsampling_y = request.downsampling_y;
    img->reserved2 = 0;
  }
  if (img->size >= kWithExposure) {
    img->exposure_us = state->Exposure;
    img->gain_value = state->Gain;
  }
  if (img->size >= kWithPixelMax) {
    const uint32_t bits = PixelMaxBits(requested);
    img->saturation = static_cast<double>((uint64_t{1} << bits) - 1);
  }
  if (img->size >= kWithWhiteBalance) {
    img->wb_red = static_cast<float>(state->Filter.white_balance[0]);
    img->wb_green = static_cast<float>(state->Filter.white_balance[1]);
    img->wb_blue = static_cast<float>(state->Filter.white_balance[2]);
  }
  if (img->size >= kWithRatios) {
    img->downsampling_x_ratio = static_cast<float>(request.downsampling_x);
    img->downsampling_y_ratio = static_cast<float>(request.downsampling_y);
  }
  if (img->size >= kWithCfa) {
    if (cfa <= kHighestCfa) {
      img->cfa = cfa;
    } else {
      KV_LOG(KV_DL_ERROR, "kvGetImage_next: Not supported CFA %d\n", cfa);
      img->cfa = 0;
    }
  }
  KeepLastImage(state, img);
  return KV_OK;
}

}  // extern "C"
