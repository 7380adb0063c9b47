// The zf acquisition worker: takes the camera's transfer blocks of PPTB
// packets, sorts the packets into fields by field number and ring slot,
// stores them through the camera's WorkerFrameHook slot and queues each
// completed field on the field ring that the frame API reads.
//
// Counters of the acquisition state (read by ztFramesCounters): [0] the
// fields queued, [1] the completed fields dropped because the reader was two
// fields behind (overruns), [2] the fields lost between two field numbers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comFieldWorker.h"
#include "legacy/comFrames.h"
#include "legacy/comModeRecord.h"
#include "legacy/comStuff.h"
#include "legacy/zfFamily.h"
#include "legacy/zfSequence.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztBitmap.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztStreaming.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

constexpr char kSource[] = "zfStuff";
constexpr DWORD kRingLockMs = 1000;
constexpr DWORD kStopPauseMs = 50;
constexpr int32_t kNoPacketIndex = -16;
constexpr size_t kFieldDataAlignment = 64;
// The camera time runs in 15 bits of seconds.
constexpr double kCameraTimeWrap = 32768.0;
constexpr double kWrapLag = 30000.0;
constexpr double kWrapEarly = 15000.0;

[[nodiscard]] uint64_t FieldBytesOf(_CAMERA* camera) {
  const ComContextState& state = *comStateOf(camera);
  const uint64_t h = state.Hfield > 0 ? static_cast<uint64_t>(state.Hfield) : 0;
  const uint64_t v = state.Vfield > 0 ? static_cast<uint64_t>(state.Vfield) : 0;
  return h * v * 2;
}

uint16_t* PixelsOf(ZtFieldRecord* field) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(field) + kZfFieldDataOffset;
  const uintptr_t aligned = (start + kFieldDataAlignment - 1) & ~(kFieldDataAlignment - 1);
  return reinterpret_cast<uint16_t*>(aligned);
}

// The worker's view of the packet stream: the packet seen last and whether
// the field it belongs to is complete.
struct PacketTrack {
  bool any = false;
  int32_t field_number = 0;
  uint8_t ring_slot = 0;
  int32_t index = kNoPacketIndex;
  bool field_open = false;  // a field buffer was prepared and is not complete
};

// Queues the field at the write index: 0, or 1 when the ring lock was not
// had (the field is dropped).
void QueueField(_CAMERA* camera, ZtAcquisitionState* state, uint32_t ring_size) {
  HANDLE lock = ztFieldQueueMutex(camera);
  if (WaitForSingleObject(lock, kRingLockMs) != WAIT_OBJECT_0) {
    KV_LOG(KV_DL_WARNING, "zf_WorkerThread : field dropped, ring lock timeout\n");
    return;
  }
  state->counters[0] += 1;
  if ((state->read_index + ring_size - state->write_index) % ring_size == 2) {
    state->counters[1] += 1;
  } else {
    state->write_index = (state->write_index + 1) % ring_size;
  }
  // Setting the camera's own event cannot fail.
  (void)SetEvent(ztFieldReadyEvent(camera));
  // Releasing the ring lock this thread holds cannot fail.
  (void)ReleaseMutex(lock);
}

// Walks the packets of one transfer block.
void WalkBlock(_CAMERA* camera, ZtAcquisitionState* state, uint8_t* block, uint32_t packets,
               uint32_t chunk, uint32_t ring_size, PacketTrack& track) {
  const uint64_t field_bytes = FieldBytesOf(camera);
  const uint32_t payload = chunk > kZfPacketHeaderSize ? chunk - kZfPacketHeaderSize : 0;
  auto* hook = camera->camera_ftbl.WorkerFrameHook;
  for (uint32_t p = 0; p < packets; ++p) {
    uint8_t* packet = block + static_cast<size_t>(p) * chunk;
    ZfPacketHeader header;
    std::memcpy(&header, packet, sizeof(header));
    const uint32_t code = header.flags & 0x0Fu;
    if (code == 0 || header.field_number < 0) continue;
    const TGModeDescriptor* mode = tgRingDescriptor(camera, header.ring_slot);
    if (mode->sequence == -1) continue;
    if (uint64_t{header.index} * payload * 16 / code > field_bytes) continue;

    // A packet whose index does not go on from the last one starts a new
    // field when its field number or ring slot differ (the unsigned compare
    // makes the start value -16 lie above every index).
    const bool differs = !track.any || header.field_number != track.field_number ||
                         header.ring_slot != track.ring_slot;
    const bool starts = differs && header.index <= static_cast<uint32_t>(track.index);
    if (starts) {
      if ((!track.any || header.ring_slot != track.ring_slot) &&
          *ztctx::set_mode_counter(camera) == mode->sequence + 1) {
        // Setting the camera's own event cannot fail.
        (void)SetEvent(ztNewModeEvent(camera));
      }
      const int32_t previous_field = track.field_number;
      const bool had_field = track.any;
      track.any = true;
      track.field_number = header.field_number;
      track.ring_slot = header.ring_slot;
      track.field_open = false;
      if (zf_PrepareFrameRecord(camera, &state->field_records[state->write_index], packet) !=
          KV_OK) {
        track.index = static_cast<int32_t>(header.index);
        return;
      }
      track.field_open = true;
      // In 64 bits: the field numbers are the camera's, up to the largest
      // an int32 holds.
      const int64_t gap = int64_t{header.field_number} - int64_t{previous_field} - 1;
      if (had_field && gap > 0) state->counters[2] += static_cast<uint32_t>(gap);
    }
    track.index = static_cast<int32_t>(header.index);
    if (!track.field_open) continue;
    if (hook == nullptr) continue;
    if (hook(camera, state->field_records[state->write_index], packet) == 1) {
      track.field_open = false;
      QueueField(camera, state, ring_size);
    }
  }
}

