// Pixel and transport format model: the output settings of the kvAPI
// (imgdataformat, output bit depth and packing, sensor taps, bit depth and
// shutter, image data bit depth) and the camera's one transport pixel
// format, kept consistent in both directions.
#include <algorithm>
#include <cstdint>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"
#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_log.h"
#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "API/kvFAPI/camera_model/kvfapi_set_table.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessorsChain.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "platform/discard.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "kvApi/kv3SupportedParams.h"
#include "platform/kv_log.h"
#include "platform/discard.h"

namespace {

// Output formats of imgdataformat.
enum : int32_t {
  // The numbers are part of the interface: callers pass them as the output format, and they are
  // handed unchanged to the support check and the chain key.
  kImgMono8 = 0,
  kImgMono16 = 1,
  kImgRgb24 = 2,
  kImgRgb32 = 3,
  kImgRgbPlanar = 4,
  kImgRaw8 = 5,
  kImgRaw16 = 6,
  kImgTransportData = 7,
  kImgRgb48 = 8,
  kImgRgb64 = 9,
  kImgRgb16Planar = 10,
  kImgRaw8x2 = 11,
  kImgRaw8x4 = 12,
  kImgRaw16x2 = 13,
  kImgRaw16x4 = 14,
  kImgRaw32 = 15,
  kImgRaw32Float = 16,
  kImgRaw8x3 = 17,
  kImgRaw16x3 = 18,
  // Upper bound of IsOutputFormat. A format added after 18 is treated as unknown until this is
  // moved along with it.
  kImgLastFormat = kImgRaw16x3,
};

// Starting value of the format variables before GetFormatFromKvApiParams is asked to fill them in.
constexpr uint32_t kMono8 = 0x01080001;
// In this readout mode SetImageDataFormatF accepts kImgRaw16 and kImgMono16 and refuses the other
// outputs.
constexpr int32_t kTofReadoutModeAMinusB = 2;  // KV_TOF_READOUT_MODE_A_MINUS_B
constexpr int32_t kPackingGrouped = 0;         // KV_DATA_PACK_KV_GROUPING
constexpr int32_t kPackingPfnc = 1;            // KV_DATA_PACK_PFNC_LSB_PACKING
// ToF colour-filter types of the pixel-format table (A and B to B only) and
// the first of their kvAPI answers (KV_CFA_TOF_ANB).
constexpr uint32_t kCfaTableTofFirst = 16;
constexpr uint32_t kCfaTableTofLast = 20;
// Table types 16 to 20 are answered as 9 to 13 by GetSensorColorFilterArray_Handler, so the length
// of the range matters as much as its start.
constexpr uint32_t kCfaKvApiTofFirst = 9;

constexpr const char kImgDataFormatName[] = "imgdataformat";
constexpr const char kImageDataBitDepthName[] = "image_data_bit_depth";

// Source lines of the failed-check messages: SetTransportPixelFormat quotes
// its accessor's line; the other handlers of this model quote none.
constexpr int kSetTransportPixelFormatLine = 13071;
// Passed by Fail for handlers that report no line of their own.
constexpr int kFormatHandlerLine = 0;

// The result is handed to GetFormatFromKvApiParams as its last argument wherever a transport
// format is chosen.
[[nodiscard]] bool IsRaw32(int32_t format) { return format == kImgRaw32 || format == kImgRaw32Float; }

[[nodiscard]] bool IsOutputFormat(int32_t format) { return format >= 0 && format <= kImgLastFormat; }

// Decides between the sensor's least and greatest depth. The RGB outputs with 8-bit channels are
// left out on purpose of the switch below: they take the greatest depth like the 16-bit ones.
[[nodiscard]] bool IsEightBitOutput(int32_t format) {
  return format == kImgMono8 || format == kImgRaw8 || format == kImgRaw8x2 ||
         format == kImgRaw8x4 || format == kImgRaw8x3;
}

// Outputs the host demosaics, always or (mono outputs) from a colour sensor.
[[nodiscard]] bool IsColourOutput(int32_t format) {
  // The mono outputs are missing here because they depend on the sensor; SetImageDataFormatF adds
  // them when the camera reports colour.
  return format == kImgRgb24 || format == kImgRgb32 || format == kImgRgbPlanar ||
         format == kImgRgb48 || format == kImgRgb64 || format == kImgRgb16Planar;
}

// Depths for which a transport format is looked up; SetImageDataFormatF replaces another depth,
// such as 9, by 12.
[[nodiscard]] bool IsTransportDepth(int32_t depth) {
  return depth == 8 || depth == 10 || depth == 12 || depth == 14 || depth == 16;
}

[[nodiscard]] int32_t Fail(int32_t code, const char* handler) {
  return KvModelFail(code, handler, kFormatHandlerLine);
}

// The device of the model; null for a model without one.
kvFAPI_Device* DeviceOf(KvApiToGentlParamModel* model) {
  // Points into the context and passes no ownership. Callers have to expect null.
  return model->top_context != nullptr ? &model->top_context->device : nullptr;
}

// A register the sensor-depth and shutter setters write before taking the
// transport format back from the camera.
struct SensorSetting {
  // The register to write, the record to update once everything has succeeded, and the name used
  // in failure messages.
  uint32_t feature;
  KvParamRecord<int32_t> KvApiToGentlParamModel::*record;
  const char* handler;
};

constexpr SensorSetting kSensorBitDepthSetting = {
    FGenTL_FID_SensorBitDepth, &KvApiToGentlParamModel::sensor_bit_depth, "SetSensorDataBitDepth"};
constexpr SensorSetting kShutterTypeSetting = {
    FGenTL_FID_SensorShutterMode, &KvApiToGentlParamModel::shutter_type, "SetShutterType_Handler"};

// Shared path of the sensor depth and shutter setters. After the register write the camera's own
// transport format is read back and run through the model, so output depth, taps and packing may
// change as a side effect.
[[nodiscard]] int32_t ApplySensorSetting(KvApiToGentlParamModel* model, const SensorSetting& setting,
                           int32_t value) {
  // Offline there is no camera to ask, so the steps below run again with the cached format.
  uint32_t format = model->transport_pixel_format.value;
  if (model->online != 0) {
    int32_t result = model->gentl_.SetReg(setting.feature, value);
    if (result != KV_OK) return Fail(result, setting.handler);
    // The camera may have changed its transport format.
    result = model->GetTransportPixelFormat(&format);
    if (result != KV_OK) return Fail(result, setting.handler);
  }
  // Besides the register this brings the derived records and the chain's input up to date with the
  // format the camera reported.
  int32_t result = model->SetTransportPixelFormat(format);
  if (result != KV_OK) return Fail(result, setting.handler);
  result = model->UpdateKvApiParamByPixelFormat(format);
  if (result != KV_OK) return Fail(result, setting.handler);
  result = model->UpdateKvApiParamByPixelFormatSettable();
  if (result != KV_OK) return Fail(result, setting.handler);
  (model->*setting.record).value = value;
  return KV_OK;
}

// Whether the camera has a sensor bit depth: a read of it succeeds.
[[nodiscard]] bool HasSensorBitDepth(KvApiToGentlParamModel* model) {
  // The depth itself is dropped. A read that fails for whatever reason counts as no sensor depth,
  // and the format change then skips the sensor step.
  uint32_t depth = 0;
  return model->gentl_.GetReg(FGenTL_FID_SensorBitDepth, &depth) == KV_OK;
}

// A colour output from a smaller image than the demosaicing stage takes:
// the offsets go to 0 and the size to the camera's maximum.
[[nodiscard]] int32_t FitImageToDemosaic(KvApiToGentlParamModel* model) {
  constexpr const char* kHandler = "SetImageDataFormatF";
  if (model->online == 0) return KV_OK;
  uint32_t minimum_width = 0;
  uint32_t minimum_height = 0;
  {
    // The inner block limits the chain hold to copying the two minimums. The stage pointer is not
    // used after it, and the register accesses below run without the hold.
    KvChainHold chain(model);
    const ImageProcessor* demosaic = model->FindProcessor(KVP_PROC_TYPE_Demosaic);
    // Without a demosaicing stage there is no minimum to meet, so the image size stays.
    if (demosaic == nullptr) return KV_OK;
    minimum_width = demosaic->minimum_width;
    minimum_height = demosaic->minimum_height;
  }
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t result = model->gentl_.GetReg(FGenTL_FID_Width, &width);
  if (result != KV_OK) return Fail(result, kHandler);
  result = model->gentl_.GetReg(FGenTL_FID_Height, &height);
  if (result != KV_OK) return Fail(result, kHandler);
  // One dimension that is too small resets both axes: with minimums of 16 by 16, an image of 640
  // by 8 goes to full width as well as full height.
  if (width >= minimum_width && height >= minimum_height) return KV_OK;

  struct Axis {
    uint32_t offset;
    uint32_t size;
    uint32_t size_maximum;
  };
  constexpr Axis kAxes[] = {{FGenTL_FID_OffsetX, FGenTL_FID_Width, FGenTL_FID_Width_Max},
                            {FGenTL_FID_OffsetY, FGenTL_FID_Height, FGenTL_FID_Height_Max}};
  for (const Axis& axis : kAxes) {
    // The offset is cleared before the maximum is read and written, because a full-size image does
    // not fit behind an offset. A camera whose maximum depends on the offset then also reports the
    // full one.
    result = model->gentl_.SetReg(axis.offset, static_cast<uint32_t>(0));
    if (result != KV_OK) return Fail(result, kHandler);
    uint32_t maximum = 0;
    result = model->gentl_.GetReg(axis.size_maximum, &maximum);
    if (result != KV_OK) return Fail(result, kHandler);
    result = model->gentl_.SetReg(axis.size, maximum);
    if (result != KV_OK) return Fail(result, kHandler);
  }
  return KV_OK;
}

// With the link throughput limit on, the bandwidth limit is applied again
// for the new format: the sensor's clocks and line length follow it. Its
// failure is the format change's answer (and the change's undo runs): a
// camera that did not take the limit may hold the sensor's timing half
// rewritten for the new format.
[[nodiscard]] int32_t ReapplyBandwidthLimit(KvApiToGentlParamModel* model) {
  // The limit lives in the camera, so offline there is nothing to apply.
  if (model->online == 0) return KV_OK;
  // A camera without the limit (its mode unreadable) or with it off has
  // nothing to apply again.
  uint32_t mode = 0;
  if (model->gentl_.GetReg(FGenTL_FID_DeviceLinkThroughputLimitMode, &mode) != KV_OK ||
      mode == 0) {
    return KV_OK;
  }
  int32_t limit = 0;
  uint64_t size = sizeof(limit);
  // A limit that cannot be read has nothing to apply either.
  if (KvModelGetters().getters[KV_GETTER_LIMIT_BANDWIDTH](model, &limit, &size) != KV_OK) {
    return KV_OK;
  }
  // Writes back the limit just read, as integer and as float, so the setter recalculates for the
  // new format without changing the limit itself.
  return KvModelSetters().setters[KV_SETTER_LIMIT_BANDWIDTH](model, limit, static_cast<float>(limit));
}

// An output format change alters the output, sensor and image data depths,
// the packing and the transport format, in the model and in the camera,
// before its last steps. Unless the change completes, everything it altered
// goes back, so that a later set starts from the settings really in force.
class FormatChangeUndo {
 public:
  // Takes its copies at construction, so it has to be created before the first change. The records
  // are copied whole, with their ranges, because the format change rewrites minimums and maximums
  // too.
  explicit FormatChangeUndo(KvApiToGentlParamModel* model)
      : model_(model),
        output_bit_depth_(model->output_bit_depth),
        output_bit_packing_(model->output_bit_packing),
        output_bit_packing_type_(model->output_bit_packing_type),
        sensor_taps_(model->sensor_taps),
        sensor_bit_depth_(model->sensor_bit_depth),
        image_data_bit_depth_(model->image_data_bit_depth),
        transport_pixel_format_(model->transport_pixel_format) {
    if (model->online == 0) return;
    // Depth and format are remembered independently: a camera without a readable sensor depth can
    // still get its transport format back.
    have_camera_depth_ = model->gentl_.GetReg(FGenTL_FID_SensorBitDepth, &camera_depth_) == KV_OK;
    have_camera_format_ =
        model->gentl_.GetReg(FGenTL_FID_PixelFormat, &camera_format_) == KV_OK;
  }
  // A copy would have its own destructor and could roll back a change that the original had marked
  // as complete.
  FormatChangeUndo(const FormatChangeUndo&) = delete;
  FormatChangeUndo& operator=(const FormatChangeUndo&) = delete;
  ~FormatChangeUndo() {
    // Running from the destructor covers each early return of the format change, so those returns
    // need no cleanup of their own.
    if (!done_) Restore();
  }
  // To be called after the last step that can fail; from then on the destructor leaves the new
  // settings alone.
  void Done() { done_ = true; }

