// The ze acquisition worker: it takes the camera's transfers, finds a frame's
// leader transfer ("U3VL"), copies the payload transfers that follow into the
// field buffer at the ring's write index until the frame's payload size is
// reached, checks the trailer word right after the payload and queues the
// frame on the field ring the frame API reads. Unlike the header-framed
// families, a ze frame is copied out of the transfer ring: its field buffer
// holds the 1456-byte field record and then the payload.
//
// Counters (the context's own): the lost-frame counter (block-id gaps,
// repeated ids, broken frames, frames the ring gave up) and the frame counter
// (frames whose trailer was right).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comFieldWorker.h"
#include "legacy/comFrames.h"
#include "legacy/zeFamily.h"
#include "legacy/zfSequence.h"
#include "legacy/zkFamily.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztStreaming.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

constexpr char kSource[] = "zeWorker";
constexpr DWORD kRingLockMs = 1000;
constexpr int32_t kWaitDeviceGone = 1;
constexpr int32_t kWaitTimeout = 258;
constexpr int32_t kNoPacketNumber = -16;
constexpr uint32_t kPayloadSlack = 128;
// The block id's frame count: bits 48-55 carry the field flags and bits
// 56-63 the mode, so the gaps are counted on the lower 48 bits.
constexpr uint64_t kBlockCountMask = (uint64_t{1} << 48) - 1;

// Only the worker writes the counters; readers take them whole.
void Count(uint32_t* counter, uint32_t amount) {
  if (amount != 0) std::atomic_ref<uint32_t>(*counter).fetch_add(amount);
}

