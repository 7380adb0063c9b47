// The za family's settings handlers (LED, reset, trigger ping, GPIO,
// timestamp reset, register access, extensions, acquisition buffer size,
// timestamp, black level) and its temperature and factory texts. The camera
// is reached through the USB 2.0 transport: command registers (vendor
// requests 0xB3 and 0xB4), the auxiliary 16-bit registers and I2C words.
#include <cstdint>
#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"
#include "USB20/transport/Usb20Calculators.h"
#include "USB20/transport/Usb20Transport.h"
#include "USB30/transport/Usb30Stream.h"
#include "legacy/zaFamily.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztFamilyContext.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "platform/discard.h"

namespace {

constexpr const char kSource[] = "zaStuff";

constexpr uint8_t kVrReset = 255;

// Trigger ping: a first look after 1 ms, then up to 20 further reads 10 ms
// apart while the camera reports itself busy.
constexpr DWORD kPingFirstWaitMs = 1;
constexpr DWORD kPingPollMs = 10;
constexpr uint32_t kPingFurtherReads = 20;

constexpr uint32_t kGpioLines = 4;
constexpr uint32_t kGpioLastMode = 14;
constexpr uint32_t kGpioFieldBits = 4;
constexpr uint32_t kGpioFieldMask = 0xF;
constexpr uint32_t kGpioInputModeShift = 16;  // input modes 2, 4 and 8 are reported shifted

constexpr uint32_t kTsInputs = 4;
constexpr uint32_t kTsInvertedOffset = 4;      // source 1, mode 1: the inverted inputs 5..8
constexpr uint32_t kTsCodeFrameStart = 17;     // source 3
constexpr uint32_t kTsCodeFrameStartAlt = 18;  // source 3, mode 1
constexpr uint32_t kTsCodeSoftware = 19;       // source 4

constexpr uint32_t kUnitAux = 0;
constexpr uint32_t kUnitCommand = 1;

constexpr uint32_t kExtBitDepth = 1005;
constexpr uint32_t kExtHorizontalFlip = 1013;
constexpr uint32_t kExtVerticalFlip = 1014;
constexpr uint32_t kExtRecentFrame = 1052;
constexpr uint32_t kExtFirstColumn = 1096;
constexpr uint32_t kExtFirstRow = 1097;
constexpr uint32_t kExtCapability8 = 1344;
constexpr uint32_t kExtDoBpc = 1400;
constexpr uint32_t kExt1402 = 1402;
constexpr uint32_t kExtColorManagement = 1404;

constexpr uint32_t kMaxTransfers = 2048;

// The temperature sensor's register 0: the temperature in 1/16 degC as a
// 12-bit two's-complement value in the upper bits of the word.
constexpr uint8_t kTemperatureRegister = 0;
constexpr uint32_t kTemperatureShift = 4;
constexpr int32_t kTemperatureSignBit = 0x800;
constexpr int32_t kTemperatureRange = 0x1000;
constexpr float kDegreesPerStep = 0.0625f;

// The factory record: 256 bytes at the context's factory-data address.
constexpr uint32_t kFactoryRecordSize = 256;
constexpr size_t kFactoryNumberOffset = 12;
constexpr size_t kFactoryTextB = 32;
constexpr size_t kFactoryTextC = 64;
constexpr size_t kFactoryTextD = 96;
constexpr size_t kFactoryShortText = 32;
constexpr size_t kFactoryLongText = 160;
constexpr uint8_t kErasedByte = 0xFF;
constexpr char kNotSet[] = "Not set";

// A command register, low byte first; false when the read failed.
[[nodiscard]] bool ReadCommand(ZTDEVICEHANDLE* handle, uint8_t reg, uint16_t* value) {
  uint8_t bytes[2] = {0, 0};
  const bool ok = ReadRegRawUSB20(handle, reg, bytes) == 0;
  *value = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
  return ok;
}

[[nodiscard]] bool WriteCommand(ZTDEVICEHANDLE* handle, uint8_t reg, uint32_t value) {
  return WriteRegUSB20(handle, reg, static_cast<uint16_t>(value)) == 0;
}

[[nodiscard]] bool Busy(uint16_t status) { return (status & kZaStatusBusy) != 0; }

[[nodiscard]] bool ValidRecord(const ZTUSBDEVICE* record) {
  return record != nullptr && record != kUsb20OpenFailed;
}

[[nodiscard]] bool StoredBitDepth(uint32_t value) {
  return value == 0 || value == 8 || value == 10 || value == 12 || value == 14;
}

// A factory text of at most `limit` characters into a caller's buffer
// (kZtFactoryInfoTextSize bytes); "Not set" for an erased one.
void CopyFactoryText(char* out, const uint8_t* from, size_t limit) {
  if (from[0] == kErasedByte) {
    std::memcpy(out, kNotSet, sizeof(kNotSet));
    return;
  }
  const size_t length = strnlen(reinterpret_cast<const char*>(from), limit);
  std::memcpy(out, from, length);
  out[length] = '\0';
}

}  // namespace

