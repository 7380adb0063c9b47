// The parameter model's side of the processing chain: rebuilding it for
// the current output settings, pushing the binning, decimation and
// subsampling geometry into its stages, and reading stage parameters back.
#include <cstdint>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"
#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_log.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "API/kvProc/processing/ImageProcessorsChain.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "platform/kv_log.h"

namespace {

// Together with kImgRaw32Float, one of the two output formats for which UpdateProcessorsChain
// passes raw32 as true when it derives the pixel format.
constexpr int32_t kImgRaw32 = 15;       // KV_RAW32
constexpr int32_t kImgRaw32Float = 16;  // KV_RAW32FLOAT
constexpr uint32_t kMono8 = 0x01080001;
constexpr int32_t kBinningSelectorHostCpu = 2;  // KV_BIN_SELECT_HOST_CPU

// Source lines of the failed checks of this block: none are fixed.
constexpr int kUpdateProcessorsChainLine = 0;

// The bad-pixel stage's command that rebuilds its current defect lists.
constexpr const char kUpdateCurrentBpls[] = "update_current_bpls\n";

// One geometry value that SetBPCprocessor hands a stage.
struct GeometryParameter {
  const char* name;
  // A plain function pointer lets one constexpr table cover int32_t records, float records and
  // bare uint32_t members, since each reader returns a double.
  double (*value)(const KvApiToGentlParamModel& model);
};

// The member pointer is a template argument, so each instantiation is an ordinary function whose
// address fits GeometryParameter::value. Widening int32_t to double is exact.
template <KvParamRecord<int32_t> KvApiToGentlParamModel::*Record>
double RecordValue(const KvApiToGentlParamModel& model) {
  return static_cast<double>((model.*Record).value);
}
template <KvParamRecord<float> KvApiToGentlParamModel::*Record>
double FloatRecordValue(const KvApiToGentlParamModel& model) {
  return static_cast<double>((model.*Record).value);
}
// For members kept as a bare uint32_t, with no record and so no .value to unwrap.
template <uint32_t KvApiToGentlParamModel::*Member>
double MemberValue(const KvApiToGentlParamModel& model) {
  return static_cast<double>(model.*Member);
}

using Model = KvApiToGentlParamModel;
// SetBPCprocessor walks these rows from top to bottom and reads the model at that moment, so a new
// geometry setting reaches the stage only once it has a row here. The names must match the
// parameters the stage accepts, because one refused name ends the walk.
constexpr GeometryParameter kGeometry[] = {
    {"BinningHorizontalFloat", FloatRecordValue<&Model::binning_horizontal_float>},
    {"BinningHorizontal", RecordValue<&Model::binning_horizontal>},
    {"BinningHorizontalPattern", RecordValue<&Model::binning_horizontal_pattern>},
    {"BinningVerticalFloat", FloatRecordValue<&Model::binning_vertical_float>},
    {"BinningVertical", RecordValue<&Model::binning_vertical>},
    {"BinningVerticalPattern", RecordValue<&Model::binning_vertical_pattern>},
    {"DecimationHorizontal", RecordValue<&Model::decimation_horizontal>},
    {"DecimationHorizontalPattern", RecordValue<&Model::decimation_horizontal_pattern>},
    {"DecimationVertical", RecordValue<&Model::decimation_vertical>},
    {"DecimationVerticalPattern", RecordValue<&Model::decimation_vertical_pattern>},
    {"SubsamplingVerticalOrder", MemberValue<&Model::subsampling_vertical_order>},
    {"SubsamplingHorizontalOrder", MemberValue<&Model::subsampling_horizontal_order>},
};

// A subsampling order: its processor parameter, feature, member and the
// name its missing-stage message carries.
struct SubsamplingAxis {
  const char* parameter;
  uint32_t feature;
  // Serves both as the fallback answer and as the place where the order just read is stored.
  uint32_t KvApiToGentlParamModel::*member;
  const char* no_processor;
};

constexpr SubsamplingAxis kVerticalOrder = {
    "SubsamplingVerticalOrder", FGenTL_FID_SubsamplingVerticalOrder,
    &KvApiToGentlParamModel::subsampling_vertical_order,
    "KvApiToGentlParamModel::GetSubsamplingVerticalOrder - Error: Couldn't get processor\n"};
constexpr SubsamplingAxis kHorizontalOrder = {
    "SubsamplingHorizontalOrder", FGenTL_FID_SubsamplingHorizontalOrder,
    &KvApiToGentlParamModel::subsampling_horizontal_order,
    "KvApiToGentlParamModel::GetSubsamplingHorizontalOrder - Error: Couldn't get processor\n"};

// Answers from one of three sources: the bad-pixel stage when binning is selected on the host CPU,
// otherwise the camera when online, otherwise the cached member. The result is written back to the
// member, so a later offline call repeats the last order obtained. If the stage is missing, the
// function returns early with the cached order in *output and the member unchanged.
[[nodiscard]] int32_t GetSubsamplingOrder(KvApiToGentlParamModel* model, const SubsamplingAxis& axis,
                            uint32_t* output) {
  *output = model->*axis.member;
  if (model->binning_selector.value == kBinningSelectorHostCpu) {
    // Declared before the lookup so that it outlives every use of the processor pointer; it ends
    // with this block, before the member is updated.
    KvChainHold chain(model);
    ImageProcessor* bad_pixels = model->FindProcessor(KVP_PROC_TYPE_BadPixelsCorrection);
    if (bad_pixels == nullptr) {
      KV_LOG(KV_DL_FATAL, "%s", axis.no_processor);
      return KV_NOT_INITIALIZED;
    }
    // The conversion below drops the fraction and maps zero or negative values to 0, so 2.0 gives
    // 2 and -1.0 gives 0. The test matters because converting a negative double of -1 or below to
    // an unsigned type is undefined in C++.
    double order = 0.0;
    // The stage knows its own parameter; a failed read leaves 0.0, order 0.
    (void)bad_pixels->GetParamDouble(axis.parameter, &order);
    *output = order > 0.0 ? static_cast<uint32_t>(order) : 0u;
  } else if (model->online != 0) {
    // A camera without the feature fails the read and leaves the cached
    // order in *output: the order is optional.
    (void)model->gentl_.GetReg(axis.feature, output);
  }
  model->*axis.member = *output;
  return KV_OK;
}

}  // namespace

