// The zk family's settings handlers: the mode, exposure, region and gain
// changes under the TG lock (carried out by the device SAL table's bridge
// operations), the packets per block, LEDs, the trigger register, the camera
// reset, the frame counter, register access by unit, the user id in the I2C
// EEPROM, the factory information, the housing and image-sensor
// temperatures and the sensor register bus of a sensor model.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "Include/kvFAPI/kvApiCodes.h"
#include "USB30/transport/Usb30Identity.h"
#include "USB30/transport/Usb30Memory.h"
#include "USB30/transport/Usb30Transport.h"
#include "legacy/zfModeQueue.h"
#include "legacy/zkFamily.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztProducts.h"
#include "legacy/ztSalBridge.h"
#include "legacy/ztSettings.h"
#include "legacy/ztTransportHooks.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

constexpr const char kSource[] = "zkStuff";

// How long a mode, exposure, region or gain change waits for the TG lock.

// SetModeEx's packets-per-block values the worker can stream with.
constexpr uint32_t kMinPptb = 64;
constexpr uint32_t kMaxPptb = 4096;

// Trigger register values.
constexpr uint16_t kTriggerPing = 1;
constexpr uint16_t kTriggerSoftwareOn = 2;
constexpr uint16_t kTriggerOff = 0;

// LEDs 1 to 3 and their modes 4 to 8. A value of kLedRefused is a mode the
// LED does not have.
constexpr uint32_t kLedCount = 3;
constexpr uint32_t kFirstLedMode = 4;
constexpr uint32_t kLastLedMode = 8;
constexpr uint32_t kLedRefused = 0xFFFFFFFFu;
constexpr uint32_t kLedValues[kLedCount][kLastLedMode - kFirstLedMode + 1] = {
    {0x1, 0x2, 0x7, 0x0, 0x10},
    {0x100, 0x200, 0x700, 0x0, 0x1000},
    {kLedRefused, kLedRefused, kLedRefused, 0x8000, 0x0},
};

// The capability bit of cameras that count their frames in register 44.
constexpr uint64_t kCapabilityFrameCounter = uint64_t{1} << 7;

// Register units of ReadRegEx and WriteRegEx.
constexpr uint32_t kRegUnitSensor = 0;
constexpr uint32_t kRegUnitFpga = 1;

// The user-id record: tag, version, record length, then the text.
constexpr uint16_t kUserIdTag = 2013;
constexpr uint16_t kUserIdVersion = 1;
constexpr uint32_t kUserIdTextOffset = 8;
constexpr uint16_t kEepromAddressWidth = 2;
constexpr DWORD kUserIdSettleMs = 10;

// The factory record: 432 bytes of the I2C EEPROM from byte 8; the text d at
// record byte 24 and the value at record byte 20.
constexpr uint8_t kFactoryDevice = 0xA0;
constexpr uint16_t kFactoryOffset = 8;
constexpr uint32_t kFactoryRecordSize = 432;
constexpr size_t kFactoryValueOffset = 20;
constexpr size_t kFactoryTextOffset = 24;
constexpr uint8_t kErasedByte = 0xFF;
constexpr char kNotSet[] = "Not set";

// The I2C temperature sensor's register 0: the temperature in 1/16 degC as a
// 12-bit two's-complement value in the upper bits of a big-endian word.
constexpr uint16_t kTemperatureRegister = 0;
constexpr uint16_t kTemperatureAddressWidth = 1;
constexpr uint32_t kTemperatureShift = 4;
constexpr int32_t kTemperatureSignBit = 0x800;
constexpr int32_t kTemperatureRange = 0x1000;
constexpr float kDegreesPerStep = 0.0625f;

// The image sensor's temperature register pair (low byte, high byte).
constexpr uint32_t kSensorTemperatureLow = 126;
constexpr uint32_t kSensorTemperatureHigh = 127;
constexpr uint32_t kTemperatureSensorBus = 1;
constexpr uint32_t kNoSensorBus = 255;

