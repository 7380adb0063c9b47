// The table of model getters that the get routes call: an empty table,
// then the fill functions of the model's handler modules.
#include <cstring>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_log.h"
#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "API/kvFAPI/camera_model/kvfapi_model_slots.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"

using namespace kvfapi_slots;

namespace {

constexpr int kGetExistHandlerLine = 135;

// The buffer has no type and no promised alignment, so the value passes through a local integer by
// memcpy. It must hold at least 4 readable bytes, because they are copied in first. The result is
// copied back even when the handler fails, and the size argument is not used.
[[nodiscard]] int32_t GetExistSlot(KvApiToGentlParamModel* model, void* buffer, uint64_t*) {
  int32_t value = 0;
  std::memcpy(&value, buffer, sizeof(value));
  const int32_t result = model->GetExist_Handler(&value);
  std::memcpy(buffer, &value, sizeof(value));
  return result;
}

// sensor_bit_depth:max and :min: the camera's limit while online, else the
// record's.
template <int32_t (KvApiToGentlParamModel::*CameraLimit)(uint32_t*), int Field>
[[nodiscard]] int32_t SensorBitDepthLimitSlot(KvApiToGentlParamModel* model, void* buffer, uint64_t* size) {
  // A slot is a plain function pointer with no room for extra arguments, so the camera getter and
  // the record field are template arguments and each pair becomes a function of its own. The
  // online state is tested on each call, so one slot follows the camera as it connects or goes.
  // Both arguments must name the same limit, or the maximum offline would come from a different
  // field than online.
  if (model->online != 0) return UIntSlot<CameraLimit>(model, buffer, size);
  return IntField<&KvApiToGentlParamModel::sensor_bit_depth, Field>(model, buffer, size);
}

// Builds the table by running the fills one after another on the same object. Each fill writes
// only its own slots and leaves the rest alone, so a slot written twice keeps the function of the
// later fill. A new handler module needs its fill called here, or its slots stay null in the
// built-in table.
KvModelGetterTable BuildBuiltInTable() {
  KvModelGetterTable table;
  // The table is declared without an initialiser, so its pointers are indeterminate until this
  // call. It has to be first also because it clears every getter: run later, it would wipe out
  // what the other fills had set.
  KvModelGetters_Fill_Defaults(&table);
  KvModelGetters_Fill_Model(&table);
  KvModelGetters_Fill_ImageSize(&table);
  KvModelGetters_Fill_ImageFormat(&table);
  KvModelGetters_Fill_MultiSlope(&table);
  KvModelGetters_Fill_Counters(&table);
  KvModelGetters_Fill_PixelFormat(&table);
  KvModelGetters_Fill_Buffers(&table);
  KvModelGetters_Fill_DigitalLines(&table);
  KvModelGetters_Fill_WhiteBalance(&table);
  KvModelGetters_Fill_Binning(&table);
  KvModelGetters_Fill_ExtendedFeature(&table);
  KvModelGetters_Fill_DeviceSettings(&table);
  KvModelGetters_Fill_FlashFiles(&table);
  KvModelGetters_Fill_ImageSettings(&table);
  KvModelGetters_Fill_DefectFiles(&table);
  return table;
}

using Tables = ReplaceableTable<KvModelGetterTable, BuildBuiltInTable>;

}  // namespace

// The register's answer goes only to the output and the cached record is not updated. If
// isexist.value is 1 and the online camera reports 0, the output becomes 0 and
// KvParamModel_GetParam answers KV_INVALID_HANDLE, while the record still says 1.
int32_t KvApiToGentlParamModel::GetExist_Handler(int32_t* output) {
  *output = isexist.value;
  // Offline there is no camera to ask, so the cached flag stands and counts as success. An offline
  // model whose record says 1 can therefore still be read through the device-level get.
  if (online == 0) return KV_OK;
  const int32_t result = gentl_.GetReg(FGenTL_FID_DeviceConnectionStatus, output);
  // The failure goes through KvModelFail with the method's name and line, and its result is what
  // the existence check at the device level sees. Any result other than KV_OK is taken there as a
  // lost camera.
  if (result != KV_OK) return KvModelFail(result, "GetExist_Handler", kGetExistHandlerLine);
  return KV_OK;
}

