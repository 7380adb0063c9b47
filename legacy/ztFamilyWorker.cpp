// The zt acquisition worker: takes the camera's transfers of fixed-size
// packets, each carrying a part of one field, stores the packets' pixels in
// the field buffer at the ring's write index and queues each completed field
// on the field ring that the frame API reads.
//
// A packet: a 32-byte header (u32 packet index within the field, u16 field
// number at byte 4, flags at byte 6 whose bit 7 is the field parity) and the
// payload of 12-bit packed pixels. The parity chooses the field description
// (of the two the status poll keeps) that gives the field's geometry.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comFieldWorker.h"
#include "legacy/comStuff.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztFamily.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFrameBuffer.h"
#include "legacy/ztStreaming.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

constexpr char kSource[] = "ztStuff";
// Packets per transfer the stream starts with (a transfer holds at most as
// many as fit its buffer).
constexpr uint32_t kStreamPackets = 100;
constexpr uint32_t kRingSize = 4;
constexpr DWORD kRingLockMs = 1000;
constexpr DWORD kStopPauseMs = 50;
constexpr int32_t kNoField = -16;
constexpr uint32_t kPixelBits = 12;
// A field is complete when fewer bytes than this remain after a packet.
constexpr uint64_t kCompleteSlack = 128;
constexpr uint8_t kParityBit = 0x80;
constexpr size_t kFlagsAt = 6;
constexpr size_t kFieldNumberAt = 4;

struct PacketHeader {
  uint32_t index;
  uint16_t field_number;
  uint8_t flags;
  uint32_t parity;
};

PacketHeader ReadHeader(const uint8_t* packet) {
  PacketHeader header{};
  header.index = static_cast<uint32_t>(packet[0]) | static_cast<uint32_t>(packet[1]) << 8 |
                 static_cast<uint32_t>(packet[2]) << 16 | static_cast<uint32_t>(packet[3]) << 24;
  header.field_number = static_cast<uint16_t>(packet[kFieldNumberAt] |
                                              packet[kFieldNumberAt + 1] << 8);
  header.flags = packet[kFlagsAt];
  header.parity = (header.flags & kParityBit) != 0 ? 1 : 0;
  return header;
}

[[nodiscard]] uint64_t FieldBytesOf(const ZtFieldDescription* description) {
  return uint64_t{description->line_length} * description->lines_per_field * 2;
}

double ExposureUs(const ZtFieldDescription* description) {
  return description->exposure * 1000000.0;
}

// The field being assembled and what the worker remembers between packets.
class FieldAssembler {
 public:
  FieldAssembler(_CAMERA* camera, ZtAcquisitionState* state, uint32_t packet_size)
      : camera_(camera),
        state_(state),
        packet_size_(packet_size),
        payload_(packet_size > kZtPacketHeaderSize ? packet_size - kZtPacketHeaderSize : 0),
        packet_field_bytes_(uint64_t{payload_} * 16 / kPixelBits),
        last_time_(GetTickCount()) {}

  void Walk(const uint8_t* block, uint32_t packets) {
    for (uint32_t p = 0; p < packets; ++p) Take(block + static_cast<size_t>(p) * packet_size_);
  }

 private:
  void Take(const uint8_t* packet) {
    const PacketHeader header = ReadHeader(packet);
    ztStoreFlag(*ztctx::field_parity(camera_), header.parity);
    const ZtFieldDescription* description = ztFieldDescription(camera_, header.parity);
    const uint64_t offset = uint64_t{header.index} * packet_field_bytes_;
    if (offset >= FieldBytesOf(description)) return;

    int32_t* last_field = ztctx::last_packet_number(camera_);
    if (header.index == 0 && static_cast<int32_t>(header.field_number) != *last_field) {
      *last_field = header.field_number;
      StartField(header, description);
    }
    // Packets of a field whose buffer was never had (or that is complete
    // already, or whose first packet was lost) are not stored.
    if (field_ == nullptr || field_->field_counter != header.field_number) return;
    // The field's own size bounds every store: the last packet of a field
    // that is no whole number of packets carries less than a packet's pixels.
    if (offset >= field_bytes_) return;
    const uint64_t bytes = std::min<uint64_t>(packet_field_bytes_, field_bytes_ - offset);
    uint16_t* pixels = ztztFieldPixels(field_);
    com_UnpackPixelGroups(kPixelBits, packet + kZtPacketHeaderSize, payload_,
                          pixels + offset / 2, bytes / 2);
    field_->packets_received += 1;
    if (field_bytes_ - (offset + bytes) < kCompleteSlack) Complete(header);
  }

