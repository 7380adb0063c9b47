// The table of model setters, settable checks and processing hooks that the
// set routes call: an empty table, then the fill functions of the model's
// handler modules.
#include <cstring>

#include "API/kvFAPI/camera_model/kvfapi_model_slots.h"
#include "API/kvFAPI/camera_model/kvfapi_set_table.h"
#include "Include/kvFAPI/kvApiCodes.h"

// The position of a name is the index of its setter in string_setters: "device_user_id" stands at
// 3, so its setter is string_setters[3]. Each of the kKvSetStringCount places needs a name,
// because KvModelSetters_FillStrings passes them to strcmp without a null check.
const KvSetStringEntry kKvSetStrings[kKvSetStringCount] = {
    {"kvapi_context_list", 221},
    {"ffs_file_name", 228},
    {"write_file_ffs", 236},
    {"device_user_id", 243},
    {"lens_comm_data", 250},
    {"ffc_flat_field_file_name", 257},
    {"ffc_dark_field_file_name", 264},
    {"input_cms_profile", 271},
    {"output_cms_profile", 278},
    {"sens_defects_corr_list_content", 285},
    {"device_unit_register_selector_name", 292},
};

using namespace kvfapi_slots;

namespace {

// Setters share one signature with an integer and a float, so the fixed answers take both and
// ignore them. Neither the model nor the camera is touched.
[[nodiscard]] int32_t RefuseReadOnly(KvApiToGentlParamModel*, int32_t, float) {
  return KV_READ_ONLY_PARAM;
}
[[nodiscard]] int32_t RefuseNotSupported(KvApiToGentlParamModel*, int32_t, float) {
  return KV_NOT_SUPPORTED;
}
// The caller gets success although nothing is stored, so KV_OK from such a slot does not mean that
// the value will be read back.
[[nodiscard]] int32_t AcceptAndIgnore(KvApiToGentlParamModel*, int32_t, float) {
  return KV_OK;
}

// Turns the member function into the plain function pointer that the table holds.
[[nodiscard]] int32_t ExtFeatureSettableSlot(KvApiToGentlParamModel* model, float value) {
  return model->IsSettable_ExtendedFeature(value);
}

// Works like the build of the getter table: the fills share one object and a later fill wins. A
// module that sets a slot already answered by KvModelSetters_Fill_Fixed would thus replace the
// fixed refusal.
KvModelSetterTable BuildBuiltInTable() {
  KvModelSetterTable table;
  // This has to run first, as the table starts without an initialiser and the call resets all
  // three arrays to null.
  KvModelSetters_Fill_Defaults(&table);
  KvModelSetters_Fill_Fixed(&table);
  KvModelSetters_Fill_Exposure(&table);
  KvModelSetters_Fill_Model(&table);
  KvModelSetters_Fill_ImageSize(&table);
  KvModelSetters_Fill_ImageFormat(&table);
  KvModelSetters_Fill_MultiSlope(&table);
  KvModelSetters_Fill_PixelFormat(&table);
  KvModelSetters_Fill_Buffers(&table);
  KvModelSetters_Fill_DigitalLines(&table);
  KvModelSetters_Fill_WhiteBalance(&table);
  KvModelSetters_Fill_Binning(&table);
  KvModelSetters_Fill_ExtendedFeature(&table);
  KvModelSetters_Fill_DeviceSettings(&table);
  KvModelSetters_Fill_FlashFiles(&table);
  KvModelSetters_Fill_ImageSettings(&table);
  KvModelSetters_Fill_DefectFiles(&table);
  return table;
}

using Tables = ReplaceableTable<KvModelSetterTable, BuildBuiltInTable>;

}  // namespace

// Null stands for a slot without a function in all three arrays. The two chain hooks get working
// functions at once, so they do not depend on a later fill.
void KvModelSetters_Fill_Defaults(KvModelSetterTable* table) {
  for (KvModelSetter& setter : table->setters) setter = nullptr;
  for (KvSettableCheck& check : table->settable_checks) check = nullptr;
  for (KvStringSetter& setter : table->string_setters) setter = nullptr;
  // The extended feature's float set and settable check are filled by
  // their own modules.
  table->ext_feature_float = nullptr;
  table->ext_feature_float_settable = nullptr;
  // The chain hooks themselves: without a chain (or without the stage)
  // the push goes nowhere and the switch finds no processor.
  table->push = &KvApiToGentlParamModel::PushToProcessors;
  table->processor_switch = &KvApiToGentlParamModel::SwitchProcessor;
}