uint32_t* zaPlainExtention(_CAMERA* camera, uint32_t id) {
  switch (id) {
    case kExtDoBpc:
      return ztctx::do_bpc(camera);
    case kExt1402:
      return ztctx::extension_1402(camera);
    case kExtColorManagement:
      return ztctx::extension_1404(camera);
    default:
      return nullptr;
  }
}

bool zaStoreSharedExtention(_CAMERA* camera, uint32_t id, uint32_t value) {
  if (uint32_t* place = zaPlainExtention(camera, id)) {
    *place = value;
    return true;
  }
  if (id == kExtBitDepth) {
    if (StoredBitDepth(value)) *ztctx::output_bit_depth(camera) = value;
    return true;
  }
  if (id == kExtRecentFrame) {
    // The worker reads the switch while it runs.
    ztStoreFlag(*ztctx::za_recent_frame(camera), value);
    return true;
  }
  return false;
}

extern "C" {

int32_t za_SetLED(ZTDEVICEHANDLE* handle, _CAMERA* /*camera*/, uint8_t /*led*/, uint32_t value) {
  // The camera has one LED register; a failed write answers 40 as the
  // other register writes of the family do.
  return WriteCommand(handle, kZaRegLed, value & 0xFF) ? KV_OK : KV_IO_WRONG;
}

int32_t za_ResetCamera(ZTDEVICEHANDLE* handle, _CAMERA* /*camera*/) {
  // The camera resets at once and never completes the request: a request
  // reported as completed means no reset took place.
  const uint8_t failed = VrReqUSB20(handle, kVrReset, 0, 0, nullptr, 0, 1);
  return failed != 0 ? KV_OK : KV_WRITEREG;
}

int32_t za_PingTrigger(ZTDEVICEHANDLE* handle, _CAMERA* /*camera*/) {
  Sleep(kPingFirstWaitMs);
  uint16_t status = 0;
  // A status that cannot be read reads 0, not busy: the pulse is sent
  // anyway and its writes are answered, as the zf ping does.
  (void)ReadCommand(handle, kZaRegStatus, &status);
  for (uint32_t further = 0; Busy(status); ++further) {
    if (further == kPingFurtherReads) {
      KV_LOG(KV_DL_FATAL, "Ping timeout\r\n");
      return KV_DEVICE_NOT_READY;
    }
    Sleep(kPingPollMs);
    (void)ReadCommand(handle, kZaRegStatus, &status);
  }
  // The trigger pulse: the register is lowered again even when raising it
  // failed, and a failed write answers 40 (the trigger never reached the
  // camera).
  const bool raised = WriteCommand(handle, kZaRegTrigger, 1);
  const bool lowered = WriteCommand(handle, kZaRegTrigger, 0);
  return raised && lowered ? KV_OK : KV_IO_WRONG;
}

int32_t za_SetGPIO(ZTDEVICEHANDLE* handle, _CAMERA* /*camera*/, uint32_t index, uint32_t mode) {
  if (index < 1 || index > kGpioLines || mode > kGpioLastMode) return KV_INVALID_ARG;
  uint16_t modes = 0;
  if (!ReadCommand(handle, kZaRegGpioModes, &modes)) return KV_IO_WRONG;
  const uint32_t shift = kGpioFieldBits * (index - 1);
  const uint32_t updated = (modes & ~(kGpioFieldMask << shift)) | mode << shift;
  if (!WriteCommand(handle, kZaRegGpioModes, updated)) return KV_IO_WRONG;
  return KV_OK;
}

int32_t za_GetGPIO(ZTDEVICEHANDLE* handle, _CAMERA* /*camera*/, uint32_t index, uint32_t* mode,
                   uint32_t* level) {
  if (index < 1 || index > kGpioLines || mode == nullptr || level == nullptr) {
    return KV_INVALID_ARG;
  }
  // Both registers are read before either answer is written: a failed
  // read leaves the caller's values as they were.
  uint16_t modes = 0;
  if (!ReadCommand(handle, kZaRegGpioModes, &modes)) return KV_IO_WRONG;
  uint16_t levels = 0;
  if (!ReadCommand(handle, kZaRegGpioLevels, &levels)) return KV_IO_WRONG;
  const uint32_t field = modes >> (kGpioFieldBits * (index - 1)) & kGpioFieldMask;
  *mode = field == 2 || field == 4 || field == 8 ? field << kGpioInputModeShift : field;
  *level = levels >> (index - 1) & 1u;
  return KV_OK;
}

int32_t za_IsReady(ZTDEVICEHANDLE* handle, _CAMERA* /*camera*/) {
  // A camera whose status cannot be read is not ready.
  uint16_t status = 0;
  if (!ReadCommand(handle, kZaRegStatus, &status)) return 0;
  return Busy(status) ? 0 : 1;
}

int32_t za_SetTS_RST(ZTDEVICEHANDLE* handle, _CAMERA* /*camera*/, uint32_t source, uint32_t mode,
                     uint32_t value, uint32_t input) {
  if (input < 1 || input > kTsInputs) return KV_INVALID_ARG;
  uint32_t code = 0;
  switch (source) {
    case 0:
      code = 0;
      break;
    case 1:
      code = input + (mode == 1 ? kTsInvertedOffset : 0);
      break;
    case 3:
      code = mode == 1 ? kTsCodeFrameStartAlt : kTsCodeFrameStart;
      break;
    case 4:
      code = kTsCodeSoftware;
      break;
    default:
      KV_LOG(KV_DL_FATAL, "za_SetTS_RST: not supported source\n");
      return KV_INVALID_ARG;
  }
  if (!WriteCommand(handle, kZaRegTsValue, value)) return KV_IO_WRONG;
  if (!WriteCommand(handle, kZaRegTsCode, code)) return KV_IO_WRONG;
  return KV_OK;
}

int32_t za_ReadReg(ZTDEVICEHANDLE* handle, _CAMERA* /*camera*/, uint32_t address,
                   uint32_t* value) {
  if (value == nullptr) return KV_INVALID_ARG;
  uint16_t word = 0;
  if (!ReadAuxRegCheckedUSB20(handle, static_cast<uint8_t>(address), &word)) return KV_READREG;
  *value = word;
  return KV_OK;
}

// `out` is the caller's 32-bit integer (the register-value parameter's
// buffer), written whole.
int32_t za_ReadRegEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t unit, uint32_t address,
                     uint8_t* out) {
  if (handle == nullptr || camera == nullptr) return KV_INVALID_HANDLE;
  if (out == nullptr) return KV_INVALID_ARG;
  uint32_t value = 0;
  if (unit == kUnitAux) {
    uint16_t word = 0;
    if (!ReadAuxRegCheckedUSB20(handle, static_cast<uint8_t>(address), &word)) return KV_READREG;
    value = word;
  } else if (unit == kUnitCommand) {
    uint16_t word = 0;
    if (!ReadCommand(handle, static_cast<uint8_t>(address), &word)) {
      KV_LOG(KV_DL_ERROR, "za_ReadRegEx ERROR: register read failed\n");
      return KV_READREG;
    }
    value = word;
  } else {
    KV_LOG(KV_DL_ERROR, "za_ReadRegEx ERROR: selected register unit not supproted\n");
    return KV_NOT_SUPPORTED;
  }
  std::memcpy(out, &value, sizeof(value));
  return KV_OK;
}

