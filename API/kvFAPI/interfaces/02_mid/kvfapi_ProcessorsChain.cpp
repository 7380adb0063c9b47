// The device's processing chain: for one request (input pixel format, image
// data format, image data bit depth, margins of the input) the chain's output
// format, which of its thirteen stages run, in which configuration and with
// which buffers, and the stage that may write the result straight into the
// caller's memory. The stages are created once, in a fixed order, and stay
// in the chain; a rebuild switches them on or off and reconfigures them. The
// request of the last complete build is kept, so that an unchanged request
// costs nothing.
//
// Threads: the build takes no lock of its own. Image retrieval and the
// acquisition start build under the device's acquisition lock; parameter
// setters go through CreateProcessorsChainForSetter, which takes the same
// lock (after the device mutex they hold), so that no stage is reconfigured
// while another thread processes or copies an image.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_log.h"
#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_ProcessingPush.h"
#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "platform/kv_log.h"

namespace {

// No source line is known for the checks of this module; they print 0.
constexpr int kChainCheckLine = 0;
constexpr int kNextInputLine = 0;
constexpr int kReleaseProcessorsLine = 0;
constexpr int kDestroyChainLine = 0;
constexpr int kCameraReadLine = 0;

constexpr const char* kExpectedOk =
    "kvAPI error: Expected KV_OK in:../API/kvFAPI/interfaces/02_mid/kvfapi_Image %s/Line:%d\n";
constexpr const char* kInputNotSupported =
    "CreateProcessorsChain error: Input kvAPI format not supported (kvapi:0x%X)\n";
constexpr const char* kOutputNotSupported =
    "CreateProcessorsChain error: Output kvAPI format not supported (kvapi:0x%X)\n";
constexpr const char* kCfaNotSupported =
    "CreateProcessorsChain error: Input kvAPI cfa not supported (kvapi:%d)\n";
constexpr const char* kOutputNotFound =
    "CreateProcessorsChain error: chain output kvAPI format not found\n";
constexpr const char* kTofSign =
    "CreateProcessorsChain error: Input ToF A-B format %d-bit signed can not be converted to "
    "required output %d-bit signed. Signed bit conversion not implemented.\n";

// Image data formats (the frm values of KV_IMG).
enum : uint32_t {
  kMono8Out = 0,
  kMono16Out = 1,
  kRgb24Out = 2,
  kRgb32Out = 3,
  kRgbPlanarOut = 4,
  kRaw8Out = 5,
  kRaw16Out = 6,
  kTransportDataOut = 7,
  kRgb48Out = 8,
  kRgb64Out = 9,
  kRgb16PlanarOut = 10,
  kRaw8x2Out = 11,
  kRaw8x4Out = 12,
  kRaw16x2Out = 13,
  kRaw16x4Out = 14,
  kRaw32Out = 15,
  kRaw32FloatOut = 16,
  kRaw8x3Out = 17,
  kRaw16x3Out = 18,
  kLastOut = kRaw16x3Out,
};

// Pixel formats the chain produces or looks for.
constexpr uint32_t kMono8 = 0x01080001;
constexpr uint32_t kBgr8 = 0x02180015;
constexpr uint32_t kBgra8 = 0x02200017;
constexpr uint32_t kRgb8Planar = 0x02180021;
constexpr uint32_t kBgr16 = 0x0230004B;
constexpr uint32_t kBgra16 = 0x02400051;
constexpr uint32_t kRgb16Planar = 0x02300024;
constexpr uint32_t kMono32 = 0x01200111;
constexpr uint32_t kPairs8 = 0x80410008;
constexpr uint32_t kFourSamples8 = 0x80510008;
constexpr uint32_t kFourSamples10 = 0x8051000A;
constexpr uint32_t kFourSamplesSwapped8 = 0x80520008;
constexpr uint32_t kFourSamplesSwapped10 = 0x8052000A;
constexpr uint32_t kFloat12 = 0x80001010;
constexpr uint32_t kFloat16 = 0x80004010;
constexpr uint32_t kFloat32 = 0x80003020;
constexpr uint32_t kTofAnbReconstructed = 0x80A20F0C;
constexpr uint32_t kTofSignedReconstructed = 0x80A05F0C;
constexpr uint32_t kTofMultiReconstructed = 0x80AB0F0C;
// Upper three bytes of the ToF outputs by colour-filter code, and of the
// multi-image ToF outputs.
constexpr uint32_t kTofAFamily = 0x80A20F;
constexpr uint32_t kTofAmbFamily = 0x80A05F;
constexpr uint32_t kTofApbFamily = 0x80A10F;
constexpr uint32_t kTofBFamily = 0x80A30F;
constexpr uint32_t kTofMultiFamily = 0x80AB0F;
// Family bytes (bits 16 to 23) of custom formats.
constexpr uint32_t kFamilyTofMulti = 0xAB;
constexpr uint32_t kFamilyPairs = 0x41;
constexpr uint32_t kFamilyPairsPacked = 0x61;
constexpr uint32_t kFamilyThreeSamples = 0x71;

// Stage processor types, in chain order.
constexpr uint32_t kUnpackerType = 24;
constexpr uint32_t kReconstructType = 33;
constexpr uint32_t kDetapType = 21;
constexpr uint32_t kDataFinalType = 29;
constexpr uint32_t kResizerType = 31;
constexpr uint32_t kFlipType = 36;
constexpr uint32_t kBadPixelsType = 23;
constexpr uint32_t kAutoExposureType = 27;
constexpr uint32_t kCropType = 22;
constexpr uint32_t kFlatFieldType = 28;
constexpr uint32_t kWhiteBalanceType = 25;
constexpr uint32_t kDemosaicType = 32;
constexpr uint32_t kColourManagementType = 30;

// The bad-pixel stage's geometry when the camera does not tell it.
constexpr uint32_t kDefaultSensorSide = 8192;
constexpr size_t kGeometryTextSize = 128;

[[nodiscard]] uint32_t Family(uint32_t format) { return (format >> 16) & 0xFFu; }
[[nodiscard]] uint32_t WithDepth(uint32_t format, uint32_t depth) { return (format & ~0xFFu) | (depth & 0xFFu); }
[[nodiscard]] uint32_t WithFamily(uint32_t format, uint32_t family) {
  return (format & ~0x00FF0000u) | ((family & 0xFFu) << 16);
}
// Time-of-flight formats have bits 8 to 11 all set.
[[nodiscard]] bool IsTof(uint32_t format) { return (format & 0xF00u) == 0xF00u; }

[[nodiscard]] uint32_t CfaOf(uint32_t format) {
  uint32_t code = 0;
  if (ImageBuffer::GetCfaTypeFromPixelFormat(format, &code) != KVPR_OK) return 0;
  return code;
}

[[nodiscard]] int32_t Check(int32_t code) {
  KV_LOG(KV_DL_ERROR, kExpectedOk, "CreateProcessorsChain", kChainCheckLine);
  return code;
}

// Everything one build decides on, stage by stage.
struct ChainBuild {
  kvFAPI_Device* device;
  const kvFAPI_ChainKey* key;
  ImageProcessorsChain* chain;
  pixel_format_info_t input_info;
  uint32_t depth;        // image data bit depth D
  uint32_t output;       // the chain's output format O
  bool conversion;       // a colour-filter input for a mono output
  bool complete;
  ImageBuffer* current;  // the next stage's input
};

// ---- the chain output format ----

// The plain (one sample, unpacked, one tap) format of a colour-filter code
// and a depth from the pixel-format table: the standard code for even
// depths, the system's own for the others.
[[nodiscard]] bool PlainFormat(uint32_t cfa, uint32_t depth, uint32_t* format) {
  pixel_format_info_t info{};
  info.cfa_type = cfa;
  info.bytes_per_pixel = depth <= 8 ? 1 : 2;
  info.data_bits = static_cast<uint16_t>(depth);
  info.storage_bits = depth <= 8 ? 8 : 16;
  info.taps = 1;
  return ImageBuffer::GetFormatFromPixelInfo(info, format) == KVPR_OK;
}

// MONO(D), BAYER(phase, D) and the polarised forms for the depths they
// exist in; false for other depths.
[[nodiscard]] bool PlainOutput(uint32_t cfa, uint32_t depth, uint32_t* format) {
  if (depth < 8 || depth > 16) return false;
  return PlainFormat(cfa, depth, format);
}

[[nodiscard]] uint32_t TofOutput(uint32_t family, uint32_t depth) {
  const bool standard = depth == 8 || depth == 10 || depth == 12 || depth == 14 || depth == 16;
  return (family << 8) | (standard ? depth : 0x0Cu);
}

[[nodiscard]] uint32_t TofFamilyOf(uint32_t cfa) {
  switch (cfa) {
    case KV_PF_CFA_TOF_AMB: return kTofAmbFamily;
    case KV_PF_CFA_TOF_APB: return kTofApbFamily;
    case KV_PF_CFA_TOF_B: return kTofBFamily;
    default: return kTofAFamily;  // A and B together, A only
  }
}

[[nodiscard]] bool IsTofCfa(uint32_t cfa) { return cfa >= KV_PF_CFA_TOF_ANB && cfa <= KV_PF_CFA_TOF_B; }

[[nodiscard]] int32_t CfaRefused(uint32_t cfa) {
  KV_LOG(KV_DL_FATAL, kCfaNotSupported, static_cast<int>(cfa));
  return KV_PROC_INPUT_FORMAT_UNSUPPORTED;
}

[[nodiscard]] int32_t OutputNotFound() {
  KV_LOG(KV_DL_FATAL, kOutputNotFound);
  return KV_PROC_OUTPUT_FORMAT_UNSUPPORTED;
}

[[nodiscard]] int32_t InputRefused(uint32_t input) {
  KV_LOG(KV_DL_FATAL, kInputNotSupported, input);
  return KV_PROC_INPUT_FORMAT_UNSUPPORTED;
}

// O and the conversion flag for the key (transport data excluded).
[[nodiscard]] int32_t ChooseOutput(ChainBuild* b) {
  const uint32_t input = b->key->input_pixel_format;
  const uint32_t data_format = b->key->image_data_format;
  const uint32_t c = b->input_info.cfa_type;
  const uint32_t d = b->depth;
  const bool colour = ImageBuffer::IsCfaFormat(input);
  uint32_t o = input;
  switch (data_format) {
    case kMono8Out:
    case kMono16Out:
      if (c == KV_PF_CFA_NONE) {
        if (!PlainOutput(KV_PF_CFA_NONE, d, &o)) o = input;
      } else if (colour) {
        b->conversion = true;
        if (data_format == kMono8Out) {
          o = kMono8;
        } else if (!PlainOutput(KV_PF_CFA_NONE, d, &o)) {
          return OutputNotFound();
        }
      } else if (c == KV_PF_CFA_POLAR) {
        if (d != 8 && d != 10 && d != 12) o = input;
        else if (!PlainFormat(KV_PF_CFA_POLAR, d, &o)) o = input;
      } else if (IsTofCfa(c)) {
        o = TofOutput(TofFamilyOf(c), d);
      } else {
        return CfaRefused(c);
      }
      break;
    case kRgb24Out: o = kBgr8; break;
    case kRgb32Out: o = kBgra8; break;
    case kRgbPlanarOut: o = kRgb8Planar; break;
    case kRgb48Out: o = kBgr16; break;
    case kRgb64Out: o = kBgra16; break;
    case kRgb16PlanarOut: o = kRgb16Planar; break;
    case kRaw8Out:
    case kRaw16Out:
      switch (c) {
        case KV_PF_CFA_NONE:
        case KV_PF_CFA_RGGB:
        case KV_PF_CFA_BGGR:
        case KV_PF_CFA_GRBG:
        case KV_PF_CFA_GBRG:
          if (!PlainOutput(c, d, &o)) o = input;
          break;
        case KV_PF_CFA_POLAR:
        case KV_PF_CFA_POLAR_BGGR:
          if (d != 8 && d != 10 && d != 12) o = input;
          else if (!PlainFormat(c, d, &o)) o = input;
          break;
        default:
          if (!IsTofCfa(c)) return CfaRefused(c);
          o = TofOutput(TofFamilyOf(c), d);
          break;
      }
      break;
    case kRaw8x2Out:
    case kRaw8x4Out:
    case kRaw16x2Out:
    case kRaw16x4Out:
    case kRaw8x3Out:
    case kRaw16x3Out:
      o = IsTofCfa(c) ? TofOutput(kTofMultiFamily, d) : kPairs8;
      break;
    case kRaw32Out: {
      // Per colour filter: the 24-bit and the 32-bit output.
      uint32_t depth24 = 0;
      uint32_t depth32 = 0;
      switch (c) {
        case KV_PF_CFA_NONE: depth24 = 0x80000018; depth32 = kMono32; break;
        case KV_PF_CFA_RGGB: depth24 = 0x80000418; depth32 = 0x80000420; break;
        case KV_PF_CFA_BGGR: depth24 = 0x80000118; depth32 = 0x80000120; break;
        case KV_PF_CFA_GRBG: depth24 = 0x80000318; depth32 = 0x80000320; break;
        case KV_PF_CFA_GBRG: depth24 = 0x80000218; depth32 = 0x80000220; break;
        default: return InputRefused(input);
      }
      if (d != 24 && d != 32) return OutputNotFound();
      o = d == 24 ? depth24 : depth32;
      break;
    }
    case kRaw32FloatOut:
      switch (c) {
        case KV_PF_CFA_NONE: o = kFloat32; break;
        case KV_PF_CFA_RGGB: o = 0x80003420; break;
        case KV_PF_CFA_BGGR: o = 0x80003120; break;
        case KV_PF_CFA_GRBG: o = 0x80003320; break;
        case KV_PF_CFA_GBRG: o = 0x80003220; break;
        default: return InputRefused(input);
      }
      break;
    default:
      break;
  }
  if (c == KV_PF_CFA_TOF_AMB &&
      (data_format == kMono8Out || data_format == kMono16Out || data_format == kRaw8Out ||
       data_format == kRaw16Out)) {
    const uint32_t t = ImageBuffer::GetBitsPerPixel(input);
    if (t != d) {
      KV_LOG(KV_DL_FATAL, kTofSign, static_cast<int>(t), static_cast<int>(d));
      return KV_PROC_INPUT_FORMAT_UNSUPPORTED;
    }
  }
  b->output = o;
  return KV_OK;
}

// ---- stage operations ----

[[nodiscard]] bool Supported(ImageProcessor* stage, uint32_t input, uint32_t* output) {
  uint32_t ignored = 0;
  return stage->slots.IsInputFormatSupported != nullptr &&
         stage->slots.IsInputFormatSupported(stage, input,
                                             output != nullptr ? output : &ignored) == KVPR_OK;
}

[[nodiscard]] bool Capable(ImageProcessor* stage, uint32_t input, uint32_t output) {
  return stage->slots.IsCapableProcessingFormats != nullptr &&
         stage->slots.IsCapableProcessingFormats(stage, input, output) == KVPR_OK;
}

[[nodiscard]] int32_t Enable(ImageProcessor* stage, bool enabled) {
  const int32_t result = stage->SetExecutionEnabled(enabled);
  return result == KVPR_OK ? KV_OK : Check(result);
}
[[nodiscard]] int32_t Run(ImageProcessor* stage) { return Enable(stage, true); }
[[nodiscard]] int32_t Skip(ImageProcessor* stage) { return Enable(stage, false); }

[[nodiscard]] int32_t SetParam(ImageProcessor* stage, const char* name, double value) {
  const int32_t result = stage->SetParamDouble(name, value);
  return result == KVPR_OK ? KV_OK : Check(result);
}

[[nodiscard]] int32_t SetInput(ChainBuild* b, ImageProcessor* stage) {
  const int32_t result = stage->SetInputBuffer(b->current);
  return result == KVPR_OK ? KV_OK : Check(result);
}

[[nodiscard]] int32_t InPlace(ImageProcessor* stage, bool in_place) {
  const int32_t result = stage->SetInPlaceProcessing(in_place);
  return result == KVPR_OK ? KV_OK : Check(result);
}

[[nodiscard]] int32_t AllocateOutput(ImageProcessor* stage) {
  const int32_t result = stage->CheckOutputBufferAllocation();
  return result == KVPR_OK ? KV_OK : Check(result);
}

// The push answers KV_OK always: a value a stage refuses leaves its own.
void Push(ChainBuild* b, ImageProcessor* stage) {
  (void)PushModelParamsToProcessor(b->device, stage);
}

// The stage's output becomes the next stage's input.
[[nodiscard]] int32_t TakeOutput(ChainBuild* b, ImageProcessor* stage, const char* stage_name) {
  ImageBuffer* output = stage->GetOutputBuffer();
  if (output == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: %s next_input_buffer is null in:../API/kvFAPI/interfaces/02_mid/"
           "kvfapi_Image %s/Line:%d\n",
           stage_name, "CreateProcessorsChain", kNextInputLine);
    return KV_INVALID_ARG;
  }
  b->current = output;
  return KV_OK;
}

