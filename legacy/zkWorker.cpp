// The zk acquisition worker (the shared field worker with the zk rules), the
// field-record preparation of a zk frame, the bus-speed measurement, the
// acquisition buffer size, the timestamp and the frame black level.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"
#include "USB30/transport/Usb30Stream.h"
#include "USB30/transport/Usb30Transport.h"
#include "legacy/comFieldWorker.h"
#include "legacy/zaFamily.h"
#include "legacy/zkFamily.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztSalBridge.h"
#include "legacy/ztStreaming.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

// Fits the zk header layout, payload arithmetic and record preparation to the shared field worker
// through a table of callbacks, and hands a transfer-counting loop to the shared bus-speed runner.
// zk_PrepareFrameSlot turns a frame header into a field record that holds its own copy of the
// timing descriptor the header selects, and payload sizes are computed from that copy. The
// buffer-size call works from the packet size of the USB link and is refused while a stream pool
// exists. Results reach the caller as KV codes or, from the thread entries, cast into the returned
// pointer.
[[nodiscard]] bool HeaderVersionChecked(_CAMERA* camera) {
  return (*ztctx::CapabilityMask(camera) & kZkCapabilityHeaderVersion) != 0;
}

// The zk header test: a depth of 8, 10 or 12 bits in the format's low
// nibble, one of the two magics, and the header version when the camera's
// capability says its headers carry one.
[[nodiscard]] bool IsZkHeader(_CAMERA* camera, const uint8_t* block) {
  // The copy avoids reading the struct through a byte pointer that may be unaligned; the caller
  // must supply at least sizeof(ZkFrameHeader) readable bytes.
  ZkFrameHeader header;
  std::memcpy(&header, block, sizeof(header));
  const uint8_t bits = header.format & 0x0F;
  if (bits != 8 && bits != 10 && bits != 12) return false;
  if (header.magic != kZkMagicFrame && header.magic != kZkMagicAlternate) return false;
  return !HeaderVersionChecked(camera) || header.version == kZkHeaderVersion;
}

[[nodiscard]] uint32_t ZkExpectedPayloadOf(_CAMERA*, const ZtFieldRecord* field) {
  // Reads the record's own descriptor and format, so the size means something only after
  // zk_PrepareFrameSlot has filled them. The header bytes are not included.
  return zkExpectedPayload(&field->descriptor, static_cast<uint8_t>(field->format));
}

// The device's frame-complete place: a frame it answers 0 for is dropped;
// without the place every frame with a right marker is queued.
[[nodiscard]] int32_t ZkFrameComplete(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtFieldRecord*) {
  void* place = zkDeviceFunction(handle, kDeviceSalIsSensorReady);
  if (place == nullptr) return 1;
  return reinterpret_cast<DeviceSalContextFn>(place)(handle, camera);
}

uint32_t* ZkWorkerResult(_CAMERA* camera) { return ztctx::zk_worker_result(camera); }

[[nodiscard]] uint32_t ZkStreamPacket(_CAMERA* camera) {
  // A limit of zero or below counts as unset and falls back to the large packet.
  return camera->stream_max_bytes > 0 ? static_cast<uint32_t>(camera->stream_max_bytes)
                                      : kZkPacketLarge;
}

uint32_t* ZkRecentFrame(_CAMERA* camera) { return ztctx::za_recent_frame(camera); }

// The bridge numbers the timing sets it makes with its mode counter.
[[nodiscard]] int32_t ZkModeCounter(_CAMERA* camera) {
  return static_cast<int32_t>(ztSalStateOf(camera)->mode_counter);
}

// The values are matched by position: the names in the comments are not checked, so their order
// must follow the members of ComFieldWorkerRules.
const ComFieldWorkerRules kZkWorkerRules = {
    /*handle_wait_text=*/"zk_WorkerThread  - error on start waiting for hWorkerThread",
    /*up_text=*/"WorkerThread is up\n",
    /*up_level=*/KV_DL_WARNING,
    /*down_text=*/"WorkerThread is down: ret %d\n",
    /*down_level=*/KV_DL_WARNING,
    /*down_with_code=*/true,
    /*snapshot_events=*/false,
    /*is_header=*/IsZkHeader,
    /*expected_payload=*/ZkExpectedPayloadOf,
    /*end_marker=*/kZkEndMarker,
    /*wrap_copy_packets=*/kZkWrapCopyPackets,
    /*frame_complete=*/ZkFrameComplete,
    /*wi_line=*/true,
    /*prepare_slot=*/zk_PrepareFrameSlot,
    /*worker_result=*/ZkWorkerResult,
    /*packet_size=*/ZkStreamPacket,
    /*recent_frame=*/ZkRecentFrame,
    /*mode_counter=*/ZkModeCounter,
};

