// The controllers of a legacy USB 3.0 camera besides the FPGA: boot images
// loaded into the FX3's RAM through its boot loader, and the flash of the
// second microcontroller, an STM32F4xx or a C8051 (through the FX3's C2
// interface, or in the ZV family through a boot loader behind the C8051
// packet channel).
//
// The flash and EEPROM operations and the STM32 reset line hold the device
// lock for their whole run; their requests go out with the lock flag clear,
// except the interface start of the C2 operations and of the STM32 sector
// erase. The FX3 image loaders, the STM32 command and its unique id take the
// lock per request. The channel functions run inside an operation that holds
// the lock.
#pragma once

#include <cstdint>

#include "legacy/w5api.h"

// Requests of the programming interface.
constexpr uint8_t VR_STM32F4XX_FLASH_PROG_INIT = 0xEA;
constexpr uint8_t kVrProgramWrite = 0xEB;
constexpr uint8_t kVrProgramRead = 0xEC;
constexpr uint8_t kVrProgramErase = 0xEE;
constexpr uint8_t kVrStm32Reset = 0xF3;

// FX3 boot images: "CY" as a little-endian word, records from byte 4.
constexpr uint16_t kFx3ImageSignature = 0x5943;
constexpr uint32_t kFx3ImageFirstRecord = 4;
constexpr uint32_t kFx3RamPiece = 64;
constexpr DWORD kLoadFwFailed = 255;

// Pieces of the programming interface.
constexpr uint32_t kC2Piece = 64;
constexpr uint32_t kStm32BulkPiece = 240;
constexpr uint32_t kStm32ControlPiece = 64;
constexpr uint32_t kC2PageSize = 512;
constexpr uint32_t kProgramReadBits = 8;

// The STM32's unique id: command 16 with a 10-byte packet, six words from
// answer byte 8.
constexpr uint16_t kStm32UniqueIdCommand = 16;
constexpr uint32_t kStm32UniqueIdSize = 12;
constexpr uint32_t kStmAnswerSize = 4096;

// The C8051 packet channel: 16-bit command, phase and length, then data.
constexpr uint16_t kZvSend = 0;
constexpr uint16_t kZvRead = 1;
constexpr uint16_t kZvPhaseSingle = 3;
constexpr uint16_t kZvPhaseFirst = 1;
constexpr uint16_t kZvPhaseSecond = 2;
constexpr uint32_t kZvHeaderSize = 6;
constexpr uint32_t kZvPartUsb3 = 944;
constexpr uint32_t kZvPartUsb2 = 432;
constexpr uint32_t kZvDataLimit = 762;
constexpr uint32_t kZvReadPiece = 768;

// The C8051 boot loader's requests (8-byte header, then data).
constexpr uint32_t kC51HeaderSize = 8;
constexpr uint32_t kC51Piece = 512;
constexpr uint8_t kC51Erase = 0xF0;
constexpr uint8_t kC51FlashWrite = 0xF1;
constexpr uint8_t kC51FlashRead = 0xF2;
constexpr uint8_t kC51EepromWrite = 0xE1;
constexpr uint8_t kC51EepromRead = 0xE0;
constexpr uint8_t kC51Probe = 0xFD;
constexpr uint32_t kC51ProbeLength = 256;
// How long a direct flash write waits for the camera's answers after its end
// payload, on the clock seam.
constexpr uint32_t kC51DrainLimitMs = 5000;

extern "C" {

// FX3 boot image into the FX3 RAM and started: 0, or 255. The whole image is
// checked first (signature, records inside the length, checksum); a bad
// image is neither written nor started.
[[nodiscard]] DWORD LoadFW_From_Buffer(ZTDEVICEHANDLE* handle, const uint8_t* image, uint32_t image_length);
// The built-in reset image (resource 141): 0, or 1.
[[nodiscard]] DWORD LoadFX3ResetImage(ZTDEVICEHANDLE* handle);

// C8051 flash through the C2 interface: 0, else non-zero.
[[nodiscard]] DWORD C2iReadUSB30(ZTDEVICEHANDLE* handle, uint32_t address, uint8_t* data, uint32_t length,
                   int32_t start_interface);
[[nodiscard]] DWORD C2iWriteUSB30(ZTDEVICEHANDLE* handle, uint32_t address, const uint8_t* data,
                    uint32_t length, int32_t start_interface);
[[nodiscard]] DWORD C2iPageEraseUSB30(ZTDEVICEHANDLE* handle, uint32_t page);

// STM32F4xx flash: 0, else non-zero.
[[nodiscard]] DWORD PageEraseSTM32F4XX(ZTDEVICEHANDLE* handle, uint32_t sector, int32_t start_interface);
[[nodiscard]] DWORD WriteSTM32F4XX(ZTDEVICEHANDLE* handle, uint32_t address, const uint8_t* data,
                     uint32_t length, int32_t start_interface);
[[nodiscard]] DWORD ReadSTM32F4XX(ZTDEVICEHANDLE* handle, uint32_t address, uint8_t* data, uint32_t length,
                    int32_t start_interface);
[[nodiscard]] DWORD SetToResetSTM32F4XX(ZTDEVICEHANDLE* handle, uint8_t level);
// One command to the STM32 through the FX3 with the record's own request id:
// 0, or 1.
[[nodiscard]] DWORD SendCommandToStmMcuUSB30(ZTDEVICEHANDLE* handle, uint16_t command, void* answer,
                               uint32_t answer_capacity, void* packet, uint32_t packet_length);
// The 12-byte unique id, each word high byte first: 0, or 1.
[[nodiscard]] DWORD GetSID_From_STM32F4XX(ZTDEVICEHANDLE* handle, uint8_t* output, uint32_t capacity);

// The ZV family's C8051 channel: 0, or 1.
[[nodiscard]] DWORD USB_ZV_SendCommandUSB30(ZTDEVICEHANDLE* handle, uint16_t command, const uint8_t* data,
                              uint32_t data_length, uint8_t* answer, uint32_t answer_capacity,
                              uint32_t* received);
[[nodiscard]] DWORD McuTransactionZV(ZTDEVICEHANDLE* handle, const uint8_t* payload, uint8_t* answer,
                       uint32_t payload_length, uint32_t answer_capacity, uint32_t attempts);
[[nodiscard]] DWORD McuSendOnlyZV(ZTDEVICEHANDLE* handle, const uint8_t* payload, uint32_t payload_length,
                    uint32_t attempts);
// 0 when the newer boot loader answers the probe.
[[nodiscard]] DWORD ProbeBootloaderZV(ZTDEVICEHANDLE* handle);

// C8051 flash and EEPROM behind the boot loader: 0, else non-zero.
[[nodiscard]] DWORD GlobalEraseFlashC51_ZV(ZTDEVICEHANDLE* handle, uint32_t count, int32_t direct);
[[nodiscard]] DWORD WriteC51Falsh_ZV(ZTDEVICEHANDLE* handle, uint32_t address, const uint8_t* data,
                       uint32_t length, int32_t direct);
[[nodiscard]] DWORD ReadC51Flash_ZV(ZTDEVICEHANDLE* handle, uint32_t address, uint8_t* data, uint32_t length);
[[nodiscard]] DWORD WriteEepromC51_ZV(ZTDEVICEHANDLE* handle, uint32_t address, const uint8_t* data,
                        uint32_t length);
[[nodiscard]] DWORD ReadEepromC51_ZV(ZTDEVICEHANDLE* handle, uint32_t address, uint8_t* data,
                       uint32_t length);

}  // extern "C"