// Input, output format, own output buffer and the model's values.
[[nodiscard]] int32_t ConfigureWithOutput(ChainBuild* b, ImageProcessor* stage, uint32_t output) {
  int32_t result = SetInput(b, stage);
  if (result != KV_OK) return result;
  result = SetParam(stage, "ProcessOutputPixelFormat", static_cast<double>(output));
  if (result != KV_OK) return result;
  result = AllocateOutput(stage);
  if (result != KV_OK) return result;
  Push(b, stage);
  return KV_OK;
}

// Input, in place, and (push) the model's values.
[[nodiscard]] int32_t ConfigureInPlace(ChainBuild* b, ImageProcessor* stage, bool push) {
  int32_t result = SetInput(b, stage);
  if (result != KV_OK) return result;
  result = InPlace(stage, true);
  if (result != KV_OK) return result;
  if (push) Push(b, stage);
  return KV_OK;
}

// A 32-bit model value read through the getter table; 0 when the getter
// fails.
[[nodiscard]] int32_t ModelValue(kvFAPI_Device* device, uint32_t slot) {
  int32_t value = 0;
  uint64_t size = sizeof(value);
  if (KvModelGetters().getters[slot](&device->model, &value, &size) != KV_OK) return 0;
  return value;
}

// The cached value, replaced while online by the camera's.
float CameraFloat(kvFAPI_Device* device, uint32_t feature, float cached, const char* reader) {
  if (device->model.online == 0 || device->gentl_ == nullptr) return cached;
  float value = 0.0f;
  const int32_t result = device->gentl_->GetReg(feature, &value, uint64_t{sizeof(value)});
  if (result == KV_OK) return value;
  if (result != KV_PARAM_CONDITIONALLY_NOT_AVAILABLE) {
    // Only the message: the cached value is answered.
    (void)KvModelHeaderFail(result, reader, kCameraReadLine);
  }
  return cached;
}

