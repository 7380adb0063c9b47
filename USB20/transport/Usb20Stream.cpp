// The streaming slots of the USB 2.0 transport: 46 transfers kept in flight
// on endpoint 0x82 over the pool shared with the USB 3.0 transport.
#include "USB20/transport/Usb20Transport.h"
#include "USB30/transport/Usb30Stream.h"
#include "platform/kv_log.h"

namespace {

ZTUSBDEVICE* Record(ZTDEVICEHANDLE* handle) {
  if (handle == nullptr || handle == kZtInvalidHandle) return nullptr;
  ZTUSBDEVICE* record = handle->device;
  if (record == nullptr || record == reinterpret_cast<ZTUSBDEVICE*>(~uintptr_t{0})) return nullptr;
  return record;
}

// Alternate settings selected by a stop.
constexpr uint8_t kStopSettingIdle = 0;
constexpr uint8_t kStopSettingStream = 3;

}  // namespace

extern "C" {

DWORD CalculateResourcesUSB20(ZTDEVICEHANDLE*, _CAMERA* camera, DWORD packets) {
  if (camera == nullptr) return 0;
  camera->stream_packets_per_buffer = packets;
  camera->stream_max_bytes =
      camera->stream_usb20_packet_size_flag != 0 ? kStreamPacketLarge : kStreamPacketSmall;
  camera->stream_max_buffer_size = LegacyStreamBufferBytes(camera->stream_max_bytes, packets);
  KV_LOG(KV_DL_FATAL, "CalculateResources : m_maxBytes=%d m_maxBufferSize=%d\n",
         camera->stream_max_bytes, camera->stream_max_buffer_size);
  return 0;
}

DWORD PoolAllocUSB20(ZTDEVICEHANDLE* handle, _CAMERA* camera, DWORD, DWORD, DWORD) {
  return LegacyStreamPoolAlloc(handle, camera, false);
}

DWORD PoolFreeUSB20(ZTDEVICEHANDLE* handle, _CAMERA*) {
  return LegacyStreamPoolFree(handle, false);
}

DWORD IsochStartImageAcquisitionUSB20(ZTDEVICEHANDLE* handle, _CAMERA* camera, DWORD) {
  ZTUSBDEVICE* record = Record(handle);
  LegacyTransferSlot* slots = LegacyStreamSlots(record);
  // Every USB 2.0 stream keeps 46 transfers in flight: a smaller pool is
  // refused before anything is submitted.
  if (slots == nullptr || camera == nullptr || record->pool_slot_count < kUsb20InFlight) {
    return kStreamInvalid;
  }
  AbortEndpointUSB20(handle, kUsb20StreamEndpoint);
  const uint32_t length = record->pool_buffer_size;
  for (uint32_t i = 0; i < kUsb20InFlight; ++i) {
    if (BeginDataXfer20(handle, &slots[i], length) != 1) {
      AbortEndpointUSB20(handle, kUsb20StreamEndpoint);
      return kStreamSubmitFailed;
    }
  }
  record->submit_index = kUsb20InFlight % record->pool_slot_count;
  record->completion_index = 0;
  return 0;
}

DWORD IsochStopImageAcquisitionUSB20(ZTDEVICEHANDLE* handle, _CAMERA*) {
  KV_LOG(KV_DL_TRACE, "IsochStopImageAcquisitionUSB20\r\n");
  AbortEndpointUSB20(handle, kUsb20StreamEndpoint);
  Sleep(kStreamStopPauseMs);
  ZTUSBDEVICE* record = Record(handle);
  if (record != nullptr) {
    // Best effort: the transfers are already aborted; going to the idle
    // setting and back only resets the endpoint for the next start.
    (void)SetInterfaceUSB20(record, kStopSettingIdle);
    (void)SetInterfaceUSB20(record, kStopSettingStream);
  }
  return 0;
}

DWORD IsochAcquireFirstImageUSB20(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  return LegacyStreamAcquireFirst(handle, camera, false);
}

DWORD WaitForImageUSB20(ZTDEVICEHANDLE* handle, _CAMERA*, DWORD milliseconds) {
  return LegacyStreamWait(handle, milliseconds);
}

}  // extern "C"
