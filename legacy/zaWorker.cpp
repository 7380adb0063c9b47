// The za acquisition worker (the shared field worker with the za rules), the
// field-record preparation of a za frame and the bus-speed measurement.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comFieldWorker.h"
#include "legacy/zaFamily.h"
#include "legacy/zfSequence.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztStreaming.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

constexpr uint32_t kDiscardedTransfers = 8;
constexpr uint32_t kBusErrorFloor = 5;
constexpr uint32_t kUnpackExtraBytes = 128;

// The za header test: a depth in the format's low nibble, a frame number
// that is not negative, a prepared timing set and one of the four magics.
[[nodiscard]] bool IsZaHeader(_CAMERA* camera, const uint8_t* block) {
  ZaFrameHeader header;
  std::memcpy(&header, block, sizeof(header));
  if ((header.format & 0x0F) == 0) return false;
  if (static_cast<int32_t>(header.frame_number) < 0) return false;
  if (tgRingDescriptor(camera, header.timing_set)->sequence == -1) return false;
  switch (header.magic) {
    case kZaMagicFrame:
      return true;
    case kZaMagicFifoOverflow: {
      uint32_t first_word = 0;
      std::memcpy(&first_word, block, sizeof(first_word));
      KV_LOG(KV_DL_FATAL, "Frame# %d pkt %d Camera fifo overflow\n",
             static_cast<int32_t>(header.frame_number), static_cast<int32_t>(first_word));
      return true;
    }
    case kZaMagicSnapshotPositive:
      // Setting the camera's own event cannot fail.
      (void)SetEvent(ztSnapshotPositiveEvent(camera));
      KV_LOG(KV_DL_TRACE, "Snapshot Pos\n");
      return true;
    case kZaMagicSnapshotNegative:
      // Setting the camera's own event cannot fail.
      (void)SetEvent(ztSnapshotNegativeEvent(camera));
      KV_LOG(KV_DL_TRACE, "Snapshot Neg\n");
      return true;
    default:
      return false;
  }
}

[[nodiscard]] uint32_t ZaExpectedPayloadOf(_CAMERA*, const ZtFieldRecord* field) {
  return zaExpectedPayload(&field->descriptor);
}

uint32_t* ZaRecentFrame(_CAMERA* camera) { return ztctx::za_recent_frame(camera); }

const ComFieldWorkerRules kZaWorkerRules = {
    /*handle_wait_text=*/"zk_WorkerThread  - error on start waiting for hWorkerThread",
    /*up_text=*/"WorkerThread is up\n",
    /*up_level=*/KV_DL_TRACE,
    /*down_text=*/"WorkerThread is down\n",
    /*down_level=*/KV_DL_FATAL,
    /*down_with_code=*/false,
    /*snapshot_events=*/true,
    /*is_header=*/IsZaHeader,
    /*expected_payload=*/ZaExpectedPayloadOf,
    /*end_marker=*/kZaEndMarker,
    /*wrap_copy_packets=*/kZaWrapCopyPackets,
    /*frame_complete=*/nullptr,
    /*wi_line=*/false,
    /*prepare_slot=*/za_PrepareFrameSlot,
    /*worker_result=*/nullptr,
    /*packet_size=*/zaPacketSize,
    /*recent_frame=*/ZaRecentFrame,
};

[[nodiscard]] uint16_t WordAt(const uint8_t* data, uint32_t index) {
  uint16_t word = 0;
  std::memcpy(&word, data + size_t{index} * 2, sizeof(word));
  return word;
}

// The pattern check of one bus-speed transfer: PPTB packets of P bytes, word
// 0 of each a packet counter of the transfer's direction, words 1 to P/2 - 1
// the direction's data values XORed with the scrambler sequence.
struct BusPattern {
  uint16_t expected_counter[2] = {0, 0};  // [0] up, [1] down
  uint16_t expected_value[2] = {0, 0};
  uint32_t errors = 0;

  void Check(const uint8_t* transfer, uint32_t packets, uint32_t packet) {
    const uint16_t* t = zaScramblerSequence();
    const uint32_t words = packet / 2;
    if (words < 3 || packets == 0) return;
    const bool up = (WordAt(transfer, 1) ^ t[0]) < (WordAt(transfer, 2) ^ t[1]);
    const int d = up ? 0 : 1;
    for (uint32_t p = 0; p < packets; ++p) {
      const uint8_t* data = transfer + size_t{p} * packet;
      const uint16_t counter = WordAt(data, 0);
      if (counter != expected_counter[d]) ++errors;
      expected_counter[d] = static_cast<uint16_t>(counter + 1);
      for (uint32_t k = 1; k < words; ++k) {
        const uint16_t x = static_cast<uint16_t>(WordAt(data, k) ^ t[(k - 1) % kZaScramblerWords]);
        if (x != expected_value[d]) ++errors;
        expected_value[d] = static_cast<uint16_t>(up ? x + 1 : x - 1);
      }
    }
  }
};