// ---- the thirteen stages ----

// Unpacker (24): packed data into one sample per 16-bit word.
[[nodiscard]] int32_t DecideUnpacker(ChainBuild* b, ImageProcessor* stage) {
  const uint32_t r = b->current->pixel_format;
  uint32_t s = 0;
  if (!Supported(stage, r, &s)) return Skip(stage);
  int32_t result = ConfigureWithOutput(b, stage, s);
  if (result != KV_OK) return result;
  if (!Capable(stage, r, s)) return Skip(stage);
  result = Run(stage);
  if (result != KV_OK) return result;
  return TakeOutput(b, stage, "DepackStage");
}

// Configures the reconstruction with output x; runs it when capable.
[[nodiscard]] int32_t Reconstruct(ChainBuild* b, ImageProcessor* stage, uint32_t r, uint32_t x) {
  int32_t result = ConfigureWithOutput(b, stage, x);
  if (result != KV_OK) return result;
  if (!Capable(stage, r, x)) return Skip(stage);
  result = Run(stage);
  if (result != KV_OK) return result;
  return TakeOutput(b, stage, "ReconstructStage");
}

[[nodiscard]] bool IsReadoutFamily(uint32_t family) {
  return (family >= 0x31 && family <= 0x38) || family == 0x3A || family == 0x41 ||
         family == 0x51 || family == 0x61 || family == 0x71;
}

