// Image format, debug level, GenTL stream and payload handlers of the
// parameter model, and the camera accessors of the pixel format, sensor
// bit depth and float binning factors that other handlers build on.
#include <atomic>
#include <cstring>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"
#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_log.h"
#include "API/kvProc/processing/ImageProcessorsChain.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "platform/kv_log.h"

namespace {

// Limits that imgdataformat answers: the formats up to KV_FRM_TRANSPORT_DATA.
constexpr int32_t kImageDataFormatMinimum = 0;
constexpr int32_t kImageDataFormatMaximum = 7;
constexpr int32_t kImageDataFormatIncrement = 1;
// Equal to the maximum above. For this format GetImageDataSign_Handler takes the pixel format from
// the transport side instead of from the processing chain's output buffer.
constexpr int32_t kTransportDataFormat = 7;

// image_data_sign answers.
constexpr int32_t kDataUnsigned = 0;
constexpr int32_t kDataSignedTwosComplement = 1;
constexpr int32_t kDataSignedFloating = 2;

constexpr uint32_t kMono8 = 0x01080001;
// The limits sit at fixed offsets from the base feature id: the minimum 4 above it, the maximum 8
// above it. GetSensorDataBitDepth_Min and GetSensorDataBitDepth_Max read them like ordinary
// registers.
constexpr uint32_t kSensorBitDepthMinimum = FGenTL_FID_SensorBitDepth + 0x4;
constexpr uint32_t kSensorBitDepthMaximum = FGenTL_FID_SensorBitDepth + 0x8;
// Must stay equal to the size of the pointer that StoreStreamContext copies, which is 8 bytes on a
// 64-bit build.
constexpr uint64_t kStreamContextSize = 8;
// Binning selector value of binning on the host CPU.
constexpr int32_t kBinningSelectorHostCpu = 2;

// These numbers go into the failure messages as the line argument. No decision in the code depends
// on them.
constexpr int kGetTransportPixelFormatLine = 13128;
constexpr int kGetImageDataSignLine = 478;
constexpr int kGetSensorColorLine = 5007;
constexpr int kGetSensorBitDepthMaxLine = 2824;
constexpr int kGetSensorBitDepthMinLine = 2836;
constexpr int kGetBinningHorizontalFloatLine = 5743;
constexpr int kGetBinningVerticalFloatLine = 5844;
constexpr int kGetPayloadSizeLine = 858;

// A float binning factor of the camera: its feature, settable probe,
// record and message texts.
struct FloatBinningAxis {
  uint32_t feature;
  uint32_t settable;
  // A pointer to member, so that one helper can store into the horizontal or the vertical record
  // of whichever model it is given.
  KvParamRecord<float> KvApiToGentlParamModel::*record;
  const char* name;
  const char* not_supported;
  int read_line;
};

constexpr FloatBinningAxis kHorizontalBinning = {
    FGenTL_FID_BinningHorizontalFloat, FGenTL_FID_BinningHorizontalFloat_Settable,
    &KvApiToGentlParamModel::binning_horizontal_float, "GetBinningHorizontalFloat",
    "KvApiToGentlParamModel::GetBinningHorizontalFloat - feature is not supported by camera\n",
    kGetBinningHorizontalFloatLine};

constexpr FloatBinningAxis kVerticalBinning = {
    FGenTL_FID_BinningVerticalFloat, FGenTL_FID_BinningVerticalFloat_Settable,
    &KvApiToGentlParamModel::binning_vertical_float, "GetBinningVerticalFloat",
    "KvApiToGentlParamModel::GetBinningVerticalFloat - feature is not supported by camera\n",
    kGetBinningVerticalFloatLine};

// Shared body of the two float binning getters. It probes the camera, rules out host binning,
// reads the factor when online and then stores it in the axis record. Offline nothing is read, so
// the value the caller passed in is what lands in the record; callers must therefore set it
// beforehand.
[[nodiscard]] int32_t GetBinningFloat(KvApiToGentlParamModel* model, const FloatBinningAxis& axis,
                        float* value) {
  // The probe's answer is compared with one code alone. A different failure does not stop here,
  // and the read below then decides the result. The probe is sent whether or not the model is
  // online.
  if (model->gentl_.SetReg(axis.settable, 1.0f) == KV_PARAM_NOT_SETTABLE) {
    KV_LOG(KV_DL_TRACE, "%s", axis.not_supported);
    return KV_NOT_SUPPORTED;
  }
  // With the selector on the host CPU the camera's own factor does not apply, so the getter
  // refuses even when the camera has the feature. The record and the output stay as they were.
  if (model->binning_selector.value == kBinningSelectorHostCpu) return KV_NOT_SUPPORTED;
  if (model->online != 0) {
    uint64_t size = sizeof(*value);
    const int32_t result = model->gentl_.GetReg(axis.feature, value, &size);
    if (result != KV_OK) return KvModelHeaderFail(result, axis.name, axis.read_line);
    // A factor of 0 is replaced by 1, meaning no binning, before it reaches the caller and the
    // record. For example, a register value of 0.0 is answered as 1.0, while 2.0 passes unchanged.
    if (*value == 0.0f) *value = 1.0f;
  }
  (model->*axis.record).value = *value;
  return KV_OK;
}

// The stream context slot holds the producer handle as its first 8 bytes.
void StoreStreamContext(KvApiToGentlParamModel* model, fgentl_context_t* context) {
  // Copies the pointer itself, not the structure it points to. The slot therefore owns nothing,
  // and a null context clears those bytes to a null handle.
  std::memcpy(model->gentl_stream_context, &context, sizeof(context));
}

}  // namespace