int32_t za_WriteRegEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t unit, uint32_t address,
                      uint32_t value) {
  if (handle == nullptr || camera == nullptr) return KV_INVALID_HANDLE;
  const uint8_t reg = static_cast<uint8_t>(address);
  const uint16_t word = static_cast<uint16_t>(value);
  int32_t failure = KV_OK;
  if (unit == kUnitAux) {
    if (WriteAuxRegUSB20(handle, reg, word) != 0) failure = KV_INVALID_HANDLE;
  } else if (unit == kUnitCommand) {
    if (WriteRegUSB20(handle, reg, word) != 0) failure = KV_WRITEREG;
  } else {
    KV_LOG(KV_DL_ERROR, "za_WriteRegEx ERROR: selected register unit not supported\n");
    return KV_NOT_SUPPORTED;
  }
  if (failure != KV_OK) KV_LOG(KV_DL_ERROR, "za_WriteRegEx ERROR: register write failed\n");
  return failure;
}

int32_t za_SetExtention(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, uint32_t id,
                        uint32_t value) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (zaStoreSharedExtention(camera, id, value)) return KV_OK;
  switch (id) {
    case kExtHorizontalFlip:
      *ztctx::HorizontalFlip(camera) = static_cast<int32_t>(value);
      return KV_OK;
    case kExtVerticalFlip:
      *ztctx::VerticalFlip(camera) = static_cast<int32_t>(value);
      return KV_OK;
    default:
      return KV_INVALID_ARG;
  }
}