struct SensorBusRow {
  uint32_t sub_unit;
  uint32_t first_id;
  uint32_t last_id;
};
constexpr SensorBusRow kSensorBusRows[] = {
#define ZK_SENSOR_BUS(sub_unit, first_id, last_id) {sub_unit, first_id, last_id},
#include "legacy/zkSensorRegisterBus.def"
};

// The frame every TG-based setter shares: the enter line, the work under
// the TG lock, the exit line with the current timing-set index.
template <typename Work>
[[nodiscard]] int32_t UnderTgLock(_CAMERA* camera, const char* enter, const char* exit, Work work) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  KV_LOG(KV_DL_TRACE, "%s", enter);
  if (!tgTakeApiLock(camera)) return KV_TIMEOUT;
  const int32_t result = work();
  // Releasing the TG load lock this call took cannot fail.
  (void)ReleaseMutex(ztTgLoadLock(camera));
  KV_LOG(KV_DL_TRACE, exit, static_cast<int>(*ztctx::descriptor_ring_index(camera)));
  return result;
}

// The set-mode operation with the context's current values, one of them
// replaced by the caller (an exposure, offset or size change the bridge
// has no single operation for).
enum class Current { kNone, kExposure, kOffsetX, kOffsetY, kWidth, kHeight };
[[nodiscard]] int32_t ApplyCurrent(ZTDEVICEHANDLE* handle, _CAMERA* camera, Current which, uint32_t value) {
  auto apply = reinterpret_cast<DeviceSalApplyModeFn>(zkDeviceFunction(handle, kDeviceSalApplyMode));
  if (apply == nullptr) return KV_OK;
  ZtSettingsState s = *ztSettingsStateOf(camera);
  switch (which) {
    case Current::kExposure: s.exposure = value; break;
    case Current::kOffsetX: s.offset_x = value; break;
    case Current::kOffsetY: s.offset_y = value; break;
    case Current::kWidth: s.width = value; break;
    case Current::kHeight: s.height = value; break;
    case Current::kNone: break;
  }
  return apply(handle, camera, s.exposure, s.mode, s.offset_x, s.offset_y, s.width, s.height);
}

// A single change: the bridge's own operation when the table has one, else
// the whole mode with the new value.
[[nodiscard]] int32_t SingleChange(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t place, Current which,
                     uint32_t value) {
  auto change = reinterpret_cast<DeviceSalValueFn>(zkDeviceFunction(handle, place));
  if (change != nullptr) return change(handle, camera, value);
  return ApplyCurrent(handle, camera, which, value);
}

// A single change under the TG lock with its enter and exit lines.
[[nodiscard]] int32_t SingleChangeUnderTgLock(ZTDEVICEHANDLE* handle, _CAMERA* camera, const char* enter,
                                const char* exit, uint32_t place, Current which,
                                uint32_t value) {
  return UnderTgLock(camera, enter, exit,
                     [&] { return SingleChange(handle, camera, place, which, value); });
}
constexpr char kRegionEnter[] = "zk_SetOffsetX enter\n";
constexpr char kRegionExit[] = "zk_SetOffsetX exit %d\n";

[[nodiscard]] DWORD WriteFpga(ZTDEVICEHANDLE* handle, uint16_t reg, uint16_t value) {
  return WriteMemoryUSB30(handle, reg, &value, sizeof(value), kZkFpgaRegisterUnit,
                          kZkFpgaSubUnit);
}

[[nodiscard]] uint32_t SensorModelId(const _CAMERA* camera) { return GetSensorIDFromSn(camera->context_id); }

void CopyNotSet(char* text) { std::memcpy(text, kNotSet, sizeof(kNotSet)); }

}  // namespace

