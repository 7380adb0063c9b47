// The zk family's extension values: the integer and double set and get
// slots. Most values live where the legacy sensor handlers read them (the
// sensor-object places of the context, the sensor-layer bridge's region
// table); the calibration values are those the camera-memory profile keeps;
// the rest have places of their own (legacy/ztFamilyContext.def). Nothing
// here takes a lock: the settings API holds the camera context around these
// calls.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"
#include "USB30/transport/Usb30Identity.h"
#include "USB30/transport/Usb30Memory.h"
#include "USB30/transport/Usb30Transport.h"
#include "legacy/zaFamily.h"
#include "legacy/zkFamily.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFrameBuffer.h"
#include "legacy/ztSalBridge.h"
#include "legacy/ztSettings.h"

namespace {

// ---- ids ----------------------------------------------------------------------------------
// (1005, 1052, 1400, 1402 and 1404 are the za line's shared values:
// zaStoreSharedExtention, zaPlainExtention.)
constexpr uint32_t kExt1008 = 1008;
constexpr uint32_t kExtNothing = 1009;
constexpr uint32_t kExtReadoutOption = 1012;
constexpr uint32_t kExtHorizontalFlip = 1013;
constexpr uint32_t kExtVerticalFlip = 1014;
constexpr uint32_t kExtOutputReduction = 1046;
constexpr uint32_t kExtInputSelector = 1047;
constexpr uint32_t kExtDebounceEnable = 1048;
constexpr uint32_t kExtDebounceT0 = 1049;
constexpr uint32_t kExtDebounceT1 = 1050;
constexpr uint32_t kExtDebouncePolarity = 1051;
constexpr uint32_t kExtFirstInteger = 1053;
constexpr uint32_t kExtLastInteger = 1060;
constexpr uint32_t kExt1061 = 1061;
constexpr uint32_t kExtHdr = 1070;
constexpr uint32_t kExtHdrT1 = 1071;
constexpr uint32_t kExtHdrT2 = 1072;
constexpr uint32_t kExtHdrKneepoint1 = 1074;
constexpr uint32_t kExtHdrKneepoint2 = 1075;
constexpr uint32_t kExtHdrKneepointCount = 1076;
constexpr uint32_t kExtSensorClock = 1079;
constexpr uint32_t kExtFreqMin = 1080;
constexpr uint32_t kExtFreqMax = 1081;
constexpr uint32_t kExtFreqMax16 = 1082;
constexpr uint32_t kExtFreqStepA = 1083;
constexpr uint32_t kExtFrequencyA = 1085;
constexpr uint32_t kExtTableAWord1 = 1086;
constexpr uint32_t kExtTableAWord2 = 1087;
constexpr uint32_t kExtBl1p = 1088;
constexpr uint32_t kExtBl2p990 = 1089;
constexpr uint32_t kExtFirstBlFloat = 1090;  // BL25_offset, BL25_slope, BL48_offset, BL48_slope
constexpr uint32_t kExtLastBlFloat = 1093;
constexpr uint32_t kExtKpe = 1094;
constexpr uint32_t kExtActiveArea = 1095;
constexpr uint32_t kExtActiveOffsetX = 1096;
constexpr uint32_t kExtActiveOffsetY = 1097;
constexpr uint32_t kExtOffs = 1098;
constexpr uint32_t kExtXms = 1099;
constexpr uint32_t kExtDirectUpdate = 1100;
constexpr uint32_t kExtNoValue = 1101;
constexpr uint32_t kExtInfoWord = 1102;
constexpr uint32_t kExtUsb2Link = 1103;
constexpr uint32_t kExtSensorFeature = 1104;
constexpr uint32_t kExtRegionSelect = 1105;
constexpr uint32_t kExtRegionInformation = 1106;
constexpr uint32_t kExtRegionMode = 1107;
constexpr uint32_t kExtRegionEnabled = 1108;
constexpr uint32_t kExtRegionHeight = 1109;
constexpr uint32_t kExtRegionOffsetX = 1110;
constexpr uint32_t kExtRegionOffsetY = 1111;
constexpr uint32_t kExtWidth = 1112;
constexpr uint32_t kExtHeight = 1113;
constexpr uint32_t kExtOffsetX = 1114;
constexpr uint32_t kExtOffsetY = 1115;
constexpr uint32_t kExtRegionsReset = 1116;
constexpr uint32_t kExtRegionCount = 1117;
constexpr uint32_t kExtRegionRoomAbove = 1118;
constexpr uint32_t kExtRegionRoomBelow = 1119;
constexpr uint32_t kExtAppliedExposure = 1120;
constexpr uint32_t kExtBlBase = 1150;
constexpr uint32_t kExtFirstTableBWord = 1203;  // words 1 to 3
constexpr uint32_t kExtLastTableBWord = 1205;
constexpr uint32_t kExtFreqStepB = 1206;
constexpr uint32_t kExtFrequencyB = 1207;
constexpr uint32_t kExtSensorRegister = 4000;
constexpr uint32_t kExtSensorRegisterValue = 4001;

// The capability-word bit each capability id reads.
struct CapabilityBit {
  uint32_t id;
  uint32_t bit;
};
constexpr CapabilityBit kCapabilityBits[] = {
    {1323, 0}, {1324, 1}, {1325, 2}, {1326, 3}, {1341, 6},
    {1343, 7}, {1344, 8}, {1345, 9}, {1346, 10}, {1403, 11},
};

// ---- the frequency calibration ---------------------------------------------------------
// Table A holds three u16 per frequency step, table B four.
constexpr uint32_t kTableAWords = 3;
constexpr uint32_t kTableBWords = 4;
constexpr uint32_t kFreqMin = 0;
constexpr uint32_t kFreqMax = 1;
constexpr uint32_t kFreqMax16 = 2;
constexpr uint32_t kFreqStep = 3;

// Answered for 1096/1097 while no frame geometry can be had.
constexpr int32_t kNotAcquiring = KV_ACQUISITION_STOPED;
// The debounce times are given in units of 10.
constexpr uint32_t kDebounceTimeScale = 10;
constexpr double kFixedPointOne = 65536.0;
constexpr uint32_t kOffsMask = 0x7F;
constexpr uint32_t kSensorRegisterMask = 0xFF;
constexpr uint32_t kSensorSubUnit = 0;

[[nodiscard]] uint32_t Flag(uint32_t value) { return value != 0 ? 1u : 0u; }

uint16_t* TableA(_CAMERA* camera) { return const_cast<uint16_t*>(*ztctx::CalibTable(camera)); }
uint8_t* TableB(_CAMERA* camera) { return const_cast<uint8_t*>(*ztctx::CalibTable2(camera)); }

// The entry index of a frequency: false outside freq_min..freq_max (or
// without a step, when no entry has an index).
[[nodiscard]] bool EntryIndex(const uint16_t* header, uint32_t frequency, uint32_t* index) {
  if (header[kFreqStep] == 0 || frequency < header[kFreqMin] || frequency > header[kFreqMax]) {
    return false;
  }
  *index = (frequency - header[kFreqMin]) / header[kFreqStep];
  return true;
}

// A new step for both tables: the table of the extension is allocated
// again for the new range's entries (contents written by later extension
// values), the other one is dropped when its entries no longer match.
[[nodiscard]] int32_t SetFreqStep(_CAMERA* camera, uint32_t value, bool table_b) {
  ztctx::CalibHeader(camera)[kFreqStep] = static_cast<uint16_t>(value);
  const bool allocated =
      zkReplaceCalibrationTable(camera, table_b, zkCalibrationEntries(camera));
  zkDropTablesOutsideRange(camera);
  return allocated ? KV_OK : KV_MEMORY_ALLOCATION;
}

// Word `word` of table B's entry `index` (entries of 8 bytes).
uint8_t* TableBWord(uint8_t* table, uint32_t index, uint32_t word) {
  return table + (size_t{index} * kTableBWords + word) * sizeof(uint16_t);
}
void StoreTableBWord(uint8_t* table, uint32_t index, uint32_t word, uint32_t value) {
  const uint16_t stored = static_cast<uint16_t>(value);
  std::memcpy(TableBWord(table, index, word), &stored, sizeof stored);
}
[[nodiscard]] uint16_t TableBValue(uint8_t* table, uint32_t index, uint32_t word) {
  uint16_t value = 0;
  std::memcpy(&value, TableBWord(table, index, word), sizeof value);
  return value;
}

// 1207, and 1085 without table A: a frequency in range becomes the current
// one and the first word of its table-B entry.
void SetFrequencyB(_CAMERA* camera, uint32_t value) {
  uint8_t* table = TableB(camera);
  uint32_t index = 0;
  if (table == nullptr || !EntryIndex(ztctx::CalibHeader(camera), value, &index)) return;
  *ztctx::zk_current_frequency(camera) = static_cast<uint16_t>(value);
  StoreTableBWord(table, index, 0, value);
}

void SetFrequencyA(_CAMERA* camera, uint32_t value) {
  uint16_t* table = TableA(camera);
  if (table == nullptr) {
    SetFrequencyB(camera, value);
    return;
  }
  uint32_t index = 0;
  if (!EntryIndex(ztctx::CalibHeader(camera), value, &index)) return;
  *ztctx::zk_current_frequency(camera) = static_cast<uint16_t>(value);
  table[size_t{index} * kTableAWords] = static_cast<uint16_t>(value);
  if (uint8_t* b = TableB(camera); b != nullptr) StoreTableBWord(b, index, 0, value);
}

// The entry index of the current frequency, when there is one in range.
[[nodiscard]] bool CurrentEntry(_CAMERA* camera, uint32_t* index) {
  return EntryIndex(ztctx::CalibHeader(camera), *ztctx::zk_current_frequency(camera), index);
}

// ---- the black-level floats ------------------------------------------------------------
void SetBlFloat(_CAMERA* camera, uint32_t id, float value) {
  const uint32_t which = id - kExtFirstBlFloat;
  ztctx::zk_bl_floats(camera)[which] = value;
  *ztctx::zk_bl_mask(camera) |= uint64_t{1} << which;
}

// A float as 16.16 fixed point, truncated toward zero; a value beyond the
// 32-bit word keeps its low 32 bits, and one that is not a number reads 0.
[[nodiscard]] uint32_t FixedPoint(float value) {
  const double scaled = std::trunc(static_cast<double>(value) * kFixedPointOne);
  if (!std::isfinite(scaled)) return 0;
  constexpr double kLimit = 9.2e18;  // within int64_t
  if (scaled >= kLimit || scaled <= -kLimit) return 0;
  return static_cast<uint32_t>(static_cast<int64_t>(scaled));
}

// ---- the region table (the sensor-layer bridge's) --------------------------------------
[[nodiscard]] int32_t CallRegionSlot(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t place, uint32_t value) {
  void* slot = zkDeviceFunction(handle, place);
  if (slot == nullptr) return KV_INVALID_ARG;
  return reinterpret_cast<DeviceSalValueFn>(slot)(handle, camera, value);
}

// Regions 1 to 7 back to region mode 0, then region 0 selected.
[[nodiscard]] int32_t ResetRegions(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  if (zkDeviceFunction(handle, kDeviceSalSelectRegion) == nullptr ||
      zkDeviceFunction(handle, kDeviceSalSetRegionValue) == nullptr) {
    return KV_INVALID_ARG;
  }
  for (uint32_t region = 1; region < kDeviceSalRegionCount; ++region) {
    // Regions 1 to 7 are reset as far as the sensor layer takes them; the
    // answer is that of selecting region 0, which the camera is left with.
    (void)CallRegionSlot(handle, camera, kDeviceSalSelectRegion, region);
    (void)CallRegionSlot(handle, camera, kDeviceSalSetRegionValue, 0);
  }
  return CallRegionSlot(handle, camera, kDeviceSalSelectRegion, 0);
}

// The height of the current mode's row (0 when the mode has no row).
[[nodiscard]] uint32_t CurrentModeHeight(_CAMERA* camera) {
  const uint8_t* row = ztModeRowOf(camera, ztSettingsStateOf(camera)->mode);
  return row != nullptr ? ztRowWord(row, ztrow::dwCy) : 0;
}

// 1118: the end of the nearest enabled region below the selected one.
[[nodiscard]] uint32_t RoomAbove(const DeviceSalState* state, uint32_t selected) {
  for (uint32_t i = selected; i-- > 0;) {
    const DeviceSalRegion& region = state->regions[i];
    if (region.active != 0) return region.offset_y + region.height;
  }
  return 0;
}

// 1119: the start of the nearest enabled region above the selected one, up
// to the region count value; else the current mode's height.
[[nodiscard]] uint32_t RoomBelow(_CAMERA* camera, const DeviceSalState* state, uint32_t selected) {
  const uint32_t last = std::min(state->region_count, kDeviceSalRegionCount - 1);
  for (uint32_t i = selected + 1; i <= last; ++i) {
    const DeviceSalRegion& region = state->regions[i];
    if (region.active != 0) return region.offset_y;
  }
  return CurrentModeHeight(camera);
}

// ---- 1096 and 1097 ------------------------------------------------------------------------
// The active-area offset of the last frame's geometry: the columns (x) or
// lines (y) its mode row puts before the active area (black, garbage and gap
// margins), as the frame's input-image features report them.
[[nodiscard]] int64_t FrameActiveOffset(const ZtModeRecord& row, bool vertical) {
  const auto u = [](int32_t value) { return value > 0 ? int64_t{value} : 0; };
  return vertical ? u(row.VblackT) + u(row.VgarbT) + u(row.VgapT)
                  : u(row.HblackL) + u(row.HgarbL) + u(row.HgapL);
}

// 1096 (x) and 1097 (y): 45 while the camera is not acquiring or has
// delivered no frame yet. Without flag 1046 the value is the last frame's
// active-area offset. With flag 1046 it is taken from the mode record whose
// index is the current mode minus the context's mode count: that record's
// origin ("Horigin" or "Vorigin") minus the frame's active-area offset.
// Nothing more is known of what this value is meant to give; this keeps to
// exactly that rule, and a difference that names no mode record answers 11.
[[nodiscard]] int32_t ActiveOffset(_CAMERA* camera, bool vertical, int64_t* offset) {
  ZtAcquisitionState* acquisition = ztAcquisitionStateOf(camera);
  if (ztLoadFlag(acquisition->running) == 0) return kNotAcquiring;
  const ZtFieldRecord* field = ztCurrentFieldRecord(ztFrameBufferOf(acquisition->current_frame));
  if (field == nullptr) return kNotAcquiring;
  const int64_t active = FrameActiveOffset(field->descriptor.row, vertical);
  if (*ztctx::zk_output_reduction(camera) == 0) {
    *offset = active;
    return KV_OK;
  }
  const int64_t index =
      int64_t{ztSettingsStateOf(camera)->mode} - int64_t{*ztctx::mode_count(camera)};
  if (index < 0 || index >= int64_t{kZtModeTableRows}) return KV_INVALID_ARG;
  const uint8_t* row = ztModeRowOf(camera, static_cast<uint32_t>(index));
  if (row == nullptr) return KV_INVALID_ARG;
  const int32_t origin =
      static_cast<int32_t>(ztRowWord(row, vertical ? ztrow::Vorigin : ztrow::Horigin));
  *offset = int64_t{origin} - active;
  return KV_OK;
}

// ---- the sensor register (4000, 4001) ------------------------------------------------
[[nodiscard]] int32_t WriteSelectedSensorRegister(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  return static_cast<int32_t>(WriteMemoryUSB30Ex(handle, *ztctx::zk_sensor_register(camera), bytes,
                                                 sizeof bytes, kZkSensorRegisterUnit,
                                                 kSensorSubUnit));
}

[[nodiscard]] int32_t ReadSelectedSensorRegister(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t* value) {
  uint8_t bytes[2] = {0, 0};
  const DWORD read = ReadMemoryUSB30(handle, *ztctx::zk_sensor_register(camera), bytes,
                                     sizeof bytes, kZkSensorRegisterUnit, kSensorSubUnit);
  if (read == 0) *value = bytes[0] | uint32_t{bytes[1]} << 8;
  return static_cast<int32_t>(read);
}

}  // namespace

