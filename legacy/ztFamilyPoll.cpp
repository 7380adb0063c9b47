// The zt family's status poll: sends the sequence zt_SetMode built to the TG.
//
// The TG's step memory has two halves of 64 steps (0x5000 and 0x5200). A
// stopped TG gets the new sequence in the first half and is restarted with
// the control word of the trigger mode. A running TG keeps playing: the new
// sequence goes to the half it does not play, and the last step of the
// running sequence is patched to continue with the new one's first step.
// The switch waits until the field parity the camera reports matches the
// active description index, so that a field is never described by the wrong
// description.
#include <cstdint>
#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztFamily.h"
#include "legacy/ztFamilyContext.h"
#include "platform/os_layer.h"

namespace {

// The start block: 16 bytes, zero but for a 16-bit 0xFFFF at byte 4 and,
// for the second half, the 16-bit value 128 at byte 6.
constexpr uint32_t kStartBlockWords = 4;
constexpr uint32_t kStartMarker = 0xFFFF;
constexpr uint32_t kSecondHalfStartMark = 128u << 16;
// The step table goes out in blocks of four steps (64 bytes); the TG counts
// its memory in 16-bit units, so blocks lie 32 units apart.
constexpr uint32_t kStepsPerBlock = 4;
constexpr uint32_t kBlockAddressStep = 32;
// Step k of the memory lies 8 units after step k - 1; its next-step word
// (the third) 4 units after the step's start.
constexpr uint32_t kUnitsPerStep = 8;
constexpr uint32_t kNextStepWordUnits = 4;
// The patch of the running sequence's last step: next step = the new half's
// first step, with the flag that resets the line counter.
constexpr uint32_t kContinueFlag = 0x8000;
constexpr uint32_t kPatchBytes = 3;
// The TG's first-step re-send after a restart in the trigger modes that wait
// in the idle loop.
constexpr DWORD kRestartSettleMs = 2;
constexpr uint32_t kTgControlHold = 1;
constexpr uint32_t kResultNothingToSend = 11;
// A set-mode holds the lock only while it builds: the worker's next poll
// tries again when it is busy.
constexpr DWORD kSequenceLockWaitMs = 100;

// The TG control word that starts a stopped TG in a trigger mode.
[[nodiscard]] uint32_t ControlWordFor(uint32_t trigger_mode, bool negative) {
  switch (trigger_mode) {
    case 1:
      return negative ? 12 : 28;
    case 3:
      return 6;
    case 4:
      return 44;
    default:
      return 0;
  }
}

// Trigger modes whose sequence ends in the idle loop: the TG needs its first
// step again once it runs.
[[nodiscard]] bool ResendsFirstStep(uint32_t trigger_mode) {
  return trigger_mode == 1 || trigger_mode == 2 || trigger_mode == 4;
}

// Sends the start block and the step table to one half. The table goes out
// as a copy: the second half's next-step words and loop marks are moved by
// the half's offset, the context keeps the steps as built. 0, or the code of
// the first write the transport failed (nothing after it is sent).
[[nodiscard]] int32_t SendSequence(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t count, bool second_half) {
  DWORD start[kStartBlockWords] = {0, kStartMarker | (second_half ? kSecondHalfStartMark : 0), 0,
                                   0};
  const int32_t started = static_cast<int32_t>(handle->transport.WriteTGBlock(
      handle, second_half ? kZtRegStartBlock2 : kZtRegStartBlock, sizeof(start), start));
  if (started != KV_OK) return started;

  DWORD words[kZtHalfOffset * 4];
  const ZtTgStep* steps = ztTgSteps(camera);
  for (uint32_t k = 0; k < count; ++k) {
    ZtTgStep step = steps[k];
    if (second_half) {
      step.words[2] |= kZtHalfOffset;
      // A zero mark means "no loop" and stays zero.
      if (step.words[3] != 0) step.words[3] |= kZtHalfLoopBit;
    }
    memcpy(&words[4 * k], step.words, sizeof(step.words));
  }
  const uint32_t table = second_half ? kZtRegStepTable2 : kZtRegStepTable;
  for (uint32_t first = 0; first < count; first += kStepsPerBlock) {
    const uint32_t n = count - first < kStepsPerBlock ? count - first : kStepsPerBlock;
    const int32_t written = static_cast<int32_t>(
        handle->transport.WriteTGBlock(handle, table + first / kStepsPerBlock * kBlockAddressStep,
                                       n * sizeof(ZtTgStep), &words[4 * first]));
    if (written != KV_OK) return written;
  }
  return KV_OK;
}

}  // namespace

