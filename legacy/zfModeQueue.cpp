// The zf family's mode queue, its timing-generator loader and the TG memory
// functions around them (see the header).
#include "legacy/zfModeQueue.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comModeRecord.h"
#include "legacy/comProfileParser.h"
#include "legacy/comStatusThread.h"
#include "legacy/comStuff.h"
#include "legacy/zfSequence.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztFamilyContext.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

// This channel number goes with each transfer that zfWriteTg and zfReadTg hand to the transport.
constexpr int32_t kTgChannel = -1;
// Heights from 1 to 31 are refused by ValidRequest; 0 passes because it asks for the full frame.
constexpr uint32_t kMinModeHeight = 32;
// The queue depth comes from the low four bits of status byte 0, which can express 15 at most, so
// zf_LoadTG stops adding sequences at that count.
constexpr uint32_t kQueueFull = 15;
constexpr uint32_t kSequenceRoom = 255;   // step slots of the camera's queue
// The step memory is a ring: the write pointer runs from 0 to 255 and then starts again at 0.
constexpr uint32_t kSequencePointers = 256;
constexpr uint32_t kStepsPerWrite = 4;
constexpr uint32_t kProgramWordsPerBlock = 32;
// A block of 32 words is 128 bytes long, yet the TG address moves on by 64 per block. Length and
// address step must therefore be kept apart when either is changed.
constexpr uint32_t kProgramBlockStride = 64;
constexpr uint32_t kSpeedCodeFailedChunk = 192;
constexpr uint32_t kReadyBits = 0x50;
constexpr uint32_t kPingPolls = 20;
constexpr DWORD kPingPollMs = 10;
constexpr DWORD kSetModeWaitMs = 1000;
constexpr DWORD kAfterArmingSleepMs = 100;
constexpr uint32_t kGpioModeBit = 0x40000;
constexpr int32_t kOutputBit = 0x0800;
constexpr double kChunkTime = 0.000125;
constexpr double kBytesPerPixelDefault = 1.75;

// Control bytes of 0x830000: (v << 7) | i sets or clears control bit i.
constexpr uint8_t kResetOn = 0x83;
// With the rule above, 0x83 is (1 << 7) | 3 and sets control bit 3, while 0x03 is the same index
// without the top bit and clears it. The two pairs below do the same for bits 7 and 5.
constexpr uint8_t kResetOff = 0x03;
constexpr uint8_t kProgramLoadOn = 0x87;
constexpr uint8_t kProgramLoadOff = 0x07;
constexpr uint8_t kTriggerPulseOn = 0x85;
constexpr uint8_t kTriggerPulseOff = 0x05;

// ---- small helpers ---------------------------------------------------------------------

[[nodiscard]] DWORD WriteTg(ZTDEVICEHANDLE* handle, uint32_t address, uint32_t length, const void* data) {
  // These wrappers add [[nodiscard]], so a failed transfer inside this unit cannot be dropped
  // without a compiler warning.
  return zfWriteTg(handle, address, length, data);
}

[[nodiscard]] DWORD ReadTg(ZTDEVICEHANDLE* handle, uint32_t address, uint32_t length, void* out) {
  return zfReadTg(handle, address, length, out);
}

[[nodiscard]] DWORD WriteControl(ZTDEVICEHANDLE* handle, uint8_t byte) { return zfWriteControl(handle, byte); }

[[nodiscard]] DWORD ReadStatus(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  return ReadTg(handle, kZfStatusAddress, kZfStatusSize, ztctx::tg_status_block(camera));
}

// Status byte 0 for the API paths (trigger ping, ready query): read into a
// buffer of their own, so that only the status thread writes the context's
// copy of the block.
[[nodiscard]] DWORD ReadStatusByte(ZTDEVICEHANDLE* handle, uint8_t* byte) {
  // The whole block is read although one byte is wanted. It starts zeroed, so a read that fails
  // without writing anything yields 0 and not stack contents; callers still test the returned code
  // first.
  uint8_t block[kZfStatusSize] = {};
  const DWORD read = ReadTg(handle, kZfStatusAddress, kZfStatusSize, block);
  *byte = block[0];
  return read;
}

// Lock time-outs happen on several threads at once.
void CountLockTimeout(_CAMERA* camera) {
  // The counter is a plain integer in the context. The atomic_ref lets several threads add to it
  // without losing counts, and it is needed here because the thread that timed out does not hold
  // the lock.
  std::atomic_ref<int32_t>(*ztctx::tg_lock_timeouts(camera)).fetch_add(1);
}

[[nodiscard]] bool TakeLock(_CAMERA* camera, DWORD wait_ms) {
  return WaitForSingleObject(ztTgLoadLock(camera), wait_ms) == WAIT_OBJECT_0;
}

// Releasing the TG load lock this thread holds cannot fail.
void ReleaseLock(_CAMERA* camera) { (void)ReleaseMutex(ztTgLoadLock(camera)); }

TGModeDescriptor* PendingHead(_CAMERA* camera) {
  return static_cast<TGModeDescriptor*>(*ztctx::pending_modes_head(camera));
}

// The loop depends on com_RemoveModeRequest moving the head on with each call. The caller holds
// the TG load lock, since zf_LoadTG walks the same list.
void DiscardPending(_CAMERA* camera) {
  void** head = ztctx::pending_modes_head(camera);
  while (*head != nullptr) com_RemoveModeRequest(camera, head);
}

// A digest of a builder's first `count` steps (FNV-1a over their words).
[[nodiscard]] uint64_t StepsDigest(const TGSequenceBuilder* builder, uint32_t count) {
  // The digest depends on the order of the words as well as their values. zf_LoadTG stores it
  // after a failed upload and compares it on the next try, to learn whether the steps already in
  // the camera open the newly compiled sequence.
  uint64_t digest = 0xCBF29CE484222325ULL;
  for (uint32_t k = 0; k < count && k < kTgStepWordRoom; ++k) {
    for (uint32_t word : builder->steps[k].word) {
      digest = (digest ^ word) * 0x100000001B3ULL;
    }
  }
  return digest;
}

[[nodiscard]] uint32_t GpioMode(_CAMERA* camera) { return *ztctx::gpio_mode(camera); }

// The mode has to lie below both the number of modes in use and the size of the record table.
// zf_QueueMode itself checks just the table size, so the set-mode entry points call this first.
[[nodiscard]] bool ValidRequest(_CAMERA* camera, uint32_t mode, uint32_t height) {
  return mode < *ztctx::mode_count(camera) && mode < kZtModeRecordCount &&
         (height == 0 || height >= kMinModeHeight);
}

// The queue settings of the next descriptor.
struct QueueSettings {
  // Kind 0 makes zf_QueueMode throw away what is pending; kind 3 is used for arming sequences and
  // kind 1 for the frames that follow them.
  int32_t kind;
  int32_t trigger_steps;
  int32_t repeat;
  // A nonzero flush drops the pending modes before the request is added. zf_QueueMode clears the
  // switch once it has been used.
  uint32_t flush;
  // A nonzero keep appends the request behind the pending ones. With both keep and flush at zero,
  // a nonzero kind overwrites the pending head instead.
  uint32_t keep;
  uint32_t no_flush;
  uint32_t trigger_wait;
  int32_t w;
  int32_t x;
};

// The settings travel through the camera context: zf_QueueMode and FillDescriptor read them back
// from there. The caller must hold the TG load lock from this call until the request is queued, or
// another thread's settings could slip in between.
void ApplySettings(_CAMERA* camera, const QueueSettings& s) {
  *ztctx::next_sequence_kind(camera) = s.kind;
  *ztctx::next_trigger_steps(camera) = s.trigger_steps;
  *ztctx::next_repeat_flag(camera) = s.repeat;
  *ztctx::tg_pending_switch(camera) = s.flush;
  *ztctx::field_description_index(camera) = s.keep;
  *ztctx::no_flush(camera) = s.no_flush;
  *ztctx::trigger_wait(camera) = s.trigger_wait;
  *ztctx::output_bits_w(camera) = s.w;
  *ztctx::output_bits_x(camera) = s.x;
}