 private:
  // Puts the camera back first, then the chain's input, then the records, and last the bandwidth
  // limit, which has to be worked out for the restored format.
  void Restore() {
    KvApiToGentlParamModel* model = model_;
    // Set just when the format register was really rewritten, so the bandwidth limit is not
    // applied again for a format that had not changed.
    bool format_restored = false;
    if (model->online != 0) {
      // The sensor depth first: the camera may change its format with it.
      uint32_t now = 0;
      // The conditions run in order: the write is tried if the depth was remembered, can be read
      // now and differs. The message below therefore means that the write itself failed.
      if (have_camera_depth_ &&
          model->gentl_.GetReg(FGenTL_FID_SensorBitDepth, &now) == KV_OK &&
          now != camera_depth_ &&
          model->gentl_.SetReg(FGenTL_FID_SensorBitDepth, camera_depth_) != KV_OK) {
        KV_LOG(KV_DL_ERROR,
               "SetImageDataFormatF Error: the sensor bit depth %u could not be put back\n",
               camera_depth_);
      }
      // Read after the depth was put back, since that write may have moved the format, either back
      // to the remembered one or away from it.
      if (have_camera_format_ && model->gentl_.GetReg(FGenTL_FID_PixelFormat, &now) == KV_OK &&
          now != camera_format_) {
        if (model->gentl_.SetReg(FGenTL_FID_PixelFormat, camera_format_) == KV_OK) {
          format_restored = true;
        } else {
          // Logged and not returned: the caller already gets the code of the failure that started
          // the rollback.
          KV_LOG(KV_DL_ERROR,
                 "SetImageDataFormatF Error: the transport pixel format 0x%x could not be put "
                 "back\n",
                 camera_format_);
        }
      }
    }
    // This comparison needs the changed record, so it has to stay ahead of the assignments below,
    // which overwrite it with the remembered format.
    if (model->processors_chain != nullptr &&
        model->transport_pixel_format.value != transport_pixel_format_.value) {
      // A rollback after a failure whose code is answered; the chain's
      // stages log what they refuse.
      (void)model->processors_chain->SetProcessorsParam(
          "ProcessInputImageFormat", static_cast<double>(transport_pixel_format_.value));
    }
    // imgdataformat is not among the restored records because the format change assigns it
    // directly before Done, when no step is left that could fail.
    model->output_bit_depth = output_bit_depth_;
    model->output_bit_packing = output_bit_packing_;
    model->output_bit_packing_type = output_bit_packing_type_;
    model->sensor_taps = sensor_taps_;
    model->sensor_bit_depth = sensor_bit_depth_;
    model->image_data_bit_depth = image_data_bit_depth_;
    model->transport_pixel_format = transport_pixel_format_;
    // Part of the rollback after a failure whose code is answered.
    if (format_restored) kv_discard(ReapplyBandwidthLimit(model));
  }

