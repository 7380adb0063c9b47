// The legacy USB 2.0 camera open and the transport slots of its handle.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "USB20/transport/Usb20Transport.h"

#include "Include/kvFAPI/kvApiCodes.h"
#include "USB30/transport/LegacyUsbSlots.h"
#include "USB30/transport/Usb30Stream.h"
#include "USB30/UsbDeviceAccess.h"
#include "legacy/comStuff.h"
#include "legacy/ztResources.h"
#include "platform/kv_log.h"

namespace {

constexpr size_t kProfileReadPiece = 1024;
constexpr char kProfileExtension[] = ".TM";

[[nodiscard]] bool HasFirmware(uint16_t bcd) { return (bcd & 1) != 0 && bcd != kBcdNoFirmware; }

[[nodiscard]] bool AcceptedVendor(uint16_t vendor) {
  return vendor == kLegacyCameraVendorId || vendor == kCameraVendorId ||
         vendor == kCypressVendorId;
}

[[nodiscard]] bool AcceptedProduct(uint16_t product) {
  return product == kUsb20CameraProductId || product == kFx2NoFirmwareProductId;
}

// Closes and frees a record whose open did not complete.
ZTUSBDEVICE* FailOpen(ZTUSBDEVICE* record) {
  LegacyFreeRecord(record, kUsbTableUsb20);
  return kUsb20OpenFailed;
}

// The timing profile text of the camera type (file first, then the
// embedded resource), followed by a zero byte. False when neither is there
// or memory is short.
[[nodiscard]] bool LoadProfile(uint16_t bcd, std::vector<char>* text) {
  const Usb20Profile* profile = Usb20ProfileFor(bcd);
  if (profile == nullptr) return false;
  try {
    const std::string path =
        std::string(com_InstallDirectory()) + profile->name + kProfileExtension;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
      char piece[kProfileReadPiece];
      size_t got = 0;
      while ((got = std::fread(piece, 1, sizeof(piece), file)) > 0) {
        text->insert(text->end(), piece, piece + got);
      }
      std::fclose(file);
    } else {
      const DWORD size = SizeofResource(nullptr, profile->resource);
      const auto* bytes = static_cast<const char*>(LoadResource(nullptr, profile->resource));
      if (size == 0 || bytes == nullptr) return false;
      text->assign(bytes, bytes + size);
    }
    if (text->empty()) return false;
    text->push_back('\0');
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

[[nodiscard]] unsigned CountCameras() {
  return EnumerateDevicesUSB(nullptr, kUsbEnumerateCapacity, IsUSB20CameraId);
}

[[nodiscard]] bool FpgaAnswers(ZTDEVICEHANDLE* handle) {
  uint8_t id[2] = {0, 0};
  return ReadRegRawUSB20(handle, kReg20FpgaId, id) == 0 && id[0] == kFpgaIdFirst &&
         id[1] == kFpgaIdSecond;
}

[[nodiscard]] bool ValidRecord(const ZTUSBDEVICE* record) {
  return record != nullptr && record != kUsb20OpenFailed;
}

[[nodiscard]] DWORD CloseSlot(ZTDEVICEHANDLE*, ZTUSBDEVICE* record) {
  return LegacyCloseRecord(record, kUsb20OpenFailed, kUsbTableUsb20);
}

[[nodiscard]] DWORD ReadQletSlot(ZTDEVICEHANDLE* handle, DWORD id, DWORD* value) {
  return ztReadQletUSB20(handle, id, value);
}

[[nodiscard]] DWORD ReadTGMemorySlot(ZTDEVICEHANDLE*, int32_t, DWORD, DWORD, void*) { return 0; }
[[nodiscard]] DWORD WriteTGMemorySlot(ZTDEVICEHANDLE*, int32_t, DWORD, DWORD, const void*) { return 0; }

// The answer of the sensor's hook at `place`; 0 when there is none.
[[nodiscard]] int32_t CallSensorHook(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t place) {
  ZTUSBDEVICE* record = handle->device;
  if (!ValidRecord(record)) return 0;
  void* hook = record->device_functions[place];
  if (hook == nullptr) return 0;
  return reinterpret_cast<Usb20SensorHookFn>(hook)(handle, camera);
}

// Camera register 14 as the stream start or stop sets it. Once the camera
// took it, a hold a mode timing left in the register is replaced: the next
// timing puts back what the register holds now.
[[nodiscard]] uint8_t WriteSensorRun(ZTDEVICEHANDLE* handle, uint16_t value) {
  const uint8_t written = WriteRegUSB20(handle, kReg20Sensor, value);
  ZTUSBDEVICE* record = handle->device;
  if (written == 0 && ValidRecord(record)) record->usb20_sensor_hold_left = 0;
  return written;
}

// The starts answer a failed register write (the stream start then frees
// what it set up) instead of success over a camera that never started.
[[nodiscard]] DWORD StartVideoSlot(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  const int32_t hook = CallSensorHook(handle, camera, kUsb20SensorStartPlace);
  const uint8_t video = WriteRegUSB20(handle, kReg20Video, 0);
  const uint8_t sensor = WriteSensorRun(handle, 0);
  return hook != 0 || video != 0 || sensor != 0 ? KV_WRITEREG : 0;
}

// The stops send every write (a refused one does not keep the sensor from
// being stopped too) and answer a refused one.
[[nodiscard]] DWORD StopVideoSlot(ZTDEVICEHANDLE* handle) {
  const uint8_t sensor = WriteSensorRun(handle, 1);
  const uint8_t video = WriteRegUSB20(handle, kReg20Video, 1);
  const int32_t hook = CallSensorHook(handle, handle->camera, kUsb20SensorStopPlace);
  return sensor != 0 || video != 0 || hook != 0 ? KV_WRITEREG : 0;
}

[[nodiscard]] DWORD StartDataStreamSlot(ZTDEVICEHANDLE* handle, DWORD, _CAMERA*) {
  return WriteRegUSB20(handle, kReg20DataStream, 1) != 0 ? KV_WRITEREG : 0;
}

[[nodiscard]] DWORD StopDataStreamSlot(ZTDEVICEHANDLE* handle) {
  return WriteRegUSB20(handle, kReg20DataStream, 0) != 0 ? KV_WRITEREG : 0;
}

[[nodiscard]] DWORD ReadEEPROMSlot(ZTDEVICEHANDLE* handle, DWORD address, DWORD length, void* out) {
  return ztReadEEPROMUSB20(handle, address, length, static_cast<uint8_t*>(out));
}

[[nodiscard]] DWORD DetectEEPROMsizeSlot(ZTDEVICEHANDLE* handle) { return ztDetectEEPROMsizeUSB20(handle); }

}  // namespace

extern "C" {

ZTUSBDEVICE* OpenDeviceUSB20(uint16_t bus_address) {
  KV_LOG(KV_DL_TRACE, "OpenDeviceUSB20 Windows --> %d\r\n", bus_address);
  auto* record = static_cast<ZTUSBDEVICE*>(GlobalAlloc(GMEM_ZEROINIT, sizeof(ZTUSBDEVICE)));
  if (record == nullptr) return kUsb20OpenFailed;
  record->usb_handle = kZtUsbNoHandle;
  record->second_word = -1;
  const int32_t packet_size =
      com_GetConfigInt(kLegacyConfigSection, kConfigKeyUsb20PacketSize, kLegacyConfigMissing, 1);
  record->usb20pktsize = packet_size == kLegacyConfigMissing ? 0 : packet_size;

  const unsigned present = CountCameras();
  if (present == 0) {
    KV_LOG(KV_DL_TRACE, "USB20: Found no devices\n");
    free(record);
    return kUsb20OpenFailed;
  }
  if (!OpenDeviceUSB(bus_address, record, &record->descriptor, &record->resource_mutex,
                     record->instance_path, record->location_path, kUsbTableUsb20,
                     IsUSB20CameraId, false)) {
    const bool busy = record->usb_handle == nullptr;
    if (busy) {
      KV_LOG(KV_DL_FATAL,
             "OpenDeviceUSB20 ERROR opening driver - Flag set - device already opened\n");
    }
    FailOpen(record);
    return busy ? nullptr : kUsb20OpenFailed;
  }
  const libusb_device_descriptor& d = record->descriptor;
  if (!AcceptedVendor(d.idVendor) || !AcceptedProduct(d.idProduct)) {
    KV_LOG(KV_DL_TRACE, "USB20: wrong vendor id or product id 0\n");
    return FailOpen(record);
  }
  record->bus_address = bus_address;
  const uint16_t bcd = d.bcdDevice;

  std::vector<char> text;
  if (!LoadProfile(bcd, &text)) return FailOpen(record);
  const size_t size = text.size() - 1;

  LegacyOpenHandle temporary(record);
  ZTDEVICEHANDLE* handle = temporary.handle;
  if (handle == nullptr) return FailOpen(record);

  if (HasFirmware(bcd)) {
    if (!FpgaAnswers(handle)) {
      if (LoadBit(handle, text.data(), size, bcd == 5) != 0) return FailOpen(record);
      if (!FpgaAnswers(handle)) {
        KV_LOG(KV_DL_FATAL, "USB20: FPGA doesn't respond\n");
        return FailOpen(record);
      }
    }
    std::vector<char>().swap(text);
    // A camera without its streaming setting, or whose EEPROM size is
    // unknown (a wrong size puts the bad pixel list at wrong addresses), is
    // not opened.
    uint8_t config = 0;
    if (!SetInterfaceUSB20(record, kAltStream) ||
        VrReqUSB20(handle, kVr20Fx2Read, kFx2EepromConfig, 0, &config, 1, 0) != 0) {
      KV_LOG(KV_DL_FATAL, "USB20: the camera refused its set-up\n");
      return FailOpen(record);
    }
    record->eeprom_size = (config & kFx2LargeEepromBit) != 0 ? kEepromLarge : kEepromSmall;
    return record;
  }

  if (ParseFirmwareFileUSB20(handle, text.data(), size) != 0) {
    KV_LOG(KV_DL_FATAL, "USB20: could not upload cy bitstream\n");
    return FailOpen(record);
  }
  // The controller runs its firmware now: it leaves the bus and comes back
  // as a camera, which the caller finds at its next enumeration.
  FailOpen(record);
  Sleep(kRenumerationPauseMs);
  for (uint32_t poll = 0; poll < kRenumerationPolls; ++poll) {
    if (CountCameras() == present) break;
    Sleep(kRenumerationPollMs);
  }
  return kUsb20OpenFailed;
}

void FillTransportUSB20(ZTDEVICEHANDLE* handle) {
  if (handle == nullptr || handle == kZtInvalidHandle) return;
  handle->transport = ZTTRANSPORT{};
  ZTTRANSPORT& t = handle->transport;
  t.Close = CloseSlot;
  t.ReadQlet = ReadQletSlot;
  t.WriteQlet = LegacyWriteQletSlot;
  t.ReadTGMemory = ReadTGMemorySlot;
  t.WriteTGMemory = WriteTGMemorySlot;
  t.IsochStopImageAcquisition = IsochStopImageAcquisitionUSB20;
  t.IsochStartImageAcquisition = IsochStartImageAcquisitionUSB20;
  t.IsochAcquireFirstImage = IsochAcquireFirstImageUSB20;
  t.IsochAcquireImage = LegacyAcquireImageSlot;
  t.FreeTransferPool = PoolFreeUSB20;
  t.AllocTransferPool = PoolAllocUSB20;
  t.CalculateResources = CalculateResourcesUSB20;
  t.WaitForImage = WaitForImageUSB20;
  t.IsDeviceExist = IsDeviceExistUSB20;
  t.GetDriverVersion = LegacyGetDriverVersionSlot;
  t.StartVideoStream = StartVideoSlot;
  t.StopVideoStream = StopVideoSlot;
  t.StartDataStream = StartDataStreamSlot;
  t.StopDataStream = StopDataStreamSlot;
  t.ReadEEPROM = ReadEEPROMSlot;
  t.DetectEEPROMsize = DetectEEPROMsizeSlot;
}

}  // extern "C"