// Takes text setters by name, so a module need not know the index of its parameter. A list may
// cover only some names, and the setters of the others stay as they were. A name missing from
// kKvSetStrings sets nothing, and a name listed twice keeps its last setter.
void KvModelSetters_FillStrings(KvModelSetterTable* table,
                                std::initializer_list<KvStringSetterByName> setters) {
  for (const KvStringSetterByName& entry : setters) {
    for (uint32_t index = 0; index < kKvSetStringCount; ++index) {
      // For "device_user_id" the comparison fails at 0, 1 and 2 and matches at 3, where the setter
      // is stored and the search ends.
      if (std::strcmp(kKvSetStrings[index].name, entry.name) == 0) {
        table->string_setters[index] = entry.setter;
        break;
      }
    }
  }
}

// Gives parameters without a real setter a definite answer in place of a null slot. A try to set
// the chip temperature, for example, returns KV_READ_ONLY_PARAM without reaching the model.
void KvModelSetters_Fill_Fixed(KvModelSetterTable* table) {
  for (uint16_t slot : {KV_SETTER_AVAILABLE_BANDWIDTH, KV_SETTER_WIDTH_TOTAL,
                        KV_SETTER_HEIGHT_TOTAL,
                        KV_SETTER_DEVICE_UNIT_REGISTER_ENUM_VALUE_COUNT,
                        KV_SETTER_DEVICE_UNIT_REGISTER_ENUM_VALUE,
                        KV_SETTER_CHIP_TEMP, KV_SETTER_HOUS_TEMP,
                        KV_SETTER_HOUS_BACK_SIDE_TEMP,
                        KV_SETTER_SENSOR_BOARD_TEMP}) {
    table->setters[slot] = RefuseReadOnly;
  }
  // The payload size is refused with a different code from the read-only group, so callers can
  // tell the two cases apart.
  table->setters[KV_SETTER_IMGPAYLOADSIZE] = RefuseNotSupported;
  table->setters[KV_SETTER_PROC_ENGINE] = AcceptAndIgnore;
}

// Exposure and gain take fractional values and so use FloatSetterSlot; the adapters in the other
// fills of this file are for integers.
void KvModelSetters_Fill_Exposure(KvModelSetterTable* table) {
  using Model = KvApiToGentlParamModel;
  table->setters[KV_SETTER_EXPOSURE] = FloatSetterSlot<&Model::SetExposureTime_Handler>;
  table->setters[KV_SETTER_GAIN] = FloatSetterSlot<&Model::SetGain_Handler>;
}

// Only the settable check of the extended feature's float is set here. Its setter,
// ext_feature_float, is left as KvModelSetters_Fill_Defaults made it.
void KvModelSetters_Fill_Model(KvModelSetterTable* table) {
  using Model = KvApiToGentlParamModel;
  table->setters[KV_SETTER_DEBUG_LEVEL] = IntSetterSlot<&Model::SetDebugLevel_Handler>;
  table->setters[KV_SETTER_GENTL_STREAM_EN] = IntSetterSlot<&Model::SetGenTLStreamEn_Handler>;
  table->ext_feature_float_settable = ExtFeatureSettableSlot;
}

// Only the four values can be set. Their limits and increments, which the getter table answers,
// have no counterpart here.
void KvModelSetters_Fill_ImageSize(KvModelSetterTable* table) {
  using Model = KvApiToGentlParamModel;
  table->setters[KV_SETTER_WIDTH] = IntSetterSlot<&Model::SetWidth>;
  table->setters[KV_SETTER_HEIGHT] = IntSetterSlot<&Model::SetHeight>;
  table->setters[KV_SETTER_OFFSETX] = IntSetterSlot<&Model::SetOffsetX>;
  table->setters[KV_SETTER_OFFSETY] = IntSetterSlot<&Model::SetOffsetY>;
}

// Only the alpha setting for RGB32 belongs to this fill. The data format itself is set in
// KvModelSetters_Fill_PixelFormat, although its getter is in the image format fill of the getter
// table.
void KvModelSetters_Fill_ImageFormat(KvModelSetterTable* table) {
  using Model = KvApiToGentlParamModel;
  table->setters[KV_SETTER_IMGDATAFORMATRGB32ALPHA] =
      IntSetterSlot<&Model::SetImageDataFormatRGB32Alpha_Handler>;
}

// The pairing of slots and methods mirrors the getter table, with T for the time slopes and
// KNEEPOINT for the percentages. Change both tables together, so that a written value is read back
// from the same place.
void KvModelSetters_Fill_MultiSlope(KvModelSetterTable* table) {
  using Model = KvApiToGentlParamModel;
  table->setters[KV_SETTER_HDR] = IntSetterSlot<&Model::SetHDR>;
  table->setters[KV_SETTER_HDR_KNEEPOINT_COUNT] = IntSetterSlot<&Model::SetHDR_KNEEPOINT_COUNT>;
  table->setters[KV_SETTER_HDR_T1] = IntSetterSlot<&Model::SetHDRTimeSlope1>;
  table->setters[KV_SETTER_HDR_T2] = IntSetterSlot<&Model::SetHDRTimeSlope2>;
  table->setters[KV_SETTER_HDR_KNEEPOINT1] = IntSetterSlot<&Model::SetHDRKnee1Percent>;
  table->setters[KV_SETTER_HDR_KNEEPOINT2] = IntSetterSlot<&Model::SetHDRKnee2Percent>;
}