  // Borrowed pointer; the model has to outlive this object, which holds as long as it is a local
  // of the model's own method.
  KvApiToGentlParamModel* model_;
  const KvParamRecord<int32_t> output_bit_depth_;
  const KvParamRecord<int32_t> output_bit_packing_;
  const KvParamRecord<int32_t> output_bit_packing_type_;
  const KvParamRecord<int32_t> sensor_taps_;
  const KvParamRecord<int32_t> sensor_bit_depth_;
  const KvParamRecord<int32_t> image_data_bit_depth_;
  // The type is taken from the field itself, as this record holds an unsigned format while the
  // others hold int32_t.
  const decltype(KvApiToGentlParamModel::transport_pixel_format) transport_pixel_format_;
  // The camera values mean something just when the matching have_ flag is set; otherwise they keep
  // their initial 0 and are not written back.
  uint32_t camera_depth_ = 0;
  uint32_t camera_format_ = 0;
  bool have_camera_depth_ = false;
  bool have_camera_format_ = false;
  bool done_ = false;
};

// The key takes the image data depth from the model's record, so callers that change the output
// format have to update that record's range before calling this.
[[nodiscard]] int32_t RebuildChain(KvApiToGentlParamModel* model, uint32_t transport_format,
                     int32_t output_format) {
  const kvFAPI_ChainKey key = {transport_format,
                               static_cast<uint32_t>(output_format),
                               static_cast<uint32_t>(model->image_data_bit_depth.value),
                               0, 0, 0, 0};
  return CreateProcessorsChainForSetter(DeviceOf(model), key, false);
}

}  // namespace