// Works out the pixel format, packs it with the output settings into a chain key and hands that
// key to CreateProcessorsChainForSetter. The force flag is passed through untouched; nothing here
// interprets it.
int32_t KvApiToGentlParamModel::UpdateProcessorsChain(bool force) {
  constexpr const char* kOperation = "UpdateProcessorsChain";
  kvFAPI_Device* device = top_context != nullptr ? &top_context->device : nullptr;
  uint32_t format = kMono8;
  // In processing-only mode the format comes from the device's cached image context, not from the
  // sensor settings. This is the branch that dereferences device, hence the null check inside it.
  if (processing_only != 0) {
    if (device == nullptr) {
      KV_LOG(KV_DL_ERROR,
             "kvAPI error: variable:img is null  in:../API/kvFAPI/camera_model/"
             "KvApiToGentlParamModel %s/Line:%d\n",
             kOperation, kUpdateProcessorsChainLine);
      return KV_INVALID_ARG;
    }
    format = device->image_context_cache_.format;
  } else {
    const bool raw32 = imgdataformat.value == kImgRaw32 || imgdataformat.value == kImgRaw32Float;
    // The format follows from the taps, output bit depth, packing, shutter type and the raw32
    // flag, so a change to one of these settings can lead to a different key.
    const int32_t result = GetFormatFromKvApiParams(
        &format, sensor_taps.value, output_bit_depth.value, output_bit_packing.value,
        output_bit_packing_type.value, shutter_type.value, raw32);
    if (result != KV_OK) return KvModelFail(result, kOperation, kUpdateProcessorsChainLine);
  }
  // The first three fields carry the pixel format, the image data format and the image bit depth;
  // this caller leaves the other four at 0.
  const kvFAPI_ChainKey key = {format,
                               static_cast<uint32_t>(imgdataformat.value),
                               static_cast<uint32_t>(image_data_bit_depth.value),
                               0, 0, 0, 0};
  const int32_t result = CreateProcessorsChainForSetter(device, key, force);
  if (result != KV_OK) return KvModelFail(result, kOperation, kUpdateProcessorsChainLine);
  return KV_OK;
}