// A null getter marks a slot that no fill has set. The chain lookup is set right here, since it
// belongs to no single group of parameters; it can be stored without an adapter because
// GetProcessorParameter is a static member with the table's signature.
void KvModelGetters_Fill_Defaults(KvModelGetterTable* table) {
  for (KvModelGetter& getter : table->getters) getter = nullptr;
  // The chain lookup itself: without a chain or the stage nothing answers.
  table->chain_parameter = &KvApiToGentlParamModel::GetProcessorParameter;
}

// The existence slot has its own function because the handler needs the incoming value copied in
// and out. The others use the shared adapters, which turn a member function into a plain function
// pointer; the adapter has to match the method's output type, here IntSlot for integers and
// TextSlot for the text.
void KvModelGetters_Fill_Model(KvModelGetterTable* table) {
  using Model = KvApiToGentlParamModel;
  // KvParamModel_GetParam calls this slot on each read that has a buffer, whatever the parameter,
  // so it must not be left null.
  table->getters[KV_GETTER_ISEXIST] = GetExistSlot;
  table->getters[KV_GETTER_DEBUG_LEVEL] = IntSlot<&Model::GetDebugLevel_Handler>;
  table->getters[KV_GETTER_GENTL_STREAM_EN] = IntSlot<&Model::GetGenTLStreamEn>;
  table->getters[KV_GETTER_GENTL_STREAM_CONTEXT] = TextSlot<&Model::GetGenTLStreamContext>;
}

// All four parameters take their limits and increments from methods of the model, not from record
// fields. Slots are addressed by name, so the order of these lines is free, but all getters share
// one pointer type: a width method put in a height slot would still compile.
void KvModelGetters_Fill_ImageSize(KvModelGetterTable* table) {
  using Model = KvApiToGentlParamModel;
  table->getters[KV_GETTER_WIDTH] = IntSlot<&Model::GetWidth>;
  table->getters[KV_GETTER_WIDTH_MAX] = IntSlot<&Model::GetWidth_Max>;
  table->getters[KV_GETTER_WIDTH_MIN] = IntSlot<&Model::GetWidth_Min>;
  table->getters[KV_GETTER_WIDTH_INC] = IntSlot<&Model::GetWidth_Inc>;
  table->getters[KV_GETTER_HEIGHT] = IntSlot<&Model::GetHeight>;
  table->getters[KV_GETTER_HEIGHT_MAX] = IntSlot<&Model::GetHeight_Max>;
  table->getters[KV_GETTER_HEIGHT_MIN] = IntSlot<&Model::GetHeight_Min>;
  table->getters[KV_GETTER_HEIGHT_INC] = IntSlot<&Model::GetHeight_Inc>;
  table->getters[KV_GETTER_OFFSETX] = IntSlot<&Model::GetOffsetX>;
  table->getters[KV_GETTER_OFFSETX_MAX] = IntSlot<&Model::GetOffsetX_Max>;
  table->getters[KV_GETTER_OFFSETX_MIN] = IntSlot<&Model::GetOffsetX_Min>;
  table->getters[KV_GETTER_OFFSETX_INC] = IntSlot<&Model::GetOffsetX_Inc>;
  table->getters[KV_GETTER_OFFSETY] = IntSlot<&Model::GetOffsetY>;
  table->getters[KV_GETTER_OFFSETY_MAX] = IntSlot<&Model::GetOffsetY_Max>;
  table->getters[KV_GETTER_OFFSETY_MIN] = IntSlot<&Model::GetOffsetY_Min>;
  table->getters[KV_GETTER_OFFSETY_INC] = IntSlot<&Model::GetOffsetY_Inc>;
}

// The data format has the full set of value, limits and increment, whereas the data sign has its
// value only. For the payload size this fill sets the limits and increment but no value.
void KvModelGetters_Fill_ImageFormat(KvModelGetterTable* table) {
  using Model = KvApiToGentlParamModel;
  table->getters[KV_GETTER_IMGDATAFORMAT] = IntSlot<&Model::GetImageDataFormat>;
  table->getters[KV_GETTER_IMGDATAFORMAT_MAX] = IntSlot<&Model::GetImageDataFormat_Max>;
  table->getters[KV_GETTER_IMGDATAFORMAT_MIN] = IntSlot<&Model::GetImageDataFormat_Min>;
  table->getters[KV_GETTER_IMGDATAFORMAT_INC] = IntSlot<&Model::GetImageDataFormat_Inc>;
  table->getters[KV_GETTER_IMAGE_DATA_SIGN] = IntSlot<&Model::GetImageDataSign_Handler>;
  // The payload size methods write unsigned integers, hence UIntSlot in place of IntSlot.
  table->getters[KV_GETTER_IMGPAYLOADSIZE_MAX] = UIntSlot<&Model::GetImagePayloadSize_Max>;
  table->getters[KV_GETTER_IMGPAYLOADSIZE_MIN] = UIntSlot<&Model::GetImagePayloadSize_Min>;
  table->getters[KV_GETTER_IMGPAYLOADSIZE_INC] = UIntSlot<&Model::GetImagePayloadSize_Inc>;
}