// ---- transport format ----

int32_t KvApiToGentlParamModel::UpdateKvApiParamByPixelFormat(uint32_t format) {
  // The reverse direction of GetFormatFromKvApiParams: one transport format is split into depth,
  // taps and packing. A failed lookup returns its code before a record is touched.
  pixel_format_info_t info{};
  const int32_t result = ImageBuffer::GetPixelInfoFromFormat(format, &info);
  if (result != KVPR_OK) return result;
  output_bit_depth.value = info.data_bits;
  sensor_taps.value = info.taps;
  output_bit_packing.value = info.packed;
  // An unpacked format says nothing about the packing type, so the previous type stays for the
  // next packed format. IsSettable_DeviceOutputDataBitDepth has to allow for this when it restores
  // a format.
  if (info.packed != 0) output_bit_packing_type.value = info.lsb_packing;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::SetTransportPixelFormat_Handler(uint32_t format) {
  // Checked before the register and the records, so a refusal during acquisition changes nothing
  // here.
  if (acquisition_running != 0) {
    KV_LOG(KV_DL_ERROR,
           "KvApiToGentlParamModel::SetTransportPixelFormat_Handler - error: kvFAPI "
           "acquisition is running\n");
    return KV_ACQUISITION_ALREADY_UP;
  }
  // Offline the format is taken into the model alone, and the records still follow it.
  if (online != 0) {
    const int32_t result = gentl_.SetReg(FGenTL_FID_PixelFormat, format);
    if (result != KV_OK) return Fail(result, "SetTransportPixelFormat_Handler");
  }
  // The records are derived after the camera has accepted the format, so a refused write leaves
  // them describing the old one.
  const int32_t result = UpdateKvApiParamByPixelFormat(format);
  if (result != KV_OK) return Fail(result, "SetTransportPixelFormat_Handler");
  transport_pixel_format.value = format;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::SetTransportPixelFormat(uint32_t format) {
  // The handler does the checks, the register write and the records; this wrapper adds the notice
  // to the processing chain.
  const int32_t result = SetTransportPixelFormat_Handler(format);
  if (result != KV_OK) {
    return KvModelHeaderFail(result, "SetTransportPixelFormat", kSetTransportPixelFormatLine);
  }
  // The chain answers for itself; its stages learn their new input. The
  // camera already has the format, and the chain's rebuild for it sets every
  // stage's input again.
  if (processors_chain != nullptr) {
    (void)processors_chain->SetProcessorsParam("ProcessInputImageFormat",
                                               static_cast<double>(format));
  }
  transport_pixel_format.value = format;
  return KV_OK;
}

// ---- imgdataformat ----

int32_t KvApiToGentlParamModel::SetImageDataFormat(int32_t value) {
  // Without force, setting the current format again keeps the chosen depths and packing, but the
  // transport format is still worked out and written and the chain rebuilt.
  return SetImageDataFormatF(value, false);
}

int32_t KvApiToGentlParamModel::SetImageDataFormatF(int32_t value, bool force) {
  constexpr const char* kHandler = "SetImageDataFormatF";
  // With processing alone there is no camera format to choose: the transport format comes from the
  // device's image context, and just the chain has to be rebuilt.
  if (processing_only != 0) {
    // The range is updated before the steps that can fail, since the chain key needs the new
    // depth. Each failure below puts this copy back.
    const KvParamRecord<int32_t> previous_range = image_data_bit_depth;
    // It only rewrites the range record and answers KV_OK always.
    (void)UpdateImageDataBitDepthRange(value);
    kvFAPI_Device* device = DeviceOf(this);
    if (device == nullptr) {
      KV_LOG(KV_DL_ERROR,
             "kvAPI error: variable:dev is null  in:../API/kvFAPI/camera_model/"
             "KvApiToGentlParamModel %s/Line:%d\n",
             kHandler, kFormatHandlerLine);
      image_data_bit_depth = previous_range;
      return KV_INVALID_ARG;
    }
    uint32_t transport_format = 0;
    if (!device->SetImageContextOutputFormat(static_cast<uint32_t>(value),
                                              &transport_format)) {
      KV_LOG(KV_DL_ERROR,
             "kvAPI error: variable:img is null  in:../API/kvFAPI/camera_model/"
             "KvApiToGentlParamModel %s/Line:%d\n",
             kHandler, kFormatHandlerLine);
      image_data_bit_depth = previous_range;
      return KV_INVALID_ARG;
    }
    // Uses the image data depth updated above. imgdataformat follows after success, so a failed
    // rebuild leaves the old output format in force.
    const int32_t result = RebuildChain(this, transport_format, value);
    if (result != KV_OK) {
      image_data_bit_depth = previous_range;
      return Fail(result, kHandler);
    }
    imgdataformat.value = value;
    return KV_OK;
  }

  // The support and readout mode checks come before the undo object exists, because up to there
  // nothing has been altered.
  int32_t result = kv3API_IsParamSupported(static_cast<uint32_t>(device_model_id.value),
                                           kImgDataFormatName, value);
  if (result != KV_OK) return Fail(result, kHandler);
  if (tof_readout_mode.value == kTofReadoutModeAMinusB && value != kImgRaw16 &&
      value != kImgMono16) {
    KV_LOG(KV_DL_ERROR,
           "SetImageDataFormatF Error: incorrect image_data_format for "
           "KV_TOF_READOUT_MODE_A_MINUS_B tof readout mode\n");
    return KV_WRONG_PARAM_VALUE;
  }
  // Stays 0 offline, so a mono output is then treated as coming from a monochrome sensor.
  int32_t colour = 0;
  if (online != 0) {
    result = GetSensorColor_Handler(&colour);
    if (result != KV_OK) return Fail(result, kHandler);
  }

  // From here on, a return without Done restores the settings, so new steps that alter them belong
  // below this line.
  FormatChangeUndo undo(this);
  if (value != imgdataformat.value || force) {
    // Kept because the next line raises the depth to its maximum, while transport data needs the
    // depth that was in force.
    const int32_t previous_depth = output_bit_depth.value;
    // The branches for known formats replace this again; the maximum remains as the choice for a
    // value outside the known formats.
    output_bit_depth.value = output_bit_depth.maximum;
    if (value == kImgTransportData) {
      // The camera's data as they come: nothing to choose, nothing to build.
      output_bit_depth.value = previous_depth;
      // The image data depth is pinned to the camera's depth, with minimum and maximum equal.
      // Neither the camera's format nor the chain is touched.
      imgdataformat.value = kImgTransportData;
      image_data_bit_depth.value = previous_depth;
      image_data_bit_depth.minimum = previous_depth;
      image_data_bit_depth.maximum = previous_depth;
      undo.Done();
      return KV_OK;
    }
    if (IsEightBitOutput(value)) {
      // The sensor digitises at its least depth for an 8-bit output.
      if (HasSensorBitDepth(this)) {
        // The camera's limit is read afresh and stored in the record; offline the recorded minimum
        // is used as it stands.
        if (online != 0) {
          uint32_t minimum = 0;
          result = GetSensorDataBitDepth_Min(&minimum);
          if (result != KV_OK) return Fail(result, kHandler);
          sensor_bit_depth.minimum = static_cast<int32_t>(minimum);
        }
        // This call also rewrites the output depth, packing and taps from the camera's format, so
        // the output depth and packing have to be chosen after it.
        result = SetSensorDataBitDepth(sensor_bit_depth.minimum);
        if (result != KV_OK) return Fail(result, kHandler);
      }
      output_bit_depth.value = output_bit_depth.minimum;
      // A least depth of 8 needs no packing. If the least depth is 10, for example, the highest
      // packing setting is requested instead.
      output_bit_packing.value = output_bit_depth.minimum <= 8 ? 0 : output_bit_packing.maximum;
    } else if (IsOutputFormat(value)) {
      // Deeper outputs: the sensor at its greatest depth.
      if (HasSensorBitDepth(this)) {
        if (online != 0) {
          uint32_t maximum = 0;
          result = GetSensorDataBitDepth_Max(&maximum);
          if (result != KV_OK) return Fail(result, kHandler);
          sensor_bit_depth.maximum = static_cast<int32_t>(maximum);
        }
        // As in the 8-bit branch, this overwrites the output records, and the two assignments
        // below then make the final choice.
        result = SetSensorDataBitDepth(sensor_bit_depth.maximum);
        if (result != KV_OK) return Fail(result, kHandler);
      }
      // Follows the sensor depth just set, but not below the output minimum: sensor 12 with
      // minimum 8 gives 12, sensor 8 with minimum 10 gives 10.
      output_bit_depth.value = std::max(output_bit_depth.minimum, sensor_bit_depth.value);
      // Samples of 16 bits fill whole bytes, so packing would save nothing; for lower depths it is
      // requested first.
      output_bit_packing.value = output_bit_depth.value == 16 ? 0 : output_bit_packing.maximum;
    }

    if (IsColourOutput(value) || ((value == kImgMono8 || value == kImgMono16) && colour != 0)) {
      result = FitImageToDemosaic(this);
      // Returned without Fail, as FitImageToDemosaic has already reported the failure under this
      // handler's name.
      if (result != KV_OK) return result;
    }
    if (!IsTransportDepth(output_bit_depth.value)) output_bit_depth.value = 12;
  }

  uint32_t format = kMono8;
  // First try with the packing chosen above; the fallback below is taken just for KV_NOT_SUPPORTED
  // with packing requested.
  result = GetFormatFromKvApiParams(&format, sensor_taps.value, output_bit_depth.value,
                                    output_bit_packing.value, output_bit_packing_type.value,
                                    shutter_type.value, IsRaw32(value));
  if (result == KV_NOT_SUPPORTED && output_bit_packing.value != 0) {
    // No packed format of that depth: the unpacked one.
    output_bit_packing.value = 0;
    result = GetFormatFromKvApiParams(&format, sensor_taps.value, output_bit_depth.value, 0,
                                      output_bit_packing_type.value, shutter_type.value,
                                      IsRaw32(value));
    if (result != KV_OK) return Fail(result, kHandler);
  } else if (result == KV_NOT_SUPPORTED) {
    // The request was already unpacked, so there is no simpler format left to try.
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: Format is not supported. GetFormatFromKvApiParams Expected KV_OK "
           "in:../API/kvFAPI/camera_model/KvApiToGentlParamModel %s/Line:%d\n",
           kHandler, kFormatHandlerLine);
    return result;
  } else if (result != KV_OK) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: Error on GetFormatFromKvApiParams Expected KV_OK "
           "in:../API/kvFAPI/camera_model/KvApiToGentlParamModel %s/Line:%d\n",
           kHandler, kFormatHandlerLine);
    return result;
  }

  // The order of the last steps matters: this call derives the output depth from the format, the
  // range update reads that depth, and the chain is built from the resulting image data depth.
  result = SetTransportPixelFormat(format);
  if (result != KV_OK) return Fail(result, kHandler);
  // It only rewrites the range record and answers KV_OK always.
  (void)UpdateImageDataBitDepthRange(value);
  result = ReapplyBandwidthLimit(this);
  if (result != KV_OK) return Fail(result, kHandler);
  result = RebuildChain(this, format, value);
  if (result != KV_OK) return Fail(result, kHandler);
  // Cached last, so that after a failure a repeated request for the same format still counts as a
  // change and chooses the depths again.
  imgdataformat.value = value;
  undo.Done();
  return KV_OK;
}