// The output bits of an arming sequence by GPIO mode.
void ArmingBits(uint32_t gpio, int32_t* w, int32_t* x) {
  // The arming levels are not simply the frame levels: for GPIO mode 7 both words are 0 here,
  // while FrameBits gives 0x0800 for the frames of the same mode.
  switch (gpio) {
    case 5: *w = 0; *x = kOutputBit; break;
    case 6: *w = kOutputBit; *x = kOutputBit; break;
    case 7: *w = 0; *x = 0; break;
    default: *w = kOutputBit; *x = 0; break;
  }
}

[[nodiscard]] int32_t FrameBits(uint32_t gpio) { return gpio == 5 || gpio == 7 ? kOutputBit : 0; }

// Waits (polling every 1 ms) until the set-mode is complete, within what is
// left of the budget; answers the time used.
[[nodiscard]] DWORD WaitSetModeComplete(ZTDEVICEHANDLE* handle, _CAMERA* camera, DWORD budget_ms) {
  // Tick counts are subtracted as unsigned values, so the elapsed time stays right when the
  // counter wraps. A budget of 0 returns without polling.
  const DWORD start = GetTickCount();
  auto* complete = camera->camera_ftbl.IsSetModeComplete;
  while (GetTickCount() - start < budget_ms) {
    // A family without a completion function makes this wait use up the whole budget.
    if (complete != nullptr && complete(handle, camera) == 1) break;
    Sleep(1);
  }
  return GetTickCount() - start;
}

// Fills a descriptor for a request (the links are left to the caller).
void FillDescriptor(_CAMERA* camera, TGModeDescriptor* d, uint32_t exposure_us, uint32_t mode,
                    uint32_t offset_x, uint32_t offset_y, uint32_t width, uint32_t height,
                    uint32_t reinitialise) {
  // The mode must already be checked against the record table, as the row is copied without a null
  // test. The descriptor is a snapshot: settings changed in the context afterwards do not touch a
  // request that has been filled.
  const ComContextState& state = *comStateOf(camera);
  std::memset(d, 0, sizeof(*d));
  d->repeat = static_cast<uint32_t>(*ztctx::next_repeat_flag(camera));
  d->trigger_steps = *ztctx::next_trigger_steps(camera);
  d->sequence_kind = *ztctx::next_sequence_kind(camera);
  d->row = *comModeRecordOf(camera, mode);
  d->mode_index = mode;
  // An index above 3 is held at 3, so the lookups in the row's gain tables stay within entries 0
  // to 3.
  const uint32_t i = std::min(*ztctx::gain_index(camera), 3u);
  d->multiplier = static_cast<uint32_t>(d->row.MULT[i]);
  d->clamp = d->row.Clamp[i];
  // The value is raised to MinVsub first and limited to MaxVsub last, so the upper limit wins if
  // the two should ever cross.
  d->vsub = std::min(std::max(d->row.Vsub[i], state.MinVsub), state.MaxVsub);
  d->gain_db = d->row.Gain[i] + *ztctx::api_gain(camera);
  d->trigger_mode = *ztctx::trigger_mode(camera);
  d->trigger_negative = *ztctx::trigger_negative(camera);
  d->flash_mode = *ztctx::flash_mode(camera);
  d->no_flush = *ztctx::no_flush(camera);
  d->trigger_wait = *ztctx::trigger_wait(camera);
  d->output_bits_w = *ztctx::output_bits_w(camera);
  d->output_bits_x = *ztctx::output_bits_x(camera);
  d->reinitialise = reinitialise;

  const int64_t cx = d->row.dwCx;
  const int64_t cy = std::max<int32_t>(d->row.dwCy, 0);
  const int64_t min_cy = d->row.minCy;
  int64_t rows = 0;
  int64_t first_row = 0;
  if (width != 0 && height != 0) {
    d->offset_x = offset_x;
    d->width = width;
    d->offset_y = offset_y;
    d->height = height;
    // The height is rounded up to an even number, raised to the row's minimum and then cut to the
    // sensor rows. Height 101 with a minimum of 32 and 1000 rows gives 102.
    rows = std::min<int64_t>(std::max<int64_t>(min_cy, (int64_t{height} + 1) & ~int64_t{1}), cy);
    // The start is rounded down to an even row and pulled back so that the window ends inside the
    // frame. With 1000 rows and 102 wanted, offset 951 becomes 950 and is then held at 898. The
    // requested offset and height stay in the descriptor unrounded.
    first_row = std::min<int64_t>(int64_t{offset_y} & ~int64_t{1}, cy - rows);
  } else {
    // A zero width or a zero height selects the full frame, and the offsets passed along with it
    // are ignored.
    d->offset_x = 0;
    d->width = static_cast<uint32_t>(cx);
    d->offset_y = 0;
    d->height = static_cast<uint32_t>(cy);
    rows = std::min<int64_t>(std::max<int64_t>(min_cy, (cy + 1) & ~int64_t{1}), cy);
    first_row = 0;
  }
  // A row with odd limits can push the 64-bit intermediate values below zero; they are held at 0
  // before the cast, which would otherwise turn them into huge unsigned numbers.
  d->rows = static_cast<uint32_t>(std::max<int64_t>(rows, 0));
  d->first_row = static_cast<uint32_t>(std::max<int64_t>(first_row, 0));
  d->first_column = 0;
  d->columns = static_cast<uint32_t>(cx);
  const int64_t fields = d->row.dwFields;
  const int64_t field_lines = int64_t{d->row.VblackT} + d->row.VgapT + d->row.VgapB +
                              d->row.VdummyB + d->row.VblackB + d->rows;
  // The division rounds up so that no line is left over: 1001 lines in 2 fields give 501 per
  // field. A row without fields yields 0 and avoids dividing by zero.
  d->lines_per_field =
      fields > 0 ? static_cast<uint32_t>((field_lines + fields - 1) / fields) : 0;
  // The bottom gap counts with at least MinGap here, whereas the field lines above use the row's
  // own gap.
  d->frame_lines = static_cast<uint32_t>(int64_t{d->row.VdummyB} +
                                         std::max(state.MinGap, d->row.VgapB) +
                                         d->row.VblackB + d->row.Vorigin + d->rows);
  d->exposure_us = exposure_us;
  d->exposure_seconds = exposure_us / 1000000.0;
  d->requested_bits = *ztctx::output_bit_depth(camera);
}

}  // namespace