// The za measurement: the first transfers are not counted; then each
// transfer's pattern is checked and the speed follows the packets counted.
void MeasureZa(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtAcquisitionState* state,
               uint32_t pptb) {
  bool discarded = true;
  for (uint32_t i = 0; i < kDiscardedTransfers; ++i) {
    // The transfers are discarded; whether the last one came is seen by the
    // acquire just below.
    (void)ztWaitForImage(handle, camera, kZtWorkerImageWaitMs);
    void* buffer = nullptr;
    const int32_t taken = ztAcquireFirstImage(handle, camera, &buffer);
    if (i + 1 == kDiscardedTransfers && taken != KV_OK) discarded = false;
  }
  if (!discarded) {
    ztStoreFlag(state->bus_start_status, KV_INVALID_DATA);
    return;
  }
  const uint32_t packet = zaPacketSize(camera);
  const DWORD start = GetTickCount();
  uint64_t counted = pptb;
  BusPattern pattern;
  while (ztLoadFlag(state->bus_running) != 0) {
    void* buffer = nullptr;
    const int next = comNextBusTransfer(handle, camera, &buffer);
    if (next < 0) break;
    if (next == 0) continue;
    pattern.Check(static_cast<const uint8_t*>(buffer), pptb, packet);
    if (pattern.errors < kBusErrorFloor) pattern.errors = 0;
    ztStoreFlag(state->bus_measured[1], pattern.errors);
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed != 0) {
      const double mbits =
          static_cast<double>(counted) * packet * 8.0 / (static_cast<double>(elapsed) * 1000.0);
      ztStoreFlag(state->bus_measured[0], static_cast<uint32_t>(mbits));
    }
    counted += pptb;
  }
}

}  // namespace

extern "C" {

int32_t za_PrepareFrameSlot(_CAMERA* camera, ZtFieldRecord** entry, const uint8_t* header) {
  if (camera == nullptr || entry == nullptr || header == nullptr) return KV_INVALID_ARG;
  const uint64_t need = uint64_t{ztctx::za_sensor_max(camera)[0]} *
                            ztctx::za_sensor_max(camera)[1] * 2 +
                        kZaFieldExtraBytes;
  const int32_t record = comEnsureFieldRecord(entry, need);
  if (record != KV_OK) return record;
  ZtFieldRecord* field = *entry;
  ZaFrameHeader view;
  std::memcpy(&view, header, sizeof(view));
  std::memcpy(&field->descriptor, tgRingDescriptor(camera, view.timing_set),
              sizeof(TGModeDescriptor));
  const uint32_t width = zaFrameWidth(&field->descriptor);
  const uint32_t height = zaFrameHeight(&field->descriptor);
  const uint64_t unpack_need = kUnpackExtraBytes + uint64_t{width} * height * 2;
  const int32_t unpack = comEnsureUnpackBuffer(field, unpack_need);
  if (unpack != KV_OK) return unpack;
  uint32_t first_word = 0;
  std::memcpy(&first_word, header, sizeof(first_word));
  const uint32_t payload = zaExpectedPayload(&field->descriptor);
  field->data = header + kZaHeaderSize;
  field->field_counter = view.frame_number;
  field->format = view.format;
  field->header_word = first_word;
  field->payload_bytes = payload + kZaHeaderSize;
  field->header_nibble = (first_word >> 16) & 0x0F;
  field->timestamp_us = uint64_t{view.time_low} | (uint64_t{view.time_high} << 32);
  field->image_width = width;
  field->image_height = height;
  field->data_bytes = payload;
  return KV_OK;
}

void* za_WorkerThread(void* handle) {
  const int32_t result = comRunFieldWorker(static_cast<ZTDEVICEHANDLE*>(handle), kZaWorkerRules);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

void* za_BusSpeedThread(void* handle) {
  const int32_t result =
      comRunBusSpeed(static_cast<ZTDEVICEHANDLE*>(handle),
                     "za_BusSpeedThread  - error on start waiting for hBusSpeedThread", MeasureZa);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

}  // extern "C"