// This group mixes two sources. Methods of the model answer the values and the limits of the
// kneepoints and time slopes, while IntField reads a fixed field of the parameter's record. Check
// which of the two a slot uses before changing a limit: editing the record has no direct effect on
// a slot served by a method.
void KvModelGetters_Fill_MultiSlope(KvModelGetterTable* table) {
  using Model = KvApiToGentlParamModel;
  table->getters[KV_GETTER_HDR] = IntSlot<&Model::GetHDR>;
  // The limits of HDR itself come from its record, unlike those of the kneepoint count below,
  // which the model's methods answer.
  table->getters[KV_GETTER_HDR_MAX] = IntField<&Model::hdr, kMaximum>;
  table->getters[KV_GETTER_HDR_MIN] = IntField<&Model::hdr, kMinimum>;
  table->getters[KV_GETTER_HDR_INC] = IntField<&Model::hdr, kIncrement>;
  table->getters[KV_GETTER_HDR_KNEEPOINT_COUNT] = IntSlot<&Model::GetHDR_KNEEPOINT_COUNT>;
  table->getters[KV_GETTER_HDR_KNEEPOINT_COUNT_MAX] =
      IntSlot<&Model::GetHDR_KNEEPOINT_COUNT_Max>;
  table->getters[KV_GETTER_HDR_KNEEPOINT_COUNT_MIN] =
      IntSlot<&Model::GetHDR_KNEEPOINT_COUNT_Min>;
  table->getters[KV_GETTER_HDR_KNEEPOINT_COUNT_INC] =
      IntField<&Model::hdr_kneepoint_count, kIncrement>;
  // The slot names and method names differ here: the T slots belong to the TimeSlope methods and
  // the KNEEPOINT slots further down to the KneePercent methods. The digit has to agree on both
  // sides, as the compiler accepts a mix-up.
  table->getters[KV_GETTER_HDR_T1] = IntSlot<&Model::GetHDRTimeSlope1>;
  table->getters[KV_GETTER_HDR_T1_MAX] = IntSlot<&Model::GetHDRTimeSlope1_Max>;
  table->getters[KV_GETTER_HDR_T1_MIN] = IntSlot<&Model::GetHDRTimeSlope1_Min>;
  table->getters[KV_GETTER_HDR_T1_INC] = IntField<&Model::hdr_t1, kIncrement>;
  table->getters[KV_GETTER_HDR_T2] = IntSlot<&Model::GetHDRTimeSlope2>;
  table->getters[KV_GETTER_HDR_T2_MAX] = IntSlot<&Model::GetHDRTimeSlope2_Max>;
  table->getters[KV_GETTER_HDR_T2_MIN] = IntSlot<&Model::GetHDRTimeSlope2_Min>;
  table->getters[KV_GETTER_HDR_T2_INC] = IntField<&Model::hdr_t2, kIncrement>;
  table->getters[KV_GETTER_HDR_KNEEPOINT1] = IntSlot<&Model::GetHDRKnee1Percent>;
  table->getters[KV_GETTER_HDR_KNEEPOINT1_MAX] = IntSlot<&Model::GetHDRKnee1Percent_Max>;
  table->getters[KV_GETTER_HDR_KNEEPOINT1_MIN] = IntSlot<&Model::GetHDRKnee1Percent_Min>;
  table->getters[KV_GETTER_HDR_KNEEPOINT1_INC] = IntField<&Model::hdr_kneepoint1, kIncrement>;
  table->getters[KV_GETTER_HDR_KNEEPOINT2] = IntSlot<&Model::GetHDRKnee2Percent>;
  table->getters[KV_GETTER_HDR_KNEEPOINT2_MAX] = IntSlot<&Model::GetHDRKnee2Percent_Max>;
  table->getters[KV_GETTER_HDR_KNEEPOINT2_MIN] = IntSlot<&Model::GetHDRKnee2Percent_Min>;
  table->getters[KV_GETTER_HDR_KNEEPOINT2_INC] = IntField<&Model::hdr_kneepoint2, kIncrement>;
}