  void StartField(const PacketHeader& header, const ZtFieldDescription* description) {
    const uint32_t w = state_->write_index;
    KV_LOG(KV_DL_TRACE, "Get buffer for Field %3d wptr=%d, cx=%d, cy=%d, exp=%6.2f\n",
           header.field_number, w, description->line_length, description->height,
           ExposureUs(description));
    field_ = nullptr;
    const uint64_t bytes = FieldBytesOf(description);
    ZtFieldRecord** entry = &state_->field_records[w];
    const uint64_t need = bytes + kZtztFieldExtraBytes;
    if (*entry == nullptr || (*entry)->allocated_size != need) {
      std::free(*entry);
      *entry = nullptr;
      KV_LOG(KV_DL_TRACE, "GlobalAlloc in CheckFieldBuffer\n");
      // A buffer that cannot be had leaves the field's packets unstored; the
      // next field's first packet tries again.
      if (need > UINT32_MAX) return;
      *entry = static_cast<ZtFieldRecord*>(GlobalAlloc(GMEM_ZEROINIT, static_cast<size_t>(need)));
      if (*entry == nullptr) return;
      (*entry)->allocated_size = static_cast<uint32_t>(need);
    }
    ZtFieldRecord* field = *entry;
    field->data = reinterpret_cast<const uint8_t*>(ztztFieldPixels(field));
    field->unpacked = nullptr;
    field->field_counter = header.field_number;
    field->header_word = header.field_number;
    field->header_nibble = header.flags;
    field->packets_received = 0;
    field->format = kPixelBits;
    std::memcpy(ztztFieldDescription(field), description, kZtFieldDescriptionSize);
    ztztFieldDescription(field)->field_number = header.field_number;
    field_ = field;
    field_bytes_ = bytes;
  }

  void Complete(const PacketHeader& header) {
    const ZtFieldDescription* description = ztztFieldDescription(field_);
    const DWORD now = GetTickCount();
    KV_LOG(KV_DL_TRACE, "Field OK  %d fn=%3d pcnt=%d cx=%d, cy=%d, exp=%6.2f dt=%dms\n",
           last_complete_, header.field_number, header.index, description->line_length,
           description->height, ExposureUs(description), static_cast<int>(now - last_time_));
    last_time_ = now;
    last_complete_ = header.field_number;
    field_ = nullptr;
    HANDLE lock = ztFieldQueueMutex(camera_);
    if (WaitForSingleObject(lock, kRingLockMs) != WAIT_OBJECT_0) {
      *ztctx::frame_counter(camera_) += 1;
      KV_LOG(KV_DL_WARNING, "zt_WorkerThread : field dropped, ring lock timeout\n");
      return;
    }
    // Counted under the ring's lock, where the frame API reads it.
    *ztctx::frame_counter(camera_) += 1;
    // The write index never moves onto the read index: with the ring one
    // short of full the next field overwrites the buffer at the write index.
    const uint32_t next = (state_->write_index + 1) % kRingSize;
    if (next != state_->read_index) state_->write_index = next;
    // Setting a live event, and releasing the mutex this thread holds,
    // cannot fail.
    (void)SetEvent(ztFieldReadyEvent(camera_));
    (void)ReleaseMutex(lock);
  }

  _CAMERA* const camera_;
  ZtAcquisitionState* const state_;
  const uint32_t packet_size_;
  const uint32_t payload_;
  const uint64_t packet_field_bytes_;  // field-buffer bytes a packet fills
  ZtFieldRecord* field_ = nullptr;     // the field being filled (null: none)
  uint64_t field_bytes_ = 0;           // its pixel bytes
  int32_t last_complete_ = kNoField;
  DWORD last_time_;
};

}  // namespace

