// The acquisition worker of the header-framed USB families (see the header).
#include "legacy/comFieldWorker.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comFrames.h"
#include "legacy/zfSequence.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztStreaming.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

constexpr char kSource[] = "comFieldWorker";
constexpr DWORD kBusStopPauseMs = 50;
constexpr DWORD kQueueLockMs = 1000;
constexpr uint32_t kHandleWaitTries = 999;
constexpr int32_t kWaitDeviceGone = 1;
constexpr int32_t kWaitTimeout = 258;
constexpr int32_t kNoPacketNumber = -16;
constexpr uint32_t kDefaultFieldBuffers = 4;
constexpr uint32_t kHeaderBytes = 16;
constexpr uint32_t kMarkerBytes = 2;
HANDLE const kNoThread = reinterpret_cast<HANDLE>(~uintptr_t{0});

// The fields every family's frame header has at the same place.
struct HeaderView {
  uint32_t first_word;
  uint8_t format;
  uint8_t timing_set;
  uint32_t frame_number;
};

// The counters are written by the worker only; readers take them whole.
void Count(uint32_t& counter, uint32_t amount) {
  std::atomic_ref<uint32_t>(counter).fetch_add(amount);
}

HeaderView ReadHeader(const uint8_t* block) {
  HeaderView view{};
  std::memcpy(&view.first_word, block, 4);
  view.format = block[8];
  view.timing_set = block[9];
  std::memcpy(&view.frame_number, block + 12, 4);
  return view;
}

void Log(int level, const char* text) {
  KV_LOG(static_cast<KV_DEBUG_LEVEL>(level), "%s", text);
}

}  // namespace

void comSetWorkerEvents(_CAMERA* camera, bool snapshot_events, bool set) {
  auto apply = [set](HANDLE event) {
    if (event == nullptr) return;
    // Setting or resetting a live event of the context cannot fail.
    if (set) {
      (void)SetEvent(event);
    } else {
      (void)ResetEvent(event);
    }
  };
  apply(ztFieldReadyEvent(camera));
  apply(ztNewModeEvent(camera));
  if (snapshot_events) {
    apply(ztSnapshotPositiveEvent(camera));
    apply(ztSnapshotNegativeEvent(camera));
  }
}

void comFreeWorkerRing(_CAMERA* camera, uint32_t count) {
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  HANDLE lock = ztFieldQueueMutex(camera);
  const bool locked = lock != nullptr && WaitForSingleObject(lock, kQueueLockMs) == WAIT_OBJECT_0;
  if (state->field_records != nullptr) {
    for (uint32_t i = 0; i < count; ++i) {
      ZtFieldRecord* field = state->field_records[i];
      if (field == nullptr) continue;
      std::free(field->unpacked);
      std::free(field);
    }
    std::free(state->field_records);
    state->field_records = nullptr;
  }
  // Releasing a mutex this thread holds cannot fail.
  if (locked) (void)ReleaseMutex(lock);
  std::free(state->current_frame);
  state->current_frame = nullptr;
  com_FreeFrameBuffers(camera);
}

static_assert(THREAD_PRIORITY_HIGHEST == 2, "the start's default priority");

ComWorkerStart comStartWorkerRing(ZTDEVICEHANDLE* handle, _CAMERA* camera, bool snapshot_events,
                                  uint32_t stream_packets, int priority) {
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  ComWorkerStart start{};
  // A null handle names the calling thread.
  start.priority = GetThreadPriority(nullptr);
  *ztctx::pptb_working(camera) = *ztctx::pptb(camera);
  start.pptb = stream_packets != 0 ? stream_packets : *ztctx::pptb_working(camera);
  start.code = ztStartImageStreaming(handle, camera, start.pptb, kZtWorkerPoolValue1,
                                     kZtWorkerPoolValue2, kZtWorkerTransfers);
  ztStoreFlag(state->start_status, static_cast<uint32_t>(start.code));
  start.streaming = start.code == KV_OK;
  if (!start.streaming) return start;
  // Best effort: the worker runs at the priority it has when it is refused.
  (void)SetThreadPriority(nullptr, priority);
  if (state->field_buffer_count == 0) state->field_buffer_count = kDefaultFieldBuffers;
  start.count = state->field_buffer_count;
  auto** records = static_cast<ZtFieldRecord**>(
      GlobalAlloc(GMEM_ZEROINIT, sizeof(ZtFieldRecord*) * start.count));
  if (records == nullptr) {
    ztStoreFlag(state->start_status, KV_MEMORY_ALLOCATION);
    start.code = KV_MEMORY_ALLOCATION;
    return start;
  }
  HANDLE lock = ztFieldQueueMutex(camera);
  const bool locked = WaitForSingleObject(lock, kQueueLockMs) == WAIT_OBJECT_0;
  state->write_index = 0;
  state->read_index = 0;
  state->field_records = records;
  // Releasing a mutex this thread holds cannot fail.
  if (locked) (void)ReleaseMutex(lock);
  comSetWorkerEvents(camera, snapshot_events, false);
  return start;
}