extern "C" {

// ---- mode, exposure, region and gain under the TG lock ---------------------------------------

int32_t zk_SetMode(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t exposure, uint32_t mode,
                   ZtModeDescriptor* /*descriptor*/, uint32_t offset_x, uint32_t offset_y,
                   uint32_t width, uint32_t height) {
  return UnderTgLock(camera, "SetMode enter\n", "SetMode exit %d\n", [&] {
    auto apply =
        reinterpret_cast<DeviceSalApplyModeFn>(zkDeviceFunction(handle, kDeviceSalApplyMode));
    if (apply == nullptr) return int32_t{KV_OK};
    return apply(handle, camera, exposure, mode, offset_x, offset_y, width, height);
  });
}

int32_t zk_SetExposure(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value) {
  return SingleChangeUnderTgLock(handle, camera, "zk_SetExposure enter\n",
                                 "zk_SetExposure exit %d\n", kDeviceSalSetExposure,
                                 Current::kExposure, value);
}

// The offset and size setters log under the offset-x setter's name.
int32_t zk_SetOffsetX(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value) {
  return SingleChangeUnderTgLock(handle, camera, kRegionEnter, kRegionExit, kDeviceSalSetOffsetX,
                                 Current::kOffsetX, value);
}

int32_t zk_SetOffsetY(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value) {
  return SingleChangeUnderTgLock(handle, camera, kRegionEnter, kRegionExit, kDeviceSalSetOffsetY,
                                 Current::kOffsetY, value);
}

int32_t zk_SetWidth(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value) {
  return SingleChangeUnderTgLock(handle, camera, kRegionEnter, kRegionExit, kDeviceSalSetWidth,
                                 Current::kWidth, value);
}

int32_t zk_SetHeight(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value) {
  return SingleChangeUnderTgLock(handle, camera, kRegionEnter, kRegionExit, kDeviceSalSetHeight,
                                 Current::kHeight, value);
}

int32_t zk_SetGain(ZTDEVICEHANDLE* handle, _CAMERA* camera, float gain) {
  return UnderTgLock(camera, "zk_SetGain enter\n", "zk_SetGain exit %d\n", [&] {
    auto change = reinterpret_cast<DeviceSalGainFn>(zkDeviceFunction(handle, kDeviceSalSetGain));
    if (change != nullptr) return change(handle, camera, static_cast<double>(gain));
    // The settings API has stored the gain already: the whole mode again
    // takes it.
    return ApplyCurrent(handle, camera, Current::kNone, 0);
  });
}

int32_t zk_SetModeEx(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, ZtModeEx* mode) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (mode == nullptr) return KV_INVALID_ARG;
  // The extended record of the legacy lines: the packets per block sit
  // where the zf family reads them.
  ZfModeExRecord record;
  std::memcpy(&record, mode, sizeof(record));
  return UnderTgLock(camera, "SetMode enter\n", "SetMode exit %d\n", [&] {
    if (record.pptb < kMinPptb || record.pptb > kMaxPptb) return int32_t{KV_INVALID_ARG};
    *ztctx::pptb(camera) = record.pptb;
    return int32_t{KV_OK};
  });
}

int32_t zk_IsSetModeComplete(ZTDEVICEHANDLE* /*handle*/, _CAMERA* /*camera*/) { return 1; }

// ---- LEDs, trigger, reset, frame counter -----------------------------------------------------

int32_t zk_SetLED(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint8_t led, uint32_t mode) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (led < 1 || led > kLedCount) return KV_INVALID_ARG;
  // Only the table's modes: anything else would index past it.
  if (mode < kFirstLedMode || mode > kLastLedMode) return KV_INVALID_ARG;
  ztctx::zk_led_modes(camera)[led - 1] = mode;
  const uint32_t value = kLedValues[led - 1][mode - kFirstLedMode];
  if (value == kLedRefused) return KV_INVALID_ARG;
  if (WriteFpga(handle, kZkRegLed, static_cast<uint16_t>(value)) != 0) return KV_WRITEREG;
  return KV_OK;
}

int32_t zk_PingTrigger(ZTDEVICEHANDLE* handle, _CAMERA* /*camera*/) {
  return WriteFpga(handle, kZkRegTrigger, kTriggerPing) != 0 ? KV_WRITEREG : KV_OK;
}

int32_t zk_SetSWTriggerValue(ZTDEVICEHANDLE* handle, _CAMERA* /*camera*/, uint32_t on) {
  const uint16_t value = on != 0 ? kTriggerSoftwareOn : kTriggerOff;
  return WriteFpga(handle, kZkRegTrigger, value) != 0 ? KV_WRITEREG : KV_OK;
}