// ---- image data bit depth ----

int32_t KvApiToGentlParamModel::UpdateImageDataBitDepthRange(int32_t output_format) {
  KvParamRecord<int32_t>& record = image_data_bit_depth;
  // Read from the record, so the transport format has to be applied first for a default that
  // matches the camera's depth.
  const int32_t output_depth = output_bit_depth.value;
  switch (output_format) {
    case kImgMono16:
    case kImgRaw16:
    case kImgRaw16x2:
    case kImgRaw16x4:
    case kImgRaw16x3:
      record.minimum = 9;
      record.maximum = 16;
      // A depth already inside the range is kept, for example 14. Coming from 8, it becomes 12 for
      // an output depth of 12, and 9 for an output depth of 8.
      if (record.value < 9 || record.value > 16) {
        record.value = output_depth < 10 ? 9 : output_depth;
      }
      break;
    case kImgRaw32:
    case kImgRaw32Float:
      record.minimum = 24;
      record.maximum = 32;
      // Works the same way for 32-bit outputs: a previous depth of 16 with an output depth of 12
      // becomes 24.
      if (record.value < 24 || record.value > 32) {
        record.value = output_depth < 25 ? 24 : output_depth;
      }
      break;
    case kImgRgb48:
    case kImgRgb64:
    case kImgRgb16Planar:
      // These outputs have one possible depth, so minimum, maximum and value are set together.
      record.minimum = record.maximum = record.value = 16;
      break;
    case kImgTransportData:
      record.minimum = record.maximum = record.value = output_depth;
      break;
    default:
      // The remaining known formats are fixed at 8 bits; an unknown format leaves the record as it
      // was.
      if (IsOutputFormat(output_format)) record.minimum = record.maximum = record.value = 8;
      break;
  }
  return KV_OK;
}