extern "C" {

// ---- the queue ---------------------------------------------------------------------------

int32_t zf_QueueMode(_CAMERA* camera, uint32_t exposure_us, uint32_t mode, uint32_t offset_x,
                     uint32_t offset_y, uint32_t width, uint32_t height) {
  // Callers hold the TG load lock, because the list, the counters and the next-request settings
  // are shared with zf_LoadTG. Nothing is sent to the camera here; the request waits in the list
  // until the loader takes it.
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (mode >= kZtModeRecordCount) return KV_INVALID_ARG;
  void** head = ztctx::pending_modes_head(camera);
  const bool pending = *head != nullptr;
  const int32_t kind = *ztctx::next_sequence_kind(camera);
  const bool flush = *ztctx::tg_pending_switch(camera) != 0;
  const bool keep = *ztctx::field_description_index(camera) != 0;

  // What the request does to the queue, decided before anything changes.
  uint32_t reinitialise = *ztctx::tg_stopped(camera);
  // A change of mode forces a restart of the camera's queue, as does a tg_stopped flag that is
  // still set from before.
  if (mode != *ztctx::current_mode(camera)) reinitialise = 1;
  bool discard = false;
  bool reuse = false;
  bool reset = false;
  // Kind 0 replaces everything pending. A restart is asked for if a flush also finds something
  // pending, but not for kind 0 alone.
  if (kind == 0) {
    discard = true;
    reset = pending;
    if (pending && flush) reinitialise = 1;
  } else if (flush) {
    discard = true;
    reset = pending;
    if (pending) reinitialise = 1;
  } else if (pending && !keep) {
    // The pending head is overwritten in place, so the newest request takes over its position and
    // no node is added.
    reuse = true;
  }

  // The descriptor and its dry run first: a sequence the builder cannot
  // hold is refused before the queue or its counters change.
  TGModeDescriptor request;
  FillDescriptor(camera, &request, exposure_us, mode, offset_x, offset_y, width, height,
                 reinitialise);
  // The counter's value before its increment numbers the request. zf_SetMode presets it to -1 for
  // an arming sequence and to 0 for the frame after it, so the first frame carries number 0.
  request.sequence = *ztctx::set_mode_counter(camera);
  request.tuning_reload = *ztctx::tuning_reload(camera);
  // Clearing the camera's own event cannot fail.
  if (camera->event_359528 != nullptr) (void)ResetEvent(camera->event_359528);
  // The last argument is 0 for this trial, where the loader passes 1, and the work goes into the
  // dry-run builder, which keeps it apart from the loader's own. The request serves as its own
  // predecessor.
  const int32_t result =
      zf_CompileTGSequence(camera, &request, &request, tgDryRunBuilder(camera), 0);
  if (result == KV_BUFFER_SIZE_TOO_SMALL) {
    KV_LOG(KV_DL_ERROR, "ztSetMode sequence too long\r\n");
    return result;
  }

  TGModeDescriptor* d = nullptr;
  if (reuse) {
    d = PendingHead(camera);
  } else {
    if (discard) DiscardPending(camera);
    d = static_cast<TGModeDescriptor*>(com_AppendModeRequest(camera, head));
    if (d == nullptr) return KV_MEMORY_ALLOCATION;
  }
  // The flush is good for one request. Left set, it would make the next request discard this one.
  if (kind == 0 || flush) *ztctx::tg_pending_switch(camera) = 0;
  *ztctx::tg_stopped(camera) = reinitialise;
  *ztctx::current_mode(camera) = mode;
  *ztctx::current_exposure(camera) = exposure_us;
  uint32_t* window = ztctx::last_set_mode_window(camera);
  window[0] = offset_x;
  window[1] = offset_y;
  window[2] = width;
  window[3] = height;

  // The links belong to the list node, while the prepared request has zeros there. They are saved
  // around the structure copy, or the copy would cut the node out of the list.
  TGModeDescriptor* next = d->next;
  TGModeDescriptor* previous = d->previous;
  *d = request;
  d->next = next;
  d->previous = previous;

  // After a flush the count starts again at 1, because the discarded requests will not be loaded
  // and counted down. zf_LoadTG lowers it for each mode it takes off and sets event_63896 when a
  // load brings it to 0, which is why that event is reset here.
  int32_t* in_flight = ztctx::in_flight_counter(camera);
  *in_flight = reset ? 1 : *in_flight + 1;
  KV_LOG(KV_DL_TRACE, "ztSetMode %d\r\n", *in_flight);
  ++*ztctx::set_mode_counter(camera);
  *ztctx::horigin(camera) = d->row.Horigin;
  *ztctx::vorigin(camera) = d->row.Vorigin;
  // Clearing the camera's own event cannot fail.
  if (camera->event_63896 != nullptr) (void)ResetEvent(camera->event_63896);
  // The wake-up comes last, when the descriptor, its links and the counters are complete.
  com_WakeStatusThread(camera);
  // This is the answer of the dry run. Codes other than the too-small one are passed on too,
  // although the mode has been queued by then.
  return result;
}

// Trigger modes 0 and 3 queue a single free-running request. Modes 1, 2 and 4 queue an arming
// sequence and then the frame sequence, with an extra pre-run when do_tof is set. Other trigger
// modes queue the request with whatever settings the context still holds.
int32_t zf_SetMode(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t exposure_us, uint32_t mode,
                   ZtModeDescriptor* /*descriptor*/, uint32_t offset_x, uint32_t offset_y,
                   uint32_t width, uint32_t height) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (!TakeLock(camera, kZfApiLockWaitMs)) {
    CountLockTimeout(camera);
    KV_LOG(KV_DL_FATAL, "zf_SetMode dwLoadTGTimeout\r\n");
    return KV_TIMEOUT;
  }
  // An invalid request is not turned away at once: the settings are still applied, the queueing is
  // skipped and the answer becomes KV_INVALID_ARG.
  const bool valid = ValidRequest(camera, mode, height);
  auto queue = [&](uint32_t exposure) {
    return valid ? zf_QueueMode(camera, exposure, mode, offset_x, offset_y, width, height)
                 : KV_INVALID_ARG;
  };
  const uint32_t trigger = *ztctx::trigger_mode(camera);
  const uint32_t gpio = GpioMode(camera);
  int32_t result = KV_INVALID_ARG;
  switch (trigger) {
    case 0:
    case 3: {
      // The repeat flag is read before ApplySettings clears it. If the last settings asked for
      // repetition, the request carries a flush, and zf_QueueMode then also demands a restart when
      // modes are pending.
      QueueSettings s{0, 0, 0, *ztctx::next_repeat_flag(camera) != 0 ? 1u : 0u, 0, 0, 0, 0, 0};
      if (trigger == 3) {
        if (gpio == 3) { s.w = kOutputBit; s.x = kOutputBit; }
        if (gpio == 6) { s.w = kOutputBit; }
        if (gpio == 7) { s.x = kOutputBit; }
      }
      ApplySettings(camera, s);
      result = queue(exposure_us);
      break;
    }
    case 1:
    case 2:
    case 4: {
      int32_t arm_w = 0;
      int32_t arm_x = 0;
      // The arming levels are worked out once and serve both the pre-run and the arming sequence
      // further down.
      ArmingBits(gpio, &arm_w, &arm_x);
      const bool tof = *ztctx::do_tof(camera) != 0;
      // A trigger pulse that never reached the camera leaves it unarmed: the
      // set mode answers it.
      int32_t pinged = KV_OK;
      if (tof) {
        // The pre-run works with trigger mode 4 whatever the caller has set. Each way out of this
        // block has to put the kept value back, including the lock time-out.
        const uint32_t kept_trigger = *ztctx::trigger_mode(camera);
        *ztctx::trigger_mode(camera) = 4;
        *ztctx::set_mode_counter(camera) = -1;
        ApplySettings(camera, QueueSettings{3, 0, 0, 1, 1, 0, 1, arm_w, arm_x});
        if (valid) queue(0);
        // Both waits share one budget of 1000 ms. If the first uses 700 ms, the second gets 300;
        // if the first uses it all, the second returns at once.
        DWORD used = 0;
        for (int wait = 0; wait < 2; ++wait) {
          // The lock must be free during the wait, as zf_LoadTG needs it to take the queued mode.
          // Holding it would stall the load until the budget ran out.
          ReleaseLock(camera);
          used += WaitSetModeComplete(handle, camera, used < kSetModeWaitMs
                                                          ? kSetModeWaitMs - used
                                                          : 0);
          if (!TakeLock(camera, kZfApiLockWaitMs)) {
            CountLockTimeout(camera);
            KV_LOG(KV_DL_FATAL, "zf_SetMode dwLoadTGTimeout\r\n");
            *ztctx::trigger_mode(camera) = kept_trigger;
            return KV_TIMEOUT;
          }
          // The frame sequence of the pre-run is queued after the first wait, so it follows the
          // arming sequence as a separate load. The second round then waits for it.
          if (wait == 0) {
            *ztctx::set_mode_counter(camera) = -1;
            const int32_t bits = FrameBits(gpio);
            ApplySettings(camera, QueueSettings{1, 1, 0, 0, 1, 1, 1, bits, bits});
            if (valid) queue(0);
          }
        }
        // The result is kept rather than returned, since the real arming and frame requests must
        // still be queued. tg_stopped is raised afterwards so that the next request restarts the
        // camera's queue.
        pinged = zf_PingTrigger(handle, camera);
        *ztctx::trigger_mode(camera) = kept_trigger;
        *ztctx::tg_stopped(camera) = 1;
      }
      *ztctx::set_mode_counter(camera) = -1;
      // The arming sequence flushes what was pending and is marked to repeat. Its exposure is 0.
      ApplySettings(camera, QueueSettings{3, 0, 1, 1, 1, 0, 1, arm_w, arm_x});
      if (valid) queue(0);
      *ztctx::set_mode_counter(camera) = 0;
      const int32_t bits = FrameBits(gpio);
      // Keep is 1 and flush is 0, so the frame request is appended behind the arming sequence just
      // queued. Without keep it would overwrite that sequence at the head.
      ApplySettings(camera, QueueSettings{1, 1, 1, 0, 1,
                                          *ztctx::do_cccd(camera) != 0 ? 0u : 1u, 0, bits, bits});
      result = queue(exposure_us);
      // A queueing error takes precedence; the outcome of the trigger pulse is reported when
      // queueing went well.
      if (result == KV_OK) result = pinged;
      // The lock is given up before the sleep, so that the loader can use those 100 ms.
      ReleaseLock(camera);
      if (tof) Sleep(kAfterArmingSleepMs);
      return result;
    }
    default:
      result = queue(exposure_us);
      break;
  }
  ReleaseLock(camera);
  return result;
}