// ---- debug level ----

int32_t KvApiToGentlParamModel::GetDebugLevel_Handler(int32_t* output) {
  // The answer comes from the trace level in force and not from debug_level.value, so it also
  // reflects a level that was set without going through SetDebugLevel_Handler.
  if (output == nullptr) {
    KV_LOG(KV_DL_ERROR, "GetDebugLevel_Handler Error: null variable debug_level\n");
    return KV_INVALID_ARG;
  }
  *output = GetTraceLevel();
  return KV_OK;
}

int32_t KvApiToGentlParamModel::SetDebugLevel_Handler(int32_t value) {
  SetTraceLevel(value);
  debug_level.value = value;
  return KV_OK;
}

// ---- GenTL low-level streaming ----

int32_t KvApiToGentlParamModel::SetGenTLStreamEn_Handler(int32_t value) {
  // Low-level streaming may not be switched in either direction while acquisition runs. The test
  // comes first, so a refused call changes neither the context flag nor the stored handle.
  if (acquisition_running != 0) {
    KV_LOG(KV_DL_ERROR,
           "KvApiToGentlParamModel::SetGenTLStreamEn_Handler - error: kvFAPI "
           "acquisition is running\n");
    return KV_NOT_SUPPORTED;
  }
  fgentl_context_t* context = gentl_.ctx_;
  if (context == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "KvApiToGentlParamModel::SetGenTLStreamEn_Handler - error: kvFAPI GenTL "
           "stream context is NULL\n");
    return KV_NOT_INITIALIZED;
  }
  // Flag and slot change together: a nonzero value such as 5 is stored as 1 with the handle in the
  // slot, and 0 clears both. GetGenTLStreamContext relies on this pairing, because it tests the
  // flag and then copies the slot.
  context->low_level_streaming = value != 0 ? 1 : 0;
  StoreStreamContext(this, value != 0 ? context : nullptr);
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetGenTLStreamEn(int32_t* output) {
  *output = gentl_stream_en.value;
  return KV_OK;
}

// Hands the producer handle to a caller that wants to stream by itself. SetGenTLStreamEn_Handler
// must have enabled streaming first, and acquisition must be stopped. On entry size is the
// capacity of the buffer, on success it is the 8 bytes written; the refusals leave both arguments
// untouched.
int32_t KvApiToGentlParamModel::GetGenTLStreamContext(void* output, uint64_t* size) {
  fgentl_context_t* context = gentl_.ctx_;
  if (context == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "KvApiToGentlParamModel::GetGenTLStreamContext - error: kvFAPI GenTL "
           "stream context is NULL\n");
    return KV_NOT_INITIALIZED;
  }
  if (acquisition_running != 0) {
    KV_LOG(KV_DL_ERROR,
           "KvApiToGentlParamModel::GetGenTLStreamContext - error: kvFAPI "
           "acquisition is running\n");
    return KV_NOT_SUPPORTED;
  }
  if (context->low_level_streaming == 0) {
    KV_LOG(KV_DL_WARNING,
           "KvApiToGentlParamModel::GetGenTLStreamContext - error: GenTL Stream "
           "context is not initialized\n");
    return KV_NOT_INITIALIZED;
  }
  // A larger buffer is accepted and its tail is not written. With a capacity of 4 the call fails
  // here, before the copy could run past the end.
  if (*size < kStreamContextSize) {
    KV_LOG(KV_DL_WARNING,
           "KvApiToGentlParamModel::GetGenTLStreamContext - error: buffer for "
           "stream context is too small\n");
    return KV_BUFFER_SIZE_TOO_SMALL;
  }
  std::memcpy(output, gentl_stream_context, kStreamContextSize);
  *size = kStreamContextSize;
  return KV_OK;
}

