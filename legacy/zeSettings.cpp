// The ze family's extension values, register access by unit, the frame
// timestamp, and the camera microcontroller's Pt1000 temperatures and
// cooler.
//
// The microcontroller is reached with SAL_FX3_MCU_SendCommand: every packet
// is the 10-byte header and two parameter words (14 bytes), and every answer
// carries its word at byte 8 (legacy/zeFamily.h has the commands).
#include <cmath>
#include <cstdint>
#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"
#include "USB30/ZtUsbDevice.h"
#include "USB30/transport/Usb30Mcu.h"
#include "USB30/transport/Usb30Memory.h"
#include "legacy/zaFamily.h"
#include "legacy/zeFamily.h"
#include "legacy/zkFamily.h"
#include "legacy/zlFamily.h"
#include "legacy/ztFamilyContext.h"
#include "platform/kv_log.h"

namespace {

constexpr const char kSource[] = "zeStuff";

// ---- extension ids ----------------------------------------------------------------------
// (1005, 1400, 1402 and 1404 are the za line's shared values:
// zaStoreSharedExtention, zaPlainExtention.)
constexpr uint32_t kExtInputSelector = 1047;
constexpr uint32_t kExtDebounceEnable = 1048;
constexpr uint32_t kExtDebounceT0 = 1049;
constexpr uint32_t kExtDebounceT1 = 1050;
constexpr uint32_t kExtDebouncePolarity = 1051;
constexpr uint32_t kExtOverwritePolicy = 1052;
constexpr uint32_t kExtFrequency = 1079;
constexpr uint32_t kExtNoValue = 1101;
constexpr uint32_t kExtInfoWord = 1102;
constexpr uint32_t kExtUsb3Link = 1103;
constexpr uint32_t kExtFeature7 = 1343;
constexpr uint32_t kExtFeature8 = 1344;
constexpr uint32_t kExtMult = 1315;
constexpr uint32_t kExtVgaGainMult = 1316;
constexpr uint32_t kExtOffset = 1319;
constexpr uint32_t kExtVsub = 1401;

// The inputs whose debounce settings 1048 and 1051 reach (1047 selects one).
constexpr uint32_t kDebounceInputs = 2;
// The debounce times are given in units of 5, and the hook takes them
// doubled within 15 bits.
constexpr uint32_t kDebounceTimeScale = 5;
constexpr uint32_t kDebounceTimeMask = 0x7FFF;

// ---- registers by unit ------------------------------------------------------------------
constexpr uint32_t kRegUnitFpga = 1;
constexpr uint32_t kRegisterBytes = 4;

// ---- the microcontroller ----------------------------------------------------------------
constexpr uint32_t kMcuPacketSize = kFx3McuHeaderSize + 2 * sizeof(uint16_t);
constexpr uint32_t kMcuAnswerSize = 16;
constexpr uint32_t kMcuAnswerWord = 8;
constexpr uint16_t kCoolerOn = 1;
constexpr uint16_t kCoolerOff = 0;
constexpr uint8_t kControlOn = 0x02;
constexpr uint8_t kControlOff = 0x01;
constexpr uint8_t kNoDrive = 255;
constexpr uint8_t kNoLimit = 0;

// The bridge in front of the Pt1000 sensor and the sensor's curve
// (R = R0 (1 + A T + B T^2), R0 = 1000 ohm).
constexpr double kConversionScale = 0.256 / 32768.0;
constexpr double kBridgeUpper = 2420000.0;
constexpr double kBridgeLower = 2200.0;
constexpr double kKiloOhm = 1000.0;
constexpr double kASquared = 1.527480889e-5;
constexpr double kMinusFourB = 2.31e-6;
constexpr double kA = 0.0039083;
constexpr double kTwoB = -1.155e-6;

void Put16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

// One microcontroller command with two parameter words: 0 and the answer
// word, or 3.
[[nodiscard]] int32_t McuCommand(ZTDEVICEHANDLE* handle, uint16_t command, uint16_t first, uint16_t second,
                   uint16_t* word) {
  uint8_t packet[kMcuPacketSize] = {};
  Put16(packet + kFx3McuHeaderSize, first);
  Put16(packet + kFx3McuHeaderSize + 2, second);
  // A short answer leaves the word 0 rather than a former answer's.
  uint8_t answer[kMcuAnswerSize] = {};
  if (SAL_FX3_MCU_SendCommand(handle, command, answer, sizeof(answer), packet, sizeof(packet)) !=
      0) {
    return KV_WRITEREG;
  }
  if (word != nullptr) {
    *word = static_cast<uint16_t>(answer[kMcuAnswerWord] | answer[kMcuAnswerWord + 1] << 8);
  }
  return KV_OK;
}

// One Pt1000 conversion: start, poll until the answer turns negative, read.
// 49 when the result is not ready after the polls; the temperature is only
// written for a fresh result.
[[nodiscard]] int32_t Convert(ZTDEVICEHANDLE* handle, uint16_t sensor, float* celsius) {
  int32_t result = McuCommand(handle, kZeMcuConvert, sensor, kZeConvertStart, nullptr);
  if (result != KV_OK) return result;
  bool ready = false;
  for (uint32_t poll = 0; poll < kZeConvertPolls && !ready; ++poll) {
    uint16_t state = 0;
    result = McuCommand(handle, kZeMcuConvert, sensor, kZeConvertPoll, &state);
    if (result != KV_OK) return result;
    ready = static_cast<int16_t>(state) < 0;
  }
  if (!ready) return KV_DEVICE_NOT_READY;
  uint16_t raw = 0;
  result = McuCommand(handle, kZeMcuConvert, sensor, kZeConvertRead, &raw);
  if (result != KV_OK) return result;
  *celsius = static_cast<float>(zeTemperatureOfConversion(static_cast<int16_t>(raw)));
  return KV_OK;
}

// Housing and chip; without a cooler the camera has no chip sensor and the
// chip reads as the housing. Both outputs stay as they were on a failure.
[[nodiscard]] int32_t ReadTemperatures(ZTDEVICEHANDLE* handle, _CAMERA* camera, float* housing, float* chip) {
  const bool cooled = *ztctx::cooler_present(camera) != 0;
  float c = 0;
  if (cooled) {
    const int32_t result = Convert(handle, kZeMcuChipSensor, &c);
    if (result != KV_OK) return result;
  }
  float h = 0;
  const int32_t result = Convert(handle, kZeMcuHousingSensor, &h);
  if (result != KV_OK) return result;
  *housing = h;
  *chip = cooled ? c : h;
  return KV_OK;
}

// The cooler drive register's next value, `gap` whole degrees from the
// target: down (more drive) when the chip is too warm, else up. Larger gaps
// take larger steps while the register has room for them; the register stays
// within 0 to 255.
[[nodiscard]] int32_t StepDown(int32_t d, int32_t gap) {
  if (gap >= 9 && d > 16) return d - 16;
  if (gap >= 5 && d > 8) return d - 8;
  if (gap >= 3 && d > 4) return d - 4;
  if (gap >= 2 && d > 2) return d - 2;
  return d > 0 ? d - 1 : 0;
}
[[nodiscard]] int32_t StepUp(int32_t d, int32_t gap) {
  if (gap >= 5 && d < 247) return d + 8;
  if (gap >= 3 && d <= 250) return d + 4;
  if (gap >= 2 && d < 253) return d + 2;
  return d < 255 ? d + 1 : 255;
}

// Tenths of a degree, as the regulation compares them.
[[nodiscard]] long Tenths(float celsius) { return std::lround(static_cast<double>(celsius) * 10.0); }

// One regulation step with the cooler switched on.
[[nodiscard]] int32_t Regulate(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint8_t control) {
  int32_t result = KV_OK;
  if ((control & kControlOn) == 0) {
    result = zeWriteMcuRegister(handle, kZeRegCoolerControl,
                                static_cast<uint8_t>((control & ~kControlOff) | kControlOn));
    if (result != KV_OK) return result;
    result = McuCommand(handle, kZeMcuCoolerSwitch, kCoolerOn, 0, nullptr);
    if (result != KV_OK) return result;
  }
  float housing = 0;
  float chip = 0;
  result = ReadTemperatures(handle, camera, &housing, &chip);
  if (result != KV_OK) return result;
  const float target = *ztctx::cooling_target(camera);
  if (Tenths(chip) != Tenths(target)) {
    uint8_t drive = 0;
    result = zeReadMcuRegister(handle, kZeRegCoolerDrive, &drive);
    if (result != KV_OK) return result;
    const double difference = static_cast<double>(chip) - static_cast<double>(target);
    const auto gap = static_cast<int32_t>(std::fabs(difference));
    const int32_t next = difference > 0 ? StepDown(drive, gap) : StepUp(drive, gap);
    result = zeWriteMcuRegister(handle, kZeRegCoolerDrive, static_cast<uint8_t>(next));
    if (result != KV_OK) return result;
    KV_LOG(KV_DL_FATAL, "r %d\n", static_cast<int>(next));
  }
  result = McuCommand(handle, kZeMcuCoolerApply, 0, 0, nullptr);
  if (result != KV_OK) return result;
  *ztctx::chip_temperature_last(camera) = chip;
  *ztctx::housing_temperature_last(camera) = housing;
  return KV_OK;
}

// The cooler off: no drive, no limit, the control register's off bit.
[[nodiscard]] int32_t SwitchOff(ZTDEVICEHANDLE* handle, uint8_t control) {
  int32_t result = zeWriteMcuRegister(handle, kZeRegCoolerDrive, kNoDrive);
  if (result == KV_OK) result = zeWriteMcuRegister(handle, kZeRegCoolerLimit, kNoLimit);
  if (result == KV_OK) {
    result = zeWriteMcuRegister(handle, kZeRegCoolerControl,
                                static_cast<uint8_t>((control & ~kControlOn) | kControlOff));
  }
  if (result == KV_OK) result = McuCommand(handle, kZeMcuCoolerSwitch, kCoolerOff, 0, nullptr);
  return result;
}

// The calibration value of a double extension in the slot of the current
// timing block and channel; null for another id or outside the slots.
float* CalibrationValue(_CAMERA* camera, uint32_t id) {
  const uint32_t block = *ztctx::gain_index(camera);
  const int32_t channel = *ztctx::hs_set_index(camera);
  if (block >= kZeCalibrationSlots || channel < 0 ||
      static_cast<uint32_t>(channel) >= kZeChannels) {
    return nullptr;
  }
  ZeCalibrationSlot& slot = zeCalibrationSlots(camera)[block];
  switch (id) {
    case kExtMult:
      return &slot.mult[channel];
    case kExtOffset:
      return &slot.offset[channel];
    case kExtVgaGainMult:
      return &slot.vga_gain_mult[channel];
    default:
      return nullptr;
  }
}

ZeVsubSlot* CurrentVsubSlot(_CAMERA* camera) {
  const uint32_t block = *ztctx::gain_index(camera);
  return block < kZeCalibrationSlots ? &zeVsubSlots(camera)[block] : nullptr;
}

}  // namespace