// This entry takes the queue settings from the caller's record instead of deriving them from the
// trigger mode. It sets keep for each request, so a nonzero kind without flush is appended and
// does not overwrite the head.
int32_t zf_SetModeEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtModeEx* record) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (record == nullptr) return KV_INVALID_ARG;
  // The record is handled as a local copy, so the values tested are the values used even if the
  // caller's memory changes during the call.
  ZfModeExRecord r;
  std::memcpy(&r, record, sizeof(r));
  if (!tgTakeApiLock(camera)) return KV_TIMEOUT;
  *ztctx::next_trigger_steps(camera) = static_cast<int32_t>(r.trigger_steps);
  *ztctx::next_sequence_kind(camera) = static_cast<int32_t>(r.sequence_kind);
  *ztctx::next_repeat_flag(camera) = static_cast<int32_t>(r.repeat);
  *ztctx::tg_pending_switch(camera) = r.flush;
  *ztctx::field_description_index(camera) = 1;
  uint32_t exposure = r.exposure;
  // The version and the size together show whether the caller's record carries the later fields.
  // For older records, defaults that depend on the sequence kind stand in for them.
  const bool recent = r.version > 1 && r.size > 55;
  const uint32_t gpio = GpioMode(camera);
  switch (*ztctx::trigger_mode(camera)) {
    case 0:
    case 3:
      *ztctx::output_bits_w(camera) = 0;
      *ztctx::output_bits_x(camera) = 0;
      *ztctx::no_flush(camera) = recent ? r.no_flush : 0;
      *ztctx::trigger_wait(camera) = recent ? r.trigger_wait : 0;
      break;
    case 1:
    case 2:
    case 4:
      // An arming sequence is numbered -1 and has its exposure forced to 0, whatever the record
      // asks for. Other kinds restart the numbering at 0.
      if (r.sequence_kind == 3) {
        int32_t w = 0;
        int32_t x = 0;
        ArmingBits(gpio, &w, &x);
        *ztctx::set_mode_counter(camera) = -1;
        *ztctx::output_bits_w(camera) = w;
        *ztctx::output_bits_x(camera) = x;
        exposure = 0;
        *ztctx::no_flush(camera) = recent ? r.no_flush : 0;
        *ztctx::trigger_wait(camera) = recent ? r.trigger_wait : 1;
      } else {
        *ztctx::set_mode_counter(camera) = 0;
        const int32_t bits = FrameBits(gpio);
        *ztctx::output_bits_w(camera) = bits;
        *ztctx::output_bits_x(camera) = bits;
        *ztctx::no_flush(camera) = recent ? r.no_flush : 1;
        *ztctx::trigger_wait(camera) = recent ? r.trigger_wait : 0;
      }
      break;
    default:
      break;
  }
  // Values outside 5 to 100 are ignored without an error. The working copy changes only while the
  // worker is stopped; a running worker keeps its old value.
  if (r.pptb >= 5 && r.pptb <= 100) {
    *ztctx::pptb(camera) = r.pptb;
    if (*ztctx::worker_running(camera) == 0) *ztctx::pptb_working(camera) = r.pptb;
  }
  if (r.version != 0) {
    // The select is stored and sent multiplied by 8, so the limit of 31 gives 248 and still fits
    // the byte. It stays unchanged while the worker runs.
    if (r.size > 51 && r.chunk_select <= 31 && *ztctx::worker_running(camera) == 0) {
      const uint8_t select = static_cast<uint8_t>(r.chunk_select * 8);
      *ztctx::chunk_select(camera) = select;
      DWORD failure = WriteTg(handle, kZfChunkSelectAddress, 1, &select);
      // The chunk size is read back after the select has been written, because the select may
      // change it. A failure in either transfer ends the call before anything is queued.
      if (failure == 0) failure = static_cast<DWORD>(com_ReadChunkSize(handle, camera));
      if (failure != 0) {
        ReleaseLock(camera);
        return static_cast<int32_t>(failure);
      }
    }
    // A nonzero hold makes zf_LoadTG return early, so requests can be collected in the queue and
    // released by a later call.
    if (r.version > 2 && r.size > 55) *ztctx::load_hold(camera) = r.load_hold;
  }
  int32_t result = KV_INVALID_ARG;
  if (ValidRequest(camera, r.mode, r.height)) {
    result = zf_QueueMode(camera, exposure, r.mode, r.offset_x, r.offset_y, r.width, r.height);
  }
  ReleaseLock(camera);
  return result;
}

int32_t zf_GetModeEx(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, ZtModeEx* record) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (record == nullptr) return KV_INVALID_ARG;
  ZfModeExRecord r;
  // The caller's version and size are inputs here: they decide which of the later fields are
  // filled in. Fields not assigned below go back as they came.
  std::memcpy(&r, record, sizeof(r));
  const uint32_t mode = *ztctx::current_mode(camera);
  r.exposure = *ztctx::current_exposure(camera);
  r.mode = mode;
  const ZtModeRecord* row = comModeRecordOf(camera, mode);
  // Rows of the second bank lie behind the first mode_count rows. With 10 modes in use, internal
  // mode 12 is reported as 2.
  if (row != nullptr && (row->dwRDO & kZtRdoSecondBank) != 0) {
    r.mode = mode - *ztctx::mode_count(camera);
  }
  const uint32_t* window = ztctx::last_set_mode_window(camera);
  r.offset_x = window[0];
  r.offset_y = window[1];
  r.width = window[2];
  r.height = window[3];
  r.repeat = static_cast<uint32_t>(*ztctx::next_repeat_flag(camera));
  r.sequence_kind = static_cast<uint32_t>(*ztctx::next_sequence_kind(camera));
  r.trigger_steps = static_cast<uint32_t>(*ztctx::next_trigger_steps(camera));
  r.flush = static_cast<uint16_t>(ztLoadFlag(*ztctx::tg_pending_switch(camera)));
  r.pptb = *ztctx::pptb(camera);
  if (r.version != 0) {
    // The context holds the select multiplied by 8, so the division restores the number that
    // zf_SetModeEx accepts.
    if (r.size > 51) r.chunk_select = static_cast<uint16_t>(*ztctx::chunk_select(camera) / 8);
    if (r.version > 1 && r.size > 55) {
      r.no_flush = static_cast<uint16_t>(*ztctx::no_flush(camera));
      r.trigger_wait = static_cast<uint16_t>(*ztctx::trigger_wait(camera));
      if (r.version != 2) r.load_hold = 0;
    }
  }
  std::memcpy(record, &r, sizeof(r));
  return KV_OK;
}

// ---- the loader --------------------------------------------------------------------------