// The extended feature has two value slots, one per type. ReadAndConvert uses the float slot
// directly when a float is requested; other requests for the value go through the dispatcher. The
// float limits are not set by this fill, though ReadAndConvert uses their slots in the same way.
void KvModelGetters_Fill_Counters(KvModelGetterTable* table) {
  using Model = KvApiToGentlParamModel;
  table->getters[KV_GETTER_COUNTER_VALUE] = UIntSlot<&Model::GetCounterValue_Handler>;
  table->getters[KV_GETTER_EXT_FEATURE] = UIntSlot<&Model::GetExtendedFeature_Handler>;
  table->getters[KV_GETTER_EXT_FEATURE_FLOAT] = FloatSlot<&Model::GetExtendedFeatureFloat>;
}

// The three bit depths find their limits differently. Those of the sensor depend on the online
// state, while those of the output and image data come from the record, online or not. The
// increments are record fields in all three.
void KvModelGetters_Fill_PixelFormat(KvModelGetterTable* table) {
  using Model = KvApiToGentlParamModel;
  table->getters[KV_GETTER_SENSOR_BIT_DEPTH] = IntSlot<&Model::GetSensorDataBitDepth>;
  // Online this calls GetSensorDataBitDepth_Max, offline it reads the maximum of the
  // sensor_bit_depth record. The next slot does the same for the minimum.
  table->getters[KV_GETTER_SENSOR_BIT_DEPTH_MAX] =
      SensorBitDepthLimitSlot<&Model::GetSensorDataBitDepth_Max, kMaximum>;
  table->getters[KV_GETTER_SENSOR_BIT_DEPTH_MIN] =
      SensorBitDepthLimitSlot<&Model::GetSensorDataBitDepth_Min, kMinimum>;
  table->getters[KV_GETTER_SENSOR_BIT_DEPTH_INC] =
      IntField<&Model::sensor_bit_depth, kIncrement>;
  table->getters[KV_GETTER_OUTPUT_BIT_DEPTH] = IntSlot<&Model::GetDeviceOutputDataBitDepth>;
  table->getters[KV_GETTER_OUTPUT_BIT_DEPTH_MAX] = IntField<&Model::output_bit_depth, kMaximum>;
  table->getters[KV_GETTER_OUTPUT_BIT_DEPTH_MIN] = IntField<&Model::output_bit_depth, kMinimum>;
  table->getters[KV_GETTER_OUTPUT_BIT_DEPTH_INC] =
      IntField<&Model::output_bit_depth, kIncrement>;
  table->getters[KV_GETTER_IMAGE_DATA_BIT_DEPTH] = IntSlot<&Model::GetImageDataBitDepth>;
  table->getters[KV_GETTER_IMAGE_DATA_BIT_DEPTH_MAX] =
      IntField<&Model::image_data_bit_depth, kMaximum>;
  table->getters[KV_GETTER_IMAGE_DATA_BIT_DEPTH_MIN] =
      IntField<&Model::image_data_bit_depth, kMinimum>;
  table->getters[KV_GETTER_IMAGE_DATA_BIT_DEPTH_INC] =
      IntField<&Model::image_data_bit_depth, kIncrement>;
  // Colour and filter array have a value slot only; this fill gives them no limits.
  table->getters[KV_GETTER_ISCOLOR] = IntSlot<&Model::GetSensorColor>;
  table->getters[KV_GETTER_CFA] = IntSlot<&Model::GetSensorColorFilterArray_Handler>;
}