[[nodiscard]] int32_t MultiImageMismatch(uint32_t data_format) {
  KV_LOG(KV_DL_FATAL, kOutputNotSupported, data_format);
  return KV_PROC_OUTPUT_FORMAT_UNSUPPORTED;
}

// Reconstruction (33): sensor readout arrangements and multi-sample data
// into plain images.
[[nodiscard]] int32_t DecideReconstruct(ChainBuild* b, ImageProcessor* stage) {
  const uint32_t r = b->current->pixel_format;
  uint32_t s = 0;
  if (!Supported(stage, r, &s)) return Skip(stage);
  const uint32_t data_format = b->key->image_data_format;
  const uint32_t d = b->depth;
  switch (data_format) {
    case kRaw8x2Out:
    case kRaw16x2Out:
      if (IsTof(r)) {
        if (Family(r) == kFamilyTofMulti) return Skip(stage);
        return Reconstruct(b, stage, r, kTofMultiReconstructed);
      }
      if (Family(r) == kFamilyPairs && (data_format == kRaw16x2Out || (r & 0xFFu) == 8)) {
        b->output = WithDepth(r, d);
        return Skip(stage);
      }
      if (data_format == kRaw16x2Out && Family(r) == kFamilyPairsPacked) {
        const uint32_t x = WithFamily(r, kFamilyPairs);
        b->output = WithDepth(x, d);
        return Reconstruct(b, stage, r, x);
      }
      b->output = WithDepth(s, d);
      return Reconstruct(b, stage, r, s);
    case kRaw8x4Out:
    case kRaw16x4Out: {
      const bool eight = data_format == kRaw8x4Out;
      if (r != (eight ? kFourSamples8 : kFourSamples10)) return MultiImageMismatch(data_format);
      if (d == 8) b->output = kFourSamplesSwapped8;
      if (d == 10) b->output = kFourSamplesSwapped10;
      return Reconstruct(b, stage, r, eight ? kFourSamplesSwapped8 : kFourSamplesSwapped10);
    }
    case kRaw32FloatOut:
      if (r == kFloat12 || r == kFloat16) return Reconstruct(b, stage, r, kFloat32);
      if (IsTof(r)) return Skip(stage);
      return Reconstruct(b, stage, r, s);
    case kRaw8x3Out:
    case kRaw16x3Out:
      if (Family(r) != kFamilyThreeSamples) return MultiImageMismatch(data_format);
      b->output = WithDepth(r, d);
      return Skip(stage);
    default:
      break;
  }
  // The single-image outputs.
  if (IsTof(r)) {
    if (Family(r) == kFamilyTofMulti) {
      const bool plain = data_format == kMono8Out || data_format == kMono16Out ||
                         data_format == kRaw8Out || data_format == kRaw16Out;
      if (!plain) return Skip(stage);
      return Reconstruct(b, stage, r, kTofAnbReconstructed);
    }
    pixel_format_info_t info{};
    if (ImageBuffer::GetPixelInfoFromFormat(r, &info) == KVPR_OK && info.is_signed != 0) {
      return Reconstruct(b, stage, r, kTofSignedReconstructed);
    }
    return Skip(stage);
  }
  if (IsReadoutFamily(Family(r)) || r == kFloat12 || r == kFloat16) {
    return Reconstruct(b, stage, r, s);
  }
  return Skip(stage);
}