int32_t zf_LoadTG(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  // A pass moves as many pending modes as fit into the camera's queue. Each is copied into the
  // descriptor ring, compiled, written out and only then taken off the list, so a failed transfer
  // leaves it in place for another try.
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  KV_LOG(KV_DL_TRACE, "LoadTG \r\n");
  if (*ztctx::load_hold(camera) != 0) {
    KV_LOG(KV_DL_TRACE, "LoadTG bSequence\r\n");
    return KV_OK;
  }
  // The status is read before the lock is taken, so a slow transfer does not hold up the API
  // threads. Its low four bits later give the queue depth.
  const DWORD read = ReadStatus(handle, camera);
  if (read != 0) {
    KV_LOG(KV_DL_TRACE, "LoadTG camera status\r\n");
    return static_cast<int32_t>(read);
  }
  // A first look at the pending count (kept atomically by the queue) before
  // the lock; the list itself is read under the lock only, as the API
  // threads change it under the same lock.
  if (std::atomic_ref<int32_t>(*ztctx::pending_mode_count(camera)).load() == 0) {
    KV_LOG(KV_DL_TRACE, "LoadTG pX == NULL\r\n");
    return KV_OK;
  }
  if (!TakeLock(camera, kZfLoaderLockWaitMs)) {
    CountLockTimeout(camera);
    KV_LOG(KV_DL_TRACE, "LoadTG ZT40_TIMEOUT\r\n");
    return KV_TIMEOUT;
  }
  void** head = ztctx::pending_modes_head(camera);
  // The list is tested again under the lock, since an API thread may have emptied it after the
  // first look.
  if (*head == nullptr) {
    ReleaseLock(camera);
    KV_LOG(KV_DL_TRACE, "LoadTG pX == NULL\r\n");
    return KV_OK;
  }

  TGSequenceBuilder* builder = tgLoadBuilder(camera);
  uint8_t* status = ztctx::tg_status_block(camera);
  // The head alone decides whether this pass begins with a restart. The decision is kept in a
  // local because the descriptor's flag is cleared during the load, while the reset bit has to be
  // lowered at the end.
  const bool reset = PendingHead(camera)->reinitialise != 0;
  int32_t result = KV_OK;
  // The first failed write ends the pass: the mode it belonged to stays at
  // the head and the next poll loads it again.
  DWORD failure = 0;
  if (reset) {
    KV_LOG(KV_DL_TRACE, "LoadTG reset\r\n");
    failure = WriteControl(handle, kResetOn);
    if (failure == 0) {
      // The restart empties the camera's queue, so the local mirror of it has to be emptied as
      // well: pointer, sizes, leftover steps and the depth bits in the status block, which were
      // read before the restart.
      builder->sequence_write_pointer = 0;
      builder->size_ring_index = 0;
      std::memset(builder->sequence_sizes, 0, sizeof(builder->sequence_sizes));
      builder->steps_in_camera = 0;
      status[0] &= 0xF0;
    }
  }
  uint32_t n = status[0] & 0xF;
  int64_t free_space = kSequenceRoom;
  for (uint32_t i = 0; i < n && i < 16; ++i) {
    // The ring index points at the next free entry, so the newest size lies one before it. With
    // the index at 2 and two sequences queued, entries 1 and 0 are subtracted. The 15 added before
    // the modulo avoids going below zero.
    free_space -= builder->sequence_sizes[(builder->size_ring_index + 15 - i) % 16];
  }
  bool loaded = false;
  while (failure == 0 && *head != nullptr && n < kQueueFull) {
    TGModeDescriptor* pending = PendingHead(camera);
    const uint32_t s = *ztctx::descriptor_ring_index(camera) & 0xFF;
    TGModeDescriptor* slot = tgRingDescriptor(camera, s);
    // The copy in the ring outlives the list node, which may be removed below. The compiler also
    // needs it as the predecessor of the next mode.
    std::memcpy(slot, pending, sizeof(*slot));
    slot->ring_slot = static_cast<uint8_t>(s);
    // Where this load starts: a failed upload goes back to it, so that the
    // next try compiles and writes the same sequence.
    const uint32_t first_program_slot = builder->slot_write_index;
    const uint32_t first_pointer = builder->sequence_write_pointer;
    const int32_t kept_trigger_mode = builder->last_trigger_mode;
    const int32_t kept_trigger_negative = builder->last_trigger_negative;
    const uint32_t kept_reinitialise = pending->reinitialise;
    const uint32_t kept_stopped = *ztctx::tg_stopped(camera);
    // A restart has no predecessor, so the slot is its own. Otherwise the descriptor loaded before
    // is used; adding 255 modulo 256 steps back by one, and slot 0 leads to slot 255.
    const TGModeDescriptor* previous =
        pending->reinitialise != 0 ? slot : tgRingDescriptor(camera, (s + 255) & 0xFF);
    const int32_t compiled = zf_CompileTGSequence(camera, previous, slot, builder, 1);
    // The restart request is used up by the compile. The failure paths that need it again set it
    // back from the kept values.
    pending->reinitialise = 0;
    *ztctx::tg_stopped(camera) = 0;
    if (compiled == KV_BUFFER_SIZE_TOO_SMALL) {
      // A sequence the builder cannot hold is dropped: it would stay at the
      // head for ever. Its caller's wait for completion times out.
      builder->slot_write_index = first_program_slot;
      KV_LOG(KV_DL_ERROR, "LoadTG sequence too long, mode dropped\r\n");
      com_RemoveModeRequest(camera, head);
      // The dropped mode will not be loaded, so it must not stay in the in-flight count.
      int32_t* in_flight = ztctx::in_flight_counter(camera);
      if (*in_flight != 0) --*in_flight;
      continue;
    }
    const uint32_t steps = builder->step_count;
    // The comparison is strict, so an empty queue of 255 takes at most 254 steps. The mode stays
    // at the head, and its program slots are handed back because the next try compiles it again.
    if (static_cast<int64_t>(steps) >= free_space) {
      builder->slot_write_index = first_program_slot;
      KV_LOG(KV_DL_TRACE, "LoadTG T.pc >= m\r\n");
      break;
    }
    // The mark goes in before the digest is compared or stored, as it is part of the step words.
    // Set later, it would make an unchanged sequence look different on the next try.
    if (steps != 0) builder->steps[steps - 1].word[3] |= kTgValueLastStep;
    // The steps a failed try already left in the camera are not written
    // again: the camera would take them as more steps of the sequence. When
    // they are not the opening of this sequence (the mode was replaced in
    // the meantime), only a restart of the camera's queue clears them: the
    // mode waits for the next poll, which loads it as a new start.
    const uint32_t in_camera = builder->steps_in_camera;
    if (in_camera != 0 &&
        (in_camera > steps || StepsDigest(builder, in_camera) != builder->steps_in_camera_digest)) {
      builder->slot_write_index = first_program_slot;
      builder->last_trigger_mode = kept_trigger_mode;
      builder->last_trigger_negative = kept_trigger_negative;
      pending->reinitialise = 1;
      *ztctx::tg_stopped(camera) = kept_stopped;
      KV_LOG(KV_DL_TRACE, "LoadTG stale steps, restart\r\n");
      break;
    }
    // The program slots filled by this compile are sent ahead of the steps. The walk uses an
    // inequality because the slots form a ring and the end index may be smaller than the start.
    for (uint32_t p = first_program_slot; failure == 0 && p != builder->slot_write_index;
         p = (p + 1) % kTgProgramSlots) {
      failure = WriteTg(handle, kZfProgramSlotAddress + p * kTgAfeBlockSize, kTgAfeBlockSize,
                        builder->program_slots[p]);
    }
    uint32_t k = 0;
    while (failure == 0 && k < steps) {
      const uint32_t pointer = builder->sequence_write_pointer % kSequencePointers;
      // A write covers at most four steps and does not cross the end of the ring. With the pointer
      // at 254 and 10 steps left, it sends 2 steps, wraps to 0 and goes on with 4.
      const uint32_t count =
          std::min({kStepsPerWrite, steps - k, kSequencePointers - pointer});
      // Steps already in the camera are skipped, but the pointer still moves past them. A retry
      // starts at the same pointer, so its chunks are cut at the same places and the skipped part
      // ends on a chunk boundary.
      if (k >= in_camera) {
        failure = WriteTg(handle, kZfSequenceAddress + pointer * 8, count * sizeof(TGStep),
                          &builder->steps[k]);
      }
      if (failure != 0) break;
      builder->sequence_write_pointer = (pointer + count) % kSequencePointers;
      k += count;
    }
    // The trigger control bytes follow the steps, and are sent for kinds above 1 when the mode or
    // polarity differs from the last one set. This avoids repeating them with each load.
    if (failure == 0 && slot->sequence_kind > 1 &&
        (static_cast<int32_t>(slot->trigger_mode) != builder->last_trigger_mode ||
         static_cast<int32_t>(slot->trigger_negative) != builder->last_trigger_negative)) {
      // The new values are noted before the writes. If a write fails, the block below restores the
      // old ones, so the next try sends the bytes again.
      builder->last_trigger_mode = static_cast<int32_t>(slot->trigger_mode);
      builder->last_trigger_negative = static_cast<int32_t>(slot->trigger_negative);
      std::vector<uint8_t> bytes;
      switch (slot->trigger_mode) {
        case 3: bytes = {0x04, 0x13}; break;
        case 4: bytes = {0x05, 0x1A, 0x84}; break;
        case 1: bytes = {static_cast<uint8_t>(slot->trigger_negative != 0 ? 0x12 : 0x16), 0x84};
          break;
        default: bytes = {0x05, 0x04, 0x1A}; break;
      }
      // The order of the bytes matters, as each sets or clears one control bit: 0x04 clears bit 4
      // and 0x84 sets it. The first failure ends the list.
      for (uint8_t byte : bytes) {
        failure = WriteControl(handle, byte);
        if (failure != 0) break;
      }
    }
    if (failure != 0) {
      // The mode stays queued and in flight; nothing of its load counts.
      builder->slot_write_index = first_program_slot;
      builder->sequence_write_pointer = first_pointer;
      builder->last_trigger_mode = kept_trigger_mode;
      builder->last_trigger_negative = kept_trigger_negative;
      // A retry can fail before it reaches the steps, with k still 0, while the camera holds those
      // from the earlier try. The larger number is therefore kept.
      builder->steps_in_camera = std::max(in_camera, k);
      builder->steps_in_camera_digest = StepsDigest(builder, builder->steps_in_camera);
      pending->reinitialise = kept_reinitialise;
      *ztctx::tg_stopped(camera) = kept_stopped;
      KV_LOG(KV_DL_TRACE, "LoadTG upload failed, mode kept\r\n");
      break;
    }
    builder->steps_in_camera = 0;
    // A repeating mode leaves the head without being removed through the queue's function; other
    // modes are removed.
    if (slot->repeat != 0) {
      *head = pending->next;
    } else {
      com_RemoveModeRequest(camera, head);
    }
    loaded = true;
    // The free space and the size ring are updated at once, so the next round of this loop and the
    // next pass both count this sequence.
    free_space -= steps;
    builder->sequence_sizes[builder->size_ring_index % 16] = static_cast<int32_t>(steps);
    builder->size_ring_index = (builder->size_ring_index + 1) % 16;
    int32_t* in_flight = ztctx::in_flight_counter(camera);
    if (*in_flight != 0) {
      --*in_flight;
      // Setting the camera's own event cannot fail.
      if (*in_flight == 0 && camera->event_63896 != nullptr) (void)SetEvent(camera->event_63896);
    }
    KV_LOG(KV_DL_TRACE, "lastSetMode %d\r\n", *in_flight);
    // The status block is not read again inside the loop, so the depth is counted up by hand.
    ++n;
    *ztctx::descriptor_ring_index(camera) = (s + 1) & 0xFF;
  }
  if (failure != 0) {
    result = static_cast<int32_t>(failure);
  } else if (!loaded) {
    // Nothing loaded and nothing failed: the camera's queue was full or too short of room, stale
    // steps called for a restart, or the modes were dropped as too long. The caller gets a busy
    // answer.
    result = KV_TGBUSY;
  }
  // The reset bit is lowered even when the pass failed, so the camera is not left in reset. An
  // error from this write is reported only if the pass was otherwise successful.
  if (reset) {
    const DWORD off = WriteControl(handle, kResetOff);
    if (result == KV_OK) result = static_cast<int32_t>(off);
  }
  ReleaseLock(camera);
  KV_LOG(KV_DL_TRACE, "LoadTG exit\r\n");
  return result;
}