// The trigger source, software trigger, LED and debounce parameters get all four slots, each
// answered by a method. The trigger selector and the input and output lines get only a value here.
void KvModelGetters_Fill_DigitalLines(KvModelGetterTable* table) {
  using Model = KvApiToGentlParamModel;
  table->getters[KV_GETTER_TRIGGER_SOURCE] = IntSlot<&Model::GetTriggerSource>;
  table->getters[KV_GETTER_TRIGGER_SOURCE_MAX] = IntSlot<&Model::GetTriggerSource_Max>;
  table->getters[KV_GETTER_TRIGGER_SOURCE_MIN] = IntSlot<&Model::GetTriggerSource_Min>;
  table->getters[KV_GETTER_TRIGGER_SOURCE_INC] = IntSlot<&Model::GetTriggerSource_Inc>;
  table->getters[KV_GETTER_TRIGGER_SELECTOR] = IntSlot<&Model::GetTriggerSelector_Handler>;
  table->getters[KV_GETTER_TRIGGER_SOFTWARE] = IntSlot<&Model::GetTriggerSoftware>;
  table->getters[KV_GETTER_TRIGGER_SOFTWARE_MAX] = IntSlot<&Model::GetTriggerSoftware_Max>;
  table->getters[KV_GETTER_TRIGGER_SOFTWARE_MIN] = IntSlot<&Model::GetTriggerSoftware_Min>;
  table->getters[KV_GETTER_TRIGGER_SOFTWARE_INC] = IntSlot<&Model::GetTriggerSoftware_Inc>;
  table->getters[KV_GETTER_GPI_MODE] = IntSlot<&Model::GetGPIMode_Handler>;
  table->getters[KV_GETTER_GPI_LEVEL] = IntSlot<&Model::GetGPILevel_Handler>;
  // These three slots give the input level at set moments of an image and not the present level,
  // which KV_GETTER_GPI_LEVEL answers.
  table->getters[KV_GETTER_GPI_LEVEL_AT_IMAGE_EXP_START] =
      IntSlot<&Model::GetGPILevelAtImageExpStart>;
  table->getters[KV_GETTER_GPI_LEVEL_AT_IMAGE_EXP_END] =
      IntSlot<&Model::GetGPILevelAtImageExpEnd>;
  table->getters[KV_GETTER_GPI_LEVEL_AT_IMAGE_READOUT_END] =
      IntSlot<&Model::GetGPILevelAtImageReadoutEnd>;
  table->getters[KV_GETTER_GPO_MODE] = IntSlot<&Model::GetGPOMode_Handler>;
  table->getters[KV_GETTER_LED_SELECTOR] = IntSlot<&Model::GetLEDSelector>;
  table->getters[KV_GETTER_LED_SELECTOR_MAX] = IntSlot<&Model::GetLEDSelector_Max>;
  table->getters[KV_GETTER_LED_SELECTOR_MIN] = IntSlot<&Model::GetLEDSelector_Min>;
  table->getters[KV_GETTER_LED_SELECTOR_INC] = IntSlot<&Model::GetLEDSelector_Inc>;
  table->getters[KV_GETTER_LED_MODE] = IntSlot<&Model::GetLEDMode>;
  table->getters[KV_GETTER_LED_MODE_MAX] = IntSlot<&Model::GetLEDMode_Max>;
  table->getters[KV_GETTER_LED_MODE_MIN] = IntSlot<&Model::GetLEDMode_Min>;
  table->getters[KV_GETTER_LED_MODE_INC] = IntSlot<&Model::GetLEDMode_Inc>;
  // T0 is the falling edge and T1 the rising edge. KvModelSetters_Fill_DigitalLines uses the same
  // pairing, and the two must agree, or a debounce time written to one edge would be read back
  // from the other.
  table->getters[KV_GETTER_DBNC_T0] = IntSlot<&Model::GetGPIDebounceFallingEdge>;
  table->getters[KV_GETTER_DBNC_T0_MAX] = IntSlot<&Model::GetGPIDebounceFallingEdge_Max>;
  table->getters[KV_GETTER_DBNC_T0_MIN] = IntSlot<&Model::GetGPIDebounceFallingEdge_Min>;
  table->getters[KV_GETTER_DBNC_T0_INC] = IntSlot<&Model::GetGPIDebounceFallingEdge_Inc>;
  table->getters[KV_GETTER_DBNC_T1] = IntSlot<&Model::GetGPIDebounceRisingEdge>;
  table->getters[KV_GETTER_DBNC_T1_MAX] = IntSlot<&Model::GetGPIDebounceRisingEdge_Max>;
  table->getters[KV_GETTER_DBNC_T1_MIN] = IntSlot<&Model::GetGPIDebounceRisingEdge_Min>;
  table->getters[KV_GETTER_DBNC_T1_INC] = IntSlot<&Model::GetGPIDebounceRisingEdge_Inc>;
}

// GetExist and ReadAndConvert ask for the table on each read and do not keep a reference, so a
// table put in by KvModelGetters_Install is picked up by later reads.
const KvModelGetterTable& KvModelGetters() { return Tables::Current(); }

// An installed table takes the place of the whole built-in one, with no merging shown here. It
// needs at least the existence slot filled, since each device-level read with a buffer calls it.
// Copying the current table and changing single slots keeps the rest working.
const KvModelGetterTable* KvModelGetters_Install(const KvModelGetterTable* table) {
  return Tables::Install(table);
}
