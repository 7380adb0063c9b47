// Vendor requests of legacy USB 2.0 cameras, their registers, I2C devices,
// EEPROM and device information, and the alternate-setting selection.
#include <cstring>

#include "USB20/transport/Usb20Transport.h"
#include "USB30/UsbBackend.h"
#include "legacy/ztProducts.h"
#include "platform/kv_log.h"

namespace {

// EEPROM bytes of the legacy serial number.
constexpr uint32_t kEepromSerialAddress = 8;
constexpr uint32_t kPacketSizeLarge = 1024;
constexpr uint32_t kPacketSizeSmall = 512;
// Standard request to an interface, device to host.
constexpr uint8_t kGetInterfaceType = 0x81;

// Filters out a null handle, the invalid-handle marker and the failed-open marker, so callers have
// only nullptr to test before they use the record.
ZTUSBDEVICE* Record(ZTDEVICEHANDLE* handle) {
  if (handle == nullptr || handle == kZtInvalidHandle) return nullptr;
  ZTUSBDEVICE* record = handle->device;
  return record == kUsb20OpenFailed ? nullptr : record;
}

// The shift is done in int, so the cast drops the bits above 16: 0x1234 becomes 0x3412.
[[nodiscard]] uint16_t Swap16(uint16_t value) { return static_cast<uint16_t>(value << 8 | value >> 8); }

[[nodiscard]] bool LargeEeprom(const ZTUSBDEVICE* record) { return record->eeprom_size == kEepromLarge; }

const Usb20Profile kProfiles[] = {
#define ZT_USB20_PROFILE(first, last, further, name, resource) \
  {first, last, further, name, resource},
#include "USB20/transport/Usb20ProductData.def"
#undef ZT_USB20_PROFILE
};

// Unused places in ids are zero, so a search must stop at count; otherwise a model id of 0 would
// match the padding.
struct ModelCodeRow {
  uint32_t code;
  uint32_t ids[8];
  size_t count;
};
template <typename... Ids>
[[nodiscard]] constexpr size_t CountOf(Ids...) {
  return sizeof...(Ids);
}
// The id list is expanded twice, once into ids and once into CountOf, which keeps count in step
// with the list.
#define ZT_USB20_MODEL_CODE(code, ...) \
  {Usb20ModelCode(code), {__VA_ARGS__}, CountOf(__VA_ARGS__)},
// Row order matters: Usb20FallbackModelCode takes the code of the second row.
const ModelCodeRow kModelCodes[] = {
#include "USB20/transport/Usb20ProductData.def"
};
#undef ZT_USB20_MODEL_CODE
static_assert(sizeof(kModelCodes) / sizeof(kModelCodes[0]) == 2,
              "two USB 2.0 model codes");
static_assert(sizeof(kProfiles) / sizeof(kProfiles[0]) == 3,
              "three USB 2.0 timing profiles");

[[nodiscard]] bool BcdWithoutFirmwareRange(uint16_t bcd) {
  return (bcd >= 2 && bcd <= 7) || bcd == kBcdNoFirmware;
}

[[nodiscard]] uint8_t ReadEepromSerial(ZTDEVICEHANDLE* handle, uint8_t* bytes) {
  return ztReadEEPROMUSB20(handle, kEepromSerialAddress, 4, bytes);
}

}  // namespace

// The first matching profile wins. A further_bcd of 0 means the profile has no extra revision, so
// a bcd of 0 can match only through a first..last range. The result points into the static table
// and must not be freed.
const Usb20Profile* Usb20ProfileFor(uint16_t bcd) {
  for (const Usb20Profile& profile : kProfiles) {
    if ((bcd >= profile.first_bcd && bcd <= profile.last_bcd) ||
        (profile.further_bcd != 0 && bcd == profile.further_bcd)) {
      return &profile;
    }
  }
  return nullptr;
}

// Answers 0 for an id in no row; ztReadQletUSB20 takes that 0 as "unknown", so no row may use 0 as
// its code.
uint32_t Usb20ModelCodeOfModelId(uint32_t model_id) {
  for (const ModelCodeRow& row : kModelCodes) {
    for (size_t i = 0; i < row.count; ++i) {
      if (row.ids[i] == model_id) return row.code;
    }
  }
  return 0;
}