// Tap reordering (21): tap-interleaved data into plain images.
[[nodiscard]] int32_t DecideDetap(ChainBuild* b, ImageProcessor* stage) {
  const uint32_t r = b->current->pixel_format;
  uint32_t s = 0;
  if (!Supported(stage, r, &s)) return Skip(stage);
  int32_t result = ConfigureWithOutput(b, stage, s);
  if (result != KV_OK) return result;
  if (!Capable(stage, r, s)) return Skip(stage);
  result = Run(stage);
  if (result != KV_OK) return result;
  result = SetParam(stage, "ProcessInputNumberImageTaps", b->input_info.taps);
  if (result != KV_OK) return result;
  return TakeOutput(b, stage, "DetapStage");
}

// The camera's final-data correction (29), in place.
[[nodiscard]] int32_t DecideDataFinal(ChainBuild* b, ImageProcessor* stage) {
  const uint32_t r = b->current->pixel_format;
  int32_t result = ConfigureInPlace(b, stage, false);
  if (result != KV_OK) return result;
  return Capable(stage, r, r) ? Run(stage) : Skip(stage);
}

// Resizer (31): binning and decimation on the host.
[[nodiscard]] int32_t DecideResizer(ChainBuild* b, ImageProcessor* stage) {
  const uint32_t r = b->current->pixel_format;
  uint32_t s = 0;
  if (!Supported(stage, r, &s)) return Skip(stage);
  int32_t result = SetInput(b, stage);
  if (result != KV_OK) return result;
  result = SetParam(stage, "ProcessOutputPixelFormat", static_cast<double>(s));
  if (result != KV_OK) return result;
  result = AllocateOutput(stage);
  if (result != KV_OK) return result;
  result = Run(stage);
  if (result != KV_OK) return result;
  if (s != r && CfaOf(b->output) != KV_PF_CFA_NONE && CfaOf(s) == KV_PF_CFA_NONE) {
    // Binned across its colour filter: the output has none either.
    pixel_format_info_t info{};
    result = ImageBuffer::GetPixelInfoFromFormat(b->output, &info);
    if (result != KVPR_OK) return Check(result);
    info.cfa_type = KV_PF_CFA_NONE;
    result = ImageBuffer::GetFormatFromPixelInfo(info, &b->output);
    if (result != KVPR_OK) return Check(result);
  }
  return TakeOutput(b, stage, "ResizerStage");
}

// Flip (36): mirrors the image when the host does it.
[[nodiscard]] int32_t DecideFlip(ChainBuild* b, ImageProcessor* stage) {
  const uint32_t r = b->current->pixel_format;
  uint32_t s = 0;
  if (!Supported(stage, r, &s)) {
    // The stage is skipped in this chain; every later build decides the
    // flip again, so flags the stage refuses to clear change nothing.
    (void)stage->SetParamDouble("ReverseXinApi", 0.0);
    (void)stage->SetParamDouble("ReverseYinApi", 0.0);
    return Skip(stage);
  }
  int32_t result = SetInput(b, stage);
  if (result != KV_OK) return result;
  // The stage's own parameters: the reads cannot fail, and a flag not read
  // stays 0, no flip.
  double reverse_x = 0.0;
  double reverse_y = 0.0;
  (void)stage->GetParamDouble("ReverseXinApi", &reverse_x);
  (void)stage->GetParamDouble("ReverseYinApi", &reverse_y);
  if (reverse_x == 0.0 && reverse_y == 0.0) return Skip(stage);
  result = InPlace(stage, false);
  if (result != KV_OK) return result;
  result = SetParam(stage, "ProcessOutputPixelFormat", static_cast<double>(s));
  if (result != KV_OK) return result;
  result = AllocateOutput(stage);
  if (result != KV_OK) return result;
  result = TakeOutput(b, stage, "FlipStage");
  if (result != KV_OK) return result;
  return Run(stage);
}

// The sensor's size as the bad-pixel stage's geometry text.
[[nodiscard]] int32_t HandGeometry(ChainBuild* b, ImageProcessor* stage) {
  uint32_t width = kDefaultSensorSide;
  uint32_t height = kDefaultSensorSide;
  kvFAPI_Device* device = b->device;
  if (device->model.processing_only == 0 && device->gentl_ != nullptr) {
    uint32_t value = 0;
    if (device->gentl_->GetReg(FGenTL_FID_SensorWidth, &value) == KV_OK) width = value;
    if (device->gentl_->GetReg(FGenTL_FID_SensorHeight, &value) == KV_OK) height = value;
  }
  const struct {
    const char* name;
    uint32_t value;
  } settings[] = {{"W", width}, {"H", height}};
  for (const auto& setting : settings) {
    char text[kGeometryTextSize];
    std::snprintf(text, sizeof(text), "%s=%d\n", setting.name, static_cast<int>(setting.value));
    if (stage->SetParamPointer("BadPixelsCorrection", text) != KVPR_OK) {
      KV_LOG(KV_DL_ERROR,
             "CreateProcessorsChain ERROR: couldn't set processor parameter "
             "B_P_CORRECTION_PARAMETER\n");
      return KV_PROC_PROCESSING_ERROR;
    }
  }
  return KV_OK;
}