// Frees what the acquisition allocated for this process.
void FreeAcquisitionBuffers(_CAMERA* camera, ZtAcquisitionState* state, uint32_t ring_size) {
  HANDLE lock = ztFieldQueueMutex(camera);
  const bool locked = WaitForSingleObject(lock, kRingLockMs) == WAIT_OBJECT_0;
  if (state->field_records != nullptr) {
    for (uint32_t i = 0; i < ring_size; ++i) std::free(state->field_records[i]);
    std::free(state->field_records);
    state->field_records = nullptr;
  }
  // Releasing the ring lock this thread took cannot fail.
  if (locked) (void)ReleaseMutex(lock);
  std::free(state->current_frame);
  state->current_frame = nullptr;
  void** shading = ztctx::shading_buffer(camera);
  if (*shading != nullptr) {
    std::free(*shading);
    *shading = nullptr;
  }
  // The bitmap context and the plane buffer.
  com_FreeFrameBuffers(camera);
}

}  // namespace

extern "C" {

int32_t zf_PrepareFrameRecord(_CAMERA* camera, ZtFieldRecord** entry, const uint8_t* packet) {
  if (camera == nullptr || entry == nullptr || packet == nullptr) return KV_INVALID_ARG;
  const uint64_t need = FieldBytesOf(camera) + kZfFieldExtraBytes;
  ZtFieldRecord* field = *entry;
  if (field == nullptr || field->allocated_size < need) {
    std::free(field);
    *entry = nullptr;
    field = static_cast<ZtFieldRecord*>(GlobalAlloc(GMEM_ZEROINIT, static_cast<size_t>(need)));
    if (field == nullptr) return KV_MEMORY_ALLOCATION;
    field->allocated_size = static_cast<uint32_t>(need);
    *entry = field;
  }
  ZfPacketHeader header;
  std::memcpy(&header, packet, sizeof(header));
  uint16_t* pixels = PixelsOf(field);
  field->data = reinterpret_cast<const uint8_t*>(pixels);
  field->unpacked = pixels;
  std::memcpy(&field->descriptor, tgRingDescriptor(camera, header.ring_slot),
              sizeof(TGModeDescriptor));
  const double camera_time = com_TimestampToSeconds(header.time_word);
  double host_time = *ztctx::timestamp_offset(camera) + camera_time;
  if (com_NowSeconds() - host_time > kWrapLag && camera_time < kWrapEarly) {
    host_time += kCameraTimeWrap;
  }
  field->field_counter = static_cast<uint32_t>(header.field_number);
  field->format = header.flags;
  field->host_time = host_time;
  field->packets_received = 0;
  field->packets_lost = 0;
  field->last_packet_index = kNoPacketIndex;
  field->carry_bytes = 0;
  return KV_OK;
}

void* zf_WorkerThread(void* argument) {
  auto* handle = static_cast<ZTDEVICEHANDLE*>(argument);
  // The plain form: the acquisition start holds the blocking one while it
  // waits for this thread to report.
  ZT_TRACE_CONTEXT(kSource, "GETCAMCONTEXT", handle, nullptr);
  _CAMERA* camera = ztAcquireCameraContext(handle, 0);
  if (camera == nullptr) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(KV_ERRORCAMCONTEXT));
  }
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  // The worker never reads the handle the start stores after creating it.
  const ComWorkerStart start = comStartWorkerRing(handle, camera, false);
  const uint32_t pptb = start.pptb;
  const uint32_t ring_size = start.count;

  if (start.code == KV_OK) {
    ztStoreFlag(state->running, 1);
    KV_LOG(KV_DL_TRACE, "WorkerThread is up\n");

    const uint32_t chunk = *ztctx::packet_size(camera);
    // A block holds PPTB packets, but never more than the transfer buffer
    // holds (a chunk larger than the transport's packet leaves fewer).
    const uint32_t buffer_bytes =
        camera->stream_max_buffer_size > 0
            ? static_cast<uint32_t>(camera->stream_max_buffer_size)
            : 0;
    const uint32_t packets =
        chunk < kZfPacketHeaderSize ? 0 : std::min(pptb, buffer_bytes / chunk);
    PacketTrack track;
    while (ztLoadFlag(state->running) != 0) {
      const int32_t waited = ztWaitForImage(handle, camera, kZtWorkerImageWaitMs);
      if (waited == KV_INVALID_HANDLE) break;
      if (waited != KV_OK) continue;
      void* buffer = nullptr;
      if (ztAcquireFirstImage(handle, camera, &buffer) != KV_OK || buffer == nullptr) break;
      auto* block = static_cast<uint8_t*>(buffer);
      if (packets == 0) continue;
      block[offsetof(ZfPacketHeader, flags)] |= kZfPacketFirstOfBlock;
      WalkBlock(camera, state, block, packets, chunk, ring_size, track);
    }
  }

  // The stop.
  // Best effort: the worker ends either way; its priority matters no more,
  // and it has no caller to answer a refused stop to.
  (void)SetThreadPriority(nullptr, start.priority);
  if (start.streaming) (void)ztStopImageStreaming(handle, camera);
  Sleep(kStopPauseMs);
  ztStoreFlag(state->running, 0);
  comSetWorkerEvents(camera, false, true);
  FreeAcquisitionBuffers(camera, state, ring_size);
  ZT_TRACE_CONTEXT(kSource, "FREECAMCONTEXT", handle, camera);
  ztReleaseCameraContext(handle, camera, 0);
  return nullptr;
}

}  // extern "C"
