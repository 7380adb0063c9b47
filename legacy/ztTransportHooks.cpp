// The legacy core's hooks to the camera transports (see the header).
#include "legacy/ztTransportHooks.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "USB30/UsbDeviceAccess.h"
#include "legacy/w5api.h"

namespace {

// Routes camera opens, transport fills, user id reads and calculator installs through replaceable
// function pointers. Setters swap a pointer atomically and answer the old one; null restores a
// default for opens, fills and the user id read, but empties the two sensor hooks. The default
// opens share this helper, which opens the device into a zeroed record and answers it, null for a
// busy device, or kZtOpenFailed. The caller owns the record until the Close slot set by the
// default fill closes the device and frees it.
ZTUSBDEVICE* OpenThroughSeam(uint16_t bus_address, int table,
                             UsbDeviceFilter filter) {
  auto* record = static_cast<ZTUSBDEVICE*>(
      GlobalAlloc(GMEM_ZEROINIT, sizeof(ZTUSBDEVICE)));
  if (record == nullptr) return kZtOpenFailed;
  record->usb_handle = kZtUsbNoHandle;
  record->second_word = -1;
  record->bus_address = bus_address;
  if (OpenDeviceUSB(bus_address, record, &record->descriptor,
                    &record->resource_mutex, record->instance_path,
                    record->location_path, table, filter, false)) {
    return record;
  }
  // Read before the record is freed, since the handle lives inside it. A null handle is what tells
  // a busy device from other failures.
  const bool busy = record->usb_handle == nullptr;
  free(record);
  return busy ? nullptr : kZtOpenFailed;
}

// Accepts both answers of a failed open, null and kZtOpenFailed, as nothing to close. The device
// is closed first because that still uses the record and its mutex.
[[nodiscard]] DWORD CloseUsb(ZTUSBDEVICE* record, int table) {
  if (record == nullptr || record == kZtOpenFailed) return 0;
  CloseDeviceUSB(record, &record->resource_mutex, table);
  free(record);
  return 0;
}

// The Close slot has no argument for the USB table, so each table gets its own wrapper.
[[nodiscard]] DWORD CloseUsb20(ZTDEVICEHANDLE*, ZTUSBDEVICE* record) {
  return CloseUsb(record, kUsbTableUsb20);
}
[[nodiscard]] DWORD CloseUsb30(ZTDEVICEHANDLE*, ZTUSBDEVICE* record) {
  return CloseUsb(record, kUsbTableUsb30);
}

// These start with a default and their setters never store null, so the calls through them need no
// test. They are atomic because a hook may be replaced while another thread calls through it.
std::atomic<ZtFillTransportFn> g_fill_usb20{ztDefaultFillTransportUSB20};
std::atomic<ZtFillTransportFn> g_fill_usb30{ztDefaultFillTransportUSB30};
std::atomic<ZtOpenDeviceFn> g_open_usb30{ztDefaultOpenDeviceUSB30};
std::atomic<ZtOpenDeviceFn> g_open_usb20{ztDefaultOpenDeviceUSB20};
// These two may be null, so whoever loads them has to test first.
std::atomic<ZtSalInitFtblFn> g_sal_init_ftbl{nullptr};
std::atomic<ZtInstallCalculatorsFn> g_install_calculators{nullptr};
std::atomic<ZtReadUserIdFn> g_read_user_id_usb30{
    ztDefaultReadDeviceUserIdUSB30};

}  // namespace

void ztDefaultFillTransportUSB20(ZTDEVICEHANDLE* handle) {
  // Clears every slot first, so nothing from an earlier fill stays behind. The streaming calls
  // then find empty slots and answer KV_NOT_SUPPORTED.
  handle->transport = ZTTRANSPORT{};
  handle->transport.Close = CloseUsb20;
  handle->transport.IsDeviceExist = IsDeviceExistUSB20;
}

void ztDefaultFillTransportUSB30(ZTDEVICEHANDLE* handle) {
  handle->transport = ZTTRANSPORT{};
  handle->transport.Close = CloseUsb30;
  handle->transport.IsDeviceExist = IsDeviceExistUSB30;
}

ZtFillTransportFn ztSetFillTransportUSB20(ZtFillTransportFn fill) {
  return g_fill_usb20.exchange(fill != nullptr ? fill
                                               : ztDefaultFillTransportUSB20);
}

ZtFillTransportFn ztSetFillTransportUSB30(ZtFillTransportFn fill) {
  return g_fill_usb30.exchange(fill != nullptr ? fill
                                               : ztDefaultFillTransportUSB30);
}

ZtOpenDeviceFn ztSetOpenDeviceUSB30(ZtOpenDeviceFn open) {
  return g_open_usb30.exchange(open != nullptr ? open : ztDefaultOpenDeviceUSB30);
}

ZtReadUserIdFn ztSetReadDeviceUserIdUSB30(ZtReadUserIdFn read) {
  return g_read_user_id_usb30.exchange(
      read != nullptr ? read : ztDefaultReadDeviceUserIdUSB30);
}

int32_t ztDefaultReadDeviceUserIdUSB30(ZTDEVICEHANDLE*, char* buffer,
                                       uint32_t size) {
  // Zeroes the whole buffer, not just its first byte, so no old text remains behind the
  // terminator.
  if (buffer != nullptr && size > 0) std::memset(buffer, 0, size);
  return 0;
}

ZTUSBDEVICE* ztDefaultOpenDeviceUSB30(uint16_t bus_address) {
  return OpenThroughSeam(bus_address, kUsbTableUsb30, IsUSB30CameraId);
}

ZtOpenDeviceFn ztSetOpenDeviceUSB20(ZtOpenDeviceFn open) {
  return g_open_usb20.exchange(open != nullptr ? open : ztDefaultOpenDeviceUSB20);
}

ZTUSBDEVICE* ztDefaultOpenDeviceUSB20(uint16_t bus_address) {
  return OpenThroughSeam(bus_address, kUsbTableUsb20, IsUSB20CameraId);
}

ZtSalInitFtblFn ztSetSalInitFtbl(ZtSalInitFtblFn init) {
  // Null is stored as it is; there is no default to fall back to.
  return g_sal_init_ftbl.exchange(init);
}

ZtSalInitFtblFn ztSalInitFtbl() { return g_sal_init_ftbl.load(); }

ZtInstallCalculatorsFn ztSetInstallSensorCalculators(ZtInstallCalculatorsFn install) {
  return g_install_calculators.exchange(install);
}

extern "C" {

ZTUSBDEVICE* ztOpenDeviceUSB20(uint16_t bus_address) {
  return g_open_usb20.load()(bus_address);
}

ZTUSBDEVICE* ztOpenDeviceUSB30(uint16_t bus_address) {
  return g_open_usb30.load()(bus_address);
}

void ztFillTransportUSB20(ZTDEVICEHANDLE* handle) { g_fill_usb20.load()(handle); }

void ztFillTransportUSB30(ZTDEVICEHANDLE* handle) { g_fill_usb30.load()(handle); }

int32_t ztReadDeviceUserIdUSB30(ZTDEVICEHANDLE* handle, char* buffer,
                                uint32_t size) {
  return g_read_user_id_usb30.load()(handle, buffer, size);
}
void ztInstallSensorCalculators(ZTDEVICEHANDLE* handle, uint32_t set) {
  // Loaded once into a local, so the pointer tested is the pointer called even if a setter empties
  // the hook in between.
  const ZtInstallCalculatorsFn install = g_install_calculators.load();
  if (install != nullptr) install(handle, set);
}

}  // extern "C"