int32_t zk_ResetCamera(ZTDEVICEHANDLE* handle, _CAMERA* /*camera*/) {
  // The camera resets at once and never acknowledges the request: a request
  // reported as completed means no reset took place.
  const DWORD failed = VrReqUSB30(handle, kVrReset, 0, 0, nullptr, 0, 1, 1);
  return failed != 0 ? KV_OK : KV_WRITEREG;
}

int32_t zk_FramesCounters(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t* out) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (out == nullptr) return KV_INVALID_ARG;
  if ((*ztctx::CapabilityMask(camera) & kCapabilityFrameCounter) == 0) return KV_OK;
  uint16_t count = 0;
  if (ReadMemoryUSB30(handle, kZkRegFrameCounter, &count, sizeof(count), kZkFpgaRegisterUnit,
                      kZkFpgaSubUnit) != 0) {
    return KV_READREG;
  }
  *out = count;
  return KV_OK;
}

// ---- registers -------------------------------------------------------------------------------

// `out` is the caller's 32-bit word (the register-value parameter's
// buffer), written whole.
int32_t zk_ReadRegEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t unit, uint32_t address,
                     uint8_t* out) {
  if (handle == nullptr || camera == nullptr) return KV_INVALID_HANDLE;
  if (out == nullptr) return KV_INVALID_ARG;
  // The caller's word is written only with a value read.
  uint32_t value = 0;
  uint32_t transport_unit = 0;
  uint32_t sub_unit = 0;
  if (unit == kRegUnitSensor) {
    transport_unit = kZkSensorRegisterUnit;
    sub_unit = zk_SensorRegisterBus(SensorModelId(camera));
  } else if (unit == kRegUnitFpga) {
    transport_unit = kZkFpgaRegisterUnit;
    sub_unit = kZkFpgaSubUnit;
  } else {
    KV_LOG(KV_DL_ERROR, "zk_ReadRegEx ERROR: selected register unit not supproted\n");
    return KV_NOT_SUPPORTED;
  }
  uint16_t word = 0;
  if (ReadMemoryUSB30(handle, address, &word, sizeof(word), transport_unit, sub_unit) != 0) {
    KV_LOG(KV_DL_ERROR, "zk_ReadRegEx ERROR: register read operation failed\n");
    return KV_READREG;
  }
  value = word;
  std::memcpy(out, &value, sizeof(value));
  return KV_OK;
}

int32_t zk_WriteRegEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t unit, uint32_t address,
                      uint32_t value) {
  if (handle == nullptr || camera == nullptr) return KV_INVALID_HANDLE;
  uint32_t transport_unit = 0;
  uint32_t sub_unit = 0;
  if (unit == kRegUnitSensor) {
    transport_unit = kZkSensorRegisterUnit;
    sub_unit = zk_SensorRegisterBus(SensorModelId(camera));
  } else if (unit == kRegUnitFpga) {
    transport_unit = kZkFpgaRegisterUnit;
    sub_unit = kZkFpgaSubUnit;
  } else {
    KV_LOG(KV_DL_ERROR, "zk_WriteRegEx ERROR: selected register unit not supproted\n");
    return KV_NOT_SUPPORTED;
  }
  const uint16_t word = static_cast<uint16_t>(value);
  if (WriteMemoryUSB30(handle, address, &word, sizeof(word), transport_unit, sub_unit) != 0) {
    KV_LOG(KV_DL_ERROR, "zk_WriteRegEx ERROR: register write operation failed\n");
    return KV_WRITEREG;
  }
  return KV_OK;
}

int32_t zk_SetLUTpoint(ZTDEVICEHANDLE* /*handle*/, _CAMERA* /*camera*/, uint16_t /*index*/,
                       uint16_t /*value*/) {
  return KV_NOT_SUPPORTED;
}

int32_t zk_SetLUTenable(ZTDEVICEHANDLE* /*handle*/, _CAMERA* /*camera*/, uint32_t /*enable*/) {
  return KV_NOT_SUPPORTED;
}

// ---- the user id -----------------------------------------------------------------------------