uint32_t Usb20FallbackModelCode() { return kModelCodes[1].code; }

extern "C" {

// The register, I2C and EEPROM calls below all end here. The argument checks return before the
// lock is taken, so from the lock onwards there is a single path and one unlock. The answer is 0
// for success and 1 for failure; a transfer shorter than length still counts as success, because
// only a negative result is a failure.
uint8_t VrReqUSB20(ZTDEVICEHANDLE* handle, uint8_t request, uint16_t value,
                   uint16_t index, void* data, uint32_t length, uint8_t out) {
  if (length != 0 && data == nullptr) {
    KV_LOG(KV_DL_FATAL, "VrReq: length is non-zero with NULL buffer!\r\n");
    return 1;
  }
  ZTUSBDEVICE* record = Record(handle);
  if (record == nullptr || record->usb_handle == kZtUsbNoHandle ||
      record->usb_handle == nullptr) {
    KV_LOG(KV_DL_FATAL, "VrReq: no opened device!\r\n");
    return 1;
  }
  // The transfer length is a 16-bit field: without this check 0x10000 would be cut to 0 by the
  // cast below.
  if (length > 0xFFFF) return 1;
  if (LockResourceAccess(handle) == 0) {
    KV_LOG(KV_DL_ERROR, "hRWMutex failed\r\n");
    return 1;
  }
  // Callers always name the EEPROM as kI2cEeprom; for a large one the device is replaced here, so
  // they need not know its size.
  bool wide = false;
  if (LargeEeprom(record) && value == kI2cEeprom) {
    value = kI2cEepromLarge;
    wide = true;
  }
  // USB sends the index low byte first, so swapping puts the high address byte first on the wire:
  // 0x0123 is passed as 0x2301 and goes out as 01, 23. Reads also change to the 16-bit-address
  // request, while writes keep theirs.
  if (wide || value == kI2cWideDevice) {
    index = Swap16(index);
    if (request == kVr20I2cRead) request = kVr20I2cRead16;
  }
  const int result = GetUsbBackend()->control_transfer(
      record->usb_handle, out != 0 ? kVr20TypeOut : kVr20TypeIn, request, value,
      index, static_cast<unsigned char*>(data), static_cast<uint16_t>(length),
      kVr20TimeoutMs);
  // Releasing the lock this call holds cannot fail.
  (void)unLockResourceAccess(handle);
  return result < 0 ? 1 : 0;
}

// The register number travels in the request's value field and the word to write in its index
// field, so there is no data stage.
uint8_t WriteRegUSB20(ZTDEVICEHANDLE* handle, uint8_t reg, uint16_t value) {
  return VrReqUSB20(handle, kVr20RegWrite, reg, value, nullptr, 0, 1);
}

// The buffer must hold two bytes, since two are always requested.
uint8_t ReadRegRawUSB20(ZTDEVICEHANDLE* handle, uint8_t reg, uint8_t* out) {
  return VrReqUSB20(handle, kVr20RegRead, reg, 0, out, 2, 0);
}

// Answers -1 for a missing buffer, otherwise the 0 or 1 of the request, so callers should test for
// non-zero rather than for 1.
int32_t ReadRegUSB20(ZTDEVICEHANDLE* handle, uint8_t reg, uint8_t* out) {
  if (out == nullptr) return -1;
  return ReadRegRawUSB20(handle, reg, out);
}

// The register address is sent at the head of the payload as well as in the request's index. It
// takes two bytes, high first, for the same devices that VrReqUSB20 treats as wide; the two
// conditions must stay in agreement.
uint8_t WriteI2CUSB20(ZTDEVICEHANDLE* handle, uint8_t device, uint16_t reg,
                      const void* data, uint32_t length) {
  ZTUSBDEVICE* record = Record(handle);
  const bool wide = device == kI2cWideDevice ||
                    (device == kI2cEeprom && record != nullptr && LargeEeprom(record));
  const uint32_t address_bytes = wide ? 2 : 1;
  // Subtracting from the limit, rather than adding to length, keeps a huge length from wrapping
  // round and passing the test.
  if (length > kI2cPayloadLimit - address_bytes) return 1;
  if (length != 0 && data == nullptr) return 1;
  uint8_t payload[kI2cPayloadLimit];
  if (wide) {
    payload[0] = static_cast<uint8_t>(reg >> 8);
    payload[1] = static_cast<uint8_t>(reg);
  } else {
    payload[0] = static_cast<uint8_t>(reg);
  }
  if (length != 0) std::memcpy(payload + address_bytes, data, length);
  return VrReqUSB20(handle, kVr20I2cWrite, device, reg, payload, address_bytes + length, 1);
}

namespace {

// I2C words arrive high byte first, so 0x12, 0x34 gives 0x1234. On failure the caller's value is
// left untouched.
[[nodiscard]] bool ReadI2CWord(ZTDEVICEHANDLE* handle, uint8_t device, uint16_t reg, uint16_t* value) {
  uint8_t bytes[2] = {0, 0};
  if (VrReqUSB20(handle, kVr20I2cRead, device, reg, bytes, 2, 0) != 0) return false;
  *value = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  return true;
}

}  // namespace

// A failed read and a register holding 0 both answer 0; ReadAuxRegCheckedUSB20 tells them apart
// for the auxiliary device.
uint16_t ReadI2CWordUSB20(ZTDEVICEHANDLE* handle, uint8_t device, uint16_t reg) {
  uint16_t value = 0;
  return ReadI2CWord(handle, device, reg, &value) ? value : 0;
}

uint8_t WriteI2CWordUSB20(ZTDEVICEHANDLE* handle, uint8_t device, uint16_t reg,
                          uint16_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return WriteI2CUSB20(handle, device, reg, bytes, 2);
}

uint16_t ReadAuxRegUSB20(ZTDEVICEHANDLE* handle, uint8_t reg) {
  return ReadI2CWordUSB20(handle, kI2cAuxDevice, reg);
}

bool ReadAuxRegCheckedUSB20(ZTDEVICEHANDLE* handle, uint8_t reg, uint16_t* value) {
  return value != nullptr && ReadI2CWord(handle, kI2cAuxDevice, reg, value);
}

// Failure is reported as 3 here, not as the 1 of the other writes.
uint32_t WriteAuxRegUSB20(ZTDEVICEHANDLE* handle, uint8_t reg, uint16_t value) {
  return WriteI2CWordUSB20(handle, kI2cAuxDevice, reg, value) == 0 ? 0 : 3;
}

// Up to one piece goes out as a single request of any size; beyond that the count must be a
// multiple of 16. So 48 takes three requests and 40 is refused before anything is read. If a later
// piece fails, the earlier ones are already in the buffer.
uint8_t ztReadEEPROMUSB20(ZTDEVICEHANDLE* handle, uint32_t address,
                          uint32_t count, uint8_t* data) {
  if (count <= kEepromPiece) {
    return VrReqUSB20(handle, kVr20I2cRead, kI2cEeprom, static_cast<uint16_t>(address),
                      data, count, 0);
  }
  // Pieces of 16 bytes: any other count would end past the caller's buffer.
  if (count % kEepromPiece != 0) return 1;
  for (uint32_t done = 0; done < count; done += kEepromPiece) {
    const uint8_t result =
        VrReqUSB20(handle, kVr20I2cRead, kI2cEeprom,
                   static_cast<uint16_t>(address + done), data + done, kEepromPiece, 0);
    if (result != 0) return result;
  }
  return 0;
}

// Sends nothing to the camera: the size already held in the device record is copied into the
// context, which must be released again after a successful acquire.
uint32_t ztDetectEEPROMsizeUSB20(ZTDEVICEHANDLE* handle) {
  ZTUSBDEVICE* record = Record(handle);
  if (record == nullptr) return KV_ERRORCAMCONTEXT;
  _CAMERA* camera = ztAcquireCameraContext(handle, 0);
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  camera->flash_size = record->eeprom_size;
  camera->factory_info_address[0] = 0;
  ztReleaseCameraContext(handle, camera, 0);
  return 0;
}

// The record may be null here: the reads go through VrReqUSB20, which checks the handle itself,
// and only the model fallback looks at the record.
uint32_t ztReadQletUSB20(ZTDEVICEHANDLE* handle, uint32_t id, uint32_t* out) {
  if (out == nullptr) return KV_INVALID_ARG;
  ZTUSBDEVICE* record = Record(handle);
  switch (id) {
    case kQlet20Registers:
    case kQlet20RegisterWords: {
      uint8_t r10[2] = {0, 0};
      uint8_t r11[2] = {0, 0};
      if (ReadRegRawUSB20(handle, kReg20Id10, r10) != 0) return 1;
      if (ReadRegRawUSB20(handle, kReg20Id11, r11) != 0) return 1;
      // With register bytes 12 34 and 56 78 (hex), the first form keeps only the low bytes and
      // gives 0x12560000; the second keeps both words, low byte first, and gives 0x34127856.
      if (id == kQlet20Registers) {
        *out = static_cast<uint32_t>(r10[0]) << 24 | static_cast<uint32_t>(r11[0]) << 16;
      } else {
        *out = static_cast<uint32_t>(r10[0] | r10[1] << 8) << 16 |
               static_cast<uint32_t>(r11[0] | r11[1] << 8);
      }
      return 0;
    }
    case ZT40_OFFSET_MODEL: {
      uint8_t bytes[4];
      if (ReadEepromSerial(handle, bytes) != 0) return 1;
      uint32_t serial = 0;
      std::memcpy(&serial, bytes, sizeof(serial));
      const uint32_t code = Usb20ModelCodeOfModelId(GetModelIDFromSn(serial));
      if (code != 0) {
        *out = code;
        return 0;
      }
      KV_LOG(KV_DL_TRACE, "Unknown Serial Number %08X\n", serial);
      // An unknown serial number is accepted only for these device revisions; for others the
      // caller gets KV_UNKNOWN_HARDWARE and out is not written.
      if (record != nullptr && BcdWithoutFirmwareRange(record->descriptor.bcdDevice)) {
        *out = Usb20FallbackModelCode();
        return 0;
      }
      return KV_UNKNOWN_HARDWARE;
    }
    case ZT40_OFFSET_SERN: {
      uint8_t bytes[4];
      if (ReadEepromSerial(handle, bytes) != 0) return 1;
      std::memcpy(out, bytes, sizeof(*out));
      return 0;
    }
    case ZT40_OFFSET_HWN2: {
      uint8_t byte = 0;
      if (ztReadEEPROMUSB20(handle, kEepromSerialAddress, 1, &byte) != 0) return 1;
      *out = byte == 'X' ? kHwn2X : byte == 'Y' ? kHwn2Y : 0;
      return 0;
    }
    case kQlet20PacketSize: {
      _CAMERA* camera = ztAcquireCameraContext(handle, 0);
      if (camera == nullptr) return KV_ERRORCAMCONTEXT;
      *out = camera->stream_usb20_packet_size_flag != 0 ? kPacketSizeLarge : kPacketSizeSmall;
      ztReleaseCameraContext(handle, camera, 0);
      return 0;
    }
    case kQlet20Zero:
      *out = 0;
      return 0;
    default:
      return KV_NOT_SUPPORTED;
  }
}

// True means the setting is active, whether it was already selected or has just been set.
bool SetInterfaceUSB20(ZTUSBDEVICE* record, uint8_t alternate_setting) {
  if (record == nullptr || record == kUsb20OpenFailed ||
      record->usb_handle == nullptr || record->usb_handle == kZtUsbNoHandle) {
    return false;
  }
  // Done before the comparison below, so that the current setting is checked against the one
  // really wanted.
  if (alternate_setting == kAltStream && record->usb20pktsize == 0) {
    alternate_setting = kAltStreamSmallPackets;
  }
  const UsbBackend* usb = GetUsbBackend();
  uint8_t current = 0xFF;
  const int read = usb->control_transfer(
      record->usb_handle, kGetInterfaceType,
      LIBUSB_REQUEST_GET_INTERFACE, 0, 0, &current, 1, 0);
  // A failed or empty read is no error: it just leads to setting the alternate without knowing the
  // current one.
  if (read == 1 && current == alternate_setting) return true;
  return usb->set_interface_alt_setting(record->usb_handle, 0, alternate_setting) == 0;
}

}  // extern "C"