// ---- the profile's TG memory -----------------------------------------------------------

int32_t zf_ParseTGProfileText(ZTDEVICEHANDLE* handle, _CAMERA* camera, const char* text) {
  // The text is parsed into the context first. The chunk payload is settled next, as the line
  // times depend on it, and the program words are corrected before they are uploaded. The mode
  // table is completed last.
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  ComContextState& state = *comStateOf(camera);
  auto* keys = camera->camera_ftbl.ParseProfileKeys;
  // A family without its own key parser uses the common one. It gets one call with a null line
  // before the first line of text.
  if (keys == nullptr) keys = com_ParseModeTable;
  keys(camera, nullptr);
  state.program_count = 0;
  // Both numbers start at -1 and are raised by one after the text, so a profile without patterns
  // or fields ends up with counts of 0.
  state.APatCnt = -1;
  state.AFldCnt = -1;
  if (text != nullptr) {
    char line[256];
    for (const char* next = text; (next = com_ReadLine(next, line, sizeof(line))) != nullptr;) {
      if (com_SkipSpaces(line) == nullptr) continue;
      keys(camera, line);
    }
  }
  state.APatCnt += 1;
  state.AFldCnt += 1;

  // The chunk select.
  int32_t select = *ztctx::chunk_select(camera);
  if (select != 0) {
    // A select given by the profile is in units of 8, like the one in zf_SetModeEx.
    select *= 8;
  } else {
    uint8_t code[4] = {};
    if (ReadTg(handle, kZfSpeedCodeAddress, sizeof(code), code) == 0) {
      // The code's low six bits are raised to at least 7. Code 7 gives (29 - 0) * 8 = 232, code 22
      // gives (29 - 2) * 8 = 216, and the highest code, 63, gives 192, the same value that is used
      // when the code cannot be read.
      const int32_t b = std::max<int32_t>(code[0] & 0x3F, 7);
      select = (29 - (b + 2) / 12) * 8;
    } else {
      select = kSpeedCodeFailedChunk;
    }
  }
  *ztctx::chunk_select(camera) = select;
  const uint8_t select_byte = static_cast<uint8_t>(select);
  DWORD failure = WriteTg(handle, kZfChunkSelectAddress, 1, &select_byte);
  if (failure != 0) return static_cast<int32_t>(failure);
  // The payload used below is read after the select has been written, so it matches the new
  // setting.
  const int32_t chunk = com_ReadChunkSize(handle, camera);
  if (chunk != KV_OK) return chunk;
  const int32_t payload = *ztctx::chunk_payload(camera);

  // The read programs' line time: long enough for a line's bytes to leave
  // through the transfer chunks.
  const double tg_freq = comModeRecordOf(camera, 0)->TG_Freq;
  const uint32_t programs = std::min(state.program_count, kZtProfileTableEntries);
  for (uint32_t p = 0; p < programs; ++p) {
    ZtProgramEntry& program = state.programs[p];
    double d = 0.0;
    double x = 0.0;
    // Programs whose names do not begin with RD and a number keep their timing.
    if (!zf_ReadProgramShape(program.name, &d, &x)) continue;
    // Without a payload or a line divisor there is no line time to reach.
    if (payload <= 0 || d == 0.0) continue;
    // A program's start counts in pairs of table words from 256: start 300 gives (300 - 256) * 2 =
    // 88. Starts below 256 and empty programs are skipped.
    const int64_t first = (int64_t{program.start} - 256) * 2;
    if (first < 0 || program.words <= 0) continue;
    // The range is cut to the table, and then trailing words whose low 20 bits are all ones are
    // passed over. The last word left carries the time to be adjusted.
    int64_t last = std::min<int64_t>(first + program.words, kZtPulseWords) - 1;
    while (last >= first && (state.pulse_words[last] & 0xFFFFF) == 0xFFFFF) --last;
    if (last < first) continue;
    uint32_t& word = state.pulse_words[last];
    const int32_t cur = static_cast<int32_t>(word & 0xFFF);
    // With Hactive 4096, divisor 2 and 1.75 bytes per pixel, a line needs (2048 + 32) * 1.75 =
    // 3640 bytes. A payload of 1000 per 0.000125 moves 8000000 per second, so a TG_Freq of 1000000
    // gives 455.
    const double need_value =
        (state.Hactive / d + 32.0) * x * tg_freq / (payload / kChunkTime);
    // The range is checked first because converting an out-of-range double to an integer is
    // undefined in C++.
    const int32_t need = need_value >= 2147483647.0 ? INT32_MAX
                         : need_value <= -2147483648.0 ? INT32_MIN
                                                       : static_cast<int32_t>(need_value);
    // The time is only ever lengthened. In the example above, a present value of 400 becomes 455
    // in the low 12 bits and the period becomes 456; the upper 20 bits of the word are kept.
    if (cur < need) {
      program.period = need + 1;
      word = (word & ~0xFFFu) | (static_cast<uint32_t>(need) & 0xFFF);
    }
    std::fprintf(stderr, "%s n0=%4d n1=%4d\n", program.name, cur, need);
  }

  // The program words.
  failure = WriteControl(handle, kProgramLoadOn);
  if (failure != 0) return static_cast<int32_t>(failure);
  const uint32_t words = std::min(state.pulse_position, kZtPulseWords);
  // The last block may be shorter: 70 words go out as 32, 32 and 6.
  for (uint32_t k = 0; k * kProgramWordsPerBlock < words; ++k) {
    const uint32_t first = k * kProgramWordsPerBlock;
    const uint32_t count = std::min(kProgramWordsPerBlock, words - first);
    failure = WriteTg(handle, kZfProgramWordAddress + k * kProgramBlockStride, count * 4,
                      &state.pulse_words[first]);
    if (failure != 0) return static_cast<int32_t>(failure);
  }
  failure = WriteControl(handle, kProgramLoadOff);
  if (failure != 0) return static_cast<int32_t>(failure);
  return com_CompleteModeTable(handle, camera, 0);
}