uint8_t KvApiToGentlParamModel::IsGenTLLowLevelStreamingEnabled() const {
  // A model without a stream context answers 0, so callers can ask before a camera is opened.
  return gentl_.ctx_ != nullptr ? gentl_.ctx_->low_level_streaming : 0;
}

// ---- image data format, sign and alpha ----

int32_t KvApiToGentlParamModel::GetImageDataFormat(int32_t* output) {
  *output = imgdataformat.value;
  return KV_OK;
}
int32_t KvApiToGentlParamModel::GetImageDataFormat_Max(int32_t* output) {
  *output = kImageDataFormatMaximum;
  return KV_OK;
}
int32_t KvApiToGentlParamModel::GetImageDataFormat_Min(int32_t* output) {
  *output = kImageDataFormatMinimum;
  return KV_OK;
}
int32_t KvApiToGentlParamModel::GetImageDataFormat_Inc(int32_t* output) {
  *output = kImageDataFormatIncrement;
  return KV_OK;
}

// Finds the pixel format of the data the user receives and translates its signedness into one of
// three answers. The recorded sign is written first, so a caller that gets an error code still
// finds a defined value in the output.
int32_t KvApiToGentlParamModel::GetImageDataSign_Handler(int32_t* output) {
  *output = image_data_sign.value;
  uint32_t format = 0;
  if (imgdataformat.value == kTransportDataFormat) {
    // The recorded format serves offline use. Online it is overwritten by the camera's current
    // one.
    format = transport_pixel_format.value;
    if (online != 0) {
      const int32_t result = GetTransportPixelFormat(&format);
      if (result != KV_OK) {
        // This code is passed on without a message, as GetTransportPixelFormat does too. Other
        // failures are logged there and again here under this handler's name.
        if (result == KV_PARAM_CONDITIONALLY_NOT_AVAILABLE) return result;
        return KvModelFail(result, "GetImageDataSign_Handler", kGetImageDataSignLine);
      }
    }
  } else {
    // The chain records the buffer its last stage writes; none before the
    // chain was built.
    if (processors_chain == nullptr || processors_chain->output_buffer == nullptr) {
      return KV_PROC_OUTPUT_FORMAT_UNSUPPORTED;
    }
    format = processors_chain->output_buffer->pixel_format;
  }
  pixel_format_info_t info{};
  const int32_t lookup = ImageBuffer::GetPixelInfoFromFormat(format, &info);
  if (lookup != KVPR_OK) return lookup;
  // Signedness is tested before the float flag, so a format with is_signed at 0 answers 0 whatever
  // is_float says. With is_signed at 1 the answer is 2 for a float format and 1 for an integer
  // one.
  if (info.is_signed == 0) {
    *output = kDataUnsigned;
  } else {
    *output = info.is_float != 0 ? kDataSignedFloating : kDataSignedTwosComplement;
  }
  return KV_OK;
}

int32_t KvApiToGentlParamModel::SetImageDataFormatRGB32Alpha_Handler(int32_t value) {
  // The hold is taken before the lookup and lasts until the function returns, so the stage is both
  // found and used under it. Moving the lookup ahead of it would leave the pointer outside that
  // protection.
  KvChainHold chain(this);
  ImageProcessor* demosaic = FindProcessor(KVP_PROC_TYPE_Demosaic);
  if (demosaic == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "KvApiToGentlParamModel::SetImageDataFormatRGB32Alpha_Handler - Error: "
           "Couldn't get processor\n");
    return KV_NOT_INITIALIZED;
  }
  // A value the stage refuses is not in force: the set answers its code.
  return demosaic->SetParamDouble("RGBAlpha", static_cast<double>(value));
}

// ---- camera accessors ----

