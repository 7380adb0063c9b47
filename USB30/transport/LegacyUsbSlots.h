// What the USB 2.0 and the USB 3.0 camera transports share: the handle of a
// camera open, the release of a device record, and the transport slots that
// answer alike in both.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "USB30/UsbDeviceAccess.h"
#include "USB30/ZtUsbDevice.h"
#include "legacy/w5api.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// A handle for the requests of a camera open: the record and its mutex, so
// that the device lock works before the legacy core builds the real handle.
struct LegacyOpenHandle {
  explicit LegacyOpenHandle(ZTUSBDEVICE* record) {
    handle = static_cast<ZTDEVICEHANDLE*>(GlobalAlloc(GMEM_ZEROINIT, sizeof(ZTDEVICEHANDLE)));
    if (handle != nullptr) {
      handle->device = record;
      handle->resource_mutex = record->resource_mutex;
    }
  }
  ~LegacyOpenHandle() { free(handle); }
  LegacyOpenHandle(const LegacyOpenHandle&) = delete;
  LegacyOpenHandle& operator=(const LegacyOpenHandle&) = delete;
  ZTDEVICEHANDLE* handle = nullptr;
};

// Closes the record's device in the open-device table and frees the record.
inline void LegacyFreeRecord(ZTUSBDEVICE* record, int table_index) {
  CloseDeviceUSB(record, &record->resource_mutex, table_index);
  free(record);
}

// The Close slot: 1 for no record or the transport's failed-open marker,
// else the record released and 0.
[[nodiscard]] inline DWORD LegacyCloseRecord(ZTUSBDEVICE* record, ZTUSBDEVICE* open_failed,
                               int table_index) {
  if (record == nullptr || record == open_failed) return 1;
  LegacyFreeRecord(record, table_index);
  return 0;
}

// The slots that answer alike in both transports: a device-information
// write is only traced, the isochronous image is not supported (10), and
// the driver version reads 0.
[[nodiscard]] inline DWORD LegacyWriteQletSlot(ZTDEVICEHANDLE*, DWORD id, DWORD value) {
  KV_LOG(KV_DL_TRACE, "ztWriteQletUSB20(%d,%d)\n", static_cast<int>(id),
         static_cast<int>(value));
  return 0;
}

[[nodiscard]] inline DWORD LegacyAcquireImageSlot(ZTDEVICEHANDLE*, _CAMERA*) { return 10; }

[[nodiscard]] inline DWORD LegacyGetDriverVersionSlot(ZTDEVICEHANDLE*, DWORD* version) {
  if (version != nullptr) *version = 0;
  return 0;
}