// ---- the AFE set-up ----------------------------------------------------------------------

bool zf_HasAfeSetup(_CAMERA* camera) {
  // Just these two AFE kinds have a set-up sequence here; zf_InitAfe refuses others with
  // KV_INVALID_ARG.
  const int32_t kind = comStateOf(camera)->AFE;
  return kind == 9970 || kind == 29970;
}

int32_t zf_InitAfe(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (!zf_HasAfeSetup(camera)) return KV_INVALID_ARG;
  return zf_WriteAfeSetup(handle, camera);
}

}  // extern "C"

namespace {

// The first argument goes to bits 13 to 25 and the second to bits 0 to 12, so Pair13(1, 2) is
// 0x2002. Callers therefore pass the higher index first. Negative values are cut to 13 bits, and
// -1 becomes 0x1FFF.
[[nodiscard]] uint64_t Pair13(int64_t a, int64_t b) {
  return (static_cast<uint64_t>(a) & 0x1FFF) << 13 | (static_cast<uint64_t>(b) & 0x1FFF);
}
constexpr uint64_t kBoth1FFF = (uint64_t{0x1FFF} << 13) | 0x1FFF;

}  // namespace

extern "C" {

// The registers are written in a fixed order: general words, one block per pattern, one block per
// field, then the closing words. A failed write does not stop the sequence; the codes are combined
// with OR, so a nonzero answer means failure but may not be one single error code.
int32_t zf_WriteAfeSetup(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  const ComContextState& s = *comStateOf(camera);
  const ZtClockEntry& clock = s.clocks[0];
  int32_t result = 0;
  auto word = [&](uint32_t reg, uint64_t data) {
    // The register number takes the low 12 bits and the data the 28 bits above them, sent as five
    // bytes with the lowest first. Register 16 with data 1 is 0x1010 and goes out as 10 10 00 00
    // 00.
    const uint64_t value = (uint64_t{reg} & 0xFFF) | (data << 12);
    uint8_t bytes[5];
    for (int i = 0; i < 5; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    result |= static_cast<int32_t>(WriteTg(handle, kZfAfeAddress, sizeof(bytes), bytes));
  };
  // Fixed words.
  word(16, 1);
  word(4, 1);
  word(5, 0);
  word(6, 0x200);
  word(13, 0);
  word(23, 0);
  word(33, 0);
  word(35, s.HCLKMODE);
  word(40, static_cast<uint32_t>(s.APatCnt));
  word(42, 1);
  word(43, 0);
  word(44, 0);
  word(48, zf_AfeTriple(clock.H1LOC));
  word(49, zf_AfeTriple(clock.H2LOC));
  word(50, zf_AfeTriple(clock.HLLOC));
  word(51, zf_AfeTriple(clock.RGLOC));
  word(52, uint64_t{s.HL_HBLKE} | 7);
  word(53, zf_AfeHdsWord(clock));
  word(54, zf_AfeShlocWord(clock));
  // Register 55 gets this value for the duration of the set-up and is written again at the very
  // end with the profile's output phases.
  word(55, 0x4020);
  word(66, 0);
  word(67, 3);
  word(68, 0);
  word(69, 0xFFFF);
  for (uint32_t reg = 70; reg <= 76; ++reg) word(reg, 0);
  word(77, 0x401C);
  word(78, 0);
  word(79, 0);
  // Horizontal pattern blocks.
  const int32_t patterns = std::min<int32_t>(s.APatCnt, kZtProfileTableEntries);
  const int64_t px0 = s.PX0pos;
  for (int32_t g = 0; g < patterns; ++g) {
    const ZtPatternEntry& p = s.patterns[g];
    // Each block takes 16 registers from 2048 on, so pattern 1 starts at 2064.
    const uint32_t c = 2048 + 16 * static_cast<uint32_t>(g);
    word(c, Pair13(p.HTO[1], p.HTO[0]));
    word(c + 1, Pair13(p.HTO[3], p.HTO[2]));
    word(c + 2, Pair13(p.HTO[5], p.HTO[4]));
    word(c + 3, Pair13(p.HTE[1], p.HTE[0]));
    word(c + 4, Pair13(p.HTE[3], p.HTE[2]));
    word(c + 5, Pair13(p.HTE[5], p.HTE[4]));
    word(c + 6, kBoth1FFF);
    word(c + 7, 0x1FFF);
    word(c + 8, 0);
    word(c + 9, 0x1FFF | uint64_t{s.HBLKMASK & 0x1F} << 21);
    word(c + 10, kBoth1FFF);
    word(c + 11, kBoth1FFF);
    // The positions in the CT and PT pairs are relative to PX0pos, which is added before packing;
    // the HTO and HTE values are used as they are.
    word(c + 12, Pair13(p.CT[1] + px0, p.CT[0] + px0));
    word(c + 13, kBoth1FFF);
    word(c + 14, Pair13(p.PT[1] + px0, p.PT[0] + px0));
    word(c + 15, kBoth1FFF);
  }
  // Field blocks.
  const int32_t fields = std::min<int32_t>(s.AFldCnt, kZtProfileTableEntries);
  // The field blocks follow directly after the pattern blocks. With 3 patterns, the first field
  // starts at 2048 + 48 = 2096.
  const uint32_t base = static_cast<uint32_t>(std::max(s.APatCnt, 0));
  auto sel = [](int32_t v, int shift) {
    return uint64_t{static_cast<uint32_t>(v) & 0x1FFF} << shift;
  };
  for (int32_t f = 0; f < fields; ++f) {
    const ZtFieldEntry& e = s.field_table[f];
    const uint32_t c = 2048 + 16 * (base + static_cast<uint32_t>(f));
    word(c, Pair13(e.SCP[1], e.SCP[0]));
    word(c + 1, Pair13(e.SCP[3], e.SCP[2]));
    word(c + 2, Pair13(e.SCP[5], e.SCP[4]));
    word(c + 3, Pair13(e.SCP[7], e.SCP[6]));
    word(c + 4, static_cast<uint32_t>(e.SCP[8]));
    // The nine selectors are packed five bits apart, five of them in this word and the other four
    // in the next.
    word(c + 5, sel(e.SEL[0], 0) | sel(e.SEL[1], 5) | sel(e.SEL[2], 10) | sel(e.SEL[3], 15) |
                    sel(e.SEL[4], 20));
    word(c + 6, sel(e.SEL[5], 0) | sel(e.SEL[6], 5) | sel(e.SEL[7], 10) | sel(e.SEL[8], 15));
    word(c + 7, kBoth1FFF);
    word(c + 8, 0x1FF);
    for (uint32_t r = 9; r <= 12; ++r) word(c + r, 0);
    word(c + 13, Pair13(e.PBM[1], e.PBM[0]));
    word(c + 14, Pair13(e.PBM[3], e.PBM[2]));
    word(c + 15, Pair13(e.PBM[5], e.PBM[4]));
  }
  // Closing words.
  word(0, 0xC8);
  word(1, 8);
  // The low four bits of LVDel go to bits 3 to 6, which are clear in the constant: a value of 2
  // gives 0x293.
  word(65, 0x283 | (uint64_t{static_cast<uint32_t>(s.LVDel) & 0xF} << 3));
  // Register 20 is written twice on purpose, first 0 and then 1, so the pair must stay together
  // and in this order.
  word(20, 0);
  word(20, 1);
  word(64, 2);
  word(17, 1);
  // The two output phases take six bits each, at bit 0 and bit 6.
  word(55, 0x4000 | (static_cast<uint32_t>(s.DOutPhase[0]) & 0x3F) |
               (static_cast<uint32_t>(s.DOutPhase[1]) & 0x3F) << 6);
  return result;
}

// ---- trigger, ready, GPIO ------------------------------------------------------------------

int32_t zf_PingTrigger(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  // The function waits until the camera has moved on from its idle pattern and the loader has
  // cleared tg_stopped, then raises and lowers the trigger bit. A time-out returns without a
  // pulse, while a failed status read ends the waiting and still sends it.
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  KV_LOG(KV_DL_TRACE, "Ping\r\n");
  uint32_t polls = 0;
  uint8_t byte = 0;
  if (ReadStatusByte(handle, &byte) != 0) {
    KV_LOG(KV_DL_FATAL, "Ping read error\r\n");
  } else {
    // The pattern to wait out depends on the GPIO mode: both bits set for modes 5 and 7, both
    // clear for the others. One changed bit is enough to go on.
    const uint32_t busy = GpioMode(camera) == 5 || GpioMode(camera) == 7 ? kReadyBits : 0;
    for (;;) {
      if ((byte & kReadyBits) != busy && *ztctx::tg_stopped(camera) == 0) {
        KV_LOG(KV_DL_TRACE, "Ping  %X\r\n", byte);
        break;
      }
      KV_LOG(KV_DL_TRACE, "Ping  %X\r\n", byte);
      // The twentieth unsuccessful look gives up before sleeping, so there are 19 sleeps of 10 ms,
      // about 190 ms plus the reads.
      if (++polls >= kPingPolls) {
        KV_LOG(KV_DL_FATAL, "Ping timeout\r\n");
        return KV_DEVICE_NOT_READY;
      }
      Sleep(kPingPollMs);
      if (ReadStatusByte(handle, &byte) != 0) {
        KV_LOG(KV_DL_FATAL, "Ping read error\r\n");
        break;
      }
    }
  }
  // The pulse: the bit is lowered again even when raising it failed, and a
  // failed write is the answer (the trigger never reached the camera).
  const DWORD raised = WriteControl(handle, kTriggerPulseOn);
  const DWORD lowered = WriteControl(handle, kTriggerPulseOff);
  KV_LOG(KV_DL_TRACE, "Ping %d\r\n", polls);
  return static_cast<int32_t>(raised != 0 ? raised : lowered);
}

int32_t zf_IsReady(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  if (camera == nullptr) return 0;
  uint8_t byte = 0;
  // A failed read counts as not ready, as the return value has no room for an error code.
  if (ReadStatusByte(handle, &byte) != 0) {
    KV_LOG(KV_DL_FATAL, "ztReadBlockRaw error\r\n");
    return 0;
  }
  // Either bit is enough. Unlike zf_PingTrigger, this test does not take the GPIO mode into
  // account.
  return (byte & kReadyBits) != 0 ? 1 : 0;
}

int32_t zf_SetGPIO(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, uint32_t port, uint32_t mode) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  // Four modes on port 1 are accepted. The mode is only stored here; later set-mode calls and
  // trigger pulses read it, so requests already queued keep their output bits.
  if (port != 1 || (mode != 3 && mode != 5 && mode != 6 && mode != 7)) return KV_INVALID_ARG;
  *ztctx::gpio_mode(camera) = mode;
  return KV_OK;
}

int32_t zf_GetGPIO(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, uint32_t port, uint32_t* result,
                   uint32_t* /*unused*/) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (port != 1) return KV_INVALID_ARG;
  // The mode is reported with an extra flag bit, so mode 5 reads back as 0x40005 and cannot be
  // passed to zf_SetGPIO unchanged. A null result pointer is allowed.
  if (result != nullptr) *result = GpioMode(camera) | kGpioModeBit;
  return KV_OK;
}

}  // extern "C"