// Bad-pixel correction (23), in place.
[[nodiscard]] int32_t DecideBadPixels(ChainBuild* b, ImageProcessor* stage) {
  const uint32_t r = b->current->pixel_format;
  int32_t result = ConfigureInPlace(b, stage, true);
  if (result != KV_OK) return result;
  if (Capable(stage, r, r)) {
    result = Run(stage);
    if (result == KV_OK) result = HandGeometry(b, stage);
  } else {
    result = Skip(stage);
  }
  if (result != KV_OK) return result;
  return SetParam(stage, "ProcessInputImageColorMosaic", CfaOf(r));
}

// Auto exposure and gain (27), in place, with the callbacks that turn its
// results into camera settings.
[[nodiscard]] int32_t DecideAutoExposure(ChainBuild* b, ImageProcessor* stage) {
  const uint32_t r = b->current->pixel_format;
  kvFAPI_Device* device = b->device;
  const float exposure = CameraFloat(device, FGenTL_FID_ExposureTime,
                                     device->model.exposure.value, "GetExposureTime");
  int32_t result = SetParam(stage, "ExposureTime", exposure);
  if (result != KV_OK) return result;
  const float gain = CameraFloat(device, FGenTL_FID_Gain, device->model.gain.value, "GetGain");
  result = SetParam(stage, "Gain", gain);
  if (result != KV_OK) return result;
  result = ConfigureInPlace(b, stage, true);
  if (result != KV_OK) return result;
  stage->pre_process_callback = AEAG_ProcessorPreCallback;
  stage->pre_process_user_data = device;
  stage->post_process_callback = AEAG_ProcessorPostCallback;
  stage->post_process_user_data = device;
  if (!Capable(stage, r, r)) return Skip(stage);
  return Enable(stage, (device->model.aeag.value & 1) != 0);
}

[[nodiscard]] bool HasNoMargins(const ImageBuffer& buffer) {
  const ImageBufferDimensions& d = buffer.dimensions;
  const int32_t margins[] = {
      d.Area0Left,  d.Area1Left,  d.Area2Left,   d.Area3Left,   d.Area4Left,   d.Area5Left,
      d.Area5Right, d.Area4Right, d.Area3Right,  d.Area2Right,  d.Area1Right,  d.Area0Right,
      d.Area0Top,   d.Area1Top,   d.Area2Top,    d.Area3Top,    d.Area4Top,    d.Area5Top,
      d.Area5Bottom, d.Area4Bottom, d.Area3Bottom, d.Area2Bottom, d.Area1Bottom, d.Area0Bottom};
  for (int32_t margin : margins) {
    if (margin != 0) return false;
  }
  return true;
}

// Crop and shift (22): margins off, samples to the output depth. The
// stage that makes the chain complete for every output but colour.
[[nodiscard]] int32_t DecideCrop(ChainBuild* b, ImageProcessor* stage) {
  const uint32_t r = b->current->pixel_format;
  uint32_t target = b->output;
  if (b->conversion) {
    // A mono output from a colour filter: crop to the filter's own format
    // of the output depth; the demosaicing makes it mono.
    pixel_format_info_t info{};
    int32_t result = ImageBuffer::GetPixelInfoFromFormat(target, &info);
    if (result != KVPR_OK) return Check(result);
    info.cfa_type = CfaOf(r);
    result = ImageBuffer::GetFormatFromPixelInfo(info, &target);
    if (result != KVPR_OK) return Check(result);
  }
  if (!Capable(stage, r, target)) {
    b->complete = false;
    return Skip(stage);
  }
  int32_t result = SetInput(b, stage);
  if (result != KV_OK) return result;
  result = SetParam(stage, "ProcessOutputPixelFormat", static_cast<double>(target));
  if (result != KV_OK) return result;
  result = SetParam(stage, "ImageBitDepth", b->key->image_data_bit_depth);
  if (result != KV_OK) return result;
  Push(b, stage);
  result = Run(stage);
  if (result != KV_OK) return result;
  pixel_format_info_t target_info{};
  const bool floating = ImageBuffer::GetPixelInfoFromFormat(target, &target_info) == KVPR_OK &&
                        target_info.is_float != 0;
  if (target == r && !floating && HasNoMargins(*b->current)) {
    result = InPlace(stage, true);
  } else {
    result = InPlace(stage, false);
    if (result == KV_OK) result = AllocateOutput(stage);
    if (result == KV_OK) result = TakeOutput(b, stage, "CropStage");
  }
  if (result != KV_OK) return result;
  b->complete = true;
  return KV_OK;
}

// Flat-field correction (28), in place.
[[nodiscard]] int32_t DecideFlatField(ChainBuild* b, ImageProcessor* stage) {
  const uint32_t r = b->current->pixel_format;
  int32_t result = ConfigureInPlace(b, stage, true);
  if (result != KV_OK) return result;
  if (!Capable(stage, r, r)) return Skip(stage);
  result = Enable(stage, (ModelValue(b->device, KV_GETTER_FFC) & 1) != 0);
  if (result != KV_OK) return result;
  return SetParam(stage, "ProcessInputImageColorMosaic", CfaOf(r));
}