int32_t KvApiToGentlParamModel::IsSettable_ImageDataBitDepth(int32_t depth) {
  // The switch checks what the output format permits in itself. Upper limits are left to
  // SetImageDataBitDepth, which compares the depth with the record's range.
  bool allowed = true;
  switch (imgdataformat.value) {
    case kImgMono16:
    case kImgRaw16:
      allowed = depth > 8;
      break;
    case kImgRgb48:
    case kImgRgb64:
    case kImgRgb16Planar:
      allowed = depth == 16;
      break;
    case kImgRaw16x2:
    case kImgRaw16x4:
    case kImgRaw16x3:
      // The multi-channel 16-bit outputs take even depths: 10, 12, 14 and 16 pass, while 9 is
      // refused here although the record's range starts at 9.
      allowed = depth % 2 == 0 && depth > 8;
      break;
    case kImgRaw32:
    case kImgRaw32Float:
      // Wider than the record's range, which starts at 24: a depth of 20 passes here and is
      // refused by the range check of the setter.
      allowed = depth > 16;
      break;
    case kImgMono8:
    case kImgRgb24:
    case kImgRgb32:
    case kImgRgbPlanar:
    case kImgRaw8:
    case kImgRaw8x2:
    case kImgRaw8x4:
    case kImgRaw8x3:
      allowed = depth == 8;
      break;
    default:  // transport data and unknown formats take any depth
      break;
  }
  if (!allowed) return KV_PARAM_NOT_SETTABLE;
  // Offline the format's own rule is the whole answer; online the camera model's supported values
  // decide as well.
  if (online == 0) return KV_OK;
  return kv3API_IsParamSupported(static_cast<uint32_t>(device_model_id.value),
                                 kImageDataBitDepthName, depth);
}

