// USB 2.0 transport of legacy cameras: an FX2 USB controller in front of an
// FPGA. The camera open (controller firmware upload, FPGA configuration,
// EEPROM size), the vendor control requests, the EEPROM and device-
// information reads and the transport slots of the device handle.
//
// Every vendor request takes the device's resource mutex for exactly one
// control transfer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "USB30/ZtUsbDevice.h"
#include "legacy/w5api.h"

// ---- vendor requests ----
constexpr uint8_t kVr20RamWrite = 0xA0;     // FX2 RAM (0xE600: CPU control)
constexpr uint8_t kVr20I2cWrite = 0xB0;
constexpr uint8_t kVr20I2cRead = 0xB1;
constexpr uint8_t kVr20RegWrite = 0xB3;     // camera register
constexpr uint8_t kVr20RegRead = 0xB4;
constexpr uint8_t kVr20Fx2Write = 0xB5;     // FX2 register
constexpr uint8_t kVr20Fx2Read = 0xB6;
constexpr uint8_t kVr20SfrWrite = 0xB7;     // FX2 special-function register
constexpr uint8_t kVr20I2cRead16 = 0xB9;    // I2C read, 16-bit register address

constexpr uint8_t kVr20TypeOut = 0x40;
constexpr uint8_t kVr20TypeIn = 0xC0;
constexpr unsigned kVr20TimeoutMs = 1000;

// ---- FX2 ----
constexpr uint16_t kFx2CpuControl = 0xE600;  // 1 holds the CPU, 0 runs it
constexpr uint16_t kFx2EepromConfig = 0xE678;
constexpr uint8_t kFx2LargeEepromBit = 0x10;
constexpr size_t kFx2RamSize = 16384;
constexpr uint32_t kFx2FirmwarePiece = 64;

// ---- I2C devices ----
constexpr uint8_t kI2cEeprom = 0x50;
constexpr uint8_t kI2cEepromLarge = 0x51;    // a 16384-byte EEPROM
constexpr uint8_t kI2cWideDevice = 0x10;     // 16-bit register addresses
constexpr uint8_t kI2cAuxDevice = 0x48;
constexpr uint32_t kI2cPayloadLimit = 512;
constexpr uint32_t kEepromSmall = 2048;
constexpr uint32_t kEepromLarge = 16384;
constexpr uint32_t kEepromPiece = 16;

// ---- camera registers ----
constexpr uint8_t kReg20FpgaId = 0;          // reads 0xDA, 0xDE when configured
constexpr uint8_t kFpgaIdFirst = 0xDA;
constexpr uint8_t kFpgaIdSecond = 0xDE;
constexpr uint8_t kReg20Video = 3;
constexpr uint8_t kReg20DataStream = 9;
constexpr uint8_t kReg20Id10 = 10;
constexpr uint8_t kReg20Id11 = 11;
constexpr uint8_t kReg20Sensor = 14;

// ---- bitstream load ----
constexpr uint32_t kBitBlock = 8192;
constexpr unsigned kBitTransferTimeoutMs = 1000;
constexpr uint8_t kAltLoad = 0;
constexpr uint8_t kAltStream = 3;
constexpr uint8_t kAltStreamSmallPackets = 4;  // setting 3 when usb20pktsize is 0

// ---- open ----
constexpr char kConfigKeyUsb20PacketSize[] = "usb20pktsize";
constexpr uint32_t kRenumerationPauseMs = 2000;
constexpr uint32_t kRenumerationPolls = 1001;
constexpr uint32_t kRenumerationPollMs = 5;
constexpr uint16_t kBcdNoFirmware = 0xA001;

// Results of the firmware and bitstream loads.
constexpr uint8_t kLoadUsbWriteError = 252;
constexpr uint8_t kLoadNoMemory = 253;
constexpr uint8_t kLoadFailed = 255;

// Markers of the sections inside a timing profile.
inline constexpr char kFirmwareMarker[] = "//CYPRESS";
inline constexpr char kBitstreamMarker[] = "//FPGA";

// ReadQlet ids of the USB 2.0 transport besides the shared ones.
constexpr uint32_t kQlet20Registers = 10;
constexpr uint32_t kQlet20RegisterWords = 0x4834;
constexpr uint32_t kQlet20PacketSize = 0x48BC;
constexpr uint32_t kQlet20Zero = 0xA000;
constexpr uint32_t kHwn2X = 0x9310000Fu;
constexpr uint32_t kHwn2Y = 0x9311000Fu;

// Places of the sensor hooks in the record's device functions.
constexpr uint32_t kUsb20SensorStartPlace = 0;
constexpr uint32_t kUsb20SensorStopPlace = 1;
typedef int32_t (*Usb20SensorHookFn)(ZTDEVICEHANDLE* handle, _CAMERA* camera) __attribute__((warn_unused_result));