int32_t zeReadMcuRegister(ZTDEVICEHANDLE* handle, uint8_t reg, uint8_t* value) {
  if (value == nullptr) return KV_INVALID_ARG;
  uint16_t word = 0;
  const int32_t result = McuCommand(handle, kZeMcuReadRegister, reg, 0, &word);
  if (result == KV_OK) *value = static_cast<uint8_t>(word);
  return result;
}

int32_t zeWriteMcuRegister(ZTDEVICEHANDLE* handle, uint8_t reg, uint8_t value) {
  return McuCommand(handle, kZeMcuWriteRegister, reg, value, nullptr);
}

double zeTemperatureOfConversion(int16_t r) {
  const double a = kConversionScale * r;
  // The sensor's resistance in kiloohms, which is R / R0.
  const double q = (1.0 + a) * kBridgeUpper / ((1.0 - a) * kBridgeLower) / kKiloOhm;
  return (std::sqrt(kASquared + kMinusFourB * (1.0 - q)) - kA) / kTwoB;
}

extern "C" {

// ---- extension values ------------------------------------------------------------------------

int32_t ze_SetExtention(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id, uint32_t value) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  CameraFtbl* ftbl = &camera->camera_ftbl;
  switch (id) {
    case kExtInputSelector:
      // Inputs 1 and 2; another value names no input and the selection stays.
      if (value < 1 || value > kDebounceInputs) return KV_INVALID_ARG;
      *ztctx::lut_index(camera) = static_cast<int32_t>(value - 1);
      return KV_OK;
    case kExtDebounceEnable:
      if (ftbl->ExtentionHook2 == nullptr) return KV_INVALID_ARG;
      return ftbl->ExtentionHook2(handle, camera, value,
                                  static_cast<uint32_t>(*ztctx::lut_index(camera)));
    case kExtDebounceT0:
    case kExtDebounceT1:
      return ZT_FTBL_CALL(ftbl, ExtentionHook1, handle, camera,
                          ((value * kDebounceTimeScale) & kDebounceTimeMask) * 2,
                          id == kExtDebounceT0 ? 0 : 1);
    case kExtDebouncePolarity:
      return ZT_FTBL_CALL(ftbl, ExtentionHook3, handle, camera, value,
                          static_cast<uint32_t>(*ztctx::lut_index(camera)));
    case kExtOverwritePolicy:
      *ztctx::ring_overwrite_policy(camera) = value != 0 ? 1 : 0;
      return KV_OK;
    case kExtFrequency:
      *ztctx::frequency(camera) = value;
      return KV_OK;
    default:
      // The bit depth (a value other than 0, 8, 10, 12 or 14 is passed over)
      // and the three switches.
      if (zaStoreSharedExtention(camera, id, value)) return KV_OK;
      return zl_SetExtention(handle, camera, id, value);
  }
}

