// The zl family's extensions, cooler poll and temperatures.
//
// The camera regulates its cooler itself: the driver sends it the two
// regulation sets on every status-thread pass while cooling is on, switches
// the cooler with control bit 0, and keeps the cooler status block the poll
// reads (signed 16-bit little-endian values in hundredths of a degree; 0:
// the sensor is absent) for the temperature calls and extensions 1037-1044.
// Every extension id this family does not add goes to the zf family's.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comModeRecord.h"
#include "legacy/zfFamily.h"
#include "legacy/zfModeQueue.h"
#include "legacy/zlFamily.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"

namespace {

constexpr const char kSource[] = "zfStuff";

CameraFtbl MakeZlEntries() {
  CameraFtbl table{};
  table.SetExtention = zl_SetExtention;
  table.GetExtention = zl_GetExtention;
  table.PollCooler = zl_PollCooler;
  table.GetTemperatureEx = zl_GetTemperatureEx;
  return table;
}

// ---- extension ids ---------------------------------------------------------------------
constexpr uint32_t kExtSetFirst = 1015;  // the two regulation sets, word by word
constexpr uint32_t kExtSetLast = kExtSetFirst + 2 * kZlRegulationWords - 1;  // 1036
constexpr uint32_t kExtSensorFirst = 1037;
constexpr uint32_t kExtSensorLast = 1044;
constexpr uint32_t kExtHsIndex = 1299;
constexpr uint32_t kExtHsLocFirst = 1300;  // H1LOC, H2LOC, HLLOC, RGLOC, SHLOC: 3 values each
constexpr uint32_t kExtHsLocLast = 1314;
constexpr uint32_t kExtDOutPhase0 = 1327;
constexpr uint32_t kExtDOutPhase1 = 1328;
constexpr uint32_t kExtHdsFirst = 1329;  // HDS: 6 values
constexpr uint32_t kExtHdsLast = 1334;
constexpr uint32_t kExtHsync = 1340;
constexpr uint32_t kExtVskip = 1342;

constexpr uint32_t kHsSets = 4;
constexpr uint32_t kLocValues = 3;
constexpr int32_t kDOutPhaseMask = 0x3F;

// The status block's byte offset of each sensor of extensions 1037-1044
// (with its TADJ offset) and whether the value stays raw (1042, 1043).
struct SensorPlace {
  uint32_t offset;
  bool raw;
};
constexpr SensorPlace kSensors[kExtSensorLast - kExtSensorFirst + 1] = {
    {2, false}, {4, false}, {6, false}, {8, false}, {10, false}, {14, true}, {16, true},
    {18, false},
};
constexpr uint32_t kChipOffset = 2;
constexpr uint32_t kHousingOffset = 6;
constexpr int kTadjChip = 0;
constexpr int kTadjHousing = 2;

constexpr uint8_t kCoolerBitClear = 0x00;
constexpr uint8_t kCoolerBitSet = 0x80;

[[nodiscard]] int16_t StatusWord(_CAMERA* camera, uint32_t offset) {
  const uint8_t* block = ztctx::cooler_status_block(camera);
  return static_cast<int16_t>(static_cast<uint16_t>(block[offset] | block[offset + 1] << 8));
}

// A TADJ offset x 100 as an unsigned whole number (modulo 2^32, so that a
// negative offset subtracts); an offset that is not a number, or too large to
// be a temperature, counts as 0.
[[nodiscard]] uint32_t TadjHundredths(double offset) {
  const double hundredths = offset * 100.0;
  if (!std::isfinite(hundredths) || std::fabs(hundredths) >= 2147483648.0) return 0;
  return static_cast<uint32_t>(static_cast<int64_t>(hundredths));
}

uint16_t* RegulationWord(_CAMERA* camera, uint32_t id) {
  const uint32_t word = id - kExtSetFirst;
  return word < kZlRegulationWords ? &ztctx::regulation_set_1(camera)[word]
                                   : &ztctx::regulation_set_2(camera)[word - kZlRegulationWords];
}

// The record of the current mode (null outside the mode table).
ZtModeRecord* CurrentMode(_CAMERA* camera) {
  return comModeRecordOf(camera, ztSettingsStateOf(camera)->mode);
}

// The value of extensions 1300-1314 and 1329-1334: set k (the high-speed set
// index) of the high-speed timing block the current mode's "HSSEL" names.
// Null when the mode, "HSSEL" or the set index lies outside its table.
int32_t* HsValue(_CAMERA* camera, uint32_t id) {
  const ZtModeRecord* mode = CurrentMode(camera);
  if (mode == nullptr) return nullptr;
  const int32_t hssel = mode->HSSEL;
  const int32_t k = *ztctx::hs_set_index(camera);
  if (hssel < 0 || static_cast<uint32_t>(hssel) >= kZtProfileTableEntries) return nullptr;
  if (k < 0 || static_cast<uint32_t>(k) >= kHsSets) return nullptr;
  ZtClockEntry4& block = reinterpret_cast<ZtClockEntry4*>(ztctx::hs_blocks(camera))[hssel];
  if (id >= kExtHdsFirst) return &block.HDS[k][id - kExtHdsFirst];
  int32_t(*const locations[])[kHsSets][kLocValues] = {&block.H1LOC, &block.H2LOC, &block.HLLOC,
                                                       &block.RGLOC, &block.SHLOC};
  const uint32_t n = id - kExtHsLocFirst;
  return &(*locations[n / kLocValues])[k][n % kLocValues];
}

[[nodiscard]] bool IsHsValue(uint32_t id) {
  return (id >= kExtHsLocFirst && id <= kExtHsLocLast) || (id >= kExtHdsFirst && id <= kExtHdsLast);
}

// One regulation set as the camera takes it: eleven little-endian words.
[[nodiscard]] DWORD WriteRegulationSet(ZTDEVICEHANDLE* handle, uint32_t address, const uint16_t* words) {
  uint8_t bytes[2 * kZlRegulationWords];
  for (uint32_t i = 0; i < kZlRegulationWords; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(words[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
  }
  return zfWriteTg(handle, address, sizeof(bytes), bytes);
}

}  // namespace

const CameraFtbl* zlFamilyEntrySet() {
  static const CameraFtbl entries = MakeZlEntries();
  return &entries;
}

extern "C" {

int32_t zl_SetExtention(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id, uint32_t value) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (id >= kExtSetFirst && id <= kExtSetLast) {
    *RegulationWord(camera, id) = static_cast<uint16_t>(value);
    return KV_OK;
  }
  if (id >= kExtSensorFirst && id <= kExtSensorLast) return KV_INVALID_ARG;
  if (IsHsValue(id)) {
    int32_t* place = HsValue(camera, id);
    if (place == nullptr) return KV_INVALID_ARG;
    *place = static_cast<int32_t>(value);
    return KV_OK;
  }
  switch (id) {
    case kExtHsIndex:
      // Only the four sets of a high-speed block; another index is refused
      // and the index stays.
      if (value >= kHsSets) return KV_INVALID_ARG;
      *ztctx::hs_set_index(camera) = static_cast<int32_t>(value);
      return KV_OK;
    case kExtDOutPhase0:
    case kExtDOutPhase1:
      comStateOf(camera)->DOutPhase[id - kExtDOutPhase0] =
          static_cast<int32_t>(value) & kDOutPhaseMask;
      return KV_OK;
    case kExtHsync:
    case kExtVskip: {
      ZtModeRecord* mode = CurrentMode(camera);
      if (mode == nullptr) return KV_INVALID_ARG;
      if (id == kExtVskip) {
        mode->Vskip = static_cast<int32_t>(value);
      } else {
        mode->SynPos = static_cast<int32_t>(value);
        mode->Hsync0 = static_cast<int32_t>(value);
      }
      return KV_OK;
    }
    default:
      return zf_SetExtention(handle, camera, id, value);
  }
}

int32_t zl_GetExtention(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id, uint32_t* value) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (value == nullptr) return KV_INVALID_ARG;
  if (id >= kExtSetFirst && id <= kExtSetLast) {
    *value = *RegulationWord(camera, id);
    return KV_OK;
  }
  if (id >= kExtSensorFirst && id <= kExtSensorLast) {
    const SensorPlace& sensor = kSensors[id - kExtSensorFirst];
    const int16_t raw = StatusWord(camera, sensor.offset);
    const uint32_t raw_value = static_cast<uint32_t>(static_cast<int32_t>(raw));
    if (sensor.raw || raw == 0) {
      *value = raw_value;
    } else {
      *value = raw_value + TadjHundredths(ztctx::tadj_offsets(camera)[id - kExtSensorFirst]);
    }
    return KV_OK;
  }
  if (IsHsValue(id)) {
    const int32_t* place = HsValue(camera, id);
    if (place == nullptr) return KV_INVALID_ARG;
    *value = static_cast<uint32_t>(*place);
    return KV_OK;
  }
  switch (id) {
    case kExtHsIndex:
      return KV_INVALID_ARG;
    case kExtDOutPhase0:
    case kExtDOutPhase1:
      *value = static_cast<uint32_t>(comStateOf(camera)->DOutPhase[id - kExtDOutPhase0]);
      return KV_OK;
    case kExtHsync:
    case kExtVskip: {
      const ZtModeRecord* mode = CurrentMode(camera);
      if (mode == nullptr) return KV_INVALID_ARG;
      *value = static_cast<uint32_t>(id == kExtVskip ? mode->Vskip : mode->Hsync0);
      return KV_OK;
    }
    default:
      return zf_GetExtention(handle, camera, id, value);
  }
}

int32_t zl_PollCooler(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  // Read into a buffer of its own: a failed read leaves the last block.
  uint8_t status[kZlCoolerStatusSize] = {};
  const DWORD read = zfReadTg(handle, kZfStatusAddress, sizeof(status), status);
  if (read != 0) {
    KV_LOG(KV_DL_TRACE, "Cooler camera status\r\n");
    return static_cast<int32_t>(read);
  }
  std::memcpy(ztctx::cooler_status_block(camera), status, sizeof(status));

  if (*ztctx::cooling_on(camera) == 0) {
    // A control byte the camera refused leaves the cooler running: answered.
    return static_cast<int32_t>(zfWriteControl(handle, kCoolerBitSet));
  }
  DWORD written = WriteRegulationSet(handle, kZlCoolerSet1Address, ztctx::regulation_set_1(camera));
  if (written == 0) {
    written = WriteRegulationSet(handle, kZlCoolerSet2Address, ztctx::regulation_set_2(camera));
  }
  // The control byte goes even after a refused set (the camera regulates
  // with the set it holds); the first refusal is the answer.
  const DWORD control = zfWriteControl(handle, kCoolerBitClear);
  return static_cast<int32_t>(written != 0 ? written : control);
}

int32_t zl_GetTemperatureEx(ZTDEVICEHANDLE* handle, float* housing, float* chip) {
  if (housing == nullptr || chip == nullptr) return KV_INVALID_ARG;
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  const double* tadj = ztctx::tadj_offsets(camera);
  *housing = static_cast<float>((tadj[kTadjHousing] * 100.0 + StatusWord(camera, kHousingOffset)) /
                                100.0);
  *chip = static_cast<float>((tadj[kTadjChip] * 100.0 + StatusWord(camera, kChipOffset)) / 100.0);
  KV_LOG(KV_DL_TRACE, "zt40GetTemperatureEx : Thousing=%3.1f, Tchip=%3.1f\n",
         static_cast<double>(*housing), static_cast<double>(*chip));
  FREECAMCONTEXT(kSource, handle, camera);
  return KV_OK;
}

}  // extern "C"
