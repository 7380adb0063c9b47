// The table of model getters that the get routes call: an empty table,
// then the fill functions of the model's handler modules.
#include <atomic>
#include <cstring>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_log.h"
#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"

namespace {

constexpr int kGetExistHandlerLine = 135;

int32_t GetExistSlot(KvApiToGentlParamModel* model, void* buffer, uint64_t*) {
  int32_t value = 0;
  std::memcpy(&value, buffer, sizeof(value));
  const int32_t result = model->GetExist_Handler(&value);
  std::memcpy(buffer, &value, sizeof(value));
  return result;
}

// A 32-bit getter of the model behind a getter slot; the buffer is written
// only when the getter succeeds.
template <typename T, int32_t (KvApiToGentlParamModel::*Getter)(T*)>
int32_t ValueSlot(KvApiToGentlParamModel* model, void* buffer, uint64_t*) {
  T value{};
  const int32_t result = (model->*Getter)(&value);
  if (result == KV_OK) std::memcpy(buffer, &value, sizeof(value));
  return result;
}
template <int32_t (KvApiToGentlParamModel::*Getter)(int32_t*)>
constexpr KvModelGetter Int32Slot = ValueSlot<int32_t, Getter>;
template <int32_t (KvApiToGentlParamModel::*Getter)(uint32_t*)>
constexpr KvModelGetter UInt32Slot = ValueSlot<uint32_t, Getter>;
template <int32_t (KvApiToGentlParamModel::*Getter)(float*)>
constexpr KvModelGetter FloatSlot = ValueSlot<float, Getter>;

// A field of a 32-bit record (1 minimum, 2 maximum, 3 increment).
template <KvParamRecord<int32_t> KvApiToGentlParamModel::*Record, int Field>
int32_t RecordFieldSlot(KvApiToGentlParamModel* model, void* buffer, uint64_t*) {
  const KvParamRecord<int32_t>& record = model->*Record;
  const int32_t fields[] = {record.value, record.minimum, record.maximum,
                            record.increment};
  std::memcpy(buffer, &fields[Field], sizeof(int32_t));
  return KV_OK;
}
template <KvParamRecord<int32_t> KvApiToGentlParamModel::*Record>
constexpr KvModelGetter RecordMinimumSlot = RecordFieldSlot<Record, 1>;
template <KvParamRecord<int32_t> KvApiToGentlParamModel::*Record>
constexpr KvModelGetter RecordMaximumSlot = RecordFieldSlot<Record, 2>;
template <KvParamRecord<int32_t> KvApiToGentlParamModel::*Record>
constexpr KvModelGetter RecordIncrementSlot = RecordFieldSlot<Record, 3>;

// sensor_bit_depth:max and :min: the camera's limit while online, else the
// record's.
template <int32_t (KvApiToGentlParamModel::*CameraLimit)(uint32_t*), int Field>
int32_t SensorBitDepthLimitSlot(KvApiToGentlParamModel* model, void* buffer, uint64_t* size) {
  if (model->online != 0) return ValueSlot<uint32_t, CameraLimit>(model, buffer, size);
  return RecordFieldSlot<&KvApiToGentlParamModel::sensor_bit_depth, Field>(model, buffer, size);
}

int32_t GetStreamContextSlot(KvApiToGentlParamModel* model, void* buffer,
                             uint64_t* size) {
  return model->GetGenTLStreamContext(buffer, size);
}

KvModelGetterTable BuildBuiltInTable() {
  KvModelGetterTable table;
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

const KvModelGetterTable& BuiltInTable() {
  static const KvModelGetterTable table = BuildBuiltInTable();
  return table;
}

std::atomic<const KvModelGetterTable*> g_installed{nullptr};

}  // namespace

int32_t KvApiToGentlParamModel::GetExist_Handler(int32_t* output) {
  *output = isexist.value;
  if (online == 0) return KV_OK;
  const int32_t result = gentl_.GetReg(FGenTL_FID_DeviceConnectionStatus, output);
  if (result != KV_OK) return KvModelFail(result, "GetExist_Handler", kGetExistHandlerLine);
  return KV_OK;
}

void KvModelGetters_Fill_Defaults(KvModelGetterTable* table) {
  for (KvModelGetter& getter : table->getters) getter = nullptr;
  // The chain lookup itself: without a chain or the stage nothing answers.
  table->chain_parameter = &KvApiToGentlParamModel::GetProcessorParameter;
}

void KvModelGetters_Fill_Model(KvModelGetterTable* table) {
  using Model = KvApiToGentlParamModel;
  table->getters[KV_GETTER_ISEXIST] = GetExistSlot;
  table->getters[KV_GETTER_DEBUG_LEVEL] = Int32Slot<&Model::GetDebugLevel_Handler>;
  table->getters[KV_GETTER_GENTL_STREAM_EN] = Int32Slot<&Model::GetGenTLStreamEn>;
  table->getters[KV_GETTER_GENTL_STREAM_CONTEXT] = GetStreamContextSlot;
}

void KvModelGetters_Fill_ImageSize(KvModelGetterTable* table) {
  using Model = KvApiToGentlParamModel;
  table->getters[KV_GETTER_WIDTH] = Int32Slot<&Model::GetWidth>;
  table->getters[KV_GETTER_WIDTH_MAX] = Int32Slot<&Model::GetWidth_Max>;
  table->getters[KV_GETTER_WIDTH_MIN] = Int32Slot<&Model::GetWidth_Min>;
  table->getters[KV_GETTER_WIDTH_INC] = Int32Slot<&Model::GetWidth_Inc>;
  table->getters[KV_GETTER_HEIGHT] = Int32Slot<&Model::GetHeight>;
  table->getters[KV_GETTER_HEIGHT_MAX] = Int32Slot<&Model::GetHeight_Max>;
  table->getters[KV_GETTER_HEIGHT_MIN] = Int32Slot<&Model::GetHeight_Min>;
  table->getters[KV_GETTER_HEIGHT_INC] = Int32Slot<&Model::GetHeight_Inc>;
  table->getters[KV_GETTER_OFFSETX] = Int32Slot<&Model::GetOffsetX>;
  table->getters[KV_GETTER_OFFSETX_MAX] = Int32Slot<&Model::GetOffsetX_Max>;
  table->getters[KV_GETTER_OFFSETX_MIN] = Int32Slot<&Model::GetOffsetX_Min>;
  table->getters[KV_GETTER_OFFSETX_INC] = Int32Slot<&Model::GetOffsetX_Inc>;
  table->getters[KV_GETTER_OFFSETY] = Int32Slot<&Model::GetOffsetY>;
  table->getters[KV_GETTER_OFFSETY_MAX] = Int32Slot<&Model::GetOffsetY_Max>;
  table->getters[KV_GETTER_OFFSETY_MIN] = Int32Slot<&Model::GetOffsetY_Min>;
  table->getters[KV_GETTER_OFFSETY_INC] = Int32Slot<&Model::GetOffsetY_Inc>;
}

void KvModelGetters_Fill_ImageFormat(KvModelGetterTable* table) {
  using Model = KvApiToGentlParamModel;
  table->getters[KV_GETTER_IMGDATAFORMAT] = Int32Slot<&Model::GetImageDataFormat>;
  table->getters[KV_GETTER_IMGDATAFORMAT_MAX] = Int32Slot<&Model::GetImageDataFormat_Max>;
  table->getters[KV_GETTER_IMGDATAFORMAT_MIN] = Int32Slot<&Model::GetImageDataFormat_Min>;
  table->getters[KV_GETTER_IMGDATAFORMAT_INC] = Int32Slot<&Model::GetImageDataFormat_Inc>;
  table->getters[KV_GETTER_IMAGE_DATA_SIGN] = Int32Slot<&Model::GetImageDataSign_Handler>;
  table->getters[KV_GETTER_IMGPAYLOADSIZE_MAX] = UInt32Slot<&Model::GetImagePayloadSize_Max>;
  table->getters[KV_GETTER_IMGPAYLOADSIZE_MIN] = UInt32Slot<&Model::GetImagePayloadSize_Min>;
  table->getters[KV_GETTER_IMGPAYLOADSIZE_INC] = UInt32Slot<&Model::GetImagePayloadSize_Inc>;
}

void KvModelGetters_Fill_MultiSlope(KvModelGetterTable* table) {
  using Model = KvApiToGentlParamModel;
  table->getters[KV_GETTER_HDR] = Int32Slot<&Model::GetHDR>;
  table->getters[KV_GETTER_HDR_MAX] = RecordMaximumSlot<&Model::hdr>;
  table->getters[KV_GETTER_HDR_MIN] = RecordMinimumSlot<&Model::hdr>;
  table->getters[KV_GETTER_HDR_INC] = RecordIncrementSlot<&Model::hdr>;
  table->getters[KV_GETTER_HDR_KNEEPOINT_COUNT] = Int32Slot<&Model::GetHDR_KNEEPOINT_COUNT>;
  table->getters[KV_GETTER_HDR_KNEEPOINT_COUNT_MAX] =
      Int32Slot<&Model::GetHDR_KNEEPOINT_COUNT_Max>;
  table->getters[KV_GETTER_HDR_KNEEPOINT_COUNT_MIN] =
      Int32Slot<&Model::GetHDR_KNEEPOINT_COUNT_Min>;
  table->getters[KV_GETTER_HDR_KNEEPOINT_COUNT_INC] =
      RecordIncrementSlot<&Model::hdr_kneepoint_count>;
  table->getters[KV_GETTER_HDR_T1] = Int32Slot<&Model::GetHDRTimeSlope1>;
  table->getters[KV_GETTER_HDR_T1_MAX] = Int32Slot<&Model::GetHDRTimeSlope1_Max>;
  table->getters[KV_GETTER_HDR_T1_MIN] = Int32Slot<&Model::GetHDRTimeSlope1_Min>;
  table->getters[KV_GETTER_HDR_T1_INC] = RecordIncrementSlot<&Model::hdr_t1>;
  table->getters[KV_GETTER_HDR_T2] = Int32Slot<&Model::GetHDRTimeSlope2>;
  table->getters[KV_GETTER_HDR_T2_MAX] = Int32Slot<&Model::GetHDRTimeSlope2_Max>;
  table->getters[KV_GETTER_HDR_T2_MIN] = Int32Slot<&Model::GetHDRTimeSlope2_Min>;
  table->getters[KV_GETTER_HDR_T2_INC] = RecordIncrementSlot<&Model::hdr_t2>;
  table->getters[KV_GETTER_HDR_KNEEPOINT1] = Int32Slot<&Model::GetHDRKnee1Percent>;
  table->getters[KV_GETTER_HDR_KNEEPOINT1_MAX] = Int32Slot<&Model::GetHDRKnee1Percent_Max>;
  table->getters[KV_GETTER_HDR_KNEEPOINT1_MIN] = Int32Slot<&Model::GetHDRKnee1Percent_Min>;
  table->getters[KV_GETTER_HDR_KNEEPOINT1_INC] = RecordIncrementSlot<&Model::hdr_kneepoint1>;
  table->getters[KV_GETTER_HDR_KNEEPOINT2] = Int32Slot<&Model::GetHDRKnee2Percent>;
  table->getters[KV_GETTER_HDR_KNEEPOINT2_MAX] = Int32Slot<&Model::GetHDRKnee2Percent_Max>;
  table->getters[KV_GETTER_HDR_KNEEPOINT2_MIN] = Int32Slot<&Model::GetHDRKnee2Percent_Min>;
  table->getters[KV_GETTER_HDR_KNEEPOINT2_INC] = RecordIncrementSlot<&Model::hdr_kneepoint2>;
}

void KvModelGetters_Fill_Counters(KvModelGetterTable* table) {
  using Model = KvApiToGentlParamModel;
  table->getters[KV_GETTER_COUNTER_VALUE] = UInt32Slot<&Model::GetCounterValue_Handler>;
  table->getters[KV_GETTER_EXT_FEATURE] = UInt32Slot<&Model::GetExtendedFeature_Handler>;
  table->getters[KV_GETTER_EXT_FEATURE_FLOAT] = FloatSlot<&Model::GetExtendedFeatureFloat>;
}

void KvModelGetters_Fill_PixelFormat(KvModelGetterTable* table) {
  using Model = KvApiToGentlParamModel;
  table->getters[KV_GETTER_SENSOR_BIT_DEPTH] = Int32Slot<&Model::GetSensorDataBitDepth>;
  table->getters[KV_GETTER_SENSOR_BIT_DEPTH_MAX] =
      SensorBitDepthLimitSlot<&Model::GetSensorDataBitDepth_Max, 2>;
  table->getters[KV_GETTER_SENSOR_BIT_DEPTH_MIN] =
      SensorBitDepthLimitSlot<&Model::GetSensorDataBitDepth_Min, 1>;
  table->getters[KV_GETTER_SENSOR_BIT_DEPTH_INC] = RecordIncrementSlot<&Model::sensor_bit_depth>;
  table->getters[KV_GETTER_OUTPUT_BIT_DEPTH] = Int32Slot<&Model::GetDeviceOutputDataBitDepth>;
  table->getters[KV_GETTER_OUTPUT_BIT_DEPTH_MAX] = RecordMaximumSlot<&Model::output_bit_depth>;
  table->getters[KV_GETTER_OUTPUT_BIT_DEPTH_MIN] = RecordMinimumSlot<&Model::output_bit_depth>;
  table->getters[KV_GETTER_OUTPUT_BIT_DEPTH_INC] = RecordIncrementSlot<&Model::output_bit_depth>;
  table->getters[KV_GETTER_IMAGE_DATA_BIT_DEPTH] = Int32Slot<&Model::GetImageDataBitDepth>;
  table->getters[KV_GETTER_IMAGE_DATA_BIT_DEPTH_MAX] =
      RecordMaximumSlot<&Model::image_data_bit_depth>;
  table->getters[KV_GETTER_IMAGE_DATA_BIT_DEPTH_MIN] =
      RecordMinimumSlot<&Model::image_data_bit_depth>;
  table->getters[KV_GETTER_IMAGE_DATA_BIT_DEPTH_INC] =
      RecordIncrementSlot<&Model::image_data_bit_depth>;
  table->getters[KV_GETTER_ISCOLOR] = Int32Slot<&Model::GetSensorColor>;
  table->getters[KV_GETTER_CFA] = Int32Slot<&Model::GetSensorColorFilterArray_Handler>;
}

void KvModelGetters_Fill_DigitalLines(KvModelGetterTable* table) {
  using Model = KvApiToGentlParamModel;
  table->getters[KV_GETTER_TRIGGER_SOURCE] = Int32Slot<&Model::GetTriggerSource>;
  table->getters[KV_GETTER_TRIGGER_SOURCE_MAX] = Int32Slot<&Model::GetTriggerSource_Max>;
  table->getters[KV_GETTER_TRIGGER_SOURCE_MIN] = Int32Slot<&Model::GetTriggerSource_Min>;
  table->getters[KV_GETTER_TRIGGER_SOURCE_INC] = Int32Slot<&Model::GetTriggerSource_Inc>;
  table->getters[KV_GETTER_TRIGGER_SELECTOR] = Int32Slot<&Model::GetTriggerSelector_Handler>;
  table->getters[KV_GETTER_TRIGGER_SOFTWARE] = Int32Slot<&Model::GetTriggerSoftware>;
  table->getters[KV_GETTER_TRIGGER_SOFTWARE_MAX] = Int32Slot<&Model::GetTriggerSoftware_Max>;
  table->getters[KV_GETTER_TRIGGER_SOFTWARE_MIN] = Int32Slot<&Model::GetTriggerSoftware_Min>;
  table->getters[KV_GETTER_TRIGGER_SOFTWARE_INC] = Int32Slot<&Model::GetTriggerSoftware_Inc>;
  table->getters[KV_GETTER_GPI_MODE] = Int32Slot<&Model::GetGPIMode_Handler>;
  table->getters[KV_GETTER_GPI_LEVEL] = Int32Slot<&Model::GetGPILevel_Handler>;
  table->getters[KV_GETTER_GPI_LEVEL_AT_IMAGE_EXP_START] =
      Int32Slot<&Model::GetGPILevelAtImageExpStart>;
  table->getters[KV_GETTER_GPI_LEVEL_AT_IMAGE_EXP_END] =
      Int32Slot<&Model::GetGPILevelAtImageExpEnd>;
  table->getters[KV_GETTER_GPI_LEVEL_AT_IMAGE_READOUT_END] =
      Int32Slot<&Model::GetGPILevelAtImageReadoutEnd>;
  table->getters[KV_GETTER_GPO_MODE] = Int32Slot<&Model::GetGPOMode_Handler>;
  table->getters[KV_GETTER_LED_SELECTOR] = Int32Slot<&Model::GetLEDSelector>;
  table->getters[KV_GETTER_LED_SELECTOR_MAX] = Int32Slot<&Model::GetLEDSelector_Max>;
  table->getters[KV_GETTER_LED_SELECTOR_MIN] = Int32Slot<&Model::GetLEDSelector_Min>;
  table->getters[KV_GETTER_LED_SELECTOR_INC] = Int32Slot<&Model::GetLEDSelector_Inc>;
  table->getters[KV_GETTER_LED_MODE] = Int32Slot<&Model::GetLEDMode>;
  table->getters[KV_GETTER_LED_MODE_MAX] = Int32Slot<&Model::GetLEDMode_Max>;
  table->getters[KV_GETTER_LED_MODE_MIN] = Int32Slot<&Model::GetLEDMode_Min>;
  table->getters[KV_GETTER_LED_MODE_INC] = Int32Slot<&Model::GetLEDMode_Inc>;
  table->getters[KV_GETTER_DBNC_T0] = Int32Slot<&Model::GetGPIDebounceFallingEdge>;
  table->getters[KV_GETTER_DBNC_T0_MAX] = Int32Slot<&Model::GetGPIDebounceFallingEdge_Max>;
  table->getters[KV_GETTER_DBNC_T0_MIN] = Int32Slot<&Model::GetGPIDebounceFallingEdge_Min>;
  table->getters[KV_GETTER_DBNC_T0_INC] = Int32Slot<&Model::GetGPIDebounceFallingEdge_Inc>;
  table->getters[KV_GETTER_DBNC_T1] = Int32Slot<&Model::GetGPIDebounceRisingEdge>;
  table->getters[KV_GETTER_DBNC_T1_MAX] = Int32Slot<&Model::GetGPIDebounceRisingEdge_Max>;
  table->getters[KV_GETTER_DBNC_T1_MIN] = Int32Slot<&Model::GetGPIDebounceRisingEdge_Min>;
  table->getters[KV_GETTER_DBNC_T1_INC] = Int32Slot<&Model::GetGPIDebounceRisingEdge_Inc>;
}

const KvModelGetterTable& KvModelGetters() {
  const KvModelGetterTable* installed = g_installed.load();
  return installed != nullptr ? *installed : BuiltInTable();
}

const KvModelGetterTable* KvModelGetters_Install(const KvModelGetterTable* table) {
  const KvModelGetterTable* previous = g_installed.exchange(table);
  return previous != nullptr ? previous : &BuiltInTable();
}