int32_t za_GetExtention(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, uint32_t id,
                        uint32_t* value) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (value == nullptr) return KV_INVALID_ARG;
  if (const uint32_t* place = zaPlainExtention(camera, id)) {
    *value = *place;
    return KV_OK;
  }
  switch (id) {
    case 1000:
    case 1001:
    case 1002:
    case 1006:
    case 1007:
      // Known to the family, without a value.
      return KV_OK;
    case kExtBitDepth:
      *value = *ztctx::output_bit_depth(camera);
      return KV_OK;
    case kExtCapability8:
      *value = 1;
      return KV_OK;
    default:
      return KV_INVALID_ARG;
  }
}

int32_t za_GetExtentionDouble(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, uint32_t id,
                              double* value) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (value == nullptr) return KV_INVALID_ARG;
  // The image's origin relative to the current mode's first active pixel.
  switch (id) {
    case kExtFirstColumn:
      *value = -static_cast<double>(ztctx::za_first_active(camera)[0]);
      return KV_OK;
    case kExtFirstRow:
      *value = -static_cast<double>(ztctx::za_first_active(camera)[1]);
      return KV_OK;
    default:
      return KV_INVALID_ARG;
  }
}

int32_t za_SetAcquisitionBufferSize(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                                    uint32_t bytes) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  // The ring of a running stream keeps its slots until it is freed.
  if (LegacyStreamPoolExists(handle)) return KV_ACQUISITION_ALREADY_UP;
  const uint64_t transfer = uint64_t{zaPacketSize(camera)} * *ztctx::pptb(camera);
  if (transfer == 0 || bytes < transfer * kZaMinTransfers || bytes > transfer * kMaxTransfers) {
    return KV_INVALID_ARG;
  }
  *ztctx::za_transfer_size(camera) = static_cast<uint32_t>(transfer);
  *ztctx::transfer_count(camera) = static_cast<uint32_t>(bytes / transfer);
  return KV_OK;
}