bool comWaitForThreadHandle(HANDLE* slot) {
  for (uint32_t i = 0; i < kHandleWaitTries; ++i) {
    if (std::atomic_ref<HANDLE>(*slot).load() != kNoThread) return true;
    Sleep(1);
  }
  return std::atomic_ref<HANDLE>(*slot).load() != kNoThread;
}

int32_t comEnsureFieldRecord(ZtFieldRecord** entry, uint64_t bytes) {
  ZtFieldRecord* field = *entry;
  if (field != nullptr && field->allocated_size >= bytes) return KV_OK;
  uint16_t* unpacked = field != nullptr ? field->unpacked : nullptr;
  const uint32_t unpack_size = field != nullptr ? field->unpack_size : 0;
  std::free(field);
  *entry = nullptr;
  if (bytes < sizeof(ZtFieldRecord)) bytes = sizeof(ZtFieldRecord);
  field = bytes <= UINT32_MAX
              ? static_cast<ZtFieldRecord*>(GlobalAlloc(GMEM_ZEROINIT, static_cast<size_t>(bytes)))
              : nullptr;
  if (field == nullptr) {
    std::free(unpacked);
    return KV_MEMORY_ALLOCATION;
  }
  field->allocated_size = static_cast<uint32_t>(bytes);
  field->unpacked = unpacked;
  field->unpack_size = unpack_size;
  *entry = field;
  return KV_OK;
}

int32_t comEnsureUnpackBuffer(ZtFieldRecord* field, uint64_t bytes) {
  if (field->unpacked != nullptr && field->unpack_size >= bytes) return KV_OK;
  std::free(field->unpacked);
  field->unpacked = nullptr;
  field->unpack_size = 0;
  if (bytes > UINT32_MAX) return KV_MEMORY_ALLOCATION;
  field->unpacked =
      static_cast<uint16_t*>(GlobalAlloc(GMEM_ZEROINIT, static_cast<size_t>(bytes)));
  if (field->unpacked == nullptr) return KV_MEMORY_ALLOCATION;
  field->unpack_size = static_cast<uint32_t>(bytes);
  return KV_OK;
}

int32_t comRunBusSpeed(ZTDEVICEHANDLE* handle, const char* wait_text, ComBusMeasureFn measure) {
  ZT_TRACE_CONTEXT(kSource, "GETCAMCONTEXT", handle, nullptr);
  _CAMERA* camera = ztAcquireCameraContext(handle, 0);
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  // Each measurement starts from nothing: one that receives nothing answers
  // a speed of 0, not the speed of the measurement before it.
  ztStoreFlag(state->bus_measured[0], 0);
  ztStoreFlag(state->bus_measured[1], 0);
  if (!comWaitForThreadHandle(&state->bus_thread)) {
    KV_LOG(KV_DL_FATAL, "%s\n", wait_text);
    ZT_TRACE_CONTEXT(kSource, "FREECAMCONTEXT", handle, camera);
    ztReleaseCameraContext(handle, camera, 0);
    return KV_RESOURCE_OR_FUNCTION_LOCKED;
  }
  const int priority = GetThreadPriority(nullptr);
  *ztctx::pptb_working(camera) = *ztctx::pptb(camera);
  const uint32_t pptb = *ztctx::pptb_working(camera);
  const int32_t started =
      ztStartDataStreaming(handle, camera, pptb, kZtWorkerPoolValue1, kZtWorkerPoolValue2, kZtWorkerTransfers);
  ztStoreFlag(state->bus_start_status, static_cast<uint32_t>(started));
  if (started == KV_OK) {
    // Best effort: the measurement runs at the priority it has when refused.
    (void)SetThreadPriority(nullptr, THREAD_PRIORITY_HIGHEST);
    ztStoreFlag(state->bus_running, 1);
    KV_LOG(KV_DL_TRACE, "BusSpeedThread is up\n");
    measure(handle, camera, state, pptb);
  }
  // Best effort: the thread's own priority back.
  (void)SetThreadPriority(nullptr, priority);
  // The measured speeds are stored and the thread ends either way: a stop
  // the camera refused leaves nothing this thread could still undo.
  if (started == KV_OK) (void)ztStopDataStreaming(handle, camera);
  Sleep(kBusStopPauseMs);
  ztStoreFlag(state->bus_running, 0);
  ZT_TRACE_CONTEXT(kSource, "FREECAMCONTEXT", handle, camera);
  ztReleaseCameraContext(handle, camera, 0);
  return KV_OK;
}