int32_t ze_GetExtention(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id, uint32_t* value) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (value == nullptr) return KV_INVALID_ARG;
  if (const uint32_t* place = zaPlainExtention(camera, id)) {
    *value = *place;
    return KV_OK;
  }
  switch (id) {
    case kExtFrequency:
      *value = *ztctx::frequency(camera);
      return KV_OK;
    case kExtNoValue:
    case kExtInfoWord:
      return zk_GetExtention(handle, camera, id, value);
    case kExtUsb3Link: {
      const ZTUSBDEVICE* device = zkDeviceOf(handle);
      *value = device != nullptr && device->usb2_link == 0 ? 1 : 0;
      return KV_OK;
    }
    case kExtFeature7:
    case kExtFeature8:
      *value = static_cast<uint32_t>(*ztctx::feature_word(camera) >> (id == kExtFeature7 ? 7 : 8) &
                                     1);
      return KV_OK;
    default:
      return zl_GetExtention(handle, camera, id, value);
  }
}

int32_t ze_SetExtentionDouble(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, uint32_t id,
                              double value) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (id == kExtVsub) {
    ZeVsubSlot* slot = CurrentVsubSlot(camera);
    if (slot == nullptr) return KV_INVALID_ARG;
    slot->offset = static_cast<float>(value);
    slot->absolute = static_cast<float>(value + *ztctx::vsub_base(camera));
    slot->frequency = static_cast<int32_t>(*ztctx::frequency(camera));
    return KV_OK;
  }
  float* place = CalibrationValue(camera, id);
  if (place == nullptr) return KV_INVALID_ARG;
  *place = static_cast<float>(value);
  zeCalibrationSlots(camera)[*ztctx::gain_index(camera)].freq =
      static_cast<int32_t>(*ztctx::frequency(camera));
  return KV_OK;
}

