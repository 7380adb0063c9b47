// The legacy USB 3.0 camera open and the transport slots of its handle.
#include "USB30/transport/Usb30Transport.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Include/kvFAPI/kvApiCodes.h"
#include "USB30/UsbBackend.h"
#include "USB30/UsbDeviceAccess.h"
#include "USB30/transport/LegacyUsbSlots.h"
#include "USB30/transport/Usb30Controllers.h"
#include "USB30/transport/Usb30Flash.h"
#include "USB30/transport/Usb30Identity.h"
#include "USB30/transport/Usb30Memory.h"
#include "USB30/transport/Usb30Stream.h"
#include "legacy/ztGlobalParams.h"
#include "platform/kv_log.h"

namespace {

// Largest configuration descriptor read when looking for the endpoints.
constexpr uint16_t kConfigDescriptorSize = 4096;

[[nodiscard]] uint16_t Le16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

// True when alternate setting 0 of the first interface of the active
// configuration has the bulk command endpoints 0x02 and 0x82.
[[nodiscard]] bool HasBulkCommandEndpoints(libusb_device_handle* usb) {
  const UsbBackend* backend = GetUsbBackend();
  int active = 0;
  if (backend->get_configuration(usb, &active) != 0) return false;
  libusb_device_descriptor device{};
  if (backend->get_device_descriptor(backend->get_device(usb), &device) != 0) return false;
  std::vector<uint8_t> buffer(kConfigDescriptorSize);
  for (uint8_t index = 0; index < device.bNumConfigurations; ++index) {
    const int received = backend->control_transfer(
        usb, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
        static_cast<uint16_t>(LIBUSB_DT_CONFIG << 8 | index), 0, buffer.data(),
        kConfigDescriptorSize, kU3TransferTimeoutMs);
    if (received < 9 || buffer[1] != LIBUSB_DT_CONFIG || buffer[5] != active) continue;
    const int total = std::min<int>(Le16(buffer.data() + 2), received);
    bool first_interface = false;
    bool seen_interface = false;
    bool out = false;
    bool in = false;
    for (int offset = buffer[0]; offset + 2 <= total;) {
      const uint8_t size = buffer[offset];
      if (size < 2 || offset + size > total) break;
      const uint8_t type = buffer[offset + 1];
      if (type == LIBUSB_DT_INTERFACE && size >= 4) {
        // The first interface descriptor met, in its alternate setting 0.
        first_interface = !seen_interface && buffer[offset + 3] == 0;
        if (!first_interface && seen_interface) break;
        seen_interface = true;
      } else if (type == LIBUSB_DT_ENDPOINT && size >= 3 && first_interface) {
        if (buffer[offset + 2] == kU3CommandOut) out = true;
        if (buffer[offset + 2] == kU3AckIn) in = true;
      }
      offset += size;
    }
    return out && in;
  }
  return false;
}

[[nodiscard]] DWORD CloseSlot(ZTDEVICEHANDLE*, ZTUSBDEVICE* record) {
  return LegacyCloseRecord(record, kUsb30OpenFailed, kUsbTableUsb30);
}

// Closes and frees a record whose open did not complete.
ZTUSBDEVICE* FailOpen(ZTUSBDEVICE* record) {
  LegacyFreeRecord(record, kUsbTableUsb30);
  return kUsb30OpenFailed;
}

[[nodiscard]] DWORD StartVideoSlot(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  void* entry = handle->device->device_functions[kUsb30DevStartVideoStreamPlace];
  if (entry == nullptr) return 12;
  return static_cast<DWORD>(reinterpret_cast<Usb30DevStartVideoStreamFn>(entry)(handle, camera));
}

[[nodiscard]] DWORD StopVideoSlot(ZTDEVICEHANDLE* handle) {
  void* entry = handle->device->device_functions[kUsb30DevStopVideoStreamPlace];
  if (entry == nullptr) return 12;
  return static_cast<DWORD>(reinterpret_cast<Usb30DevStopVideoStreamFn>(entry)(handle));
}

// A start request that fails is answered (the stream start then frees what
// it set up) instead of success over a stream that never started.
[[nodiscard]] DWORD StartDataStreamSlot(ZTDEVICEHANDLE* handle, DWORD, _CAMERA*) {
  return VrReqUSB30(handle, kVrStartStream, 0, 0, nullptr, 0, 1, 1) != 0 ? KV_WRITEREG : 0;
}

[[nodiscard]] DWORD StopDataStreamSlot(ZTDEVICEHANDLE* handle) {
  // A close path: the stop answers 0 so that the acquisition stop and the pool release after it
  // still run.
  (void)VrReqUSB30(handle, kVrStopStream, 0, 0, nullptr, 0, 1, 1);
  return 0;
}

}  // namespace