int comNextBusTransfer(ZTDEVICEHANDLE* handle, _CAMERA* camera, void** buffer) {
  *buffer = nullptr;
  const int32_t waited = ztWaitForImage(handle, camera, kZtWorkerImageWaitMs);
  if (waited == kWaitDeviceGone) return -1;
  if (waited != KV_OK) return 0;
  if (ztAcquireFirstImage(handle, camera, buffer) != KV_OK) return -1;
  return *buffer != nullptr ? 1 : 0;
}

ComFieldWalker::ComFieldWalker(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                               const ComFieldWorkerRules& rules, ZtAcquisitionState* state,
                               uint32_t transfer, uint32_t packet, const uint8_t* ring_end)
    : handle_(handle),
      camera_(camera),
      rules_(rules),
      state_(state),
      transfer_(transfer),
      packet_(packet),
      ring_end_(ring_end) {}

int32_t ComFieldWalker::Walk(uint8_t* block) {
  // One pass: the transfer, or after a broken frame the transfers of that
  // frame after its header, searched again for the next header.
  uint8_t* next = block;
  uint32_t remaining = 1;
  while (remaining > 0) {
    --remaining;
    uint8_t* current = next;
    next = current + transfer_;
    uint8_t* rescan_from = nullptr;
    uint32_t rescan_count = 0;
    bool continues = false;
    int32_t result = KV_OK;
    if (rules_.is_header(camera_, current)) {
      const bool was_in_frame = in_frame_;
      result = StartFrame(current, &continues);
      if (result != KV_OK) return result;
      if (!continues) {
        EndCheck(current, &rescan_from, &rescan_count);
      } else if (!was_in_frame) {
        // A header that only continues a frame (the same number and set
        // again, or a set without binning) while no frame is under way has
        // no frame to belong to: it is passed over, so that nothing is
        // queued in a field record that was never prepared for it.
        in_frame_ = false;
        continues = false;
      }
    } else if (in_frame_) {
      continues = true;
    }
    if (continues) {
      // Data of the current frame: a transfer below the place the frame
      // goes on at came after the ring's wrap and is copied there.
      const uint64_t bound = uint64_t{packet_} * rules_.wrap_copy_packets;
      uint8_t* at = current;
      if (current < continuation_ && copied_ < bound) {
        const size_t bytes = static_cast<size_t>(std::min<uint64_t>(transfer_, bound - copied_));
        if (ring_end_ == nullptr || continuation_ > ring_end_ ||
            static_cast<size_t>(ring_end_ - continuation_) < bytes) {
          // The copy would pass the ring's end: the frame is dropped.
          in_frame_ = false;
          return KV_OK;
        }
        std::memmove(continuation_, current, bytes);
        at = continuation_;
        continuation_ += transfer_;
        copied_ += transfer_;
      } else {
        copied_ = 0;
        continuation_ = current + transfer_;
      }
      EndCheck(at, &rescan_from, &rescan_count);
    }
    if (rescan_from != nullptr) {
      next = rescan_from;
      remaining = rescan_count;
    }
  }
  return KV_OK;
}