// `size` is the room of `text` in bytes: at most size - 1 characters and a
// terminator are written, and size becomes the number of characters. A null
// text asks for the room a whole user id needs.
int32_t zk_GetDeviceUserID(ZTDEVICEHANDLE* handle, char* text, uint32_t* size) {
  if (size == nullptr) return KV_INVALID_ARG;
  if (text == nullptr) {
    *size = kZkUserIdMaxText + 1;
    return KV_OK;
  }
  if (*size == 0) return KV_INVALID_ARG;
  // An unreadable record reads as untagged: the camera has no user id.
  uint8_t record[kZkUserIdRecordSize] = {};
  if (ReadI2C(handle, kZkUserIdDevice, kZkUserIdOffset, kEepromAddressWidth, record,
              sizeof(record)) != 0) {
    std::memset(record, 0, sizeof(record));
  }
  uint32_t tag = 0;
  std::memcpy(&tag, record, sizeof(tag));
  if (tag != kZkUserIdValidWord) return KV_NOT_SUPPORTED;
  const char* stored = reinterpret_cast<const char*>(record + kUserIdTextOffset);
  uint32_t length = static_cast<uint32_t>(strnlen(stored, kZkUserIdMaxText));
  if (length > *size - 1) length = *size - 1;
  std::memcpy(text, stored, length);
  text[length] = '\0';
  *size = length;
  return KV_OK;
}

int32_t zk_SetDeviceUserID(ZTDEVICEHANDLE* handle, const char* text) {
  if (text == nullptr) return KV_INVALID_ARG;
  const size_t length = strnlen(text, kZkUserIdMaxText + 1);
  if (length > kZkUserIdMaxText) return KV_INVALID_ARG;
  uint8_t record[kZkUserIdRecordSize] = {};
  const uint32_t record_size = kZkUserIdRecordSize;
  std::memcpy(record, &kUserIdTag, sizeof(kUserIdTag));
  std::memcpy(record + 2, &kUserIdVersion, sizeof(kUserIdVersion));
  std::memcpy(record + 4, &record_size, sizeof(record_size));
  std::memcpy(record + kUserIdTextOffset, text, length);
  const DWORD written = WriteI2C(handle, kZkUserIdDevice, kZkUserIdOffset, kEepromAddressWidth,
                                 record, sizeof(record));
  Sleep(kUserIdSettleMs);
  return static_cast<int32_t>(written);
}

// ---- factory information ---------------------------------------------------------------------

// a, b and d have room for kZtFactoryInfoTextSize bytes; c is not written.
int32_t zk_GetFactoryInfo(ZTDEVICEHANDLE* handle, char* a, char* b, char* /*c*/, char* d,
                          uint32_t* value) {
  if (a == nullptr || b == nullptr || d == nullptr || value == nullptr) return KV_INVALID_ARG;
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  int32_t result = KV_OK;
  if (camera->flash_size == 0) {
    if (handle->transport.DetectEEPROMsize == nullptr) {
      CopyNotSet(a);
      CopyNotSet(b);
      CopyNotSet(d);
      *value = 0;
      FREECAMCONTEXT(kSource, handle, camera);
      return KV_NOT_SUPPORTED;
    }
    result = static_cast<int32_t>(handle->transport.DetectEEPROMsize(handle));
  }
  uint8_t record[kFactoryRecordSize] = {};
  const DWORD read = ReadI2C(handle, kFactoryDevice, kFactoryOffset, kEepromAddressWidth, record,
                             sizeof(record));
  if (read != 0) {
    // A record that could not be read is no information.
    FREECAMCONTEXT(kSource, handle, camera);
    return KV_READREG;
  }
  CopyNotSet(a);
  CopyNotSet(b);
  if (read != 0 || record[kFactoryTextOffset] == kErasedByte) {
    CopyNotSet(d);
  } else {
    // The caller's buffer ends the text: at most one byte less than its room.
    const char* stored = reinterpret_cast<const char*>(record + kFactoryTextOffset);
    const size_t length = strnlen(stored, kZtFactoryInfoTextSize - 1);
    std::memcpy(d, stored, length);
    d[length] = '\0';
  }
  if (read == 0) std::memcpy(value, record + kFactoryValueOffset, sizeof(*value));
  FREECAMCONTEXT(kSource, handle, camera);
  return result;
}