int32_t za_GetTimestamp(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, uint32_t* seconds,
                        uint32_t* microseconds) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (seconds == nullptr || microseconds == nullptr) return KV_INVALID_ARG;
  const ZTFRAMEBUFFER* frame = ztFrameBufferOf(ztAcquisitionStateOf(camera)->current_frame);
  if (frame == nullptr) return KV_INVALID_BUFFER;
  const uint64_t time = ztCurrentFieldRecord(frame)->timestamp_us;
  *seconds = static_cast<uint32_t>(time / 1000000);
  *microseconds = static_cast<uint32_t>(time % 1000000);
  return KV_OK;
}

int32_t za_CalculateBlackLevel(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtFrameRecord* frame) {
  if (handle == nullptr || !ValidRecord(handle->device)) return KV_OK;
  void* hook = handle->device->device_functions[kUsb20BlackLevelPlace];
  if (hook == nullptr) return KV_OK;
  return reinterpret_cast<Usb20BlackLevelFn>(hook)(handle, camera, frame);
}

int32_t za_GetTemperatureEx(ZTDEVICEHANDLE* handle, float* housing, float* chip) {
  if (housing == nullptr || chip == nullptr) return KV_INVALID_ARG;
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  if (*ztctx::za_has_temperature_sensor(camera) == 0) {
    FREECAMCONTEXT(kSource, handle, camera);
    return KV_NOT_SUPPORTED;
  }
  const uint16_t word = ReadI2CWordUSB20(handle, kZaTemperatureDevice, kTemperatureRegister);
  const uint32_t raw = word >> kTemperatureShift;
  KV_LOG(KV_DL_TRACE, "zt40GetTemperatureEx : %04X\n", raw);
  // The sensor's format: 12-bit two's complement.
  int32_t steps = static_cast<int32_t>(raw);
  if ((steps & kTemperatureSignBit) != 0) steps -= kTemperatureRange;
  const float celsius = static_cast<float>(steps) * kDegreesPerStep;
  *housing = celsius;
  *chip = celsius;
  KV_LOG(KV_DL_TRACE, "zt40GetTemperatureEx : Thousing=%3.1f, Tchip=%3.1f\n",
         static_cast<double>(*housing), static_cast<double>(*chip));
  FREECAMCONTEXT(kSource, handle, camera);
  return KV_OK;
}

int32_t za_GetFactoryInfo(ZTDEVICEHANDLE* handle, char* a, char* b, char* c, char* d,
                          uint32_t* value) {
  if (a == nullptr || b == nullptr || c == nullptr || d == nullptr || value == nullptr) {
    return KV_INVALID_ARG;
  }
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  // The detection fills the EEPROM size and the factory-data address; its
  // answer does not matter here (an undetected EEPROM fails the read).
  if (handle->transport.DetectEEPROMsize != nullptr) kv_discard(handle->transport.DetectEEPROMsize(handle));
  uint8_t record[kFactoryRecordSize] = {};
  DWORD read = KV_NOT_SUPPORTED;
  if (handle->transport.ReadEEPROM != nullptr) {
    read = handle->transport.ReadEEPROM(handle, camera->factory_info_address[0],
                                        kFactoryRecordSize, record);
  }
  if (read != 0) {
    for (char* text : {a, b, c, d}) std::memcpy(text, kNotSet, sizeof(kNotSet));
  } else {
    CopyFactoryText(c, record + kFactoryTextC, kFactoryShortText);
    CopyFactoryText(b, record + kFactoryTextB, kFactoryShortText);
    CopyFactoryText(d, record + kFactoryTextD, kFactoryLongText);
    std::memcpy(value, record + kFactoryNumberOffset, sizeof(*value));
  }
  FREECAMCONTEXT(kSource, handle, camera);
  return static_cast<int32_t>(read);
}

}  // extern "C"