int32_t ComFieldWalker::StartFrame(uint8_t* block, bool* continues) {
  const HeaderView header = ReadHeader(block);
  KV_LOG(KV_DL_TRACE, "Got pack fn=%08X ver=%08X\n", header.frame_number, header.first_word);
  const uint32_t m = header.frame_number;
  const uint32_t l = last_frame_;
  bool same_frame = false;
  if (m == l) {
    Count(state_->counters[1], 1);
    same_frame = static_cast<int32_t>(header.timing_set) == last_set_;
  } else if (m > l + 1) {
    Count(state_->counters[1], m - l);
  } else if (m < l) {
    Count(state_->counters[1], m);
  }
  if (same_frame) {
    in_frame_ = true;
    copied_ = 0;
    *continues = true;
    return KV_OK;
  }
  const TGModeDescriptor* set = tgRingDescriptor(camera_, header.timing_set);
  const int32_t counter = rules_.mode_counter != nullptr ? rules_.mode_counter(camera_)
                                                         : *ztctx::set_mode_counter(camera_);
  if (static_cast<int32_t>(header.timing_set) != last_set_ && set->sequence == counter - 1) {
    // Setting a live event of the context cannot fail.
    (void)SetEvent(ztNewModeEvent(camera_));
  }
  // A set without binning starts no frame: the block is data of the frame
  // under way. Its field record is not prepared for it, so that the record
  // of that frame stays as it is.
  if (set->row.dwBinX == 0 || set->row.dwBinY == 0) {
    in_frame_ = true;
    copied_ = 0;
    *continues = true;
    return KV_OK;
  }
  const uint32_t w = state_->write_index;
  const int32_t prepared = rules_.prepare_slot(camera_, &state_->field_records[w], block);
  if (prepared != KV_OK) return prepared;
  ZtFieldRecord* field = state_->field_records[w];
  expected_ = rules_.expected_payload(camera_, field);
  field->data = block + kHeaderBytes;
  field->payload_bytes = expected_ + kHeaderBytes;
  last_frame_ = m;
  accumulated_ = 0;
  last_set_ = header.timing_set;
  copied_ = 0;
  in_frame_ = true;
  frame_start_ = block;
  continuation_ = block + transfer_;
  *continues = false;
  return KV_OK;
}

void ComFieldWalker::EndCheck(uint8_t* block, uint8_t** rescan_from, uint32_t* rescan_count) {
  accumulated_ += transfer_;
  const uint32_t header_bytes = *ztctx::packet_header_size(camera_) != 0
                                    ? *ztctx::packet_header_size(camera_)
                                    : kHeaderBytes;
  const int64_t over = static_cast<int64_t>(accumulated_) - header_bytes;
  // The frame goes on until the marker after the payload was received whole.
  if (over < static_cast<int64_t>(expected_) + kMarkerBytes) return;
  uint8_t* marker_at = block + transfer_ - (over - expected_);
  uint16_t marker = 0;
  std::memcpy(&marker, marker_at, sizeof(marker));
  KV_LOG(KV_DL_TRACE, "%04X\n", marker);
  // Searching again: the next header starts counting anew.
  in_frame_ = false;
  const uint64_t blocks = accumulated_ / transfer_;
  accumulated_ = 0;
  if (marker == rules_.end_marker) {
    std::memset(marker_at, 0, sizeof(marker));
    Count(state_->counters[2], 1);
    ZtFieldRecord* field = state_->field_records[state_->write_index];
    if (rules_.frame_complete == nullptr ||
        rules_.frame_complete(handle_, camera_, field) != 0) {
      Publish();
    }
    return;
  }
  // A broken frame: its transfers after the header are searched again.
  Count(state_->counters[1], 1);
  if (blocks > 1 && frame_start_ != nullptr) {
    *rescan_from = frame_start_ + transfer_;
    *rescan_count = static_cast<uint32_t>(blocks - 1);
  }
}

void ComFieldWalker::Publish() {
  HANDLE lock = ztFieldQueueMutex(camera_);
  if (lock == nullptr || WaitForSingleObject(lock, kQueueLockMs) != WAIT_OBJECT_0) {
    KV_LOG(KV_DL_WARNING, "WorkerThread : frame dropped, queue lock timeout\n");
    return;
  }
  const uint32_t n = state_->field_buffer_count;
  if (rules_.wi_line) {
    KV_LOG(KV_DL_TRACE, "Wi w=%d r=%d\n", state_->write_index, state_->read_index);
  }
  // The caller sets the recent-frame switch while the worker runs.
  const bool recent = rules_.recent_frame != nullptr && ztLoadFlag(*rules_.recent_frame(camera_)) != 0;
  const uint32_t w = (state_->write_index + 1) % n;
  state_->write_index = w;
  if (w == state_->read_index) {
    if (recent) {
      state_->read_index = (w + n - 1) % n;
      Count(state_->counters[0], n - 1);
    } else {
      state_->read_index = (w + 1) % n;
      Count(state_->counters[0], 1);
    }
  } else if (recent) {
    const uint32_t old_r = state_->read_index;
    const uint32_t new_r = (w + n - 1) % n;
    state_->read_index = new_r;
    if (old_r != new_r) Count(state_->counters[0], old_r > new_r ? old_r - new_r : new_r - old_r);
    // Resetting a live event of the context cannot fail.
    (void)ResetEvent(ztFieldReadyEvent(camera_));
  }
  KV_LOG(KV_DL_TRACE, "Wo w=%d r=%d\n", state_->write_index, state_->read_index);
  // Setting a live event, and releasing the mutex this thread holds, cannot
  // fail.
  (void)SetEvent(ztFieldReadyEvent(camera_));
  (void)ReleaseMutex(lock);
}