extern "C" {

int32_t zt_PollStatus(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  // The status thread's handle carries the USB transport's slots, which
  // cannot reach a zt camera's TG: nothing is touched then.
  if (!ztHasTgOperations(handle)) return KV_NOT_SUPPORTED;
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  const ZtSequenceLock lock(camera, kSequenceLockWaitMs);
  if (!lock.held()) return kResultNothingToSend;
  if (ztLoadFlag(*ztctx::tg_pending_switch(camera)) == 0) return kResultNothingToSend;
  const uint32_t count = *ztctx::tg_step_count(camera);
  // One half holds 64 steps; a longer sequence would overwrite the other
  // half (or the program words) and is not sent.
  if (count == 0 || count > kZtHalfOffset) return kResultNothingToSend;

  uint32_t* parity = ztctx::field_parity(camera);
  uint32_t* active = ztctx::field_description_index(camera);
  const bool stopped = *ztctx::tg_stopped(camera) != 0;
  const uint32_t active_before = *active;
  // A write the transport failed leaves the switch pending (and a running
  // TG's active index as it was), so that the next poll sends it again; a
  // stopped TG stays marked stopped and is held and restarted then.
  const auto failed = [&](int32_t code) {
    if (!stopped) *active = active_before;
    *ztctx::poll_sending(camera) = 0;
    return code;
  };
  bool second_half = false;
  if (stopped) {
    *ztctx::poll_sending(camera) = 1;
    const int32_t held = static_cast<int32_t>(
        handle->transport.WriteQlet(handle, kZtRegTgControl, kTgControlHold));
    if (held != KV_OK) return failed(held);
    // zt_SetMode wrote the inactive description; the TG restarts with
    // parity 1 described by it.
    const uint32_t written = *active == 0 ? 1 : 0;
    const uint32_t current = ztLoadFlag(*parity);
    if ((current & 1) != written) {
      memcpy(ztFieldDescription(camera, current), ztFieldDescription(camera, written),
             kZtFieldDescriptionSize);
    }
    ztStoreFlag(*parity, 1);
    *active = 0;
  } else {
    // Switch only while the camera delivers fields of the active description.
    if (ztLoadFlag(*parity) != *active) return kResultNothingToSend;
    *active = *active == 0 ? 1 : 0;
    second_half = ztLoadFlag(*parity) != 1;
    *ztctx::poll_sending(camera) = 1;
  }
  const uint32_t offset = second_half ? kZtHalfOffset : 0;

  const int32_t sent = SendSequence(handle, camera, count, second_half);
  if (sent != KV_OK) return failed(sent);

  if (stopped) {
    const uint32_t mode = *ztctx::trigger_mode(camera);
    const uint32_t control = ControlWordFor(mode, *ztctx::trigger_negative(camera) != 0);
    const int32_t started =
        static_cast<int32_t>(handle->transport.WriteQlet(handle, kZtRegTgControl, control));
    if (started != KV_OK) return failed(started);
    *ztctx::tg_control_word(camera) = control;
    if (ResendsFirstStep(mode)) {
      Sleep(kRestartSettleMs);
      DWORD first[4];
      memcpy(first, ztctx::tg_first_step_copy(camera), sizeof(first));
      const int32_t resent = static_cast<int32_t>(
          handle->transport.WriteTGBlock(handle, kZtRegStepTable, sizeof(first), first));
      if (resent != KV_OK) return failed(resent);
    }
    *ztctx::tg_stopped(camera) = 0;
  } else {
    // The running sequence's last step continues with the new one.
    DWORD patch = kContinueFlag + offset;
    const int32_t patched = static_cast<int32_t>(handle->transport.WriteTGBlock(
        handle,
        kZtRegStepTable + kNextStepWordUnits +
            kUnitsPerStep * *ztctx::running_last_step(camera),
        kPatchBytes, &patch));
    if (patched != KV_OK) return failed(patched);
  }
  *ztctx::poll_sending(camera) = 0;

  *ztctx::running_last_step(camera) = count + offset - 1;
  ztStoreFlag(*ztctx::tg_pending_switch(camera), 0);
  return KV_OK;
}

}  // extern "C"