bool zf_ReadProgramShape(const char* name, double* lines_divisor, double* bytes_per_pixel) {
  if (name == nullptr) return false;
  double d = 0.0;
  double e = 0.0;
  char c = 0;
  // The name RD2B12 yields divisor 2 and 12 / 8 = 1.5 bytes per pixel. A name that does not fit
  // returns false and leaves both outputs untouched; either output pointer may be null.
  const int fields = std::sscanf(name, "RD%lf%c%lf", &d, &c, &e);
  if (fields < 1) return false;
  if (lines_divisor != nullptr) *lines_divisor = d;
  // A name with the number alone, or with a character but no second number
  // ("RD1BT"), takes the default.
  if (bytes_per_pixel != nullptr) *bytes_per_pixel = fields == 3 ? e / 8.0 : kBytesPerPixelDefault;
  return true;
}

DWORD zfWriteTg(ZTDEVICEHANDLE* handle, uint32_t address, uint32_t length, const void* data) {
  // Null handles and transports without this function are caught here, so the functions above can
  // pass their handle on unchecked and get an error code back.
  if (handle == nullptr || handle->transport.WriteTGMemory == nullptr) return KV_INVALID_HANDLE;
  return handle->transport.WriteTGMemory(handle, kTgChannel, address, length, data);
}

DWORD zfReadTg(ZTDEVICEHANDLE* handle, uint32_t address, uint32_t length, void* out) {
  if (handle == nullptr || handle->transport.ReadTGMemory == nullptr) return KV_INVALID_HANDLE;
  return handle->transport.ReadTGMemory(handle, kTgChannel, address, length, out);
}

DWORD zfWriteControl(ZTDEVICEHANDLE* handle, uint8_t byte) {
  // The byte is a by-value parameter, so its address is valid until the transport call returns.
  return zfWriteTg(handle, kZfControlAddress, 1, &byte);
}

bool tgTakeApiLock(_CAMERA* camera) {
  // After a true answer the caller owns the TG load lock and must release it on each way out, as
  // zf_SetModeEx does. After false it holds nothing, and the time-out has already been counted and
  // logged.
  if (TakeLock(camera, kZfApiLockWaitMs)) return true;
  CountLockTimeout(camera);
  KV_LOG(KV_DL_FATAL, "LoadTG dwLoadTGTimeout\r\n");
  return false;
}