extern "C" {

int32_t zk_SetExtention(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id, uint32_t value) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (zaStoreSharedExtention(camera, id, value)) return KV_OK;
  if (id >= kExtFirstInteger && id <= kExtLastInteger) {
    ztctx::zk_ext_integers(camera)[id - kExtFirstInteger] = value;
    return KV_OK;
  }
  if (id >= kExtFirstBlFloat && id <= kExtLastBlFloat) {
    SetBlFloat(camera, id, static_cast<float>(value / kFixedPointOne));
    return KV_OK;
  }
  if (id >= kExtFirstTableBWord && id <= kExtLastTableBWord) {
    uint8_t* table = TableB(camera);
    uint32_t index = 0;
    if (table != nullptr && CurrentEntry(camera, &index)) {
      StoreTableBWord(table, index, id - kExtFirstTableBWord + 1, value);
    }
    return KV_OK;
  }
  CameraFtbl* ftbl = ztCameraFtblOf(camera);
  switch (id) {
    case kExt1008:
      *ztctx::zk_ext_1008(camera) = Flag(value);
      return KV_OK;
    case kExtNothing:
      return KV_OK;
    case kExtReadoutOption:
      *ztctx::ReadoutOption(camera) = static_cast<uint16_t>(value);
      return KV_OK;
    case kExtHorizontalFlip:
      *ztctx::HorizontalFlip(camera) = static_cast<int32_t>(Flag(value));
      return KV_OK;
    case kExtVerticalFlip:
      *ztctx::VerticalFlip(camera) = static_cast<int32_t>(Flag(value));
      return KV_OK;
    case kExtOutputReduction:
      *ztctx::zk_output_reduction(camera) = Flag(value);
      return KV_OK;
    case kExtInputSelector:
      *ztctx::zk_input_selector(camera) = value - 1;
      return KV_OK;
    case kExtDebounceEnable:
      return ZT_FTBL_CALL(ftbl, ExtentionHook2, handle, camera, value, 0);
    case kExtDebounceT0:
    case kExtDebounceT1:
      return ZT_FTBL_CALL(ftbl, ExtentionHook1, handle, camera,
                          (value * kDebounceTimeScale) & 0xFFFFu, id == kExtDebounceT0 ? 0 : 1);
    case kExtDebouncePolarity:
      return ZT_FTBL_CALL(ftbl, ExtentionHook3, handle, camera, value, 0);
    case kExt1061:
      *ztctx::zk_ext_1061(camera) = Flag(value);
      return KV_OK;
    case kExtHdr:
      *ztctx::HdrEnable(camera) = static_cast<int32_t>(Flag(value));
      return KV_OK;
    case kExtHdrT1:
      ztctx::HdrKneeValues(camera)[0] = static_cast<uint8_t>(value);
      return KV_OK;
    case kExtHdrT2:
      ztctx::HdrKneeValues(camera)[1] = static_cast<uint8_t>(value);
      return KV_OK;
    case kExtHdrKneepoint1:
      ztctx::HdrKneeValues(camera)[2] = value;
      return KV_OK;
    case kExtHdrKneepoint2:
      ztctx::HdrKneeValues(camera)[3] = value;
      return KV_OK;
    case kExtHdrKneepointCount:
      ztctx::HdrKneeCount(camera)[0] = static_cast<uint8_t>(value);
      return KV_OK;
    case kExtFreqMin:
      ztctx::CalibHeader(camera)[kFreqMin] = static_cast<uint16_t>(value);
      // A table sized for the former range would be read past its end.
      zkDropTablesOutsideRange(camera);
      return KV_OK;
    case kExtFreqMax:
      ztctx::CalibHeader(camera)[kFreqMax] = static_cast<uint16_t>(value);
      // A table sized for the former range would be read past its end.
      zkDropTablesOutsideRange(camera);
      return KV_OK;
    case kExtFreqMax16:
      ztctx::CalibHeader(camera)[kFreqMax16] = static_cast<uint16_t>(value);
      return KV_OK;
    case kExtFreqStepA:
      return SetFreqStep(camera, value, false);
    case kExtFreqStepB:
      return SetFreqStep(camera, value, true);
    case kExtFrequencyA:
      SetFrequencyA(camera, value);
      return KV_OK;
    case kExtFrequencyB:
      SetFrequencyB(camera, value);
      return KV_OK;
    case kExtTableAWord1:
    case kExtTableAWord2: {
      uint16_t* table = TableA(camera);
      uint32_t index = 0;
      if (table != nullptr && CurrentEntry(camera, &index)) {
        table[size_t{index} * kTableAWords + (id - kExtTableAWord1 + 1)] =
            static_cast<uint16_t>(value);
      }
      return KV_OK;
    }
    case kExtBl1p:
      ztctx::CalibExtValues(camera)[0] = value;
      return KV_OK;
    case kExtBl2p990:
      ztctx::CalibExtValues(camera)[1] = value;
      return KV_OK;
    case kExtKpe:
      ztctx::CalibExtValues(camera)[2] = value;
      return KV_OK;
    case kExtXms:
      ztctx::CalibExtValues(camera)[3] = value;
      return KV_OK;
    case kExtBlBase:
      *ztctx::zk_bl_base(camera) = static_cast<int32_t>(value);
      return KV_OK;
    case kExtOffs:
      *ztctx::BlackLevelBase(camera) = value & kOffsMask;
      return KV_OK;
    case kExtActiveArea:
      *ztctx::za_bpl_active_area(camera) = Flag(value);
      return KV_OK;
    case kExtDirectUpdate:
      *ztctx::zk_direct_update(camera) = value;
      return KV_OK;
    case kExtSensorFeature:
      *ztctx::AuxWord(camera) = static_cast<uint16_t>(value);
      return KV_OK;
    case kExtRegionSelect:
      return CallRegionSlot(handle, camera, kDeviceSalSelectRegion, value);
    case kExtRegionMode:
      return CallRegionSlot(handle, camera, kDeviceSalSetRegionValue, value);
    case kExtRegionsReset:
      return ResetRegions(handle, camera);
    case kExtSensorRegister:
      *ztctx::zk_sensor_register(camera) = value & kSensorRegisterMask;
      return KV_OK;
    case kExtSensorRegisterValue:
      return WriteSelectedSensorRegister(handle, camera, value);
    default:
      return KV_INVALID_ARG;
  }
}