// White balance (25), in place: measures; the demosaicing applies.
[[nodiscard]] int32_t DecideWhiteBalance(ChainBuild* b, ImageProcessor* stage) {
  const uint32_t r = b->current->pixel_format;
  int32_t result = ConfigureInPlace(b, stage, true);
  if (result != KV_OK) return result;
  stage->pre_process_callback = AWB_ProcessorPreCallback;
  stage->pre_process_user_data = b->device;
  if (!Capable(stage, r, r)) return Skip(stage);
  const bool wanted =
      b->device->model.auto_wb.value != 0 || ModelValue(b->device, KV_GETTER_MANUAL_WB) != 0;
  return Enable(stage, wanted);
}

// Demosaicing (32): colour (or mono) images from colour-filter data; the
// stage that makes colour outputs complete.
[[nodiscard]] int32_t DecideDemosaic(ChainBuild* b, ImageProcessor* stage) {
  int32_t result = Skip(stage);
  if (result != KV_OK) return result;
  const uint32_t r = b->current->pixel_format;
  // Colour-filter samples wanted as a filterless (mono or colour) image:
  // unless this stage converts them (it may have no pair for them, e.g. for
  // 13- and 15-bit mono, or not take the filter at all), they would leave
  // the chain as the filter's data under the output's name. An output the
  // pixel-format table does not describe (the multi-channel raw outputs)
  // names no filterless image and takes the samples as they are.
  const bool filter_to_remove = ImageBuffer::IsCfaFormat(r) &&
                                ImageBuffer::IsKnownFormat(b->output) &&
                                !ImageBuffer::IsCfaFormat(b->output);
  if (!Supported(stage, r, nullptr)) {
    if (filter_to_remove) b->complete = false;
    return KV_OK;
  }
  result = SetInput(b, stage);
  if (result != KV_OK) return result;
  result = SetParam(stage, "ProcessOutputPixelFormat", static_cast<double>(b->output));
  if (result != KV_OK) return result;
  b->complete = true;
  Push(b, stage);
  if (!Capable(stage, r, b->output)) {
    if (filter_to_remove) b->complete = false;
    return KV_OK;
  }
  result = Run(stage);
  if (result != KV_OK) return result;
  result = AllocateOutput(stage);
  if (result != KV_OK) return result;
  return TakeOutput(b, stage, "DemosaicStage");
}

// Colour management (30), in place.
[[nodiscard]] int32_t DecideColourManagement(ChainBuild* b, ImageProcessor* stage) {
  const uint32_t r = b->current->pixel_format;
  int32_t result = ConfigureInPlace(b, stage, false);
  if (result != KV_OK) return result;
  if (!Capable(stage, r, r)) return Skip(stage);
  result = Enable(stage, (b->device->model.apply_cms.value & 1) != 0);
  if (result != KV_OK) return result;
  // A stage that refuses its input format would read the image as another:
  // the build fails, as for the other stages' settings.
  return SetParam(stage, "ProcessInputImageFormat", static_cast<double>(r));
}

struct StageRow {
  uint32_t type;
  bool worker_threads;  // proc_num_threads workers, or none
  int32_t (*decide)(ChainBuild* build, ImageProcessor* stage);
  // Image bytes per partition (ImageProcessor::partition_share_bytes): a
  // stage's workers are all started once, an image wakes only as many of
  // them as it has shares.
  uint64_t partition_share = kvFAPI_kMoveShareBytes;
};

constexpr uint64_t kCompute = kvFAPI_kComputeShareBytes;

constexpr StageRow kStages[] = {
    {kUnpackerType, true, DecideUnpacker},
    {kReconstructType, true, DecideReconstruct, kCompute},
    {kDetapType, false, DecideDetap},
    {kDataFinalType, true, DecideDataFinal},
    {kResizerType, true, DecideResizer, kCompute},
    {kFlipType, true, DecideFlip},
    {kBadPixelsType, false, DecideBadPixels},
    {kAutoExposureType, false, DecideAutoExposure},
    {kCropType, true, DecideCrop},
    {kFlatFieldType, true, DecideFlatField, kCompute},
    {kWhiteBalanceType, false, DecideWhiteBalance},
    {kDemosaicType, true, DecideDemosaic, kCompute},
    {kColourManagementType, true, DecideColourManagement, kCompute},
};
static_assert(sizeof(kStages) / sizeof(kStages[0]) == 13, "thirteen stages");

// The chain's stage of a type, created and added when it has none; a stage
// that fails half-way is freed, not added.
[[nodiscard]] int32_t StageOf(ImageProcessorsChain* chain, const StageRow& row, uint32_t threads,
                ImageProcessor** stage) {
  *stage = chain->GetProcessorByType(row.type);
  if (*stage != nullptr) return KV_OK;
  auto* created = new (std::nothrow) ImageProcessor();
  if (created == nullptr) return Check(KV_MEMORY_ALLOCATION);
  int32_t result = created->SetProcessorType(row.type);
  created->partition_share_bytes = row.partition_share;
  if (result == KVPR_OK) result = created->SetThreadsCount(row.worker_threads ? threads : 0);
  if (result == KVPR_OK) result = created->Initialize();
  if (result == KVPR_OK) result = chain->AddProcessor(created);
  if (result != KVPR_OK) {
    delete created;
    return Check(result);
  }
  *stage = created;
  return KV_OK;
}

// Format checks made while a stage is decided are probes: a refusal is
// logged at trace level only.
struct QuietFormatProbes {
  explicit QuietFormatProbes(ImageProcessor* stage) : stage(stage) {
    stage->report_format_errors = 0;
  }
  ~QuietFormatProbes() { stage->report_format_errors = 1; }
  ImageProcessor* stage;
};