inline ZTUSBDEVICE* const kUsb20OpenFailed =
    reinterpret_cast<ZTUSBDEVICE*>(~uintptr_t{0});

// A four-character model code as a 32-bit word, first character highest.
[[nodiscard]] constexpr uint32_t Usb20ModelCode(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3]));
}

// The timing profile of a camera type.
struct Usb20Profile {
  uint16_t first_bcd;
  uint16_t last_bcd;
  uint16_t further_bcd;  // 0: none
  const char* name;      // file "<name>.TM" in the install directory
  uint32_t resource;     // embedded resource when the file cannot be opened
};
// The profile of a bcdDevice, or null when none is defined.
const Usb20Profile* Usb20ProfileFor(uint16_t bcd_device);
// The model code of a product-table model id; 0 when it has none.
[[nodiscard]] uint32_t Usb20ModelCodeOfModelId(uint32_t model_id);
// The code for cameras outside the product table (bcdDevice 2-7, 0xA001).
[[nodiscard]] uint32_t Usb20FallbackModelCode();

extern "C" {

// A record for the camera at bus << 8 | address; null when the camera is
// busy; kUsb20OpenFailed when no camera could be opened (also after a
// successful firmware upload: the camera returns as a new device).
ZTUSBDEVICE* OpenDeviceUSB20(uint16_t bus_address);
void FillTransportUSB20(ZTDEVICEHANDLE* handle);

// 0 success, 1 failure. out: non-zero host to device.
[[nodiscard]] uint8_t VrReqUSB20(ZTDEVICEHANDLE* handle, uint8_t request, uint16_t value,
                   uint16_t index, void* data, uint32_t length, uint8_t out);
[[nodiscard]] uint8_t WriteRegUSB20(ZTDEVICEHANDLE* handle, uint8_t reg, uint16_t value);
[[nodiscard]] uint8_t ReadRegRawUSB20(ZTDEVICEHANDLE* handle, uint8_t reg, uint8_t* out);
// As ReadRegRawUSB20; -1 for a null output.
[[nodiscard]] int32_t ReadRegUSB20(ZTDEVICEHANDLE* handle, uint8_t reg, uint8_t* out);
[[nodiscard]] uint8_t WriteI2CUSB20(ZTDEVICEHANDLE* handle, uint8_t device, uint16_t reg,
                      const void* data, uint32_t length);
// The first byte read is the high byte; 0 when the read fails.
[[nodiscard]] uint16_t ReadI2CWordUSB20(ZTDEVICEHANDLE* handle, uint8_t device, uint16_t reg);
[[nodiscard]] uint8_t WriteI2CWordUSB20(ZTDEVICEHANDLE* handle, uint8_t device, uint16_t reg,
                          uint16_t value);
[[nodiscard]] uint16_t ReadAuxRegUSB20(ZTDEVICEHANDLE* handle, uint8_t reg);
// The same read that tells a failed request from a register that reads 0:
// false (and `value` as it was) when the request failed.
[[nodiscard]] bool ReadAuxRegCheckedUSB20(ZTDEVICEHANDLE* handle, uint8_t reg, uint16_t* value);
// 0 success, 3 failure.
[[nodiscard]] uint32_t WriteAuxRegUSB20(ZTDEVICEHANDLE* handle, uint8_t reg, uint16_t value);

// EEPROM (I2C device 0x50): 0 success, 1 failure. A count above 16 must be a
// multiple of 16.
[[nodiscard]] uint8_t ztReadEEPROMUSB20(ZTDEVICEHANDLE* handle, uint32_t address,
                          uint32_t count, uint8_t* data);
// 0, or 20 when the camera context cannot be acquired.
[[nodiscard]] uint32_t ztDetectEEPROMsizeUSB20(ZTDEVICEHANDLE* handle);
// 0, 11 null output, 12 unknown id, 20 no context, 21 model not recognised,
// 1 a failed request.
[[nodiscard]] uint32_t ztReadQletUSB20(ZTDEVICEHANDLE* handle, uint32_t id, uint32_t* out);

// Upload of the "//CYPRESS" section of a profile text of size bytes (a
// terminating zero follows it) into the FX2: 0 or 255.
[[nodiscard]] uint8_t ParseFirmwareFileUSB20(ZTDEVICEHANDLE* handle, const char* text,
                               size_t size);
// FPGA configuration with the "//FPGA" section: 0, 252 USB write error,
// 253 no memory, 255 other failure.
[[nodiscard]] uint8_t LoadBit(ZTDEVICEHANDLE* handle, const char* text, size_t size,
                bool alternative);
[[nodiscard]] bool SetInterfaceUSB20(ZTUSBDEVICE* record, uint8_t alternate_setting);

}  // extern "C"

// Installs the USB 2.0 transport into the legacy core's open and fill hooks.
void LegacyUsb20TransportInstall();