[[nodiscard]] uint32_t Clamped(uint64_t value) {
  // Saturates instead of wrapping: 2^32 becomes UINT32_MAX, where a plain cast would give 0.
  return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

// The zk measurement: every transfer counts whole, no pattern is checked.
void MeasureZk(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtAcquisitionState* state, uint32_t) {
  const uint64_t transfer = camera->stream_max_buffer_size > 0
                                ? static_cast<uint64_t>(camera->stream_max_buffer_size)
                                : 0;
  const DWORD start = GetTickCount();
  uint64_t transfers = 0;
  // Ends when the flag is cleared or a transfer fails. An answer of 0 is not counted and only
  // leads back to the flag test.
  while (ztLoadFlag(state->bus_running) != 0) {
    void* buffer = nullptr;
    const int next = comNextBusTransfer(handle, camera, &buffer);
    if (next < 0) break;
    if (next == 0) continue;
    ++transfers;
    const DWORD elapsed = GetTickCount() - start;
    // Within the first tick there is no usable duration, so the last stored speed stays. The
    // figure is an average since the start, not the speed of the latest transfer.
    if (elapsed != 0) {
      ztStoreFlag(state->bus_measured[0], zkBusSpeedMbits(transfer, transfers, elapsed));
    }
    ztStoreFlag(state->bus_measured[1], 0);
  }
}

}  // namespace

const ComFieldWorkerRules& zkWorkerRules() { return kZkWorkerRules; }

uint32_t zkExpectedPayload(const TGModeDescriptor* set, uint8_t format) {
  if (set == nullptr) return 0;
  // Starts from the unpacked size, one byte a sample at 8 effective bits and two otherwise.
  // Widening the first factor keeps the product in 64 bits.
  uint64_t bytes = uint64_t{zkFrameWidth(set)} * zkFrameHeight(set) *
                   (set->effective_bits == 8 ? 1 : 2);
  // The ratios shrink two-byte samples to their packed size; 12 and 10 bits then round up to whole
  // groups of 24 and 20 bytes. For 100 samples (200 bytes), 12 bits give 150, rounded to 168; 10
  // bits give 125, rounded to 140; 14 bits give 175 without rounding. Other depths keep the
  // unpacked size.
  if ((format & kZkFormatPacked) != 0) {
    switch (format & 0x0F) {
      case 12:
        bytes = (bytes * 3 / 4 + 23) / 24 * 24;
        break;
      case 14:
        bytes = bytes * 7 / 8;
        break;
      case 10:
        bytes = (bytes * 5 / 8 + 19) / 20 * 20;
        break;
      default:
        break;
    }
  }
  return Clamped(bytes);
}

uint32_t zkPacketSize(ZTDEVICEHANDLE* handle) {
  const ZTUSBDEVICE* device = zkDeviceOf(handle);
  // Without a device the large packet is assumed.
  return device != nullptr && device->usb2_link != 0 ? kZkPacketSmall : kZkPacketLarge;
}

uint32_t zkBusSpeedMbits(uint64_t transfer_bytes, uint64_t transfers, uint32_t elapsed_ms) {
  if (elapsed_ms == 0) return 0;
  // Bits divided by milliseconds times 1000 are megabits per second: 400 transfers of 1,000,000
  // bytes in 1000 ms give 3200.
  return Clamped(transfer_bytes * 8 * transfers / (uint64_t{elapsed_ms} * 1000));
}