void KvModelSetters_Fill_PixelFormat(KvModelSetterTable* table) {
  using Model = KvApiToGentlParamModel;
  table->setters[KV_SETTER_IMGDATAFORMAT] = IntSetterSlot<&Model::SetImageDataFormat>;
  table->setters[KV_SETTER_SENSOR_BIT_DEPTH] = IntSetterSlot<&Model::SetSensorDataBitDepth>;
  table->setters[KV_SETTER_OUTPUT_BIT_DEPTH] = IntSetterSlot<&Model::SetDeviceOutputDataBitDepth>;
  table->setters[KV_SETTER_IMAGE_DATA_BIT_DEPTH] = IntSetterSlot<&Model::SetImageDataBitDepth>;
  table->setters[KV_SETTER_OUTPUT_BIT_PACKING] =
      IntSetterSlot<&Model::SetDeviceOutputDataPacking_Handler>;
  table->setters[KV_SETTER_OUTPUT_BIT_PACKING_TYPE] =
      IntSetterSlot<&Model::SetDeviceOutputDataPackingType_Handler>;
  table->setters[KV_SETTER_SHUTTER_TYPE] = IntSetterSlot<&Model::SetShutterType_Handler>;
  table->setters[KV_SETTER_SENSOR_TAPS] = IntSetterSlot<&Model::SetSensorTaps_Handler>;
  // This method takes an unsigned value, while setters receive an int32_t, so it needs
  // UIntSetterSlot.
  table->setters[KV_SETTER_TRANSPORT_PIXEL_FORMAT] =
      UIntSetterSlot<&Model::SetTransportPixelFormat>;
  // Checks live in an array of their own with separate indexes. This fill gives one to the output
  // and image data bit depths; the sensor bit depth gets a setter but no check here.
  table->settable_checks[KV_SETTABLE_OUTPUT_BIT_DEPTH] =
      CheckSlot<&Model::IsSettable_DeviceOutputDataBitDepth>;
  table->settable_checks[KV_SETTABLE_IMAGE_DATA_BIT_DEPTH] =
      CheckSlot<&Model::IsSettable_ImageDataBitDepth>;
}

// The input selector can be set here, but the matching getter fill has no slot for it. The input
// levels captured during an image are the reverse case: they have getters there and no setters
// here.
void KvModelSetters_Fill_DigitalLines(KvModelSetterTable* table) {
  using Model = KvApiToGentlParamModel;
  table->setters[KV_SETTER_TRIGGER_SOURCE] = IntSetterSlot<&Model::SetTriggerSource>;
  table->setters[KV_SETTER_TRIGGER_SELECTOR] = IntSetterSlot<&Model::SetTriggerSelector_Handler>;
  table->setters[KV_SETTER_TRIGGER_SOFTWARE] = IntSetterSlot<&Model::SetTriggerSoftware>;
  table->setters[KV_SETTER_GPI_SELECTOR] = IntSetterSlot<&Model::SetGPISelector_Handler>;
  table->setters[KV_SETTER_GPI_MODE] = IntSetterSlot<&Model::SetGPIMode_Handler>;
  table->setters[KV_SETTER_GPI_LEVEL] = IntSetterSlot<&Model::SetGPILevel_Handler>;
  table->setters[KV_SETTER_GPO_MODE] = IntSetterSlot<&Model::SetGPOMode_Handler>;
  table->setters[KV_SETTER_LED_SELECTOR] = IntSetterSlot<&Model::SetLEDSelector>;
  table->setters[KV_SETTER_LED_MODE] = IntSetterSlot<&Model::SetLEDMode>;
  // T0 is the falling edge and T1 the rising edge, as in the getter table.
  table->setters[KV_SETTER_DBNC_T0] = IntSetterSlot<&Model::SetGPIDebounceFallingEdge>;
  table->setters[KV_SETTER_DBNC_T1] = IntSetterSlot<&Model::SetGPIDebounceRisingEdge>;
}

const KvModelSetterTable& KvModelSetters() { return Tables::Current(); }

// The installed table replaces setters, checks, text setters and hooks together, so one made for a
// single parameter should start as a copy of the current table.
const KvModelSetterTable* KvModelSetters_Install(const KvModelSetterTable* table) {
  return Tables::Install(table);
}