[[nodiscard]] uint32_t Word32(const uint8_t* at) {
  uint32_t value = 0;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

[[nodiscard]] uint64_t Word64(const uint8_t* at) {
  uint64_t value = 0;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

uint8_t* PayloadOf(ZtFieldRecord* field) {
  return reinterpret_cast<uint8_t*>(field) + kZeFieldRecordBytes;
}

// The framing of one worker: the frame under way, the last block id and the
// trailer word collected after the payload.
class ZeFraming {
 public:
  ZeFraming(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t transfer)
      : handle_(handle),
        camera_(camera),
        state_(ztAcquisitionStateOf(camera)),
        transfer_(transfer) {}

  // Walks one transfer: 0, or the code that ends the worker.
  [[nodiscard]] int32_t Walk(uint8_t* block) {
    if (Word32(block) == kZeLeaderMagic) {
      // A leader while a frame is still incomplete: that frame is lost.
      if (in_frame_) Count(ztctx::lost_frame_counter(camera_), 1);
      in_frame_ = false;
      return StartFrame(block);
    }
    if (!in_frame_) return KV_OK;
    // Only the trailer bytes of this transfer are cleared: an earlier one
    // may be back with the transport already.
    for (uint8_t*& byte : trailer_at_) byte = nullptr;
    uint32_t at = 0;
    if (received_ < expected_) {
      const uint32_t take = std::min(transfer_, expected_ - received_);
      std::memcpy(PayloadOf(Field()) + received_, block, take);
      received_ += take;
      at = take;
    }
    // The trailer word follows the payload, in this transfer or the next.
    while (received_ >= expected_ && at < transfer_ && trailer_bytes_ < 4) {
      trailer_at_[trailer_bytes_] = block + at;
      trailer_[trailer_bytes_++] = block[at++];
    }
    if (trailer_bytes_ == 4) EndFrame();
    return KV_OK;
  }

 private:
  ZtFieldRecord* Field() { return state_->field_records[state_->write_index]; }

  [[nodiscard]] int32_t StartFrame(const uint8_t* leader) {
    const uint64_t id = Word64(leader + kZeLeaderBlockId) & kBlockCountMask;
    if (have_last_ && id == last_id_) {
      // A repeated block id: the frame is not taken again.
      Count(ztctx::lost_frame_counter(camera_), 1);
      return KV_OK;
    }
    if (have_last_) {
      uint64_t gap = 0;
      if (id > last_id_ + 1) {
        gap = id - last_id_ - 1;  // the ids between the two were lost
      } else if (id < last_id_) {
        gap = id;
      }
      Count(ztctx::lost_frame_counter(camera_),
            gap > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(gap));
    }
    last_id_ = id;
    have_last_ = true;
    const int32_t prepared =
        ze_PrepareFieldBuffer(camera_, &state_->field_records[state_->write_index], leader);
    if (prepared != KV_OK) return prepared;
    expected_ = Field()->data_bytes;
    received_ = 0;
    trailer_bytes_ = 0;
    in_frame_ = true;
    return KV_OK;
  }

  void EndFrame() {
    in_frame_ = false;
    const uint32_t trailer = Word32(trailer_);
    KV_LOG(KV_DL_TRACE, "%08X\n", trailer);
    if (trailer != kZeTrailerMagic && trailer != kZeTrailerAlternate) {
      // A broken frame: the search goes on at the next leader.
      Count(ztctx::lost_frame_counter(camera_), 1);
      return;
    }
    for (uint8_t* byte : trailer_at_) {
      if (byte != nullptr) *byte = 0;
    }
    Count(ztctx::frame_counter(camera_), 1);
    // The device's frame-complete place, asked as the zk worker asks it.
    const auto complete = zkWorkerRules().frame_complete;
    if (complete == nullptr || complete(handle_, camera_, Field()) != 0) Publish();
  }

  void Publish() {
    HANDLE lock = ztFieldQueueMutex(camera_);
    if (lock == nullptr || WaitForSingleObject(lock, kRingLockMs) != WAIT_OBJECT_0) {
      KV_LOG(KV_DL_WARNING, "WorkerThread : frame dropped, queue lock timeout\n");
      return;
    }
    const uint32_t n = state_->field_buffer_count;
    KV_LOG(KV_DL_TRACE, "Wi w=%d r=%d\n", state_->write_index, state_->read_index);
    const bool overwrite = *ztctx::ring_overwrite_policy(camera_) != 0;
    const uint32_t w = (state_->write_index + 1) % n;
    state_->write_index = w;
    uint32_t* lost = ztctx::lost_frame_counter(camera_);
    if (w == state_->read_index) {
      if (overwrite) {
        state_->read_index = (w + n - 1) % n;
        Count(lost, n - 1);
      } else {
        state_->read_index = (w + 1) % n;
        Count(lost, 1);
      }
    } else if (overwrite) {
      // Only the newest frame stays for the reader.
      const uint32_t newest = (w + n - 1) % n;
      Count(lost, (newest + n - state_->read_index) % n);
      state_->read_index = newest;
      // Clearing the camera's own event cannot fail.
      (void)ResetEvent(ztFieldReadyEvent(camera_));
    }
    KV_LOG(KV_DL_TRACE, "Wo w=%d r=%d\n", state_->write_index, state_->read_index);
    // Setting the camera's own event and releasing the ring lock this thread
    // holds cannot fail.
    (void)SetEvent(ztFieldReadyEvent(camera_));
    (void)ReleaseMutex(lock);
  }

  ZTDEVICEHANDLE* handle_;
  _CAMERA* camera_;
  ZtAcquisitionState* state_;
  const uint32_t transfer_;
  bool in_frame_ = false;
  bool have_last_ = false;
  uint64_t last_id_ = 0;
  uint32_t expected_ = 0;
  uint32_t received_ = 0;
  uint8_t trailer_[4] = {};
  uint8_t* trailer_at_[4] = {};
  uint32_t trailer_bytes_ = 0;
};

// The acquisition loop while the running flag stays set: 0 once the flag
// cleared, or the code that ended it (1 device gone, a failed take or
// field-buffer preparation).
[[nodiscard]] int32_t Stream(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t pptb) {
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  uint32_t transfer = camera->stream_max_buffer_size > 0
                          ? static_cast<uint32_t>(camera->stream_max_buffer_size)
                          : pptb * kZkPacketLarge;
  ZeFraming framing(handle, camera, transfer);
  while (ztLoadFlag(state->running) != 0) {
    const int32_t waited = ztWaitForImage(handle, camera, kZtWorkerImageWaitMs);
    if (waited == kWaitDeviceGone) return waited;
    // A wait that ran out is repeated: it is no end code.
    if (waited != KV_OK) continue;
    void* buffer = nullptr;
    const int32_t taken = ztAcquireFirstImage(handle, camera, &buffer);
    if (taken != KV_OK) return taken;
    if (buffer == nullptr || transfer == 0) continue;
    const int32_t walked = framing.Walk(static_cast<uint8_t*>(buffer));
    if (walked != KV_OK) return walked;
  }
  return KV_OK;
}

}  // namespace

uint32_t zeExpectedPayload(uint32_t width, uint32_t height, uint32_t bits, bool packed) {
  // The zk rule on 16-bit samples: the packed depths shrink the same way.
  TGModeDescriptor set{};
  set.width = width;
  set.height = height;
  set.effective_bits = 16;
  const uint8_t format = static_cast<uint8_t>((bits & 0x0F) | (packed ? kZkFormatPacked : 0));
  return zkExpectedPayload(&set, format);
}

extern "C" {

int32_t ze_PrepareFieldBuffer(_CAMERA* camera, ZtFieldRecord** entry, const uint8_t* leader) {
  if (camera == nullptr || entry == nullptr || leader == nullptr) return KV_INVALID_ARG;
  const TGModeDescriptor* mode = tgRingDescriptor(camera, leader[kZeLeaderMode]);
  const uint32_t width = zkFrameWidth(mode);
  const uint32_t height = zkFrameHeight(mode);
  if (width == 0 || height == 0) return KV_MEMORY_ALLOCATION;
  const uint64_t buffer = uint64_t{width} * height * 2 + kPayloadSlack;
  const int32_t record = comEnsureFieldRecord(entry, kZeFieldRecordBytes + buffer);
  if (record != KV_OK) return record;
  ZtFieldRecord* field = *entry;
  std::memcpy(&field->descriptor, mode, sizeof(TGModeDescriptor));
  const bool packed = ztAcquisitionStateOf(camera)->data_packing != 0;
  field->descriptor.packed_data = packed ? 1 : 0;
  const uint64_t block_id = Word64(leader + kZeLeaderBlockId);
  const uint32_t payload = zeExpectedPayload(width, height, mode->effective_bits, packed);
  field->data = PayloadOf(field);
  field->field_counter = static_cast<uint32_t>(block_id);
  // The field flags (the tap streams, 0x40 and 0x80) as the field's format
  // word, as the other TG families keep their header flags.
  field->format = static_cast<uint32_t>((block_id >> 48) & 0xFF);
  field->header_word = Word32(leader);
  field->timestamp_us = Word64(leader + kZeLeaderTimestamp) / 1000;
  field->image_width = width;
  field->image_height = height;
  field->data_bytes = payload;
  field->payload_bytes = payload;
  return KV_OK;
}

void* ze_WorkerThread(void* argument) {
  auto* handle = static_cast<ZTDEVICEHANDLE*>(argument);
  ZT_TRACE_CONTEXT(kSource, "GETCAMCONTEXT", handle, nullptr);
  _CAMERA* camera = ztAcquireCameraContext(handle, 0);
  if (camera == nullptr) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(KV_ERRORCAMCONTEXT));
  }
  if (!comWaitForThreadHandle(&camera->worker_thread)) {
    KV_LOG(KV_DL_FATAL, "%s\n", "zk_WorkerThread  - error on start waiting for hWorkerThread");
    ZT_TRACE_CONTEXT(kSource, "FREECAMCONTEXT", handle, camera);
    ztReleaseCameraContext(handle, camera, 0);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(KV_RESOURCE_OR_FUNCTION_LOCKED));
  }
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  const ComWorkerStart start = comStartWorkerRing(handle, camera, false);
  const bool streaming = start.streaming;
  int32_t end_code = start.code;
  bool looped = false;
  if (start.code == KV_OK) {
    *ztctx::last_packet_number(camera) = kNoPacketNumber;
    *ztctx::packet_header_size(camera) = kZeTransferHeaderSize;
    ztStoreFlag(state->running, 1);
    KV_LOG(KV_DL_WARNING, "WorkerThread is up\n");
    end_code = Stream(handle, camera, start.pptb);
    looped = true;
  }
  if (looped) KV_LOG(KV_DL_WARNING, "WorkerThread is down: ret %d\n", end_code);
  int32_t exit_status = end_code == kWaitTimeout ? KV_OK : end_code;
  // Best effort: the worker is ending; its priority matters no more.
  (void)SetThreadPriority(nullptr, start.priority);
  if (streaming) {
    const int32_t stopped = ztStopImageStreaming(handle, camera);
    if (exit_status == KV_OK) exit_status = stopped;
  }
  *ztctx::worker_exit_status(camera) = static_cast<uint32_t>(exit_status);
  ztStoreFlag(state->running, 0);
  comSetWorkerEvents(camera, false, true);
  comFreeWorkerRing(camera, start.count);
  ZT_TRACE_CONTEXT(kSource, "FREECAMCONTEXT", handle, camera);
  ztReleaseCameraContext(handle, camera, 0);
  return nullptr;
}

}  // extern "C"