int32_t zk_GetExtention(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id, uint32_t* value) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (value == nullptr) return KV_INVALID_ARG;
  if (const uint32_t* place = zaPlainExtention(camera, id)) {
    *value = *place;
    return KV_OK;
  }
  for (const CapabilityBit& capability : kCapabilityBits) {
    if (capability.id == id) {
      *value = static_cast<uint32_t>(*ztctx::CapabilityMask(camera) >> capability.bit & 1);
      return KV_OK;
    }
  }
  if (id >= kExtFirstBlFloat && id <= kExtLastBlFloat) {
    *value = FixedPoint(ztctx::zk_bl_floats(camera)[id - kExtFirstBlFloat]);
    return KV_OK;
  }
  if (id >= kExtFirstTableBWord && id <= kExtLastTableBWord) {
    uint8_t* table = TableB(camera);
    uint32_t index = 0;
    if (table != nullptr && CurrentEntry(camera, &index)) {
      *value = TableBValue(table, index, id - kExtFirstTableBWord + 1);
    }
    return KV_OK;
  }
  const uint16_t* header = ztctx::CalibHeader(camera);
  const DeviceSalState* regions = ztSalStateOf(camera);
  const uint32_t selected = *ztctx::RoiSelected(camera);
  const ZtSettingsState* settings = ztSettingsStateOf(camera);
  switch (id) {
    case kExtHorizontalFlip:
      *value = static_cast<uint32_t>(*ztctx::HorizontalFlip(camera));
      return KV_OK;
    case kExtVerticalFlip:
      *value = static_cast<uint32_t>(*ztctx::VerticalFlip(camera));
      return KV_OK;
    case kExtHdr:
      *value = static_cast<uint32_t>(*ztctx::HdrEnable(camera));
      return KV_OK;
    case kExtHdrT1:
      *value = ztctx::HdrKneeValues(camera)[0];
      return KV_OK;
    case kExtHdrT2:
      *value = ztctx::HdrKneeValues(camera)[1];
      return KV_OK;
    case kExtHdrKneepoint1:
      *value = ztctx::HdrKneeValues(camera)[2];
      return KV_OK;
    case kExtHdrKneepoint2:
      *value = ztctx::HdrKneeValues(camera)[3];
      return KV_OK;
    case kExtHdrKneepointCount:
      *value = ztctx::HdrKneeCount(camera)[0];
      return KV_OK;
    case kExtSensorClock:
      *value = *ztctx::SensorClock(camera);
      return KV_OK;
    case kExtFreqMin:
      *value = header[kFreqMin];
      return KV_OK;
    case kExtFreqMax:
      *value = header[kFreqMax];
      return KV_OK;
    case kExtFreqMax16:
      *value = header[kFreqMax16];
      return KV_OK;
    case kExtFreqStepA:
    case kExtFreqStepB:
      *value = header[kFreqStep];
      return KV_OK;
    case kExtFrequencyA:
    case kExtFrequencyB:
      *value = *ztctx::zk_current_frequency(camera);
      return KV_OK;
    case kExtTableAWord1:
    case kExtTableAWord2: {
      const uint16_t* table = TableA(camera);
      uint32_t index = 0;
      if (table != nullptr && CurrentEntry(camera, &index)) {
        *value = table[size_t{index} * kTableAWords + (id - kExtTableAWord1 + 1)];
      }
      return KV_OK;
    }
    case kExtBl1p:
      *value = ztctx::CalibExtValues(camera)[0];
      return KV_OK;
    case kExtBl2p990:
      *value = ztctx::CalibExtValues(camera)[1];
      return KV_OK;
    case kExtKpe:
      *value = ztctx::CalibExtValues(camera)[2];
      return KV_OK;
    case kExtXms:
      *value = ztctx::CalibExtValues(camera)[3];
      return KV_OK;
    case kExtOffs:
      *value = *ztctx::BlackLevelBase(camera);
      return KV_OK;
    case kExtBlBase:
      *value = static_cast<uint32_t>(*ztctx::zk_bl_base(camera));
      return KV_OK;
    case kExtActiveArea:
      *value = *ztctx::za_bpl_active_area(camera);
      return KV_OK;
    case kExtActiveOffsetX:
    case kExtActiveOffsetY: {
      int64_t offset = 0;
      const int32_t answer = ActiveOffset(camera, id == kExtActiveOffsetY, &offset);
      if (answer == KV_OK) *value = static_cast<uint32_t>(offset);
      return answer;
    }
    case kExtNoValue:
      return KV_OK;
    case kExtInfoWord: {
      if (handle == nullptr || handle->transport.ReadQlet == nullptr) return KV_INVALID_HANDLE;
      DWORD word = 0;
      if (handle->transport.ReadQlet(handle, kQletInfoWord, &word) != 0) return KV_READREG;
      *value = word;
      return KV_OK;
    }
    case kExtUsb2Link: {
      const ZTUSBDEVICE* device = zkDeviceOf(handle);
      *value = device != nullptr && device->usb2_link != 0 ? 1 : 0;
      return KV_OK;
    }
    case kExtSensorFeature:
      *value = *ztctx::AuxWord(camera);
      return KV_OK;
    case kExtRegionSelect:
      *value = selected;
      return KV_OK;
    case kExtRegionInformation: {
      void* slot = zkDeviceFunction(handle, kDeviceSalGetRegionCount);
      if (slot == nullptr) return KV_INVALID_ARG;
      uint32_t information = 0;
      const int32_t answer = reinterpret_cast<DeviceSalCountFn>(slot)(handle, camera, &information);
      if (answer == KV_OK) *value = information & 0xFFFFu;
      return answer;
    }
    case kExtRegionEnabled:
    case kExtRegionHeight:
    case kExtRegionOffsetX:
    case kExtRegionOffsetY: {
      if (selected >= kDeviceSalRegionCount) return KV_INVALID_ARG;
      const DeviceSalRegion& region = regions->regions[selected];
      *value = id == kExtRegionEnabled  ? region.active
               : id == kExtRegionHeight ? region.height
               : id == kExtRegionOffsetX ? region.offset_x
                                         : region.offset_y;
      return KV_OK;
    }
    case kExtWidth:
      *value = settings->width;
      return KV_OK;
    case kExtHeight:
      *value = settings->height;
      return KV_OK;
    case kExtOffsetX:
      *value = settings->offset_x;
      return KV_OK;
    case kExtOffsetY:
      *value = settings->offset_y;
      return KV_OK;
    case kExtRegionCount:
      *value = regions->region_count;
      return KV_OK;
    case kExtRegionRoomAbove:
      if (selected >= kDeviceSalRegionCount) return KV_INVALID_ARG;
      *value = RoomAbove(regions, selected);
      return KV_OK;
    case kExtRegionRoomBelow:
      if (selected >= kDeviceSalRegionCount) return KV_INVALID_ARG;
      *value = RoomBelow(camera, regions, selected);
      return KV_OK;
    case kExtAppliedExposure:
      *value = *ztctx::ExposureAppliedUs(camera);
      return KV_OK;
    case kExtSensorRegister:
      *value = *ztctx::zk_sensor_register(camera);
      return KV_OK;
    case kExtSensorRegisterValue:
      return ReadSelectedSensorRegister(handle, camera, value);
    default:
      return KV_INVALID_ARG;
  }
}

int32_t zk_SetExtentionDouble(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, uint32_t id,
                              double value) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (id < kExtFirstBlFloat || id > kExtLastBlFloat) return KV_INVALID_ARG;
  SetBlFloat(camera, id, static_cast<float>(value));
  return KV_OK;
}

int32_t zk_GetExtentionDouble(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, uint32_t id,
                              double* value) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (value == nullptr) return KV_INVALID_ARG;
  if (id >= kExtFirstBlFloat && id <= kExtLastBlFloat) {
    *value = ztctx::zk_bl_floats(camera)[id - kExtFirstBlFloat];
    return KV_OK;
  }
  if (id == kExtActiveOffsetX || id == kExtActiveOffsetY) {
    int64_t offset = 0;
    const int32_t answer = ActiveOffset(camera, id == kExtActiveOffsetY, &offset);
    if (answer == KV_OK) *value = static_cast<double>(offset);
    return answer;
  }
  return KV_INVALID_ARG;
}

}  // extern "C"