// Pushes the whole geometry table into the stage of the given type; despite the name, the caller
// chooses which stage that is.
int32_t KvApiToGentlParamModel::SetBPCprocessor(uint32_t type) {
  KvChainHold chain(this);
  ImageProcessor* processor = FindProcessor(type);
  if (processor == nullptr) {
    KV_LOG(KV_DL_FATAL, "KvApiToGentlParamModel::SetBPCprocessor - Error: Couldn't get processor\n");
    return KV_NOT_INITIALIZED;
  }
  for (const GeometryParameter& parameter : kGeometry) {
    // Stops at the first refused value. Rows before it have already been applied, so an error
    // return can leave the stage with a mix of new and old geometry.
    if (processor->SetParamDouble(parameter.name, parameter.value(*this)) != KVPR_OK) {
      KV_LOG(KV_DL_TRACE, "SetBPCprocessor ERROR: couldn't set processor parameter\n");
      return KV_PROC_PROCESSING_ERROR;
    }
  }
  return KV_OK;
}

// Asks the bad-pixel stage whether its lists are current and sends the rebuild command only if
// they are not, so repeated calls cost one query while nothing has changed.
int32_t KvApiToGentlParamModel::UpdateBPCprocessor() {
  KvChainHold chain(this);
  ImageProcessor* bad_pixels = FindProcessor(KVP_PROC_TYPE_BadPixelsCorrection);
  if (bad_pixels == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "KvApiToGentlParamModel::UpdateBPCprocessor - Error: Couldn't get processor\n");
    return KV_NOT_INITIALIZED;
  }
  double updated = 0.0;
  if (bad_pixels->GetParamDouble("is_bad_pixel_list_updated", &updated) != KVPR_OK) {
    KV_LOG(KV_DL_TRACE, "UpdateBPCprocessor ERROR: couldn't set processor parameter\n");
    return KV_PROC_PROCESSING_ERROR;
  }
  // Any nonzero answer counts as up to date and skips the rebuild.
  if (updated != 0.0) return KV_OK;
  if (bad_pixels->SetParamPointer("BadPixelsCorrection", kUpdateCurrentBpls) != KVPR_OK) {
    KV_LOG(KV_DL_TRACE, "GetImage ERROR: couldn't set processor parameter\n");
    return KV_PROC_PROCESSING_ERROR;
  }
  return KV_OK;
}

// Reads one named parameter from the stage of the given type. Since an unknown name still returns
// KV_OK, a caller should set *output to a sensible default first; it also stays untouched when the
// stage is missing.
int32_t KvApiToGentlParamModel::GetIPValue(uint32_t type, const char* name, double* output) {
  KvChainHold chain(this);
  ImageProcessor* processor = FindProcessor(type);
  if (processor == nullptr) {
    KV_LOG(KV_DL_FATAL, "KvApiToGentlParamModel::GetIPValue - Error: Couldn't get processor\n");
    return KV_NOT_INITIALIZED;
  }
  // An unknown name leaves the output as it was; the answer is 0 either way.
  (void)processor->GetParamDouble(name, output);
  return KV_OK;
}

// Not a pure read: it refreshes subsampling_vertical_order, which SetBPCprocessor later sends to a
// stage through the geometry table.
int32_t KvApiToGentlParamModel::GetSubsamplingVerticalOrder(uint32_t* output) {
  return GetSubsamplingOrder(this, kVerticalOrder, output);
}

// Refreshes subsampling_horizontal_order in the same way, following the same choice of source.
int32_t KvApiToGentlParamModel::GetSubsamplingHorizontalOrder(uint32_t* output) {
  return GetSubsamplingOrder(this, kHorizontalOrder, output);
}