extern "C" {

int32_t zk_PrepareFrameSlot(_CAMERA* camera, ZtFieldRecord** entry, const uint8_t* header) {
  if (camera == nullptr || entry == nullptr || header == nullptr) return KV_INVALID_ARG;
  const int32_t record = comEnsureFieldRecord(entry, kZkFieldRecordBytes);
  if (record != KV_OK) return record;
  ZtFieldRecord* field = *entry;
  ZkFrameHeader view;
  std::memcpy(&view, header, sizeof(view));
  // Copied before anything is derived, since width, height and payload all come from the copy.
  // Setting packed_data below therefore leaves the ring's entry unchanged.
  std::memcpy(&field->descriptor, tgRingDescriptor(camera, view.timing_set),
              sizeof(TGModeDescriptor));
  const bool packed = (view.format & kZkFormatPacked) != 0;
  field->descriptor.packed_data = packed ? 1 : 0;
  const uint32_t width = zkFrameWidth(&field->descriptor);
  const uint32_t height = zkFrameHeight(&field->descriptor);
  if (packed) {
    const uint32_t sample_bytes = field->descriptor.effective_bits == 8 ? 1 : 2;
    // Room for the frame at full sample size, not its packed size: 100 x 100 samples of two bytes
    // need 20000 bytes plus the extra. Unpacked frames skip this step.
    const uint64_t unpack_need = kZkUnpackExtraBytes + uint64_t{width} * height * sample_bytes;
    const int32_t unpack = comEnsureUnpackBuffer(field, unpack_need);
    if (unpack != KV_OK) return unpack;
  }
  uint32_t first_word = 0;
  std::memcpy(&first_word, header, sizeof(first_word));
  const uint32_t payload = zkExpectedPayload(&field->descriptor, view.format);
  // Points into the caller's block without copying the pixels, so that memory must stay valid as
  // long as the record's data is used.
  field->data = header + kZkHeaderSize;
  field->field_counter = view.frame_number;
  field->format = view.format;
  field->header_word = first_word;
  // This size counts the header, while data_bytes below holds the pixels alone.
  field->payload_bytes = payload + kZkHeaderSize;
  // Bits 16 to 19 of the first word: 0x000A1234 gives 0xA.
  field->header_nibble = (first_word >> 16) & 0x0F;
  field->timestamp_us = view.time_low;
  // The upper half counts only on cameras whose headers carry a version; for others the timestamp
  // stays 32 bits wide. Widening before the shift keeps those bits.
  if (HeaderVersionChecked(camera)) field->timestamp_us |= uint64_t{view.time_high} << 32;
  field->image_width = width;
  field->image_height = height;
  field->data_bytes = payload;
  return KV_OK;
}

void* zk_WorkerThread(void* handle) {
  const int32_t result = comRunFieldWorker(static_cast<ZTDEVICEHANDLE*>(handle), kZkWorkerRules);
  // A negative code is sign-extended into the pointer, so a reader gets it back by narrowing to 32
  // bits.
  return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

void* zk_BusSpeedThread(void* handle) {
  const int32_t result =
      comRunBusSpeed(static_cast<ZTDEVICEHANDLE*>(handle),
                     "zk_BusSpeedThread  - error on start waiting for hBusSpeedThread", MeasureZk);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

int32_t zk_SetAcquisitionBufferSize(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t bytes) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  // The ring of a running stream keeps its slots until it is freed.
  if (LegacyStreamPoolExists(handle)) return KV_ACQUISITION_ALREADY_UP;
  const uint32_t packet = zkPacketSize(handle);
  *ztctx::packet_size(camera) = packet;
  const uint64_t transfer = uint64_t{packet} * *ztctx::pptb(camera);
  const uint64_t minimum = *ztctx::transfer_in_flight(camera);
  // A zero transfer is refused first, which also protects the division below. With 1000-byte
  // transfers and 4 in flight, 3999 bytes are too few; 4500, if within the upper bound, give 4
  // transfers and the remainder is dropped.
  if (transfer == 0 || bytes < transfer * minimum || bytes > transfer * kZkMaxTransfers) {
    return KV_INVALID_ARG;
  }
  *ztctx::transfer_count(camera) = static_cast<uint32_t>(bytes / transfer);
  return KV_OK;
}

int32_t zk_GetTimestamp(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t* seconds,
                        uint32_t* microseconds) {
  // The current frame's field copy keeps its timestamp as the za line's.
  return za_GetTimestamp(handle, camera, seconds, microseconds);
}

int32_t zk_CalculateBlackLevel(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtFrameRecord* frame) {
  void* place = zkDeviceFunction(handle, kDeviceSalFrameBlackLevel);
  // A device without this function is no error: the frame is left as it is.
  if (place == nullptr) return KV_OK;
  return reinterpret_cast<DeviceSalBlackLevelFn>(place)(handle, camera, frame);
}

}  // extern "C"