// The last enabled stage with its own output buffer carries the
// direct-output flag; none when every enabled stage works in place.
ImageProcessor* MarkDirectOutput(ImageProcessorsChain* chain) {
  const uint32_t count = chain->GetProcessorsCount();
  for (uint32_t i = 0; i < count; ++i) {
    if (ImageProcessor* stage = chain->GetProcessorByIndex(i)) stage->is_last_stage = 0;
  }
  for (uint32_t i = count; i-- > 0;) {
    ImageProcessor* stage = chain->GetProcessorByIndex(i);
    if (stage != nullptr && stage->execution_enabled != 0 && stage->in_place == 0) {
      stage->is_last_stage = 1;
      return stage;
    }
  }
  return nullptr;
}

[[nodiscard]] bool SameRequest(const kvFAPI_ChainKey& a, const kvFAPI_ChainKey& b) {
  if (a.input_pixel_format != b.input_pixel_format ||
      a.image_data_format != b.image_data_format ||
      a.image_data_bit_depth != b.image_data_bit_depth) {
    return false;
  }
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

}  // namespace

int32_t CreateProcessorsChain(kvFAPI_Device* device, const kvFAPI_ChainKey& key, bool force) {
  KV_LOG(KV_DL_TRACE, "CreateProcessorsChain\n");
  if (device == nullptr) {
    return key.image_data_format == kTransportDataOut ? KV_OK : KV_NOT_IMPLEMENTED;
  }
  ImageProcessorsChain& chain = device->processors_chain_;
  if (!force && chain.GetProcessorsCount() != 0 && device->chain_format_valid_ != 0 &&
      SameRequest(key, device->chain_format_)) {
    return KV_OK;
  }
  const int32_t threads_value = device->model.proc_num_threads.value;
  const uint32_t threads = threads_value > 0 ? static_cast<uint32_t>(threads_value) : 0;
  if (device->chain_input_ == nullptr) {
    device->chain_input_ = &device->own_image_buffer_;
    // Stores into the record: they answer KVPR_OK always.
    (void)device->own_image_buffer_.SetDimensionsSimple(16, 16, 0);
  }
  (void)device->chain_input_->SetFormat(key.input_pixel_format);

  ChainBuild build{};
  build.device = device;
  build.key = &key;
  build.chain = &chain;
  build.current = device->chain_input_;
  if (ImageBuffer::GetPixelInfoFromFormat(key.input_pixel_format, &build.input_info) != KVPR_OK) {
    return InputRefused(key.input_pixel_format);
  }
  int32_t depth = 8;
  int32_t result = device->model.GetImageDataBitDepth(&depth);
  if (result != KV_OK) return Check(result);
  build.depth = static_cast<uint32_t>(depth);
  if (key.image_data_format > kLastOut) {
    KV_LOG(KV_DL_FATAL, kOutputNotSupported, key.image_data_format);
    return KV_PROC_OUTPUT_FORMAT_UNSUPPORTED;
  }
  if (key.image_data_format == kTransportDataOut) {
    KV_LOG(KV_DL_TRACE,
           "CreateProcessorsChain TransportData format selected - no processors needed\n");
    return KV_OK;
  }
  result = ChooseOutput(&build);
  if (result != KV_OK) return result;
  build.complete = build.conversion;

  // From here on the stages change: until this build completes they match
  // no earlier request.
  device->chain_format_valid_ = 0;
  for (const StageRow& row : kStages) {
    ImageProcessor* stage = nullptr;
    result = StageOf(&chain, row, threads, &stage);
    if (result != KV_OK) return result;
    QuietFormatProbes quiet(stage);
    result = row.decide(&build, stage);
    if (result != KV_OK) return result;
  }

  ImageProcessor* direct = MarkDirectOutput(&chain);
  chain.SetOutput(direct, build.current->pixel_format);
  if (!build.complete) {
    KV_LOG(KV_DL_ERROR,
           "CreateProcessorsChain ERROR: Image processing processors chain is not complete\n");
    return KV_CANT_PROCESS;
  }
  device->chain_format_ = key;
  device->chain_format_valid_ = 1;
  return KV_OK;
}

int32_t CreateProcessorsChainForSetter(kvFAPI_Device* device, const kvFAPI_ChainKey& key,
                                       bool force) {
  if (device == nullptr) return CreateProcessorsChain(device, key, force);
  // An image being processed or copied on another thread holds this lock.
  device->LockAcquisition();
  const int32_t result = CreateProcessorsChain(device, key, force);
  device->UnlockAcquisition();
  return result;
}

uint32_t kvFAPI_WorkersForImage(uint64_t image_bytes, int32_t threads, uint32_t cpus) {
  if (threads <= 0) return 0;
  const uint64_t shares = image_bytes / kvFAPI_kWorkerShareBytes;
  const uint64_t workers = std::min<uint64_t>({shares, static_cast<uint64_t>(threads),
                                               static_cast<uint64_t>(cpus),
                                               static_cast<uint64_t>(kMaxProcessorThreads)});
  return workers < 2 ? 0 : static_cast<uint32_t>(workers);
}

int32_t ReleaseAllProcessorsResources(kvFAPI_Device* device) {
  KV_LOG(KV_DL_TRACE, "ReleaseAllProcessorsResources\n");
  const int32_t result = device->processors_chain_.ResetProcessors();
  if (result != KVPR_OK) {
    KV_LOG(KV_DL_ERROR, kExpectedOk, "ReleaseAllProcessorsResources", kReleaseProcessorsLine);
    return result;
  }
  return KV_OK;
}

int32_t DestroyProcessorsChain(kvFAPI_Device* device) {
  KV_LOG(KV_DL_TRACE, "DestroyProcessorsChain\n");
  const int32_t result = device->processors_chain_.RemoveAllProcessors();
  if (result != KVPR_OK) {
    KV_LOG(KV_DL_ERROR, kExpectedOk, "DestroyProcessorsChain", kDestroyChainLine);
    return result;
  }
  return KV_OK;
}
