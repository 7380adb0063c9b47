// Legacy device enumeration, open and close, the device list and its
// accessors, and the identity functions of an open camera.
#pragma once

#include <cstddef>
#include <cstdint>

#include "legacy/w5api.h"

constexpr uint32_t kLegacyDeviceListSize = 128;
constexpr uint32_t kLegacyUserIdSize = 4096;
constexpr uint32_t kLegacySerialTextSize = 4096;
// The legacy library's version.
constexpr uint32_t kZtApiVersion = 0x0421001C;
// Enumeration flags.
constexpr uint8_t kZtEnumUsb20 = 2;
constexpr uint8_t kZtEnumVirtual = 8;
constexpr uint8_t kZtEnumUsb30 = 16;
constexpr uint8_t kZtEnumAll = 31;
// Device types of the list rows.
constexpr uint32_t kLegacyTypeUsb20 = 2;
constexpr uint32_t kLegacyTypeVirtual = 4;
constexpr uint32_t kLegacyTypeUsb30 = 5;

struct LegacyDeviceEntry {
  uint32_t serial;        // the identifier the camera reports
  uint32_t alt_id;        // 0 when unset
  char instance_path[kZtPathSize];
  char location_path[kZtPathSize];
  char user_id[kLegacyUserIdSize];        // USB 3.0 only
  char serial_text[kLegacySerialTextSize];  // USB 3.0 only
  uint32_t type;
};

struct LegacyDeviceList {
  uint32_t count;
  LegacyDeviceEntry rows[kLegacyDeviceListSize];
};

// The process-local list, rebuilt by every list-mode enumeration.
extern LegacyDeviceList g_LegacyDeviceList;

// Product data of the open: the legacy sensor type by model code, and the
// two accepted USB 2.0 model codes with their calculator sets.
struct ZtModelCodeRow {
  uint32_t model_code;
  uint32_t value;
};
struct ZtModelCodeTable {
  const ZtModelCodeRow* rows;
  size_t count;
};
// Replace the tables (null restores the built-in ones); for tests and tools.
const ZtModelCodeTable* ztSetSalSensorTypes(const ZtModelCodeTable* table);
const ZtModelCodeTable* ztSetUsb20Calculators(const ZtModelCodeTable* table);

extern "C" {

[[nodiscard]] int32_t ztEnumerateDevices(const char* model_name, uint32_t* count,
                           int32_t open, uint32_t id,
                           ZTDEVICEHANDLE** handle_out, uint8_t flags);
[[nodiscard]] int32_t ztGetNumberDevices(const char* model_name, uint32_t* count);
[[nodiscard]] int32_t ztOpenDeviceById(const char* model_name, uint32_t id,
                         ZTDEVICEHANDLE** handle_out);
[[nodiscard]] int32_t ztUninitialize(ZTDEVICEHANDLE* handle);
// True when the handle is the last one this process holds on its camera's
// context for a caller: the camera's status thread, started by the process
// that owns the context, holds a handle of its own while it runs, and the
// close of the last caller's handle stops it.
[[nodiscard]] bool ztIsLastCallerHandle(ZTDEVICEHANDLE* handle);

// List accessors by row index.
[[nodiscard]] int32_t ztGetListedDeviceCount(uint32_t* count);
[[nodiscard]] int32_t ztGetDeviceIdByIndex(uint32_t index, uint32_t* id);
[[nodiscard]] int32_t ztSetDeviceIdByIndex(uint32_t index, uint32_t value);
[[nodiscard]] int32_t ztGetDeviceSerialTextByIndex(uint32_t index, char* buffer,
                                     uint32_t size);
[[nodiscard]] int32_t ztGetDeviceInstancePathByIndex(uint32_t index, char* buffer,
                                       uint32_t size);
[[nodiscard]] int32_t ztGetDeviceLocationPathByIndex(uint32_t index, char* buffer,
                                       uint32_t size);
[[nodiscard]] int32_t ztGetDeviceUserIdByIndex(uint32_t index, char* buffer, uint32_t size);
[[nodiscard]] int32_t ztGetDeviceTypeByIndex(uint32_t index, uint32_t* type);

// Identity of an open camera.
[[nodiscard]] int32_t ztGetAPIVersion(uint32_t* version);
[[nodiscard]] int32_t ztGetSYSVersion(ZTDEVICEHANDLE* handle, uint32_t* version);
[[nodiscard]] int32_t ztGetFWVersion(ZTDEVICEHANDLE* handle, uint32_t* version);
[[nodiscard]] int32_t ztGetModelName(ZTDEVICEHANDLE* handle, uint32_t* model_code);
[[nodiscard]] int32_t ztGetHWN2(ZTDEVICEHANDLE* handle, uint32_t* value);
[[nodiscard]] int32_t ztGetSerialNumber(ZTDEVICEHANDLE* handle, uint32_t* serial);
[[nodiscard]] int32_t ztGetSensorSerialNumber(ZTDEVICEHANDLE* handle, char* buffer,
                                uint32_t size);
[[nodiscard]] int32_t ztGetDeviceInstancePath(ZTDEVICEHANDLE* handle, char* buffer,
                                uint32_t size);
[[nodiscard]] int32_t ztGetDeviceLocationPath(ZTDEVICEHANDLE* handle, char* buffer,
                                uint32_t size);
[[nodiscard]] int32_t ztGetModelFamily(ZTDEVICEHANDLE* handle, uint32_t* family);
// ztGetModelID is declared with the embedded resources (ztResources.h).
[[nodiscard]] int32_t ztGetDeviceName(ZTDEVICEHANDLE* handle, char* buffer, uint32_t size);
[[nodiscard]] int32_t ztGetVersion(ZTDEVICEHANDLE* handle, uint32_t type, uint32_t* out);
[[nodiscard]] int32_t ztGetDeviceNameBySerial(uint32_t serial, char* buffer, uint32_t size);
[[nodiscard]] int32_t ztGetDeviceNameByEnhancedSerial(const char* text, char* buffer,
                                        uint32_t size);

// Register and user-id pass-throughs.
[[nodiscard]] int32_t ztReadReg(ZTDEVICEHANDLE* handle, uint32_t address, uint32_t* out);
[[nodiscard]] int32_t ztReadRegEx(ZTDEVICEHANDLE* handle, uint32_t word1, uint32_t word2,
                    uint8_t* out);
[[nodiscard]] int32_t ztWriteRegEx(ZTDEVICEHANDLE* handle, uint32_t word1, uint32_t word2,
                     uint32_t word3);
[[nodiscard]] int32_t ztGetDeviceUserID(ZTDEVICEHANDLE* handle, char* buffer,
                          uint32_t* size);
[[nodiscard]] int32_t ztSetDeviceUserID(ZTDEVICEHANDLE* handle, const char* text);
// 0 while attached, 1 when gone (or a handle check's code).
[[nodiscard]] int32_t ztIsDeviceExist(ZTDEVICEHANDLE* handle);

}  // extern "C"