int32_t comRunFieldWorker(ZTDEVICEHANDLE* handle, const ComFieldWorkerRules& rules) {
  // The plain form: the acquisition start holds the blocking one while it
  // waits for this thread to report.
  ZT_TRACE_CONTEXT(kSource, "GETCAMCONTEXT", handle, nullptr);
  _CAMERA* camera = ztAcquireCameraContext(handle, 0);
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (!comWaitForThreadHandle(&camera->worker_thread)) {
    KV_LOG(KV_DL_FATAL, "%s\n", rules.handle_wait_text);
    ZT_TRACE_CONTEXT(kSource, "FREECAMCONTEXT", handle, camera);
    ztReleaseCameraContext(handle, camera, 0);
    return KV_RESOURCE_OR_FUNCTION_LOCKED;
  }
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  const ComWorkerStart start = comStartWorkerRing(handle, camera, rules.snapshot_events);
  const uint32_t pptb = start.pptb;
  const bool streaming = start.streaming;
  int32_t end_code = start.code;
  const uint32_t count = start.count;

  if (start.code == KV_OK) {
    *ztctx::last_packet_number(camera) = kNoPacketNumber;
    ztStoreFlag(state->running, 1);
    Log(rules.up_level, rules.up_text);

    // A transfer is PPTB packets; the ring's slots hold exactly one.
    uint32_t packet = rules.packet_size(camera);
    uint32_t transfer = packet * pptb;
    if (camera->stream_max_buffer_size > 0 &&
        static_cast<uint32_t>(camera->stream_max_buffer_size) != transfer) {
      transfer = static_cast<uint32_t>(camera->stream_max_buffer_size);
    }
    ComFieldWalker walker(handle, camera, rules, state, transfer, packet,
                          camera->stream_area_end);
    end_code = KV_OK;
    while (ztLoadFlag(state->running) != 0) {
      const int32_t waited = ztWaitForImage(handle, camera, kZtWorkerImageWaitMs);
      if (waited == kWaitDeviceGone) {
        end_code = waited;
        break;
      }
      if (waited != KV_OK) continue;
      void* buffer = nullptr;
      const int32_t taken = ztAcquireFirstImage(handle, camera, &buffer);
      if (taken != KV_OK) {
        end_code = taken;
        break;
      }
      if (buffer == nullptr || transfer == 0) continue;
      const int32_t walked = walker.Walk(static_cast<uint8_t*>(buffer));
      if (walked != KV_OK) {
        end_code = walked;
        break;
      }
    }
  }

  // The stop.
  if (rules.down_with_code) {
    KV_LOG(static_cast<KV_DEBUG_LEVEL>(rules.down_level), rules.down_text, end_code);
  } else {
    Log(rules.down_level, rules.down_text);
  }
  int32_t result = (end_code == kWaitTimeout || !streaming) ? KV_OK : end_code;
  // Best effort: the thread's own priority back.
  (void)SetThreadPriority(nullptr, start.priority);
  if (streaming) {
    const int32_t stopped = ztStopImageStreaming(handle, camera);
    if (result == KV_OK) result = stopped;
  }
  if (rules.worker_result != nullptr) *rules.worker_result(camera) = static_cast<uint32_t>(result);
  ztStoreFlag(state->running, 0);
  comSetWorkerEvents(camera, rules.snapshot_events, true);
  comFreeWorkerRing(camera, count);
  ZT_TRACE_CONTEXT(kSource, "FREECAMCONTEXT", handle, camera);
  ztReleaseCameraContext(handle, camera, 0);
  return KV_OK;
}