int32_t KvApiToGentlParamModel::GetTransportPixelFormat(uint32_t* output) {
  const int32_t result = gentl_.GetReg(FGenTL_FID_PixelFormat, output);
  // A conditionally unavailable format is an expected answer, so it produces no message. The
  // caller still receives the code and must check it before using the output.
  if (result != KV_OK && result != KV_PARAM_CONDITIONALLY_NOT_AVAILABLE) {
    // Only the message: the code is answered below.
    (void)KvModelHeaderFail(result, "GetTransportPixelFormat", kGetTransportPixelFormatLine);
  }
  return result;
}

int32_t KvApiToGentlParamModel::GetSensorColor_Handler(int32_t* output) {
  // Starts from a monochrome format, so the variable is defined before the read. A failed read
  // returns before the colour test, leaving the output unwritten.
  uint32_t format = kMono8;
  const int32_t result = gentl_.GetReg(FGenTL_FID_PixelFormat, &format);
  if (result != KV_OK) return KvModelHeaderFail(result, "GetSensorColor_Handler", kGetSensorColorLine);
  *output = ImageBuffer::IsCfaFormat(format) ? 1 : 0;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetSensorDataBitDepth_Max(uint32_t* output) {
  const int32_t result = gentl_.GetReg(kSensorBitDepthMaximum, output);
  if (result != KV_OK) {
    return KvModelHeaderFail(result, "GetSensorDataBitDepth_Max", kGetSensorBitDepthMaxLine);
  }
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetSensorDataBitDepth_Min(uint32_t* output) {
  const int32_t result = gentl_.GetReg(kSensorBitDepthMinimum, output);
  if (result != KV_OK) {
    return KvModelHeaderFail(result, "GetSensorDataBitDepth_Min", kGetSensorBitDepthMinLine);
  }
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetBinningHorizontalFloat(float* value) {
  return GetBinningFloat(this, kHorizontalBinning, value);
}

int32_t KvApiToGentlParamModel::GetBinningVerticalFloat(float* value) {
  return GetBinningFloat(this, kVerticalBinning, value);
}

// ---- payload ----

int32_t KvApiToGentlParamModel::GetPayloadSize(uint32_t* output) {
  // The image worker asks for the payload while the caller's thread starts
  // and stops acquisition: the flag is read as the acquisition sets it.
  const bool running = std::atomic_ref<uint8_t>(acquisition_running).load() != 0;
  // The cached size is used only during acquisition, which spares a register read for each
  // request. Zero means nothing is cached yet: the first call then reads the camera and fills the
  // cache, and later calls in the same run return it. While stopped, the camera is asked again, so
  // a changed image size is picked up.
  if (running && payload_size_cache != 0) {
    *output = payload_size_cache;
    return KV_OK;
  }
  uint32_t payload = 0;
  const int32_t result = gentl_.GetReg(FGenTL_FID_PayloadSize, &payload);
  if (result != KV_OK) return KvModelFail(result, "GetPayloadSize", kGetPayloadSizeLine);
  // A zero payload is refused before the cache is written, because zero there is the mark for an
  // empty cache. The previous cached size survives the failure.
  if (payload == 0) {
    KV_LOG(KV_DL_ERROR, "KvApiToGentlParamModel::UpdateQueueSize Error: imgpayloadsize is zero\n");
    return KV_WRONG_PARAM_VALUE;
  }
  payload_size_cache = payload;
  *output = payload;
  return KV_OK;
}

// A payload is a byte count the 32-bit getters answer: the cached maximum,
// at most 2^31 - 1, so that :max never reads as a negative count below
// :min (the record's initial maximum is 0xFFFFFFFF).
int32_t KvApiToGentlParamModel::GetImagePayloadSize_Max(uint32_t* output) {
  // With the initial record maximum of 0xFFFFFFFF the answer is 2147483647; a maximum of 1000000
  // is below the cap and is returned as it is.
  constexpr uint32_t kLargestByteCount = 0x7FFFFFFFu;
  *output = imgpayloadsize.maximum < kLargestByteCount ? imgpayloadsize.maximum : kLargestByteCount;
  return KV_OK;
}
int32_t KvApiToGentlParamModel::GetImagePayloadSize_Min(uint32_t* output) {
  *output = imgpayloadsize.minimum;
  return KV_OK;
}
int32_t KvApiToGentlParamModel::GetImagePayloadSize_Inc(uint32_t* output) {
  *output = 1;
  return KV_OK;
}