int32_t KvApiToGentlParamModel::SetImageDataBitDepth(int32_t depth) {
  // The caller gets one code for each kind of refusal; the distinction made by the query is
  // dropped here.
  if (IsSettable_ImageDataBitDepth(depth) != KV_OK) return KV_INVALID_ARG;
  if (depth < image_data_bit_depth.minimum || depth > image_data_bit_depth.maximum) {
    KV_LOG(KV_DL_ERROR,
           "kvSetParam Error: parameter image_data_bit_depth value %d is out of range (%d:%d)\n",
           depth, image_data_bit_depth.minimum, image_data_bit_depth.maximum);
    return KV_INVALID_ARG;
  }
  // The chain takes the new depth at its next build.
  image_data_bit_depth.value = depth;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetImageDataBitDepth(int32_t* output) {
  *output = image_data_bit_depth.value;
  return KV_OK;
}

// ---- output bit depth ----

int32_t KvApiToGentlParamModel::IsSettable_DeviceOutputDataBitDepth_Helper(int32_t depth,
                                                                          uint32_t* output,
                                                                          bool keep_packing) {
  // Finds a transport format for the depth and applies it at once, to the camera too when online.
  // A caller that just wants to ask has to put the old format back itself.
  constexpr const char* kHandler = "IsSettable_DeviceOutputDataBitDepth_Helper";
  if (depth < output_bit_depth.minimum || depth > output_bit_depth.maximum) {
    KV_LOG(KV_DL_ERROR,
           "SetDeviceOutputDataBitDepth Error: parameter output_bit_depth value %d is out of "
           "range (%d:%d)\n",
           depth, output_bit_depth.minimum, output_bit_depth.maximum);
    return KV_INVALID_ARG;
  }
  // With processing alone no format is chosen; the answer is the present one, taken from the
  // camera when online and from the record otherwise.
  if (processing_only != 0) {
    *output = transport_pixel_format.value;
    if (online != 0) return GetTransportPixelFormat(output);
    return KV_OK;
  }

  // The current packing first, then unpacked, grouped and PFNC-packed.
  struct Attempt {
    // Marks the attempt that uses the packing already in the records, for which there is nothing
    // to store afterwards.
    bool current;
    int32_t packed;
    int32_t type;
  };
  const Attempt attempts[] = {
      {true, output_bit_packing.value, output_bit_packing_type.value},
      {false, 0, output_bit_packing_type.value},
      {false, 1, kPackingGrouped},
      {false, 1, kPackingPfnc},
  };
  int32_t result = KV_OK;
  // The first combination that has a format wins. If the current packing has none at the wanted
  // depth, the unpacked format is tried before the two packed ones.
  for (const Attempt& attempt : attempts) {
    uint32_t format = kMono8;
    result = GetFormatFromKvApiParams(&format, sensor_taps.value, depth, attempt.packed,
                                      attempt.type, shutter_type.value,
                                      IsRaw32(imgdataformat.value));
    // The code is kept, so if all four attempts fail the last one's code is what the caller gets.
    if (result != KV_OK) continue;
    const int32_t written = SetTransportPixelFormat(format);
    // A format that exists but is not accepted ends the search; the remaining packings are not
    // tried.
    if (written != KV_OK) return Fail(written, kHandler);
    // Stores the packing of the alternative that was used. A query passes keep_packing and skips
    // this, as it restores the old format afterwards.
    if (!attempt.current && !keep_packing) {
      output_bit_packing.value = attempt.packed;
      if (attempt.packed != 0) output_bit_packing_type.value = attempt.type;
    }
    *output = format;
    return KV_OK;
  }
  return Fail(result, kHandler);
}

int32_t KvApiToGentlParamModel::SetDeviceOutputDataBitDepth(int32_t depth) {
  constexpr const char* kHandler = "SetDeviceOutputDataBitDepth";
  uint32_t format = kMono8;
  // On success the camera already has the returned format, and the chain below is rebuilt for
  // exactly that one.
  int32_t result = IsSettable_DeviceOutputDataBitDepth_Helper(depth, &format, false);
  if (result != KV_OK) return Fail(result, kHandler);
  output_bit_depth.value = depth;
  result = RebuildChain(this, format, imgdataformat.value);
  if (result != KV_OK) return Fail(result, kHandler);
  return KV_OK;
}

int32_t KvApiToGentlParamModel::IsSettable_DeviceOutputDataBitDepth(int32_t depth) {
  uint32_t remembered = transport_pixel_format.value;
  // Online the format to put back is read from the camera instead of taken from the record.
  // Nothing has been altered yet if this read fails.
  if (online != 0) {
    const int32_t result = GetTransportPixelFormat(&remembered);
    if (result != KV_OK) return result;
  }
  // The packing type is taken from a format only when that format is
  // packed: putting back an unpacked format would leave the probed one's.
  const int32_t remembered_packing_type = output_bit_packing_type.value;
  uint32_t format = kMono8;
  // This is a real probe: the helper writes the candidate format to the camera and the records,
  // which is why the restore below runs on success and on failure alike.
  const int32_t result = IsSettable_DeviceOutputDataBitDepth_Helper(depth, &format, true);
  // The query leaves the camera and the model as it found them, whatever it
  // answers.
  const int32_t restored = SetTransportPixelFormat(remembered);
  if (restored == KV_OK) output_bit_packing_type.value = remembered_packing_type;
  // A failed probe decides the answer first; for a depth that can be set, the outcome of the
  // restore is returned, so KV_OK means both worked.
  if (result != KV_OK) return KV_PARAM_NOT_SETTABLE;
  return restored;
}

int32_t KvApiToGentlParamModel::GetDeviceOutputDataBitDepth(int32_t* output) {
  // The answer comes from the bits per pixel of the transport format, not from the
  // output_bit_depth record.
  uint32_t format = transport_pixel_format.value;
  if (online != 0) {
    const int32_t result = GetTransportPixelFormat(&format);
    if (result != KV_OK) return result;
  }
  *output = static_cast<int32_t>(ImageBuffer::GetBitsPerPixel(format));
  return KV_OK;
}

// ---- packing ----

int32_t KvApiToGentlParamModel::SetDeviceOutputDataPacking_Handler(int32_t packed) {
  constexpr const char* kHandler = "SetDeviceOutputDataPacking_Handler";
  // Compared as unsigned, so a negative argument is refused as too large: -1 becomes 4294967295.
  const uint32_t unsigned_packed = static_cast<uint32_t>(packed);
  if (unsigned_packed < static_cast<uint32_t>(output_bit_packing.minimum) ||
      unsigned_packed > static_cast<uint32_t>(output_bit_packing.maximum)) {
    KV_LOG(KV_DL_ERROR,
           "kvSetParam Error: parameter output_bit_packing value %d is out of range (%d:%d)\n",
           packed, output_bit_packing.minimum, output_bit_packing.maximum);
    return KV_INVALID_ARG;
  }
  // With processing alone there is no transport format to choose, and the request is just
  // recorded.
  if (processing_only == 0) {
    uint32_t format = kMono8;
    // Looks up the format with the new packing and all other settings unchanged. If there is none,
    // the setter fails before the camera or the records are touched.
    int32_t result = GetFormatFromKvApiParams(&format, sensor_taps.value, output_bit_depth.value,
                                              packed, output_bit_packing_type.value,
                                              shutter_type.value, IsRaw32(imgdataformat.value));
    if (result != KV_OK) return Fail(result, kHandler);
    result = SetTransportPixelFormat(format);
    if (result != KV_OK) return Fail(result, kHandler);
  }
  output_bit_packing.value = packed;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::SetDeviceOutputDataPackingType_Handler(int32_t type) {
  constexpr const char* kHandler = "SetDeviceOutputDataPackingType_Handler";
  if (type < output_bit_packing_type.minimum || type > output_bit_packing_type.maximum) {
    KV_LOG(KV_DL_ERROR,
           "kvSetParam Error: parameter output_bit_packing_type value %d is out of range "
           "(%d:%d)\n",
           type, output_bit_packing_type.minimum, output_bit_packing_type.maximum);
    return KV_INVALID_ARG;
  }
  // The format is looked up with the new type in place of the recorded one; with processing alone
  // just the record changes.
  if (processing_only == 0) {
    uint32_t format = kMono8;
    int32_t result = GetFormatFromKvApiParams(&format, sensor_taps.value, output_bit_depth.value,
                                              output_bit_packing.value, type, shutter_type.value,
                                              IsRaw32(imgdataformat.value));
    if (result != KV_OK) return Fail(result, kHandler);
    result = SetTransportPixelFormat(format);
    if (result != KV_OK) return Fail(result, kHandler);
  }
  // Stored here because an unpacked format does not update the type: a type set while packing is
  // off is kept for the next packed format.
  output_bit_packing_type.value = type;
  return KV_OK;
}

// ---- sensor bit depth, shutter and taps ----

int32_t KvApiToGentlParamModel::SetSensorDataBitDepth(int32_t depth) {
  // Leaves the transport format, and the records derived from it, as the camera has them after the
  // depth change.
  return ApplySensorSetting(this, kSensorBitDepthSetting, depth);
}

int32_t KvApiToGentlParamModel::GetSensorDataBitDepth(int32_t* output) {
  *output = sensor_bit_depth.value;
  if (online == 0) return KV_OK;
  const int32_t result = gentl_.GetReg(FGenTL_FID_SensorBitDepth, output);
  // The conditional code is passed on without a failure message, so a caller can tell a depth that
  // is unavailable at the moment from a failed read.
  if (result != KV_OK && result != KV_PARAM_CONDITIONALLY_NOT_AVAILABLE) {
    return Fail(result, "GetSensorDataBitDepth");
  }
  return result;
}

int32_t KvApiToGentlParamModel::SetShutterType_Handler(int32_t type) {
  return ApplySensorSetting(this, kShutterTypeSetting, type);
}

int32_t KvApiToGentlParamModel::SetSensorTaps_Handler(int32_t taps) {
  constexpr const char* kHandler = "SetSensorTaps_Handler";
  // Online the taps are part of the transport format, so a new format is looked up and applied;
  // offline just the record changes.
  if (online != 0) {
    uint32_t format = kMono8;
    int32_t result = GetFormatFromKvApiParams(&format, taps, output_bit_depth.value,
                                              output_bit_packing.value,
                                              output_bit_packing_type.value, shutter_type.value,
                                              IsRaw32(imgdataformat.value));
    if (result != KV_OK) return Fail(result, kHandler);
    result = SetTransportPixelFormat(format);
    if (result != KV_OK) return Fail(result, kHandler);
  }
  sensor_taps.value = taps;
  return KV_OK;
}

// ---- colour ----

int32_t KvApiToGentlParamModel::GetSensorColor(int32_t* output) {
  // Offline the sensor is reported as not colour, the same assumption SetImageDataFormatF makes.
  if (online == 0) {
    *output = 0;
    return KV_OK;
  }
  return GetSensorColor_Handler(output);
}

int32_t KvApiToGentlParamModel::GetSensorColorFilterArray_Handler(int32_t* output) {
  uint32_t format = transport_pixel_format.value;
  // The filter type is derived from the transport format, so online the camera's current format is
  // asked for first.
  if (online != 0) {
    const int32_t result = GetTransportPixelFormat(&format);
    if (result != KV_OK) return result;
  }
  uint32_t cfa = 0;
  const int32_t result = ImageBuffer::GetCfaTypeFromPixelFormat(format, &cfa);
  if (result != KVPR_OK) return result;
  // Just the types in this range are renumbered, for example 18 to 11; the others are answered
  // with the table's own number.
  if (cfa >= kCfaTableTofFirst && cfa <= kCfaTableTofLast) {
    cfa = cfa - kCfaTableTofFirst + kCfaKvApiTofFirst;
  }
  *output = static_cast<int32_t>(cfa);
  return KV_OK;
}