int32_t ze_GetExtentionDouble(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, uint32_t id,
                              double* value) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (value == nullptr) return KV_INVALID_ARG;
  if (id == kExtVsub) {
    const ZeVsubSlot* slot = CurrentVsubSlot(camera);
    if (slot == nullptr) return KV_INVALID_ARG;
    *value = slot->offset;
    return KV_OK;
  }
  const float* place = CalibrationValue(camera, id);
  if (place == nullptr) return KV_INVALID_ARG;
  *value = *place;
  return KV_OK;
}

// ---- registers by unit -----------------------------------------------------------------------

// `out` is the caller's 32-bit word; it is written only by a read that
// succeeded.
int32_t ze_ReadRegEx(ZTDEVICEHANDLE* handle, _CAMERA* /*camera*/, uint32_t unit,
                     uint32_t address, uint8_t* out) {
  if (handle == nullptr) return KV_INVALID_HANDLE;
  if (out == nullptr) return KV_INVALID_ARG;
  if (unit != kRegUnitFpga) {
    KV_LOG(KV_DL_ERROR, "ze_ReadRegEx ERROR: selected register unit not supproted\n");
    return KV_NOT_SUPPORTED;
  }
  uint8_t bytes[kRegisterBytes] = {};
  if (ReadMemoryUSB30(handle, address, bytes, sizeof(bytes), kUsb30UnitFpga, 0) != 0) {
    KV_LOG(KV_DL_ERROR, "ze_ReadRegEx ERROR: register read operation failed\n");
    return KV_READREG;
  }
  std::memcpy(out, bytes, sizeof(bytes));
  return KV_OK;
}