extern "C" {

void* zt_WorkerThread(void* argument) {
  auto* handle = static_cast<ZTDEVICEHANDLE*>(argument);
  // The plain form: the acquisition start holds the blocking one while it
  // waits for this thread to report.
  ZT_TRACE_CONTEXT(kSource, "GETCAMCONTEXT", handle, nullptr);
  _CAMERA* camera = ztAcquireCameraContext(handle, 0);
  if (camera == nullptr) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(KV_ERRORCAMCONTEXT));
  }
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  // The starter stores the thread's HANDLE right after creating it. A worker
  // that never sees it would run on where no stop can reach it: it ends, and
  // the starter answers a worker that ended without a word.
  if (!comWaitForThreadHandle(&camera->worker_thread)) {
    KV_LOG(KV_DL_FATAL, "zt_WorkerThread  - error on start waiting for hWorkerThread\n");
    ZT_TRACE_CONTEXT(kSource, "FREECAMCONTEXT", handle, camera);
    ztReleaseCameraContext(handle, camera, 0);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(KV_RESOURCE_OR_FUNCTION_LOCKED));
  }
  {
    HANDLE lock = ztFieldQueueMutex(camera);
    const bool locked = WaitForSingleObject(lock, kRingLockMs) == WAIT_OBJECT_0;
    state->field_buffer_count = kRingSize;
    if (locked) (void)ReleaseMutex(lock);  // releasing a mutex this thread holds cannot fail
  }
  const ComWorkerStart start = comStartWorkerRing(handle, camera, false, kStreamPackets,
                                                  THREAD_PRIORITY_TIME_CRITICAL);
  const uint32_t ring_size = start.count;

  if (start.code == KV_OK) {
    *ztctx::last_packet_number(camera) = kNoField;
    ztStoreFlag(state->running, 1);
    KV_LOG(KV_DL_TRACE, "WorkerThread is up\n");

    const uint32_t packet_size = *ztctx::packet_size(camera);
    const uint32_t buffer_bytes = camera->stream_max_buffer_size > 0
                                      ? static_cast<uint32_t>(camera->stream_max_buffer_size)
                                      : 0;
    const uint32_t packets = packet_size <= kZtPacketHeaderSize
                                 ? 0
                                 : std::min(kStreamPackets, buffer_bytes / packet_size);
    FieldAssembler assembler(camera, state, packet_size);
    auto* poll = camera->camera_ftbl.PollStatus;
    while (ztLoadFlag(state->running) != 0) {
      // A new sequence goes to the TG between two transfers (the answer only
      // says whether there was one).
      if (poll != nullptr) poll(handle, camera);
      const int32_t waited = ztWaitForImage(handle, camera, kZtWorkerImageWaitMs);
      if (waited == KV_INVALID_HANDLE) break;
      if (waited != KV_OK) continue;
      void* buffer = nullptr;
      if (ztAcquireFirstImage(handle, camera, &buffer) != KV_OK) break;
      if (buffer == nullptr) continue;
      assembler.Walk(static_cast<const uint8_t*>(buffer), packets);
    }
  }

  // The stop.
  // Best effort: the thread's own priority back.
  (void)SetThreadPriority(nullptr, start.priority);
  // The worker ends either way, and nobody reads its answer: the stop of
  // the acquisition waits for the thread, not for the stream.
  if (start.streaming) (void)ztStopImageStreaming(handle, camera);
  Sleep(kStopPauseMs);
  ztStoreFlag(state->running, 0);
  comSetWorkerEvents(camera, false, true);
  // The field buffers' pixels are part of them (no unpack buffer of their
  // own), the ring, the frame record, the bitmap record and the plane buffer.
  comFreeWorkerRing(camera, ring_size);
  void** shading = ztctx::shading_buffer(camera);
  std::free(*shading);
  *shading = nullptr;
  ZT_TRACE_CONTEXT(kSource, "FREECAMCONTEXT", handle, camera);
  ztReleaseCameraContext(handle, camera, 0);
  return nullptr;
}

}  // extern "C"