// ---- temperatures ----------------------------------------------------------------------------

int32_t zk_GetTemperatureEx(ZTDEVICEHANDLE* handle, float* housing, float* chip) {
  if (housing == nullptr || chip == nullptr) return KV_INVALID_ARG;
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  uint8_t bytes[2] = {0, 0};
  if (ReadI2C(handle, kZkTemperatureDevice, kTemperatureRegister, kTemperatureAddressWidth, bytes,
              sizeof(bytes)) != 0) {
    // A failed read is no temperature: the outputs stay as they were.
    FREECAMCONTEXT(kSource, handle, camera);
    return KV_READREG;
  }
  const uint32_t raw = static_cast<uint32_t>(bytes[0] << 8 | bytes[1]) >> kTemperatureShift;
  KV_LOG(KV_DL_TRACE, "zt40GetTemperatureEx : %04X\n", raw);
  // The sensor's format: 12-bit two's complement.
  int32_t steps = static_cast<int32_t>(raw & 0xFFF);
  if ((steps & kTemperatureSignBit) != 0) steps -= kTemperatureRange;
  const float celsius = static_cast<float>(steps) * kDegreesPerStep;
  *housing = celsius;
  *chip = celsius;
  KV_LOG(KV_DL_TRACE, "zt40GetTemperatureEx : Thousing=%3.1f, Tchip=%3.1f\n",
         static_cast<double>(*housing), static_cast<double>(*chip));
  FREECAMCONTEXT(kSource, handle, camera);
  return KV_OK;
}

int32_t zk_GetImageSensorTemperatureRaw(ZTDEVICEHANDLE* handle, float* out) {
  if (out == nullptr) return KV_INVALID_ARG;
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  int32_t result = KV_OK;
  float celsius = 0;
  if (zk_SensorRegisterBus(SensorModelId(camera)) != kTemperatureSensorBus) {
    KV_LOG(KV_DL_ERROR,
           "zk_GetImageSensorTemperatureRaw : Image sensor doesn't have temp. sensor\n");
    result = KV_NOT_SUPPORTED;
  } else {
    uint32_t low = 0;
    uint32_t high = 0;
    for (auto [reg, word] : {std::pair{kSensorTemperatureLow, &low},
                             std::pair{kSensorTemperatureHigh, &high}}) {
      result = zk_ReadRegEx(handle, camera, kRegUnitSensor, reg, reinterpret_cast<uint8_t*>(word));
      if (result != KV_OK) {
        KV_LOG(KV_DL_ERROR, "zk_GetImageSensorTemperatureRaw : Couldn't read sensor reg %d\n",
               static_cast<int>(reg));
        break;
      }
    }
    if (result == KV_OK) {
      // The sensor counts from an offset that scales with its clock (MHz).
      const uint32_t f = *ztctx::SensorClock(camera);
      const uint32_t raw = (low & 0xFF) | (high & 0xFF) << 8;
      const uint32_t counts = raw - (f * 1000) / 40;
      celsius = static_cast<float>(static_cast<double>(counts) * 0.3 * 40.0 / f);
      *out = celsius;
    }
  }
  KV_LOG(KV_DL_TRACE, "zk_GetImageSensorTemperatureRaw : Tchip=%3.1f\n",
         static_cast<double>(celsius));
  FREECAMCONTEXT(kSource, handle, camera);
  return result;
}

int32_t zk_WorkerFrameHook(_CAMERA* /*camera*/, void* /*field*/, void* /*packet*/) {
  return KV_OK;
}

uint32_t zk_SensorRegisterBus(uint32_t sensor_model_id) {
  for (const SensorBusRow& row : kSensorBusRows) {
    if (sensor_model_id >= row.first_id && sensor_model_id <= row.last_id) return row.sub_unit;
  }
  return kNoSensorBus;
}

}  // extern "C"