extern "C" {

ZTUSBDEVICE* OpenDeviceUSB30(uint16_t bus_address) {
  KV_LOG(KV_DL_TRACE, "OpenDeviceUSB30 Windows --> %d\r\n", bus_address);
  auto* record = static_cast<ZTUSBDEVICE*>(GlobalAlloc(GMEM_ZEROINIT, sizeof(ZTUSBDEVICE)));
  if (record == nullptr) return kUsb30OpenFailed;
  record->usb_handle = kZtUsbNoHandle;
  record->second_word = -1;
  if (!OpenDeviceUSB(bus_address, record, &record->descriptor, &record->resource_mutex,
                     record->instance_path, record->location_path, kUsbTableUsb30,
                     IsUSB30CameraId, false)) {
    if (record->usb_handle == nullptr) {
      KV_LOG(KV_DL_FATAL,
             "OpenDeviceUSB30 ERROR opening driver - Flag set - device already opened\n");
      free(record);
      return nullptr;
    }
    free(record);
    return kUsb30OpenFailed;
  }
  const libusb_device_descriptor& d = record->descriptor;
  const bool boot_loader = d.idVendor == kCypressVendorId && d.idProduct == kFx3BootLoaderProductId;
  if (boot_loader && kv3API_ResetUsbIfBootloader != 0) {
    record->bus_address = bus_address;
    LegacyOpenHandle temporary(record);
    // The boot loader is only asked to restart: this open fails below whatever it answered.
    if (temporary.handle != nullptr) (void)LoadFX3ResetImage(temporary.handle);
  }
  if (d.idVendor != kCameraVendorId || d.idProduct != kUsb30CameraProductId) {
    KV_LOG(KV_DL_TRACE, "USB30: Found no devices\n");
    return FailOpen(record);
  }
  record->bus_address = bus_address;
  record->bulk_protocol = HasBulkCommandEndpoints(record->usb_handle) ? 1 : 0;

  LegacyOpenHandle temporary(record);
  ZTDEVICEHANDLE* handle = temporary.handle;
  if (handle == nullptr) return FailOpen(record);
  if (VrReqUSB30(handle, kVrProbe, 0, 0, nullptr, 0, 1, 1) != 0) return FailOpen(record);
  const DWORD start = GetTickCount();
  for (;;) {
    uint8_t ready = 0;
    if (VrReqUSB30(handle, kVrReady, 0, 0, &ready, 1, 0, 1) != 0) return FailOpen(record);
    if (ready != 0) break;
    if (GetTickCount() - start > kU3ReadyWaitMs) break;  // opens all the same
    Sleep(kU3ReadyPollMs);
  }
  // The firmware version picks the register protocol: a camera whose
  // version cannot be read is not opened with a guessed one.
  if (VrReqUSB30(handle, kVrFirmwareVersion, 0, 0, record->firmware_version, 2, 0, 1) != 0) {
    return FailOpen(record);
  }
  const UsbBackend* backend = GetUsbBackend();
  if (backend->get_device_speed(backend->get_device(record->usb_handle)) != LIBUSB_SPEED_SUPER) {
    record->usb2_link = 1;
  }
  return record;
}

void FillTransportUSB30(ZTDEVICEHANDLE* handle) {
  if (handle == nullptr || handle == kZtInvalidHandle) return;
  handle->transport = ZTTRANSPORT{};
  ZTTRANSPORT& t = handle->transport;
  t.Close = CloseSlot;
  t.ReadQlet = ztReadQletUSB30;
  t.ReadQletString = ztReadQletStringUSB30;
  t.WriteQlet = LegacyWriteQletSlot;
  t.ReadTGMemory = ReadTGMemoryUSB30;
  t.WriteTGMemory = WriteTGMemoryUSB30;
  t.IsochStopImageAcquisition = IsochStopImageAcquisitionUSB30;
  t.IsochStartImageAcquisition = IsochStartImageAcquisitionUSB30;
  t.IsochAcquireFirstImage = IsochAcquireFirstImageUSB30;
  t.IsochAcquireImage = LegacyAcquireImageSlot;
  t.FreeTransferPool = PoolFreeUSB30;
  t.AllocTransferPool = PoolAllocUSB30;
  t.IsDeviceExist = IsDeviceExistUSB30;
  t.GetDriverVersion = LegacyGetDriverVersionSlot;
  t.StartVideoStream = StartVideoSlot;
  t.StopVideoStream = StopVideoSlot;
  t.StartDataStream = StartDataStreamSlot;
  t.StopDataStream = StopDataStreamSlot;
  t.ReadEEPROM = ztReadEEPROMUSB30;
  t.WriteEEPROM = ztWriteEEPROMUSB30;
  t.EraseEEPROM = ztEraseEEPROMUSB30;
  t.DetectEEPROMsize = ztDetectEEPROMsizeUSB30;
  t.CalculateResources = CalculateResourcesUSB30;
  t.WaitForImage = WaitForImageUSB30;
}

}  // extern "C"