int32_t ze_WriteRegEx(ZTDEVICEHANDLE* handle, _CAMERA* /*camera*/, uint32_t unit,
                      uint32_t address, uint32_t value) {
  if (handle == nullptr) return KV_INVALID_HANDLE;
  if (unit != kRegUnitFpga) {
    KV_LOG(KV_DL_ERROR, "ze_WriteRegEx ERROR: selected register unit not supproted\n");
    return KV_NOT_SUPPORTED;
  }
  if (WriteMemoryUSB30(handle, address, &value, sizeof(value), kUsb30UnitFpga, 0) != 0) {
    KV_LOG(KV_DL_ERROR, "zk_WriteRegEx ERROR: register write operation failed\n");
    return KV_WRITEREG;
  }
  return KV_OK;
}

// ---- temperatures and the cooler -------------------------------------------------------------

int32_t ze_GetTemperatureEx(ZTDEVICEHANDLE* handle, float* housing, float* chip) {
  if (housing == nullptr || chip == nullptr) return KV_INVALID_ARG;
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  KV_LOG(KV_DL_TRACE, "zt40GetTemperatureEx\n");
  const int32_t result = ReadTemperatures(handle, camera, housing, chip);
  if (result == KV_OK) {
    KV_LOG(KV_DL_TRACE, "zt40GetTemperatureEx : Thousing=%3.1f, Tchip=%3.1f\n",
           static_cast<double>(*housing), static_cast<double>(*chip));
  }
  FREECAMCONTEXT(kSource, handle, camera);
  return result;
}

int32_t ze_PollCooler(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (*ztctx::cooler_present(camera) == 0) return KV_NOT_INITIALIZED;
  uint8_t control = 0;
  const int32_t result = zeReadMcuRegister(handle, kZeRegCoolerControl, &control);
  if (result != KV_OK) return result;
  if (*ztctx::cooling_on(camera) != 0) return Regulate(handle, camera, control);
  if ((control & kControlOn) != 0) return SwitchOff(handle, control);
  return KV_OK;
}

int32_t ze_PollTG(ZTDEVICEHANDLE* /*handle*/, _CAMERA* /*camera*/) { return KV_OK; }

// ---- frames ------------------------------------------------------------------------------------

int32_t ze_GetTimestamp(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t* seconds,
                        uint32_t* microseconds) {
  // The current frame's last field keeps the leader's time in microseconds,
  // where the za line keeps its own.
  return za_GetTimestamp(handle, camera, seconds, microseconds);
}

int32_t ze_CalculateBlackLevel(ZTDEVICEHANDLE* /*handle*/, _CAMERA* /*camera*/,
                               ZtFrameRecord* /*frame*/) {
  // The family's frames get their black level in the processing.
  return KV_NOT_SUPPORTED;
}

}  // extern "C"
